/*
 * Builds JSON text by appending to a caller's string, compact or indented by two spaces per level.
 * The writer keeps a stack, empty_, whose top tells whether the innermost open container still
 * lacks members; beforeValue() turns that into commas and line breaks ahead of whatever comes
 * next. Nesting is not checked, so callers must pair each begin with its end and follow each key
 * with one value.
 */
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/json.h"
#include "base/text.h"

namespace tolmere {

JsonWriter::JsonWriter(std::string& out, bool indented) : out_(out), indented_(indented) {}

void JsonWriter::beginObject() {
  beforeValue();
  out_ += '{';
  ++depth_;
  empty_.push_back(true);
}

void JsonWriter::endObject() {
  // The depth drops before newline() so that the closing brace aligns with the line that opened
  // the object; an empty object skips the break and comes out as {}.
  --depth_;
  const bool wasEmpty = empty_.back();
  empty_.pop_back();
  if (!wasEmpty) newline();
  out_ += '}';
}

void JsonWriter::beginArray() {
  beforeValue();
  out_ += '[';
  ++depth_;
  empty_.push_back(true);
}

void JsonWriter::endArray() {
  --depth_;
  const bool wasEmpty = empty_.back();
  empty_.pop_back();
  if (!wasEmpty) newline();
  out_ += ']';
}

// The key does the separating for its whole member: beforeValue() adds comma and line here, then
// afterKey_ makes the value's own beforeValue() add nothing.
void JsonWriter::key(std::string_view k) {
  beforeValue();
  appendJsonString(out_, k);
  out_ += indented_ ? ": " : ":";
  afterKey_ = true;
}

void JsonWriter::string(std::string_view s) {
  beforeValue();
  appendJsonString(out_, s);
}

void JsonWriter::number(double d) {
  beforeValue();
  appendJsonNumber(out_, d);
}

void JsonWriter::rawNumber(std::string_view literal) {
  beforeValue();
  out_.append(literal);
}

void JsonWriter::rawMembers(std::string_view object) {
  // An empty {} must return before beforeValue(), which would mark the container non-empty and
  // could leave a comma with nothing after it. Longer text must start and end with its braces, as
  // one byte is cut from each end: {"a":1} adds "a":1.
  if (object.size() <= 2) return;
  beforeValue();
  out_.append(object.substr(1, object.size() - 2));
}

void JsonWriter::boolean(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
}

void JsonWriter::null() {
  beforeValue();
  out_ += "null";
}

// A value right after its key continues the key's line; any other member or
// element is separated from its predecessor and starts a new line.
void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  // With no container open this is a top-level value: it takes no separator, and back() on an
  // empty stack is undefined.
  if (empty_.empty()) return;
  if (!empty_.back()) out_ += ',';
  empty_.back() = false;
  newline();
}

void JsonWriter::newline() {
  if (!indented_) return;
  out_ += '\n';
  out_.append(static_cast<size_t>(depth_) * 2, ' ');
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

// ASCII bytes that are written as they are.
constexpr bool isPlainAsciiByte(unsigned char c) {
  // JSON allows <, > and & unescaped; escaping them keeps a string from forming markup when the
  // output is embedded in HTML.
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

constexpr std::array<bool, 256> kPlainAscii = [] {
  std::array<bool, 256> t{};
  for (unsigned c = 0; c < 256; ++c) t[c] = isPlainAsciiByte(static_cast<unsigned char>(c));
  return t;
}();

bool isPlainAscii(unsigned char c) { return kPlainAscii[c]; }

void appendAsciiEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
  }
}

// Appends the non-ASCII sequence at s[i] and returns its length in bytes.
size_t appendNonAscii(std::string& out, std::string_view s, size_t i) {
  int len = 1;
  const char32_t c = decodeUtf8(s, i, &len);
  if (c == static_cast<char32_t>(-1)) {
    // len is 1 here, so each undecodable byte gets its own replacement and decoding resumes at the
    // next byte.
    out += "\\ufffd";
  } else if (c == 0x2028 || c == 0x2029) {
    out += c == 0x2028 ? "\\u2028" : "\\u2029";
  } else {
    out.append(s.substr(i, static_cast<size_t>(len)));
  }
  return static_cast<size_t>(len);
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;
    while (run < s.size() && isPlainAscii(static_cast<unsigned char>(s[run]))) ++run;
    out.append(s.substr(i, run - i));
    i = run;
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      appendAsciiEscape(out, c);
      ++i;
    } else {
      i += appendNonAscii(out, s, i);
    }
  }
  out += '"';
}

namespace {

// The shortest round-trip digits of a finite non-zero |d| and the decimal
// exponent of the first digit: d = 0.D x 10^(exponent + 1).
struct Digits {
  std::string digits;
  int exponent = 0;
};

Digits shortestDigits(double d) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  const std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e = text.find('e');
  Digits out;
  for (char c : text.substr(0, e)) {
    if (c != '.') out.digits += c;
  }
  // 125.0 prints as 1.25e+02, giving digits 125 and exponent 2; atoi accepts the plus sign and the
  // leading zero.
  out.exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  return out;
}

// The exponent places the point: digits 125 with -3 give 0.00125, 12 with 3 gives 1200, 125 with 1
// gives 12.5.
void appendPlainDecimal(std::string& out, const Digits& d) {
  const int n = static_cast<int>(d.digits.size());
  if (d.exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.exponent - 1), '0');
    out += d.digits;
  } else if (d.exponent >= n - 1) {
    out += d.digits;
    out.append(static_cast<size_t>(d.exponent - n + 1), '0');
  } else {
    out.append(d.digits, 0, static_cast<size_t>(d.exponent + 1));
    out += '.';
    out.append(d.digits, static_cast<size_t>(d.exponent + 1));
  }
}

}  // namespace

void appendJsonNumber(std::string& out, double d) {
  // Negative zero also equals 0, hence signbit. Zero must leave here: being below 1e-6, it would
  // otherwise print in exponent form.
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return;
  }
  const double magnitude = std::fabs(d);
  if (magnitude < 1e-6 || magnitude >= 1e21) {
    // to_chars writes at least two exponent digits (1e-07); a negative
    // exponent is written with as few as it needs (1e-7), as JSON encoders
    // commonly do, a positive one as is (1e+21).
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
    const size_t e = text.find("e-0");
    if (e != std::string_view::npos && text.size() == e + 4) {
      out.append(text.substr(0, e + 2));
      out.push_back(text.back());
      return;
    }
    out.append(text);
    return;
  }
  if (d < 0) out += '-';
  appendPlainDecimal(out, shortestDigits(d));
}

std::string encodeStringMap(const std::map<std::string, std::string>& m) {
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  for (const auto& [k, v] : m) w.member(k, v);
  w.endObject();
  return out;
}

}  // namespace tolmere
