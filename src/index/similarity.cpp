#include "index/similarity.h"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <limits>
#include <numeric>

#include "base/text.h"

namespace tolmere {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

bool containsShort(std::string_view haystack, std::string_view needle) {
  return textContains(haystack, needle);
}

template <class Keywords>
bool matchesSomeKeyword(std::string_view word, const Keywords& keywords) {
  for (const std::string_view k : keywords) {
    if (contains(k, word) || contains(word, k)) return true;
  }
  return false;
}

template <class Keywords>
size_t countMatchedEach(const SimilarityQuery& q, const Keywords& keywords) {
  size_t matched = 0;
  for (const std::string& w : q.words) {
    if (matchesSomeKeyword(w, keywords)) ++matched;
  }
  return matched;
}

size_t countMatched(const SimilarityQuery& q, const std::vector<std::string>& keywords) {
  return countMatchedEach(q, keywords);
}

size_t countMatched(const SimilarityQuery& q, const std::vector<std::string_view>& keywords) {
  return countMatchedEach(q, keywords);
}

// M of the score: the query words contained in, or containing, some keyword.
// Only the longer of a keyword and a word can contain the other. Walks the
// packed keywords once for all words, up to 64 of them.
size_t countMatched(const SimilarityQuery& q, const KeywordList& keywords) {
  const size_t n = q.words.size();
  if (n == 0 || n > 64) return countMatchedEach(q, keywords);
  // A word with a byte pair that occurs in no keyword is inside none of
  // them; it can still contain a shorter keyword, if there is one. Words
  // that can do neither are settled (unmatched) before the walk.
  uint64_t mayBeInside = 0;
  uint64_t open = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t bit = uint64_t{1} << i;
    if (keywords.bigrams().covers(q.wordBigrams[i])) mayBeInside |= bit;
    if ((mayBeInside & bit) || keywords.shortest() < q.words[i].size()) open |= bit;
  }
  uint64_t matched = 0;
  for (auto it = keywords.begin(); open != 0 && it != keywords.end(); ++it) {
    const std::string_view k = *it;
    for (uint64_t rest = open; rest != 0; rest &= rest - 1) {
      const int i = std::countr_zero(rest);
      const uint64_t bit = uint64_t{1} << i;
      const std::string_view w = q.words[static_cast<size_t>(i)];
      const bool found =
          k.size() >= w.size() ? (mayBeInside & bit) && containsShort(k, w) : containsShort(w, k);
      if (found) {
        matched |= bit;
        open &= ~bit;
      }
    }
  }
  return static_cast<size_t>(std::popcount(matched));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

size_t skipDigits(std::string_view s, size_t i) {
  while (i < s.size() && isDigit(s[i])) ++i;
  return i;
}

bool startsWithWord(std::string_view s, size_t i, std::string_view lowerWord) {
  if (s.size() - i < lowerWord.size()) return false;
  for (size_t k = 0; k < lowerWord.size(); ++k) {
    const char c = s[i + k];
    if (c != lowerWord[k] && c != lowerWord[k] - 'a' + 'A') return false;
  }
  return true;
}

// Leading white space except the line ends '\n' and '\r'.
size_t skipBlanks(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] != '\n' && s[i] != '\r') {
    int len = 0;
    if (!isUnicodeSpace(decodeUtf8(s, i, &len))) break;
    i += static_cast<size_t>(len);
  }
  return i;
}

// End of "digits[.digits][e[sign]digits]" starting at i (either digit run may
// be empty, not both), or npos when the mantissa holds no digit.
size_t scanDecimal(std::string_view s, size_t i) {
  const size_t intEnd = skipDigits(s, i);
  size_t end = intEnd;
  bool anyDigit = intEnd > i;
  if (end < s.size() && s[end] == '.') {
    const size_t fracEnd = skipDigits(s, end + 1);
    anyDigit = anyDigit || fracEnd > end + 1;
    end = fracEnd;
  }
  if (!anyDigit) return std::string_view::npos;
  if (end < s.size() && (s[end] == 'e' || s[end] == 'E')) {
    size_t e = end + 1;
    if (e < s.size() && (s[e] == '+' || s[e] == '-')) ++e;
    const size_t expEnd = skipDigits(s, e);
    if (expEnd > e) end = expEnd;
  }
  return end;
}

// Converts a scanned decimal token: an overflow is rejected, an
// underflow keeps strtod's zero or denormal. The C locale fixes '.'.
bool convertDecimal(const std::string& token, double* out) {
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t{});
  errno = 0;
  const double d = strtod_l(token.c_str(), nullptr, cLocale);
  if (errno == ERANGE && std::isinf(d)) return false;
  *out = d;
  return true;
}

}  // namespace

// Keywords and query words are a few bytes long: a plain loop beats the
// library search, which calls memchr and memcmp for every candidate.
bool textContains(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return false;
  const char* h = haystack.data();
  const char* n = needle.data();
  const size_t len = needle.size();
  const size_t last = haystack.size() - len;
  for (size_t i = 0; i <= last; ++i) {
    size_t k = 0;
    while (k < len && h[i + k] == n[k]) ++k;
    if (k == len) return true;
  }
  return false;
}

uint64_t textSignature(std::string_view s) {
  uint64_t sig = 0;
  unsigned prev = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned c = static_cast<unsigned char>(s[i]);
    sig |= uint64_t{1} << ((c * 0x9E3779B1u) >> 26);
    if (i > 0) sig |= uint64_t{1} << (((prev * 0x85EBCA77u) ^ (c * 0xC2B2AE3Du)) >> 26);
    prev = c;
  }
  return sig;
}

SimilarityQuery prepareQuery(std::string_view q) {
  SimilarityQuery query;
  query.lowered = toLower(q);
  query.loweredSig = textSignature(query.lowered);
  for (std::string_view w : splitSpace(query.lowered)) {
    query.words.emplace_back(w);
    query.wordBigrams.emplace_back().add(w);
    query.wordSigs.push_back(textSignature(w));
  }
  return query;
}

namespace {

template <class Keywords>
double scoreWith(const SimilarityQuery& q, std::string_view lowerName,
                 std::string_view lowerDescription, const Keywords& keywords) {
  double score = 0;
  if (contains(lowerName, q.lowered) || contains(q.lowered, lowerName)) score = kNameWeight;
  if (contains(lowerDescription, q.lowered)) score += kDescriptionWeight;
  const size_t matched = countMatched(q, keywords);
  if (!q.words.empty()) {
    score += (static_cast<double>(matched) / static_cast<double>(q.words.size())) * kKeywordWeight;
  }
  return score;
}

}  // namespace

double scoreEntry(const SimilarityQuery& q, std::string_view lowerName,
                  std::string_view lowerDescription, const std::vector<std::string>& keywords) {
  return scoreWith(q, lowerName, lowerDescription, keywords);
}

double scoreEntry(const SimilarityQuery& q, std::string_view lowerName,
                  std::string_view lowerDescription, const KeywordList& keywords) {
  return scoreWith(q, lowerName, lowerDescription, keywords);
}

double scoreEntry(const SimilarityQuery& q, std::string_view lowerName,
                  std::string_view lowerDescription,
                  const std::vector<std::string_view>& keywords) {
  return scoreWith(q, lowerName, lowerDescription, keywords);
}

std::vector<size_t> exchangeOrder(const std::vector<double>& scores, size_t positions) {
  std::vector<size_t> order(scores.size());
  std::iota(order.begin(), order.end(), size_t{0});
  const size_t passes = std::min(positions, order.size());
  for (size_t i = 0; i < passes; ++i) {
    for (size_t j = i + 1; j < order.size(); ++j) {
      if (scores[order[j]] > scores[order[i]]) std::swap(order[i], order[j]);
    }
  }
  return order;
}

double parseThreshold(std::string_view param) {
  size_t i = skipBlanks(param);
  const size_t start = i;
  bool negative = false;
  if (i < param.size() && (param[i] == '+' || param[i] == '-')) negative = param[i++] == '-';
  if (startsWithWord(param, i, "inf")) return negative ? -kInfinity : kInfinity;
  if (startsWithWord(param, i, "nan")) return std::numeric_limits<double>::quiet_NaN();
  const size_t end = scanDecimal(param, i);
  if (end == std::string_view::npos) return kDefaultThreshold;
  double value = kDefaultThreshold;
  if (!convertDecimal(std::string(param.substr(start, end - start)), &value)) {
    return kDefaultThreshold;
  }
  return value;
}

}  // namespace tolmere
