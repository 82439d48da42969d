// An inverted index of documents with three fields (name, description,
// content): for every term, the documents holding it with its frequency in
// each field, and every document's field lengths; ranked by BM25F.
// Not synchronised: the owner guards it.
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
  // Removes a document added before; its id may be given out again.
  void remove(DocId doc);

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
    Counts counts;
  };
  struct TermEntry {
    std::vector<Posting> postings;
    const std::string* key = nullptr;  // its key in postings_ (nodes stay put)
  };
  struct Doc {
    std::string name;
    Counts lengths{};
    std::vector<TermEntry*> terms;  // the entries holding a posting of it
    bool live = false;
  };

  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  Params params_;
  std::unordered_map<std::string, TermEntry, Hash, std::equal_to<>> postings_;
  std::vector<Doc> docs_;
  std::vector<DocId> free_;
  size_t live_ = 0;
  std::array<uint64_t, kFields> totalLengths_{};
};

}  // namespace tolmere
