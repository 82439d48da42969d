#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "checks.h"
#include "harness.h"

namespace e2e {
namespace {

const std::string kFrontmatter =
    "---\ndescription: Persistent persona and identity\ntype: soul\n---\n\n";

const Entry kRead{"read", "SOUL.md", "Read soul file"};
const Entry kUpdate{"update", "SOUL.md", "Updated soul file"};

TEST(SoulE2E, SeededSoulReadsLikeTheMemory) {
  Server s;
  const HttpResponse r = s.get("/soul");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.starts_with(
      R"({"name":"SOUL","description":"Persistent persona and identity","type":"soul",)"
      R"("content":"# Soul\n)"))
      << r.body;
  EXPECT_EQ(maskModTimes(r.body), maskModTimes(s.get("/memories/SOUL").body));
  expectJournal(s, {kRead, {"read", "SOUL.md", "Read memory"}});
}

TEST(SoulE2E, MissingSoulGetsTheDefaultAndStaysMissing) {
  Server s;
  std::filesystem::remove(s.path("SOUL.md"));
  const HttpResponse r = s.get("/soul");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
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
  std::vector<Entry> journal;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const HttpResponse r = s.post("/soul", c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"status\":\"updated\"}\n");
    EXPECT_EQ(readFile(s.path("SOUL.md")), kFrontmatter + c.fileBody);
    EXPECT_EQ(maskModTimes(s.get("/soul").body), c.reply + "\n");
    journal.insert(journal.end(), {kUpdate, kRead});
  }
  expectJournal(s, journal);
}

TEST(SoulE2E, RejectedUpdatesLeaveFileAndJournalAlone) {
  Server s;
  const std::string before = readFile(s.path("SOUL.md"));
  for (const std::string body : {"", "{", "[]", "\"text\"", R"({"content":5})"}) {
    SCOPED_TRACE(body);
    const HttpResponse r = s.post("/soul", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Invalid request body\n");
  }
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

}  // namespace
}  // namespace e2e
