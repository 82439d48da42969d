/*
 * Table-driven checks of the UTF-8 helpers, from decoding one code point up to case mapping,
 * searching, trimming and splitting. The string functions rest on decodeUtf8, so its rule that an
 * invalid sequence counts as one byte shows up again in their expected results. Two tests go
 * beyond fixed tables: simple case folding is compared with the system's Unicode data, and
 * lowerContains with a plain search of the lower-cased text.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace tolmere {
namespace {

// char32_t is unsigned, so -1 becomes a value far above U+10FFFF that no real code point can
// equal.
constexpr char32_t kInvalid = static_cast<char32_t>(-1);

TEST(TextTest, DecodeUtf8) {
  struct Case {
    const char* name;
    std::string in;
    size_t at;
    char32_t want;
    int wantLen;
  };
  // Valid and invalid cases meet at the limits: E0 A0 80 is U+0800, the lowest three-byte form,
  // while E0 9F BF would give 0x7FF and is overlong. Likewise F4 8F BF BF is U+10FFFF and F4 90 80
  // 80 would be 0x110000. An invalid sequence has length 1 even when more bytes were examined, so
  // a caller can still find the valid character that follows a broken lead.
  const Case cases[] = {
      {"ascii", "A", 0, U'A', 1},
      {"two bytes", "\xC3\xA9", 0, 0xE9, 2},
      {"three bytes", "\xE2\x82\xAC", 0, 0x20AC, 3},
      {"four bytes", "\xF0\x9F\x98\x80", 0, 0x1F600, 4},
      {"at an offset", "a\xE2\x82\xAC", 1, 0x20AC, 3},
      {"lowest three-byte", "\xE0\xA0\x80", 0, 0x800, 3},
      {"lowest four-byte", "\xF0\x90\x80\x80", 0, 0x10000, 4},
      {"highest code point", "\xF4\x8F\xBF\xBF", 0, 0x10FFFF, 4},
      {"just below surrogates", "\xED\x9F\xBF", 0, 0xD7FF, 3},
      {"just above surrogates", "\xEE\x80\x80", 0, 0xE000, 3},
      {"overlong two-byte C0", "\xC0\xAF", 0, kInvalid, 1},
      {"overlong two-byte C1", "\xC1\xBF", 0, kInvalid, 1},
      {"overlong three-byte", "\xE0\x9F\xBF", 0, kInvalid, 1},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", 0, kInvalid, 1},
      {"high surrogate", "\xED\xA0\x80", 0, kInvalid, 1},
      {"low surrogate", "\xED\xBF\xBF", 0, kInvalid, 1},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 0, kInvalid, 1},
      {"lead byte F5", "\xF5\x80\x80\x80", 0, kInvalid, 1},
      {"byte FF", "\xFF", 0, kInvalid, 1},
      {"lone continuation", "\x80", 0, kInvalid, 1},
      {"truncated two-byte", "\xC3", 0, kInvalid, 1},
      {"truncated three-byte", "\xE2\x82", 0, kInvalid, 1},
      {"truncated four-byte", "\xF0\x9F\x98", 0, kInvalid, 1},
      {"ascii where continuation due", "\xC3\x41", 0, kInvalid, 1},
      {"new lead where continuation due", "\xE2\x82\xE2\x82\xAC", 0, kInvalid, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Not a possible length, so a decoder that leaves len unset fails the check.
    int len = -7;
    EXPECT_EQ(decodeUtf8(c.in, c.at, &len), c.want);
    EXPECT_EQ(len, c.wantLen);
  }
}

TEST(TextTest, IsUnicodeSpace) {
  struct Case {
    char32_t c;
    bool want;
  };
  // Ranges are probed on both sides of their edges, such as U+1FFF and U+2000, or U+200A and
  // U+200B. The zero-width U+200B, U+2060 and U+FEFF lack the White_Space property.
  const Case cases[] = {
      {0x08, false},   {0x09, true},    {0x0D, true},   {0x0E, false},  {0x1C, false},
      {0x20, true},    {0x84, false},   {0x85, true},   {0xA0, true},   {0x1680, true},
      {0x180E, false}, {0x1FFF, false}, {0x2000, true}, {0x200A, true}, {0x200B, false},
      {0x2028, true},  {0x2029, true},  {0x202F, true}, {0x205F, true}, {0x2060, false},
      {0x3000, true},  {0xFEFF, false},
  };
  for (const Case& c : cases) {
    // The cast prints the code point as a number; C++20 deletes the insertion of a char32_t into a
    // char stream.
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<uint32_t>(c.c));
    EXPECT_EQ(isUnicodeSpace(c.c), c.want);
  }
}

TEST(TextTest, ToLower) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // The mapping looks at one code point at a time, so a sigma at the end of a word does not become
  // the final form. The ASCII case includes the neighbours of both letter ranges: '@' and '['
  // around A-Z, '`' and '{' around a-z. Bad bytes are replaced singly: E2 82 gives two U+FFFD, six
  // bytes from two, so the result can be longer than the input.
  const Case cases[] = {
      {"ascii", "Hello WORLD @[`{ 09", "hello world @[`{ 09"},
      {"latin-1 A umlaut", "\u00C4PFEL", "\u00E4pfel"},
      {"greek sigma, no final form", "\u03A3\u0391\u03A3", "\u03C3\u03B1\u03C3"},
      {"dotted capital I", "\u0130x", "ix"},
      {"kelvin sign", "\u212A", "k"},
      {"capital sharp s", "\u1E9E", "\u00DF"},
      {"long s is already lower", "\u017F", "\u017F"},
      {"uncased kept", "\u65E5\U0001F600", "\u65E5\U0001F600"},
      {"stray byte", "A\xFF!", "a\uFFFD!"},
      {"truncated sequence, one per byte", "\xE2\x82", "\uFFFD\uFFFD"},
      {"surrogate, one per byte", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"overlong", "\xC0\xAF", "\uFFFD\uFFFD"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toLower(c.in), c.want);
  }
}

TEST(TextTest, FoldCase) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Folding is not lower-casing: long s and final sigma change here though they are already lower
  // case, U+0130 stays where toLower gives "i", and Cherokee folds towards the capitals. A code
  // point whose full folding has several code points, such as U+FB06, stays unless
  // kSimpleOnlyFolds lists it, as it does U+1E9E.
  const Case cases[] = {
      {"ascii", "NaMe", "name"},
      {"kelvin sign", "\u212A", "k"},
      {"long s", "\u017F", "s"},
      {"sharp s stays (full folding only)", "Stra\u00DFe", "stra\u00DFe"},
      {"capital sharp s", "\u1E9E", "\u00DF"},
      {"capital I with dot stays (full and Turkic only)", "\u0130", "\u0130"},
      {"dotless i stays (no folding)", "\u0131", "\u0131"},
      {"capital I is not Turkic", "I", "i"},
      {"final sigma", "\u03C2", "\u03C3"},
      {"capital sigma", "\u03A3", "\u03C3"},
      {"capital theta symbol", "\u03F4", "\u03B8"},
      {"long s with dot above", "\u1E9B", "\u1E61"},
      {"ypogegrammeni", "\u0345", "\u03B9"},
      {"prosgegrammeni capital", "\u1F88", "\u1F80"},
      {"alpha with prosgegrammeni", "\u1FBC", "\u1FB3"},
      {"iota with dialytika and oxia stays", "\u1FD3", "\u1FD3"},
      {"ligature st stays", "\uFB06", "\uFB06"},
      {"Cherokee small folds to capital", "\uAB70", "\u13A0"},
      {"Cherokee capital stays", "\u13A0", "\u13A0"},
      {"rounded ve", "\u1C80", "\u0432"},
      {"A umlaut", "\u00C4", "\u00E4"},
      {"Deseret", "\U00010400", "\U00010428"},
      {"invalid bytes", "\xC0K", "\uFFFDk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(foldCase(c.in), c.want);
  }
}

// Every code point against the C and S rows of the Unicode data the system
// ships (Debian's unicode-data, installed by scripts/bootstrap).
TEST(TextTest, SimpleCaseFoldIsTheCAndSRowsOfCaseFolding) {
  // The table behind simpleCaseFold follows Unicode 15.0, so installed data of another version may
  // disagree with it.
  std::ifstream in("/usr/share/unicode/CaseFolding.txt");
  ASSERT_TRUE(in) << "unicode-data is not installed";
  std::map<char32_t, char32_t> rows;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // For "0041; C; 0061; # ..." a is 4 and b is 7, which makes the status "C"; stoul then reads
    // 0061 and stops at the next semicolon, giving the row 0x41 to 0x61.
    const size_t a = line.find("; "), b = line.find("; ", a + 2);
    const std::string status = line.substr(a + 2, b - a - 2);
    if (status != "C" && status != "S") continue;
    rows[std::stoul(line.substr(0, a), nullptr, 16)] = std::stoul(line.substr(b + 2), nullptr, 16);
  }
  // A code point without a row is expected to fold to itself, so a badly parsed file would
  // otherwise put the blame on simpleCaseFold.
  ASSERT_GT(rows.size(), 1400u);
  int wrong = 0;
  // Ends after ten mismatches to keep the output of a broad failure readable.
  for (char32_t c = 0; c <= 0x10FFFF && wrong < 10; ++c) {
    const auto row = rows.find(c);
    const char32_t want = row == rows.end() ? c : row->second;
    if (simpleCaseFold(c) != want) {
      ++wrong;
      ADD_FAILURE() << std::hex << "U+" << static_cast<uint32_t>(c) << " folds to U+"
                    << static_cast<uint32_t>(simpleCaseFold(c)) << ", not U+"
                    << static_cast<uint32_t>(want);
    }
  }
}

// lowerContains must answer exactly what searching toLower(text) answers.
TEST(TextTest, LowerContains) {
  struct Case {
    const char* name;
    std::string text;
    std::string query;
    bool want;
  };
  // The ASCII cases aim at the two-way search for the first byte. In "PpPpPLan pLAN" the starts 0
  // to 3 fail on their second byte and start 4 matches. In "xxxP" the last possible start for "pq"
  // is 2, so the P at 3 must not be tried. For "-2" the first byte has no other case and is
  // searched for once.
  const Case cases[] = {
      {"empty query", "", "", true},
      {"ascii, other case", "Launch PLAN", "plan", true},
      {"ascii query in capitals", "launch plan", "PLAN", true},
      {"ascii, absent", "launch plan", "plant", false},
      {"query longer than text", "ab", "abc", false},
      {"match at the end", "xxAB", "ab", true},
      {"partial match then match", "aab", "ab", true},
      {"kelvin sign lowers to k", "\u212Aelvin", "kelvin", true},
      {"dotted capital I lowers to i", "\u0130stanbul", "istanbul", true},
      {"non-ascii query in ascii text", "cafe", "caf\u00E9", false},
      {"non-ascii query, other case", "CAF\u00C9", "caf\u00E9", true},
      {"invalid byte becomes U+FFFD", "a\xFF", "a\uFFFD", true},
      {"invalid byte before a letter", "A\xFF!", "a\uFFFD!", true},
      {"invalid byte, other query", "a\xFF", "ab", false},
      {"space", "a b", " ", true},
      {"first byte in both cases, match after", "PpPpPLan pLAN", "plan", true},
      {"first byte in both cases, no match", "PpPpP", "pq", false},
      {"first byte only past the last start", "xxxP", "pq", false},
      {"first byte not a letter", "x-1 -2", "-2", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string lowered = toLower(c.query);
    EXPECT_EQ(lowerContains(c.text, lowered), c.want);
    // For text that is not ASCII lowerContains takes this same route, so there only the want
    // column is an independent check.
    const bool slow = toLower(c.text).find(lowered) != std::string::npos;
    EXPECT_EQ(lowerContains(c.text, lowered), slow);
  }
  // A query that is not lower-cased is never found in a lower-cased text.
  EXPECT_FALSE(lowerContains("Apple", "Apple"));
}

TEST(TextTest, TrimSpace) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Trimming from the end must recognise whole characters, not bytes that could be the tail of
  // one. In "a\xE2\xE2\x80\xA8" the last three bytes are U+2028 and go, while the lone E2 before
  // them stays; a single A0 or C2 is likewise kept, being only half of a no-break space.
  const Case cases[] = {
      {"empty", "", ""},
      {"only spaces", " \t\n", ""},
      {"ascii controls", "\t\n\v\f\r a b \r\n", "a b"},
      {"no-break space", "\u00A0x\u00A0", "x"},
      {"line separator and ideographic space", "\u2028x\u3000", "x"},
      {"next line", "\u0085x\u0085", "x"},
      {"rest of the set", "\u1680\u2000\u200A\u2029\u202F\u205Fx\u205F", "x"},
      {"zero width space is not space", "\u200Bx\u200B", "\u200Bx\u200B"},
      {"interior kept", " a\u00A0 b ", "a\u00A0 b"},
      {"stray byte between spaces", " \xFF ", "\xFF"},
      {"lead byte of NBSP before a space", "\xC2 ", "\xC2"},
      {"tail byte of NBSP after a space", " \xA0", "\xA0"},
      {"tail of U+2028 alone", "x\x80\xA8", "x\x80\xA8"},
      {"invalid lead before U+2028", "a\xE2\xE2\x80\xA8", "a\xE2"},
      {"invalid lead before NEL", "\xC2\xC2\x85", "\xC2"},
      {"truncated sequence at the end", "x \xE2\x80", "x \xE2\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trimSpace(c.in), c.want);
  }
}

TEST(TextTest, SplitSpace) {
  struct Case {
    const char* name;
    std::string in;
    std::vector<std::string> want;
  };
  // splitSpace steps one byte at a time through anything that is not a space, so multibyte fields
  // must survive being entered in the middle. In "x\xE2\xE2\x80\xA8y" the first E2 is invalid and
  // joins the field, and the separator is found at the next byte.
  const Case cases[] = {
      {"empty", "", {}},
      {"only spaces", " \u3000 ", {}},
      {"ascii", " a  b\tc\n", {"a", "b", "c"}},
      {"unicode separators", "a\u00A0\u00A0b\u3000c\u2028", {"a", "b", "c"}},
      {"next line", "a\u0085b", {"a", "b"}},
      {"zero width space joins", "a\u200Bb c", {"a\u200Bb", "c"}},
      {"multibyte fields", "\u00E9 \u00FC\u4E00", {"\u00E9", "\u00FC\u4E00"}},
      {"invalid bytes next to spaces", "\xFF a\xC2 b", {"\xFF", "a\xC2", "b"}},
      {"truncated sequence before a space", "\xE2\x80 x", {"\xE2\x80", "x"}},
      {"invalid lead before U+2028", "x\xE2\xE2\x80\xA8y", {"x\xE2", "y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string_view> got = splitSpace(c.in);
    // The fields are views into c.in; they are copied to strings because vectors of different
    // element types cannot be compared.
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.want);
  }
}

}  // namespace
}  // namespace tolmere
