// Reading JSON replies in tests: parse, and the value at a dotted path.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "base/json.h"

namespace e2e {

using tolmere::JsonValue;

// The value at a dotted path ("result.content.0.text"); numbers index
// arrays, the last member of a name wins. Null when the path is missing.
inline const JsonValue& at(const JsonValue& v, const std::string& path) {
  static const JsonValue kMissing;
  const JsonValue* cur = &v;
  size_t start = 0;
  while (start <= path.size() && !path.empty()) {
    size_t dot = path.find('.', start);
    if (dot == std::string::npos) dot = path.size();
    const std::string part = path.substr(start, dot - start);
    const JsonValue* next = nullptr;
    if (cur->kind == JsonValue::Kind::Array && !part.empty() &&
        std::isdigit(static_cast<unsigned char>(part[0]))) {
      const size_t i = std::stoul(part);
      if (i < cur->items.size()) next = &cur->items[i];
    } else if (cur->kind == JsonValue::Kind::Object) {
      for (const auto& [k, m] : cur->members) {
        if (k == part) next = &m;
      }
    }
    if (!next) return kMissing;
    cur = next;
    start = dot + 1;
  }
  return *cur;
}

inline JsonValue parse(const std::string& text) {
  auto v = tolmere::parseJson(text, false);
  if (!v) ADD_FAILURE() << "not JSON: " << text;
  return v.value_or(JsonValue{});
}

// v written back as compact JSON.
inline std::string encode(const JsonValue& v) {
  std::string out;
  tolmere::JsonWriter w(out);
  tolmere::writeJsonValue(w, v);
  return out;
}

}  // namespace e2e
