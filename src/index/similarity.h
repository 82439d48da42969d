// Scoring of index entries against a free-text query.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "index/keyword_list.h"

namespace tolmere {

inline constexpr double kNameWeight = 0.5;
inline constexpr double kDescriptionWeight = 0.3;
inline constexpr double kKeywordWeight = 0.4;
inline constexpr double kDefaultThreshold = 0.3;
inline constexpr size_t kMaxSimilar = 3;

// A 64-bit set of hashed bytes and adjacent byte pairs of s: a text can
// contain s only if its signature holds every bit of s's.
uint64_t textSignature(std::string_view s);

// Whether haystack contains needle; a plain loop, quicker than the library
// search for the few bytes of names, keywords and query words.
bool textContains(std::string_view haystack, std::string_view needle);

// A query prepared once per lookup: lowered (not trimmed) and split into
// words at runs of Unicode whitespace.
struct SimilarityQuery {
  std::string lowered;
  std::vector<std::string> words;
  std::vector<BigramSet> wordBigrams;  // per word, for the packed keywords
  uint64_t loweredSig = 0;             // textSignature of lowered
  std::vector<uint64_t> wordSigs;      // per word
};
SimilarityQuery prepareQuery(std::string_view q);

// The score of one entry: 0.5 when the lowered name contains the query or the
// query contains it; +0.3 when the lowered description contains the query;
// + (M / W) * 0.4 where M counts query words contained in, or containing,
// some keyword (keywords compared as stored). Computed in exactly this order
// so equal inputs give equal doubles.
double scoreEntry(const SimilarityQuery& q, std::string_view lowerName,
                  std::string_view lowerDescription, const std::vector<std::string>& keywords);
double scoreEntry(const SimilarityQuery& q, std::string_view lowerName,
                  std::string_view lowerDescription, const KeywordList& keywords);
double scoreEntry(const SimilarityQuery& q, std::string_view lowerName,
                  std::string_view lowerDescription, const std::vector<std::string_view>& keywords);

// Orders positions by score with the exchange procedure: for each i, for each
// later j, swap when score[j] > score[i]. Returns the reordered indices. Pass
// i never changes positions before i, so only the first `positions` passes
// are run: those positions are final, the rest are left partly ordered.
std::vector<size_t> exchangeOrder(const std::vector<double>& scores,
                                  size_t positions = static_cast<size_t>(-1));

// The threshold query parameter: "" gives 0.3; otherwise one number scanned
// from the start (leading blanks other than line ends skipped, optional sign,
// digits with optional fraction and exponent, or inf/infinity/nan in any
// case), trailing text ignored; no number or an out-of-range value gives 0.3.
double parseThreshold(std::string_view param);

}  // namespace tolmere
