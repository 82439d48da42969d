// The request a handler reads and the response it returns. Handlers never
// see the transport.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolmere {

struct Request {
  std::string method;    // the token exactly as sent ("GET", "get", "FOO")
  std::string path;      // decoded and cleaned path, as routed
  std::string rawQuery;  // the query string after '?', undecoded
  std::string body;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body sent instead of `body`: an encoding shared with other
  // replies, so that a large cached reply is not copied for each request.
  std::shared_ptr<const std::string> sharedBody;

  // The body as sent.
  std::string_view text() const { return sharedBody ? std::string_view(*sharedBody) : body; }
};

// The error reply: Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", body the message and a newline.
Response errorReply(std::string_view message, int status);

// Decodes %XX escapes (and '+' as a space when plusAsSpace); nullopt on a
// malformed escape.
std::optional<std::string> percentDecode(std::string_view s, bool plusAsSpace);

// The first value of key in a query string: pairs split at '&', key and
// value at the first '=', '+' is a space and %XX escapes are decoded; a pair
// holding ';' or a malformed escape is skipped. "" when absent.
std::string queryParam(std::string_view rawQuery, std::string_view key);

}  // namespace tolmere
