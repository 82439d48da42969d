/*
 * Turns three kinds of import input into memory file texts with wanted names, plus a list of what
 * was refused and why. The two archive readers sort tar members inside a readTar callback; the
 * export reader copies the bytes as they are, while the vault reader sends each note through
 * vaultNoteText, which splits off the frontmatter, sorts its keys and composes a new header. The
 * entity graph reader works in two passes: it gathers entities and relations line by line, then
 * attaches the relations and renders each entity. Many helpers return views into their argument,
 * so the input text must outlive them.
 */
#include "memory/import_formats.h"

#include <map>
#include <optional>

#include "base/json.h"
#include "base/tar.h"
#include "base/text.h"
#include "memory/format.h"

namespace tolmere {

namespace {

constexpr size_t kMaxNameBytes = 200;
// Applies to descriptions taken from a note's text. One given in the frontmatter may be four times
// as long, see vaultNoteText.
constexpr size_t kMaxDescriptionBytes = 200;

// s cut to at most n bytes, never inside a UTF-8 sequence.
std::string_view cutUtf8(std::string_view s, size_t n) {
  // Besides saving work, this makes reading s[n] below valid. The loop steps back while the first
  // byte left out is a continuation byte: 199 letters and a two-byte character cut to 200 bytes
  // give 199.
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// s on one line: each run of CR/LF becomes one space.
std::string oneLine(std::string_view s) {
  std::string out;
  for (const char c : s) {
    if (c == '\r' || c == '\n') {
      // A break at the start or after a space adds nothing, so "a \n\nb" becomes "a b". Spaces
      // that follow a break are kept.
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return std::string(trimSpace(out));
}

// Takes off one pair of matching quotes. A lone quote character stays, and blanks inside the
// quotes are kept.
std::string_view unquote(std::string_view s) {
  s = trimSpace(s);
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) {
    s = s.substr(1, s.size() - 2);
  }
  return s;
}

// Splits text into lines without their '\n' (and a '\r' before it).
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // The last line had no '\n'. Text that ends in '\n' leaves the loop through its condition
    // instead, so no empty line is added after it.
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

std::string_view baseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// ---- Vault notes.

// One top-level frontmatter key with the lines that belong to it.
struct FrontmatterEntry {
  std::string key;                      // "" for a line that holds no key
  std::string value;                    // after the colon, trimmed
  std::vector<std::string> items;       // "- item" lines under it
  std::vector<std::string_view> lines;  // as written
};

// Groups lines under the key above them, so that a caller can either interpret an entry or write
// its lines back unchanged.
std::vector<FrontmatterEntry> parseFrontmatter(const std::vector<std::string_view>& lines) {
  std::vector<FrontmatterEntry> out;
  for (const std::string_view line : lines) {
    const std::string_view trimmed = trimSpace(line);
    // Indented lines belong to the key above, and so do "- item" lines at the left margin, which
    // is a common way to write a list.
    const bool continues = !line.empty() && (line[0] == ' ' || line[0] == '\t' || trimmed == "-" ||
                                             trimmed.starts_with("- "));
    // With no key above to join, a continuation line falls through and becomes an entry with an
    // empty key; its colon, if it has one, is not taken as a key.
    if (continues && !out.empty() && !out.back().key.empty()) {
      out.back().lines.push_back(line);
      if (trimmed == "-" || trimmed.starts_with("- ")) {
        out.back().items.emplace_back(unquote(trimmed.substr(1)));
      }
      continue;
    }
    FrontmatterEntry e;
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && !continues) {
      e.key = std::string(trimSpace(line.substr(0, colon)));
      e.value = std::string(trimSpace(line.substr(colon + 1)));
    }
    // A blank line is not kept, but its empty entry is still pushed. That ends the previous key,
    // so indented lines after it no longer join that key.
    if (!trimmed.empty()) e.lines.push_back(line);
    out.push_back(std::move(e));
  }
  return out;
}

// A list value: "[a, b]", "a, b", or "- a" items below the key; quotes and a
// leading '#' (a tag as written in the text) are dropped.
std::vector<std::string> listOf(const FrontmatterEntry& e) {
  std::vector<std::string> out;
  auto add = [&](std::string_view item) {
    // Quotes go before the '#', so that "\"#japan\"" gives "japan". Items left empty are dropped,
    // which also covers a bare "-".
    item = unquote(item);
    while (item.starts_with('#')) item.remove_prefix(1);
    item = trimSpace(item);
    if (!item.empty()) out.emplace_back(item);
  };
  std::string_view v = e.value;
  if (v.size() >= 2 && v.front() == '[' && v.back() == ']') v = v.substr(1, v.size() - 2);
  while (!v.empty()) {
    const size_t comma = v.find(',');
    add(v.substr(0, comma));
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  for (const std::string& item : e.items) add(item);
  return out;
}

// The result ends in a newline because composeNote expects its extra lines to be complete.
std::string flowList(std::string_view key, const std::vector<std::string>& items) {
  std::string out(key);
  out += ": [";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  return out + "]\n";
}

// The frontmatter lines and the body of a note; nullopt when it has no
// closed frontmatter block.
struct SplitNote {
  std::vector<std::string_view> frontmatter;
  std::string_view body;
};
std::optional<SplitNote> splitNote(std::string_view text) {
  if (!text.starts_with("---\n") && !text.starts_with("---\r\n")) return std::nullopt;
  SplitNote note;
  // The check above guarantees a '\n', so find cannot fail here.
  size_t pos = text.find('\n') + 1;
  while (pos < text.size()) {
    const size_t lf = text.find('\n', pos);
    std::string_view line = text.substr(pos, lf == std::string_view::npos ? lf : lf - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Moved on before the fence test, so that the body starts right after the closing fence. If
    // the fence is the last line without a newline, the body is empty.
    pos = lf == std::string_view::npos ? text.size() : lf + 1;
    if (line == "---" || line == "...") {
      note.body = text.substr(pos);
      return note;
    }
    note.frontmatter.push_back(line);
  }
  return std::nullopt;
}

// Builds the file text with exactly one blank line between header and body, which is why empty
// lines at the start of the body are removed first. The extra argument must be empty or consist of
// whole lines ending in '\n'; empty description and type are left out.
std::string composeNote(std::string_view description, std::string_view type, std::string_view extra,
                        std::string_view body) {
  while (body.starts_with('\n') || body.starts_with("\r\n")) {
    body.remove_prefix(body.starts_with('\n') ? 1 : 2);
  }
  std::string out = "---\n";
  if (!description.empty()) out.append("description: ").append(description).push_back('\n');
  if (!type.empty()) out.append("type: ").append(type).push_back('\n');
  out.append(extra).append("---\n\n").append(body);
  return out;
}

bool isMarkdownPath(std::string_view path) {
  const std::string lower = toLower(path);
  return lower.ends_with(".md") || lower.ends_with(".markdown");
}

bool hasHiddenElement(std::string_view path) {
  size_t start = 0;
  while (start < path.size()) {
    // Looks at the first character of each path element, so "notes/.trash/b.md" is hidden although
    // its file name is not.
    if (path[start] == '.') return true;
    const size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

// ---- Entity graphs.

struct Entity {
  // The name as the input spells it, since one entity can be put together from several lines.
  std::string source;
  std::string name;
  std::string type;
  std::vector<std::string> observations;
  // Finished "from *type* to" texts, filled in after the last line is read.
  std::vector<std::string> relations;
};

const JsonValue* memberOf(const JsonValue& v, std::string_view key) {
  const JsonValue* found = nullptr;
  for (const auto& [k, m] : v.members) {
    if (k == key) found = &m;  // the later key wins
  }
  return found;
}

// A missing member and one that is not a string give the same nullopt.
std::optional<std::string> stringOf(const JsonValue& v, std::string_view key) {
  const JsonValue* m = memberOf(v, key);
  if (!m || m->kind != JsonValue::Kind::String) return std::nullopt;
  return m->string;
}

std::string entityText(const Entity& e) {
  std::string content = "# " + oneLine(e.name) + "\n";
  if (!e.observations.empty()) content += "\n";
  for (const std::string& o : e.observations) {
    std::string item = "- ";
    for (const char c : o) {
      item.push_back(c);
      // Indents the following lines of an observation so that they stay inside its list item:
      // "Two\nlines" becomes "- Two\n  lines".
      if (c == '\n') item += "  ";
    }
    content += item + "\n";
  }
  if (!e.relations.empty()) content += "\n## Relations\n\n";
  for (const std::string& r : e.relations) content += "- " + r + "\n";
  return composeMemoryFile(oneLine(e.name), oneLine(e.type), content);
}

}  // namespace

std::string safeMemoryName(std::string_view wanted) {
  std::string out;
  // Trimmed before the replacement, otherwise a tab at the end would become a '-' in the name.
  for (const char c : trimSpace(wanted)) {
    // Where char is signed, UTF-8 bytes are negative and would pass the "< 0x20" test; the cast
    // keeps them intact.
    const auto u = static_cast<unsigned char>(c);
    out.push_back(c == '/' || c == '\\' || c == ':' || u < 0x20 || u == 0x7f ? '-' : c);
  }
  std::string_view s = trimSpace(out);
  while (s.starts_with('.')) s.remove_prefix(1);
  while (s.ends_with(".md")) s.remove_suffix(3);
  // The inner trim handles spaces uncovered by removing dots or ".md", the outer one a space left
  // at the end by the cut.
  s = trimSpace(cutUtf8(trimSpace(s), kMaxNameBytes));
  return s.empty() ? "untitled" : std::string(s);
}

std::string firstLineDescription(std::string_view text) {
  for (std::string_view line : splitLines(text)) {
    line = trimSpace(line);
    if (line.empty()) continue;
    if (line.starts_with('#')) {
      size_t hashes = 0;
      while (hashes < line.size() && line[hashes] == '#') ++hashes;
      // A heading has one to six '#' followed by a blank or the line's end. Other lines, such as
      // "#hashtag line", are used whole.
      if (hashes <= 6 && (hashes == line.size() || line[hashes] == ' ' || line[hashes] == '\t')) {
        line = trimSpace(line.substr(hashes));
        while (line.ends_with('#')) line.remove_suffix(1);
        line = trimSpace(line);
        // A heading without text describes nothing, so "#\n# Real" gives "Real".
        if (line.empty()) continue;
      }
    }
    return std::string(trimSpace(cutUtf8(line, kMaxDescriptionBytes)));
  }
  return "";
}

std::string vaultNoteText(std::string_view text) {
  const std::optional<SplitNote> note = splitNote(text);
  if (!note) return composeNote(firstLineDescription(text), "", "", text);
  std::string description;
  std::string title;
  std::string type;
  std::string extra;
  std::string tags;
  std::string aliases;
  for (const FrontmatterEntry& e : parseFrontmatter(note->frontmatter)) {
    // These keys are understood only as single values. With "- item" lines below them they fall to
    // the last branch and are kept as written.
    if (e.key == "description" && e.items.empty()) {
      description = oneLine(unquote(e.value));
    } else if (e.key == "title" && e.items.empty()) {
      title = oneLine(unquote(e.value));
    } else if (e.key == "type" && e.items.empty()) {
      type = oneLine(unquote(e.value));
    } else if (e.key == "tags" || e.key == "aliases") {
      const std::vector<std::string> items = listOf(e);
      // An empty list writes no line. If the key occurs again, the later list that has items
      // replaces the earlier one.
      if (!items.empty()) (e.key == "tags" ? tags : aliases) = flowList(e.key, items);
    } else {
      for (const std::string_view line : e.lines) extra.append(line).push_back('\n');
    }
  }
  // The title stands in for a missing or empty description. When both exist, it is kept as the
  // first of the extra lines, so no text is lost.
  if (description.empty()) {
    description = title.empty() ? firstLineDescription(note->body) : title;
  } else if (!title.empty()) {
    extra = "title: " + title + "\n" + extra;
  }
  return composeNote(std::string(cutUtf8(description, kMaxDescriptionBytes * 4)), type,
                     tags + aliases + extra, note->body);
}

ImportBatch readExportArchive(std::string_view archive) {
  ImportBatch batch;
  const std::string stopped = readTar(archive, [&](const TarMember& m) {
    // Ordinary folders are passed over silently; only a directory that has both a path and a
    // problem is reported.
    if (m.kind == TarKind::kDirectory && (m.problem.empty() || m.path.empty())) return;
    if (!m.problem.empty()) {
      batch.refused.push_back({m.path, m.problem});
    } else if (m.path.starts_with(".history/") || m.path.starts_with("journal/")) {
      batch.refused.push_back({m.path, "versions and the journal are not imported"});
    } else if (m.path.find('/') != std::string::npos || !m.path.ends_with(".md") ||
               m.path == ".md") {
      // ".md" alone is refused because cutting off the suffix would leave an empty name.
      batch.refused.push_back({m.path, "not a memory file"});
    } else {
      ImportCandidate c{m.path, m.path.substr(0, m.path.size() - 3), std::string(m.data)};
      c.persona = m.path == "SOUL.md";
      batch.memories.push_back(std::move(c));
    }
  });
  // Reading ended early. Members handled before that point stay in the batch.
  if (!stopped.empty()) batch.refused.push_back({"archive", stopped});
  return batch;
}

ImportBatch readVaultArchive(std::string_view archive) {
  ImportBatch batch;
  const std::string stopped = readTar(archive, [&](const TarMember& m) {
    if (m.kind == TarKind::kDirectory && (m.problem.empty() || m.path.empty())) return;
    if (!m.problem.empty()) {
      batch.refused.push_back({m.path, m.problem});
    } else if (hasHiddenElement(m.path)) {
      batch.refused.push_back({m.path, "hidden file"});
    } else if (!isMarkdownPath(m.path)) {
      batch.refused.push_back({m.path, "not a Markdown file"});
    } else {
      // Folders are dropped from the name, so "a/x.md" and "b/x.md" both ask for "x". The full
      // path remains in source.
      std::string_view stem = baseName(m.path);
      // The path passed isMarkdownPath, so there is a dot to find; cutting at the last one fits
      // both ".md" and ".markdown".
      stem = stem.substr(0, stem.rfind('.'));
      batch.memories.push_back({m.path, safeMemoryName(stem), vaultNoteText(m.data)});
    }
  });
  if (!stopped.empty()) batch.refused.push_back({"archive", stopped});
  return batch;
}

ImportBatch readEntityGraph(std::string_view jsonl) {
  ImportBatch batch;
  std::vector<Entity> entities;
  // Holds positions rather than pointers, because entities moves its elements as it grows.
  std::map<std::string, size_t> byName;
  struct Relation {
    std::string source, from, to, type;
  };
  // Kept until all lines are read, so a relation may come before the entities it names.
  std::vector<Relation> relations;
  size_t number = 0;
  if (jsonl.starts_with("\xEF\xBB\xBF")) jsonl.remove_prefix(3);  // a byte order mark
  for (const std::string_view line : splitLines(jsonl)) {
    // Counted before blank lines are skipped, so the numbers match the lines of the input.
    const std::string source = "line " + std::to_string(++number);
    if (trimSpace(line).empty()) continue;
    const std::optional<JsonValue> v = parseJson(line, false);
    if (!v || v->kind != JsonValue::Kind::Object) {
      batch.refused.push_back({source, "not a JSON object"});
      continue;
    }
    const std::optional<std::string> type = stringOf(*v, "type");
    if (type == "entity") {
      const std::optional<std::string> name = stringOf(*v, "name");
      if (!name || trimSpace(*name).empty()) {
        batch.refused.push_back({source, "entity without a name"});
        continue;
      }
      // For a name seen before, emplace changes nothing: the new observations are added to the
      // first entity, whose type stays.
      auto [it, added] = byName.emplace(*name, entities.size());
      if (added)
        entities.push_back({*name, *name, stringOf(*v, "entityType").value_or(""), {}, {}});
      Entity& e = entities[it->second];
      if (const JsonValue* obs = memberOf(*v, "observations");
          obs && obs->kind == JsonValue::Kind::Array) {
        for (const JsonValue& o : obs->items) {
          if (o.kind == JsonValue::Kind::String) e.observations.push_back(o.string);
        }
      }
    } else if (type == "relation") {
      const auto from = stringOf(*v, "from");
      const auto to = stringOf(*v, "to");
      const auto rel = stringOf(*v, "relationType");
      if (!from || !to || !rel) {
        batch.refused.push_back({source, "relation without from, to and relationType"});
        continue;
      }
      relations.push_back({source, *from, *to, *rel});
    } else {
      batch.refused.push_back({source, "neither an entity nor a relation"});
    }
  }
  for (const Relation& r : relations) {
    const std::string triple = oneLine(r.from) + " *" + oneLine(r.type) + "* " + oneLine(r.to);
    const auto from = byName.find(r.from);
    const auto to = byName.find(r.to);
    // One known end is enough. The relation is then listed under that entity alone.
    if (from == byName.end() && to == byName.end()) {
      batch.refused.push_back({r.source, "relation between entities the file does not hold"});
      continue;
    }
    if (from != byName.end()) entities[from->second].relations.push_back(triple);
    // An entity related to itself gets the line once, not twice.
    if (to != byName.end() && to != from) entities[to->second].relations.push_back(triple);
  }
  for (const Entity& e : entities) {
    batch.memories.push_back({e.source, safeMemoryName(e.name), entityText(e)});
  }
  return batch;
}

}  // namespace tolmere
