// The JSON writer of every reply and of index.json, and the request-body
// reader.
//
// Writer encoding: members in the order written; strings escape '<', '>' and
// '&' as \u003c, \u003e, \u0026, U+2028/U+2029 as \u2028/\u2029, \b \f \n \r
// \t by name, other control characters as \u00XX (lower-case hex), '"' and
// '\\' by backslash, and every byte that is not part of valid UTF-8 as
// \ufffd. Numbers: the shortest decimal form that reads back to the same
// double; no fraction for whole values; exponent form (1e-7, 1e+21) only for non-zero magnitudes below 1e-6 or from 1e21.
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
// invalid input byte is replaced by U+FFFD.
struct JsonValue {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  // Out of line: clang (with libstdc++) cannot instantiate the vector of
  // pairs of this still incomplete type for an implicit constructor.
  JsonValue();
  Kind kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  std::string string;
  std::vector<JsonValue> items;                           // Array
  std::vector<std::pair<std::string, JsonValue>> members;  // Object
};

// Maximum nesting depth accepted by parseJson.
inline constexpr int kJsonMaxDepth = 10000;

// Parses one JSON value from text. With firstValueOnly, parsing stops after
// the first complete value and whatever follows is not read (a request
// body); otherwise the whole text must be exactly one value surrounded by
// optional whitespace (index.json). Returns nullopt on empty input, a syntax
// error, a lone surrogate escape or nesting deeper than kJsonMaxDepth.
std::optional<JsonValue> parseJson(std::string_view text, bool firstValueOnly);

// Finds the member of obj that a record field named `key` takes: members are
// matched exactly or else by simple case folding, and the last matching
// member wins. Rules of the request body: a JSON null counts as absent.
// Callers decode records with a loop over members instead when they have
// several fields (see decodeStringFields).
struct StringField {
  std::string_view key;
  std::string* target;
};
// Decodes a request body into string fields: the body must hold an object or
// null as its first value. For each member, in order, the field whose key
// equals the member's key exactly, or else equals it under simple case
// folding, receives the value; a later member overwrites an earlier one; null
// leaves the field unchanged; members matching no field are ignored.
// Returns false on a parse failure, a top-level value that is neither object
// nor null, or a matched member whose value is neither string nor null.
bool decodeStringFields(std::string_view body, const std::vector<StringField>& fields);

// The index of the field `key` selects among fieldKeys by the rule above, or
// -1. Used by decoders of nested records (index.json).
int matchFieldKey(std::string_view key, const std::vector<std::string_view>& fieldKeys);

}  // namespace tolmere
