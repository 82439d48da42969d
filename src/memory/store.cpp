#include "memory/store.h"

#include <cerrno>

#include "base/fs.h"
#include "base/text.h"

namespace tolmere {

namespace {

// True when q (already lower-cased) occurs in the lower-cased name, else
// description, else content.
bool matchesQuery(const Memory& m, std::string_view q) {
  return lowerContains(m.name, q) || lowerContains(m.description, q) || lowerContains(m.content, q);
}

}  // namespace

std::error_code forEachMemory(const std::string& dir, const MemoryVisitor& visit,
                              const ParseErrorSink& onError) {
  const auto names = listMarkdownFiles(dir);
  if (!names) return names.error();
  for (const std::string& name : *names) {
    if (name == kSoulFileName) continue;
    const std::string path = joinPath(dir, name);
    const auto m = parseMemoryFile(path);
    if (m) {
      visit(*m);
    } else if (onError) {
      onError(path, m.error());
    }
  }
  return {};
}

std::error_code searchMemoryFiles(const std::string& dir, std::string_view loweredQuery,
                                  const MemoryVisitor& visit) {
  return forEachMemory(dir, [&](const Memory& m) {
    if (matchesQuery(m, loweredQuery)) visit(m);
  });
}

Result<Memory> readMemoryFile(const std::string& dir, std::string_view name) {
  if (hasNul(name)) return errnoError(EINVAL);
  return parseMemoryFile(joinPath(dir, normaliseMemoryName(name)));
}

Result<std::string> writeMemoryFile(const std::string& dir, const Memory& m) {
  return writeMemoryText(dir, m.name, composeMemoryFile(m.description, m.type, m.content));
}

Result<std::string> writeMemoryText(const std::string& dir, std::string_view name,
                                    std::string_view text) {
  if (hasNul(name)) return errnoError(EINVAL);
  std::string file = normaliseMemoryName(name);
  if (const std::error_code ec = replaceFile(joinPath(dir, file), text)) return ec;
  return file;
}

Result<std::string> removeMemoryFile(const std::string& dir, std::string_view name) {
  if (hasNul(name)) return errnoError(EINVAL);
  std::string file = normaliseMemoryName(name);
  if (const std::error_code ec = removePath(joinPath(dir, file))) return ec;
  return file;
}

}  // namespace tolmere
