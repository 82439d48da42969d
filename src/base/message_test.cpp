/*
 * Pins down query lookup and percent coding with tables of raw input and exact expected output.
 * The query tables name each row in a trace and the round-trip table prints the string involved,
 * so a failure points to its row.
 */
#include "base/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolmere {
namespace {

TEST(QueryTest, QueryParam) {
  // An absent key and an empty value both expect "" here, because queryParam folds the two
  // together; findQueryParam is the call that tells them apart.
  struct Case {
    const char* name;
    std::string query;
    std::string key;
    std::string want;
  };
  // Several rows with a dropped pair carry a second q, which shows that the walk goes on past the
  // bad pair.
  const Case cases[] = {
      {"plus is a space", "q=a+b", "q", "a b"},
      {"escapes decoded", "q=%41%2b%2B%20%c3%A9", "q", "A++ \u00E9"},
      {"value holds '='", "q=a=b", "q", "a=b"},
      {"first value wins", "q=1&q=2", "q", "1"},
      {"pair with ';' dropped", "q=1;x&q=2", "q", "2"},
      {"';' does not split pairs", "x=1;q=2", "q", ""},
      {"malformed escape dropped", "q=%zz&q=ok", "q", "ok"},
      {"short escape dropped", "q=%4&q=ok", "q", "ok"},
      {"trailing '%' dropped", "q=ab%", "q", ""},
      {"malformed escape in key dropped", "q%=1&q=2", "q", "2"},
      {"key without '=' reads empty", "q&q=2", "q", ""},
      {"empty key", "=v&q=1", "", "v"},
      {"empty pairs skipped", "&&q=1&", "q", "1"},
      {"absent", "a=1&qq=2&b=q", "q", ""},
      {"empty query", "", "q", ""},
      {"key is case-sensitive", "Q=1", "q", ""},
      {"escaped key", "%71=1", "q", "1"},
      {"key with plus", "a+b=1", "a b", "1"},
      {"key with escaped space", "a%20b=2", "a b", "2"},
      {"escaped '&' and '=' stay in value", "q=a%26b%3Dc&b=2", "q", "a&b=c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(queryParam(c.query, c.key), c.want);
  }
}

TEST(QueryTest, QueryParams) {
  struct Case {
    const char* name;
    std::string query;
    std::vector<std::string> want;
  };
  // A bare t counts as an empty value, so the second row expects "" between its neighbours.
  const Case cases[] = {
      {"every value in order", "t=b&x=1&t=a&t=b", {"b", "a", "b"}},
      {"decoded; empty kept", "t=a+b&t&t=%41", {"a b", "", "A"}},
      {"malformed and ';' pairs dropped", "t=%zz&t=1;2&t=ok", {"ok"}},
      {"none", "tt=1&x=t", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(queryParams(c.query, "t"), c.want);
  }
}

}  // namespace
// Unreserved characters stay; every other byte, UTF-8 and controls
// included, becomes upper-case %XX, and decoding gives the bytes back.
TEST(QueryTest, PercentEncodeRoundTrips) {
  // The NUL row passes its length explicitly, since a C string would end at the first byte.
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"Az09-._~", "Az09-._~"},
      {"a b+c&d=e/f?g#h%", "a%20b%2Bc%26d%3De%2Ff%3Fg%23h%25"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {std::string("\0\x7F", 2), "%00%7F"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percentEncode(c.in), c.out) << c.in;
    // With nothing in keep, the encoder writes a plus as %2B, so plusAsSpace could be either value
    // here.
    EXPECT_EQ(percentDecode(c.out, false), c.in) << c.out;
  }
}

}  // namespace tolmere
