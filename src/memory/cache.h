// A kept copy of the memory files of one directory, so that listing and
// searching need not read and parse every file on every request.
//
// Each scan lists the directory and stats every listed file; a file is read
// only when there is no kept copy for its current stamp (FileStamp: inode,
// size, mtime, ctime). A copy is kept only once the file's stamp settled
// before the scan started (isSettled, base/fs.h): a recently changed file is
// read again until it settles. A scan therefore sees exactly what reading
// every file would have shown.
//
// What is kept is bounded: copies of files a scan no longer lists are
// dropped by that scan; files larger than maxFileBytes are never kept (read
// on each scan); and no copy is added while the kept copies hold more than
// maxTotalBytes.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/result.h"
#include "memory/format.h"
#include "memory/store.h"
#include "memory/words.h"

namespace tolmere {

// One parsed memory file and what list and search derive from it. The
// derived parts are made on first use (safe from any thread), so a list
// never pays for the word table, nor a search for the JSON of a memory it
// does not report.
class CachedMemory {
 public:
  CachedMemory(Memory m, const FileStamp& st);

  const Memory memory;
  const FileStamp stamp;  // of the file as read

  // writeMemoryJson(memory), made on each call: a copy kept for every
  // memory a full list reports would hold the texts once more.
  std::string json() const;
  // The bytes json() gives, about: room to reserve for a reply.
  size_t jsonBytesHint() const;
  // The lowered fields and their word counts (ranked search without the
  // live view).
  const WordTable& words() const;
  // Whether the name, description or content contains loweredQuery under
  // toLower (lowerContains). An ASCII memory, and one over 1 MiB, is
  // searched in place; only another one keeps a lowered copy of its
  // fields, made by the first search.
  bool containsLowered(std::string_view loweredQuery) const;
  // Bytes held with every derived part made, estimated from the memory's
  // size (so it does not change as parts are made).
  size_t bytes() const;

 private:
  // Made on first use, held through pointers so that a memory that never
  // needs them does not carry their room.
  struct Lowered {
    std::string name;
    std::string description;
    std::string content;
  };
  // Whether name, description and content are all ASCII.
  const bool ascii_;
  mutable std::once_flag loweredOnce_;
  mutable std::once_flag wordsOnce_;
  mutable std::unique_ptr<const Lowered> lowered_;
  mutable std::unique_ptr<const WordTable> words_;
};
using CachedMemoryPtr = std::shared_ptr<const CachedMemory>;

class MemoryCache {
 public:
  struct Limits {
    size_t maxFileBytes = 1 << 20;
    size_t maxTotalBytes = size_t{512} << 20;
    // Tests: keep every copy at once, settled or not.
    bool keepUnsettled = false;
  };

  MemoryCache() : MemoryCache(Limits{}) {}
  explicit MemoryCache(Limits limits) : limits_(limits) {}
  MemoryCache(const MemoryCache&) = delete;
  MemoryCache& operator=(const MemoryCache&) = delete;

  // The memories of dir (every "*.md" but SOUL.md) in ascending byte order
  // of file name: a file that cannot be
  // read is handed to onError (when set), in the same order, and left out.
  // Fails only when dir cannot be listed. Safe from any thread: files are
  // read outside the cache's own lock, which guards nothing else.
  Result<std::vector<CachedMemoryPtr>> scan(const std::string& dir,
                                            const ParseErrorSink& onError = {});

  // What is kept now: number of copies and their bytes (roughly).
  size_t size() const;
  size_t bytes() const;

 private:
  const Limits limits_;
  mutable std::mutex mu_;
  // Guarded by mu_: kept copies by file name, and their total bytes.
  std::unordered_map<std::string, CachedMemoryPtr> entries_;
  size_t bytes_ = 0;
};

}  // namespace tolmere
