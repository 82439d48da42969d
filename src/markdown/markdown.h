// Markdown to HTML for showing a memory, the persona or a journal day in a
// browser. The HTML is safe to insert into a page as is: raw HTML in the
// text (blocks and inline tags) is dropped, and a link or image whose
// destination uses the javascript:, vbscript: or file: scheme, or data:
// other than a PNG, GIF, JPEG or WebP image, gets an empty destination.
// Attributes are always quoted and escaped, so no text can open a tag or an
// event handler.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolmere {

// Texts longer than this are rendered only up to the last line break within
// it, followed by a paragraph saying the rest is not shown.
inline constexpr size_t kMarkdownRenderLimit = size_t{1} << 20;

// Longer texts are rendered in pieces of at most this many bytes, so that
// the time a text takes grows with its length: the parser has inputs whose
// cost grows with the square of their length. A piece ends after a blank
// line outside a fenced code block when there is one within reach, else at
// a line break, else (a line longer than a piece) at a character boundary.
// A table or fenced code block open at the limit is never cut: its piece
// runs on to the block's end. A text that defines footnotes is rendered in
// one piece. Reference link definitions apply within their piece only.
inline constexpr size_t kMarkdownPieceLimit = size_t{16} << 10;

// The HTML of a CommonMark text with the GitHub tables, strikethrough,
// autolinks, task lists and footnotes. Invalid UTF-8 becomes U+FFFD. Safe from any
// thread; never fails.
std::string renderMarkdown(std::string_view text);

}  // namespace tolmere
