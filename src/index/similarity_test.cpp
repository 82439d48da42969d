/*
 * Checks query preparation, scoring, ordering and threshold parsing. Tables pin exact results, and
 * two randomized tests use a plain, slow computation as the reference for a faster one: packed
 * keywords against a list of strings, and the index table's ranking against scoring each entry in
 * turn. Scores are compared without tolerance, because the faster paths must give the same doubles
 * and ties must fall the same way. The random sequences start from fixed seeds, so a failure
 * repeats on each run.
 */
#include "index/similarity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/text.h"
#include "index/table.h"

namespace tolmere {
namespace {

using Words = std::vector<std::string>;

// The outer spaces stay in the lowered text, which is matched whole against names and
// descriptions, but yield no words. The no-break space separates words like a plain one.
TEST(SimilarityQuery, LowersWithoutTrimming) {
  const SimilarityQuery q = prepareQuery(" Rust\u00a0Tips \u00c9t\u00e9 ");
  EXPECT_EQ(q.lowered, " rust\u00a0tips \u00e9t\u00e9 ");
  EXPECT_EQ(q.words, (Words{"rust", "tips", "\u00e9t\u00e9"}));
}

struct ScoreCase {
  const char* label;
  std::string query;
  std::string name;
  std::string description;
  Words keywords;
  double want;
};

// Half the words matching adds 1/2 * 0.4, so "name and half keywords" is 0.5 + 0.2 = 0.7. An empty
// name is contained in any query and earns 0.5. A blank query has no words, so the keyword part is
// skipped rather than divided by zero. "full match" is the double that 0.5 + 0.3 + 0.4 gives when
// added in that order.
TEST(SimilarityScore, Table) {
  const ScoreCase cases[] = {
      {"nothing", "zzz", "rust", "systems language", {"rust"}, 0},
      {"name only", "rust", "rust", "", {}, 0.5},
      {"query contains name", "learning rust", "rust", "", {}, 0.5},
      {"empty name", "anything", "", "", {}, 0.5},
      {"name and description", "rust", "rust", "about rust", {}, 0.8},
      {"name and half keywords", "rust tips", "rust tips", "", {"rust"}, 0.7},
      {"name, description, half keywords", "rust tips", "rust tips", "rust tips here", {"tips"}, 1},
      {"full match", "rust", "rust", "rust", {"rustacean"}, 1.2000000000000002},
      {"two words one matches", "tea coffee", "x", "", {"coffee"}, 0.2},
      {"two words both match", "tea coffee", "x", "", {"tea", "coffees"}, 0.4},
      {"word contains keyword", "teapot", "x", "", {"tea"}, 0.4},
      {"one-letter word", "q", "x", "", {"query"}, 0.4},
      {"repeated word counts each time", "tea tea zzz", "x", "", {"tea"}, (2.0 / 3.0) * 0.4},
      {"keywords compared as stored", "rust", "x", "", {"RUST"}, 0},
      {"blank query has no words", " ", "x y", "", {"any"}, 0.5},
  };
  for (const ScoreCase& c : cases) {
    SCOPED_TRACE(c.label);
    const double got = scoreEntry(prepareQuery(c.query), c.name, c.description, c.keywords);
    EXPECT_TRUE(got == c.want) << got << " != " << c.want;
    // The index keeps its keywords packed; the score must not change.
    const double packed =
        scoreEntry(prepareQuery(c.query), c.name, c.description, KeywordList(c.keywords));
    EXPECT_TRUE(packed == c.want) << packed << " != " << c.want;
  }
}

// The packed keywords take short cuts (byte-pair filter, shortest keyword,
// one walk for all words); over many small random cases they must score
// exactly as the plain list does. A four-letter alphabet makes matches,
// near misses and repeated words common.
TEST(SimilarityScore, PackedKeywordsScoreAsTheList) {
  uint32_t state = 12345;
  // Unsigned arithmetic wraps modulo 2^32. The low bits of such a generator repeat after short
  // periods, so they are shifted out before the remainder is taken; n must not be zero.
  auto next = [&state](uint32_t n) {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) % n;
  };
  // Lengths run from 0 to maxLen, so empty keywords occur too; an empty keyword is contained in
  // every query word.
  auto word = [&](size_t maxLen) {
    std::string w(next(static_cast<uint32_t>(maxLen + 1)), ' ');
    for (char& c : w) c = "abc\xc3"[next(4)];
    return w;
  };
  for (int round = 0; round < 3000; ++round) {
    Words keywords(next(6));
    for (std::string& k : keywords) k = word(6);
    std::string query;
    // Six of the 3000 rounds use 70 words, more than the 64 that fit the bit mask of the packed
    // walk, and so take its word-by-word fallback.
    const uint32_t words = round % 500 == 0 ? 70 : 1 + next(4);
    for (uint32_t i = 0; i < words; ++i) {
      std::string w = word(6);
      // An empty word would only add a space and lower the number of words chosen above.
      if (w.empty()) w = "a";
      query += (i ? " " : "") + w;
    }
    const SimilarityQuery q = prepareQuery(query);
    // The letters of "n" and "d" are outside the alphabet, so the score comes from the keywords
    // alone.
    const double list = scoreEntry(q, "n", "d", keywords);
    const double packed = scoreEntry(q, "n", "d", KeywordList(keywords));
    ASSERT_TRUE(list == packed) << "query '" << query << "' keywords "
                                << ::testing::PrintToString(keywords);
  }
}

// The index table scores through its keyword vocabulary and signature
// filters, and keeps lowered copies only of texts that need them; over many
// random tables, queries and changes (upserts, removals) its ranking must
// equal the plain scoring of every entry's lowered texts in order.
TEST(SimilarityScore, TableRanksAsThePlainScoring) {
  uint32_t state = 777;
  auto next = [&state](uint32_t n) {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) % n;
  };
  // The space among the seven letters lets one piece hold several words or blanks at its ends; in
  // the literal it also ends the \xc3 escape.
  auto word = [&](size_t maxLen) {
    std::string w(next(static_cast<uint32_t>(maxLen + 1)), ' ');
    // Capitals, so that lowering changes texts; an invalid byte, so that
    // some are not ASCII.
    for (char& c : w) c = "aBc\xc3 bA"[next(7)];
    return w;
  };
  // The words contain no digits, so the id at the end keeps names distinct, and comparing names is
  // enough to tell entries apart.
  auto entry = [&](int id) {
    MemoryIndex e;
    e.name = word(4) + std::to_string(id);
    e.description = word(8);
    // About one entry in eight has no keywords set at all, which is a different state from the
    // empty list that next(6) can also produce.
    if (next(8) != 0) {
      std::vector<std::string> keywords(next(6));
      for (std::string& k : keywords) k = word(5);
      e.keywords = keywords;
    }
    e.summary = "s";
    return e;
  };
  // The plain ranking of the table's entries: scoreEntry in order, then the
  // exchange ordering.
  auto plain = [](const IndexTable& t, const SimilarityQuery& q, double threshold) {
    // Both vectors grow together, so an index returned by exchangeOrder for scores also selects
    // the entry in kept.
    std::vector<SimilarMemory> kept;
    std::vector<double> scores;
    for (size_t i = 0; i < t.size(); ++i) {
      const MemoryIndex e = t.entry(i);
      const double score = scoreEntry(q, toLower(e.name), toLower(e.description),
                                      e.keywords ? e.keywords->toVector() : Words{});
      if (score >= threshold) {
        kept.push_back({e.name, e.description, e.summary, score});
        scores.push_back(score);
      }
    }
    std::vector<std::pair<std::string, double>> out;
    const std::vector<size_t> order = exchangeOrder(scores);
    for (size_t i = 0; i < std::min<size_t>(order.size(), kMaxSimilar); ++i) {
      out.emplace_back(kept[order[i]].name, kept[order[i]].score);
    }
    return out;
  };
  auto ranked = [](const IndexTable& t, const SimilarityQuery& q, double threshold) {
    std::vector<std::pair<std::string, double>> out;
    for (const SimilarMemory& m : t.rank(q, threshold)) out.emplace_back(m.name, m.score);
    return out;
  };
  int id = 0;
  for (int round = 0; round < 200; ++round) {
    IndexTable t;
    std::vector<MemoryIndex> list;
    for (uint32_t i = next(12); i > 0; --i) list.push_back(entry(id++));
    t.install(list);
    for (int step = 0; step < 20; ++step) {
      std::string query;
      // A piece may be empty or contain spaces, so the number of words differs from the number of
      // pieces. With no pieces the query is empty and is contained in each name and description.
      const uint32_t words = step == 19 ? 70 : next(4);
      for (uint32_t i = 0; i < words; ++i) query += (i ? " " : "") + word(4);
      // Querying an existing name guarantees at least one name match. The size test keeps next
      // from dividing by zero on an empty table.
      if (next(3) == 0 && t.size() > 0) query = t.entry(next(static_cast<uint32_t>(t.size()))).name;
      const SimilarityQuery q = prepareQuery(query);
      // A threshold of -1 lets entries that score 0 through as well; the others run from 0 to 1.1
      // in steps of 0.1.
      const double threshold = next(4) == 0 ? -1 : 0.1 * next(12);
      ASSERT_EQ(ranked(t, q, threshold), plain(t, q, threshold))
          << "round " << round << " step " << step << " query '" << query << "'";
      // Change the table: a new entry, a replaced one, or a removal.
      const uint32_t change = next(3);
      // An empty table has no slot to pick, so it gets a new entry whatever was drawn.
      if (change == 0 || t.size() == 0) {
        MemoryIndex e = entry(id++);
        // The file name is built in its own statement because the next one moves e away.
        std::string file = e.name + ".md";
        t.upsert(makeIndexSlot(std::move(file), std::move(e), {}, false));
      } else {
        // An own copy of the name, still usable while the table is being changed.
        const std::string file(t.slot(next(static_cast<uint32_t>(t.size()))).file());
        if (change == 1) {
          MemoryIndex e = entry(id++);
          // Removing the three bytes of ".md" gives the replacement the old name, with a new
          // description and new keywords.
          e.name = file.substr(0, file.size() - 3);
          t.upsert(makeIndexSlot(file, std::move(e), {}, false));
        } else {
          t.remove(file);
        }
      }
    }
  }
}

// Equal scores need not keep their order. For 0.5, 0.5, 0.9 the first pass swaps positions 0 and
// 2, giving 2, 1, 0, where a stable sort would give 2, 0, 1.
TEST(SimilarityOrder, ExchangeProcedure) {
  const std::pair<std::vector<double>, std::vector<size_t>> cases[] = {
      {{}, {}},
      {{0.5, 0.5, 0.5, 0.5}, {0, 1, 2, 3}},
      {{0.1, 0.9, 0.5}, {1, 2, 0}},
      {{0.5, 0.5, 0.9}, {2, 1, 0}},
      {{0.3, 0.8, 0.8, 1.2}, {3, 2, 1, 0}},
  };
  for (const auto& [scores, want] : cases) {
    SCOPED_TRACE(::testing::PrintToString(scores));
    EXPECT_EQ(exchangeOrder(scores), want);
  }
}

TEST(SimilarityOrder, FirstPassesFixTheLeadingPositions) {
  // Scores with many ties, so that later swaps would reorder equal entries.
  std::vector<double> scores;
  // The remainder cycles through all of 0 to 12, so each of the thirteen scores occurs 15 or 16
  // times.
  for (int i = 0; i < 200; ++i) scores.push_back(((i * 7919) % 13) / 10.0);
  const std::vector<size_t> full = exchangeOrder(scores);
  for (size_t k : {0, 1, 3, 5}) {
    SCOPED_TRACE(k);
    const std::vector<size_t> partial = exchangeOrder(scores, k);
    // Only the first k positions are final after k passes, so the rest is not compared; for k = 0
    // the range is empty and the check holds trivially.
    EXPECT_TRUE(std::equal(partial.begin(), partial.begin() + k, full.begin()));
  }
}

// An exponent without digits is left out, so "1e+" is 1. The scan of "0x10" stops at the x, so no
// hexadecimal value is read. Overflow falls back to 0.3 while underflow keeps 0, and a line end in
// front means that no number is found.
TEST(SimilarityThreshold, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<std::string, double> cases[] = {
      {"", 0.3},           {"0.5", 0.5},    {"0.5abc", 0.5},
      {"abc", 0.3},        {" 0.4", 0.4},   {"\t\u00a00.4", 0.4},
      {"\n0.4", 0.3},      {"\r0.4", 0.3},  {"-1", -1},
      {"+2", 2},           {".5", 0.5},     {"5.", 5},
      {"1e", 1},           {"1e+", 1},      {"1e2x", 100},
      {"2E-1", 0.2},       {"e5", 0.3},     {".", 0.3},
      {"-", 0.3},          {"+.e1", 0.3},   {"inf", inf},
      {"-Infinity", -inf}, {"INFx", inf},   {"in", 0.3},
      {"1e999", 0.3},      {"-1e999", 0.3}, {"1e-999", 0},
      {"0x10", 0},
  };
  for (const auto& [param, want] : cases) {
    SCOPED_TRACE("\"" + param + "\"");
    const double got = parseThreshold(param);
    EXPECT_TRUE(got == want) << got << " != " << want;
  }
}

// NaN is unequal to itself, so these cases cannot go through the == of the table above. A sign is
// accepted and has no effect, and "nanny" counts because only the first three letters are tested.
TEST(SimilarityThreshold, NotANumber) {
  for (const char* param : {"nan", "NaN", "-nan", "nanny"}) {
    SCOPED_TRACE(param);
    EXPECT_TRUE(std::isnan(parseThreshold(param)));
  }
}

TEST(SimilarityThreshold, UnderflowKeepsDenormal) {
  // This lies below the smallest normal double, about 2.2e-308. The upper bound below also rules
  // out the default of 0.3.
  const double got = parseThreshold("4e-320");
  EXPECT_GT(got, 0);
  EXPECT_LT(got, std::numeric_limits<double>::min());
}

}  // namespace
}  // namespace tolmere
