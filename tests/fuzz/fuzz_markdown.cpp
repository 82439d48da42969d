// The Markdown renderer, on the input and on the input repeated past two
// pieces (so that short inputs also reach the piece cutter at every offset).
// Checks: the HTML is valid UTF-8 and holds no tag outside the Markdown
// vocabulary; rendering returns (libFuzzer's -timeout catches a hang).
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "base/text.h"
#include "markdown/markdown.h"

namespace {

void check(const std::string& html) {
  static const std::set<std::string, std::less<>> tags = {
      "p",   "em",         "strong", "a",     "img",   "code", "pre", "h1", "h2",
      "h3",  "h4",         "h5",     "h6",    "ul",    "ol",   "li",  "br", "hr",
      "del", "blockquote", "table",  "thead", "tbody", "tr",   "th",  "td", "input"};
  for (size_t i = 0; i < html.size();) {
    int len = 0;
    if (tolmere::decodeUtf8(html, i, &len) == char32_t(-1)) std::abort();
    i += len;
  }
  for (size_t at = html.find('<'); at != std::string::npos; at = html.find('<', at + 1)) {
    if (html.compare(at, 4, "<!--") == 0) continue;
    size_t j = at + 1 + (at + 1 < html.size() && html[at + 1] == '/');
    const size_t start = j;
    while (j < html.size() && std::isalnum(static_cast<unsigned char>(html[j]))) ++j;
    if (!tags.contains(std::string_view(html).substr(start, j - start))) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(tolmere::renderMarkdown(text));
  if (size == 0 || size > tolmere::kMarkdownPieceLimit) return 0;
  std::string longer;
  while (longer.size() <= 2 * tolmere::kMarkdownPieceLimit) longer += text;
  check(tolmere::renderMarkdown(longer));
  return 0;
}
