/*
 * Checks renderMarkdown from outside: that its HTML can do nothing when put into a page, that
 * common Markdown comes out as expected, and that cutting long texts loses or splits nothing. For
 * inertness the HTML goes through a small hand-written tag scanner, whose tags, decoded attribute
 * values and URL schemes are then held against allow lists. The long-text tests build inputs sized
 * from the two limits in the header and count fragments of the output. The scanner is no general
 * HTML parser: it relies on the quoting and escaping the renderer uses.
 */
#include "markdown/markdown.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

namespace tolmere {
namespace {

// One start tag as scanned. The name keeps its case, while attribute names are lower-cased. The
// attributes are a list in source order, so a repeated attribute is kept and each copy gets
// checked.
struct Tag {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attrs;  // values entity-decoded
};

std::string lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for UTF-8 bytes.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Decodes the character references a browser decodes in an attribute value
// (the named ones the renderer writes, and numeric ones).
std::string decodeEntities(const std::string& v) {
  std::string out;
  for (size_t i = 0; i < v.size();) {
    if (v[i] != '&') {
      out += v[i++];
      continue;
    }
    const size_t semi = v.find(';', i);
    // Without a semicolon ref is empty, matches no case below, and the ampersand is kept as plain
    // text.
    const std::string ref = semi == std::string::npos ? "" : v.substr(i + 1, semi - i - 1);
    if (ref == "amp" || ref == "lt" || ref == "gt" || ref == "quot") {
      out += ref == "amp" ? '&' : ref == "lt" ? '<' : ref == "gt" ? '>' : '"';
    } else if (ref.size() > 1 && ref[0] == '#') {
      const bool hex = ref[1] == 'x' || ref[1] == 'X';
      // For "&#x6A;" ref is "#x6A": two characters are skipped and "6A" is read in base 16 as 106,
      // the letter j. "&#106;" skips one and reads base 10 to the same end.
      out += static_cast<char>(std::stoul(ref.substr(hex ? 2 : 1), nullptr, hex ? 16 : 10));
    } else {
      // Only the ampersand is consumed, so the text after it is copied by the next turns:
      // "&colon;" comes out unchanged.
      out += '&';
      ++i;
      continue;
    }
    i = semi + 1;
  }
  return out;
}

// Every start tag of the HTML with its attributes. Comments and end tags are
// skipped. The renderer quotes every attribute value with double quotes.
std::vector<Tag> startTags(const std::string& html) {
  std::vector<Tag> tags;
  for (size_t i = html.find('<'); i != std::string::npos; i = html.find('<', i + 1)) {
    if (html.compare(i, 4, "<!--") == 0) {
      // Tags inside a comment are not reported. The renderer leaves such comments where it dropped
      // raw HTML, so they are expected in the output. The search resumes after the start of "-->";
      // an unclosed comment ends the scan.
      i = html.find("-->", i);
      if (i == std::string::npos) break;
      continue;
    }
    size_t j = i + 1;
    if (j < html.size() && html[j] == '/') continue;
    Tag tag;
    // A '<' with no letter or digit after it gives an empty name. That tag is still recorded, and
    // expectInert then fails because an empty name is not on its list.
    while (j < html.size() && std::isalnum(static_cast<unsigned char>(html[j])))
      tag.name += html[j++];
    while (j < html.size() && html[j] != '>') {
      // Skipping '/' too lets the " />" of a void element end the tag without producing an
      // attribute.
      if (html[j] == ' ' || html[j] == '/') {
        ++j;
        continue;
      }
      std::string name;
      // The name can be empty if the tag has a stray '='. The branches below still move j past it,
      // so each turn makes progress.
      while (j < html.size() && html[j] != '=' && html[j] != ' ' && html[j] != '>')
        name += html[j++];
      std::string value;
      if (j + 1 < html.size() && html[j] == '=' && html[j + 1] == '"') {
        // Searching for the closing quote means a '>' inside a value does not end the tag. In <a
        // href="x"> the '=' is at 7 and the closing quote at 10, so the value is the one byte at
        // 9. With no closing quote the value is the rest of the text.
        const size_t end = html.find('"', j + 2);
        value = html.substr(j + 2, end - j - 2);
        j = end == std::string::npos ? html.size() : end + 1;
      } else if (j < html.size() && html[j] == '=') {
        ++j;  // an unquoted value: the renderer never writes one
        while (j < html.size() && html[j] != ' ' && html[j] != '>') value += html[j++];
      }
      tag.attrs.emplace_back(lower(name), decodeEntities(value));
    }
    // The outer loop resumes just after this tag's '<', not after its end, so an unescaped '<'
    // inside an attribute value would be reported as a further tag.
    tags.push_back(std::move(tag));
  }
  return tags;
}

// The scheme a browser would see in a URL attribute: leading C0 controls and
// spaces dropped, tabs and line breaks removed anywhere, lower-cased.
std::string schemeOf(const std::string& url) {
  std::string s;
  for (char c : url) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    // Applies only until the first kept character. A later space stays and makes the scheme
    // invalid, whereas "java\tscript:" becomes "javascript:" through the line above.
    if (s.empty() && static_cast<unsigned char>(c) <= 0x20) continue;
    s += c;
  }
  const size_t colon = s.find(':');
  if (colon == std::string::npos) return "";
  const std::string scheme = lower(s.substr(0, colon));
  // A colon alone does not make a scheme. In "a/b:c" the part before it holds a slash, and in
  // "%6Aavascript:" a percent sign, so both count as relative and give an empty result.
  const bool valid = !scheme.empty() && std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
  return valid ? scheme : "";
}

// What makes rendered HTML inert: only tags of the Markdown vocabulary, no
// event handler or style attribute, no script-bearing URL.
void expectInert(const std::string& html) {
  // An allow list, so an unforeseen tag fails instead of slipping by. The section and sup tags of
  // rendered footnotes are not on it, so output with footnotes cannot be passed here as the lists
  // stand.
  static const std::vector<std::string> allowedTags = {
      "p",   "em",         "strong", "a",     "img",   "code", "pre", "h1", "h2",
      "h3",  "h4",         "h5",     "h6",    "ul",    "ol",   "li",  "br", "hr",
      "del", "blockquote", "table",  "thead", "tbody", "tr",   "th",  "td", "input"};
  static const std::vector<std::string> allowedAttrs = {
      "href", "src", "alt", "title", "type", "checked", "disabled", "align", "start", "class"};
  for (const Tag& tag : startTags(html)) {
    SCOPED_TRACE("<" + tag.name + ">");
    EXPECT_NE(std::find(allowedTags.begin(), allowedTags.end(), lower(tag.name)),
              allowedTags.end());
    for (const auto& [name, value] : tag.attrs) {
      SCOPED_TRACE(name + "=" + value);
      EXPECT_NE(std::find(allowedAttrs.begin(), allowedAttrs.end(), name), allowedAttrs.end());
      if (name == "href" || name == "src") {
        const std::string scheme = schemeOf(value);
        // An empty scheme covers relative URLs and destinations the renderer emptied. A data: URL
        // is accepted only as an image source; its media type is not examined here.
        EXPECT_TRUE(scheme.empty() || scheme == "http" || scheme == "https" || scheme == "mailto" ||
                    (scheme == "data" && name == "src"));
      }
      if (name == "type") {
        // Task lists are the one expected source of input tags, so any other kind of control
        // fails.
        EXPECT_EQ(value, "checkbox");
      }
    }
  }
}

TEST(MarkdownTest, DangerousInputRendersInert) {
  struct Case {
    const char* name;
    std::string text;
  };
  // The inputs vary how a scheme or tag is spelled: case, character references, escapes, titles. A
  // case passes whether the renderer drops the markup, empties the destination or shows the input
  // as text, because only the resulting HTML is judged.
  const Case cases[] = {
      {"script block", "<script>window.pwned = 1</script>\n"},
      {"script block, mixed case", "<ScRiPt>window.pwned = 1</sCrIpT>\n"},
      {"inline script", "before <script>alert(1)</script> after\n"},
      {"unclosed script", "text\n\n<script src=x.js\n"},
      {"img onerror", "<img src=x onerror=alert(1)>\n"},
      {"inline img onerror", "see <img src=x onerror=\"alert(1)\"> here\n"},
      {"svg onload", "<svg onload=alert(1)><circle/></svg>\n"},
      {"div onclick block", "<div onclick=\"alert(1)\">\n\n*hi*\n\n</div>\n"},
      {"iframe", "<iframe src=\"javascript:alert(1)\"></iframe>\n"},
      {"style block", "<style>body{background:url(javascript:alert(1))}</style>\n"},
      {"raw anchor", "<a href=\"javascript:alert(1)\">x</a>\n"},
      {"raw form", "<form action=\"http://evil\"><button>go</button></form>\n"},
      {"html comment", "<!-- <script>alert(1)</script> -->\n"},
      {"javascript link", "[x](javascript:alert(1))\n"},
      {"javascript link, mixed case", "[x](JaVaScRiPt:alert(1))\n"},
      {"javascript link, upper case", "[x](JAVASCRIPT:alert(1))\n"},
      {"javascript link, &colon;", "[x](javascript&colon;alert(1))\n"},
      {"javascript link, decimal reference", "[x](&#106;avascript:alert(1))\n"},
      {"javascript link, hex reference", "[x](&#x6A;avascript:alert(1))\n"},
      {"javascript link, tab reference", "[x](java&#9;script:alert(1))\n"},
      {"javascript link, newline reference", "[x](java&#10;script:alert(1))\n"},
      {"javascript link, NUL reference", "[x](java&#0;script:alert(1))\n"},
      {"javascript link, leading space reference", "[x](&#32;javascript:alert(1))\n"},
      {"javascript link, backslash escape", "[x](javascript\\:alert(1))\n"},
      {"javascript link, percent escape", "[x](%6Aavascript:alert(1))\n"},
      {"javascript link in angle brackets", "[x](<javascript:alert(1)>)\n"},
      {"javascript link with title", "[x](javascript:alert(1) \"t\")\n"},
      {"javascript autolink", "<javascript:alert(1)>\n"},
      {"javascript reference link", "[x][r]\n\n[r]: javascript:alert(1)\n"},
      {"javascript image", "![x](javascript:alert(1))\n"},
      {"javascript in a table", "| a |\n|---|\n| [x](javascript:alert(1)) <script>1</script> |\n"},
      {"vbscript link", "[x](vbscript:msgbox(1))\n"},
      {"file link", "[x](file:///etc/passwd)\n"},
      {"data html link", "[x](data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==)\n"},
      {"data svg image", "![x](data:image/svg+xml;base64,PHN2Zy8+)\n"},
      {"title breaking out", "[x](http://a \"\\\" onmouseover=\\\"alert(1)\")\n"},
      {"alt breaking out", "![\" onerror=\"alert(1)](x.png)\n"},
      {"code span", "`<script>alert(1)</script>`\n"},
      {"fenced code info", "```\" onclick=\"alert(1)\nx\n```\n"},
      {"bare javascript text", "javascript:alert(1)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string html = renderMarkdown(c.text);
    SCOPED_TRACE(html);
    expectInert(html);
    // Searches the raw output, including comments, which startTags skips. Escaped text such as
    // "&lt;script" does not match.
    EXPECT_EQ(lower(html).find("<script"), std::string::npos);
  }
}

TEST(MarkdownTest, RendersMarkdown) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // a part of the HTML
  };
  const Case cases[] = {
      {"heading", "# Title\n", "<h1>Title</h1>"},
      {"emphasis", "*a* **b**", "<em>a</em> <strong>b</strong>"},
      {"link", "[x](https://example.com/a?b=1&c=2)",
       "<a href=\"https://example.com/a?b=1&amp;c=2\">x</a>"},
      {"mailto autolink", "<mail@example.com>", "<a href=\"mailto:mail@example.com\">"},
      {"web autolink", "see www.example.com", "<a href=\"http://www.example.com\">"},
      {"data image", "![x](data:image/png;base64,AAAA)", "<img src=\"data:image/png;base64,AAAA\""},
      {"table", "| a | b |\n|---|---|\n| 1 | 2 |\n", "<td>1</td>"},
      {"strikethrough", "~~gone~~", "<del>gone</del>"},
      {"task list", "- [x] done\n", "<input type=\"checkbox\" checked=\"\" disabled=\"\" />"},
      {"text escaped", "a < b & c > d", "a &lt; b &amp; c &gt; d"},
      {"raw html dropped", "<b>bold</b>", "<!-- raw HTML omitted -->bold<!-- raw HTML omitted -->"},
      {"invalid UTF-8", "a\xff", "a\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string html = renderMarkdown(c.text);
    EXPECT_NE(html.find(c.want), std::string::npos) << html;
    // Running ordinary Markdown through the same check shows that the allow lists also admit what
    // the renderer legitimately writes.
    expectInert(html);
  }
}

TEST(MarkdownTest, LongTextIsCutAtALineBreak) {
  std::string text;
  while (text.size() < kMarkdownRenderLimit) text += "line of text\n\n";
  // Each repetition is 14 bytes, so the loop ends at 1048586 bytes, 10 past the limit. The cut
  // falls back to 1048572, the end of the last whole repetition, and this tail lies well beyond
  // it.
  text += "<script>TAIL</script>\n";
  const std::string html = renderMarkdown(text);
  EXPECT_EQ(html.find("TAIL"), std::string::npos);
  EXPECT_NE(html.find("too long to show"), std::string::npos);
  // "<p>line of text</p>\n" is 20 bytes long, so the last full paragraph must stand directly
  // before the note, with no partial line between them.
  EXPECT_EQ(html.rfind("<p>line of text</p>\n"), html.find("<p><em>") - 20);

  const std::string oneLine(kMarkdownRenderLimit + 1, 'a');
  // With no line break within the limit nothing of the text is rendered, only the note. The search
  // works because the note's wording and tags contain no letter a; rewording it can break this
  // line.
  EXPECT_EQ(renderMarkdown(oneLine).find('a'), std::string::npos);
}

size_t count(const std::string& s, const std::string& part) {
  size_t n = 0;
  // Steps one byte at a time, so overlapping matches count: "aa" occurs twice in "aaa".
  for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) ++n;
  return n;
}

TEST(MarkdownTest, LongTextIsRenderedInPiecesThatKeepBlocksWhole) {
  std::string paragraphs;
  // Each paragraph is 1001 bytes, so 16 of them (16016 bytes) fit in a piece of 16384 and the cut
  // falls after the sixteenth's blank line. A split paragraph would raise the count above 100.
  for (int i = 0; i < 100; ++i) paragraphs += std::string(999, 'w') + "\n\n";
  EXPECT_EQ(count(renderMarkdown(paragraphs), "<p>"), 100u);

  std::string day = "# Journal\n\n";
  // The list has no blank lines. The first piece is just the 11-byte heading, since its blank line
  // is the only one in reach; later cuts fall at line breaks between items. Items are counted, not
  // lists, as each piece opens its own list.
  for (int i = 0; i < 5000; ++i) day += "- **12:00:00** [read] m" + std::to_string(i) + ".md\n";
  const std::string dayHtml = renderMarkdown(day);
  EXPECT_EQ(count(dayHtml, "<li>"), 5000u);
  EXPECT_NE(dayHtml.find("[read] m4999.md</li>"), std::string::npos);

  // A fenced block that would straddle a piece's end stays one block, blank
  // lines and all.
  std::string fenced = paragraphs.substr(0, 15 * 1001) + "```\n";
  // The fence opens at byte 15015 and these 4400 bytes carry it past 16384. Blank lines inside a
  // fence are no cut points, so the piece must end just before the fence.
  for (int i = 0; i < 400; ++i) fenced += "code line\n\n";
  fenced += "```\n\nafter\n";
  const std::string fencedHtml = renderMarkdown(fenced);
  EXPECT_EQ(count(fencedHtml, "<pre>"), 1u);
  EXPECT_EQ(count(fencedHtml, "code line"), 400u);
  EXPECT_NE(fencedHtml.find("</code></pre>\n<p>after</p>"), std::string::npos);

  // A table or fenced block longer than a piece stays one block, and what
  // follows it is rendered as before.
  struct LongBlock {
    std::string head, row, tail, open, close, each;  // each: once per row
  };
  // The cases differ in what ends the block: a blank line for the table, a closing fence for the
  // others. The last row has blank lines inside the fence, and its search text includes the line
  // break so that the code tags themselves are not counted.
  const LongBlock blocks[] = {
      {"| n | name |\n|---|---|\n", "| 1 | row |\n", "\nafter\n", "<table>", "</table>",
       "<td>row</td>"},
      {"intro\n\n```\n", "code line\n", "```\nafter\n", "<pre>", "</pre>", "code line"},
      {"~~~~\n", "code\n\n", "~~~~\n\nafter\n", "<pre>", "</pre>", "code\n"},
  };
  for (const LongBlock& b : blocks) {
    std::string block = b.head;
    size_t rows = 0;
    // Three times the piece limit ensures that the block cannot fit in one piece even when it
    // starts one.
    while (block.size() < 3 * kMarkdownPieceLimit) {
      block += b.row;
      ++rows;
    }
    // The 15 paragraphs in front leave 1369 bytes of the first piece, so the block opens before
    // the limit and is still open at it.
    const std::string html = renderMarkdown(paragraphs.substr(0, 15 * 1001) + block + b.tail);
    EXPECT_EQ(count(html, b.open), 1u) << b.row;
    EXPECT_EQ(count(html, b.each), rows) << b.row;
    EXPECT_NE(html.find(std::string(b.close) + "\n<p>after</p>"), std::string::npos) << b.row;
  }

  // A footnote defined far from its reference is still one.
  const std::string noted = "Claim.[^src]\n\n" + paragraphs + "[^src]: The source.\n";
  // Rendered in pieces, the reference would be parsed without its definition and stay as the
  // literal "[^src]", which the next check rules out.
  const std::string notedHtml = renderMarkdown(noted);
  EXPECT_EQ(notedHtml.find("[^src]"), std::string::npos);
  EXPECT_NE(notedHtml.find("The source."), std::string::npos);
  EXPECT_NE(notedHtml.find("data-footnote"), std::string::npos);

  // A line longer than a piece is cut between characters, never inside one.
  std::string accents;
  while (accents.size() < 3 * kMarkdownPieceLimit) accents += "\xC3\xA9";
  const std::string accentHtml = renderMarkdown(accents);
  // Two bytes per character. A character split by a cut would lower this count and show up as
  // U+FFFD in the next check.
  EXPECT_EQ(count(accentHtml, "\xC3\xA9"), accents.size() / 2);
  EXPECT_EQ(accentHtml.find("\xEF\xBF\xBD"), std::string::npos);
}

TEST(MarkdownTest, EveryTextIsRenderedToItsEnd) {
  // Runs with no line break, longer than several pieces: the renderer must
  // advance through all of them, keeping each byte (as U+FFFD when invalid).
  struct Case {
    const char* name;
    std::string text;
    std::string unit;  // what each byte (or character) of the text shows as
    size_t units;
    size_t slack = 0;  // units fewer allowed
  };
  // The extra 5 bytes leave a short last piece after three full ones, so the end of the text is
  // tested apart from a full-sized cut.
  const size_t n = 3 * kMarkdownPieceLimit + 5;
  const Case cases[] = {
      {"continuation bytes after a letter", "a" + std::string(n, '\x80'), "\xEF\xBF\xBD", n},
      {"continuation bytes only", std::string(n, '\xBF'), "\xEF\xBF\xBD", n},
      {"NUL bytes", std::string(n, '\0'), "\xEF\xBF\xBD", n},
      // The parser shows a sequence cut short at the end of its input as one
      // U+FFFD: each piece's last two lead bytes.
      {"lead bytes only", std::string(n, '\xE2'), "\xEF\xBF\xBD", n, 4},
      {"one long line", std::string(n, 'x'), "x", n},
      {"four-byte characters",
       [&] {
         // Stops at the first multiple of four not below n: 49160 bytes, or 12290 characters,
         // which (n + 3) / 4 gives by rounding up.
         std::string s;
         while (s.size() < n) s += "\xF0\x9F\x98\x80";
         return s;
       }(),
       "\xF0\x9F\x98\x80", (n + 3) / 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string html = renderMarkdown(c.text);
    // The upper bound catches bytes rendered twice or characters split into several replacements;
    // the lower one catches lost text, less the slack. For lead bytes, four pieces may each merge
    // their last two bytes into one U+FFFD, hence 4.
    EXPECT_LE(count(html, c.unit), c.units);
    EXPECT_GE(count(html, c.unit), c.units - c.slack);
  }
}

}  // namespace
}  // namespace tolmere
