/*
 * Stores superseded memory files as timestamped files, one folder per memory file, and reads them
 * back. Keeping a version places it first and prunes the oldest ones afterwards, so a failed
 * placement removes nothing. The ids have a fixed width, which lets plain string order serve as
 * time order for pruning and listing. No state is held in memory: each call works from the
 * directories as they are at that moment, and so copes with files that vanish in between.
 */
#include "memory/history.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "base/clock.h"
#include "base/fs.h"

namespace tolmere {

namespace {

constexpr std::string_view kSuffix = ".md";

// Gives 19 characters of date and time, a dot, nine digits and Z: 30 in all, the length
// isVersionId demands. The zero padding matters: 5 ns becomes ".000000005Z", so ids of the same
// second still sort by time.
std::string versionId(const timespec& t) {
  struct tm g {};
  gmtime_r(&t.tv_sec, &g);
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &g);
  std::snprintf(buf + n, sizeof buf - n, ".%09ldZ", static_cast<long>(t.tv_nsec));
  return buf;
}

// The folder carries the file's full name with its ".md", which is what filesWithVersions looks
// for.
std::string fileHistory(const std::string& historyDir, const std::string& file) {
  return joinPath(historyDir, file);
}

// Version ids of one file, oldest first.
std::vector<std::string> versionIds(const std::string& folder) {
  std::vector<std::string> ids;
  DIR* d = ::opendir(folder.c_str());
  // A folder that cannot be opened, such as that of a file never versioned, counts as having no
  // versions.
  if (!d) return ids;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.ends_with(kSuffix)) continue;
    name.remove_suffix(kSuffix.size());
    if (isVersionId(name)) ids.emplace_back(name);
  }
  ::closedir(d);
  // readdir returns entries in no set order, and callers depend on oldest first.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Links (or else copies) source to a new version file in folder; the id of
// the moment now, moved on by a nanosecond while that name is taken.
Result<std::string> placeVersion(const std::string& source, const std::string& folder) {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  // Filled only once linking has failed, then reused for later attempts, so the source is read at
  // most once.
  Result<std::string> bytes = std::string();
  bool copy = false;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::string id = versionId(t);
    const std::string target = joinPath(folder, id + std::string(kSuffix));
    std::error_code ec;
    if (!copy) {
      // AT_SYMLINK_FOLLOW links the file a symbolic link points to, not the link itself, in line
      // with the stat in keepVersionFrom.
      if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return id;
      }
      ec = errnoError(errno);
      if (ec != std::errc::file_exists) {
        // No hard links here (another file system, or none supported):
        // keep a complete copy instead.
        if (isNotFound(ec)) return ec;
        bytes = readFile(source);
        if (!bytes) return bytes.error();
        copy = true;
        // Tries the same id again, now as a copy, because the name was not what failed.
        continue;
      }
    } else {
      ec = createFileExclusive(target, *bytes);
      if (!ec) return id;
      if (ec != std::errc::file_exists) return ec;
    }
    // Carries into the seconds: after .999999999 comes .000000000 of the next second, keeping the
    // nine-digit width.
    if (++t.tv_nsec == 1000000000) {
      t.tv_nsec = 0;
      ++t.tv_sec;
    }
  }
  return errnoError(EEXIST);
}

}  // namespace

void writeVersionJson(JsonWriter& w, const MemoryVersion& v) {
  w.beginObject();
  w.member("version", v.version);
  w.key("size");
  w.number(static_cast<double>(v.size));
  w.member("description", v.description);
  w.member("mod_time", v.modTime);
  w.endObject();
}

// Checks length and characters only. No slash or NUL is among them, so an accepted id cannot lead
// out of the folder it is joined to.
bool isVersionId(std::string_view v) {
  if (v.size() != 30) return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == 'T' || c == ':' || c == '.' || c == 'Z';
  });
}

Result<std::string> keepVersion(const std::string& historyDir, const std::string& dir,
                                const std::string& file, int limit) {
  return keepVersionFrom(historyDir, dir, file, file, limit);
}

Result<std::string> keepVersionFrom(const std::string& historyDir, const std::string& dir,
                                    const std::string& sourceFile, const std::string& file,
                                    int limit) {
  // Also makes the cast of limit to size_t further down sound, as a negative value would turn into
  // a huge one.
  if (limit <= 0) return std::string();
  // A NUL would cut the path short at c_str() and make the system calls act on another file.
  if (hasNul(file) || hasNul(sourceFile)) return errnoError(EINVAL);
  const std::string source = joinPath(dir, sourceFile);
  struct stat st;
  if (::stat(source.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::string();
    return errnoError(errno);
  }
  if (!S_ISREG(st.st_mode)) return std::string();
  const std::string folder = fileHistory(historyDir, file);
  // The folder has to exist before placeVersion, which creates only the file.
  if (const std::error_code ec = makeDirectories(folder)) return ec;
  Result<std::string> id = placeVersion(source, folder);
  if (!id) {
    // The file went away between the stat and the link: nothing to keep.
    if (isNotFound(id.error())) return std::string();
    return id;
  }
  const std::vector<std::string> ids = versionIds(folder);
  // With 22 ids and a limit of 20, indexes 0 and 1 are removed. Adding limit to i instead of
  // subtracting it from the size avoids wrapping below zero when there are fewer ids than limit. A
  // failed unlink does not fail the call, as the version is already kept.
  for (size_t i = 0; i + static_cast<size_t>(limit) < ids.size(); ++i) {
    // The new id can sort among the oldest if the clock was set back.
    if (ids[i] == *id) continue;
    ::unlink(joinPath(folder, ids[i] + std::string(kSuffix)).c_str());
  }
  return id;
}

void dropVersion(const std::string& historyDir, const std::string& file,
                 const std::string& version) {
  // An empty version is what keepVersion returns when it kept nothing, so callers can pass its
  // result on unchecked.
  if (version.empty() || hasNul(file) || !isVersionId(version)) return;
  ::unlink(joinPath(fileHistory(historyDir, file), version + std::string(kSuffix)).c_str());
}

Result<std::vector<MemoryVersion>> listVersions(const std::string& historyDir,
                                                const std::string& file) {
  if (hasNul(file)) return errnoError(EINVAL);
  const std::string folder = fileHistory(historyDir, file);
  std::vector<MemoryVersion> out;
  std::vector<std::string> ids = versionIds(folder);
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    const std::string path = joinPath(folder, *it + std::string(kSuffix));
    FileStamp stamp;
    const Result<Memory> m = parseMemoryFile(path, &stamp);
    if (!m) continue;  // pruned meanwhile
    // The size covers the whole file, frontmatter included, not just the content.
    out.push_back({*it, stamp.size, m->description, m->modTime});
  }
  return out;
}

std::vector<std::string> filesWithVersions(const std::string& historyDir) {
  std::vector<std::string> files;
  DIR* d = ::opendir(historyDir.c_str());
  if (!d) return files;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.ends_with(kSuffix) && name != "." && name != "..") files.emplace_back(name);
  }
  ::closedir(d);
  std::sort(files.begin(), files.end());
  return files;
}

// Unlike readVersion, returns the text unparsed, so frontmatter and outer whitespace are intact.
Result<std::string> readVersionBytes(const std::string& historyDir, const std::string& file,
                                     std::string_view version) {
  if (hasNul(file) || !isVersionId(version)) return errnoError(EINVAL);
  return readFile(
      joinPath(fileHistory(historyDir, file), std::string(version) + std::string(kSuffix)));
}

Result<Memory> readVersion(const std::string& historyDir, const std::string& file,
                           std::string_view version) {
  if (hasNul(file) || !isVersionId(version)) return errnoError(EINVAL);
  const std::string path =
      joinPath(fileHistory(historyDir, file), std::string(version) + std::string(kSuffix));
  Result<Memory> m = parseMemoryFile(path);
  if (!m) return m;
  // The parser named the memory after the version file, that is, after its id. This puts back the
  // memory's own name: "plan.md" gives "plan".
  m->name = file;
  if (m->name.ends_with(kSuffix)) m->name.resize(m->name.size() - kSuffix.size());
  return m;
}

}  // namespace tolmere
