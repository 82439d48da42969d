// What the windowed and ranked list and search operations of MemoryServer
// take and return.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "memory/cache.h"

namespace tolmere {

// A window of a result in its usual order: skip `offset` items, then keep
// at most `limit` (all when unset).
struct ListWindow {
  size_t offset = 0;
  std::optional<size_t> limit;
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
