// MemoryView: the memory files of one directory as the service keeps them in
// memory, for list, search and ranked search, kept current by watching the
// directory (inotify) instead of listing it on every request.
//
// One freshness rule for every reader: before answering, the caller's
// thread takes the changes the kernel has queued for the directory (files
// created, written and closed, moved in or out, deleted, their attributes
// changed) and reads those files again. A change made before the request
// began is queued by then, so every reply is what reading every file afresh
// would give. A reader that must not block (keptIfCurrent,
// snapshotIfCurrent) takes nothing: it declines when any change is queued
// or pending, and the caller then goes the usual way. Names the kernel
// cannot report on are checked on every refresh: files that could not be
// read, and symbolic links (whose targets may change elsewhere). When the
// kernel's queue overflows, or the directory itself is moved, removed or
// replaced, the directory is listed again and watched again.
//
// The first load runs in the background (start); requests that come before
// it is done wait for it. Wherever inotify is unavailable (or
// TOLMERE_WATCH=0), every request lists the directory and stats every file
// as MemoryCache does.
//
// Ranked search runs on an inverted index of the kept memories, updated
// with them; sync engines' conflict copies (isSyncConflictName) are kept
// out of it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.h"
#include "memory/cache.h"
#include "search/inverted.h"

struct stat;

namespace tolmere {

class MemoryView {
 public:
  // Memories and the files that could not be read, each in ascending byte
  // order of file name.
  struct Snapshot {
    std::vector<CachedMemoryPtr> memories;
    std::vector<std::pair<std::string, std::error_code>> errors;  // path, error
  };
  using SnapshotPtr = std::shared_ptr<const Snapshot>;

  struct Ranked {
    std::vector<std::pair<CachedMemoryPtr, double>> top;  // best first
    size_t total = 0;
  };

  // Called, outside the view's lock, with the file names a refresh found
  // created, changed or removed.
  using ChangeSink = std::function<void(const std::vector<std::string>& files)>;

  explicit MemoryView(std::string dir);
  ~MemoryView();
  MemoryView(const MemoryView&) = delete;
  MemoryView& operator=(const MemoryView&) = delete;

  // Starts watching (unless watch is false) and the first load in the
  // background. Without a call, every request scans.
  void start(bool watch, ChangeSink onChange);
  // Whether the directory is watched (false: every request scans).
  bool watching() const;
  // Waits while the first load runs (every request does).
  void awaitLoad();

  // The memories now. Fails only when the directory cannot be listed.
  Result<SnapshotPtr> current();
  // The memories (conflict copies left out) holding at least one of the
  // distinct terms: how many, and the first `limit` by BM25F score, then
  // name.
  Result<Ranked> rank(const std::vector<std::string>& terms, size_t limit);
  // The kept memory of that file name when it can be told without reading
  // a file or waiting for a refresh: the first load is done, the directory
  // is watched, and no change is queued or pending a check. Null otherwise
  // (current() then reads what changed).
  CachedMemoryPtr keptIfCurrent(std::string_view file);
  // current() under the same condition; null otherwise.
  SnapshotPtr snapshotIfCurrent();
  // Takes the queued changes now (for readers of other copies of the files,
  // such as the index, which learn of them through the change sink), and
  // returns once the sink has been handed every change taken before, by
  // this thread or another (such as the watching thread, which may have
  // taken a change just before). When scanning, the sink is handed every
  // name listed now or last time.
  void refresh();

 private:
  struct Entry {
    CachedMemoryPtr memory;  // null when the file could not be read
    std::error_code error;
    bool recheck = false;  // an error or a link: checked on every refresh
    uint32_t doc = kNoDoc;
  };
  static constexpr uint32_t kNoDoc = InvertedIndex::kNoDoc;
  // Refreshes under lock_; returns the changed names. False in *ready when
  // requests must scan.
  std::vector<std::string> refreshLocked();
  // Takes lock_ into lock (which does not hold it) and tells whether the
  // kept memories are current, as keptIfCurrent needs; false also when the
  // lock was not taken.
  bool lockIfCurrent(std::unique_lock<std::mutex>& lock);
  // The snapshot of the entries now, made when it must be.
  SnapshotPtr snapshotLocked();
  void rescanLocked(std::vector<std::string>* changed);
  // Brings the entry of one name up to date; force reads the file again even
  // when its stamp is unchanged.
  void reconcileLocked(const std::string& name, bool force, std::vector<std::string>* changed);
  void dropLocked(std::map<std::string, Entry, std::less<>>::iterator it);
  class IndexTerms;
  // The entry of the file at path (lstat gave link); touches nothing shared.
  static Entry readEntry(const std::string& path, const struct stat& link);
  // Whether the entry of that name goes into the index.
  static bool indexed(std::string_view name, const Entry& e);
  // Puts a new entry in place (none of that name is there), with its terms
  // into the index when given.
  void installLocked(const std::string& name, Entry fresh, const IndexTerms* terms);
  // Renumbers the index's documents (once removed ones hold most ids).
  void compactLocked();
  // Reads every named file into an empty view, on several threads.
  void loadLocked(const std::vector<std::string>& names);
  bool watchLocked();
  void loop();
  // A batch of changed names taken for the sink, numbered in the order
  // batches are taken; an empty one carries the number of the last one
  // taken, for waitDelivered.
  struct Batch {
    std::vector<std::string> files;
    uint64_t number = 0;
  };
  // Numbers files just taken (under lock_ or scanMu_, so that the numbers
  // follow the order they were taken in).
  Batch numbered(std::vector<std::string> files);
  // refreshLocked, numbered.
  Batch takeLocked() { return numbered(refreshLocked()); }
  // Hands the batch to the sink (nothing when empty).
  void notify(Batch batch);
  // Waits until every batch numbered up to `batch` has been handed to the
  // sink; at once on a thread inside the sink.
  void waitDelivered(uint64_t batch);
  Result<SnapshotPtr> scanSnapshot();

  const std::string dir_;
  MemoryCache scanCache_;  // behind scanning requests
  ChangeSink onChange_;
  bool started_ = false;  // start has been called

  // Scanning: the names the last refresh listed, guarded by scanMu_.
  std::mutex scanMu_;
  std::vector<std::string> scanNames_;

  // Batches of changes taken but not yet handed to the sink.
  std::mutex batchMu_;
  std::condition_variable batchDelivered_;
  uint64_t lastBatch_ = 0;          // guarded by batchMu_
  std::set<uint64_t> undelivered_;  // guarded by batchMu_

  mutable std::mutex lock_;
  // Guarded by lock_.
  int inotifyFd_ = -1;
  int watchFd_ = -1;  // the directory's watch; -1 when not watched
  uint64_t dirInode_ = 0, dirDevice_ = 0;
  std::atomic<bool> ready_{false};    // written under lock_
  std::atomic<bool> loading_{false};  // the first load has not ended; written under lock_
  std::condition_variable loaded_;
  std::error_code listError_;  // of the last listing; requests fail with it
  bool rescan_ = false;
  std::set<std::string> dirty_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::set<std::string> recheck_;
  InvertedIndex index_;
  std::vector<CachedMemoryPtr> docs_;  // by index document id
  SnapshotPtr snapshot_;               // null when it must be made again

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tolmere
