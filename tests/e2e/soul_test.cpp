/*
 * Drives GET and POST on /soul against a server started afresh for each test, and checks three
 * things side by side: the reply, the bytes of SOUL.md on disk and the journal entries left
 * behind. The file and the reply are checked apart because they differ: the file holds a fixed
 * frontmatter and the body as sent, the reply a trimmed and escaped form. Refusals are followed by
 * a check that the file did not change. Journal entries are compared in request order, so adding
 * or moving a request in a test changes its expected list.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "checks.h"
#include "harness.h"

namespace e2e {
namespace {

// Ends with the blank line, so a body follows at once: an update with empty content leaves exactly
// these bytes in the file.
const std::string kFrontmatter =
    "---\ndescription: Persistent persona and identity\ntype: soul\n---\n\n";

const Entry kRead{"read", "SOUL.md", "Read soul file"};
const Entry kUpdate{"update", "SOUL.md", "Updated soul file"};

// Relies on the data directory starting out with a SOUL.md.
TEST(SoulE2E, SeededSoulReadsLikeTheMemory) {
  Server s;
  const HttpResponse r = s.get("/soul");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.starts_with(
      R"({"name":"SOUL","description":"Persistent persona and identity","type":"soul",)"
      R"("content":"# Soul\n)"))
      << r.body;
  // Both routes read the same file, so the replies may differ only in what the mask hides. This
  // second request also adds the "Read memory" entry expected below.
  EXPECT_EQ(maskModTimes(r.body), maskModTimes(s.get("/memories/SOUL").body));
  expectJournal(s, {kRead, {"read", "SOUL.md", "Read memory"}});
}

// A missing file is answered with 200 and a default text, without description, type or
// modification time. The read is still journaled.
TEST(SoulE2E, MissingSoulGetsTheDefaultAndStaysMissing) {
  Server s;
  std::filesystem::remove(s.path("SOUL.md"));
  const HttpResponse r = s.get("/soul");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // Inside the raw string \n is a JSON escape of two characters; the separate "\n" is the real
  // newline that ends the reply.
  EXPECT_EQ(r.body,
            R"({"content":"# Soul\n\nDefine your persistent persona here.\n","name":"SOUL"})"
            "\n");
  EXPECT_FALSE(fileExists(s.path("SOUL.md")));
  expectJournal(s, {kRead});
}

TEST(SoulE2E, UpdateWritesTheFixedFrontmatterBeforeTheBody) {
  Server s;
  const struct {
    std::string body;
    std::string fileBody;  // what follows the frontmatter in the file
    std::string reply;     // GET /soul with the modification time masked
  } cases[] = {
      {R"({"content":"  I am <me>\n"})", "  I am <me>\n",
       R"({"name":"SOUL","description":"Persistent persona and identity","type":"soul",)"
       R"("content":"I am \u003cme\u003e","mod_time":"*"})"},
      {R"({"content":""})", "",
       R"({"name":"SOUL","description":"Persistent persona and identity","type":"soul",)"
       R"("content":"","mod_time":"*"})"},
      {"null", "",
       R"({"name":"SOUL","description":"Persistent persona and identity","type":"soul",)"
       R"("content":"","mod_time":"*"})"},
      {R"({"other":"x"})", "",
       R"({"name":"SOUL","description":"Persistent persona and identity","type":"soul",)"
       R"("content":"","mod_time":"*"})"},
      // The client's own block stays whole at the start of the content.
      {R"({"content":"---\ndescription: mine\ntype: t\n---\nbody"})",
       "---\ndescription: mine\ntype: t\n---\nbody",
       R"({"name":"SOUL","description":"Persistent persona and identity","type":"soul",)"
       R"("content":"---\ndescription: mine\ntype: t\n---\nbody","mod_time":"*"})"},
  };
  // One server takes all cases, each overwriting the last, so the journal grows by an update and a
  // read per case and is compared once at the end.
  std::vector<Entry> journal;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const HttpResponse r = s.post("/soul", c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"status\":\"updated\"}\n");
    // Checked before the GET, so this is what the update alone wrote.
    EXPECT_EQ(readFile(s.path("SOUL.md")), kFrontmatter + c.fileBody);
    EXPECT_EQ(maskModTimes(s.get("/soul").body), c.reply + "\n");
    journal.insert(journal.end(), {kUpdate, kRead});
  }
  expectJournal(s, journal);
}

TEST(SoulE2E, RejectedUpdatesLeaveFileAndJournalAlone) {
  Server s;
  const std::string before = readFile(s.path("SOUL.md"));
  // Valid JSON is not enough: apart from null, which the test above shows to be accepted, the body
  // must be an object, and content a string.
  for (const std::string body : {"", "{", "[]", "\"text\"", R"({"content":5})"}) {
    SCOPED_TRACE(body);
    const HttpResponse r = s.post("/soul", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Invalid request body\n");
  }
  // HEAD is refused here even though GET is served.
  for (const std::string method : {"PUT", "DELETE", "HEAD"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(s.request(method, "/soul").status, 405);
  }
  EXPECT_EQ(readFile(s.path("SOUL.md")), before);
  expectJournal(s, {});
}

TEST(SoulE2E, SoulThatIsADirectoryFailsBothWays) {
  Server s;
  std::filesystem::remove(s.path("SOUL.md"));
  // create_directory fails where a regular file exists, hence the removal first. Unlike a missing
  // file, a directory of that name gives an error and not the default text.
  std::filesystem::create_directory(s.path("SOUL.md"));

  const HttpResponse get = s.get("/soul");
  EXPECT_EQ(get.status, 500);
  EXPECT_EQ(get.body, "Failed to read soul\n");
  const HttpResponse post = s.post("/soul", R"({"content":"x"})");
  EXPECT_EQ(post.status, 500);
  EXPECT_EQ(post.body, "Failed to write soul\n");
  EXPECT_TRUE(std::filesystem::is_directory(s.path("SOUL.md")));
  // The read is journaled before reading; the failed update is not.
  expectJournal(s, {kRead});
}

// GET /soul?etag gives the tag of the file read; POST /soul with If-Match
// replaces only that text. Without them the replies are the plain ones.
TEST(SoulE2E, IfMatchReplacesOnlyTheTextRead) {
  Server s;
  const HttpResponse first = s.get("/soul?etag");
  ASSERT_EQ(first.status, 200);
  // The later conditional requests send this value back, so the test stops here if there is none.
  const std::string tag = first.header("ETag");
  ASSERT_FALSE(tag.empty());
  EXPECT_EQ(s.get("/soul").header("ETag"), "");
  EXPECT_EQ(maskModTimes(first.body), maskModTimes(s.get("/soul").body));

  const HttpResponse mine =
      s.request("POST", "/soul", R"({"content":"mine"})", {{"If-Match", tag}});
  EXPECT_EQ(mine.status, 200);
  EXPECT_EQ(mine.body, "{\"status\":\"updated\"}\n");
  // A conditional update returns the tag of the text it wrote, so a client can go on to its next
  // update without reading again.
  const std::string written = mine.header("ETag");
  EXPECT_NE(written, tag);
  EXPECT_EQ(s.get("/soul?etag").header("ETag"), written);

  // The text read first is gone: nothing is written.
  const struct {
    // A tag that was valid once and one that never matched get the same 412; a value that is no
    // tag at all gets 400.
    std::string ifMatch;
    int status;
    std::string body;
  } cases[] = {
      {tag, 412, "Soul changed\n"},
      {"\"0000000000000000\"", 412, "Soul changed\n"},
      {"nonsense", 400, "Invalid header 'If-Match'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ifMatch);
    const HttpResponse r =
        s.request("POST", "/soul", R"({"content":"theirs"})", {{"If-Match", c.ifMatch}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(readFile(s.path("SOUL.md")), kFrontmatter + "mine");
  }
  // "*" matches whatever text is there, as long as the file exists. The update after it has no
  // If-Match and so gets no tag back.
  EXPECT_EQ(s.request("POST", "/soul", R"({"content":"any"})", {{"If-Match", "*"}}).status, 200);
  EXPECT_EQ(s.request("POST", "/soul", R"({"content":"plain"})", {}).header("ETag"), "");
  EXPECT_EQ(readFile(s.path("SOUL.md")), kFrontmatter + "plain");

  // A missing persona has no tag, and no tag matches it.
  std::filesystem::remove(s.path("SOUL.md"));
  EXPECT_EQ(s.get("/soul?etag").header("ETag"), "");
  EXPECT_EQ(s.request("POST", "/soul", R"({"content":"x"})", {{"If-Match", "*"}}).status, 412);
  EXPECT_FALSE(fileExists(s.path("SOUL.md")));
}

// The browser page marks its requests: what it reads is not journaled as an
// AI tool's read; what it changes is.
TEST(SoulE2E, ThePagesReadsAreNotJournaled) {
  Server s;
  const std::vector<std::pair<std::string, std::string>> page = {{"X-Tolmere-Page", "1"}};
  ASSERT_EQ(s.request("POST", "/memories/create", R"({"name":"a","content":"x y"})", page).status,
            201);
  // One read of each kind, with the mark set; none of them may show up in the list at the end,
  // while the three changes must.
  for (const char* target :
       {"/memories?limit=10", "/memories/search?q=x&match=words", "/memories/a",
        "/memories/a?versions", "/soul", "/memories/similar?q=x", "/journal"}) {
    EXPECT_EQ(s.request("GET", target, "", page).status, 200) << target;
  }
  ASSERT_EQ(s.request("POST", "/soul", R"({"content":"me"})", page).status, 200);
  ASSERT_EQ(s.request("DELETE", "/memories/a", "", page).status, 200);
  // Any other value of the header is no mark.
  EXPECT_EQ(s.request("GET", "/soul", "", {{"X-Tolmere-Page", "0"}}).status, 200);
  expectJournal(s, {{"create", "a.md", "Created memory: "},
                    kUpdate,
                    {"delete", "a.md", "Deleted memory"},
                    kRead});
}

}  // namespace
}  // namespace e2e
