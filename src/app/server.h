// MemoryServer: the one service object. Every handler is a method of it; each
// subsystem defines its methods in its own files (memory/, journal/, index/).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/fs.h"
#include "base/message.h"
#include "base/rwlock.h"
#include "index/index.h"

namespace tolmere {

class MemoryServer {
 public:
  // Computes the derived paths and creates memoryDir and journalDir (with
  // parents, 0755); creation failures are ignored.
  explicit MemoryServer(std::string dir);
  ~MemoryServer();
  MemoryServer(const MemoryServer&) = delete;
  MemoryServer& operator=(const MemoryServer&) = delete;

  // Constant after construction; read without the lock.
  const std::string memoryDir;
  const std::string journalDir;
  const std::string soulFile;
  const std::string indexPath;

  // Guards indexCache and indexLoaded; also serialises journal writes and
  // index builds. Writer-preferring.
  RwLock mu;
  // Guarded by mu. indexCache is nullopt until an index is installed (and
  // after installing an index.json that holds null).
  std::optional<std::vector<MemoryIndex>> indexCache;
  bool indexLoaded = false;

  // Service shell.
  Response handleHealth(const Request& r);
  Response routeMemoryItem(const Request& r);
  Response routeSoul(const Request& r);
  Response routeJournal(const Request& r);

  // Memory files.
  Response handleListMemories(const Request& r);
  Response handleGetMemory(const Request& r);
  Response handleSearch(const Request& r);
  Response handleCreateMemory(const Request& r);
  Response handleDeleteMemory(const Request& r);
  Response handleGetSoul(const Request& r);
  Response handleUpdateSoul(const Request& r);

  // Journal.
  Response handleGetJournal(const Request& r);
  Response handleAppendJournal(const Request& r);
  Response handleAutoLog(const Request& r);
  // Appends one entry to today's day file and to journal.log, holding mu
  // exclusively across both. Never fails from the caller's point of view.
  // The caller must not hold mu.
  void logJournal(std::string_view action, std::string_view target, std::string_view details);

  // MCP: JSON-RPC over POST /mcp (app/mcp.h).
  Response handleMcp(const Request& r);

  // Index.
  Response handleIndex(const Request& r);
  Response handleRebuildIndex(const Request& r);
  Response handleSimilar(const Request& r);
  // Rebuilds the index from the memory files and rewrites index.json,
  // holding mu exclusively for the whole scan and write. Fails only when the
  // directory cannot be listed; cache and file then stay as they were.
  // Caller must not hold mu.
  std::error_code buildIndex();
  // Ensures an index is installed: the cached one, else index.json, else a
  // build. Caller must not hold mu.
  std::error_code loadIndex();
  // Up to three entries scoring at least threshold, best first; nullopt when
  // the index cannot be loaded.
  std::optional<std::vector<SimilarMemory>> findSimilar(std::string_view q, double threshold);
  // Queues a background build on the builder thread. A trigger that arrives
  // while a build is queued but not started joins it; every trigger is
  // followed by a build that starts after it. Never blocks on mu.
  void startIndexBuild();
  // Test hook: blocks until no build is queued or running.
  void waitForIndexBuilds();

 private:
  void builderLoop();

  // Builder state, guarded by buildMu_.
  std::mutex buildMu_;
  std::condition_variable buildCv_;
  bool buildQueued_ = false;
  bool buildRunning_ = false;
  bool stopping_ = false;
  std::thread builder_;

  // Guarded by mu: per file, its stamp at the last build and the position of
  // its entry in indexCache, reused while the stamp is unchanged. Only builds
  // fill it, and once it has entries only builds replace indexCache.
  struct CachedEntry {
    FileStamp stamp;
    size_t slot;
  };
  std::unordered_map<std::string, CachedEntry> buildCache_;

  // The compact JSON reply of indexCache (newline included), encoded by the
  // first GET /memories/index after an install and dropped by the next
  // install. Guarded by indexReplyMu_, which is taken only while holding mu.
  std::mutex indexReplyMu_;
  std::shared_ptr<const std::string> indexReply_;
};

// NewMemoryServer: the service object for memoryDir.
std::unique_ptr<MemoryServer> NewMemoryServer(const std::string& memoryDir);

}  // namespace tolmere
