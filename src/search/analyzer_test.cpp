/*
 * Checks the analyzer through its public functions: forms of one word meet in one term, the
 * stemmer follows the language set, and query terms are distinct and capped. The tests share one
 * piece of process-wide state, the stemming language, and most expected stems are those of the
 * English default. A test that changes the language must put it back, or later tests in the same
 * process would stem differently.
 */
#include "search/analyzer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolmere {
namespace {

std::vector<std::string> terms(std::string_view text) {
  std::vector<std::string> out;
  forEachTerm(text, [&](size_t, size_t, std::string t) { out.push_back(std::move(t)); });
  return out;
}

// Restores the default language when a test that changes it ends.
struct LanguageGuard {
  ~LanguageGuard() { setStemmingLanguage(kDefaultLanguage); }
};

TEST(AnalyzerTest, WordFormsShareATerm) {
  const struct {
    std::vector<std::string> forms;
  } groups[] = {
      {{"deploy", "Deploying", "deployment", "DEPLOYS", "deployed"}},
      {{"launch", "Launching", "launches"}},
      {{"neoplasm", "neoplasms"}},
      {{"choke", "choking"}},
  };
  for (const auto& g : groups) {
    SCOPED_TRACE(g.forms[0]);
    const std::string first = termOf(g.forms[0]);
    for (const std::string& f : g.forms) EXPECT_EQ(termOf(f), first) << f;
  }
  // Folding before stemming; punctuation at the edges is no part of the word.
  EXPECT_EQ(terms("(Deployments), \xe2\x84\xaa"
                  "elvin"),
            (std::vector<std::string>{"deploy", "kelvin"}));
  // Invalid UTF-8 is folded as the service's lower-casing does; huge words
  // are folded, not stemmed.
  EXPECT_EQ(termOf("Runs\xff"), termOf("RUNS\xff"));
  EXPECT_NE(termOf("Runs\xff"), termOf("runs"));
  const std::string huge(kMaxStemmedBytes + 1, 'S');
  EXPECT_EQ(termOf(huge), std::string(huge.size(), 's'));
}

TEST(AnalyzerTest, LanguageChoosesTheStemmer) {
  // Declared before the first change, so the default returns even when a failing ASSERT_TRUE
  // leaves the test early.
  LanguageGuard guard;
  EXPECT_EQ(stemmingLanguage(), "english");
  EXPECT_FALSE(setStemmingLanguage("klingon"));
  EXPECT_EQ(stemmingLanguage(), "english");
  ASSERT_TRUE(setStemmingLanguage("none"));
  EXPECT_EQ(termOf("Deploying"), "deploying");
  ASSERT_TRUE(setStemmingLanguage("german"));
  // Folding lowers the first letter, then the German stemmer drops the ending "er" and the umlaut,
  // so both forms give "haus".
  EXPECT_EQ(termOf("Häuser"), termOf("Haus"));
  const auto names = stemmingLanguages();
  EXPECT_NE(std::find(names.begin(), names.end(), "english"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "none"), names.end());
}

TEST(AnalyzerTest, QueryTermsAreDistinctAndCapped) {
  EXPECT_EQ(queryTerms("Deploy deploying the THE deployment"),
            (std::vector<std::string>{"deploy", "the"}));
  std::string many;
  // The 192 words cycle through w0 to w99, so the cap of 64 terms is reached at w63, before any
  // word repeats.
  for (size_t i = 0; i < 3 * kMaxQueryTerms; ++i) many += "w" + std::to_string(i % 100) + " ";
  const auto q = queryTerms(many);
  ASSERT_EQ(q.size(), kMaxQueryTerms);
  EXPECT_EQ(q.front(), "w0");
  EXPECT_EQ(q.back(), "w" + std::to_string(kMaxQueryTerms - 1));
}

}  // namespace
}  // namespace tolmere
