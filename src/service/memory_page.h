// What the windowed and ranked list and search operations of MemoryServer
// take and return.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "memory/cache.h"

namespace tolmere {

// A window of a result: skip `offset` items, then keep at most `limit` (all
// when unset). recent: the result in order of the last change, newest
// first (equal times, and unreadable ones last, keep the usual order)
// instead of its usual order.
struct ListWindow {
  size_t offset = 0;
  std::optional<size_t> limit;
  bool recent = false;
};

enum class SearchMode {
  substring,  // the whole query as one lower-cased substring, in file order
  words,      // any of the query's words, ranked (rankByWords)
};

struct MemoryHit {
  CachedMemoryPtr memory;
  double score = 0;  // words mode only
};

struct MemoryPage {
  std::vector<MemoryHit> hits;     // the window
  size_t total = 0;                // items in the whole result
  std::vector<std::string> words;  // the query's words (queryWords), for snippets
};

}  // namespace tolmere
