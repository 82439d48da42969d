#include "index/vocabulary.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace tolmere {
namespace {

// Steps of acquire ("+word") and release ("-word", of the id the word was
// last given), each with the id it must give or leave free.
TEST(VocabularyTest, Table) {
  struct Step {
    std::string op;
    uint32_t id;
  };
  const struct {
    const char* label;
    std::vector<Step> steps;
    size_t size;  // words in use after
  } cases[] = {
      {"new words take the next ids", {{"+a", 0}, {"+b", 1}, {"+c", 2}}, 3},
      {"a word again keeps its id", {{"+a", 0}, {"+b", 1}, {"+a", 0}, {"+b", 1}}, 2},
      {"a released word with uses left stays", {{"+a", 0}, {"+a", 0}, {"-a", 0}, {"+b", 1}}, 2},
      {"the last use frees the id for the next new word",
       {{"+a", 0}, {"+b", 1}, {"-a", 0}, {"+c", 0}, {"+a", 2}},
       3},
      {"freed ids are given last freed first",
       {{"+a", 0}, {"+b", 1}, {"+c", 2}, {"-a", 0}, {"-c", 2}, {"+d", 2}, {"+e", 0}, {"+f", 3}},
       4},
      {"a word freed and taken again", {{"+a", 0}, {"-a", 0}, {"+a", 0}}, 1},
      {"empty and NUL-holding words are words",
       {{"+", 0}, {"+\x01", 1}, {"+a", 2}, {"+", 0}, {"-", 0}, {"-", 0}, {"+a", 2}},
       2},
      {"case and length tell words apart", {{"+Ab", 0}, {"+ab", 1}, {"+abc", 2}, {"+a", 3}}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Vocabulary v;
    std::map<std::string, std::pair<uint32_t, uint32_t>> held;  // word: id, uses
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.op);
      std::string word = step.op.substr(1);
      if (step.op == "+\x01") word = std::string("\x01", 1);
      if (step.op[0] == '+') {
        EXPECT_EQ(v.acquire(word), step.id);
        held[word].first = step.id;
        ++held[word].second;
      } else {
        ASSERT_EQ(held[word].first, step.id);
        v.release(step.id);
        if (--held[word].second == 0) held.erase(word);
      }
    }
    EXPECT_EQ(v.size(), c.size);
    EXPECT_EQ(held.size(), c.size);
    for (const auto& [word, entry] : held) {
      EXPECT_EQ(v.word(entry.first), word);
      EXPECT_EQ(v.uses(entry.first), entry.second);
    }
  }
}

// Many words taken and given back at random, against a map of the same:
// ids stay those first given, words stay readable through growth of the
// lookup and compaction of the buffer, and freed words are really gone.
TEST(VocabularyTest, FollowsAModelThroughGrowthAndCompaction) {
  std::mt19937 rng(20270103);
  Vocabulary v;
  std::map<std::string, std::pair<uint32_t, uint32_t>> model;  // word: id, uses
  const auto word = [&](uint32_t n) {
    return "w" + std::to_string(n) + std::string(n % 7, static_cast<char>('a' + n % 26));
  };
  for (int round = 0; round < 4; ++round) {
    // Grow to many words, then give most of them back.
    for (int i = 0; i < 20000; ++i) {
      const std::string w = word(rng() % 8000);
      const uint32_t id = v.acquire(w);
      auto [it, fresh] = model.try_emplace(w, id, 0);
      if (!fresh) {
        ASSERT_EQ(id, it->second.first) << w;
      }
      ++it->second.second;
    }
    for (auto it = model.begin(); it != model.end();) {
      const bool all = rng() % 10 != 0;
      while (it->second.second > (all ? 0u : 1u)) {
        v.release(it->second.first);
        --it->second.second;
      }
      it = it->second.second == 0 ? model.erase(it) : std::next(it);
    }
    ASSERT_EQ(v.size(), model.size());
    for (const auto& [w, entry] : model) {
      ASSERT_EQ(v.word(entry.first), w);
      ASSERT_EQ(v.uses(entry.first), entry.second);
      // Taking a kept word again finds it.
      ASSERT_EQ(v.acquire(w), entry.first);
      v.release(entry.first);
    }
    // Ids are reused rather than grown without end.
    EXPECT_LE(v.idLimit(), 8000u);
  }
}

}  // namespace
}  // namespace tolmere
