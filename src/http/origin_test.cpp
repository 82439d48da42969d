#include "http/origin.h"

#include <gtest/gtest.h>

namespace tolmere::http {
namespace {

TEST(OriginTest, BrowserRequestsFromOtherSitesAreRefused) {
  using O = std::optional<std::string_view>;
  struct Case {
    const char* name;
    std::string_view method;
    O site, origin;
    std::string_view host;
    bool refuse;
  };
  const Case cases[] = {
      {"plain client", "POST", {}, {}, "evil.example", false},
      {"same-origin post", "POST", "same-origin", {}, "localhost:8090", false},
      {"typed into the address bar", "POST", "none", {}, "127.0.0.1:8090", false},
      {"cross-site post", "POST", "cross-site", {}, "localhost:8090", true},
      {"same-site post", "DELETE", "same-site", {}, "localhost:8090", true},
      {"cross-site get reads nothing secret", "GET", "cross-site", {}, "localhost:8090", false},
      {"cross-site options", "OPTIONS", "cross-site", {}, "localhost:8090", false},
      {"origin matches host", "POST", {}, "http://localhost:8090", "localhost:8090", false},
      {"origin differs", "POST", {}, "http://evil.example", "localhost:8090", true},
      {"origin differs in port", "POST", {}, "http://localhost:3000", "localhost:8090", true},
      {"origin null", "POST", {}, "null", "localhost:8090", true},
      {"origin matches, any case", "POST", {}, "http://LocalHost:8090", "localhost:8090", false},
      {"fetch metadata wins over origin", "POST", "same-origin", "http://x", "localhost:8090", false},
      {"rebinding get", "GET", "same-origin", {}, "evil.example:8090", true},
      {"rebinding with origin", "GET", {}, "http://evil.example:8090", "evil.example:8090", true},
      {"ipv4 literal", "GET", "same-origin", {}, "192.168.1.5:8090", false},
      {"ipv6 literal", "POST", "same-origin", {}, "[::1]:8090", false},
      {"dot localhost", "POST", "same-origin", {}, "app.localhost:8090", false},
      {"machine name", "POST", "same-origin", {}, "MyBox:8090", false},
      {"machine name with trailing dot", "GET", "none", {}, "mybox.", false},
      {"empty host", "GET", "none", {}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refuseBrowserRequest(c.method, {c.site, c.origin, c.host}, "mybox"), c.refuse);
  }
}

}  // namespace
}  // namespace tolmere::http
