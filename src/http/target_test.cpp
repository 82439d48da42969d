/*
 * Checks target parsing, path cleaning and escaping through tables of inputs and expected results,
 * with each row traced so that a failure names it. A last test runs every byte value through
 * escaping and decoding to show that the two undo each other.
 */
#include "http/target.h"

#include <gtest/gtest.h>

#include <string>

namespace tolmere::http {
namespace {

TEST(TargetTest, CleanPath) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Pins down the edges: ".." at the root has nothing to remove, a relative path gains a leading
  // slash, and names that merely begin with dots, such as "..." or "..b", are ordinary elements.
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"/a//b", "/a/b"},
      {"/./a", "/a"},
      {"/a/../../b", "/b"},
      {"/a/b/", "/a/b/"},
      {"/a/./", "/a/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/../", "/"},
      {"a/b", "/a/b"},
      {"/..", "/"},
      {"/.", "/"},
      {"/a/.../b", "/a/.../b"},
      {"/.a/..b", "/.a/..b"},
      {"/memories//x", "/memories/x"},
      {"/memories/./x", "/memories/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.in + "\"");
    EXPECT_EQ(cleanPath(c.in), c.want);
  }
}

TEST(TargetTest, ParseTarget) {
  using Form = Target::Form;
  struct Case {
    const char* name;
    std::string raw;
    bool isConnect;
    Form form;
    // A std::string rather than a C string, so that the NUL row can give its length of 4 and keep
    // the bytes after the NUL.
    std::string path;
    bool hasQuery;
    std::string rawQuery;
  };
  // The rows with "host:443" differ only in isConnect: the same text is an authority for CONNECT
  // and Invalid otherwise. The "%zz" rows show that a bad escape matters in the path but not in
  // the query.
  const Case cases[] = {
      {"asterisk", "*", false, Form::Asterisk, "", false, ""},
      {"path and query", "/p?q", false, Form::Path, "/p", true, "q"},
      {"empty query", "/p?", false, Form::Path, "/p", true, ""},
      {"no query", "/p", false, Form::Path, "/p", false, ""},
      {"second '?' in query", "/p?a=1?b", false, Form::Path, "/p", true, "a=1?b"},
      {"query stays encoded", "/p?x=%zz+1", false, Form::Path, "/p", true, "x=%zz+1"},
      {"absolute form", "http://host:1/p?x", false, Form::Path, "/p", true, "x"},
      {"absolute form without path", "http://host", false, Form::Path, "", false, ""},
      {"absolute form, query only", "http://host?x=1", false, Form::Path, "", true, "x=1"},
      {"URL in query is not absolute form", "/x?u=http://h/y", false, Form::Path, "/x", true,
       "u=http://h/y"},
      {"connect authority", "host:443", true, Form::Path, "", false, ""},
      {"authority without connect", "host:443", false, Form::Invalid, "", false, ""},
      {"empty", "", false, Form::Invalid, "", false, ""},
      {"escaped slash decoded", "/a%2Fb", false, Form::Path, "/a/b", false, ""},
      {"escaped '?' is path", "/a%3Fb?c", false, Form::Path, "/a?b", true, "c"},
      {"plus stays in path", "/a+b", false, Form::Path, "/a+b", false, ""},
      {"bad escape", "/a%zz", false, Form::Invalid, "", false, ""},
      {"short escape", "/a%2", false, Form::Invalid, "", false, ""},
      {"trailing '%'", "/a%", false, Form::Invalid, "", false, ""},
      {"NUL kept", "/a%00b", false, Form::Path, std::string("/a\0b", 4), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Target t = parseTarget(c.raw, c.isConnect);
    EXPECT_EQ(t.form, c.form);
    // Path and query are compared for the Path form only; in the other rows those columns are
    // fillers.
    if (t.form != Form::Path) continue;
    EXPECT_EQ(t.path, c.path);
    EXPECT_EQ(t.hasQuery, c.hasQuery);
    EXPECT_EQ(t.rawQuery, c.rawQuery);
  }
}

TEST(TargetTest, EscapePath) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // '%' itself must be escaped, or "/100%" would not decode again. Bytes above 0x7F are escaped
  // one by one, so U+00E9 becomes its two UTF-8 bytes, %C3%A9.
  const Case cases[] = {
      {"unreserved kept", "/AZaz09-._~", "/AZaz09-._~"},
      {"sub-delimiters kept", "/!$&'()*+,;=:@", "/!$&'()*+,;=:@"},
      {"space", "/a b", "/a%20b"},
      {"CR and LF", "/\r\n", "/%0D%0A"},
      {"percent", "/100%", "/100%25"},
      {"query and fragment marks", "/a?b#c", "/a%3Fb%23c"},
      {"non-ASCII bytes", "/\u00E9\xFF", "/%C3%A9%FF"},
      {"NUL and DEL", std::string("\0\x7f", 2), "%00%7F"},
      {"other ASCII", "\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escapePath(c.in), c.want);
  }
}

TEST(TargetTest, EscapedPathDecodesBack) {
  // Counts in an int, since an unsigned char would wrap at 255 and never end the loop.
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    // The letters around the byte show that neighbours survive: '%' becomes "/x%25y" and must come
    // back as "/x%y".
    const std::string p = "/x" + std::string(1, static_cast<char>(b)) + "y";
    EXPECT_EQ(decodePath(escapePath(p)), p);
  }
}

}  // namespace
}  // namespace tolmere::http
