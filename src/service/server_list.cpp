// MemoryServer's list and search over the kept view of the memory files.
#include <algorithm>
#include <cstdint>

#include "base/log.h"
#include "base/text.h"
#include "memory/words.h"
#include "service/server.h"

namespace tolmere {

namespace {

void logParseError(const std::string& path, const std::error_code& ec) {
  logLine("Error parsing " + path + ": " + ec.message());
}

// Puts items in order of their last change, newest first.
void orderByChange(std::vector<MemoryHit>& items) {
  // The time is taken once per item, so the sort compares fixed keys. std::move(h) is only a cast:
  // the hit is emptied inside emplace_back, after modifiedTime has looked at it. An item without a
  // time gets 0 and lands behind those with a later one.
  std::vector<std::pair<time_t, MemoryHit>> keyed;
  keyed.reserve(items.size());
  for (MemoryHit& h : items) {
    keyed.emplace_back(modifiedTime(h.memory->memory).value_or(0), std::move(h));
  }
  // Stable, so items with equal times keep the order they came in, such as their rank in a word
  // search.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  for (size_t i = 0; i < items.size(); ++i) items[i] = std::move(keyed[i].second);
}

// The window of `items` (in result order) as a page.
MemoryPage window(std::vector<MemoryHit> items, const ListWindow& w) {
  // Ordering has to come before the cut, or the page would hold the first items re-sorted instead
  // of the newest of all.
  if (w.recent) orderByChange(items);
  MemoryPage page;
  page.total = items.size();
  // Both values are clamped, so an offset past the end gives an empty page that still has its
  // total. With 10 items, offset 8 and limit 5, from is 8 and count is min(2, 5) = 2.
  const size_t from = std::min(w.offset, items.size());
  const size_t count = std::min(items.size() - from, w.limit.value_or(items.size()));
  // The tail goes first; erasing the front first would shift the items and make from + count point
  // at the wrong place.
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(from + count), items.end());
  items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(from));
  page.hits = std::move(items);
  return page;
}

// Keeps the order of `all` and gives each hit the score 0, as there is no ranking here. Both
// callers deal with an empty query beforehand.
std::vector<MemoryHit> substringMatches(const std::vector<CachedMemoryPtr>& all,
                                        std::string_view query) {
  const std::string lowered = toLower(query);
  std::vector<MemoryHit> hits;
  for (const CachedMemoryPtr& m : all) {
    if (m->containsLowered(lowered)) hits.push_back({m, 0});
  }
  return hits;
}

// Logs, as reading every file would, each file that could not be read.
void logParseErrors(const MemoryView::Snapshot& snap) {
  for (const auto& [path, ec] : snap.errors) logParseError(path, ec);
}

// The window of the memories of snap that pass filter, and their total.
MemoryPage listPage(const MemoryView::Snapshot& snap, const ListWindow& w,
                    const MemoryFilter& filter) {
  logParseErrors(snap);
  const std::vector<CachedMemoryPtr>& all = snap.memories;
  // A filter or the order by change needs a look at every memory before the window can be cut.
  // Without them the code below copies just the entries of the page.
  if (filter.active() || w.recent) {
    std::vector<MemoryHit> items;
    for (const CachedMemoryPtr& m : all) {
      if (matchesFilter(filter, m->memory)) items.push_back({m, 0});
    }
    return window(std::move(items), w);
  }
  MemoryPage page;
  page.total = all.size();
  const size_t from = std::min(w.offset, all.size());
  const size_t count = std::min(all.size() - from, w.limit.value_or(all.size()));
  page.hits.reserve(count);
  for (size_t i = from; i < from + count; ++i) page.hits.push_back({all[i], 0});
  return page;
}

}  // namespace

Result<MemoryPage> MemoryServer::listMemoryPage(const ListWindow& w, const MemoryFilter& filter) {
  // Journaled before the view is read, so a list that then fails has its entry too.
  logJournal("list", "memories", "Listed all memories");
  const auto snap = view_.current();
  if (!snap) return snap.error();
  return listPage(**snap, w, filter);
}

// An empty result means that the page is not served here and that nothing was journaled, so a
// caller can go on to listMemoryPage, which journals for itself, without a second entry.
// *journaled is written only together with a page.
std::optional<MemoryPage> MemoryServer::listKeptWindow(const ListWindow& w,
                                                       const MemoryFilter& filter, bool wholeTexts,
                                                       std::shared_ptr<Completion>* journaled) {
  // Filters and the order by change look at every memory.
  if (filter.active() || w.recent || !w.limit || *w.limit > kKeptWindowLimit) return std::nullopt;
  const MemoryView::SnapshotPtr snap = view_.snapshotIfCurrent();
  if (!snap) return std::nullopt;
  MemoryPage page = listPage(*snap, w, filter);
  if (wholeTexts) {
    // The limit on entries does not bound their size, so whole texts are summed as well.
    size_t bytes = 0;
    for (const MemoryHit& h : page.hits) bytes += textBytes(h.memory->memory);
    if (bytes > kKeptTextBytes) return std::nullopt;
  }
  *journaled = postJournal("list", "memories", "Listed all memories");
  return page;
}

Result<MemoryPage> MemoryServer::searchMemoryPage(std::string_view query, SearchMode mode,
                                                  const ListWindow& w, const MemoryFilter& filter) {
  // Refused ahead of the journal call, so an empty query leaves no entry.
  if (query.empty()) return make_error_code(ServiceErrc::queryRequired);
  logJournal("search", query, "Searched memories");
  std::vector<std::string> words = queryWords(query);
  MemoryPage page;
  const auto rejected = [&](const MemoryHit& h) {
    return !matchesFilter(filter, h.memory->memory);
  };
  if (mode == SearchMode::words) {
    // Only the memories up to the window's end are put in order; with a
    // filter, every match is, since the filter decides which ones count.
    const size_t end = filter.active() || w.recent || !w.limit
                           ? SIZE_MAX
                           : w.offset + std::min(*w.limit, SIZE_MAX - w.offset);
    auto ranked = view_.rank(words, end);
    if (!ranked) return ranked.error();
    std::vector<MemoryHit> items;
    items.reserve(ranked->top.size());
    for (auto& [m, score] : ranked->top) items.push_back({std::move(m), score});
    // Here end was SIZE_MAX, so window can count the total itself. The order by change needs every
    // match too, since the newest may rank last.
    if (filter.active() || w.recent) {
      std::erase_if(items, rejected);
      page = window(std::move(items), w);
    } else {
      page = window(std::move(items), w);
      // Must follow window, which counted only the ranked items it was given: with end at 30 and
      // 500 matches it would report at most 30.
      page.total = ranked->total;
    }
  } else {
    const auto snap = view_.current();
    if (!snap) return snap.error();
    std::vector<MemoryHit> items = substringMatches((*snap)->memories, query);
    if (filter.active()) std::erase_if(items, rejected);
    page = window(std::move(items), w);
  }
  page.words = std::move(words);
  return page;
}

Result<MemoryFacets> MemoryServer::memoryFacets(std::string_view query, SearchMode mode,
                                                const MemoryFilter& filter) {
  // These pointers own nothing. They point into memories held by snapshot or ranked, which are
  // declared out here so that they outlive the branches and last until countFacets is done.
  std::vector<const Memory*> memories;
  MemoryView::SnapshotPtr snapshot;  // keeps the memories alive
  std::vector<std::pair<CachedMemoryPtr, double>> ranked;
  if (query.empty()) {
    logJournal("list", "memories", "Listed all memories");
    auto snap = view_.current();
    if (!snap) return snap.error();
    snapshot = std::move(*snap);
    for (const CachedMemoryPtr& m : snapshot->memories) memories.push_back(&m->memory);
  } else if (mode == SearchMode::words) {
    logJournal("search", query, "Searched memories");
    // Facets count over all matches, so there is no window to stop the ranking at.
    auto found = view_.rank(queryWords(query), SIZE_MAX);
    if (!found) return found.error();
    ranked = std::move(found->top);
    for (const auto& [m, score] : ranked) memories.push_back(&m->memory);
  } else {
    logJournal("search", query, "Searched memories");
    auto snap = view_.current();
    if (!snap) return snap.error();
    snapshot = std::move(*snap);
    for (const MemoryHit& h : substringMatches(snapshot->memories, query)) {
      memories.push_back(&h.memory->memory);
    }
  }
  // The filter has not been applied to the memories; countFacets receives it along with the full
  // set of matches.
  return countFacets(filter, memories);
}

}  // namespace tolmere
