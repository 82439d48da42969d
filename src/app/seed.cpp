#include "app/seed.h"

#include <string>

#include "base/fs.h"
#include "memory/soul.h"

namespace tolmere {

namespace {

// Writes text to path only when nothing exists there; a file created
// meanwhile by someone else is kept.
void writeIfAbsent(const std::string& path, std::string_view text) {
  if (!isNotFound(statPath(path))) return;
  (void)createFileExclusive(path, text);
}

}  // namespace

void seedMemoryDirectory(const MemoryServer& server) {
  const bool wasEmpty = !holdsMarkdownFile(server.memoryDir);
  writeIfAbsent(server.soulFile, kSoulSeed);
  if (wasEmpty) writeIfAbsent(joinPath(server.memoryDir, "README.md"), kReadmeSeed);
}

}  // namespace tolmere
