// The request a handler reads and the response it returns. Handlers never
// see the transport.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/completion.h"

namespace tolmere {

struct Request {
  std::string method;    // the token exactly as sent ("GET", "get", "FOO")
  std::string path;      // decoded and cleaned path, as routed
  std::string rawQuery;  // the query string after '?', undecoded
  std::string body;
  // The header section's fields in the order received: each name as sent
  // and its value without surrounding whitespace. Trailer fields of a
  // chunked body are not among them.
  std::vector<std::pair<std::string, std::string>> headers{};

  // The value of the first field whose name equals name, ignoring ASCII
  // letter case; nullopt when there is none. The view lives as long as
  // headers is unchanged.
  std::optional<std::string_view> header(std::string_view name) const {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    for (const auto& [n, v] : headers) {
      if (n.size() != name.size()) continue;
      size_t i = 0;
      while (i < n.size() && lower(n[i]) == lower(name[i])) ++i;
      if (i == n.size()) return std::string_view(v);
    }
    return std::nullopt;
  }
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body sent instead of `body`: an encoding shared with other
  // replies, so that a large cached reply is not copied for each request.
  std::shared_ptr<const std::string> sharedBody;
  // When set, the reply goes out only once this completes (work the reply
  // reports, finished on another thread); the connection waits without
  // holding a thread.
  std::shared_ptr<Completion> sendAfter;

  // The body as sent.
  std::string_view text() const { return sharedBody ? std::string_view(*sharedBody) : body; }
};

// The error reply: Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", body the message and a newline.
Response errorReply(std::string_view message, int status);

// Decodes %XX escapes (and '+' as a space when plusAsSpace); nullopt on a
// malformed escape.
std::optional<std::string> percentDecode(std::string_view s, bool plusAsSpace);

// Every byte but the URI's unreserved characters (letters, digits, "-._~")
// and those in keep as %XX, upper-case hex: a path segment or query value
// as sent.
std::string percentEncode(std::string_view s, std::string_view keep = {});

// The first value of key in a query string: pairs split at '&', key and
// value at the first '=', '+' is a space and %XX escapes are decoded; a pair
// holding ';' or a malformed escape is skipped. "" when absent.
std::string queryParam(std::string_view rawQuery, std::string_view key);
// The same, but nullopt when no pair has that key ("?key" alone gives "").
std::optional<std::string> findQueryParam(std::string_view rawQuery, std::string_view key);
// Every value of key, in order.
std::vector<std::string> queryParams(std::string_view rawQuery, std::string_view key);

}  // namespace tolmere
