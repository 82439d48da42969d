// MemoryServer's list and search over the kept copy of the memory files.
#include <algorithm>

#include "base/log.h"
#include "base/text.h"
#include "memory/words.h"
#include "service/server.h"

namespace tolmere {

namespace {

void logParseError(const std::string& path, const std::error_code& ec) {
  logLine("Error parsing " + path + ": " + ec.message());
}

// The window of `items` (already in result order) as a page.
MemoryPage window(std::vector<MemoryHit> items, const ListWindow& w) {
  MemoryPage page;
  page.total = items.size();
  // Both ends are clamped, so an offset past the end gives an empty page, and from + count cannot
  // pass the size: 10 items with offset 8 and limit 5 give from 8 and count 2.
  const size_t from = std::min(w.offset, items.size());
  const size_t count = std::min(items.size() - from, w.limit.value_or(items.size()));
  // The tail goes first, while from still counts from the old beginning.
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(from + count), items.end());
  items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(from));
  page.hits = std::move(items);
  return page;
}

std::vector<MemoryHit> substringMatches(const std::vector<CachedMemoryPtr>& all,
                                        std::string_view query) {
  // containsLowered() takes text that is already lowered, so the query is lowered once for all
  // files.
  const std::string lowered = toLower(query);
  std::vector<MemoryHit> hits;
  for (const CachedMemoryPtr& m : all) {
    if (m->containsLowered(lowered)) hits.push_back({m, 0});
  }
  return hits;
}

std::vector<MemoryHit> rankedMatches(const std::vector<CachedMemoryPtr>& all,
                                     const std::vector<std::string>& words) {
  // docs keeps the order of all, so a result's doc number finds its memory again. The word tables
  // are pointed to, not copied, so all must outlive the ranking.
  std::vector<RankDoc> docs;
  docs.reserve(all.size());
  for (const CachedMemoryPtr& m : all) docs.push_back({&m->words(), m->memory.name});
  std::vector<MemoryHit> hits;
  for (const RankedDoc& r : rankByWords(docs, words)) hits.push_back({all[r.doc], r.score});
  return hits;
}

}  // namespace

std::error_code MemoryServer::listMemories(const MemoryVisitor& visit) {
  logJournal("list", "memories", "Listed all memories");
  const auto all = memoryCache_.scan(memoryDir, logParseError);
  if (!all) return all.error();
  for (const CachedMemoryPtr& m : *all) visit(m->memory);
  return {};
}

std::error_code MemoryServer::searchMemories(std::string_view query, const MemoryVisitor& visit) {
  // An empty query is refused before anything is journalled, while a scan that fails below has
  // already left its entry.
  if (query.empty()) return ServiceErrc::queryRequired;
  logJournal("search", query, "Searched memories");
  const auto all = memoryCache_.scan(memoryDir);
  if (!all) return all.error();
  for (const MemoryHit& h : substringMatches(*all, query)) visit(h.memory->memory);
  return {};
}

Result<MemoryPage> MemoryServer::listMemoryPage(const ListWindow& w, const MemoryFilter& filter) {
  logJournal("list", "memories", "Listed all memories");
  const auto all = memoryCache_.scan(memoryDir, logParseError);
  if (!all) return all.error();
  std::vector<MemoryHit> items;
  items.reserve(all->size());
  // Filtering before window() makes offset, limit and total count matching memories only.
  for (const CachedMemoryPtr& m : *all) {
    if (matchesFilter(filter, m->memory)) items.push_back({m, 0});
  }
  return window(std::move(items), w);
}

Result<MemoryPage> MemoryServer::searchMemoryPage(std::string_view query, SearchMode mode,
                                                  const ListWindow& w, const MemoryFilter& filter) {
  // Converted explicitly, because going from the enumerator to std::error_code and on to Result
  // would take two implicit conversions.
  if (query.empty()) return make_error_code(ServiceErrc::queryRequired);
  logJournal("search", query, "Searched memories");
  const auto all = memoryCache_.scan(memoryDir);
  if (!all) return all.error();
  std::vector<std::string> words = queryWords(query);
  std::vector<MemoryHit> hits =
      mode == SearchMode::words ? rankedMatches(*all, words) : substringMatches(*all, query);
  // The filter runs after the ranking, so scores come from the whole collection whatever the
  // filter, but before window(), so that total leaves out what was filtered.
  std::erase_if(hits, [&](const MemoryHit& h) { return !matchesFilter(filter, h.memory->memory); });
  MemoryPage page = window(std::move(hits), w);
  page.words = std::move(words);
  return page;
}

}  // namespace tolmere
