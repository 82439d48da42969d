// The relay's HTTP client, which tolmere's command line uses too: one
// request per connection over plain POSIX sockets, HTTP/1.1 with "Connection: close". Reads a reply
// framed by Content-Length, by chunked transfer coding or by the end of the connection, so that a
// proxy in front of the service works as well as the service itself.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
  std::string body;  // without transfer coding
};

struct PostOptions {
  // For the whole exchange: connecting, sending and the complete reply.
  std::chrono::milliseconds timeout{60'000};
  // Sent as "Authorization: Bearer <token>" when not empty; the caller
  // guarantees it holds no control characters.
  std::string token;
  // When >= 0, the exchange is abandoned as soon as this descriptor reports
  // a hang-up or an error (the relay's output, once nobody reads it).
  int abandonOn = -1;
  // More request header fields; the caller guarantees names and values hold
  // no control characters.
  std::vector<std::pair<std::string, std::string>> headers;
};

struct PostError {
  enum Kind {
    kCannotConnect,  // no connection: refused, unreachable, name not found
    kTimedOut,       // no complete reply within the timeout
    kNoReply,        // the connection ended before a byte of the reply
    kBrokenReply,    // the connection ended or was reset within the reply
    kMalformed,      // bytes that are not an HTTP/1.x reply
    kAbandoned,      // PostOptions::abandonOn reported a hang-up
  };
  Kind kind = kCannotConnect;
  std::string detail;  // what failed, e.g. "Connection refused", "bad chunk size"
};

// One request: the method, the request target (path and query), the
// Content-Type ("" sends none), the Accept value and the body (sent with a
// Content-Length unless a GET has none).
struct HttpRequest {
  std::string method;
  std::string target;
  std::string contentType;
  std::string accept;
  std::string_view body;
};

// Sends request to url's host and reads the reply, as postJson.
std::optional<HttpReply> sendRequest(const HttpUrl& url, const HttpRequest& request,
                                     const PostOptions& options, PostError* error);

// POSTs body as application/json to url and reads the reply. Interim 1xx
// replies are skipped. A reply the service sends before it has read the
// whole body (413) is still read. Returns the reply, or nullopt with
// *error set. Never blocks past options.timeout.
std::optional<HttpReply> postJson(const HttpUrl& url, std::string_view body,
                                  const PostOptions& options, PostError* error);

}  // namespace tolmere::relay
