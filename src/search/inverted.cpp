#include "search/inverted.h"

#include <algorithm>
#include <cmath>

namespace tolmere {

namespace {

void putNumber(std::string& out, uint32_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

uint32_t getNumber(const unsigned char*& p) {
  uint32_t v = 0;
  for (int shift = 0;; shift += 7) {
    const unsigned char b = *p++;
    v |= static_cast<uint32_t>(b & 0x7f) << shift;
    if (b < 0x80) return v;
  }
}

// One posting: the gap from the previous document, doubled, plus one when
// the name or the description holds the term (their counts follow), then
// the count in the content.
void putPosting(std::string& out, uint32_t gap, const InvertedIndex::Counts& c) {
  const bool titled = c[0] != 0 || c[1] != 0;
  putNumber(out, gap << 1 | (titled ? 1 : 0));
  if (titled) {
    putNumber(out, c[0]);
    putNumber(out, c[1]);
  }
  putNumber(out, c[2]);
}

// Reads the posting at p; doc holds the previous document and becomes this
// one's.
void getPosting(const unsigned char*& p, InvertedIndex::DocId& doc, InvertedIndex::Counts& c) {
  const uint32_t head = getNumber(p);
  doc += head >> 1;
  if (head & 1) {
    c[0] = getNumber(p);
    c[1] = getNumber(p);
  } else {
    c[0] = c[1] = 0;
  }
  c[2] = getNumber(p);
}

// A full string grows by a quarter, not twice over: the lists of common
// terms hold most postings, and what they hold unused would count in the
// index's size.
void makeRoom(std::string& s, size_t more) {
  if (s.size() + more <= s.capacity()) return;
  s.reserve(s.size() + std::max<size_t>(more + 16, s.size() / 4));
}

}  // namespace

InvertedIndex::DocId InvertedIndex::add(std::string name, const Counts& lengths,
                                        const std::vector<Term>& terms) {
  const DocId id = static_cast<DocId>(docs_.size());
  docs_.push_back({std::move(name), lengths, true});
  for (const Term& t : terms) {
    auto it = postings_.find(t.term);
    if (it == postings_.end()) it = postings_.emplace(std::string(t.term), TermEntry{}).first;
    TermEntry& e = it->second;
    makeRoom(e.data, 16);
    // The first posting's gap is its document id.
    putPosting(e.data, e.count == 0 ? id : id - e.last, t.counts);
    e.last = id;
    ++e.count;
    ++e.live;
  }
  for (int f = 0; f < kFields; ++f) totalLengths_[f] += lengths[f];
  ++live_;
  return id;
}

void InvertedIndex::remove(DocId id, const std::vector<Term>& terms) {
  if (id >= docs_.size() || !docs_[id].live) return;
  Doc& d = docs_[id];
  d.live = false;
  for (const Term& t : terms) {
    const auto it = postings_.find(t.term);
    if (it == postings_.end() || it->second.live == 0) continue;
    TermEntry& e = it->second;
    // A term no document holds any more goes; a list holding more removed
    // postings than live ones is written again.
    if (--e.live == 0) {
      postings_.erase(it);
    } else if (e.count - e.live > e.live) {
      rewrite(e, nullptr);
    }
  }
  for (int f = 0; f < kFields; ++f) totalLengths_[f] -= d.lengths[f];
  d.name = std::string();
  --live_;
}

void InvertedIndex::rewrite(TermEntry& e, const std::vector<DocId>* map) const {
  std::string out;
  out.reserve(e.data.size() * e.live / std::max<uint32_t>(e.count, 1) + 16);
  const auto* p = reinterpret_cast<const unsigned char*>(e.data.data());
  const auto* end = p + e.data.size();
  DocId doc = 0;
  DocId last = 0;
  uint32_t count = 0;
  Counts c{};
  while (p < end) {
    getPosting(p, doc, c);
    if (!docs_[doc].live) continue;
    const DocId id = map ? (*map)[doc] : doc;
    putPosting(out, count == 0 ? id : id - last, c);
    last = id;
    ++count;
  }
  out.shrink_to_fit();
  e.data = std::move(out);
  e.count = count;
  e.live = count;
  e.last = last;
}

void InvertedIndex::shrink() {
  for (auto& [term, e] : postings_) e.data.shrink_to_fit();
}

bool InvertedIndex::wantsCompaction() const {
  const size_t removed = docs_.size() - live_;
  return removed > 1024 && removed > live_;
}

std::vector<InvertedIndex::DocId> InvertedIndex::compact() {
  std::vector<DocId> map(docs_.size(), kNoDoc);
  std::vector<Doc> docs;
  docs.reserve(live_);
  for (DocId i = 0; i < docs_.size(); ++i) {
    if (!docs_[i].live) continue;
    map[i] = static_cast<DocId>(docs.size());
    // Moved, still marked live for rewrite below.
    docs.push_back(std::move(docs_[i]));
  }
  for (auto& [term, e] : postings_) rewrite(e, &map);
  docs_ = std::move(docs);
  return map;
}

size_t InvertedIndex::bytes() const {
  size_t b = sizeof(*this) + docs_.capacity() * sizeof(Doc);
  for (const auto& [term, e] : postings_) {
    b += term.capacity() + 96 + e.data.capacity();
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
    const double df = static_cast<double>(e.live);
    const double idf = std::log(1 + (n - df + 0.5) / (df + 0.5));
    const auto* p = reinterpret_cast<const unsigned char*>(e.data.data());
    const auto* end = p + e.data.size();
    DocId doc = 0;
    Counts counts{};
    while (p < end) {
      getPosting(p, doc, counts);
      const Doc& d = docs_[doc];
      if (!d.live) continue;
      double tf = 0;
      for (int f = 0; f < kFields; ++f) {
        if (counts[f] == 0) continue;
        const double norm =
            avg[f] > 0 ? 1 - params_.b + params_.b * static_cast<double>(d.lengths[f]) / avg[f] : 1;
        tf += params_.weights[f] * counts[f] / norm;
      }
      if (tf == 0) continue;
      if (scores[doc] == 0) touched.push_back(doc);
      scores[doc] += idf * tf / (params_.k1 + tf);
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
