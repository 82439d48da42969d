/*
 * Reads, hashes, extends, writes and removes single memory files in a given directory. Reads by
 * client name check it for NUL and normalise it here, while writing and removing use a file name
 * the caller has prepared and return it on success. Appending only computes new text and touches
 * no file, so its result still has to be written. Failures come back as error values in the
 * Result.
 */
#include "memory/store.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "base/clock.h"
#include "base/fs.h"
#include "base/text.h"

namespace tolmere {

Result<Memory> readMemoryFile(const std::string& dir, std::string_view name) {
  if (hasNul(name)) return errnoError(EINVAL);
  return parseMemoryFile(joinPath(dir, normaliseMemoryName(name)));
}

std::string contentTag(std::string_view bytes) {
  // FNV-1a: enough to tell one version of a file from another.
  uint64_t h = 14695981039346656037ull;
  // Taking bytes as unsigned matters: a sign-extended byte of 0x80 or above would flip the upper
  // bits of h too.
  for (const unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // The tag needs 19 bytes: two quotes, 16 digits and the final NUL.
  char buf[24];
  std::snprintf(buf, sizeof buf, "\"%016llx\"", static_cast<unsigned long long>(h));
  return buf;
}

Result<Memory> readMemoryFile(const std::string& dir, std::string_view name, std::string* tag) {
  if (hasNul(name)) return errnoError(EINVAL);
  const std::string file = normaliseMemoryName(name);
  FileStamp stamp;
  // Text and stamp come from one read, and the tag covers the raw bytes, frontmatter included.
  const Result<std::string> text = readFile(joinPath(dir, file), &stamp);
  if (!text) return text.error();
  Memory m = parseMemoryText(file, *text);
  m.modTime = formatRfc3339(static_cast<time_t>(stamp.mtimeSec));
  if (tag) *tag = contentTag(*text);
  return m;
}

Result<std::string> readMemoryBytes(const std::string& dir, const std::string& file) {
  if (hasNul(file)) return errnoError(EINVAL);
  return readFile(joinPath(dir, file));
}

std::string appendMemoryText(std::string_view fileName, std::string_view current,
                             const Memory& add) {
  if (current.empty()) return composeMemoryFile(add.description, add.type, add.content);
  // With nothing to change in the frontmatter, the file is not parsed: "a\n" plus "b" gives
  // "a\n\nb".
  if (add.description.empty() && add.type.empty()) {
    while (!current.empty() &&
           std::string_view(" \t\r\n").find(current.back()) != std::string_view::npos) {
      current.remove_suffix(1);
    }
    std::string text(current);
    text.append("\n\n").append(add.content);
    return text;
  }
  const Memory m = parseMemoryText(fileName, current);
  std::string content = m.content;
  if (!content.empty()) content.append("\n\n");
  content.append(add.content);
  // An empty value becomes nullopt, which keeps the current line. The views point into add, so
  // they hold until the return.
  const auto given = [](const std::string& v) {
    return v.empty() ? std::nullopt : std::optional<std::string_view>(v);
  };
  return recomposeMemoryFile(current, given(add.description), given(add.type), content);
}

Result<std::string> writeMemoryText(const std::string& dir, const std::string& file,
                                    std::string_view text) {
  if (const std::error_code ec = replaceFile(joinPath(dir, file), text)) return ec;
  return file;
}

Result<std::string> removeMemoryFile(const std::string& dir, const std::string& file) {
  if (const std::error_code ec = removePath(joinPath(dir, file))) return ec;
  return file;
}

}  // namespace tolmere
