/*
 * Wraps the POSIX file calls for reading, listing, creating, replacing and removing files, and
 * reports failures as error codes. A replacement is written to a temporary file beside its target
 * and then renamed over it, so readers see the old content or the new, never a part. A prepared
 * replacement must be finished with commitReplace or discardReplace; temporary files left by an
 * interrupted process are cleared by removeStaleTempFiles.
 */
#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace tolmere {

namespace {

std::error_code lastError() { return errnoError(errno); }

// Combines identity, size and both times, so that a file swapped by rename is noticed as well as
// one edited in place.
FileStamp stampOf(const struct stat& st) {
  FileStamp s;
  s.inode = st.st_ino;
  s.device = st.st_dev;
  s.size = st.st_size;
  s.mtimeSec = st.st_mtim.tv_sec;
  s.mtimeNsec = st.st_mtim.tv_nsec;
  s.ctimeSec = st.st_ctim.tv_sec;
  s.ctimeNsec = st.st_ctim.tv_nsec;
  return s;
}

// Closes a descriptor on scope exit.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

std::error_code writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // A write may take only part of the data, so the loop drops what was written and goes on with
    // the rest; an interrupted call is simply repeated.
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The path a write to `path` should replace: the final target of a chain of
// symbolic links (relative links resolve against the link's directory).
std::string resolveLinks(std::string path) {
  // The bound ends the walk when links form a cycle.
  for (int hops = 0; hops < 40; ++hops) {
    char buf[4096];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    // readlink fails on anything that is not a link, including a path that does not exist yet, and
    // that ends the walk. A target that fills the buffer may have been cut short, so it is not
    // followed.
    if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return path;
    std::string target(buf, static_cast<size_t>(n));
    if (target.empty() || target[0] == '/') {
      path = target;
    } else {
      const size_t slash = path.rfind('/');
      // A link /m/a.md holding "b.md" leads to /m/b.md.
      path = slash == std::string::npos ? target : path.substr(0, slash + 1) + target;
    }
  }
  return path;
}

// "a.md" gives ".", "/a.md" gives "/" and "/m/a.md" gives "/m".
std::string dirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The process id separates processes and the counter separates calls within one; callers also open
// with O_EXCL, so a clash fails instead of overwriting. The format must stay in step with
// isTempName, which decides what may be cleaned up.
std::string tempName(const std::string& dir) {
  static std::atomic<unsigned> counter{0};
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, "%d-%u-%lx", static_cast<int>(::getpid()), counter++,
                static_cast<unsigned long>(::random()));
  return joinPath(dir, std::string(kTempPrefix) + suffix);
}

// True for the names tempName makes: the prefix, then "PID-N-HEX". Such a
// name never ends in ".md", so no memory can have it, whatever a client
// names a memory.
bool isTempName(std::string_view name) {
  if (!name.starts_with(kTempPrefix)) return false;
  name.remove_prefix(kTempPrefix.size());
  int dashes = 0;
  bool digitSeen = false;
  for (const char c : name) {
    if (c == '-') {
      // Each dash must follow at least one digit, and only two are allowed. After the prefix
      // "12-0-3f" passes, while "12--3f" and "12-0" do not; letters count only in the third part.
      if (!digitSeen || ++dashes > 2) return false;
      digitSeen = false;
    } else if ((c >= '0' && c <= '9') || (dashes == 2 && c >= 'a' && c <= 'f')) {
      digitSeen = true;
    } else {
      return false;
    }
  }
  return dashes == 2 && digitSeen;
}

}  // namespace

// Tells whether a stamp is old enough to vouch for content read at readAt. A file changed again
// within one tick of the file system clock could keep the same stamp, so the last change must lie
// clearly before the read.
bool isSettled(const FileStamp& stamp, const timespec& readAt) {
  const auto nanos = [](int64_t sec, int64_t nsec) { return sec * 1'000'000'000 + nsec; };
  // Zero nanoseconds may mean the file system keeps whole seconds, hence the longer margin. With a
  // change at 10.5 s, a read at 10.55 s is not settled but one at 10.7 s is.
  const int64_t settle = stamp.ctimeNsec != 0 ? 100'000'000 : 2'000'000'000;
  return nanos(stamp.ctimeSec, stamp.ctimeNsec) + settle < nanos(readAt.tv_sec, readAt.tv_nsec);
}

timespec realtimeNow() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

// Puts exactly one slash between the parts when a does not end in one: "/m" and "/a.md" give
// "/m/a.md". An empty part adds no slash.
std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (out.back() != '/') out.push_back('/');
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out.append(b);
  return out;
}

Result<std::string> readFile(const std::string& path, FileStamp* stamp) {
  // A NUL byte would end the C string early and make the call act on a different, shorter path.
  if (hasNul(path)) return errnoError(EINVAL);
  // Non-blocking, so that a FIFO named like a memory cannot hang the reader
  // (and with it a build holding the lock); only regular files are read, and
  // a directory fails at read() with EISDIR.
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (f.fd < 0) return lastError();
  struct stat st;
  // Taken from the open descriptor and before reading, so the stamp belongs to this very file, and
  // a change made during the read shows up as a different stamp later.
  if (::fstat(f.fd, &st) != 0) return lastError();
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return errnoError(EINVAL);
  std::string data;
  // The size is only a hint for the allocation; the loop reads until end of file, so a file that
  // grows or shrinks meanwhile is handled.
  if (S_ISREG(st.st_mode) && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  if (stamp) *stamp = stampOf(st);
  return data;
}

std::error_code replaceFile(const std::string& path, std::string_view data) {
  const Result<PendingReplace> pending = prepareReplace(path, data);
  if (!pending) return pending.error();
  return commitReplace(*pending);
}

Result<PendingReplace> prepareReplace(const std::string& path, std::string_view data) {
  return prepareReplace(path, [data](const ChunkSink& sink) { sink(data); });
}

Result<PendingReplace> prepareReplace(const std::string& path,
                                      const std::function<void(const ChunkSink&)>& produce) {
  return prepareReplace(path, produce, true);
}

// Skips the fsync, so the caller has to flush before committing if the data must survive a crash;
// syncFileSystemOf can do that once for many files.
Result<PendingReplace> prepareReplaceUnsynced(const std::string& path, std::string_view data) {
  return prepareReplace(
      path, [data](const ChunkSink& sink) { sink(data); }, false);
}

// Flushes the whole file system that holds path, not just that file.
std::error_code syncFileSystemOf(const std::string& path) {
  if (hasNul(path)) return errnoError(EINVAL);
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return lastError();
  if (::syncfs(f.fd) != 0) return lastError();
  return {};
}

Result<PendingReplace> prepareReplace(const std::string& path,
                                      const std::function<void(const ChunkSink&)>& produce,
                                      bool sync) {
  if (hasNul(path)) return errnoError(EINVAL);
  // Resolving first means the rename replaces the file behind a symbolic link and leaves the link
  // in place. The temporary file goes into the target's directory because rename cannot cross file
  // systems.
  const std::string target = resolveLinks(path);
  const std::string dir = dirOf(target);
  mode_t mode = 0644;
  struct stat st;
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists) mode = st.st_mode & 07777;

  const std::string tmp = tempName(dir);
  // A replacement starts out private to the owner, so content of a restricted file is not exposed
  // before fchmod sets the final mode.
  Fd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, exists ? 0600 : 0644));
  if (f.fd < 0) return lastError();
  std::error_code ec;
  produce([&](std::string_view piece) {
    // The producer cannot be stopped midway, so after the first failed write the remaining pieces
    // are dropped and that error is kept.
    if (!ec) ec = writeAll(f.fd, piece);
  });
  // An existing file keeps its mode exactly; a new one gets 0644 under the umask.
  if (!ec && exists && ::fchmod(f.fd, mode) != 0) ec = lastError();
  // Flushed before the rename, so that a crash cannot leave the target name on a file whose data
  // never reached the disk.
  if (!ec && sync && ::fsync(f.fd) != 0) ec = lastError();
  if (ec) {
    ::unlink(tmp.c_str());
    return ec;
  }
  return PendingReplace{tmp, target};
}

std::error_code commitReplace(const PendingReplace& pending) {
  if (::rename(pending.temp.c_str(), pending.target.c_str()) == 0) return {};
  // Saved before unlink, which may overwrite errno.
  const std::error_code ec = lastError();
  ::unlink(pending.temp.c_str());
  return ec;
}

void discardReplace(const PendingReplace& pending) { ::unlink(pending.temp.c_str()); }

// Writes the complete text under a temporary name and then links it to path, so the file appears
// whole or not at all. An existing path gives EEXIST. The temporary name is removed in either
// case; after a successful link the data stays reachable through path.
std::error_code createFileExclusive(const std::string& path, std::string_view data) {
  if (hasNul(path)) return errnoError(EINVAL);
  const std::string tmp = tempName(dirOf(path));
  Fd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (f.fd < 0) return lastError();
  std::error_code ec = writeAll(f.fd, data);
  if (!ec && ::fsync(f.fd) != 0) ec = lastError();
  // link() refuses an existing target, unlike rename().
  if (!ec && ::link(tmp.c_str(), path.c_str()) != 0) ec = lastError();
  ::unlink(tmp.c_str());
  return ec;
}

void removeStaleTempFiles(const std::string& dir) {
  if (hasNul(dir)) return;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  // Files younger than a minute may belong to a write still in progress, so they are kept.
  const time_t cutoff = std::time(nullptr) - 60;
  while (struct dirent* e = ::readdir(d)) {
    if (!isTempName(e->d_name)) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_mtime < cutoff) ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

namespace {

// Case-sensitive, and the bare name ".md" counts. The length test keeps the subtraction from
// wrapping around.
bool isMarkdownName(std::string_view name) {
  return name.size() >= 3 && name.substr(name.size() - 3) == ".md";
}

}  // namespace

bool holdsMarkdownFile(const std::string& dir) {
  if (hasNul(dir)) return false;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (struct dirent* e = ::readdir(d)) {
    if (isMarkdownName(e->d_name)) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

Result<std::vector<std::string>> listMarkdownFiles(const std::string& dir) {
  if (hasNul(dir)) return errnoError(EINVAL);
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    // A missing directory counts as holding no memories, not as an error.
    if (errno == ENOENT || errno == ENOTDIR) return std::vector<std::string>{};
    return lastError();
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it is
  // cleared before every call.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (isMarkdownName(name)) names.emplace_back(name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return errnoError(err);
  // readdir gives no useful order; sorting by bytes makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

std::error_code makeDirectories(const std::string& dir) {
  if (hasNul(dir)) return errnoError(EINVAL);
  if (dir.empty()) return errnoError(ENOENT);
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips a leading slash, and the last round, with npos, takes the whole
    // path: "/a/b" creates "/a" and then "/a/b".
    pos = dir.find('/', pos + 1);
    partial = dir.substr(0, pos);
    if (partial.empty() || partial == "/") continue;
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return lastError();
  }
  struct stat st;
  // EEXIST is also reported when a plain file has the name, so the final path is checked to be a
  // directory.
  if (::stat(dir.c_str(), &st) != 0) return lastError();
  if (!S_ISDIR(st.st_mode)) return errnoError(ENOTDIR);
  return {};
}

std::error_code statPath(const std::string& path) {
  if (hasNul(path)) return errnoError(EINVAL);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return lastError();
  return {};
}

Result<FileStamp> statStamp(const std::string& path) {
  if (hasNul(path)) return errnoError(EINVAL);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return lastError();
  return stampOf(st);
}

// The name is resolved against the open directory dirFd. Symbolic links are followed, as in
// statStamp, so both give the same stamp for one file.
Result<FileStamp> statStampAt(int dirFd, const std::string& name) {
  if (hasNul(name)) return errnoError(EINVAL);
  struct stat st;
  if (::fstatat(dirFd, name.c_str(), &st, 0) != 0) return lastError();
  return stampOf(st);
}

std::error_code removePath(const std::string& path) {
  if (hasNul(path)) return errnoError(EINVAL);
  if (::unlink(path.c_str()) == 0) return {};
  const int first = errno;
  // Systems differ in the error unlink gives for a directory, so both are tried with rmdir, which
  // removes only empty ones.
  if (first == EISDIR || first == EPERM) {
    if (::rmdir(path.c_str()) == 0) return {};
    // A directory that is not empty reports its own error; anything else
    // keeps the first one.
    if (errno == ENOTEMPTY || errno == EEXIST) return lastError();
  }
  return errnoError(first);
}

}  // namespace tolmere
