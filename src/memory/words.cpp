/*
 * Counts the terms of a memory's fields, ranks memories by those counts and cuts an excerpt around
 * the best hits. A WordTable is built once per memory and then only read; rankByWords looks up
 * each query word in every table, first gathering document frequencies and averages, then scoring
 * the matching docs. Snippets work on the text itself: findHits locates the query terms,
 * bestStretch picks a window over them and makeSnippet trims its edges. Query words must be terms
 * from the same analyzer, or lookups will not meet the stored ones.
 */
#include "memory/words.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>

#include "base/text.h"
#include "search/analyzer.h"

namespace tolmere {

void forEachWord(std::string_view text, const std::function<void(size_t, size_t)>& f) {
  scanWords(text, f);
}

std::vector<std::string> queryWords(std::string_view query) { return queryTerms(query); }

// --- WordTable

WordTable::WordTable(std::string_view name, std::string_view description, std::string_view content)
    : WordTable(name, description, content, true) {}

WordTable WordTable::termsOnly(std::string_view name, std::string_view description,
                               std::string_view content) {
  return WordTable(name, description, content, false);
}

WordTable::WordTable(std::string_view name, std::string_view description, std::string_view content,
                     bool lowered) {
  const std::string_view fields[kFields] = {name, description, content};
  for (int f = 0; f < kFields; ++f) {
    // Starts are set even when nothing is lowered, so each field is then an empty range. For "ab",
    // "" and "cde" they are 0, 2, 2 and, after the loop, 5.
    starts_[f] = text_.size();
    if (lowered) text_ += toLower(fields[f]);
  }
  starts_[kFields] = text_.size();

  // The terms of each field's first kMaxIndexedBytes, counted per field.
  std::unordered_map<std::string, Counts> counted;
  for (int f = 0; f < kFields; ++f) {
    // The cut is by bytes and limits only the counting; the lowered text keeps the whole field.
    const std::string_view field = fields[f].substr(0, kMaxIndexedBytes);
    // The qualified name is needed because the member forEachTerm hides the free function in here.
    tolmere::forEachTerm(field, [&](size_t, size_t, std::string term) {
      ++counted[std::move(term)][f];
      ++lengths_[f];
    });
  }
  // The views point at the keys in counted, which must stay alive and unchanged until the terms
  // are copied into terms_.
  std::vector<std::pair<std::string_view, Counts>> sorted;
  sorted.reserve(counted.size());
  size_t termBytes = 0;
  for (const auto& [term, counts] : counted) {
    sorted.emplace_back(term, counts);
    termBytes += term.size();
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  // Offsets are 32-bit: terms past 4 GiB into terms_ are not kept.
  constexpr size_t kMaxOffset = std::numeric_limits<uint32_t>::max();
  terms_.reserve(std::min(termBytes, kMaxOffset));
  entries_.reserve(sorted.size());
  for (const auto& [term, counts] : sorted) {
    // Stopping here keeps a sorted prefix of the terms, so the binary search in counts() still
    // works.
    if (terms_.size() + term.size() > kMaxOffset) break;
    entries_.push_back(
        {static_cast<uint32_t>(terms_.size()), static_cast<uint32_t>(term.size()), counts});
    terms_ += term;
  }
}

std::string_view WordTable::lowered(Field f) const {
  return std::string_view(text_).substr(starts_[f], starts_[f + 1] - starts_[f]);
}

WordTable::Counts WordTable::counts(std::string_view w) const {
  // Finds the first entry not below w; that entry may be a different term, hence the equality
  // check after it.
  const auto it =
      std::lower_bound(entries_.begin(), entries_.end(), w,
                       [this](const Entry& e, std::string_view x) { return word(e) < x; });
  if (it == entries_.end() || word(*it) != w) return {};
  return it->counts;
}

size_t WordTable::bytes() const {
  return sizeof(*this) + text_.capacity() + terms_.capacity() + entries_.capacity() * sizeof(Entry);
}

// --- Ranking

std::vector<RankedDoc> rankByWords(const std::vector<RankDoc>& docs,
                                   const std::vector<std::string>& words) {
  const size_t n = docs.size();
  const size_t q = words.size();
  // Returning here also keeps the averages below from dividing by zero.
  if (n == 0 || q == 0) return {};

  std::array<double, WordTable::kFields> avg{};
  for (const RankDoc& d : docs) {
    for (int f = 0; f < WordTable::kFields; ++f) {
      avg[f] += d.words->length(static_cast<WordTable::Field>(f));
    }
  }
  for (double& a : avg) a /= static_cast<double>(n);

  // Counts of every query word in every matching doc, and how many docs
  // hold each word.
  std::vector<size_t> matching;
  std::vector<WordTable::Counts> counts;
  std::vector<size_t> df(q, 0);
  std::vector<WordTable::Counts> row(q);
  for (size_t i = 0; i < n; ++i) {
    bool any = false;
    for (size_t j = 0; j < q; ++j) {
      // A duplicate in words would be counted and scored twice, which is why the terms must be
      // distinct.
      row[j] = docs[i].words->counts(words[j]);
      const bool has = row[j][0] + row[j][1] + row[j][2] > 0;
      df[j] += has;
      any = any || has;
    }
    if (!any) continue;
    matching.push_back(i);
    // Rows lie flat, q counts per matching doc, so word j of matching[m] is at m * q + j.
    counts.insert(counts.end(), row.begin(), row.end());
  }

  std::vector<double> idf(q);
  for (size_t j = 0; j < q; ++j) {
    const double d = static_cast<double>(df[j]);
    // Rare words weigh more: among 4 docs, a word in one doc gets log(1 + 3.5 / 1.5), about 1.20,
    // and a word in three gets about 0.36. The added 1 keeps the weight positive even when every
    // doc holds the word.
    idf[j] = std::log(1 + (static_cast<double>(n) - d + 0.5) / (d + 0.5));
  }

  std::vector<RankedDoc> ranked;
  ranked.reserve(matching.size());
  for (size_t m = 0; m < matching.size(); ++m) {
    const WordTable& t = *docs[matching[m]].words;
    RankedDoc r{matching[m], 0, 0};
    for (size_t j = 0; j < q; ++j) {
      const WordTable::Counts& c = counts[m * q + j];
      double tf = 0;
      for (int f = 0; f < WordTable::kFields; ++f) {
        if (c[f] == 0) continue;
        const double len = t.length(static_cast<WordTable::Field>(f));
        // A field of average length has norm 1; one twice as long has 0.25 + 0.75 * 2 = 1.75, so
        // its occurrences count for less.
        const double norm = avg[f] > 0 ? 1 - kBm25B + kBm25B * len / avg[f] : 1;
        tf += kFieldWeights[f] * c[f] / norm;
      }
      if (tf == 0) continue;
      ++r.matched;
      // The fraction stays below 1, so repeating one word can never earn more than its idf. A tf
      // of 1 gives about 0.45, a tf of 3 about 0.71.
      r.score += idf[j] * tf / (kBm25K1 + tf);
    }
    ranked.push_back(r);
  }
  // The name tie-break makes the order of equal scores independent of the order of docs.
  std::sort(ranked.begin(), ranked.end(), [&](const RankedDoc& a, const RankedDoc& b) {
    if (a.score != b.score) return a.score > b.score;
    return docs[a.doc].name < docs[b.doc].name;
  });
  return ranked;
}

// --- Snippets

namespace {

bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

struct Hit {
  size_t begin;
  size_t end;
  size_t word;  // index into the query words
};

std::vector<Hit> findHits(std::string_view text, const std::vector<std::string>& words) {
  std::unordered_map<std::string_view, size_t> index;
  // The keys are views into words, and emplace keeps the first index if a word is repeated.
  for (size_t i = 0; i < words.size(); ++i) index.emplace(words[i], i);
  std::vector<Hit> hits;
  forEachTerm(text, [&](size_t b, size_t e, const std::string& term) {
    if (const auto it = index.find(term); it != index.end()) hits.push_back({b, e, it->second});
  });
  return hits;
}

// The earliest stretch of at most maxBytes holding the most distinct words:
// from the begin of its first hit to the end of its last.
struct Stretch {
  size_t begin;
  size_t end;
};

// Slides a window over the hits, which are in text order; hits must not be empty. inWindow counts
// each word's hits in the window, and distinct is how many of those counts are above zero.
Stretch bestStretch(const std::vector<Hit>& hits, size_t words, size_t maxBytes) {
  std::vector<size_t> inWindow(words, 0);
  size_t distinct = 0, bestDistinct = 0;
  Stretch best{hits[0].begin, hits[0].end};
  size_t last = 0;  // hits[first, last) lie in the stretch starting at hits[first]
  for (size_t first = 0; first < hits.size(); ++first) {
    while (last < hits.size() && hits[last].end <= hits[first].begin + maxBytes) {
      distinct += inWindow[hits[last].word]++ == 0;
      ++last;
    }
    // The strict comparison lets the earliest of equally good stretches win.
    if (distinct > bestDistinct) {
      bestDistinct = distinct;
      best = {hits[first].begin, last > first ? hits[last - 1].end : hits[first].end};
    }
    // Drops the first hit before the window moves on. If that hit alone exceeds maxBytes it was
    // never added, so there is nothing to drop, and last is pushed past it.
    if (last > first) distinct -= --inWindow[hits[first].word] == 0;
    last = std::max(last, first + 1);
  }
  return best;
}

}  // namespace

std::string makeSnippet(std::string_view text, const std::vector<std::string>& words,
                        size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  const std::vector<Hit> hits = findHits(text, words);
  size_t start = 0;
  size_t keepFrom = 0;  // the cuts never pass into [keepFrom, keepTo)
  size_t keepTo = 0;
  if (!hits.empty()) {
    const Stretch best = bestStretch(hits, words.size(), maxBytes);
    // Some context before the hits, as far as the stretch leaves room.
    const size_t room = maxBytes - std::min(maxBytes, best.end - best.begin);
    // The context is at most a quarter of maxBytes and never more than room, so start + maxBytes
    // still reaches the end of a stretch that fits.
    start = best.begin - std::min({best.begin, maxBytes / 4, room});
    keepFrom = best.begin;
    keepTo = best.end;
  }
  size_t end = std::min(text.size(), start + maxBytes);
  // At the end of the text the spare bytes go to more context in front. The text is longer than
  // maxBytes here, so the subtraction cannot wrap.
  if (end == text.size()) start = text.size() - maxBytes;
  keepFrom = std::max(keepFrom, start);

  // A start inside a word moves forward to the next space, but only if one comes before the hits;
  // otherwise the word is cut.
  if (start > 0 && !isAsciiSpace(text[start - 1])) {
    size_t s = start;
    while (s < keepFrom && !isAsciiSpace(text[s])) ++s;
    if (s < keepFrom) start = s;
  }
  while (start < keepFrom && isAsciiSpace(text[start])) ++start;
  // Likewise the end moves back to a space, never into the stretch. If there is none, the cut
  // stays inside the word and is later moved back off a split UTF-8 character.
  if (end < text.size() && !isAsciiSpace(text[end])) {
    size_t e = end;
    while (e > keepTo && e > start && !isAsciiSpace(text[e - 1])) --e;
    if (e > keepTo && e > start) end = e;
  }
  while (end > start && isAsciiSpace(text[end - 1])) --end;
  while (start < end && isContinuation(text[start])) ++start;
  while (end > start && end < text.size() && isContinuation(text[end])) --end;

  // The dots come on top of maxBytes, up to 6 bytes more.
  std::string out;
  if (start > 0) out += "...";
  out.append(text.substr(start, end - start));
  if (end < text.size()) out += "...";
  return out;
}

}  // namespace tolmere
