// An inverted index of documents with three fields (name, description,
// content): for every term, the documents holding it with its frequency in
// each field, and every document's field lengths; ranked by BM25F.
// Not synchronised: the owner guards it.
//
// Compact, as it holds one posting per distinct term of every document: a
// posting is 8 bytes (document id; occurrences in the name and description
// up to 254, in the content up to 65,534; larger counts are kept aside), a
// term's postings are in document order, and a document does not record its
// terms: the owner hands them again to remove it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tolmere {

class InvertedIndex {
 public:
  static constexpr int kFields = 3;
  using Counts = std::array<uint32_t, kFields>;
  using DocId = uint32_t;

  // BM25F parameters: k1, b and the weight of an occurrence in each field.
  struct Params {
    double k1 = 1.2;
    double b = 0.75;
    std::array<double, kFields> weights = {3, 2, 1};
  };

  struct Term {
    std::string_view term;
    Counts counts;  // occurrences in each field
  };

  InvertedIndex() = default;
  explicit InvertedIndex(Params p) : params_(p) {}

  // Adds a document (its terms each once) and returns its id. name breaks
  // ties between equal scores.
  DocId add(std::string name, const Counts& lengths, const std::vector<Term>& terms);
  // Removes a document added before, given the terms it was added with;
  // its id may be given out again.
  void remove(DocId doc, const std::vector<Term>& terms);
  // Gives back what the posting lists hold beyond their size (after a bulk
  // of additions).
  void shrink();

  size_t documents() const { return live_; }
  size_t terms() const { return postings_.size(); }
  // Bytes held, roughly.
  size_t bytes() const;

  struct Hit {
    DocId doc;
    double score;
  };
  struct Ranking {
    std::vector<Hit> top;  // best first: higher score, then name ascending
    size_t total = 0;      // documents holding at least one term
  };
  // The documents holding at least one of the (distinct) terms: how many,
  // and the first `limit` of them in ranking order. Document frequencies and
  // average field lengths are taken over every document.
  Ranking rank(const std::vector<std::string>& terms, size_t limit) const;

 private:
  struct Posting {
    DocId doc;
    uint8_t name;  // kWide in every count: the counts are in wide_
    uint8_t description;
    uint16_t content;
  };
  static_assert(sizeof(Posting) == 8);
  static constexpr uint8_t kWide8 = 0xff;
  static constexpr uint16_t kWide16 = 0xffff;
  struct TermEntry {
    std::vector<Posting> postings;  // ascending document id
    uint32_t id = 0;                // key of its wide counts
  };
  struct Doc {
    std::string name;
    Counts lengths{};
    bool live = false;
  };

  Counts countsOf(const TermEntry& e, const Posting& p) const;
  static uint64_t wideKey(const TermEntry& e, DocId doc) { return (uint64_t{e.id} << 32) | doc; }

  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  Params params_;
  std::unordered_map<std::string, TermEntry, Hash, std::equal_to<>> postings_;
  std::vector<Doc> docs_;
  std::vector<DocId> free_;
  std::unordered_map<uint64_t, Counts> wide_;  // counts too large for a posting
  uint32_t nextTermId_ = 0;
  size_t live_ = 0;
  std::array<uint64_t, kFields> totalLengths_{};
};

}  // namespace tolmere
