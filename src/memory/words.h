// Words of a memory for ranked search: per-memory term counts, BM25F
// ranking and the snippet around the best hit. Pure: no I/O, no shared
// state beyond the analyzer's language.
//
// Words are split and turned into terms by the analyzer (search/analyzer.h):
// "Alpha:" and "(ALPHA)" are both the term "alpha", "project-alpha" is the
// two terms "project" and "alpha", and "Deploying" is the term "deploy".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tolmere {

// Calls f(begin, end) for each word of text, in order, with byte offsets
// into text. Invalid UTF-8 bytes count as word characters.
void forEachWord(std::string_view text, const std::function<void(size_t, size_t)>& f);

// The distinct terms of a query, in order of first appearance, at most
// kMaxQueryTerms (queryTerms).
std::vector<std::string> queryWords(std::string_view query);

// Only the words within this many bytes from the start of a field are
// counted, so that a huge memory cannot make its table huge.
inline constexpr size_t kMaxIndexedBytes = 1 << 20;

// The lower-cased text of a memory's name, description and content, and how
// often each term occurs in each of them (those within kMaxIndexedBytes).
class WordTable {
 public:
  enum Field { kName = 0, kDescription = 1, kContent = 2 };
  static constexpr int kFields = 3;
  using Counts = std::array<uint32_t, kFields>;

  WordTable() = default;
  WordTable(std::string_view name, std::string_view description, std::string_view content);
  // The counts and lengths only: lowered() is empty.
  static WordTable termsOnly(std::string_view name, std::string_view description,
                             std::string_view content);

  // toLower of the field as given.
  std::string_view lowered(Field f) const;
  // Number of words in the field.
  uint32_t length(Field f) const { return lengths_[f]; }
  // Occurrences of a term in each field; all zero when absent.
  Counts counts(std::string_view term) const;
  // Calls f(term, counts) for every term, in ascending byte order.
  template <class F>
  void forEachTerm(F&& f) const {
    for (const Entry& e : entries_) f(word(e), e.counts);
  }
  // Bytes held, roughly.
  size_t bytes() const;

 private:
  struct Entry {
    uint32_t offset;  // the term is terms_.substr(offset, size)
    uint32_t size;
    Counts counts;
  };
  std::string_view word(const Entry& e) const { return {terms_.data() + e.offset, e.size}; }
  WordTable(std::string_view name, std::string_view description, std::string_view content,
            bool lowered);

  std::string text_;  // the lowered fields, one after another
  std::array<size_t, kFields + 1> starts_{};
  Counts lengths_{};
  std::string terms_;           // the terms, one after another
  std::vector<Entry> entries_;  // sorted by term, each term once
};

// BM25F parameters: k1 and b as usual, and the weight of a word occurrence
// in each field (name, description, content).
inline constexpr double kBm25K1 = 1.2;
inline constexpr double kBm25B = 0.75;
inline constexpr std::array<double, WordTable::kFields> kFieldWeights = {3, 2, 1};

struct RankDoc {
  const WordTable* words;
  std::string_view name;  // breaks ties
};
struct RankedDoc {
  size_t doc;          // index into the docs ranked
  size_t matched = 0;  // distinct query words the memory holds
  double score = 0;
};

// The docs holding at least one of the (distinct) terms, best first: the
// higher BM25F score, then the name in ascending byte order. Document frequencies and average
// field lengths are taken over all of docs.
std::vector<RankedDoc> rankByWords(const std::vector<RankDoc>& docs,
                                   const std::vector<std::string>& words);

inline constexpr size_t kSnippetBytes = 200;

// An excerpt of text of at most maxBytes (whole UTF-8 characters, cut at
// spaces where there are some) placed where the most distinct terms occur,
// earliest such place first; "..." marks each end where text was cut. The
// whole text when it fits; its beginning when no word occurs.
std::string makeSnippet(std::string_view text, const std::vector<std::string>& words,
                        size_t maxBytes = kSnippetBytes);

}  // namespace tolmere
