// Building, loading and querying the index of one memory directory. These
// take the list and its build cache from the caller, which serialises them:
// the service holds its lock exclusively across rebuildIndex and at least
// shared across rankSimilar.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "base/fs.h"
#include "base/result.h"
#include "index/index.h"
#include "index/similarity.h"

namespace tolmere {

// Per memory file, its stamp at the last build and the position of its entry
// in the list that build produced; an entry is reused while the stamp is
// unchanged. Only rebuildIndex fills it, and once it holds entries only
// rebuildIndex may replace the list.
struct CachedIndexEntry {
  FileStamp stamp;
  size_t slot;
};
using IndexBuildCache = std::unordered_map<std::string, CachedIndexEntry>;

// Rebuilds `list` from the memory files in dir (every "*.md" but SOUL.md and
// README.md, in byte order; unreadable files left out) and rewrites
// indexPath in the indented layout through an atomic replace. Entries whose
// file is unchanged since the last build are reused from `list`. Fails only
// when dir cannot be listed; list, cache and file then stay as they were. A
// failed write of indexPath is not reported.
std::error_code rebuildIndex(const std::string& dir, const std::string& indexPath,
                             std::optional<std::vector<MemoryIndex>>& list, IndexBuildCache& cache);

// index.json decoded strictly (decodeIndex): the list, or nullopt for a file
// holding null. Unreadable: the OS error; malformed: EINVAL.
Result<std::optional<std::vector<MemoryIndex>>> readIndexFile(const std::string& path);

// Up to kMaxSimilar entries of list scoring at least threshold against q,
// best first (the exchange ordering).
std::vector<SimilarMemory> rankSimilar(const std::vector<MemoryIndex>& list,
                                       const SimilarityQuery& q, double threshold);

}  // namespace tolmere
