/*
 * Checks keyword extraction in two ways: a table pairs fixed texts with their exact word lists,
 * and a second test compares the three-part overload with the single-text one on the joined
 * string. The second takes its expected result from the code under test, so it relies on the table
 * for the rules themselves. Generated lists of numbered words fill the limit of twenty and place
 * fields around the 2048-byte cut.
 */
#include "index/keywords.h"

#include <gtest/gtest.h>

namespace tolmere {
namespace {

using Words = std::vector<std::string>;

struct KeywordCase {
  const char* label;
  std::string text;
  Words want;
};

// Each word ends in a space, so more text can be appended directly; 19 words take 10 * 6 + 9 * 7 =
// 123 bytes.
std::string numberedWords(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "word" + std::to_string(i) + " ";
  return text;
}

Words numberedList(int count) {
  Words words;
  for (int i = 0; i < count; ++i) words.push_back("word" + std::to_string(i));
  return words;
}

TEST(KeywordsExtract, Table) {
  const KeywordCase cases[] = {
      {"empty", "", {}},
      {"separators only", " \n\t,.;: ,,", {}},
      {"repeat in other case", "Rust rust RUST tea", {"rust", "tea"}},
      {"the never returned", "the The THE kettle", {"kettle"}},
      {"ignored after lowering", "These THOSE Because cake", {"cake"}},
      {"punctuation stays inside",
       "don't stop-words (bracket) why? yes!",
       {"don't", "stop-words", "(bracket)", "why?", "yes!"}},
      {"seven separators",
       "aaa bbb\nccc\tddd,eee.fff;ggg:hhh",
       {"aaa", "bbb", "ccc", "ddd", "eee", "fff", "ggg", "hhh"}},
      {"cr trimmed", "line\r\nnext\r", {"line", "next"}},
      {"other space trimmed", "\u00a0wide\u3000 \vtab\f", {"wide", "tab"}},
      {"two ascii letters dropped", "ab cd efg", {"efg"}},
      {"two non-ascii letters kept", "\u00e9\u00e9 \u00e9", {"\u00e9\u00e9"}},
      {"unicode lower", "\u00c9T\u00c9 \u00e9t\u00e9", {"\u00e9t\u00e9"}},
      {"digits are words", "123 2024-01-01", {"123", "2024-01-01"}},
      {"first twenty of thirty", numberedWords(30), numberedList(20)},
      {"duplicates do not count", "dup dup " + numberedWords(25),
       [] {
         // "dup" takes one of the twenty places although it occurs twice, which leaves room for
         // word0 to word18.
         Words w{"dup"};
         Words rest = numberedList(19);
         w.insert(w.end(), rest.begin(), rest.end());
         return w;
       }()},
  };
  for (const KeywordCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(extractKeywords(c.text), c.want);
  }
}

// Name, description and content give the keywords of the three joined by
// spaces, however much of a long content the twenty keywords take.
TEST(KeywordsExtract, PartsAsTheJoinedText) {
  // Longer than the 2048-byte first part, so after a short text the cut falls among these blanks.
  const std::string filler(2100, ' ');
  // In "a word across the cut" byte 2048 lies in word1, so the first part runs on to the space at
  // 2052 and yields three keywords, which forces the second scan. In the case after it the
  // twentieth keyword runs up to byte 2102, past the cut, and "tail" is not needed.
  const struct {
    const char* label;
    std::string name, description, content;
  } cases[] = {
      {"short", "Name", "about this", "some content here"},
      {"empty parts", "", "", ""},
      {"twenty in the name and description", numberedWords(12), numberedWords(30), "late"},
      {"twenty early in a long content", "n", "", numberedWords(30) + filler + "late words"},
      {"few before the cut", "n", "", "one two " + filler + numberedWords(30)},
      {"a word across the cut", "n", "", std::string(2040, 'x') + "," + numberedWords(19) + "y"},
      {"a word across the cut, then more", "n", "",
       numberedWords(19) + std::string(2100 - 19 * 7, 'a') + "bbbbbbbbbbbb tail"},
      {"one long field", "n", "", std::string(5000, 'z')},
      {"separators at the cut", "n", "", numberedWords(10) + std::string(3000, ',') + "last"},
      {"unicode space inside a field", "n", "",
       numberedWords(19) + std::string(2030 - 19 * 7, 'q') + "\u00a0edge\u00a0 rest more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(extractKeywords(c.name, c.description, c.content),
              extractKeywords(c.name + " " + c.description + " " + c.content));
  }
}

}  // namespace
}  // namespace tolmere
