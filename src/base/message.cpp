/*
 * Implements percent coding, query-string lookup and the plain-text error reply. The query
 * functions share forEachQueryValue, which walks the raw query, decodes each key and hands the
 * decoded values of matching pairs to a callback; one caller keeps the first value and the other
 * collects them all. A failed decode is a nullopt, which the walk treats as a pair to skip.
 */
#include "base/message.h"

#include <optional>

namespace tolmere {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+' && plusAsSpace) {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must lie inside s: for "%4", i + 2 is 2 and so is the size, and decoding
      // fails.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // %2B gives 2 * 16 + 11 = 43, the plus sign.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string percentEncode(std::string_view s, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    // Where char is signed, 0xC3 would be negative and give a bad index; unsigned, its high half
    // is 12.
    const unsigned char u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || keep.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

Response errorReply(std::string_view message, int status) {
  Response r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"},
               {"X-Content-Type-Options", "nosniff"}};
  r.body.reserve(message.size() + 1);
  r.body.append(message);
  r.body.push_back('\n');
  return r;
}

namespace {

// Calls visit(value) for each value of key, in order (findQueryParam's rules).
template <class Visit>
void forEachQueryValue(std::string_view rawQuery, std::string_view key, Visit visit) {
  while (!rawQuery.empty()) {
    const size_t amp = rawQuery.find('&');
    const std::string_view pair = rawQuery.substr(0, amp);
    // Advances before the checks below, so a skipped pair cannot stall the loop.
    rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // The split comes before decoding, so an escaped %3D or %26 stays part of its key or value.
    const size_t eq = pair.find('=');
    const auto k = percentDecode(pair.substr(0, eq), true);
    if (!k || *k != key) continue;
    auto v = percentDecode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1),
                           true);
    if (v) visit(std::move(*v));
  }
}

}  // namespace

std::string queryParam(std::string_view rawQuery, std::string_view key) {
  return findQueryParam(rawQuery, key).value_or(std::string());
}

std::optional<std::string> findQueryParam(std::string_view rawQuery, std::string_view key) {
  std::optional<std::string> found;
  forEachQueryValue(rawQuery, key, [&](std::string v) {
    // The first value that decodes wins: q=%zz&q=ok gives ok.
    if (!found) found = std::move(v);
  });
  return found;
}

std::vector<std::string> queryParams(std::string_view rawQuery, std::string_view key) {
  std::vector<std::string> out;
  forEachQueryValue(rawQuery, key, [&](std::string v) { out.push_back(std::move(v)); });
  return out;
}

}  // namespace tolmere
