/*
 * Checks word splitting, query terms, per-field counts, ranking order and snippets, mostly through
 * tables of cases whose text or label is traced on failure. Two helpers turn results into plain
 * strings: wordsOf cuts out the ranges that forEachWord reports, and ranked runs the path from
 * documents through WordTable and queryWords to rankByWords and returns names. The expected values
 * rest on the real analyzer, so a change in how it splits or reduces words shows up here too.
 */
#include "memory/words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolmere {
namespace {

std::vector<std::string> wordsOf(std::string_view text) {
  std::vector<std::string> out;
  // Cutting the words out of the original text checks the byte offsets as well as the splitting,
  // and shows that case is kept.
  forEachWord(text, [&](size_t b, size_t e) { out.emplace_back(text.substr(b, e - b)); });
  return out;
}

TEST(WordsTest, SplitsAtSpaceAndDashesAndStripsEdgePunctuation) {
  const struct {
    std::string text;
    std::vector<std::string> words;
  } cases[] = {
      {"", {}},
      {"  \t\n ", {}},
      {"Alpha: the plan for the launch.", {"Alpha", "the", "plan", "for", "the", "launch"}},
      {"(launch) \"plan\" [alpha]!", {"launch", "plan", "alpha"}},
      {"project-alpha snake_case", {"project", "alpha", "snake", "case"}},
      {"e.g. don't 3.14 C++ a<b", {"e.g", "don't", "3.14", "C++", "a<b"}},
      {"... -- !?", {}},
      // Unicode White_Space, an em dash (Pd), guillemets and a CJK full stop.
      {"caf\xc3\xa9\xe3\x80\x80na\xc3\xafve\xe2\x80\x94\xc2\xabZ\xc3\xbcrich\xc2\xbb\xe3\x80\x82",
       {"caf\xc3\xa9", "na\xc3\xafve", "Z\xc3\xbcrich"}},
      // Invalid UTF-8 bytes are word characters.
      {"a\xff b", {"a\xff", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(wordsOf(c.text), c.words);
  }
}

TEST(WordsTest, QueryWordsAreLoweredAndDistinct) {
  EXPECT_EQ(queryWords("Launch PLAN alpha, launch"),
            (std::vector<std::string>{"launch", "plan", "alpha"}));
  // The literals are split because a hex escape takes in every hex digit after it: B and E would
  // join \x9c. The last character is the Kelvin sign, which lowers to a plain k.
  EXPECT_EQ(queryWords("\xc3\x9c"
                       "BER \xe2\x84\xaa"),
            (std::vector<std::string>{"\xc3\xbc"
                                      "ber",
                                      "k"}));
  // Punctuation alone gives no terms, the case in which rankByWords returns nothing.
  EXPECT_TRUE(queryWords(" ?! ").empty());
}

TEST(WordsTest, TableCountsWordsPerField) {
  const WordTable t("Project-Alpha", "Alpha launch", "The launch of alpha; ALPHA again.");
  EXPECT_EQ(t.lowered(WordTable::kName), "project-alpha");
  EXPECT_EQ(t.lowered(WordTable::kContent), "the launch of alpha; alpha again.");
  // The counts are in field order: once in the name, once in the description and twice in the
  // content, where case does not matter.
  EXPECT_EQ(t.counts("alpha"), (WordTable::Counts{1, 1, 2}));
  EXPECT_EQ(t.counts("launch"), (WordTable::Counts{0, 1, 1}));
  EXPECT_EQ(t.counts("again"), (WordTable::Counts{0, 0, 1}));
  // Lookup is by whole term, so a prefix of a stored term counts as absent.
  EXPECT_EQ(t.counts("alph"), (WordTable::Counts{0, 0, 0}));
  EXPECT_EQ(t.length(WordTable::kName), 2u);
  // A length counts every occurrence, so both forms of alpha are among the six.
  EXPECT_EQ(t.length(WordTable::kContent), 6u);
}

struct Doc {
  std::string name, description, content;
};

std::vector<std::string> ranked(const std::vector<Doc>& docs, std::string_view query) {
  std::vector<WordTable> tables;
  for (const Doc& d : docs) tables.emplace_back(d.name, d.description, d.content);
  std::vector<RankDoc> in;
  // Pointers are taken only once tables is complete, since a growing vector would move its
  // elements and leave them dangling.
  for (size_t i = 0; i < docs.size(); ++i) in.push_back({&tables[i], docs[i].name});
  std::vector<std::string> names;
  for (const RankedDoc& r : rankByWords(in, queryWords(query))) names.push_back(docs[r.doc].name);
  return names;
}

// In the field case each field holds one term, so all norms are 1 and only the weights differ: 3 /
// 4.2, 2 / 3.2 and 1 / 2.2 times the same idf. In the length case, nine words against two give
// norms of about 1.48 and 0.52. Ties compare names as bytes, which puts m10 before m2.
TEST(WordsTest, RankingOrder) {
  const struct {
    std::string what;
    std::vector<Doc> docs;
    std::string query;
    std::vector<std::string> order;
  } cases[] = {
      {"scattered words match; unrelated notes do not",
       {{"a", "", "Alpha: the plan for the launch"}, {"b", "", "groceries"}},
       "launch plan alpha",
       {"a"}},
      {"every word beats a higher score on fewer words",
       {{"few", "", "launch launch launch launch launch"}, {"all", "", "the launch plan is long"}},
       "launch plan",
       {"all", "few"}},
      {"name outweighs description, which outweighs content",
       {{"c", "other", "harbor"}, {"harbor", "other", "x"}, {"d", "harbor", "x"}},
       "harbor",
       {"harbor", "d", "c"}},
      {"a rare word outweighs a common one",
       {{"p", "", "common"}, {"q", "", "rare"}, {"r", "", "common"}, {"s", "", "common"}},
       "common rare",
       {"q", "p", "r", "s"}},
      {"shorter content ranks higher for the same count",
       {{"long", "", "harbor and many other words in a long note"}, {"short", "", "harbor note"}},
       "harbor",
       {"short", "long"}},
      {"ties go by name",
       {{"m2", "", "apple"}, {"m10", "", "apple"}, {"m1", "", "apple"}},
       "apple",
       {"m1", "m10", "m2"}},
      {"no words, nothing", {{"a", "", "x"}}, "...", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ranked(c.docs, c.query), c.order);
  }
}

// For the late hit, gg begins at byte 18 and a quarter of 12 is 3, so the window is 15 to 27;
// trimming the space before jj leaves "ff gg hh ii". In the case without spaces, the cut at byte 5
// would split a two-byte character and moves back to 4.
TEST(WordsTest, Snippets) {
  const std::string filler(300, 'x');
  const std::string words300 = [] {
    std::string s;
    // Sixty times five bytes gives 300, more than kSnippetBytes on either side of the target.
    for (int i = 0; i < 60; ++i) s += "word ";
    return s;
  }();
  const struct {
    std::string what;
    std::string text;
    std::string query;
    size_t max;
    std::string snippet;
  } cases[] = {
      {"short text whole", "Alpha: the plan.", "plan", 200, "Alpha: the plan."},
      {"no hit: the beginning", "one two three four five six", "zzz", 12, "one two..."},
      {"hit late: cut at spaces before and after", "aa bb cc dd ee ff gg hh ii jj", "gg", 12,
       "...ff gg hh ii..."},
      {"hit at the end", "aa bb cc dd ee ff gg", "gg", 9, "...ee ff gg"},
      {"the stretch with most distinct words wins", "alpha x x x x x x x x x x beta alpha gamma",
       "alpha beta gamma", 20, "...x x beta alpha gamma"},
      {"no spaces: cut inside, on character boundaries",
       "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "zzz", 5, "\xc3\xa9\xc3\xa9..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(makeSnippet(c.text, queryWords(c.query), c.max), c.snippet);
  }
  const std::string s = makeSnippet(words300 + "target " + words300, {"target"});
  EXPECT_NE(s.find("target"), std::string::npos);
  // The extra 6 bytes are the dots at both ends.
  EXPECT_LE(s.size(), kSnippetBytes + 6);
  // The window starts at byte 250, right at a word, while its end falls inside one and must move
  // back to a space.
  EXPECT_TRUE(s.starts_with("...word") && s.ends_with("word..."));
}

}  // namespace
}  // namespace tolmere
