/*
 * Decides from the Sec-Fetch-Site, Origin and Host headers whether a browser's request is refused.
 * A request with neither of the first two passes at once; otherwise the Host must be an accepted
 * name, and only then does it matter whether the request is cross-site. The helpers work on views
 * of the caller's header values, and the one lasting state is the machine name, cached on first
 * use.
 */
#include "http/origin.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "http/access.h"

namespace tolmere::http {

namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  // Sizes are compared first because std::equal reads as many characters from b as a has. The
  // casts matter because tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool endsWithIgnoreCase(std::string_view s, std::string_view suffix) {
  // The size check keeps the subtraction from wrapping around when s is the shorter one.
  return s.size() >= suffix.size() && equalsIgnoreCase(s.substr(s.size() - suffix.size()), suffix);
}

// The host of a Host header value, without port or IPv6 brackets.
std::string_view hostName(std::string_view host) {
  // "[::1]:8090" gives "::1". Without a closing bracket the whole value is returned, which then
  // parses as no address.
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    return close == std::string_view::npos ? host : host.substr(1, close - 1);
  }
  const size_t colon = host.rfind(':');
  return colon == std::string_view::npos ? host : host.substr(0, colon);
}

bool isIpLiteral(std::string_view name) {
  // inet_pton needs a terminated string, hence the copy. The buffer fits the larger, 16-byte IPv6
  // address; only the success of parsing is used.
  const std::string s(name);
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// An address involves no name lookup, so DNS rebinding cannot bring a request here under one.
bool isTrustedHost(std::string_view host, std::string_view machineName) {
  std::string_view name = hostName(host);
  // A fully qualified name may end in a dot: "mybox." becomes "mybox". The empty check follows
  // because a host of "." has nothing left.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return false;
  return isIpLiteral(name) || equalsIgnoreCase(name, "localhost") ||
         endsWithIgnoreCase(name, ".localhost") ||
         (!machineName.empty() && equalsIgnoreCase(name, machineName));
}

// host[:port] of an Origin value "scheme://host[:port]".
std::string_view originAuthority(std::string_view origin) {
  // An Origin of "null" has no "://" and gives an empty view, which isCrossSite counts as another
  // site.
  const size_t sep = origin.find("://");
  return sep == std::string_view::npos ? std::string_view{} : origin.substr(sep + 3);
}

bool isCrossSite(const BrowserHeaders& h) {
  if (h.secFetchSite) return *h.secFetchSite != "same-origin" && *h.secFetchSite != "none";
  if (h.origin) {
    const std::string_view authority = originAuthority(*h.origin);
    // Without the empty check, an Origin of "null" would equal an empty Host. The port takes part
    // in the comparison.
    return authority.empty() || !equalsIgnoreCase(authority, h.host);
  }
  return false;
}

}  // namespace

bool refuseBrowserRequest(std::string_view method, std::string_view path, const BrowserHeaders& h,
                          std::string_view machineName) {
  if (!h.secFetchSite && !h.origin) return false;
  // Comes before the open-resource exception, so even "/ui" is refused under a foreign host name.
  if (!isTrustedHost(h.host, machineName)) return true;
  return !isOpenResource(method, path) && isCrossSite(h);
}

const std::string& machineHostName() {
  static const std::string name = [] {
    // The zeroed buffer and the length of one less keep a final NUL even if the name is cut off.
    char buf[256] = {};
    // A failed lookup is cached as an empty name, which isTrustedHost never matches against.
    if (gethostname(buf, sizeof buf - 1) != 0) return std::string();
    return std::string(buf);
  }();
  return name;
}

}  // namespace tolmere::http
