// The analyzer of ranked search, used alike for the memories' text and for
// queries: the text is split into words, each word is case-folded (Unicode
// simple case folding) and reduced to its stem by a Snowball stemmer, so
// that "Deploying", "deployment" and "deploys" are one term.
//
// A word is a run of characters between White_Space and dash or connector
// punctuation (Unicode Pd and Pc: '-', '_', em dash, ...), with other
// punctuation (the rest of Unicode P*: '.', ',', ':', '(', '"', ...)
// stripped from both of its ends; a run of punctuation alone is no word.
// Invalid UTF-8 bytes count as word characters.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace tolmere {

// --- Word splitting

enum class CharKind : unsigned char { word, space, split, edge };

// The kind of a (valid) code point.
CharKind charKind(char32_t c);
// The kind of every ASCII character.
const std::array<CharKind, 128>& asciiCharKinds();

// Calls f(begin, end) for each word of text, in order, with byte offsets.
template <class F>
void scanWords(std::string_view text, F&& f) {
  const auto& ascii = asciiCharKinds();
  size_t begin = std::string_view::npos;  // start of the current run
  size_t lastWordEnd = 0;                 // end of its last word character
  for (size_t i = 0; i < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    int len = 1;
    CharKind kind;
    if (b < 0x80) {
      kind = ascii[b];
    } else {
      const char32_t c = decodeUtf8(text, i, &len);
      kind = c == static_cast<char32_t>(-1) ? CharKind::word : charKind(c);
    }
    switch (kind) {
      case CharKind::space:
      case CharKind::split:
        if (begin != std::string_view::npos && lastWordEnd > begin) f(begin, lastWordEnd);
        begin = std::string_view::npos;
        break;
      case CharKind::edge:
        break;  // kept inside a word, dropped at its ends
      case CharKind::word:
        if (begin == std::string_view::npos) begin = i;
        lastWordEnd = i + static_cast<size_t>(len);
        break;
    }
    i += static_cast<size_t>(len);
  }
  if (begin != std::string_view::npos && lastWordEnd > begin) f(begin, lastWordEnd);
}

// --- Stemming language

// The language the analyzer stems for: a Snowball algorithm name
// ("english", "french", "german", ...) or "none" (no stemming). English
// unless set.
inline constexpr std::string_view kDefaultLanguage = "english";
inline constexpr std::string_view kNoStemming = "none";

// Sets the stemming language of every thread's analyzer. Returns false, and
// changes nothing, when there is no Snowball stemmer of that name. Set it
// before serving: terms made under one language do not match another's.
bool setStemmingLanguage(std::string_view language);
std::string stemmingLanguage();
// The names setStemmingLanguage takes, "none" included.
std::vector<std::string> stemmingLanguages();

// --- Terms

// Words longer than this many bytes are folded but not stemmed.
inline constexpr size_t kMaxStemmedBytes = 128;

// The term of one word: folded, then stemmed.
std::string termOf(std::string_view word);

// Calls f(begin, end, term) for each word of text, in order.
template <class F>
void forEachTerm(std::string_view text, F&& f) {
  scanWords(text, [&](size_t b, size_t e) { f(b, e, termOf(text.substr(b, e - b))); });
}

// The distinct terms of a query, in order of first appearance, at most
// kMaxQueryTerms of them (the words past that are ignored).
inline constexpr size_t kMaxQueryTerms = 64;
std::vector<std::string> queryTerms(std::string_view query);

}  // namespace tolmere
