// The JSON body reader: parseJson in both modes and the request-record
// decoder. Checks: a whole-text parse implies a first-value parse, decoded
// strings are valid UTF-8, and a decoded record survives being written and
// read back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool whole = parseJson(text, false).has_value();
  const bool first = parseJson(text, true).has_value();
  if (whole && !first) std::abort();

  std::string name, description, type, content;
  const std::vector<StringField> fields = {
      {"name", &name}, {"description", &description}, {"type", &type}, {"content", &content}};
  if (!decodeStringFields(text, fields)) return 0;
  for (const std::string* s : {&name, &description, &type, &content}) {
    if (!validUtf8(*s)) std::abort();
  }

  std::string again;
  JsonWriter w(again);
  w.beginObject();
  w.member("name", name);
  w.member("description", description);
  w.member("type", type);
  w.member("content", content);
  w.endObject();
  std::string n2, d2, t2, c2;
  if (!decodeStringFields(again, {{"name", &n2}, {"description", &d2}, {"type", &t2}, {"content", &c2}})) {
    std::abort();
  }
  if (n2 != name || d2 != description || t2 != type || c2 != content) std::abort();
  return 0;
}
