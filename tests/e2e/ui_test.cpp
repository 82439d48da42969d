// The browser page's HTTP side: its files and their headers, and the
// opt-in Markdown rendering (format=html) the page reads. The page itself
// is driven in a browser by tests/ui.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <string>

#include "checks.h"
#include "harness.h"

namespace e2e {
namespace {

// Compared as a whole string, so reordering directives or changing a space in the server's header
// fails the tests even if browsers would treat the policy the same.
const std::string kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'self'";

// Uses EXPECT rather than ASSERT, so one wrong header does not hide the others. It is also applied
// to the 404 and 405 replies below /ui: refusals there must carry the same protections as the
// files themselves.
void expectPageHeaders(const HttpResponse& r) {
  EXPECT_EQ(r.header("Content-Security-Policy"), kPolicy);
  EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
}

TEST(UiE2E, PageAndItsFilesCarryTheBrowserProtections) {
  Server s;
  // "/ui" and "/ui/" must both answer 200 with the page itself, not a redirect, and a query such
  // as "?v=1" must not change which file is found.
  const struct {
    std::string path;
    std::string type;
    std::string part;  // something the file holds
  } cases[] = {
      {"/ui", "text/html; charset=utf-8", "<script type=\"module\" src=\"/ui/app.js\"></script>"},
      {"/ui/", "text/html; charset=utf-8", "<script type=\"module\" src=\"/ui/app.js\"></script>"},
      {"/ui/index.html", "text/html; charset=utf-8", "<!doctype html>"},
      {"/ui/app.js", "text/javascript; charset=utf-8", "from '/ui/state.js'"},
      {"/ui/api.js", "text/javascript; charset=utf-8", "export async function request"},
      {"/ui/vlist.js", "text/javascript; charset=utf-8", "export class VirtualList"},
      {"/ui/memory.js", "text/javascript; charset=utf-8", "from '/ui/api.js'"},
      {"/ui/app.css", "text/css; charset=utf-8", "prefers-color-scheme: dark"},
      {"/ui/app.js?v=1", "text/javascript; charset=utf-8", "from '/ui/state.js'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const HttpResponse r = s.get(c.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), c.type);
    expectPageHeaders(r);
    EXPECT_NE(r.body.find(c.part), std::string::npos);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));

    // HEAD must announce the length GET would send while sending no body. The two requests run
    // back to back with nothing written between them, so the page's length cannot differ for
    // another reason.
    const HttpResponse head = s.request("HEAD", c.path);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.header("Content-Length"), std::to_string(r.body.size()));
    expectPageHeaders(head);
  }
  // The page's files hold no data: serving them journals nothing.
  EXPECT_FALSE(fileExists(s.path("journal/journal.log")));
}

TEST(UiE2E, OnlyGetAndHeadOfKnownFiles) {
  Server s;
  // Methods and file names are matched by exact case, so "get" is a 405 and "APP.JS" a 404.
  // "%00app.js" puts a NUL byte before a known name, which must not be dropped or taken as the end
  // of the string.
  const struct {
    std::string method;
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"POST", "/ui", 405, "Method not allowed\n"},
      {"PUT", "/ui/app.js", 405, "Method not allowed\n"},
      {"DELETE", "/ui/", 405, "Method not allowed\n"},
      {"OPTIONS", "/ui", 405, "Method not allowed\n"},
      {"get", "/ui", 405, "Method not allowed\n"},
      {"GET", "/ui/missing.js", 404, "404 page not found\n"},
      {"GET", "/ui/app.js/", 404, "404 page not found\n"},
      {"GET", "/ui/sub/app.js", 404, "404 page not found\n"},
      {"GET", "/ui/APP.JS", 404, "404 page not found\n"},
      {"GET", "/ui/index.htm", 404, "404 page not found\n"},
      {"GET", "/ui/%00app.js", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const HttpResponse r = s.request(c.method, c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    expectPageHeaders(r);
    // A 405 has to name the permitted methods. The 404 rows expect no value here, since no method
    // would make those paths exist.
    EXPECT_EQ(r.header("Allow"), c.status == 405 ? "GET, HEAD" : "");
  }
  // Neighbours of the page's paths are routed as before.
  for (const std::string path : {"/", "/uix", "/ui.html", "/memories/ui"}) {
    SCOPED_TRACE(path);
    const HttpResponse r = s.get(path);
    EXPECT_EQ(r.status, 404);
    // A missing policy header shows that the path was not taken by the page's routes: "/uix" and
    // "/ui.html" share its prefix but not its handling.
    EXPECT_FALSE(r.hasHeader("Content-Security-Policy"));
  }
  // The loop's 404 could come from several places. This text shows that the memory lookup
  // answered, with "ui" taken as a memory's name.
  EXPECT_EQ(s.get("/memories/ui").body, "Memory not found\n");
}

// The page as served without an access token carries the list's first
// window: the items the page would read first, in a block that no memory's
// text can leave, read without a journal entry. With a token it carries no
// memory.
TEST(UiE2E, PageCarriesTheListsFirstWindowOnlyWithoutAToken) {
  ServerOptions options;
  options.prepare = [](const std::string& dir) {
    // The description collects what could end or disturb an inline script block: a closing tag, a
    // comment opener, an ampersand and the separators U+2028 and U+2029. The name is chosen to
    // sort before the notes, because item 0 is checked below.
    writeFile(dir + "/aaa-edge.md",
              "---\ndescription: </script><!-- <script> \xE2\x80\xA8 \xE2\x80\xA9 & end\n"
              "type: user\n---\n\n</SCRIPT><b>bold</b>\n");
    // Names run from note-1000 to note-1119, all of equal length. With aaa-edge that makes at
    // least 121 memories, more than the window of 100, so a window that was not cut off would be
    // noticed.
    for (int i = 0; i < 120; ++i) {
      writeFile(dir + "/note-" + std::to_string(1000 + i) + ".md", "---\ntype: t\n---\n\nx\n");
    }
  };
  Server s(options);
  const HttpResponse page = s.get("/ui");
  ASSERT_EQ(page.status, 200);
  const std::string open = R"(<script type="application/json" id="first-window">)";
  const size_t at = page.body.find(open);
  ASSERT_NE(at, std::string::npos);
  const size_t from = at + open.size();
  // The search stops at the first closing tag after the block opens. Had the description's own
  // "</script>" been left unescaped, end would fall inside the JSON, and the check that "</body>"
  // comes 10 bytes later, just past "</script>\n", would fail.
  const size_t end = page.body.find("</script>", from);
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(page.body.find("</body>"), end + std::string("</script>\n").size());
  const std::string block = page.body.substr(from, end - from);
  // These may appear in the block only in escaped form. Parsing it must still give back the
  // original characters, which the comparison of the first description confirms.
  for (const std::string bad : {"<", ">", "&", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
    EXPECT_EQ(block.find(bad), std::string::npos) << bad;
  }
  const boost::json::value embedded = boost::json::parse(block);
  // The list is requested as the page would ask for it, to compare with the embedded copy. The
  // check that journal.log is absent comes after this call, so a read with this header must leave
  // no entry either.
  const HttpResponse window = s.request("GET", "/memories?fields=summary&limit=100&offset=0", "",
                                        {{"X-Tolmere-Page", "1"}});
  EXPECT_EQ(embedded.at("items"), boost::json::parse(window.body));
  // The total describes the whole list, not the window: it exceeds the 100 items embedded, and has
  // to agree with the header of the equivalent request.
  EXPECT_EQ(std::to_string(embedded.at("total").as_int64()), window.header("X-Total-Count"));
  EXPECT_EQ(embedded.at("items").as_array().size(), 100U);
  EXPECT_EQ(embedded.at("items").at(0).at("description"),
            "</script><!-- <script> \xE2\x80\xA8 \xE2\x80\xA9 & end");
  EXPECT_EQ(s.get("/ui/index.html").body, page.body);
  EXPECT_FALSE(fileExists(s.path("journal/journal.log")));

  // The prepare callback stays in options, so this server starts with the same memories. Without
  // them, finding no "aaa-edge" in the page would prove nothing.
  options.env = {{"TOLMERE_TOKEN", "s3cret"}};
  Server guarded(options);
  const HttpResponse plain = guarded.get("/ui");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body.find("first-window"), std::string::npos);
  EXPECT_EQ(plain.body.find("aaa-edge"), std::string::npos);
  // Cutting the first page from the opening tag through "</script>\n" must leave exactly the
  // guarded page, so the block is the sole difference between the two.
  EXPECT_EQ(page.body.substr(0, at) + page.body.substr(end + std::string("</script>\n").size()),
            plain.body);
}

// The rendering a browser may insert: what the Markdown library makes with
// raw HTML off. Its own table of dangerous inputs is in markdown_test.
const std::string kContent = "# Plan\n\n<script>alert(1)</script>\n\n[a](javascript:alert(1)) *b*";
const std::string kHtml =
    R"(\u003ch1\u003ePlan\u003c/h1\u003e\n\u003c!-- raw HTML omitted --\u003e\n)"
    R"(\u003cp\u003e\u003ca href=\"\"\u003ea\u003c/a\u003e \u003cem\u003eb\u003c/em\u003e\u003c/p\u003e\n)";

TEST(UiE2E, FormatHtmlAddsTheRenderedMarkdown) {
  Server s;
  ASSERT_EQ(s.post("/memories/create", R"({"name":"plan","description":"d","type":"t",)"
                                       R"("content":"# Plan\n\n<script>alert(1)</script>\n\n)"
                                       R"([a](javascript:alert(1)) *b*"})")
                .status,
            201);
  const std::string plain = s.get("/memories/plan").body;
  ASSERT_EQ(plain.substr(plain.size() - 3), "\"}\n");
  // Drops the final "}\n" and adds the new field: {"a":"b"}\n becomes {"a":"b","html":"..."}\n.
  // The assertion above makes sure the reply ends in a string field, so the splice gives valid
  // JSON and shows that html is the one addition.
  const std::string withHtml = plain.substr(0, plain.size() - 2) + ",\"html\":\"" + kHtml + "\"}\n";
  EXPECT_EQ(maskModTimes(s.get("/memories/plan?format=html").body), maskModTimes(withHtml));

  const HttpResponse tagged = s.get("/memories/plan?etag&format=html");
  EXPECT_EQ(maskModTimes(tagged.body), maskModTimes(withHtml));
  // The tag must not depend on the rendering: the same stored memory gives the same ETag with or
  // without format=html.
  EXPECT_EQ(tagged.header("ETag"), s.get("/memories/plan?etag").header("ETag"));

  // Creating the same name again replaces the content and keeps the earlier text as a version.
  // Rendering that version must give the first content's HTML, not that of "*new*".
  ASSERT_EQ(s.post("/memories/create", R"({"name":"plan","content":"*new*"})").status, 201);
  const std::string versions = s.get("/memories/plan?versions").body;
  // 11 is the length of "version":" with its quotes and colon, so at points to the first character
  // of the first id listed.
  const size_t at = versions.find("\"version\":\"") + 11;
  const std::string id = versions.substr(at, versions.find('"', at) - at);
  const std::string old = s.get("/memories/plan?version=" + id + "&format=html").body;
  EXPECT_NE(old.find(",\"html\":\"" + kHtml + "\"}\n"), std::string::npos) << old;

  ASSERT_EQ(s.post("/soul", R"({"content":"I like *tea*."})").status, 200);
  const std::string soul = s.get("/soul").body;
  EXPECT_EQ(
      maskModTimes(s.get("/soul?format=html").body),
      maskModTimes(
          soul.substr(0, soul.size() - 2) +
          R"(,"html":"\u003cp\u003eI like \u003cem\u003etea\u003c/em\u003e.\u003c/p\u003e\n"})" +
          "\n"));
  // With the file gone the server answers with its default persona, which must be rendered too.
  // Here html stands between content and name, so the reply is spelled out in full instead of
  // being spliced at the end.
  std::filesystem::remove(s.path("SOUL.md"));
  EXPECT_EQ(s.get("/soul?format=html").body,
            R"({"content":"# Soul\n\nDefine your persistent persona here.\n",)"
            R"("html":"\u003ch1\u003eSoul\u003c/h1\u003e\n)"
            R"(\u003cp\u003eDefine your persistent persona here.\u003c/p\u003e\n",)"
            R"("name":"SOUL"})"
            "\n");

  // A past day, so the entries journaled by this test's own requests cannot show up in it. The
  // text for an empty day is rendered like any other.
  EXPECT_EQ(s.get("/journal?date=2020-01-02&format=html").body,
            R"({"content":"# Journal - 2020-01-02\n\nNo entries yet.\n",)"
            R"("date":"2020-01-02",)"
            R"("html":"\u003ch1\u003eJournal - 2020-01-02\u003c/h1\u003e\n)"
            R"(\u003cp\u003eNo entries yet.\u003c/p\u003e\n"})"
            "\n");
  EXPECT_EQ(s.get("/journal?date=2020-01-02").body,
            R"({"content":"# Journal - 2020-01-02\n\nNo entries yet.\n",)"
            R"("date":"2020-01-02"})"
            "\n");
}

// Bytes any client can plant (a search query is journaled as decoded) or a
// person can write: long runs without a line break, of UTF-8 continuation
// bytes or NULs, rendered to their end (each invalid byte as U+FFFD).
TEST(UiE2E, PlantedBytesAreRenderedToTheirEnd) {
  const size_t n = 40000;
  std::string encoded;
  // Three characters for each byte make a query of 120,000 characters, which decodes to 40,000
  // lone continuation bytes.
  for (size_t i = 0; i < n; ++i) encoded += "%80";
  const std::string nuls(n, '\0');
  ServerOptions o;
  o.prepare = [&](const std::string& dir) {
    writeFile(dir + "/nul.md", "---\ndescription: d\ntype: t\n---\n\nx" + nuls);
    writeFile(dir + "/SOUL.md", "a" + std::string(n, '\xBF'));
  };
  Server s(o);
  // Both searches are made for their journal entries: each plants n invalid bytes in today's
  // journal, which is why at least 2 * n replacements are expected there and n for the other two
  // targets.
  ASSERT_EQ(s.get("/memories/search?q=" + encoded).status, 200);
  ASSERT_EQ(s.get("/memories/similar?q=a" + encoded).status, 200);
  // Counts U+FFFD by its three UTF-8 bytes. The sequence cannot overlap itself, so moving on by
  // one byte counts each occurrence once.
  const auto replacements = [](const std::string& body) {
    size_t k = 0;
    for (size_t at = body.find("\xEF\xBF\xBD"); at != std::string::npos;
         at = body.find("\xEF\xBF\xBD", at + 1))
      ++k;
    return k;
  };
  for (const std::string target :
       {"/journal?format=html", "/memories/nul?format=html", "/soul?format=html"}) {
    SCOPED_TRACE(target);
    const HttpResponse r = s.get(target);
    ASSERT_EQ(r.status, 200);
    const std::string html(boost::json::parse(r.body).at("html").as_string());
    EXPECT_GE(replacements(html), target.starts_with("/journal") ? 2 * n : n);
  }
}

// The preview of unsaved text: rendered as memories are, nothing read,
// written or journaled.
TEST(UiE2E, RenderShowsTextAsAMemoryWouldBe) {
  Server s;
  // In this raw string \n remains a backslash and an n, which is a valid JSON escape once the text
  // is placed in the request body. The server decodes it to real line breaks.
  const std::string content =
      R"(# Plan\n\n<script>alert(1)</script>\n\n[a](javascript:alert(1)) *b*)";
  const HttpResponse r = s.post("/render", R"({"content":")" + content + R"("})");
  EXPECT_EQ(r.status, 200);
  // The same kHtml is expected for a stored memory, which ties the preview to the saved rendering.
  // Comparing the whole body also rules out further fields.
  EXPECT_EQ(r.body, "{\"html\":\"" + kHtml + "\"}\n");
  const struct {
    std::string method, body;
    int status;
    std::string reply;
  } refused[] = {
      {"GET", "", 405, "Method not allowed\n"},
      {"POST", "[1]", 400, "Invalid request body\n"},
      {"POST", R"({"content":1})", 400, "Invalid request body\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.method + " " + c.body);
    const HttpResponse bad = s.request(c.method, "/render", c.body);
    EXPECT_EQ(bad.status, c.status);
    EXPECT_EQ(bad.body, c.reply);
  }
  // Checked last, so it covers the refused requests as well as the successful preview.
  expectJournal(s, {});
}

TEST(UiE2E, OtherFormatsAreRefusedBeforeAnythingIsRead) {
  Server s;
  ASSERT_EQ(s.post("/memories/create", R"({"name":"plan","content":"x"})").status, 201);
  // Taken after the create, whose own entry thus belongs to the baseline. An equal list at the end
  // means that none of the 16 refused requests was journaled.
  const auto before = dayFileEntries(s);
  for (const std::string target :
       {"/memories/plan", "/memories/plan?versions", "/soul", "/journal"}) {
    for (const std::string format : {"format", "format=", "format=HTML", "format=json"}) {
      // A target that already has a query takes "&": "/memories/plan?versions" becomes
      // "/memories/plan?versions&format=html" in form, so the format is checked on the version
      // list too.
      const std::string t = target + (target.find('?') == std::string::npos ? "?" : "&") + format;
      SCOPED_TRACE(t);
      const HttpResponse r = s.get(t);
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, "Invalid parameter 'format'\n");
    }
  }
  EXPECT_EQ(dayFileEntries(s), before);
}

// With an access token the page still opens (a browser cannot send the
// token when it opens a page); the page then sends it on every request.
TEST(UiE2E, AccessTokenLeavesOnlyThePageOpen) {
  ServerOptions options;
  options.env = {{"TOLMERE_TOKEN", "s3cret"}};
  Server s(options);
  // Only reads below the page's paths pass without the token, hence 404 for a missing file but 401
  // for POST /ui and for "/uix". Paths that climb out with "..", plain or percent-encoded, get a
  // redirect to the cleaned path rather than the content behind it.
  const struct {
    std::string method;
    std::string target;
    int status;
  } cases[] = {
      {"GET", "/ui", 200},
      {"HEAD", "/ui/app.js", 200},
      {"GET", "/ui/missing.js", 404},
      {"POST", "/ui", 401},
      {"GET", "/uix", 401},
      {"GET", "/memories", 401},
      {"GET", "/ui/../memories", 301},
      {"GET", "/ui/%2e%2e/soul", 301},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const HttpResponse r = s.request(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    // The default persona begins with "# Soul", so this would catch the redirect for
    // "/ui/%2e%2e/soul" carrying the persona in its body.
    EXPECT_EQ(r.body.find("Soul"), std::string::npos);
  }
  // The counterpart to the 401 above: the same request succeeds with the token, so the missing
  // token was the reason for the refusal.
  EXPECT_EQ(s.request("GET", "/memories", "", {{"Authorization", "Bearer s3cret"}}).status, 200);
}

}  // namespace
}  // namespace e2e
