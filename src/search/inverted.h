// An inverted index of documents with three fields (name, description,
// content): for every term, the documents holding it with its frequency in
// each field, and every document's field lengths; ranked by BM25F.
// Not synchronised: the owner guards it.
//
// Compact, as it holds one posting per distinct term of every document: a
// term's postings are bytes in ascending document order, each the gap from
// the previous document and the counts as variable-length numbers (about
// two bytes for a word met a few times in the content only). A document
// does not record its terms: the owner hands them again to remove it.
// Removal only marks the document; its postings go when their list holds
// more removed than live ones, and its id when compact renumbers.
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
  static constexpr DocId kNoDoc = 0xffffffff;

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

  // Adds a document (its terms each once) and returns its id, above every
  // id given before (until compact). name breaks ties between equal scores.
  DocId add(std::string name, const Counts& lengths, const std::vector<Term>& terms);
  // Removes a document added before, given the terms it was added with.
  void remove(DocId doc, const std::vector<Term>& terms);
  // Gives back what the posting lists hold beyond their size (after a bulk
  // of additions).
  void shrink();
  // Whether removed documents hold more ids than live ones (and over a
  // thousand): the owner should compact.
  bool wantsCompaction() const;
  // Numbers the live documents 0, 1, ... in their order and drops every
  // trace of removed ones; returns each old id's new id (kNoDoc: removed).
  std::vector<DocId> compact();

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
  struct TermEntry {
    std::string data;    // the postings
    uint32_t count = 0;  // postings in data, of live and removed documents
    uint32_t live = 0;   // postings of live documents: the document frequency
    DocId last = 0;      // the document of the last posting
  };
  struct Doc {
    std::string name;
    Counts lengths{};
    bool live = false;
  };

  // Rewrites a list with the live postings only, ids mapped (when given).
  void rewrite(TermEntry& e, const std::vector<DocId>* map) const;

  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  Params params_;
  std::unordered_map<std::string, TermEntry, Hash, std::equal_to<>> postings_;
  std::vector<Doc> docs_;
  size_t live_ = 0;
  std::array<uint64_t, kFields> totalLengths_{};
};

}  // namespace tolmere
