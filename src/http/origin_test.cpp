/*
 * Checks which browser requests are refused, calling refuseBrowserRequest with header values
 * written out in a table. Each row combines a method and path with an optional Sec-Fetch-Site, an
 * optional Origin and a Host, and names the expected decision. The machine name is the same for
 * all rows, and no network or real host name is involved.
 */
#include "http/origin.h"

#include <gtest/gtest.h>

namespace tolmere::http {
namespace {

// Most refusals here come from one of two causes, and a row is most telling when it isolates one.
// The cross-site rows use a local Host, so the Host check passes and the site check decides; the
// rebinding rows look same-origin, so only the Host can refuse them.
TEST(OriginTest, BrowserRequestsFromOtherSitesAreRefused) {
  using O = std::optional<std::string_view>;
  struct Case {
    const char* name;
    std::string_view method, path;
    // {} means the header is absent, which differs from a header that is present but empty:
    // absence of both lets the request through before its Host is looked at.
    O site, origin;
    std::string_view host;
    bool refuse;
  };
  const Case cases[] = {
      {"plain client", "POST", "/soul", {}, {}, "evil.example", false},
      {"plain client read", "GET", "/memories", {}, {}, "evil.example", false},
      {"same-origin post", "POST", "/soul", "same-origin", {}, "localhost:8090", false},
      {"typed into the address bar", "POST", "/soul", "none", {}, "127.0.0.1:8090", false},
      {"cross-site post", "POST", "/soul", "cross-site", {}, "localhost:8090", true},
      {"same-site post", "DELETE", "/memories/x", "same-site", {}, "localhost:8090", true},
      {"cross-site read", "GET", "/memories", "cross-site", {}, "localhost:8090", true},
      {"cross-site search", "GET", "/memories/search", "cross-site", {}, "localhost:8090", true},
      {"same-site read", "GET", "/journal", "same-site", {}, "localhost:8090", true},
      {"cross-site head", "HEAD", "/soul", "cross-site", {}, "localhost:8090", true},
      {"cross-site options", "OPTIONS", "/mcp", "cross-site", {}, "localhost:8090", true},
      {"unknown fetch site", "GET", "/memories", "elsewhere", {}, "localhost:8090", true},
      {"cross-site health", "GET", "/health", "cross-site", {}, "localhost:8090", false},
      {"cross-site page", "GET", "/ui", "cross-site", {}, "localhost:8090", false},
      {"cross-site page file", "HEAD", "/ui/app.js", "cross-site", {}, "localhost:8090", false},
      {"cross-site post to the page", "POST", "/ui", "cross-site", {}, "localhost:8090", true},
      {"cross-site post to health", "POST", "/health", "cross-site", {}, "localhost:8090", true},
      {"a name only beginning as the page", "GET", "/uix", "cross-site", {}, "localhost", true},
      {"origin matches host",
       "POST",
       "/soul",
       {},
       "http://localhost:8090",
       "localhost:8090",
       false},
      {"origin differs", "POST", "/soul", {}, "http://evil.example", "localhost:8090", true},
      {"origin differs, read",
       "GET",
       "/memories",
       {},
       "http://evil.example",
       "localhost:8090",
       true},
      {"origin differs, health",
       "GET",
       "/health",
       {},
       "http://evil.example",
       "localhost:8090",
       false},
      {"origin differs in port",
       "POST",
       "/soul",
       {},
       "http://localhost:3000",
       "localhost:8090",
       true},
      {"origin null", "POST", "/soul", {}, "null", "localhost:8090", true},
      {"origin matches, any case",
       "POST",
       "/soul",
       {},
       "http://LocalHost:8090",
       "localhost:8090",
       false},
      {"fetch metadata wins over origin", "POST", "/soul", "same-origin", "http://x",
       "localhost:8090", false},
      {"rebinding get", "GET", "/memories", "same-origin", {}, "evil.example:8090", true},
      {"rebinding with origin",
       "GET",
       "/memories",
       {},
       "http://evil.example:8090",
       "evil.example:8090",
       true},
      {"ipv4 literal", "GET", "/memories", "same-origin", {}, "192.168.1.5:8090", false},
      {"ipv6 literal", "POST", "/soul", "same-origin", {}, "[::1]:8090", false},
      {"dot localhost", "POST", "/soul", "same-origin", {}, "app.localhost:8090", false},
      {"machine name", "POST", "/soul", "same-origin", {}, "MyBox:8090", false},
      {"machine name with trailing dot", "GET", "/soul", "none", {}, "mybox.", false},
      {"empty host", "GET", "/soul", "none", {}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The braces fill BrowserHeaders in member order. The first two members have the same type, so
    // swapping them would still compile and test the wrong header. The fixed name "mybox" keeps
    // results independent of the machine running the test: "MyBox:8090" loses its port and then
    // matches regardless of case.
    EXPECT_EQ(refuseBrowserRequest(c.method, c.path, {c.site, c.origin, c.host}, "mybox"),
              c.refuse);
  }
}

}  // namespace
}  // namespace tolmere::http
