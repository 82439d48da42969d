// The relay's HTTP client: one POST per connection over plain POSIX sockets,
// HTTP/1.1 with Content-Length framing and "Connection: close". Enough for
// the service's /mcp, which answers with a Content-Length body.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolmere::relay {

struct HttpUrl {
  std::string host;  // a name or an IPv4 address, or an IPv6 address without brackets
  std::string port;  // "80" when the URL names none
  std::string path;  // begins with '/'
};

// Parses "http://host[:port][/path]". nullopt for another scheme, an empty
// host or a port that is not a number.
std::optional<HttpUrl> parseHttpUrl(std::string_view url);

struct HttpReply {
  int status = 0;
  std::string contentType;
  std::string body;
};

// POSTs body as application/json to url. On success the reply; on failure
// nullopt and *error says what failed ("connection refused", "malformed
// reply", ...). Blocks until the service answers or closes.
std::optional<HttpReply> postJson(const HttpUrl& url, std::string_view body, std::string* error);

}  // namespace tolmere::relay
