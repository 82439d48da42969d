/*
 * Checks the journal and autolog endpoints over HTTP, and the files those requests leave in the
 * memory directory. Each test starts its own server, so entries and files from one cannot reach
 * another. Replies are compared as exact bytes against strings put together by the small helpers,
 * while expectJournal compares the recorded entries as action, target and text. Journal entries
 * and saved memories are checked right after the reply, but index.json is polled because it may
 * appear later.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "checks.h"
#include "harness.h"

namespace e2e {
namespace {

// The JSON string body of text that holds nothing to escape but line feeds.
std::string escapeLineFeeds(const std::string& text) {
  // Quotes, backslashes and characters such as < or & pass through unchanged, although the service
  // escapes them in its replies. Use this only on text without them, such as a day file of plain
  // notes.
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Both arguments go in as they stand, so callers pass text already escaped for JSON. For the date
// a\x the C++ literal is "a\\\\x", which puts a\\x on the wire.
std::string journalReply(const std::string& date, const std::string& content) {
  return "{\"content\":\"" + content + "\",\"date\":\"" + date + "\"}\n";
}

std::string noEntries(const std::string& date) {
  return journalReply(date, "# Journal - " + date + "\\n\\nNo entries yet.\\n");
}

// Looks at names only, so a directory called d.md is listed too, while a file named just ".md" has
// no extension and is left out. Directory order is unspecified, hence the sort; it goes by bytes,
// which puts SOUL.md before d.md.
std::vector<std::string> markdownFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& f : std::filesystem::directory_iterator(dir)) {
    if (f.path().extension() == ".md") out.push_back(f.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(JournalE2E, TodayWithoutEntriesCreatesNothing) {
  Server s;
  const HttpResponse r = s.get("/journal");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, noEntries(today()));
  EXPECT_FALSE(fileExists(s.path("journal/" + today() + ".md")));
}

// The last path element of the date picks the file, with backslashes taken as separators and
// trailing ones dropped, while the reply echoes the date as received. So ../x reads journal/x.md,
// and ../secret finds no entries even though secret.md exists one level up.
TEST(JournalE2E, DateSelectsADayFileInsideTheJournal) {
  ServerOptions o;
  o.prepare = [](const std::string& dir) {
    // A directory where a day file would be makes the read fail, which gives the 500 for "dir".
    // The call also creates journal/ itself, which the files below go into.
    std::filesystem::create_directories(dir + "/journal/dir.md");
    writeFile(dir + "/journal/2020-01-02.md",
              "# Journal - 2020-01-02\n\n- **10:00:00** [note] journal: a <&> b\r\nraw \xff\n");
    writeFile(dir + "/journal/x.md", "X");
    writeFile(dir + "/journal/.md", "dot");
    writeFile(dir + "/secret.md", "outside the journal");
  };
  Server s(o);
  const struct {
    std::string query;
    int status;
    std::string body;
  } cases[] = {
      {"2020-01-02", 200,
       journalReply("2020-01-02", R"(# Journal - 2020-01-02\n\n- **10:00:00** [note] journal: )"
                                  R"(a \u003c\u0026\u003e b\r\nraw \ufffd\n)")},
      {"2031-05-06", 200, noEntries("2031-05-06")},
      {"../x", 200, journalReply("../x", "X")},
      {"a%5Cx", 200, journalReply("a\\\\x", "X")},
      {"x%2F%2F", 200, journalReply("x//", "X")},
      {"../secret", 200, noEntries("../secret")},
      // Only separators: the last element is empty, leaving ".md".
      {"%2F", 200, journalReply("/", "dot")},
      {"", 200, noEntries(today())},
      {"dir", 500, "Failed to read journal\n"},
      {"x%00", 500, "Failed to read journal\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // The query is appended unencoded, so the percent escapes in the table reach the server as
    // written. With x%00 a name cut at the NUL would return "X" from x.md instead of the expected
    // 500.
    const HttpResponse r = s.get("/journal?date=" + c.query);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // Reading is not journaled.
  EXPECT_FALSE(fileExists(s.path("journal/journal.log")));
  EXPECT_FALSE(fileExists(s.path("journal/" + today() + ".md")));
}

TEST(JournalE2E, AppendedNotesComeBackByteForByte) {
  Server s;
  // Small bodies and bodies past 64 KiB take different paths through the
  // service; both give the same replies and entries.
  const std::string longNote(70 * 1024, 'n');
  // A body of null counts as an empty entry. The last row never closes its string, so it is
  // invalid JSON of more than 70 * 1024 = 71680 bytes, which sends the rejection through the path
  // for large bodies as well.
  const struct {
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {R"({"entry":"first note"})", 200, "{\"status\":\"logged\"}\n"},
      {R"({"entry":""})", 200, "{\"status\":\"logged\"}\n"},
      {"null", 200, "{\"status\":\"logged\"}\n"},
      {"", 400, "Invalid request body\n"},
      {R"({"entry":1})", 400, "Invalid request body\n"},
      {R"({"entry":")" + longNote, 400, "Invalid request body\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    const HttpResponse r = s.post("/journal", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
  }
  // Six requests leave three entries: the rejected bodies must add nothing.
  expectJournal(
      s, {{"note", "journal", "first note"}, {"note", "journal", ""}, {"note", "journal", ""}});
  // A long note is there as soon as its reply is (past what expectJournal's
  // pattern can take).
  ASSERT_EQ(s.post("/journal", R"({"entry":")" + longNote + R"("})").body,
            "{\"status\":\"logged\"}\n");
  EXPECT_TRUE(
      readFile(s.path("journal/" + today() + ".md")).ends_with("] journal: " + longNote + "\n"));
  EXPECT_NE(lines(readFile(s.path("journal/journal.log"))).back().find(longNote),
            std::string::npos);

  const std::string day = readFile(s.path("journal/" + today() + ".md"));
  EXPECT_TRUE(day.starts_with("# Journal - " + today() + "\n\n")) << day;
  // Escaping line feeds is enough here, since the notes posted above contain nothing else that
  // JSON would escape.
  EXPECT_EQ(s.get("/journal").body, journalReply(today(), escapeLineFeeds(day)));
  EXPECT_EQ(s.request("PUT", "/journal").status, 405);
}

TEST(JournalE2E, AutoLogWithoutSaveAsOnlyJournals) {
  Server s;
  // A new directory is seeded with files at start, so the listing is compared with this snapshot
  // and not with an empty one.
  const std::vector<std::string> before = markdownFiles(s.dir());
  for (const std::string body :
       {R"({"task":"T1","result":"R1"})", R"({"task":"T2","result":"R2","save_as":""})"}) {
    const HttpResponse r = s.post("/memories/autolog", body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"status\":\"logged\"}\n");
  }
  EXPECT_EQ(markdownFiles(s.dir()), before);
  expectJournal(s, {{"complete", "T1", "R1"}, {"complete", "T2", "R2"}});
}

TEST(JournalE2E, AutoLogSavesTheTaskAsAMemory) {
  Server s;
  // The rows run in order on one server. The second replaces the whole of report.md from the
  // first, and dir/notes.md is reduced to its last element without gaining a second .md.
  const struct {
    std::string body;
    std::string file;
    std::string text;
  } cases[] = {
      {R"({"task":"Build it","result":"Done","save_as":"report"})", "report.md",
       "---\ndescription: Auto-saved: Build it\ntype: auto\n---\n\n"
       "## Task\nBuild it\n\n## Result\nDone\n"},
      {R"({"task":"Again","result":"Twice","save_as":"report"})", "report.md",
       "---\ndescription: Auto-saved: Again\ntype: auto\n---\n\n"
       "## Task\nAgain\n\n## Result\nTwice\n"},
      {R"({"task":"","result":"","save_as":"dir/notes.md"})", "notes.md",
       "---\ndescription: Auto-saved: \ntype: auto\n---\n\n## Task\n\n\n## Result\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(s.post("/memories/autolog", c.body).body, "{\"status\":\"logged\"}\n");
    // Read without polling, so the save must be finished when the reply arrives.
    EXPECT_EQ(readFile(s.path(c.file)), c.text);
  }
  const HttpResponse saved = s.get("/memories/report");
  // The file ends in a line feed after "Twice" but the returned content does not, because text
  // after frontmatter is trimmed.
  EXPECT_EQ(maskModTimes(saved.body),
            R"({"name":"report","description":"Auto-saved: Again","type":"auto",)"
            R"("content":"## Task\nAgain\n\n## Result\nTwice","mod_time":"*"})"
            "\n");
  EXPECT_FALSE(fileExists(s.path("dir")));
  EXPECT_TRUE(s.waitForFile("index.json", [](const std::string& index) {
    return index.find("\"name\": \"report\"") != std::string::npos &&
           index.find("\"name\": \"notes\"") != std::string::npos;
  }));
}

TEST(JournalE2E, AutoLogIgnoresAFailedSaveButStillRebuilds) {
  ServerOptions o;
  o.prepare = [](const std::string& dir) { std::filesystem::create_directory(dir + "/d.md"); };
  Server s(o);
  // Wait for the index written at startup before deleting it. If that write came after the
  // removal, the final wait could succeed without any rebuild.
  ASSERT_TRUE(s.waitForFile("index.json", [](const std::string& t) { return !t.empty(); }));
  std::filesystem::remove(s.path("index.json"));

  for (const std::string body : {R"({"task":"T","result":"R","save_as":"d"})",
                                 R"({"task":"T","result":"R","save_as":"bad\u0000name"})",
                                 R"({"task":"T","result":"R","save_as":"x\u0000/a"})"}) {
    SCOPED_TRACE(body);
    const HttpResponse r = s.post("/memories/autolog", body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"status\":\"logged\"}\n");
  }
  EXPECT_TRUE(std::filesystem::is_directory(s.path("d.md")));
  EXPECT_EQ(markdownFiles(s.dir()), (std::vector<std::string>{"SOUL.md", "d.md"}));
  expectJournal(s, {{"complete", "T", "R"}, {"complete", "T", "R"}, {"complete", "T", "R"}});
  EXPECT_TRUE(s.waitForFile("index.json", [](const std::string& t) { return !t.empty(); }));
}

TEST(JournalE2E, AutoLogRejectsBadBodiesAndMethods) {
  Server s;
  // An empty body, a non-object and a wrong type in either field are all refused before anything
  // is journaled.
  for (const std::string body : {"", "[1]", R"({"task":true})", R"({"save_as":{}})"}) {
    SCOPED_TRACE(body);
    const HttpResponse r = s.post("/memories/autolog", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Invalid request body\n");
  }
  EXPECT_EQ(s.get("/memories/autolog").status, 405);
  expectJournal(s, {});
}

}  // namespace
}  // namespace e2e
