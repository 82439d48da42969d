#include "markdown/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace tolmere {

namespace {

// Never CMARK_OPT_UNSAFE: without it the renderer drops raw HTML and empties
// dangerous link destinations.
constexpr int kOptions = CMARK_OPT_VALIDATE_UTF8 | CMARK_OPT_FOOTNOTES;

constexpr const char* kExtensions[] = {"table", "strikethrough", "autolink", "tasklist"};

constexpr std::string_view kCutNote =
    "<p><em>The rest of this text is too long to show here.</em></p>\n";

struct ParserFree {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeFree {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};

// The prefix of text that is rendered: all of it, or up to and including
// the last line break within the limit.
std::string_view renderedPart(std::string_view text) {
  if (text.size() <= kMarkdownRenderLimit) return text;
  const size_t cut = text.rfind('\n', kMarkdownRenderLimit - 1);
  return text.substr(0, cut == std::string_view::npos ? 0 : cut + 1);
}

// The fence a line opens or closes: its run of ``` or ~~~ after at most
// three spaces; empty when it has none.
std::string_view fenceOf(std::string_view line) {
  size_t i = 0;
  while (i < 3 && i < line.size() && line[i] == ' ') ++i;
  if (i >= line.size() || (line[i] != '`' && line[i] != '~')) return {};
  size_t j = i;
  while (j < line.size() && line[j] == line[i]) ++j;
  return j - i >= 3 ? line.substr(i, j - i) : std::string_view{};
}

bool isBlank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Where a cut near at keeps whole characters: at itself, or before the lead
// byte of the sequence that at would split. A piece ending in a sequence cut
// short shows as one U+FFFD, so a cut there changes nothing when the byte at
// at could not continue it anyway (stray bytes of invalid UTF-8). The cut
// moves back at most three bytes.
size_t characterBoundary(std::string_view text, size_t at) {
  if (!isContinuation(static_cast<unsigned char>(text[at]))) return at;
  for (size_t back = 1; back <= 3 && back <= at; ++back) {
    const auto b = static_cast<unsigned char>(text[at - back]);
    if (isContinuation(b)) continue;
    const size_t length = b >= 0xF8 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return length > back ? at - back : at;
  }
  return at;
}

// Whether line is a table's delimiter row: cells of dashes with optional
// colons, split by pipes, e.g. "|---|:--:|" or "--- | ---".
bool isDelimiterRow(std::string_view line) {
  bool dash = false, pipe = false;
  for (const char c : line) {
    if (c == '-') {
      dash = true;
    } else if (c == '|') {
      pipe = true;
    } else if (c != ':' && c != ' ' && c != '\t' && c != '\r' && c != '\n') {
      return false;
    }
  }
  return dash && pipe;
}

// The length of the first piece of text (see kMarkdownPieceLimit), never 0. A table
// or fenced block still open at the limit is never cut: the piece then runs
// on to the blank line that ends it (a table ends at a blank line; a fenced
// block at its closing fence), or to the end of the text. Otherwise no more
// than a piece's worth of bytes is looked at.
size_t firstPiece(std::string_view text) {
  if (text.size() <= kMarkdownPieceLimit) return text.size();
  std::string_view fence;  // the open fence, if any
  std::string_view previous;
  bool table = false;  // inside a table (its delimiter row was seen)
  size_t afterBlank = 0, afterLine = 0;
  for (size_t at = 0; at < text.size();) {
    // Past the limit only an open table or fence is followed further.
    const std::string_view scope =
        fence.empty() && !table ? text.substr(0, kMarkdownPieceLimit + 1) : text;
    const size_t nl = scope.find('\n', at);
    const size_t end = nl == std::string_view::npos ? scope.size() : nl + 1;
    if (end > kMarkdownPieceLimit) {
      if (afterBlank) return afterBlank;
      if (fence.empty() && !table) break;
    }
    const std::string_view line = text.substr(at, end - at);
    const std::string_view f = fenceOf(line);
    if (fence.empty() && !f.empty()) {
      fence = f;
    } else if (!fence.empty() && f.size() >= fence.size() && f[0] == fence[0] &&
               isBlank(line.substr(f.data() - line.data() + f.size()))) {
      fence = {};
      if (end > kMarkdownPieceLimit) return end;
    } else if (fence.empty() && isBlank(line)) {
      table = false;
      afterBlank = end;
    } else if (fence.empty() && !table && isDelimiterRow(line) &&
               previous.find('|') != std::string_view::npos) {
      table = true;
    }
    if (end <= kMarkdownPieceLimit) afterLine = end;
    previous = line;
    at = end;
  }
  if (afterBlank) return afterBlank;
  if (fence.empty() && !table && afterLine) return afterLine;
  if (!fence.empty() || table) return text.size();
  return characterBoundary(text, kMarkdownPieceLimit);
}

void renderPiece(std::string_view piece, std::string& out) {
  std::unique_ptr<cmark_parser, ParserFree> parser(cmark_parser_new(kOptions));
  for (const char* name : kExtensions) {
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) {
      cmark_parser_attach_syntax_extension(parser.get(), ext);
    }
  }
  cmark_parser_feed(parser.get(), piece.data(), piece.size());
  std::unique_ptr<cmark_node, NodeFree> doc(cmark_parser_finish(parser.get()));
  char* html =
      cmark_render_html(doc.get(), kOptions, cmark_parser_get_syntax_extensions(parser.get()));
  out += html;
  cmark_get_default_mem_allocator()->free(html);
}

// Whether text defines a footnote: a line that starts "[^label]:".
bool hasFootnoteDefinition(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    const size_t nl = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, nl - at);
    if (line.starts_with("[^") && line.find("]:") != std::string_view::npos) return true;
    at = nl + 1;
  }
  return false;
}

}  // namespace

std::string renderMarkdown(std::string_view text) {
  // The extension registry is global and filled without a lock.
  static std::once_flag registered;
  std::call_once(registered, cmark_gfm_core_extensions_ensure_registered);

  const std::string_view part = renderedPart(text);
  std::string out;
  // A footnote's reference and its definition must be read together, so a
  // text that defines footnotes is rendered whole.
  const bool whole = hasFootnoteDefinition(part);
  for (std::string_view rest = part; !rest.empty();) {
    const size_t n = whole ? rest.size() : firstPiece(rest);
    renderPiece(rest.substr(0, n), out);
    rest.remove_prefix(n);
  }
  if (part.size() < text.size()) out += kCutNote;
  return out;
}

}  // namespace tolmere
