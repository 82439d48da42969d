#include "search/inverted.h"

#include <algorithm>
#include <cmath>

namespace tolmere {

namespace {

// A list of n postings that is full grows by a quarter (at least 4), not
// twice over: the lists of common terms hold most postings, and what they
// hold unused would count in the index's size.
template <class V>
void makeRoom(V& v) {
  if (v.size() < v.capacity()) return;
  v.reserve(v.size() + std::max<size_t>(4, v.size() / 4));
}

}  // namespace

InvertedIndex::Counts InvertedIndex::countsOf(const TermEntry& e, const Posting& p) const {
  if (p.name == kWide8 && p.description == kWide8 && p.content == kWide16) {
    const auto it = wide_.find(wideKey(e, p.doc));
    if (it != wide_.end()) return it->second;
  }
  return {p.name, p.description, p.content};
}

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
  for (const Term& t : terms) {
    auto it = postings_.find(t.term);
    if (it == postings_.end()) {
      it = postings_.emplace(std::string(t.term), TermEntry{}).first;
      it->second.id = nextTermId_++;
    }
    TermEntry& e = it->second;
    Posting p{id, static_cast<uint8_t>(t.counts[0]), static_cast<uint8_t>(t.counts[1]),
              static_cast<uint16_t>(t.counts[2])};
    if (t.counts[0] >= kWide8 || t.counts[1] >= kWide8 || t.counts[2] >= kWide16) {
      p = {id, kWide8, kWide8, kWide16};
      wide_[wideKey(e, id)] = t.counts;
    }
    auto& v = e.postings;
    makeRoom(v);
    if (v.empty() || v.back().doc < id) {
      v.push_back(p);
    } else {
      const auto at = std::lower_bound(v.begin(), v.end(), id,
                                       [](const Posting& x, DocId doc) { return x.doc < doc; });
      v.insert(at, p);
    }
  }
  for (int f = 0; f < kFields; ++f) totalLengths_[f] += lengths[f];
  ++live_;
  return id;
}

void InvertedIndex::remove(DocId id, const std::vector<Term>& terms) {
  if (id >= docs_.size() || !docs_[id].live) return;
  Doc& d = docs_[id];
  for (const Term& t : terms) {
    const auto it = postings_.find(t.term);
    if (it == postings_.end()) continue;
    auto& v = it->second.postings;
    const auto at = std::lower_bound(v.begin(), v.end(), id,
                                     [](const Posting& x, DocId doc) { return x.doc < doc; });
    if (at == v.end() || at->doc != id) continue;
    if (at->name == kWide8 && at->description == kWide8 && at->content == kWide16) {
      wide_.erase(wideKey(it->second, id));
    }
    v.erase(at);
    // A term no document holds any more goes.
    if (v.empty()) postings_.erase(it);
  }
  for (int f = 0; f < kFields; ++f) totalLengths_[f] -= d.lengths[f];
  d = Doc{};
  free_.push_back(id);
  --live_;
}

void InvertedIndex::shrink() {
  for (auto& [term, e] : postings_) e.postings.shrink_to_fit();
}

size_t InvertedIndex::bytes() const {
  size_t b = sizeof(*this) + docs_.capacity() * sizeof(Doc) + wide_.size() * 48;
  for (const auto& [term, e] : postings_) {
    b += term.capacity() + 64 + e.postings.capacity() * sizeof(Posting);
  }
  for (const Doc& d : docs_) b += d.name.capacity();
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
    const TermEntry& e = it->second;
    const double df = static_cast<double>(e.postings.size());
    const double idf = std::log(1 + (n - df + 0.5) / (df + 0.5));
    for (const Posting& p : e.postings) {
      const Doc& d = docs_[p.doc];
      const Counts counts = countsOf(e, p);
      double tf = 0;
      for (int f = 0; f < kFields; ++f) {
        if (counts[f] == 0) continue;
        const double norm =
            avg[f] > 0 ? 1 - params_.b + params_.b * static_cast<double>(d.lengths[f]) / avg[f] : 1;
        tf += params_.weights[f] * counts[f] / norm;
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
