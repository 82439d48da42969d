/*
 * Turns the raw target of a request line into a form, a decoded path and an undecoded query, and
 * offers cleaning and escaping of paths as separate steps. Parsing cuts off scheme and authority
 * first, then the query, and decodes only what remains. It does not clean the path, so a caller
 * that wants "." and ".." resolved calls cleanPath on the result.
 */
#include "http/target.h"

#include <vector>

#include "base/message.h"

namespace tolmere::http {

namespace {

// Length of an absolute-form prefix "scheme://authority", or 0.
size_t absolutePrefix(std::string_view raw) {
  const size_t sep = raw.find("://");
  if (sep == std::string_view::npos || sep == 0) return 0;
  for (size_t i = 0; i < sep; ++i) {
    const char c = raw[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return 0;
  }
  const size_t end = raw.find_first_of("/?", sep + 3);
  return end == std::string_view::npos ? raw.size() : end;
}

}  // namespace

std::optional<std::string> decodePath(std::string_view raw) { return percentDecode(raw, false); }

Target parseTarget(std::string_view raw, bool isConnect) {
  Target t;
  if (raw == "*") {
    t.form = Target::Form::Asterisk;
    return t;
  }
  if (isConnect && !raw.empty() && raw.front() != '/' && absolutePrefix(raw) == 0) {
    // Authority form: names a host, not a path.
    t.form = Target::Form::Path;
    return t;
  }
  if (const size_t prefix = absolutePrefix(raw); prefix > 0) {
    // What is left may be empty or start with '?', which yields a Path form with an empty path.
    raw.remove_prefix(prefix);
  } else if (raw.empty() || raw.front() != '/') {
    return t;
  }
  // Split before decoding, so that an escaped "%3F" stays part of the path.
  const size_t q = raw.find('?');
  if (q != std::string_view::npos) {
    t.hasQuery = true;
    t.rawQuery = std::string(raw.substr(q + 1));
    raw = raw.substr(0, q);
  }
  auto path = decodePath(raw);
  if (!path) return t;
  t.path = std::move(*path);
  t.form = Target::Form::Path;
  return t;
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  size_t i = 0;
  // Runs once more at i == p.size() when p ends in '/'; that empty element is skipped.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view elem = p.substr(i, j - i);
    if (elem == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!elem.empty() && elem != ".") {
      parts.push_back(elem);
    }
    i = j + 1;
  }
  std::string out;
  out.reserve(p.size() + 1);
  for (const auto& e : parts) {
    out.push_back('/');
    out.append(e);
  }
  if (out.empty()) return "/";
  // Looks at the input's last character: "/a/b/.." gives "/a", but "/a/b/../" gives "/a/".
  if (p.back() == '/') out.push_back('/');
  return out;
}

std::string escapePath(std::string_view p) { return percentEncode(p, "/:@!$&'()*+,;="); }

}  // namespace tolmere::http
