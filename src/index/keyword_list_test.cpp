/*
 * Checks that packed words come back unchanged and in order, through both the iterator and
 * toVector, and that equality respects word boundaries.
 */
#include "index/keyword_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolmere {
namespace {

using Words = std::vector<std::string>;

TEST(KeywordListTest, KeepsEveryWordInOrder) {
  // 254 is the last length stored in one byte; 255 is the first to need the long form, since that
  // byte value marks it.
  const std::string long254(254, 'a');
  const std::string long255(255, 'b');
  // 70000 is above 65535, so the third length byte is in use too.
  const std::string huge(70000, 'c');
  const struct {
    const char* label;
    Words words;
  } cases[] = {
      {"none", {}},
      {"one", {"rust"}},
      {"empty words", {"", "x", ""}},
      {"lengths around the long form", {long254, long255, "tail"}},
      {"longer than 16 bits", {huge, "after"}},
      {"any bytes", {std::string("a\0b", 3), "\xff\xfe", "caf\xc3\xa9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const KeywordList list(c.words);
    EXPECT_EQ(list.size(), c.words.size());
    EXPECT_EQ(list.empty(), c.words.empty());
    EXPECT_EQ(list.toVector(), c.words);
    size_t i = 0;
    for (const std::string_view w : list) {
      // Stops the test before an iterator that runs too far could index past the expected words.
      ASSERT_LT(i, c.words.size());
      EXPECT_EQ(w, c.words[i++]);
    }
    EXPECT_EQ(i, c.words.size());
    EXPECT_TRUE(list == c.words);
  }
}

TEST(KeywordListTest, EqualityComparesTheWords) {
  EXPECT_TRUE(KeywordList(Words{"ab", "c"}) == KeywordList(Words{"ab", "c"}));
  // Both lists hold the letters abc; only the stored lengths tell them apart.
  EXPECT_FALSE(KeywordList(Words{"ab", "c"}) == KeywordList(Words{"a", "bc"}));
  // An empty word still counts and takes a length byte.
  EXPECT_FALSE(KeywordList(Words{""}) == KeywordList(Words{}));
  KeywordList built;
  built.push_back("ab");
  built.push_back("c");
  EXPECT_TRUE(built == (Words{"ab", "c"}));
}

}  // namespace
}  // namespace tolmere
