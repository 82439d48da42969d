/*
 * Picks the first twenty distinct keywords out of free text. Each field between separator bytes is
 * trimmed and lowered before it is tested, so the length, ignored-word and duplicate tests all see
 * the final form. The three-part overload scans the joined text with only the front of a long
 * content, and scans again with all of it when that yields too few.
 */
#include "index/keywords.h"

#include <algorithm>
#include <unordered_set>

#include "base/text.h"

namespace tolmere {
namespace {

constexpr size_t kMaxKeywords = 20;
constexpr size_t kMinKeywordBytes = 3;

const std::unordered_set<std::string_view>& ignoredWords() {
  // The views point at string literals, which live as long as the program. Entries have to be
  // lower case, as words are looked up after lowering.
  static const std::unordered_set<std::string_view> words = {
      "the",     "a",      "an",     "is",    "are",   "was",   "were",    "be",      "been",
      "being",   "have",   "has",    "had",   "do",    "does",  "did",     "will",    "would",
      "could",   "should", "may",    "might", "must",  "shall", "can",     "to",      "of",
      "in",      "for",    "on",     "with",  "at",    "by",    "from",    "as",      "into",
      "through", "during", "before", "after", "above", "below", "between", "and",     "but",
      "or",      "nor",    "not",    "so",    "yet",   "both",  "either",  "neither", "each",
      "every",   "all",    "any",    "few",   "more",  "most",  "other",   "some",    "such",
      "no",      "only",   "own",    "same",  "than",  "too",   "very",    "just",    "because",
      "if",      "when",   "where",  "how",   "what",  "which", "who",     "whom",    "this",
      "that",    "these",  "those",  "i",     "me",    "my",    "we",      "our",     "you",
      "your",    "he",     "him",    "his",   "she",   "her",   "it",      "its",     "they",
      "them",    "their",  "about",  "up",    "out",   "then",
  };
  return words;
}

// All bytes of a multi-byte UTF-8 character are 0x80 or above, so splitting byte by byte never
// cuts one apart.
bool isSeparator(char c) {
  switch (c) {
    case ' ':
    case '\n':
    case '\t':
    case ',':
    case '.':
    case ';':
    case ':':
      return true;
    default:
      return false;
  }
}

// Lower-cases field into out, reusing its storage; ASCII needs no decoding.
void lowerInto(std::string_view field, std::string& out) {
  if (!isAscii(field)) {
    out = toLower(field);
    return;
  }
  out.assign(field);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

bool qualifies(const std::string& word, const std::vector<std::string>& taken) {
  // The length counts bytes, so two accented Latin letters (four bytes) pass and "ab" does not. A
  // field that trimming left empty is dropped here too.
  if (word.size() < kMinKeywordBytes || ignoredWords().contains(word)) return false;
  return std::find(taken.begin(), taken.end(), word) == taken.end();
}

}  // namespace

std::vector<std::string> extractKeywords(std::string_view text) {
  std::vector<std::string> keywords;
  std::string lowered;
  size_t i = 0;
  while (i < text.size() && keywords.size() < kMaxKeywords) {
    while (i < text.size() && isSeparator(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !isSeparator(text[i])) ++i;
    if (i == start) break;
    lowerInto(trimSpace(text.substr(start, i - start)), lowered);
    if (qualifies(lowered, keywords)) keywords.push_back(lowered);
  }
  return keywords;
}

std::vector<std::string> extractKeywords(std::string_view name, std::string_view description,
                                         std::string_view content) {
  constexpr size_t kFirstPart = 2048;
  size_t cut = content.size();
  if (cut > kFirstPart) {
    // Moves the cut on to a separator so that no field is split; without one it reaches the end
    // and the first scan covers everything.
    cut = kFirstPart;
    while (cut < content.size() && !isSeparator(content[cut])) ++cut;
  }
  std::string text;
  text.reserve(name.size() + description.size() + cut + 2);
  text.append(name).append(" ").append(description).append(" ").append(content.substr(0, cut));
  std::vector<std::string> keywords = extractKeywords(text);
  if (keywords.size() >= kMaxKeywords || cut == content.size()) return keywords;
  // The rest begins at the separator where the first part stopped, so this restores the exact
  // joined text; scanning from the start keeps order and duplicates right.
  text.append(content.substr(cut));
  return extractKeywords(text);
}

}  // namespace tolmere
