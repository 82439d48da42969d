/*
 * Turns the text of a memory file into a Memory and writes such texts back, a text being an
 * optional frontmatter between two "---" markers and then the content. Reading and rewriting share
 * splitFrontmatter and forEachFrontmatterLine, so both see the same lines. Edits go line by line:
 * recomposeMemoryFile replaces description, type and content, while setFrontmatterLines sets the
 * keys it is given and leaves the body after existing frontmatter alone; both carry other
 * non-blank lines over. The helpers pass views into the caller's text, which must outlive them.
 */
#include "memory/format.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/text.h"

namespace tolmere {
namespace {

constexpr std::string_view kMarker = "---";
constexpr std::string_view kExtension = ".md";
constexpr std::string_view kDescriptionKey = "description:";
constexpr std::string_view kTypeKey = "type:";
constexpr std::string_view kTagsKey = "tags:";
constexpr std::string_view kProjectKey = "project:";
constexpr std::string_view kSourceKey = "source:";
// A frontmatter line this long (a CR before its LF included) ends the scan.
constexpr size_t kMaxLineBytes = 64 * 1024;

bool isBlank(std::string_view line) { return trimSpace(line).empty(); }

std::string_view stripExtension(std::string_view name) {
  if (name.ends_with(kExtension)) name.remove_suffix(kExtension.size());
  return name;
}

// The last element of a '/'-separated path, trailing '/' ignored.
std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  // The path "/" has nothing after its slash and is returned as it is.
  if (slash == std::string_view::npos || path.size() == 1) return path;
  return path.substr(slash + 1);
}

enum class LineKind { description, type, other };

LineKind kindOf(std::string_view line) {
  line = trimSpace(line);
  if (line.starts_with(kDescriptionKey)) return LineKind::description;
  if (line.starts_with(kTypeKey)) return LineKind::type;
  return LineKind::other;
}

// Calls visit(line, kind) for each line of the frontmatter fm, its line end
// (LF, or CR LF) left off. Lines after one of kMaxLineBytes or more are not
// read for their meaning: they are all LineKind::other.
template <class Visit>
void forEachFrontmatterLine(std::string_view fm, Visit visit) {
  bool reading = true;
  while (!fm.empty()) {
    const size_t lf = fm.find('\n');
    std::string_view line = fm.substr(0, lf);
    if (line.size() >= kMaxLineBytes) reading = false;
    if (line.ends_with('\r')) line.remove_suffix(1);
    visit(line, reading ? kindOf(line) : LineKind::other);
    // The last line may lack an LF; going on would compute npos + 1, which is 0, and the loop
    // would never end.
    if (lf == std::string_view::npos) return;
    fm.remove_prefix(lf + 1);
  }
}

// The frontmatter of a text (between its opening "---" and the next "---")
// and the text after it; nullopt when the text has none.
std::optional<std::pair<std::string_view, std::string_view>> splitFrontmatter(
    std::string_view text) {
  if (!text.starts_with(kMarker)) return std::nullopt;
  const size_t close = text.find(kMarker, kMarker.size());
  if (close == std::string_view::npos) return std::nullopt;
  // For "---\na: 1\n---\nx" the parts are "\na: 1\n" and "\nx": the first line visited later is
  // therefore empty, and the text after the marker keeps its leading line end.
  return std::pair{text.substr(kMarker.size(), close - kMarker.size()),
                   text.substr(close + kMarker.size())};
}

// The value of a trimmed line that starts with key, trimmed; nullopt when
// it does not start with key.
std::optional<std::string_view> valueOf(std::string_view line, std::string_view key) {
  line = trimSpace(line);
  if (!line.starts_with(key)) return std::nullopt;
  return trimSpace(line.substr(key.size()));
}

// Adds one tag, trimmed both before and after a matching pair of quotes comes off; the length test
// keeps a lone quote from being taken as its own pair. An item that ends up empty adds nothing.
void addTag(std::vector<std::string>& tags, std::string_view item) {
  item = trimSpace(item);
  if (item.size() >= 2 && (item.front() == '"' || item.front() == '\'') &&
      item.back() == item.front()) {
    item = trimSpace(item.substr(1, item.size() - 2));
  }
  if (!item.empty()) tags.emplace_back(item);
}

// "[a, b]" and "a, b" give the same two tags; the brackets come off only when both are there.
void addTagList(std::vector<std::string>& tags, std::string_view value) {
  if (value.starts_with('[') && value.ends_with(']')) value = value.substr(1, value.size() - 2);
  while (!value.empty()) {
    const size_t comma = value.find(',');
    addTag(tags, value.substr(0, comma));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

// Whether line is an item of a block list ("- a").
bool isListItem(std::string_view line) {
  line = trimSpace(line);
  return line == "-" || line.starts_with("- ");
}

void parseBody(std::string_view text, Memory& m) {
  const auto parts = splitFrontmatter(text);
  if (!parts) {
    // Without frontmatter the content is the text untouched; with it the content is trimmed, which
    // also takes off the blank line written after the closing marker.
    m.content = text;
    return;
  }
  bool inTagList = false;  // after an empty "tags:", its "- item" lines
  forEachFrontmatterLine(parts->first, [&](std::string_view line, LineKind kind) {
    // Items count only directly under an empty tags line; the first other line, even a blank one,
    // ends the list.
    if (inTagList && isListItem(line)) {
      addTag(m.tags, trimSpace(line).substr(1));
      return;
    }
    inTagList = false;
    if (kind == LineKind::description) {
      m.description = trimSpace(trimSpace(line).substr(kDescriptionKey.size()));
    } else if (kind == LineKind::type) {
      m.type = trimSpace(trimSpace(line).substr(kTypeKey.size()));
    } else if (const auto tags = valueOf(line, kTagsKey)) {
      m.tags.clear();
      addTagList(m.tags, *tags);
      // "tags:" opens a block list, but "tags: []" has a value and does not.
      inTagList = tags->empty();
    } else if (const auto project = valueOf(line, kProjectKey)) {
      m.project = *project;
    } else if (const auto source = valueOf(line, kSourceKey)) {
      m.source = *source;
    }
  });
  m.content = trimSpace(parts->second);
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// Length of a leading volume name: "C:" (any one byte then ':'), or
// "//host/share" with either separator, which extends to the text's end
// when the share (or host) part is not closed by a separator.
size_t volumeLength(std::string_view s) {
  if (s.size() >= 2 && s[1] == ':') return 2;
  if (s.size() < 2 || !isSeparator(s[0]) || !isSeparator(s[1])) return 0;
  int separators = 0;
  // In "//host/share/a.md" the second separator is at index 12, so the volume is "//host/share".
  for (size_t i = 2; i < s.size(); ++i) {
    if (isSeparator(s[i]) && ++separators == 2) return i;
  }
  return s.size();
}

}  // namespace

// Leaves the object open so that the caller can add members, such as those of writeMemoryLabels;
// the caller must then call endObject.
void writeMemoryFields(JsonWriter& w, const Memory& m) {
  w.beginObject();
  w.member("name", m.name);
  w.member("description", m.description);
  w.member("type", m.type);
  w.member("content", m.content);
  w.member("mod_time", m.modTime);
}

// Must be called inside an open object. m.source is not written.
void writeMemoryLabels(JsonWriter& w, const Memory& m) {
  w.key("tags");
  w.beginArray();
  for (const std::string& tag : m.tags) w.string(tag);
  w.endArray();
  w.member("project", m.project);
}

void writeMemoryJson(JsonWriter& w, const Memory& m) {
  writeMemoryFields(w, m);
  w.endObject();
}

Memory parseMemoryText(std::string_view fileName, std::string_view text) {
  Memory m;
  m.name = stripExtension(fileName);
  parseBody(text, m);
  return m;
}

// modTime and *stamp both come from the one st passed to readFile. On failure the error is
// returned and *stamp is left as it was.
Result<Memory> parseMemoryFile(const std::string& path, FileStamp* stamp) {
  FileStamp st;
  Result<std::string> text = readFile(path, &st);
  if (!text) return text.error();
  Memory m = parseMemoryText(baseName(path), *text);
  m.modTime = formatRfc3339(static_cast<time_t>(st.mtimeSec));
  if (stamp) *stamp = st;
  return m;
}

// Both markers are written even when no field is set; otherwise a content that starts with "---"
// could be read back as frontmatter.
std::string composeMemoryFile(std::string_view description, std::string_view type,
                              std::string_view content) {
  std::string out = "---\n";
  if (!description.empty()) {
    out.append("description: ").append(description).push_back('\n');
  }
  if (!type.empty()) out.append("type: ").append(type).push_back('\n');
  out.append("---\n\n").append(content);
  return out;
}

// Rebuilds a file around new content; the old body is discarded. For a field, nullopt keeps its
// lines, an empty value removes them, and another value replaces the first and drops repeats.
// Blank frontmatter lines go, and CR LF there becomes LF. Adding type "t" to the lines "x: 1" and
// "description: old" gives x, description, type.
std::string recomposeMemoryFile(std::string_view current,
                                std::optional<std::string_view> description,
                                std::optional<std::string_view> type, std::string_view content) {
  std::vector<std::pair<std::string_view, LineKind>> lines;
  bool hasDescription = false, hasType = false;
  if (const auto parts = splitFrontmatter(current)) {
    forEachFrontmatterLine(parts->first, [&](std::string_view line, LineKind kind) {
      if (isBlank(line)) return;
      hasDescription = hasDescription || kind == LineKind::description;
      hasType = hasType || kind == LineKind::type;
      lines.emplace_back(line, kind);
    });
  }
  std::string out(kMarker);
  out.push_back('\n');
  const auto put = [&](std::string_view key, std::string_view value) {
    out.append(key).append(" ").append(value).push_back('\n');
  };
  // A field new to the file goes first, the type after the description.
  const bool newDescription = !hasDescription && description && !description->empty();
  // Whether a description line will still come out of the loop below; only then can a new type
  // wait to follow it.
  const bool keptDescription = hasDescription && (!description || !description->empty());
  bool typePending = !hasType && type && !type->empty();
  const auto putPendingType = [&] {
    if (typePending) put(kTypeKey, *type);
    typePending = false;
  };
  if (newDescription) put(kDescriptionKey, *description);
  // With no description line to wait for, the type goes here: after a new description, or else at
  // the top.
  if (!keptDescription) putPendingType();
  // A given field's new line stands where its first line stood.
  bool descriptionSeen = false, typeSeen = false;
  for (const auto& [line, kind] : lines) {
    if (kind == LineKind::description && description) {
      if (!descriptionSeen && !description->empty()) put(kDescriptionKey, *description);
      descriptionSeen = true;
    } else if (kind == LineKind::type && type) {
      if (!typeSeen && !type->empty()) put(kTypeKey, *type);
      typeSeen = true;
    } else {
      out.append(line).push_back('\n');
    }
    if (kind == LineKind::description) putPendingType();
  }
  out.append(kMarker).append("\n\n").append(content);
  return out;
}

// The keys in lines should be distinct: lineOf picks the first match, so a second entry with the
// same key would be added at the end as another line.
std::string setFrontmatterLines(std::string_view text, const std::vector<FrontmatterLine>& lines) {
  const auto parts = splitFrontmatter(text);
  if (!parts) {
    std::string head;
    for (const FrontmatterLine& l : lines) {
      if (!l.value.empty()) head.append(l.key).append(": ").append(l.value).push_back('\n');
    }
    if (head.empty()) return std::string(text);
    return std::string(kMarker) + "\n" + head + std::string(kMarker) + "\n\n" +
           std::string(trimSpace(text));
  }
  std::vector<bool> placed(lines.size(), false);
  const auto lineOf = [&](std::string_view line) -> std::optional<size_t> {
    line = trimSpace(line);
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string& key = lines[i].key;
      // The colon must follow the key at once, so "project" does not match "projects: x".
      if (line.starts_with(key) && line.substr(key.size()).starts_with(':')) return i;
    }
    return std::nullopt;
  };
  std::string out(kMarker);
  out.push_back('\n');
  const auto put = [&](size_t i) {
    if (!placed[i] && !lines[i].value.empty()) {
      out.append(lines[i].key).append(": ").append(lines[i].value).push_back('\n');
    }
    // Once a key is placed, its further lines write nothing, and the final loop adds only keys not
    // met in the file.
    placed[i] = true;
  };
  bool dropItems = false;  // the "- item" lines under a replaced empty "tags:"
  forEachFrontmatterLine(parts->first, [&](std::string_view line, LineKind) {
    if (dropItems && isListItem(line)) return;
    dropItems = false;
    if (const auto i = lineOf(line)) {
      // Items under an empty "tags:" belong to the old value and would otherwise stay behind under
      // the new line. valueOf has a value here, as lineOf has just matched "tags:".
      dropItems = lines[*i].key == "tags" && valueOf(line, kTagsKey)->empty();
      put(*i);
      return;
    }
    if (!isBlank(line)) out.append(line).push_back('\n');
  });
  for (size_t i = 0; i < lines.size(); ++i) put(i);
  out.append(kMarker);
  out.append(parts->second);
  return out;
}

// An empty list gives "[]", which setFrontmatterLines writes as a value, whereas an empty string
// would remove the line. Tags are written unquoted, so one holding a comma would be read back as
// two.
std::string formatTagList(const std::vector<std::string>& tags) {
  std::string out = "[";
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(tags[i]);
  }
  out.push_back(']');
  return out;
}

// Reduces a path with either separator to its last element, with the extension added if it lacks
// one: "C:\x\plan" gives "plan.md". An empty name gives ".md".
std::string normaliseMemoryName(std::string_view name) {
  name.remove_prefix(volumeLength(name));
  while (!name.empty() && isSeparator(name.back())) name.remove_suffix(1);
  size_t start = name.size();
  while (start > 0 && !isSeparator(name[start - 1])) --start;
  std::string file(name.substr(start));
  if (!file.ends_with(kExtension)) file.append(kExtension);
  return file;
}

}  // namespace tolmere
