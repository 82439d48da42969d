#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <cstdint>

#include "base/json.h"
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

// Stops the parser from a handler: the handler returns false with ec set.
bool stop(json::error_code& ec) {
  ec = json::error::exception;
  return false;
}

// The limits and the callbacks basic_parser wants of every handler that do
// nothing here.
struct HandlerBase {
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

// SAX handler that assembles a JsonValue. Open containers live on an explicit
// stack, each with the key under which it joins its parent object once
// closed. With a key filter, members of the top-level object whose key is
// not kept are skipped: their values, however deep, are counted through
// skipDepth_ and never stored.
class ValueBuilder : public HandlerBase {
 public:
  ValueBuilder(size_t maxValues, const std::vector<std::string_view>* keep)
      : maxValues_(maxValues), keep_(keep) {}

  std::optional<JsonValue> result;

  bool on_array_begin(json::error_code& ec) { return open(JsonValue::Kind::Array, ec); }
  bool on_array_end(std::size_t, json::error_code&) { return close(); }
  bool on_object_begin(json::error_code& ec) { return open(JsonValue::Kind::Object, ec); }
  bool on_object_end(std::size_t, json::error_code&) { return close(); }

  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    if (!skipping()) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
    if (skipped()) return true;
    text_.append(s.data(), s.size());
    JsonValue v;
    v.kind = JsonValue::Kind::String;
    v.string = toValidUtf8(std::move(text_));
    text_.clear();
    return add(std::move(v), ec);
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (skipDepth_ == 0) text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (skipDepth_ > 0) return true;
    text_.append(s.data(), s.size());
    key_ = toValidUtf8(std::move(text_));
    text_.clear();
    if (keep_ && open_.size() == 1 &&
        std::find(keep_->begin(), keep_->end(), key_) == keep_->end()) {
      skipNext_ = true;
      key_.clear();
    }
    return true;
  }

  bool on_number_part(json::string_view s, json::error_code&) {
    if (!skipping()) text_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view s, json::error_code& ec) {
    return number(static_cast<double>(i), s, ec);
  }
  bool on_uint64(std::uint64_t u, json::string_view s, json::error_code& ec) {
    return number(static_cast<double>(u), s, ec);
  }
  bool on_double(double d, json::string_view s, json::error_code& ec) { return number(d, s, ec); }

  bool on_bool(bool b, json::error_code& ec) {
    if (skipped()) return true;
    JsonValue v;
    v.kind = JsonValue::Kind::Bool;
    v.boolean = b;
    return add(std::move(v), ec);
  }
  bool on_null(json::error_code& ec) { return skipped() || add(JsonValue{}, ec); }

 private:
  struct Frame {
    JsonValue value;
    std::string key;
  };

  // Whether the value being read is not stored.
  bool skipping() const { return skipDepth_ > 0 || skipNext_; }
  // For a scalar: whether it is not stored; ends the skip of a member value.
  bool skipped() {
    if (skipDepth_ > 0) return true;
    return std::exchange(skipNext_, false);
  }

  // Every value, container or scalar, is counted once when it starts.
  bool charge(json::error_code& ec) { return ++values_ <= maxValues_ || stop(ec); }

  bool number(double d, json::string_view last, json::error_code& ec) {
    if (skipped()) return true;
    text_.append(last.data(), last.size());
    JsonValue v;
    v.kind = JsonValue::Kind::Number;
    v.number = d;
    v.text = std::move(text_);
    text_.clear();
    return add(std::move(v), ec);
  }

  bool open(JsonValue::Kind kind, json::error_code& ec) {
    if (skipping()) {
      skipNext_ = false;
      ++skipDepth_;
      return true;
    }
    if (!charge(ec)) return false;
    Frame f{JsonValue{}, std::move(key_)};
    f.value.kind = kind;
    open_.push_back(std::move(f));
    return true;
  }

  bool close() {
    if (skipDepth_ > 0) {
      --skipDepth_;
      return true;
    }
    Frame f = std::move(open_.back());
    open_.pop_back();
    key_ = std::move(f.key);
    return attach(std::move(f.value));
  }

  bool add(JsonValue v, json::error_code& ec) { return charge(ec) && attach(std::move(v)); }

  bool attach(JsonValue v) {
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

  const size_t maxValues_;
  const std::vector<std::string_view>* const keep_;  // null: keep every member
  size_t values_ = 0;
  std::vector<Frame> open_;
  std::string key_;        // key of the next member of the innermost object
  std::string text_;       // string, key or number literal being assembled from parts
  bool skipNext_ = false;  // the next value is a skipped member's
  int skipDepth_ = 0;      // open containers inside a skipped member's value
};

// The field a member key selects: exact match first, then simple case
// folding; fields are folded once, not per member.
class FieldMatcher {
 public:
  explicit FieldMatcher(const std::vector<StringField>& fields) {
    for (const StringField& f : fields) {
      keys_.push_back(f.key);
      folded_.push_back(foldCase(f.key));
    }
  }

  int match(std::string_view key) const {
    for (size_t i = 0; i < keys_.size(); ++i) {
      if (keys_[i] == key) return static_cast<int>(i);
    }
    const std::string folded = foldCase(key);
    for (size_t i = 0; i < folded_.size(); ++i) {
      if (folded_[i] == folded) return static_cast<int>(i);
    }
    return -1;
  }

 private:
  std::vector<std::string_view> keys_;
  std::vector<std::string> folded_;
};

// SAX handler of decodeStringFields. It stores only the key of the current
// top-level member and the latest string of each field; everything else is
// checked by the parser and dropped. A wrong top-level value or a matched
// member of the wrong type stops the parse at once.
class FieldDecoder : public HandlerBase {
 public:
  explicit FieldDecoder(const std::vector<StringField>& fields)
      : matcher_(fields), values_(fields.size()) {}

  // The decoded value of each field, when a member set it.
  std::vector<std::optional<std::string>>& values() { return values_; }

  bool on_object_begin(json::error_code& ec) { return open(true, ec); }
  bool on_object_end(std::size_t, json::error_code&) { return close(); }
  bool on_array_begin(json::error_code& ec) { return open(false, ec); }
  bool on_array_end(std::size_t, json::error_code&) { return close(); }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ == 1) text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ != 1) return true;
    text_.append(s.data(), s.size());
    field_ = matcher_.match(toValidUtf8(std::move(text_)));
    text_.clear();
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    if (collecting()) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
    if (depth_ == 0) return stop(ec);
    if (!collecting()) return true;
    text_.append(s.data(), s.size());
    values_[static_cast<size_t>(field_)] = toValidUtf8(std::move(text_));
    text_.clear();
    return true;
  }

  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code& ec) { return scalar(ec); }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code& ec) { return scalar(ec); }
  bool on_double(double, json::string_view, json::error_code& ec) { return scalar(ec); }
  bool on_bool(bool, json::error_code& ec) { return scalar(ec); }
  bool on_null(json::error_code&) { return true; }

 private:
  // Whether the string being read is the value of a matched member.
  bool collecting() const { return depth_ == 1 && field_ >= 0; }
  // Whether a value other than a string or null may stand here: only nested
  // in, or as the value of, a member that matches no field.
  bool mayIgnore() const { return depth_ > 1 || (depth_ == 1 && field_ < 0); }

  bool scalar(json::error_code& ec) { return mayIgnore() || stop(ec); }

  bool open(bool object, json::error_code& ec) {
    if (depth_ == 0 ? !object : !mayIgnore()) return stop(ec);
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  const FieldMatcher matcher_;
  std::vector<std::optional<std::string>> values_;
  int depth_ = 0;     // open containers; the top-level object is depth 1
  int field_ = -1;    // field of the current top-level member, or -1
  std::string text_;  // top-level key or matched string being assembled
};

json::parse_options parseOptions() {
  json::parse_options opt;
  opt.max_depth = kJsonMaxDepth;
  opt.allow_invalid_utf8 = true;
  return opt;
}

// Runs parser over text; whether it read one complete value (the whole text
// unless firstValueOnly) without a handler stopping it.
template <class Handler>
bool parseWith(json::basic_parser<Handler>& parser, std::string_view text, bool firstValueOnly) {
  json::error_code ec;
  const size_t n = parser.write_some(false, text.data(), text.size(), ec);
  if (ec || !parser.done()) return false;
  return firstValueOnly || n == text.size();
}

std::optional<JsonValue> buildJson(std::string_view text, bool firstValueOnly,
                                   const std::vector<std::string_view>* keep) {
  json::basic_parser<ValueBuilder> parser(parseOptions(), jsonValueBudget(text.size()), keep);
  if (!parseWith(parser, text, firstValueOnly)) return std::nullopt;
  return std::move(parser.handler().result);
}

}  // namespace

JsonValue::JsonValue() = default;

size_t jsonValueBudget(size_t textSize) { return std::min(kJsonMaxValues, 16384 + textSize / 8); }

std::optional<JsonValue> parseJson(std::string_view text, bool firstValueOnly) {
  return buildJson(text, firstValueOnly, nullptr);
}

std::optional<JsonValue> parseJsonMembers(std::string_view text, bool firstValueOnly,
                                          const std::vector<std::string_view>& keys) {
  return buildJson(text, firstValueOnly, &keys);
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
  json::basic_parser<FieldDecoder> parser(parseOptions(), fields);
  if (!parseWith(parser, body, true)) return false;
  std::vector<std::optional<std::string>>& values = parser.handler().values();
  for (size_t i = 0; i < fields.size(); ++i) {
    if (values[i]) *fields[i].target = std::move(*values[i]);
  }
  return true;
}

}  // namespace tolmere
