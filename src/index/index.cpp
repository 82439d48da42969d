/*
 * Builds index entries from parsed memories and converts lists of them to and from JSON. Encoding
 * goes through a JsonWriter one entry at a time; decoding parses the whole text first, then fills
 * default entries member by member and gives up at the first wrong type. The lowered copies of
 * name and description are not part of the JSON, so both ways of making an entry end by deriving
 * them. An absent list and an empty one stay distinct throughout, as null and [].
 */
#include "index/index.h"

#include "base/text.h"
#include "index/keywords.h"

namespace tolmere {

namespace {

constexpr size_t kSummaryBytes = 200;

}  // namespace

MemoryIndex makeIndexEntry(const Memory& m) {
  MemoryIndex e;
  e.name = m.name;
  e.description = m.description;
  e.type = m.type;
  e.keywords = memoryKeywords(m);
  e.modTime = m.modTime;
  e.summary = generateSummary(m.content);
  // Comes after name and description are set, since it reads both.
  deriveLowered(e);
  return e;
}

std::vector<std::string> memoryKeywords(const Memory& m) {
  return extractKeywords(m.name, m.description, m.content);
}

void deriveLowered(MemoryIndex& e) {
  e.lowerName = toLower(e.name);
  e.lowerDescription = toLower(e.description);
}

std::string generateSummary(std::string_view content) {
  std::string s;
  summaryInto(s, content);
  return s;
}

void summaryInto(std::string& out, std::string_view content) {
  if (content.size() <= kSummaryBytes) {
    out.assign(content);
    return;
  }
  // Sized once: appending "..." to a copy of the 200 bytes would double its
  // room, and every index entry read from a file keeps a summary.
  out.reserve(kSummaryBytes + 3);
  // The cut counts bytes, not characters: 199 letters followed by a two-byte character keep only
  // that character's first byte before the dots.
  out.assign(content.substr(0, kSummaryBytes));
  out += "...";
}

void writeIndexEntryJson(JsonWriter& w, const MemoryIndex& e) {
  w.beginObject();
  w.member("name", e.name);
  w.member("description", e.description);
  w.member("type", e.type);
  w.key("keywords");
  // Absent keywords are written as null, while a present but empty list gives [].
  if (e.keywords) {
    w.beginArray();
    for (const std::string_view k : *e.keywords) w.string(k);
    w.endArray();
  } else {
    w.null();
  }
  w.member("mod_time", e.modTime);
  w.member("summary", e.summary);
  w.endObject();
}

std::string encodeIndex(const std::optional<std::vector<MemoryIndex>>& list, bool indented) {
  std::string out;
  JsonWriter w(out, indented);
  if (!list) {
    w.null();
    return out;
  }
  w.beginArray();
  for (const MemoryIndex& e : *list) writeIndexEntryJson(w, e);
  w.endArray();
  return out;
}

namespace {

// Field order of the entry decoder; indexes into kEntryKeys.
enum EntryField { kName, kDescription, kType, kKeywords, kModTime, kSummary };
// Must stay in the order of EntryField: the position of the matched key is used as the field, so a
// swap here would put values into the wrong members.
const std::vector<std::string_view> kEntryKeys = {"name",     "description", "type",
                                                  "keywords", "mod_time",    "summary"};

// Assigns a string member; null leaves the field unchanged.
bool decodeString(const JsonValue& v, std::string& target) {
  // Unchanged means that an earlier value survives: "name":"a" followed by "name":null leaves "a".
  if (v.kind == JsonValue::Kind::Null) return true;
  if (v.kind != JsonValue::Kind::String) return false;
  target = v.string;
  return true;
}

// A keyword list: null makes it absent, a null element is an empty keyword.
bool decodeKeywords(const JsonValue& v, std::optional<KeywordList>& target) {
  if (v.kind == JsonValue::Kind::Null) {
    target.reset();
    return true;
  }
  if (v.kind != JsonValue::Kind::Array) return false;
  KeywordList words;
  std::string word;
  for (const JsonValue& item : v.items) {
    // A null element leaves word as it is; without the clear, ["x",null] would decode to "x" twice
    // instead of "x" and "".
    word.clear();
    if (!decodeString(item, word)) return false;
    words.push_back(word);
  }
  target = std::move(words);
  return true;
}

// Gives nullptr for kKeywords, the one field that is no string. decodeEntry sends that field to
// decodeKeywords, so it never dereferences the null.
std::string* stringField(MemoryIndex& e, int field) {
  switch (field) {
    case kName:
      return &e.name;
    case kDescription:
      return &e.description;
    case kType:
      return &e.type;
    case kModTime:
      return &e.modTime;
    case kSummary:
      return &e.summary;
    default:
      return nullptr;
  }
}

bool decodeEntry(const JsonValue& v, MemoryIndex& e) {
  if (v.kind == JsonValue::Kind::Null) return true;
  if (v.kind != JsonValue::Kind::Object) return false;
  // Members are applied in turn, so the later of two equal keys wins. Unknown keys are passed over
  // whatever their value's type.
  for (const auto& [key, value] : v.members) {
    const int field = matchFieldKey(key, kEntryKeys);
    if (field < 0) continue;
    const bool ok = field == kKeywords ? decodeKeywords(value, e.keywords)
                                       : decodeString(value, *stringField(e, field));
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::optional<std::vector<MemoryIndex>> decodeIndex(std::string_view text, bool* ok) {
  *ok = false;
  const std::optional<JsonValue> v = parseJson(text, false);
  if (!v) return std::nullopt;
  if (v->kind == JsonValue::Kind::Null) {
    *ok = true;
    return std::nullopt;
  }
  if (v->kind != JsonValue::Kind::Array) return std::nullopt;
  // All entries start out default, which is what a null element remains.
  std::vector<MemoryIndex> list(v->items.size());
  for (size_t i = 0; i < v->items.size(); ++i) {
    if (!decodeEntry(v->items[i], list[i])) return std::nullopt;
    deriveLowered(list[i]);
  }
  *ok = true;
  return list;
}

void writeSimilarJson(JsonWriter& w, const SimilarMemory& s) {
  w.beginObject();
  w.member("name", s.name);
  w.member("description", s.description);
  w.member("summary", s.summary);
  w.key("score");
  w.number(s.score);
  w.endObject();
}

// As with the index list, nullopt gives null and a search that found nothing gives [].
std::string encodeSimilarList(const std::optional<std::vector<SimilarMemory>>& found) {
  std::string out;
  JsonWriter w(out);
  if (!found) {
    w.null();
    return out;
  }
  w.beginArray();
  for (const SimilarMemory& s : *found) writeSimilarJson(w, s);
  w.endArray();
  return out;
}

}  // namespace tolmere
