// Index build, load, background builder and the index and similarity
// endpoints.
#include <algorithm>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "app/reply.h"
#include "app/server.h"
#include "base/json.h"
#include "index/similarity.h"
#include "memory/format.h"

namespace tolmere {

namespace {

// A cached entry is only trusted while its file's stamp is unchanged. A file
// changed again within the timestamp granularity of its file system can keep
// the same stamp, so an entry is cached only once its ctime (which no user
// can set) lies this far before the build started; such a file is re-read
// until it settles.
constexpr time_t kSettleSeconds = 2;

bool isSkippedName(const std::string& name) { return name == "SOUL.md" || name == "README.md"; }

bool isSettled(const FileStamp& stamp, time_t buildStart) {
  return stamp.ctimeSec + kSettleSeconds < buildStart;
}

const std::vector<std::string>& keywordsOf(const MemoryIndex& e) {
  static const std::vector<std::string> kNone;
  return e.keywords ? *e.keywords : kNone;
}

// The entry for the file `name` in dir: taken from `cache` when the file's
// stamp is unchanged, else parsed; nullopt when it cannot be read. What it
// used goes into `next`. Cache is MemoryServer's private map type, deduced.
template <class Cache>
std::optional<MemoryIndex> entryFor(const std::string& dir, const std::string& name,
                                    time_t buildStart, Cache& cache, Cache& next) {
  const std::string path = joinPath(dir, name);
  const Result<FileStamp> current = statStamp(path);
  if (current) {
    const auto hit = cache.find(name);
    if (hit != cache.end() && hit->second.stamp == *current) {
      return (next[name] = std::move(hit->second)).entry;
    }
  }
  FileStamp stamp;
  const Result<Memory> m = parseMemoryFile(path, &stamp);
  if (!m) return std::nullopt;
  MemoryIndex entry = makeIndexEntry(*m);
  if (isSettled(stamp, buildStart)) next[name] = {stamp, entry};
  return entry;
}

std::string encodeSimilar(const std::optional<std::vector<SimilarMemory>>& found) {
  std::string out;
  JsonWriter w(out);
  if (!found) {
    w.null();
    return out;
  }
  w.beginArray();
  for (const SimilarMemory& s : *found) writeSimilarJson(w, s);
  w.endArray();
  return out;
}

}  // namespace

MemoryServer::~MemoryServer() {
  {
    std::lock_guard lock(buildMu_);
    stopping_ = true;
  }
  buildCv_.notify_all();
  if (builder_.joinable()) builder_.join();
}

void MemoryServer::startIndexBuild() {
  std::lock_guard lock(buildMu_);
  if (stopping_) return;
  buildQueued_ = true;
  if (!builder_.joinable()) {
    try {
      builder_ = std::thread([this] { builderLoop(); });
    } catch (const std::system_error&) {
      // No thread to run it: the trigger is dropped like a failed build, and
      // the next trigger tries again.
      buildQueued_ = false;
      return;
    }
  }
  buildCv_.notify_all();
}

void MemoryServer::waitForIndexBuilds() {
  std::unique_lock lock(buildMu_);
  buildCv_.wait(lock, [this] { return stopping_ || (!buildQueued_ && !buildRunning_); });
}

void MemoryServer::builderLoop() {
  std::unique_lock lock(buildMu_);
  for (;;) {
    buildCv_.wait(lock, [this] { return stopping_ || buildQueued_; });
    if (stopping_) break;
    // Triggers from here on queue the next build; earlier ones are served by
    // this one, which lists the directory after taking mu.
    buildQueued_ = false;
    buildRunning_ = true;
    lock.unlock();
    (void)buildIndex();
    lock.lock();
    buildRunning_ = false;
    buildCv_.notify_all();
  }
  buildQueued_ = false;
  buildCv_.notify_all();
}

std::error_code MemoryServer::buildIndex() {
  std::unique_lock lock(mu);
  const Result<std::vector<std::string>> names = listMarkdownFiles(memoryDir);
  if (!names) return names.error();
  const time_t buildStart = std::time(nullptr);
  std::vector<MemoryIndex> list;
  decltype(buildCache_) next;
  for (const std::string& name : *names) {
    if (isSkippedName(name)) continue;
    auto entry = entryFor(memoryDir, name, buildStart, buildCache_, next);
    if (entry) list.push_back(std::move(*entry));
  }
  // Files no longer listed (or no longer readable) drop out of the cache.
  buildCache_ = std::move(next);
  indexCache = std::move(list);
  indexLoaded = true;
  (void)replaceFile(indexPath, encodeIndex(indexCache, true));
  return {};
}

std::error_code MemoryServer::loadIndex() {
  {
    std::shared_lock lock(mu);
    if (indexLoaded) return {};
  }
  if (const Result<std::string> text = readFile(indexPath)) {
    bool ok = false;
    std::optional<std::vector<MemoryIndex>> list = decodeIndex(*text, &ok);
    if (ok) {
      std::unique_lock lock(mu);
      // A build that finished meanwhile holds a newer index than the file.
      if (!indexLoaded) {
        indexCache = std::move(list);
        indexLoaded = true;
      }
      return {};
    }
  }
  return buildIndex();
}

Response MemoryServer::handleIndex(const Request& r) {
  if (r.method != "GET") return errorReply("Method not allowed", 405);
  if (loadIndex()) return errorReply("Failed to load index", 500);
  std::string body;
  {
    std::shared_lock lock(mu);
    body = encodeIndex(indexCache, false);
  }
  return jsonReply(std::move(body));
}

Response MemoryServer::handleRebuildIndex(const Request& r) {
  if (r.method != "POST") return errorReply("Method not allowed", 405);
  if (buildIndex()) return errorReply("Failed to rebuild index", 500);
  logJournal("rebuild", "index", "Rebuilt memory index");
  return mapReply({{"status", "rebuilt"}});
}

std::optional<std::vector<SimilarMemory>> MemoryServer::findSimilar(std::string_view q,
                                                                    double threshold) {
  if (loadIndex()) return std::nullopt;
  const SimilarityQuery query = prepareQuery(q);
  std::shared_lock lock(mu);
  std::vector<SimilarMemory> found;
  if (!indexCache) return found;
  std::vector<const MemoryIndex*> kept;
  std::vector<double> scores;
  for (const MemoryIndex& e : *indexCache) {
    const double score = scoreEntry(query, e.lowerName, e.lowerDescription, keywordsOf(e));
    // A NaN threshold fails every comparison and keeps nothing.
    if (score >= threshold) {
      kept.push_back(&e);
      scores.push_back(score);
    }
  }
  const std::vector<size_t> order = exchangeOrder(scores, kMaxSimilar);
  const size_t n = std::min(order.size(), kMaxSimilar);
  for (size_t i = 0; i < n; ++i) {
    const MemoryIndex& e = *kept[order[i]];
    found.push_back({e.name, e.description, e.summary, scores[order[i]]});
  }
  return found;
}

Response MemoryServer::handleSimilar(const Request& r) {
  if (r.method != "GET") return errorReply("Method not allowed", 405);
  const std::string q = queryParam(r.rawQuery, "q");
  if (q.empty()) return errorReply("Query parameter 'q' required", 400);
  const double threshold = parseThreshold(queryParam(r.rawQuery, "threshold"));
  logJournal("similar", q, "Checked for similar memories");
  return jsonReply(encodeSimilar(findSimilar(q, threshold)));
}

}  // namespace tolmere
