// File-system helpers. Errors are values: std::error_code from errno. A path
// holding a NUL byte fails with EINVAL before any system call.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/result.h"

namespace tolmere {

// Identity and version of a file as seen by fstat: a cached view of the file
// is still valid while all four fields are unchanged.
struct FileStamp {
  uint64_t inode = 0;
  uint64_t device = 0;
  int64_t size = 0;
  int64_t mtimeSec = 0;
  int64_t mtimeNsec = 0;
  int64_t ctimeSec = 0;
  int64_t ctimeNsec = 0;
  bool operator==(const FileStamp&) const = default;
};

// The freshness rule of every kept copy of a file: a copy made from a file
// with this stamp, read at readAt, stands for the file's bytes for as long
// as the file keeps that stamp, when the stamp's change time lay further
// before readAt than the file system's timestamp granularity (a file
// changed twice within one tick can keep one stamp). File systems with
// sub-second times take them from the kernel's coarse clock, which ticks at
// least every 10 ms, so 100 ms is allowed for those; 2 s for whole-second
// times. A copy that is not yet settled is read again the next time it is
// looked at.
//
// The kept copies, and when a write shows in each:
// - MemoryView (service/memory_view.h): the parsed memories of the
//   directory and their inverted index, behind list and search. A write by
//   anyone shows in the next request: the request's thread first takes the
//   changes the kernel queued for the directory. Without a watch, every
//   request scans the directory through MemoryCache.
// - MemoryCache (memory/cache.h): parsed memories by stamp, for such scans.
//   A write shows in the next scan, which stats every file.
// - IndexTable (index/table.h): the similarity lookup's entries. A write by
//   the service shows at once (MemoryServer::refreshIndexEntry); one by
//   anyone else when the view reports the file changed, else at the next
//   index build.
bool isSettled(const FileStamp& stamp, const timespec& readAt);
// The wall clock now, for readAt.
timespec realtimeNow();

// Path join with one '/' between non-empty parts.
std::string joinPath(std::string_view a, std::string_view b);

// Reads the whole file. The stamp (if wanted) is taken from the open file.
Result<std::string> readFile(const std::string& path, FileStamp* stamp = nullptr);

// Replaces the file at path with data atomically: a temporary file in the
// same directory (name starting with kTempPrefix, never ending in ".md") is
// written in full, fsynced and renamed over the target. The mode of an
// existing target is kept (new files get 0644 under the umask); a symbolic
// link is followed, so the file it points to is replaced. On failure the
// previous file is left intact and the temporary is removed.
std::error_code replaceFile(const std::string& path, std::string_view data);
// replaceFile in two steps, for a caller that must make the new content
// visible at a moment of its choosing: prepareReplace writes and flushes the
// temporary file (the target is untouched); commitReplace renames it over
// the target, discardReplace removes it. Failures as for replaceFile; a
// failed commit removes the temporary file.
struct PendingReplace {
  std::string temp;
  std::string target;
};
Result<PendingReplace> prepareReplace(const std::string& path, std::string_view data);
// The same for data produced in pieces, so that it never has to be held
// whole: `produce` is called once and hands each piece, in order, to the
// sink it receives.
using ChunkSink = std::function<void(std::string_view)>;
Result<PendingReplace> prepareReplace(const std::string& path,
                                      const std::function<void(const ChunkSink&)>& produce);
// The same, flushing the temporary file only when sync is true.
Result<PendingReplace> prepareReplace(const std::string& path,
                                      const std::function<void(const ChunkSink&)>& produce,
                                      bool sync);
// prepareReplace without flushing the temporary file, for a caller that
// prepares many files, flushes them all at once with syncFileSystemOf (one
// flush of the file system instead of one per file), and only then commits
// them: a commit must never make visible a file whose bytes are not yet on
// disk.
Result<PendingReplace> prepareReplaceUnsynced(const std::string& path, std::string_view data);
// Flushes the whole file system holding path (syncfs).
std::error_code syncFileSystemOf(const std::string& path);
std::error_code commitReplace(const PendingReplace& pending);
void discardReplace(const PendingReplace& pending);
// Creates the file at path with data only when nothing exists there (EEXIST
// otherwise), atomically: a complete file appears or none does.
std::error_code createFileExclusive(const std::string& path, std::string_view data);
inline constexpr std::string_view kTempPrefix = ".tolmere-tmp-";
// Removes temporary files left by a killed process in dir: only regular
// files named exactly as replaceFile names its temporaries (kTempPrefix, then
// "PID-N-HEX"; never a name ending in ".md", so never a memory) and older
// than a minute.
void removeStaleTempFiles(const std::string& dir);

// Names in dir matching "*.md" (any characters, a leading dot included),
// sorted in ascending byte order. A missing directory is an empty list; any
// other failure to read the directory is an error.
Result<std::vector<std::string>> listMarkdownFiles(const std::string& dir);
// Whether dir holds a name listMarkdownFiles would list; false also when
// dir cannot be read. Stops at the first such name.
bool holdsMarkdownFile(const std::string& dir);

// Creates dir and its missing parents with mode 0755.
std::error_code makeDirectories(const std::string& dir);

// Stat (following links). Only the error is of interest to most callers.
std::error_code statPath(const std::string& path);
// The stamp readFile would report for path (links followed), taken with
// stat instead of opening the file.
Result<FileStamp> statStamp(const std::string& path);

// statStamp for the entry `name` of an open directory (links followed):
// the directory's path is not walked again for each name.
Result<FileStamp> statStampAt(int dirFd, const std::string& name);

// Removes a file, or an empty directory, at path.
std::error_code removePath(const std::string& path);

// True when s contains a NUL byte.
inline bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace tolmere
