#include "base/text.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

namespace tolmere {

char32_t decodeUtf8(std::string_view s, size_t i, int* len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  *len = 1;
  if (c < 0x80) return c;
  int n;
  char32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return static_cast<char32_t>(-1);
  }
  if (i + n > s.size()) return static_cast<char32_t>(-1);
  for (int k = 1; k < n; ++k) {
    const unsigned char cc = b(i + k);
    if ((cc & 0xC0) != 0x80) return static_cast<char32_t>(-1);
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Reject overlong forms, surrogates and values past U+10FFFF.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return static_cast<char32_t>(-1);
  }
  *len = n;
  return cp;
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool isUnicodeSpace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool isAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

namespace {

constexpr char32_t kReplacement = 0xFFFD;

template <class Map>
std::string mapCodePoints(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(map(c)));
      ++i;
      continue;
    }
    int len;
    const char32_t cp = decodeUtf8(s, i, &len);
    appendUtf8(out, cp == static_cast<char32_t>(-1) ? kReplacement : map(cp));
    i += len;
  }
  return out;
}

}  // namespace

std::string toLower(std::string_view s) {
  return mapCodePoints(s, [](char32_t c) -> char32_t {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
  });
}

namespace {

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

}  // namespace

bool lowerContains(std::string_view text, std::string_view lowered) {
  if (lowered.empty()) return true;
  if (!isAscii(text)) return toLower(text).find(lowered) != std::string::npos;
  // Lower-cased ASCII text is ASCII: a needle with other bytes never occurs.
  if (lowered.size() > text.size()) return false;
  const size_t last = text.size() - lowered.size();
  // Candidates are the places of the first byte in either case, each found
  // with memchr (a byte with no upper case is looked for once).
  const char lo = lowered[0];
  // No lower-cased byte is an upper-case letter.
  if (lo >= 'A' && lo <= 'Z') return false;
  const char up = lo >= 'a' && lo <= 'z' ? static_cast<char>(lo - 'a' + 'A') : lo;
  const char* data = text.data();
  auto next = [&](char c, size_t from) {
    if (from > last) return last + 1;
    const void* p = std::memchr(data + from, c, last + 1 - from);
    return p ? static_cast<size_t>(static_cast<const char*>(p) - data) : last + 1;
  };
  size_t nextLo = next(lo, 0);
  size_t nextUp = up == lo ? last + 1 : next(up, 0);
  while (true) {
    const size_t i = std::min(nextLo, nextUp);
    if (i > last) return false;
    size_t k = 1;
    while (k < lowered.size() && asciiLower(data[i + k]) == lowered[k]) ++k;
    if (k == lowered.size()) return true;
    if (i == nextLo) nextLo = next(lo, i + 1);
    if (i == nextUp) nextUp = next(up, i + 1);
  }
}

namespace {

// The S rows of CaseFolding.txt (Unicode 15.0, as utf8proc 2.8): the simple
// folding of the code points whose full folding has more than one code
// point. Sorted by the first member.
constexpr std::pair<char32_t, char32_t> kSimpleOnlyFolds[] = {
    {0x1E9E, 0x00DF}, {0x1F88, 0x1F80}, {0x1F89, 0x1F81}, {0x1F8A, 0x1F82}, {0x1F8B, 0x1F83},
    {0x1F8C, 0x1F84}, {0x1F8D, 0x1F85}, {0x1F8E, 0x1F86}, {0x1F8F, 0x1F87}, {0x1F98, 0x1F90},
    {0x1F99, 0x1F91}, {0x1F9A, 0x1F92}, {0x1F9B, 0x1F93}, {0x1F9C, 0x1F94}, {0x1F9D, 0x1F95},
    {0x1F9E, 0x1F96}, {0x1F9F, 0x1F97}, {0x1FA8, 0x1FA0}, {0x1FA9, 0x1FA1}, {0x1FAA, 0x1FA2},
    {0x1FAB, 0x1FA3}, {0x1FAC, 0x1FA4}, {0x1FAD, 0x1FA5}, {0x1FAE, 0x1FA6}, {0x1FAF, 0x1FA7},
    {0x1FBC, 0x1FB3}, {0x1FCC, 0x1FC3}, {0x1FFC, 0x1FF3},
};

}  // namespace

// utf8proc gives the full folding (the C and F rows): one code point there
// is a C row, the simple folding itself. Several are an F row, whose simple
// folding is an S row or, without one, the code point itself (U+0130, U+00DF).
char32_t simpleCaseFold(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  const auto* end = std::end(kSimpleOnlyFolds);
  const auto* it = std::lower_bound(std::begin(kSimpleOnlyFolds), end, c,
                                    [](const auto& row, char32_t key) { return row.first < key; });
  if (it != end && it->first == c) return it->second;
  utf8proc_int32_t full[4];
  int boundclass = 0;
  const utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), full, 4,
                                                     UTF8PROC_CASEFOLD, &boundclass);
  return n == 1 ? static_cast<char32_t>(full[0]) : c;
}

std::string foldCase(std::string_view s) { return mapCodePoints(s, simpleCaseFold); }

namespace {

// Length of the White_Space code point starting at s[i], or 0.
int spaceAt(std::string_view s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return isUnicodeSpace(c) ? 1 : 0;
  int len;
  const char32_t cp = decodeUtf8(s, i, &len);
  return (cp != static_cast<char32_t>(-1) && isUnicodeSpace(cp)) ? len : 0;
}

// Length of the White_Space code point ending just before s[end], or 0.
int spaceBefore(std::string_view s, size_t end) {
  for (int n = 1; n <= 3 && static_cast<size_t>(n) <= end; ++n) {
    const int len = spaceAt(s, end - n);
    if (len == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    const int n = spaceAt(s, begin);
    if (n == 0) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    const int n = spaceBefore(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> splitSpace(std::string_view s) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  size_t start = std::string_view::npos;
  while (i < s.size()) {
    const int n = spaceAt(s, i);
    if (n > 0) {
      if (start != std::string_view::npos) {
        fields.push_back(s.substr(start, i - start));
        start = std::string_view::npos;
      }
      i += n;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos) fields.push_back(s.substr(start));
  return fields;
}

}  // namespace tolmere
