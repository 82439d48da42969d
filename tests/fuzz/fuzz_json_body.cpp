// The JSON body reader: parseJson in both modes and the request-record
// decoder. Checks: a whole-text parse implies a first-value parse; the
// streaming record decoder agrees with decoding the parsed tree, and leaves
// the fields alone when it fails; decoded strings are valid UTF-8; a decoded
// record survives being written and read back.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/text.h"

namespace {

using namespace tolmere;

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    int len = 1;
    if (decodeUtf8(s, i, &len) == char32_t(-1)) return false;
    i += static_cast<size_t>(len);
  }
  return true;
}

// The record decoding rules applied to the parsed tree: the fields' values,
// or nullopt for a failure.
std::optional<std::vector<std::string>> decodeTree(std::string_view text,
                                                   const std::vector<std::string_view>& keys,
                                                   std::vector<std::string> values) {
  const std::optional<JsonValue> v = parseJson(text, true);
  if (!v || (v->kind != JsonValue::Kind::Null && v->kind != JsonValue::Kind::Object)) {
    return std::nullopt;
  }
  for (const auto& [key, value] : v->members) {
    const int i = matchFieldKey(key, keys);
    if (i < 0 || value.kind == JsonValue::Kind::Null) continue;
    if (value.kind != JsonValue::Kind::String) return std::nullopt;
    values[static_cast<size_t>(i)] = value.string;
  }
  return values;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool whole = parseJson(text, false).has_value();
  const bool first = parseJson(text, true).has_value();
  if (whole && !first) std::abort();

  const std::vector<std::string_view> keys = {"name", "description", "type", "content", "NAME"};
  const std::vector<std::string> initial = {"-1", "-2", "-3", "-4", "-5"};
  std::vector<std::string> got = initial;
  std::vector<StringField> fields;
  for (size_t i = 0; i < keys.size(); ++i) fields.push_back({keys[i], &got[i]});
  const bool ok = decodeStringFields(text, fields);
  // A text of n bytes holds at most (n + 1) / 2 values, so below 32 KiB none
  // reaches parseJson's value budget.
  if (size < 32768) {
    const auto want = decodeTree(text, keys, initial);
    if (ok != want.has_value() || (ok && got != *want)) std::abort();
  }
  if (!ok) {
    if (got != initial) std::abort();
    return 0;
  }
  for (const std::string& s : got) {
    if (!validUtf8(s)) std::abort();
  }

  std::string again;
  JsonWriter w(again);
  w.beginObject();
  for (size_t i = 0; i < keys.size(); ++i) w.member(keys[i], got[i]);
  w.endObject();
  std::vector<std::string> back(keys.size());
  std::vector<StringField> backFields;
  for (size_t i = 0; i < keys.size(); ++i) backFields.push_back({keys[i], &back[i]});
  if (!decodeStringFields(again, backFields) || back != got) std::abort();
  return 0;
}
