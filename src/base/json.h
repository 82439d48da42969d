// The JSON writer of every reply and of index.json, and the JSON readers:
// the request-body decoder and the value tree of MCP messages and index.json.
//
// Writer encoding: members in the order written; strings escape '<', '>' and
// '&' as \u003c, \u003e, \u0026, U+2028/U+2029 as \u2028/\u2029, \b \f \n \r
// \t by name, other control characters as \u00XX (lower-case hex), '"' and
// '\\' by backslash, and every byte that is not part of valid UTF-8 as
// \ufffd. Numbers: the shortest decimal form that reads back to the same
// double; no fraction for whole values; exponent form (1e-7, 1e+21) only for non-zero magnitudes
// below 1e-6 or from 1e21.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolmere {

// Streaming writer appending to a caller's string. Compact form has no
// whitespace; indented form puts every member and element on its own line
// indented by two spaces per level, "key": value with one space, and writes
// an empty array or object as [] or {}. No trailing newline in either form.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out, bool indented = false);

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  // The key of the next member; must be followed by exactly one value.
  void key(std::string_view k);
  void string(std::string_view s);
  void number(double d);
  // A number literal written as given (a literal read from JSON input, so
  // that it goes back out exactly). The caller guarantees a valid literal.
  void rawNumber(std::string_view literal);
  // Any compact JSON value written as given; the caller guarantees it is one.
  void raw(std::string_view json) { rawNumber(json); }
  // The members of an encoded compact object (braces included), written as
  // given into the object open now, after what it holds so far; the caller
  // guarantees it is one.
  void rawMembers(std::string_view object);
  void boolean(bool b);
  void null();

  // Convenience: key followed by a string value.
  void member(std::string_view k, std::string_view v) {
    key(k);
    string(v);
  }

 private:
  void beforeValue();
  void newline();

  std::string& out_;
  bool indented_;
  int depth_ = 0;
  bool afterKey_ = false;
  std::vector<bool> empty_;  // per open container: nothing written yet
};

// The JSON string literal of s, quotes included.
void appendJsonString(std::string& out, std::string_view s);
// The JSON number literal of d (never called with inf or nan).
void appendJsonNumber(std::string& out, double d);
// A string map as an object, keys in ascending byte order.
std::string encodeStringMap(const std::map<std::string, std::string>& m);

// A parsed JSON value that keeps object members in input order, duplicates
// included, so that the decoding rules ("the later key wins", exact match
// before case-folded match) can be applied. Strings hold valid UTF-8: each
// invalid input byte is replaced by U+FFFD. A number keeps its literal as
// well as its double, since the double may differ from what was written
// (12345678901234567890, 1e400 as inf, 1.0E+2) and JSON-RPC ids must be
// echoed exactly.
struct JsonValue {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  // Out of line: clang (with libstdc++) cannot instantiate the vector of
  // pairs of this still incomplete type for an implicit constructor.
  JsonValue();
  Kind kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  std::string text;              // Number: the literal as read; "" for one built in code
  std::string string;            // String
  std::vector<JsonValue> items;  // Array
  std::vector<std::pair<std::string, JsonValue>> members;  // Object
};

// Writes v back as JSON: objects keep their members in order, duplicates
// included; a number goes out as its literal when it has one, else as
// JsonWriter::number, or as null when its double is not finite. Recurses
// once per nesting level.
void writeJsonValue(JsonWriter& w, const JsonValue& v);

// Maximum nesting depth accepted by the readers.
inline constexpr int kJsonMaxDepth = 10000;
// The most values (scalars, arrays and objects) parseJson builds from any
// text; see jsonValueBudget.
inline constexpr size_t kJsonMaxValues = 1'000'000;

// The most values parseJson builds from a text of textSize bytes:
// min(kJsonMaxValues, 16384 + textSize / 8). A value costs about 128 bytes in
// the tree, so the tree stays within a small multiple of the text (a 64 MiB
// array of zeros would otherwise take gigabytes), and kJsonMaxValues caps it
// for any text. Our own texts (indented index.json, compact replies of
// records) spend well over 8 bytes per value; the 16384 lets short dense
// texts through, such as [1,2,3] or nesting to kJsonMaxDepth.
size_t jsonValueBudget(size_t textSize);

// Parses one JSON value from text. With firstValueOnly, parsing stops after
// the first complete value and whatever follows is not read (a request
// body); otherwise the whole text must be exactly one value surrounded by
// optional whitespace (index.json). Returns nullopt on empty input, a syntax
// error, a lone surrogate escape, nesting deeper than kJsonMaxDepth, or more
// than jsonValueBudget(text.size()) values.
std::optional<JsonValue> parseJson(std::string_view text, bool firstValueOnly);

// parseJson keeping, when the value is an object, only its members whose key
// equals one of keys exactly (in order, duplicates included); the values of
// the others are read and checked but not stored, so they cost no memory and
// count against no budget. For picking a few members out of a message of any
// size.
std::optional<JsonValue> parseJsonMembers(std::string_view text, bool firstValueOnly,
                                          const std::vector<std::string_view>& keys);

// A string field of a request record: its JSON key and where its value goes.
struct StringField {
  std::string_view key;
  std::string* target;
};
// Decodes a request body into string fields: the body must hold an object or
// null as its first value; whatever follows it is not read. For each member,
// in order, the field whose key equals the member's key exactly, or else
// equals it under simple case folding, receives the value; a later member
// overwrites an earlier one; null leaves the field unchanged; members
// matching no field are ignored (their values are checked as JSON but never
// stored, so memory stays within a small multiple of the body whatever its
// shape). Strings and keys are decoded as by parseJson.
// Returns false, leaving every target unchanged, on a parse failure (as
// parseJson, without its value budget), a top-level value that is neither
// object nor null, or a matched member whose value is neither string nor null.
bool decodeStringFields(std::string_view body, const std::vector<StringField>& fields);

// The index of the field `key` selects among fieldKeys by the rule above, or
// -1. Used by decoders of nested records (index.json).
int matchFieldKey(std::string_view key, const std::vector<std::string_view>& fieldKeys);

}  // namespace tolmere
