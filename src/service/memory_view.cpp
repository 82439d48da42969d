#include "service/memory_view.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iterator>

#include "base/fs.h"
#include "base/log.h"
#include "memory/conflict.h"
#include "memory/store.h"

namespace tolmere {

namespace {

// How often the watching thread takes queued changes when no request does.
constexpr int kPollMillis = 250;

constexpr uint32_t kWatchMask = IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_MOVED_TO |
                                IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR;

bool isMemoryFileName(std::string_view name) {
  return name.size() > 3 && name.ends_with(".md") && name != kSoulFileName;
}

// A first load of at least this many files reads them on kLoadThreads
// threads, kLoadBatch files at a time.
constexpr size_t kParallelLoad = 256;
constexpr unsigned kLoadThreads = 2;
constexpr size_t kLoadBatch = 128;

}  // namespace

// The terms of a memory as the index takes them: the same every time for
// the same memory, so that a document is removed with the terms it was
// added with.
class MemoryView::IndexTerms {
 public:
  explicit IndexTerms(const Memory& m)
      : words_(WordTable::termsOnly(m.name, m.description,
                                    std::string_view(m.content).substr(0, kMaxIndexedBytes))) {
    words_.forEachTerm([&](std::string_view t, const WordTable::Counts& c) {
      terms_.push_back({t, c});
    });
  }
  IndexTerms(const IndexTerms&) = delete;
  IndexTerms& operator=(const IndexTerms&) = delete;

  const std::vector<InvertedIndex::Term>& terms() const { return terms_; }
  InvertedIndex::Counts lengths() const {
    return {words_.length(WordTable::kName), words_.length(WordTable::kDescription),
            words_.length(WordTable::kContent)};
  }

 private:
  const WordTable words_;
  std::vector<InvertedIndex::Term> terms_;
};

MemoryView::MemoryView(std::string dir) : dir_(std::move(dir)) {}

// The poll times out after kPollMillis, so the thread sees stop_ without being woken; during the
// first load the join waits for that to end. The descriptor is closed last because the thread
// still reads it until then.
MemoryView::~MemoryView() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (inotifyFd_ >= 0) ::close(inotifyFd_);
}

void MemoryView::start(bool watch, ChangeSink onChange) {
  onChange_ = std::move(onChange);
  started_ = true;
  if (!watch) {
    logLine("Not watching " + dir_ + " (TOLMERE_WATCH=0): every list and search reads it");
    return;
  }
  inotifyFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotifyFd_ < 0) {
    logLine("Cannot watch " + dir_ + " (" + errnoError(errno).message() +
            "): every list and search reads it");
    return;
  }
  // Set before the thread exists, so that a request right after start() waits in awaitLoad()
  // instead of finding ready_ false and scanning.
  loading_ = true;
  thread_ = std::thread([this] { loop(); });
}

void MemoryView::awaitLoad() {
  if (!loading_) return;
  std::unique_lock lock(lock_);
  loaded_.wait(lock, [this] { return !loading_; });
}

bool MemoryView::watching() const { return ready_; }

// Watches whatever is at dir_ now and notes its inode and device, by which refreshLocked()
// recognises a replaced directory. True with watchFd_ at -1 means the directory is missing and
// will be tried again; false means giving up watching.
bool MemoryView::watchLocked() {
  watchFd_ = ::inotify_add_watch(inotifyFd_, dir_.c_str(), kWatchMask);
  if (watchFd_ < 0) {
    const int e = errno;
    dirInode_ = dirDevice_ = 0;
    // A missing directory is watched once it is there again; a watch the
    // system refuses (no more watches, a file system without inotify)
    // means scanning from now on.
    if (e == ENOENT || e == ENOTDIR) return true;
    logLine("Cannot watch " + dir_ + " (" + errnoError(e).message() +
            "): every list and search reads it");
    return false;
  }
  struct stat st {};
  if (::stat(dir_.c_str(), &st) == 0) {
    dirInode_ = st.st_ino;
    dirDevice_ = st.st_dev;
  }
  return true;
}

void MemoryView::loop() {
  {
    std::lock_guard lock(lock_);
    if (watchLocked()) {
      // The watch is in place before the listing, so a file changed while being loaded leaves an
      // event for the next refresh. What this first load finds is not reported as changed.
      std::vector<std::string> ignored;
      rescanLocked(&ignored);
      ready_ = true;
    }
    // Cleared on failure too, or awaitLoad() would never return.
    loading_ = false;
  }
  loaded_.notify_all();
  if (!ready_) return;
  while (!stop_) {
    // The result of the poll does not matter: refresh() reads without blocking, and running it
    // after a timeout also finds a replaced directory or a changed link target.
    pollfd p{inotifyFd_, POLLIN, 0};
    ::poll(&p, 1, kPollMillis);
    if (stop_) break;
    refresh();
    if (!ready_) break;  // fell back to scanning
  }
}

namespace {

// Set while this thread is inside the change sink.
thread_local bool inSink = false;

}  // namespace

MemoryView::Batch MemoryView::numbered(std::vector<std::string> files) {
  std::lock_guard lock(batchMu_);
  if (!files.empty()) undelivered_.insert(++lastBatch_);
  return {std::move(files), lastBatch_};
}

void MemoryView::notify(Batch batch) {
  if (batch.files.empty()) return;
  struct Delivered {
    MemoryView* view;
    uint64_t batch;
    bool wasInSink;
    ~Delivered() {
      inSink = wasInSink;
      std::lock_guard lock(view->batchMu_);
      view->undelivered_.erase(batch);
      view->batchDelivered_.notify_all();
    }
  } delivered{this, batch.number, inSink};
  inSink = true;
  if (onChange_) onChange_(batch.files);
}

void MemoryView::waitDelivered(uint64_t batch) {
  if (inSink) return;
  std::unique_lock lock(batchMu_);
  batchDelivered_.wait(lock, [&] { return undelivered_.empty() || *undelivered_.begin() > batch; });
}

void MemoryView::refresh() {
  Batch batch;
  awaitLoad();
  if (!ready_) {
    if (!started_) return;
    Result<std::vector<std::string>> names = listMarkdownFiles(dir_);
    if (!names) return;
    std::vector<std::string> changed;
    std::lock_guard lock(scanMu_);
    std::set_union(names->begin(), names->end(), scanNames_.begin(), scanNames_.end(),
                   std::back_inserter(changed));
    scanNames_ = std::move(*names);
    batch = numbered(std::move(changed));
  } else {
    std::lock_guard lock(lock_);
    batch = takeLocked();
  }
  const uint64_t number = batch.number;
  notify(std::move(batch));
  waitDelivered(number);
}

bool MemoryView::lockIfCurrent(std::unique_lock<std::mutex>& lock) {
  if (!ready_ || loading_) return false;
  // A change queued before now is either still in the kernel's queue or was
  // taken by a refresh that holds, or held, lock_ while it read the files.
  // That includes the directory moved away or removed: its watch reports
  // that too.
  pollfd p{inotifyFd_, POLLIN, 0};
  if (::poll(&p, 1, 0) != 0) return false;
  // Other holders of lock_ that touch no file hold it for a moment; one
  // that reads files is not waited for.
  for (int tries = 0; !lock.try_lock(); ++tries) {
    if (tries == 64) return false;
    std::this_thread::yield();
  }
  return ready_ && watchFd_ >= 0 && !rescan_ && !listError_ && dirty_.empty() && recheck_.empty();
}

CachedMemoryPtr MemoryView::keptIfCurrent(std::string_view file) {
  std::unique_lock lock(lock_, std::defer_lock);
  if (!lockIfCurrent(lock)) return nullptr;
  const auto it = entries_.find(file);
  if (it == entries_.end()) return nullptr;
  return it->second.memory;
}

MemoryView::SnapshotPtr MemoryView::snapshotIfCurrent() {
  std::unique_lock lock(lock_, std::defer_lock);
  if (!lockIfCurrent(lock)) return nullptr;
  return snapshotLocked();
}

MemoryView::SnapshotPtr MemoryView::snapshotLocked() {
  if (!snapshot_) {
    auto s = std::make_shared<Snapshot>();
    s->memories.reserve(entries_.size());
    for (const auto& [name, e] : entries_) {
      if (e.memory) {
        s->memories.push_back(e.memory);
      } else {
        s->errors.emplace_back(joinPath(dir_, name), e.error);
      }
    }
    snapshot_ = std::move(s);
  }
  return snapshot_;
}

// Works in three steps: drain the events into dirty_ or rescan_, make sure the watch is on the
// directory now at dir_, then either list everything or look at just the dirty and recheck names.
std::vector<std::string> MemoryView::refreshLocked() {
  std::vector<std::string> changed;
  if (!ready_) return changed;

  // Events of the current watch; an overflow or the loss of the watch
  // means listing again.
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    // The descriptor is non-blocking, so read() fails once the queue is empty and ends the loop; a
    // blocking one would hang here with lock_ held.
    const ssize_t n = ::read(inotifyFd_, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      // An overflow event carries wd -1, so it must be tested before the descriptor comparison
      // below, which would drop it.
      if (ev->mask & IN_Q_OVERFLOW) {
        rescan_ = true;
        continue;
      }
      if (ev->wd != watchFd_ || watchFd_ < 0) continue;
      if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
        // After IN_IGNORED the kernel has already removed the watch. A moved directory keeps its
        // watch, which would go on reporting from the new place.
        if (!(ev->mask & IN_IGNORED)) ::inotify_rm_watch(inotifyFd_, watchFd_);
        watchFd_ = -1;
        rescan_ = true;
        continue;
      }
      if (ev->len == 0) continue;
      const std::string name(ev->name, ::strnlen(ev->name, ev->len));
      if (isMemoryFileName(name)) dirty_.insert(name);
    }
  }

  // The directory replaced (moved away and another put in its place) or
  // gone: watch whatever is at its path now.
  struct stat st {};
  const bool there = ::stat(dir_.c_str(), &st) == 0;
  if (watchFd_ < 0 || !there || st.st_ino != dirInode_ || st.st_dev != dirDevice_) {
    if (watchFd_ >= 0) ::inotify_rm_watch(inotifyFd_, watchFd_);
    watchFd_ = -1;
    if (!watchLocked()) {
      ready_ = false;  // requests scan from now on
      return changed;
    }
    // Changes made while nothing was watched left no events, so a full listing has to find them.
    rescan_ = true;
  }

  if (rescan_) {
    rescanLocked(&changed);
    return changed;
  }
  std::vector<std::string> names(dirty_.begin(), dirty_.end());
  dirty_.clear();
  for (const std::string& name : names) reconcileLocked(name, true, &changed);
  // Names the kernel does not report on (copied: entries may leave the set).
  const std::vector<std::string> recheck(recheck_.begin(), recheck_.end());
  for (const std::string& name : recheck) reconcileLocked(name, false, &changed);
  return changed;
}

// Drops entries that a new listing lacks and reconciles the rest; dirty_ can be cleared because
// the listing covers its names. If listing fails the entries stay, and requests get listError_
// until a later listing works.
void MemoryView::rescanLocked(std::vector<std::string>* changed) {
  rescan_ = false;
  dirty_.clear();
  Result<std::vector<std::string>> names = listMarkdownFiles(dir_);
  if (!names) {
    listError_ = names.error();
    rescan_ = true;  // list again next time
    return;
  }
  listError_ = {};
  names->erase(std::remove(names->begin(), names->end(), kSoulFileName), names->end());
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (std::binary_search(names->begin(), names->end(), it->first)) {
      ++it;
      continue;
    }
    changed->push_back(it->first);
    const auto next = std::next(it);
    dropLocked(it);
    it = next;
  }
  if (entries_.empty() && names->size() >= kParallelLoad) {
    loadLocked(*names);
    changed->insert(changed->end(), names->begin(), names->end());
    return;
  }
  for (const std::string& name : *names) reconcileLocked(name, false, changed);
}

// The terms are computed again from the memory in docs_, so index_.remove() comes before the
// reset. doc is cleared before compactLocked() runs, so that the entry being dropped is passed
// over there.
void MemoryView::dropLocked(std::map<std::string, Entry, std::less<>>::iterator it) {
  if (it->second.doc != kNoDoc) {
    index_.remove(it->second.doc, IndexTerms(docs_[it->second.doc]->memory).terms());
    docs_[it->second.doc].reset();
    it->second.doc = kNoDoc;
    if (index_.wantsCompaction()) compactLocked();
  }
  recheck_.erase(it->first);
  entries_.erase(it);
  snapshot_.reset();
}

// The map gives each old document id its new one: with map[5] = 3 the memory moves from docs_[5]
// to slot 3 and its entry's doc becomes 3. index_, docs_ and entries_ must change under one hold
// of lock_, or hits would name the wrong memory.
void MemoryView::compactLocked() {
  const std::vector<InvertedIndex::DocId> map = index_.compact();
  std::vector<CachedMemoryPtr> docs(index_.documents());
  for (auto& [name, e] : entries_) {
    if (e.doc == kNoDoc) continue;
    const InvertedIndex::DocId to = map[e.doc];
    if (to != InvertedIndex::kNoDoc) docs[to] = std::move(docs_[e.doc]);
    e.doc = to;
  }
  docs_ = std::move(docs);
}

// A missing file is dropped, an unchanged one kept, and a changed one read and replaced. With
// force the file is read even if its stamp matches the kept one.
void MemoryView::reconcileLocked(const std::string& name, bool force,
                                 std::vector<std::string>* changed) {
  const std::string path = joinPath(dir_, name);
  auto it = entries_.find(name);
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0) {
    if (it != entries_.end()) {
      changed->push_back(name);
      dropLocked(it);
    }
    return;
  }
  if (!force && it != entries_.end() && it->second.memory) {
    const Result<FileStamp> stamp = statStamp(path);
    const FileStamp& kept = it->second.memory->stamp;
    // An equal stamp proves little while it is recent, since a second write within one clock tick
    // can leave it the same; isSettled() must agree before the read is skipped.
    if (stamp && *stamp == kept && isSettled(kept, realtimeNow())) {
      if (!S_ISLNK(link.st_mode) && it->second.recheck) {
        it->second.recheck = false;
        recheck_.erase(name);
      }
      return;
    }
  }

  Entry fresh = readEntry(path, link);

  // Keeping the old entry saves indexing it again and leaves snapshot_ valid. Entries with an
  // error never count as the same, so the latest error replaces the old one.
  const bool same = it != entries_.end() && it->second.memory && fresh.memory &&
                    it->second.memory->stamp == fresh.memory->stamp &&
                    it->second.memory->memory.content == fresh.memory->memory.content &&
                    it->second.memory->memory.description == fresh.memory->memory.description &&
                    it->second.memory->memory.type == fresh.memory->memory.type &&
                    it->second.memory->memory.modTime == fresh.memory->memory.modTime;
  if (same) {
    if (it->second.recheck != fresh.recheck) {
      it->second.recheck = fresh.recheck;
      if (!fresh.recheck) recheck_.erase(name);
    }
    return;
  }
  if (it != entries_.end()) {
    const bool wasError = !it->second.memory;
    dropLocked(it);
    // A file that still cannot be read is no change to report.
    if (!(wasError && !fresh.memory)) changed->push_back(name);
  } else {
    changed->push_back(name);
  }
  std::unique_ptr<IndexTerms> terms;
  if (indexed(name, fresh)) terms = std::make_unique<IndexTerms>(fresh.memory->memory);
  installLocked(name, std::move(fresh), terms.get());
}

// Uses no member state, so loadLocked() can call it on several threads without loadMu.
MemoryView::Entry MemoryView::readEntry(const std::string& path, const struct stat& link) {
  Entry fresh;
  FileStamp stamp;
  Result<Memory> m = parseMemoryFile(path, &stamp);
  if (m) {
    fresh.memory = std::make_shared<const CachedMemory>(std::move(*m), stamp);
    // Every later change to the file itself is reported by the watch; a
    // link's target is not.
    fresh.recheck = S_ISLNK(link.st_mode);
  } else {
    fresh.error = m.error();
    fresh.recheck = true;
  }
  return fresh;
}

// Conflict copies and unreadable files have entries but stay out of the ranking; the scanning path
// of rank() skips the copies too.
bool MemoryView::indexed(std::string_view name, const Entry& e) {
  return e.memory && !isSyncConflictName(name);
}

// Expects no entry under this name: emplace() would leave an old one in place after the new
// document had already gone into index_ and docs_.
void MemoryView::installLocked(const std::string& name, Entry fresh, const IndexTerms* terms) {
  if (terms) {
    // The terms are a table of their own, dropped once indexed: the
    // memory's kept table (with its lowered text) is made only if a
    // substring search needs it.
    fresh.doc = index_.add(fresh.memory->memory.name, terms->lengths(), terms->terms());
    if (docs_.size() <= fresh.doc) docs_.resize(fresh.doc + 1);
    docs_[fresh.doc] = fresh.memory;
  }
  if (fresh.recheck) recheck_.insert(name);
  entries_.emplace(name, std::move(fresh));
  snapshot_.reset();
}

void MemoryView::loadLocked(const std::vector<std::string>& names) {
  // Files are read, parsed and split into terms on several threads; each
  // batch is then installed under loadMu (this thread holds lock_ and waits
  // for the others).
  struct Loaded {
    const std::string* name;
    Entry entry;
    std::unique_ptr<IndexTerms> terms;
  };
  std::atomic<size_t> next{0};
  std::mutex loadMu;
  auto work = [&] {
    std::vector<Loaded> batch;
    for (;;) {
      // Claims the next batch: with 300 names the threads get 0, 128 and 256, the last batch stops
      // at 300, and 384 ends a thread's loop.
      const size_t first = next.fetch_add(kLoadBatch);
      if (first >= names.size()) break;
      const size_t last = std::min(names.size(), first + kLoadBatch);
      batch.clear();
      for (size_t i = first; i < last; ++i) {
        const std::string path = joinPath(dir_, names[i]);
        struct stat link {};
        if (::lstat(path.c_str(), &link) != 0) continue;  // gone since listed
        Loaded l{&names[i], readEntry(path, link), nullptr};
        if (indexed(names[i], l.entry)) {
          l.terms = std::make_unique<IndexTerms>(l.entry.memory->memory);
        }
        batch.push_back(std::move(l));
      }
      std::lock_guard lock(loadMu);
      for (Loaded& l : batch) installLocked(*l.name, std::move(l.entry), l.terms.get());
    }
  };
  std::vector<std::thread> helpers;
  for (unsigned i = 1; i < kLoadThreads; ++i) helpers.emplace_back(work);
  work();
  for (std::thread& t : helpers) t.join();
  index_.shrink();
}

Result<MemoryView::SnapshotPtr> MemoryView::scanSnapshot() {
  auto snap = std::make_shared<Snapshot>();
  auto all = scanCache_.scan(dir_, [&](const std::string& path, const std::error_code& ec) {
    snap->errors.emplace_back(path, ec);
  });
  if (!all) return all.error();
  snap->memories = std::move(*all);
  return SnapshotPtr(std::move(snap));
}

Result<MemoryView::SnapshotPtr> MemoryView::current() {
  awaitLoad();
  if (!ready_) return scanSnapshot();
  Batch batch;
  SnapshotPtr snap;
  std::error_code listError;
  {
    std::lock_guard lock(lock_);
    batch = takeLocked();
    if (ready_) {
      listError = listError_;
      if (!listError) snap = snapshotLocked();
    }
  }
  notify(std::move(batch));
  if (listError) return listError;
  if (!snap) return scanSnapshot();
  return snap;
}

Result<MemoryView::Ranked> MemoryView::rank(const std::vector<std::string>& terms, size_t limit) {
  Ranked out;
  Batch batch;
  bool ranked = false;
  std::error_code listError;
  awaitLoad();
  if (ready_) {
    std::lock_guard lock(lock_);
    batch = takeLocked();
    if (ready_) listError = listError_;
    if (ready_ && !listError) {
      InvertedIndex::Ranking r = index_.rank(terms, limit);
      out.total = r.total;
      out.top.reserve(r.top.size());
      for (const InvertedIndex::Hit& h : r.top) out.top.emplace_back(docs_[h.doc], h.score);
      ranked = true;
    }
  }
  notify(std::move(batch));
  if (listError) return listError;
  if (ranked) return out;

  // Scanning: the same ranking over the memories read now.
  Result<SnapshotPtr> snap = scanSnapshot();
  if (!snap) return snap.error();
  std::vector<RankDoc> docs;
  std::vector<const CachedMemoryPtr*> kept;
  for (const CachedMemoryPtr& m : (*snap)->memories) {
    if (isSyncConflictName(m->memory.name)) continue;
    docs.push_back({&m->words(), m->memory.name});
    kept.push_back(&m);
  }
  const std::vector<RankedDoc> all = rankByWords(docs, terms);
  out.total = all.size();
  for (size_t i = 0; i < all.size() && i < limit; ++i) {
    out.top.emplace_back(*kept[all[i].doc], all[i].score);
  }
  return out;
}

}  // namespace tolmere
