#include "search/inverted.h"

#include <algorithm>
#include <cmath>

namespace tolmere {

InvertedIndex::DocId InvertedIndex::add(std::string name, const Counts& lengths,
                                        const std::vector<Term>& terms) {
  DocId id;
  if (!free_.empty()) {
    id = free_.back();
    free_.pop_back();
  } else {
    id = static_cast<DocId>(docs_.size());
    docs_.emplace_back();
  }
  Doc& d = docs_[id];
  d.name = std::move(name);
  d.lengths = lengths;
  d.live = true;
  d.terms.clear();
  d.terms.reserve(terms.size());
  for (const Term& t : terms) {
    auto it = postings_.find(t.term);
    if (it == postings_.end()) {
      it = postings_.emplace(std::string(t.term), TermEntry{}).first;
      it->second.key = &it->first;
    }
    it->second.postings.push_back({id, t.counts});
    d.terms.push_back(&it->second);
  }
  d.terms.shrink_to_fit();
  for (int f = 0; f < kFields; ++f) totalLengths_[f] += lengths[f];
  ++live_;
  return id;
}

void InvertedIndex::remove(DocId id) {
  if (id >= docs_.size() || !docs_[id].live) return;
  Doc& d = docs_[id];
  for (TermEntry* e : d.terms) {
    auto& p = e->postings;
    const auto it =
        std::find_if(p.begin(), p.end(), [id](const Posting& x) { return x.doc == id; });
    if (it != p.end()) {
      *it = p.back();
      p.pop_back();
    }
    // A term no document holds any more goes.
    if (p.empty()) postings_.erase(std::string(*e->key));
  }
  for (int f = 0; f < kFields; ++f) totalLengths_[f] -= d.lengths[f];
  d = Doc{};
  free_.push_back(id);
  --live_;
}

size_t InvertedIndex::bytes() const {
  size_t b = sizeof(*this) + docs_.capacity() * sizeof(Doc);
  for (const auto& [term, e] : postings_) {
    b += term.capacity() + 48 + e.postings.capacity() * sizeof(Posting);
  }
  for (const Doc& d : docs_) b += d.name.capacity() + d.terms.capacity() * sizeof(TermEntry*);
  return b;
}

InvertedIndex::Ranking InvertedIndex::rank(const std::vector<std::string>& terms,
                                           size_t limit) const {
  Ranking out;
  if (live_ == 0 || terms.empty()) return out;
  const double n = static_cast<double>(live_);
  std::array<double, kFields> avg{};
  for (int f = 0; f < kFields; ++f) avg[f] = static_cast<double>(totalLengths_[f]) / n;

  // Scores gathered term by term into one slot per document.
  std::vector<double> scores(docs_.size(), 0);
  std::vector<DocId> touched;
  for (const std::string& t : terms) {
    const auto it = postings_.find(t);
    if (it == postings_.end()) continue;
    const auto& postings = it->second.postings;
    const double df = static_cast<double>(postings.size());
    const double idf = std::log(1 + (n - df + 0.5) / (df + 0.5));
    for (const Posting& p : postings) {
      const Doc& d = docs_[p.doc];
      double tf = 0;
      for (int f = 0; f < kFields; ++f) {
        if (p.counts[f] == 0) continue;
        const double norm =
            avg[f] > 0 ? 1 - params_.b + params_.b * static_cast<double>(d.lengths[f]) / avg[f] : 1;
        tf += params_.weights[f] * p.counts[f] / norm;
      }
      if (tf == 0) continue;
      if (scores[p.doc] == 0) touched.push_back(p.doc);
      scores[p.doc] += idf * tf / (params_.k1 + tf);
    }
  }
  out.total = touched.size();
  auto better = [&](DocId a, DocId b) {
    if (scores[a] != scores[b]) return scores[a] > scores[b];
    return docs_[a].name < docs_[b].name;
  };
  const size_t k = std::min(limit, touched.size());
  std::partial_sort(touched.begin(), touched.begin() + static_cast<std::ptrdiff_t>(k),
                    touched.end(), better);
  out.top.reserve(k);
  for (size_t i = 0; i < k; ++i) out.top.push_back({touched[i], scores[touched[i]]});
  return out;
}

}  // namespace tolmere
