// The memory file format: the Memory record and its JSON form, the reader
// (parseMemoryFile), the composer, and the name rule (normaliseMemoryName).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/result.h"

namespace tolmere {

struct Memory {
  std::string name;
  std::string description;
  std::string type;
  std::string content;
  std::string modTime;  // RFC 3339, local time
  // Frontmatter lines beside the fields above, kept out of the JSON of
  // writeMemoryJson: "tags:" (a flow list "[a, b]", a comma-separated value
  // or a block list of "- a" lines; items trimmed, quotes around one taken
  // off, empty ones left out), "project:" and "source:" (the tool that last
  // wrote the memory), each trimmed.
  std::vector<std::string> tags{};
  std::string project{};
  std::string source{};
};

// The bytes of m's texts: what its JSON form is about the size of.
inline size_t textBytes(const Memory& m) {
  return m.name.size() + m.description.size() + m.type.size() + m.content.size();
}

// Writes m as {"name","description","type","content","mod_time"}.
void writeMemoryJson(JsonWriter& w, const Memory& m);
// The same object left open, for a caller that adds members after these.
void writeMemoryFields(JsonWriter& w, const Memory& m);

// Writes "tags" (an array) and "project" as members of an open object.
void writeMemoryLabels(JsonWriter& w, const Memory& m);

// Reads the memory file at path. Fails only when the file cannot be read or
// its status cannot be queried, with that error unchanged (isNotFound tells a
// missing file). Malformed frontmatter never fails. Touches no shared state;
// safe from any thread. The file is opened once; when stamp is non-null it
// receives the file's stamp as read.
Result<Memory> parseMemoryFile(const std::string& path, FileStamp* stamp = nullptr);

// Parses file text already read; name is the file's base name.
Memory parseMemoryText(std::string_view fileName, std::string_view text);

// The file text for a memory: "---\n", "description: D\n" when D is
// non-empty, "type: T\n" when T is non-empty, "---\n\n", then content as is.
std::string composeMemoryFile(std::string_view description, std::string_view type,
                              std::string_view content);

// The file text for a memory that replaces the file text current, keeping
// what current's frontmatter holds besides the memory's fields (lines such
// as "tags: [a, b]" or "name: x" that people and other tools write): its
// lines that are neither blank nor description or type lines, in their
// order, each byte for byte (its line end written as LF). A field given
// (description, type) replaces the field's lines of current: its new line
// stands where the first of them stood and is left out when the value is
// empty, as composeMemoryFile does. A field the file had no line for goes
// first, a type after the description line. A field not given (nullopt)
// keeps its lines as they stand. content follows the frontmatter as in
// composeMemoryFile. Without frontmatter in current the result is
// composeMemoryFile's.
std::string recomposeMemoryFile(std::string_view current,
                                std::optional<std::string_view> description,
                                std::optional<std::string_view> type, std::string_view content);

// A frontmatter line to set: "key: value", or none of that key when value
// is empty.
struct FrontmatterLine {
  std::string key;  // without the colon
  std::string value;
};

// text with each of lines set in its frontmatter: the line stands where the
// first line of its key stood (the others of that key, and the "- item"
// lines under an empty "tags:", are dropped); a key the frontmatter lacks
// goes last. Other lines that are not blank are kept byte for byte, each
// ended with LF, and
// what follows the frontmatter as it is. Text without frontmatter gets one
// (when a line has a value) before its trimmed text, as composeMemoryFile
// puts it.
std::string setFrontmatterLines(std::string_view text, const std::vector<FrontmatterLine>& lines);

// The value of a "tags:" line for tags: "[a, b]".
std::string formatTagList(const std::vector<std::string>& tags);

// The file name for a client-supplied memory name (never empty): the last
// path element ('/' and '\\' separate; trailing separators ignored; a volume
// prefix "C:" or "//host/share" dropped first), with ".md" appended unless
// it already ends in ".md" (case-sensitive). Separators only give ".md".
std::string normaliseMemoryName(std::string_view name);

}  // namespace tolmere
