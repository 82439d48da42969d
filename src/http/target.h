// Request-target handling: splitting path and query, percent-decoding the
// path, and path cleaning. Pure functions; no I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolmere::http {

struct Target {
  enum class Form { Path, Asterisk, Invalid };
  Form form = Form::Invalid;
  std::string path;      // decoded
  std::string rawQuery;  // after '?', undecoded
  bool hasQuery = false;
};

// Splits a raw request target: "*", an origin-form path, or an absolute-form
// URL whose scheme and authority are dropped. For CONNECT an authority-form
// target ("host:port") is a Path form with an empty path. A malformed percent
// escape in the path, or any other shape, is Invalid.
Target parseTarget(std::string_view raw, bool isConnect);

// Percent-decodes a path ('+' stays); nullopt on a malformed escape.
std::optional<std::string> decodePath(std::string_view raw);

// The cleaned form of a path: a leading '/', repeated slashes collapsed, "."
// elements dropped, ".." removing the element before it (never above the
// root), and a trailing slash kept.
std::string cleanPath(std::string_view p);

// The path escaped for a Location header: bytes outside the unreserved and
// path sub-delimiter sets become %XX.
std::string escapePath(std::string_view p);

}  // namespace tolmere::http
