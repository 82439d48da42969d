#include "memory/format.h"

#include "base/clock.h"
#include "base/text.h"

namespace tolmere {
namespace {

constexpr std::string_view kMarker = "---";
constexpr std::string_view kExtension = ".md";
constexpr std::string_view kDescriptionKey = "description:";
constexpr std::string_view kTypeKey = "type:";
// A frontmatter line this long (a CR before its LF included) ends the scan.
constexpr size_t kMaxLineBytes = 64 * 1024;

std::string_view stripExtension(std::string_view name) {
  if (name.ends_with(kExtension)) name.remove_suffix(kExtension.size());
  return name;
}

// The last element of a '/'-separated path, trailing '/' ignored.
std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path.size() == 1) return path;
  return path.substr(slash + 1);
}

void applyFrontmatterLine(std::string_view line, Memory& m) {
  line = trimSpace(line);
  if (line.starts_with(kDescriptionKey)) {
    m.description = trimSpace(line.substr(kDescriptionKey.size()));
  } else if (line.starts_with(kTypeKey)) {
    m.type = trimSpace(line.substr(kTypeKey.size()));
  }
}

void scanFrontmatter(std::string_view fm, Memory& m) {
  while (!fm.empty()) {
    const size_t lf = fm.find('\n');
    std::string_view line = fm.substr(0, lf);
    if (line.size() >= kMaxLineBytes) return;
    if (line.ends_with('\r')) line.remove_suffix(1);
    applyFrontmatterLine(line, m);
    if (lf == std::string_view::npos) return;
    fm.remove_prefix(lf + 1);
  }
}

void parseBody(std::string_view text, Memory& m) {
  if (text.starts_with(kMarker)) {
    const size_t close = text.find(kMarker, kMarker.size());
    if (close != std::string_view::npos) {
      scanFrontmatter(text.substr(kMarker.size(), close - kMarker.size()), m);
      m.content = trimSpace(text.substr(close + kMarker.size()));
      return;
    }
  }
  m.content = text;
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// Length of a leading volume name: "C:" (any one byte then ':'), or
// "//host/share" with either separator, which extends to the text's end
// when the share (or host) part is not closed by a separator.
size_t volumeLength(std::string_view s) {
  if (s.size() >= 2 && s[1] == ':') return 2;
  if (s.size() < 2 || !isSeparator(s[0]) || !isSeparator(s[1])) return 0;
  int separators = 0;
  for (size_t i = 2; i < s.size(); ++i) {
    if (isSeparator(s[i]) && ++separators == 2) return i;
  }
  return s.size();
}

}  // namespace

void writeMemoryFields(JsonWriter& w, const Memory& m) {
  w.beginObject();
  w.member("name", m.name);
  w.member("description", m.description);
  w.member("type", m.type);
  w.member("content", m.content);
  w.member("mod_time", m.modTime);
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

Result<Memory> parseMemoryFile(const std::string& path, FileStamp* stamp) {
  FileStamp st;
  Result<std::string> text = readFile(path, &st);
  if (!text) return text.error();
  Memory m = parseMemoryText(baseName(path), *text);
  m.modTime = formatRfc3339(static_cast<time_t>(st.mtimeSec));
  if (stamp) *stamp = st;
  return m;
}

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
