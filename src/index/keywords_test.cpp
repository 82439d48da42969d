/*
 * Runs extractKeywords over one table of texts and expected lists, covering splitting, trimming,
 * lowering, the ignored words and the limit of 20. Order matters in every comparison, as keywords
 * must come out as they first occur.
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

// Gives "word0 word1 " for 2; every word is distinct, longer than two bytes and not ignored, so
// only the limit can drop one.
std::string numberedWords(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "word" + std::to_string(i) + " ";
  return text;
}

// The keywords expected from numberedWords, when count is at most 20.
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
         // The repeated word takes one of the 20 places, not two, which leaves 19 for word0 to
         // word18.
         Words w{"dup"};
         Words rest = numberedList(19);
         w.insert(w.end(), rest.begin(), rest.end());
         return w;
       }()},
  };
  for (const KeywordCase& c : cases) {
    // Names the failing case, since all of them share one check.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(extractKeywords(c.text), c.want);
  }
}

}  // namespace
}  // namespace tolmere
