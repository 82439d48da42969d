// Earlier versions of memory files and of SOUL.md, kept when the service
// replaces or deletes them: historyDir/<file>/<version>.md, where <version>
// is the UTC moment the file was superseded ("2026-12-15T12:21:30.123456789Z",
// so names sort by time). Nothing under historyDir is a "*.md" of the memory
// directory itself, so listing, searching and the index never see versions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/result.h"
#include "memory/format.h"

namespace tolmere {

// The hidden folder inside the memory directory that holds versions.
inline constexpr std::string_view kHistoryDirName = ".history";
// How many versions of one file are kept unless configured otherwise.
inline constexpr int kDefaultHistoryLimit = 20;

struct MemoryVersion {
  std::string version;  // the id, as in its file name without ".md"
  int64_t size = 0;     // bytes
  std::string description;
  std::string modTime;  // when the content was written, RFC 3339 local time
};

// Writes v as {"version","size","description","mod_time"}.
void writeVersionJson(JsonWriter& w, const MemoryVersion& v);

// True for the ids keepVersion makes (and nothing that could name a path).
bool isVersionId(std::string_view version);

// Keeps the current bytes of dir/file as its newest version, then removes
// the oldest versions beyond limit (never the one just kept). Nothing to keep
// (no such file, or not a regular file) is success. The version appears whole
// or not at all: it is a hard link to the current file (which the caller then
// replaces by renaming a new file over it, or removes), or, where links are
// impossible, a complete copy. Returns the kept version's id ("" when there
// was nothing to keep). limit <= 0 keeps nothing.
Result<std::string> keepVersion(const std::string& historyDir, const std::string& dir,
                                const std::string& file, int limit);

// keepVersion for the bytes of dir/source kept as a version of file (a copy
// of a memory made elsewhere, kept among the versions of that memory).
Result<std::string> keepVersionFrom(const std::string& historyDir, const std::string& dir,
                                    const std::string& source, const std::string& file, int limit);

// Undoes keepVersion after the change it prepared for did not happen.
void dropVersion(const std::string& historyDir, const std::string& file,
                 const std::string& version);

// The versions of file, newest first; none is an empty list. A NUL in file:
// EINVAL.
Result<std::vector<MemoryVersion>> listVersions(const std::string& historyDir,
                                                const std::string& file);

// The files that have kept versions (the names of historyDir's folders),
// sorted; none is an empty list.
std::vector<std::string> filesWithVersions(const std::string& historyDir);

// One version as a memory (name from file, mod_time when it was written).
// Unknown version: ENOENT; a version id that is not one (a path, a NUL):
// EINVAL.
Result<Memory> readVersion(const std::string& historyDir, const std::string& file,
                           std::string_view version);

// The bytes of one version, exactly as kept. Errors as readVersion.
Result<std::string> readVersionBytes(const std::string& historyDir, const std::string& file,
                                     std::string_view version);

}  // namespace tolmere
