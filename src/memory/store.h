// Typed operations on the memory files of one directory: read, write and
// remove. They take the directory and the client's name as given
// and know nothing of the interfaces that call them. None takes a lock:
// memory files are read and written without one (each write is an atomic
// replace), so every operation is safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.h"
#include "memory/format.h"

namespace tolmere {

// The persona file's name inside the memory directory.
inline constexpr std::string_view kSoulFileName = "SOUL.md";

// Called for a listed file that could not be parsed: its path and the error.
using ParseErrorSink = std::function<void(const std::string& path, const std::error_code&)>;

// The memory a client names (normalised by normaliseMemoryName). A NUL
// anywhere in name fails with EINVAL, also in a part normalising drops, so a
// name is never cut short around a NUL. A missing file fails with ENOENT
// (isNotFound); other failures carry the OS error.
Result<Memory> readMemoryFile(const std::string& dir, std::string_view name);

// A strong entity tag for a file's bytes: a 64-bit hash of them as 16 hex
// digits in double quotes.
std::string contentTag(std::string_view bytes);

// readMemoryFile that also gives the entity tag of the bytes it read.
Result<Memory> readMemoryFile(const std::string& dir, std::string_view name, std::string* tag);

// The bytes of the memory file named file (already normalised). Missing:
// ENOENT.
Result<std::string> readMemoryBytes(const std::string& dir, const std::string& file);

// The file text after appending `add` to a memory whose file holds `current`:
// the current text with trailing blanks and line ends removed, a blank line, then
// add.content. Its frontmatter is kept as it stands unless add carries a
// non-empty description or type, which then replace those lines: the file
// is then recomposed (recomposeMemoryFile) from the current content and
// add.content, keeping every other frontmatter line. An empty file gets
// only add's frontmatter and content.
std::string appendMemoryText(std::string_view fileName, std::string_view current,
                             const Memory& add);

// Writes text as the memory file named file (already normalised: the
// caller has refused a NUL and applied normaliseMemoryName), replacing any
// file of that name atomically. Returns the file name.
Result<std::string> writeMemoryText(const std::string& dir, const std::string& file,
                                    std::string_view text);

// Removes the memory file named file (already normalised), or an empty
// directory of that name. Returns the file name. Missing: ENOENT.
Result<std::string> removeMemoryFile(const std::string& dir, const std::string& file);

}  // namespace tolmere
