/*
 * Walks a JsonValue tree depth first and replays it as calls on a JsonWriter, which takes care of
 * commas and indentation.
 */
#include <cmath>

#include "base/json.h"

namespace tolmere {

void writeJsonValue(JsonWriter& w, const JsonValue& v) {
  using Kind = JsonValue::Kind;
  switch (v.kind) {
    case Kind::Null:
      w.null();
      break;
    case Kind::Bool:
      w.boolean(v.boolean);
      break;
    case Kind::Number:
      // Stored number text is written verbatim, keeping digits a double would round; otherwise NaN
      // and infinity, which JSON cannot express, become null.
      if (!v.text.empty()) {
        w.rawNumber(v.text);
      } else if (std::isfinite(v.number)) {
        w.number(v.number);
      } else {
        w.null();
      }
      break;
    case Kind::String:
      w.string(v.string);
      break;
    case Kind::Array:
      w.beginArray();
      for (const JsonValue& item : v.items) writeJsonValue(w, item);
      w.endArray();
      break;
    case Kind::Object:
      w.beginObject();
      for (const auto& [k, item] : v.members) {
        w.key(k);
        writeJsonValue(w, item);
      }
      w.endObject();
      break;
  }
}

}  // namespace tolmere
