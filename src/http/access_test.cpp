/*
 * Checks which requests pass the bearer-token gate by calling requestAuthorized directly, with no
 * server or socket. One table gives each case its method, decoded path, Authorization values,
 * configured token and expected answer, and a single loop runs the rows. No row depends on
 * another, so covering a new case means adding a row.
 */
#include "http/access.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace tolmere::http {
namespace {

// With a token configured, a row passes in one of two ways: GET or HEAD of an open path, or a
// single matching credential. Near misses sit beside both, such as "/uix" next to "/ui", and
// "s3cre" and "s3cretx" next to "s3cret". The method "get" is refused while the scheme "bEARER" is
// accepted: letter case counts in the one and not in the other.
TEST(AccessTest, BearerTokenGuardsEverythingButTheHealthCheckAndThePage) {
  using V = std::vector<std::string_view>;
  struct Case {
    const char* name;
    std::string_view method, path;
    // One element per Authorization field. Two elements are refused even when both are right, so
    // the answer never hangs on which one is looked at.
    V authorization;
    std::string_view token;
    bool allowed;
  };
  // The NUL rows give their lengths because a view built from a bare literal ends at the first
  // NUL. "Bearer a\0b" is 7 + 3 = 10 characters and the token is 3. The last row differs only
  // after the NUL, so a comparison stopping there would accept it.
  const Case cases[] = {
      {"no token configured", "POST", "/soul", {}, "", true},
      {"no token configured, any header", "POST", "/soul", {"Basic x"}, "", true},
      {"health get", "GET", "/health", {}, "s3cret", true},
      {"health head", "HEAD", "/health", {}, "s3cret", true},
      {"health with a wrong token", "GET", "/health", {"Bearer nope"}, "s3cret", true},
      {"health post", "POST", "/health", {}, "s3cret", false},
      {"health, other case of method", "get", "/health", {}, "s3cret", false},
      {"below health", "GET", "/health/", {}, "s3cret", false},
      {"page get", "GET", "/ui", {}, "s3cret", true},
      {"page file head", "HEAD", "/ui/app.js", {}, "s3cret", true},
      {"page post", "POST", "/ui", {}, "s3cret", false},
      {"page file delete", "DELETE", "/ui/app.js", {}, "s3cret", false},
      {"beside the page", "GET", "/uix", {}, "s3cret", false},
      {"page name below another path", "GET", "/memories/ui", {}, "s3cret", false},
      {"missing", "GET", "/memories", {}, "s3cret", false},
      {"right", "GET", "/memories", {"Bearer s3cret"}, "s3cret", true},
      {"scheme in other case", "POST", "/mcp", {"bEARER s3cret"}, "s3cret", true},
      {"several spaces", "POST", "/mcp", {"Bearer   s3cret"}, "s3cret", true},
      {"wrong", "GET", "/memories", {"Bearer s3creT"}, "s3cret", false},
      {"prefix of the token", "GET", "/memories", {"Bearer s3cre"}, "s3cret", false},
      {"token with more", "GET", "/memories", {"Bearer s3cretx"}, "s3cret", false},
      {"token then space", "GET", "/memories", {"Bearer s3cret extra"}, "s3cret", false},
      {"empty credentials", "GET", "/memories", {"Bearer "}, "s3cret", false},
      {"scheme alone", "GET", "/memories", {"Bearer"}, "s3cret", false},
      {"no space after scheme", "GET", "/memories", {"Bearers3cret"}, "s3cret", false},
      {"tab after scheme", "GET", "/memories", {"Bearer\ts3cret"}, "s3cret", false},
      {"other scheme", "GET", "/memories", {"Basic s3cret"}, "s3cret", false},
      {"bare token", "GET", "/memories", {"s3cret"}, "s3cret", false},
      {"two fields, both right",
       "GET",
       "/memories",
       {"Bearer s3cret", "Bearer s3cret"},
       "s3cret",
       false},
      {"two fields, one right", "GET", "/memories", {"Bearer x", "Bearer s3cret"}, "s3cret", false},
      {"no path (asterisk or invalid target)", "OPTIONS", "", {}, "s3cret", false},
      {"token with NUL",
       "GET",
       "/x",
       {std::string_view("Bearer a\0b", 10)},
       std::string_view("a\0b", 3),
       true},
      {"NUL cuts nothing short",
       "GET",
       "/x",
       {std::string_view("Bearer a\0c", 10)},
       std::string_view("a\0b", 3),
       false},
  };
  for (const Case& c : cases) {
    // All rows share one assertion, so a failure needs the row's name to be traced back to its
    // case.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(requestAuthorized(c.method, c.path, c.authorization, c.token), c.allowed);
  }
}

}  // namespace
}  // namespace tolmere::http
