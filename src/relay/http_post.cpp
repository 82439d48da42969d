#include "relay/http_post.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tolmere::relay {

namespace {

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A connected socket, or -1 with *error set.
int connectTo(const HttpUrl& url, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(url.host.c_str(), url.port.c_str(), &hints, &found); rc != 0) {
    *error = ::gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  for (const addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      *error = std::strerror(errno);
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  return fd;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads more bytes into buf; false at the end of the stream or on an error.
bool readMore(int fd, std::string& buf) {
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

// Parses the status line and headers of head into reply; the body length
// from Content-Length, or nullopt when the reply is framed by the close.
bool parseHead(std::string_view head, HttpReply& reply, std::optional<size_t>& length) {
  const size_t lineEnd = head.find("\r\n");
  const std::string_view status = head.substr(0, lineEnd);
  if (!status.starts_with("HTTP/1.") || status.size() < 12 || !allDigits(status.substr(9, 3))) {
    return false;
  }
  reply.status = std::atoi(std::string(status.substr(9, 3)).c_str());
  size_t pos = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(pos, end - pos);
    pos = end + 2;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = lowerAscii(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (name == "content-type") reply.contentType = std::string(value);
    if (name == "content-length") {
      if (!allDigits(value) || value.size() > 12) return false;
      length = std::strtoull(std::string(value).c_str(), nullptr, 10);
    }
    if (name == "transfer-encoding") return false;  // the service never chunks
  }
  return true;
}

std::optional<HttpReply> exchange(int fd, const HttpUrl& url, std::string_view body,
                                  std::string* error) {
  const std::string host =
      url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  std::string request = "POST " + url.path + " HTTP/1.1\r\nHost: " + host + ":" + url.port +
                        "\r\nContent-Type: application/json\r\n"
                        "Accept: application/json, text/event-stream\r\n"
                        "Content-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  request.append(body);
  if (!sendAll(fd, request)) {
    *error = "the connection was closed while sending";
    return std::nullopt;
  }
  std::string buf;
  size_t headEnd;
  while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!readMore(fd, buf)) {
      *error = buf.empty() ? "the connection was closed without a reply" : "malformed reply";
      return std::nullopt;
    }
  }
  HttpReply reply;
  std::optional<size_t> length;
  if (!parseHead(std::string_view(buf).substr(0, headEnd), reply, length)) {
    *error = "malformed reply";
    return std::nullopt;
  }
  const size_t start = headEnd + 4;
  while (!length || buf.size() - start < *length) {
    if (!readMore(fd, buf)) break;
  }
  if (length && buf.size() - start < *length) {
    *error = "the reply was cut short";
    return std::nullopt;
  }
  reply.body = buf.substr(start, length.value_or(std::string::npos));
  return reply;
}

}  // namespace

std::optional<HttpUrl> parseHttpUrl(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size() || lowerAscii(url.substr(0, kScheme.size())) != kScheme) {
    return std::nullopt;
  }
  url.remove_prefix(kScheme.size());
  const size_t slash = url.find('/');
  const std::string_view authority = url.substr(0, slash);
  HttpUrl out;
  out.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  std::string_view host = authority;
  std::string_view port = "80";
  if (authority.starts_with('[')) {  // [IPv6]:port
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return std::nullopt;
      port = rest.substr(1);
    }
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || !allDigits(port) || port.size() > 5) return std::nullopt;
  out.host = std::string(host);
  out.port = std::string(port);
  return out;
}

std::optional<HttpReply> postJson(const HttpUrl& url, std::string_view body, std::string* error) {
  const int fd = connectTo(url, error);
  if (fd < 0) return std::nullopt;
  auto reply = exchange(fd, url, body, error);
  ::close(fd);
  return reply;
}

}  // namespace tolmere::relay
