/*
 * Turns a directory of Markdown memory files into an IndexTable and its JSON file, and reads that
 * JSON back. A rebuild lists the names, drops the unindexed ones and hands the table two
 * callbacks: one gives a file's current stamp, the other parses the file into a slot. The JSON
 * file is written last, from the rebuilt table.
 */
#include "index/build.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/json.h"
#include "memory/conflict.h"

namespace tolmere {

namespace {

// Both callers take readAt before the file is opened, so isSettled judges the stamp against a
// moment no later than the read.
std::optional<IndexSlot> readSlotAt(const std::string& dir, const std::string& file,
                                    const timespec& readAt) {
  FileStamp stamp;
  Result<Memory> m = parseMemoryFile(joinPath(dir, file), &stamp);
  if (!m) return std::nullopt;
  return makeIndexSlot(file, makeIndexEntry(*m), stamp, isSettled(stamp, readAt));
}

}  // namespace

bool isUnindexedFile(std::string_view file) {
  return file == "SOUL.md" || file == "README.md" || isSyncConflictName(file);
}

std::optional<IndexSlot> readIndexSlot(const std::string& dir, const std::string& file) {
  if (isUnindexedFile(file)) return std::nullopt;
  return readSlotAt(dir, file, realtimeNow());
}

std::error_code rebuildIndex(const std::string& dir, const std::string& indexPath,
                             IndexTable& table) {
  Result<std::vector<std::string>> names = listMarkdownFiles(dir);
  if (!names) return names.error();
  std::erase_if(*names, [](const std::string& n) { return isUnindexedFile(n); });
  // Every file is read after this moment, so a file settled by then is
  // settled when read.
  const timespec start = realtimeNow();
  // Stamps are taken relative to the directory, so that its path is walked
  // once rather than once per file.
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  table.rebuild(
      *names,
      [&](const std::string& file) {
        // When the directory could not be opened, stamps are taken by full path and the rebuild
        // still goes on.
        return dirFd >= 0 ? statStampAt(dirFd, file) : statStamp(joinPath(dir, file));
      },
      [&](const std::string& file) { return readSlotAt(dir, file, start); });
  if (dirFd >= 0) ::close(dirFd);
  writeIndexFile(indexPath, table);
  return {};
}

void writeIndexFile(const std::string& indexPath, const IndexTable& table) {
  const Result<PendingReplace> file =
      prepareReplace(indexPath, [&](const ChunkSink& sink) { table.writeIndexJson(sink); });
  // Nothing is committed unless the whole replacement was prepared.
  if (file) (void)commitReplace(*file);
}

Result<std::optional<std::vector<MemoryIndex>>> readIndexFile(const std::string& path) {
  const Result<std::string> text = readFile(path);
  if (!text) return text.error();
  // Needed because a file holding null and a malformed one both decode to nullopt.
  bool ok = false;
  std::optional<std::vector<MemoryIndex>> list = decodeIndex(*text, &ok);
  if (!ok) return errnoError(EINVAL);
  return list;
}

}  // namespace tolmere
