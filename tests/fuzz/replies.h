// What a server wrote on one connection, split into its replies, for the
// checks of the fuzz targets that drive the transport.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

struct WireReply {
  int status = 0;
  std::string_view head;  // status line and fields, without the blank line
  std::string_view body;

  // The value of a field as the transport writes it ("Name: value"), or "".
  std::string_view field(std::string_view name) const {
    const std::string key = "\r\n" + std::string(name) + ": ";
    const size_t at = head.find(key);
    if (at == std::string_view::npos) return {};
    const std::string_view rest = head.substr(at + key.size());
    return rest.substr(0, rest.find("\r\n"));
  }
};

// The replies, in order; nullopt unless out is a sequence of whole replies,
// each a status line, fields, and as many body bytes as its Content-Length
// says (none for an interim 1xx). A reply to HEAD has no body, so input
// holding HEAD requests cannot be split this way.
inline std::optional<std::vector<WireReply>> splitReplies(std::string_view out) {
  std::vector<WireReply> list;
  while (!out.empty()) {
    if (!out.starts_with("HTTP/1.1 ") && !out.starts_with("HTTP/1.0 ")) return std::nullopt;
    const size_t end = out.find("\r\n\r\n");
    if (end == std::string_view::npos || end < 12) return std::nullopt;
    WireReply r;
    r.head = out.substr(0, end);
    r.status = std::atoi(std::string(out.substr(9, 3)).c_str());
    if (r.status < 100 || r.status > 599) return std::nullopt;
    out.remove_prefix(end + 4);
    if (r.status >= 200) {
      const std::string_view length = r.field("Content-Length");
      if (length.empty()) return std::nullopt;
      const size_t n = std::strtoull(std::string(length).c_str(), nullptr, 10);
      if (n > out.size()) return std::nullopt;
      r.body = out.substr(0, n);
      out.remove_prefix(n);
    }
    list.push_back(r);
  }
  return list;
}

}  // namespace fuzz
