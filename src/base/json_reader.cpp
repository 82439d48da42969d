#include "base/json.h"

#include <boost/json/basic_parser_impl.hpp>
#include <cstdint>

#include "base/text.h"

namespace tolmere {
namespace {

namespace json = boost::json;

// The length of the longest prefix of s that is valid UTF-8.
size_t validUtf8Prefix(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    int len = 1;
    if (decodeUtf8(s, i, &len) == char32_t(-1)) break;
    i += static_cast<size_t>(len);
  }
  return i;
}

// s with each byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string toValidUtf8(std::string&& s) {
  size_t i = validUtf8Prefix(s);
  if (i == s.size()) return std::move(s);
  std::string out = s.substr(0, i);
  while (i < s.size()) {
    int len = 1;
    if (decodeUtf8(s, i, &len) == char32_t(-1)) {
      appendUtf8(out, 0xFFFD);
    } else {
      out.append(s, i, static_cast<size_t>(len));
    }
    i += static_cast<size_t>(len);
  }
  return out;
}

// SAX handler that assembles a JsonValue. Open containers live on an explicit
// stack, each with the key under which it joins its parent object once
// closed.
class ValueBuilder {
 public:
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);

  std::optional<JsonValue> result;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_array_begin(json::error_code&) { return open(JsonValue::Kind::Array); }
  bool on_array_end(std::size_t, json::error_code&) { return close(); }
  bool on_object_begin(json::error_code&) { return open(JsonValue::Kind::Object); }
  bool on_object_end(std::size_t, json::error_code&) { return close(); }

  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    text_.append(s.data(), s.size());
    JsonValue v;
    v.kind = JsonValue::Kind::String;
    v.string = toValidUtf8(std::move(text_));
    text_.clear();
    return add(std::move(v));
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    text_.append(s.data(), s.size());
    key_ = toValidUtf8(std::move(text_));
    text_.clear();
    return true;
  }

  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
    return number(static_cast<double>(i));
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    return number(static_cast<double>(u));
  }
  bool on_double(double d, json::string_view, json::error_code&) { return number(d); }

  bool on_bool(bool b, json::error_code&) {
    JsonValue v;
    v.kind = JsonValue::Kind::Bool;
    v.boolean = b;
    return add(std::move(v));
  }
  bool on_null(json::error_code&) { return add(JsonValue{}); }

  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  struct Frame {
    JsonValue value;
    std::string key;
  };

  bool number(double d) {
    JsonValue v;
    v.kind = JsonValue::Kind::Number;
    v.number = d;
    return add(std::move(v));
  }

  bool open(JsonValue::Kind kind) {
    Frame f{JsonValue{}, std::move(key_)};
    f.value.kind = kind;
    open_.push_back(std::move(f));
    return true;
  }

  bool close() {
    Frame f = std::move(open_.back());
    open_.pop_back();
    key_ = std::move(f.key);
    return add(std::move(f.value));
  }

  bool add(JsonValue v) {
    if (open_.empty()) {
      result = std::move(v);
      return true;
    }
    JsonValue& parent = open_.back().value;
    if (parent.kind == JsonValue::Kind::Array) {
      parent.items.push_back(std::move(v));
    } else {
      parent.members.emplace_back(std::move(key_), std::move(v));
    }
    key_.clear();
    return true;
  }

  std::vector<Frame> open_;
  std::string key_;   // key of the next member of the innermost object
  std::string text_;  // string or key being assembled from parts
};

json::parse_options parseOptions() {
  json::parse_options opt;
  opt.max_depth = kJsonMaxDepth;
  opt.allow_invalid_utf8 = true;
  return opt;
}

}  // namespace

JsonValue::JsonValue() = default;

std::optional<JsonValue> parseJson(std::string_view text, bool firstValueOnly) {
  json::basic_parser<ValueBuilder> parser(parseOptions());
  json::error_code ec;
  const size_t n = parser.write_some(false, text.data(), text.size(), ec);
  if (ec || !parser.done()) return std::nullopt;
  if (!firstValueOnly && n != text.size()) return std::nullopt;
  return std::move(parser.handler().result);
}

int matchFieldKey(std::string_view key, const std::vector<std::string_view>& fieldKeys) {
  for (size_t i = 0; i < fieldKeys.size(); ++i) {
    if (fieldKeys[i] == key) return static_cast<int>(i);
  }
  const std::string folded = foldCase(key);
  for (size_t i = 0; i < fieldKeys.size(); ++i) {
    if (foldCase(fieldKeys[i]) == folded) return static_cast<int>(i);
  }
  return -1;
}

bool decodeStringFields(std::string_view body, const std::vector<StringField>& fields) {
  const std::optional<JsonValue> v = parseJson(body, true);
  if (!v) return false;
  if (v->kind == JsonValue::Kind::Null) return true;
  if (v->kind != JsonValue::Kind::Object) return false;
  std::vector<std::string_view> keys;
  for (const StringField& f : fields) keys.push_back(f.key);
  for (const auto& [key, value] : v->members) {
    const int i = matchFieldKey(key, keys);
    if (i < 0 || value.kind == JsonValue::Kind::Null) continue;
    if (value.kind != JsonValue::Kind::String) return false;
    *fields[static_cast<size_t>(i)].target = value.string;
  }
  return true;
}

}  // namespace tolmere
