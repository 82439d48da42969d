#include "index/build.h"

#include <algorithm>
#include <ctime>
#include <deque>

#include "base/fs.h"
#include "base/json.h"
#include "index/similarity.h"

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
void planEntry(const std::string& dir, const std::string& name, time_t buildStart,
               const std::vector<MemoryIndex>* previous, IndexBuildCache& cache,
               IndexBuildCache& next, Plan& plan) {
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
  if (isSettled(stamp, buildStart)) next.emplace(name, IndexBuildCache::mapped_type{stamp, slot});
  plan.reuse.push_back(Plan::kFresh);
  plan.fresh.push_back(makeIndexEntry(*m));
}

// The planned list in the indented layout of index.json, handed to `sink`
// in pieces of about 64 KiB, so that the text of a large index is never held
// whole. Read before the list is assembled (reused entries still sit in
// `previous`).
void encodePlan(const Plan& plan, const std::vector<MemoryIndex>* previous, const ChunkSink& sink) {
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

}  // namespace

std::error_code rebuildIndex(const std::string& dir, const std::string& indexPath,
                             std::optional<std::vector<MemoryIndex>>& list,
                             IndexBuildCache& cache) {
  const Result<std::vector<std::string>> names = listMarkdownFiles(dir);
  if (!names) return names.error();
  const time_t buildStart = std::time(nullptr);
  const std::vector<MemoryIndex>* previous = !cache.empty() && list ? &*list : nullptr;
  Plan plan;
  plan.reuse.reserve(names->size());
  IndexBuildCache next;
  next.reserve(names->size());
  for (const std::string& name : *names) {
    if (isSkippedName(name)) continue;
    planEntry(dir, name, buildStart, previous, cache, next, plan);
  }
  Result<PendingReplace> file =
      prepareReplace(indexPath, [&](const ChunkSink& sink) { encodePlan(plan, previous, sink); });
  list = assemble(plan, list);
  if (file) (void)commitReplace(*file);
  // Files no longer listed (or no longer readable) drop out of the cache.
  cache = std::move(next);
  return {};
}

Result<std::optional<std::vector<MemoryIndex>>> readIndexFile(const std::string& path) {
  const Result<std::string> text = readFile(path);
  if (!text) return text.error();
  bool ok = false;
  std::optional<std::vector<MemoryIndex>> list = decodeIndex(*text, &ok);
  if (!ok) return errnoError(EINVAL);
  return list;
}

std::vector<SimilarMemory> rankSimilar(const std::vector<MemoryIndex>& list,
                                       const SimilarityQuery& query, double threshold) {
  std::vector<const MemoryIndex*> kept;
  std::vector<double> scores;
  for (const MemoryIndex& e : list) {
    const double score = scoreEntry(query, e.lowerName, e.lowerDescription, keywordsOf(e));
    // A NaN threshold fails every comparison and keeps nothing.
    if (score >= threshold) {
      kept.push_back(&e);
      scores.push_back(score);
    }
  }
  const std::vector<size_t> order = exchangeOrder(scores, kMaxSimilar);
  const size_t n = std::min(order.size(), kMaxSimilar);
  std::vector<SimilarMemory> found;
  found.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const MemoryIndex& e = *kept[order[i]];
    found.push_back({e.name, e.description, e.summary, scores[order[i]]});
  }
  return found;
}

}  // namespace tolmere
