// UTF-8 text helpers. All lengths are in bytes; invalid UTF-8 never fails.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolmere {

// Decodes one code point at s[i]. On success stores its length in *len and
// returns it; on an invalid or truncated sequence returns -1 with *len = 1.
char32_t decodeUtf8(std::string_view s, size_t i, int* len);
// Appends the UTF-8 form of c.
void appendUtf8(std::string& out, char32_t c);

// True for the Unicode White_Space property.
bool isUnicodeSpace(char32_t c);

// Simple (one-to-one) lower-case mapping per code point. Each byte that is
// not part of valid UTF-8 becomes U+FFFD, so the result is always valid.
std::string toLower(std::string_view s);
// Whether toLower(text) contains `lowered` (a text already lower-cased).
// ASCII text is compared byte by byte without building its lower-cased copy;
// other text goes through toLower, so the answer is always the same.
bool lowerContains(std::string_view text, std::string_view lowered);
// Unicode simple case folding of one code point: the C and S rows of
// CaseFolding.txt, itself where it has none. U+212A KELVIN SIGN folds to
// "k" and U+017F LONG S to "s"; U+0130 and U+0131 (Turkic and full folding
// only) stay as they are.
char32_t simpleCaseFold(char32_t c);
// simpleCaseFold per code point. Invalid bytes as toLower.
std::string foldCase(std::string_view s);

// s without leading and trailing White_Space.
std::string_view trimSpace(std::string_view s);
// The non-empty fields of s between runs of White_Space.
std::vector<std::string_view> splitSpace(std::string_view s);

// True when s is entirely ASCII.
bool isAscii(std::string_view s);

}  // namespace tolmere
