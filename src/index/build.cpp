// Index build, load, background builder and the index and similarity
// endpoints.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <deque>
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

// How long a queued build waits for more triggers to join it.
constexpr std::chrono::milliseconds kBuildDelay{250};

bool isSkippedName(const std::string& name) { return name == "SOUL.md" || name == "README.md"; }

bool isSettled(const FileStamp& stamp, time_t buildStart) {
  return stamp.ctimeSec + kSettleSeconds < buildStart;
}

const KeywordList& keywordsOf(const MemoryIndex& e) {
  static const KeywordList kNone;
  return e.keywords ? *e.keywords : kNone;
}

// A build's plan for the new list, in order: per entry, the slot of the
// installed entry it reuses, or kFresh and the next of the parsed entries.
struct Plan {
  static constexpr size_t kFresh = static_cast<size_t>(-1);
  std::vector<size_t> reuse;
  std::deque<MemoryIndex> fresh;  // grows without moving what it holds
};

// Plans the entry for the file `name` in dir: the slot of its entry in
// `previous` (the installed list) when the file's stamp is unchanged since
// the build that placed it there, else the parsed entry; nothing when it
// cannot be read. The file's cache record moves from `cache` to `next`
// (with the entry's place in the new list) once the file has settled.
// Cache is MemoryServer's private map type, deduced.
template <class Cache>
void planEntry(const std::string& dir, const std::string& name, time_t buildStart,
               const std::vector<MemoryIndex>* previous, Cache& cache, Cache& next, Plan& plan) {
  const size_t slot = plan.reuse.size();
  const std::string path = joinPath(dir, name);
  const Result<FileStamp> current = statStamp(path);
  if (current && previous) {
    auto hit = cache.find(name);
    if (hit != cache.end() && hit->second.stamp == *current &&
        hit->second.slot < previous->size()) {
      plan.reuse.push_back(hit->second.slot);
      auto node = cache.extract(hit);
      node.mapped().slot = slot;
      next.insert(std::move(node));
      return;
    }
  }
  FileStamp stamp;
  const Result<Memory> m = parseMemoryFile(path, &stamp);
  if (!m) return;
  if (isSettled(stamp, buildStart)) next.emplace(name, typename Cache::mapped_type{stamp, slot});
  plan.reuse.push_back(Plan::kFresh);
  plan.fresh.push_back(makeIndexEntry(*m));
}

// The planned list in the indented layout of index.json, handed to `sink`
// in pieces of about 64 KiB, so that the text of a large index is never held
// whole. Read before the list is assembled (reused entries still sit in
// `previous`).
void encodePlan(const Plan& plan, const std::vector<MemoryIndex>* previous,
                const ChunkSink& sink) {
  constexpr size_t kPiece = 64 * 1024;
  std::string out;
  JsonWriter w(out, true);  // only appends, so `out` can be emptied between entries
  w.beginArray();
  size_t fresh = 0;
  for (const size_t slot : plan.reuse) {
    writeIndexEntryJson(w, slot == Plan::kFresh ? plan.fresh[fresh++] : (*previous)[slot]);
    if (out.size() >= kPiece) {
      sink(out);
      out.clear();
    }
  }
  w.endArray();
  sink(out);
}

// The new list: reused entries are moved out of `previous` (each slot is
// reused at most once, since each file had its own), fresh ones moved in.
std::vector<MemoryIndex> assemble(Plan& plan, std::optional<std::vector<MemoryIndex>>& previous) {
  std::vector<MemoryIndex> list;
  list.reserve(plan.reuse.size());
  size_t fresh = 0;
  for (const size_t slot : plan.reuse) {
    list.push_back(slot == Plan::kFresh ? std::move(plan.fresh[fresh++])
                                        : std::move((*previous)[slot]));
  }
  return list;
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
    // A build holds mu exclusively, so every create waits for it. Starting a
    // queued build a moment later lets the triggers of a burst of creates
    // join it, instead of builds running back to back while creates queue.
    buildCv_.wait_for(lock, kBuildDelay, [this] { return stopping_; });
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
  // The whole build, from the listing to index.json, holds mu exclusively:
  // journal writes, index readers and other builds wait for it.
  std::unique_lock lock(mu);
  const Result<std::vector<std::string>> names = listMarkdownFiles(memoryDir);
  if (!names) return names.error();
  const time_t buildStart = std::time(nullptr);
  const std::vector<MemoryIndex>* previous =
      !buildCache_.empty() && indexCache ? &*indexCache : nullptr;
  Plan plan;
  plan.reuse.reserve(names->size());
  decltype(buildCache_) next;
  next.reserve(names->size());
  for (const std::string& name : *names) {
    if (isSkippedName(name)) continue;
    planEntry(memoryDir, name, buildStart, previous, buildCache_, next, plan);
  }
  Result<PendingReplace> file = prepareReplace(
      indexPath, [&](const ChunkSink& sink) { encodePlan(plan, previous, sink); });
  indexCache = assemble(plan, indexCache);
  indexLoaded = true;
  if (file) (void)commitReplace(*file);
  {
    std::lock_guard reply(indexReplyMu_);
    indexReply_.reset();
  }
  // Files no longer listed (or no longer readable) drop out of the cache.
  buildCache_ = std::move(next);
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
        std::lock_guard reply(indexReplyMu_);
        indexReply_.reset();
      }
      return {};
    }
  }
  return buildIndex();
}

Response MemoryServer::handleIndex(const Request& r) {
  if (r.method != "GET") return errorReply("Method not allowed", 405);
  if (loadIndex()) return errorReply("Failed to load index", 500);
  std::shared_ptr<const std::string> encoded;
  {
    std::shared_lock lock(mu);
    std::lock_guard reply(indexReplyMu_);
    if (!indexReply_) {
      std::string body = encodeIndex(indexCache, false);
      body.push_back('\n');
      indexReply_ = std::make_shared<const std::string>(std::move(body));
    }
    encoded = indexReply_;
  }
  Response reply = jsonReply("");
  reply.body.clear();
  reply.sharedBody = std::move(encoded);
  return reply;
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
