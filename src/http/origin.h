// Refusal of requests a web browser sends on behalf of another site: a page
// the user visits must not be able to read or write their memory (reads are
// journaled, so even a read it cannot see has an effect), nor reach it
// through a host name it controls (DNS rebinding).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolmere::http {

struct BrowserHeaders {
  std::optional<std::string_view> secFetchSite;
  std::optional<std::string_view> origin;
  std::string_view host;
};

// True when the request must be refused:
// - any request carrying Origin or Sec-Fetch-Site (so sent by a browser)
//   whose Host is neither an IP literal, "localhost" or a name ending in
//   ".localhost", nor machineName;
// - any other request whose Sec-Fetch-Site is neither "same-origin" nor
//   "none" ("same-site" too: another port of the same host is same-site),
//   or, without Sec-Fetch-Site, whose Origin's host[:port] differs from
//   Host; whatever its method, except GET and HEAD of an open resource
//   (isOpenResource in http/access.h, path as routed), so that a link from
//   another site still opens the page.
// Requests with neither header (curl, scripts, AI tools) are never refused.
bool refuseBrowserRequest(std::string_view method, std::string_view path, const BrowserHeaders& h,
                          std::string_view machineName);

// This machine's host name, looked up once.
const std::string& machineHostName();

}  // namespace tolmere::http
