/*
 * Sends create and delete requests to a server over HTTP and compares the reply, the files in the
 * memory directory and the journal with exact expected values. Each test builds its own Server and
 * runs its table of cases in order against it, so later cases see the files that earlier ones
 * left. Tests of rejected requests run the whole table first, then check once that the files are
 * unchanged and no journal exists.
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

namespace fs = std::filesystem;

// The memory files of a directory (seeded SOUL.md and README.md included),
// sorted.
std::vector<std::string> mdFiles(const Server& s) {
  std::vector<std::string> out;
  for (const auto& f : fs::directory_iterator(s.dir())) {
    // Only the extension is tested, so a directory named like empty.md is listed too;
    // subdirectories are not entered.
    if (f.path().extension() == ".md") out.push_back(f.path().filename().string());
  }
  // Directory iteration has no defined order. Sorting is by byte, so upper-case names come first:
  // README.md, SOUL.md, kept.md.
  std::sort(out.begin(), out.end());
  return out;
}

// The message is given without its line end; the reply must carry exactly one newline after it.
void expectError(const HttpResponse& r, int status, const std::string& message) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, message + "\n");
}

TEST(WriteE2E, CreateWritesTheComposedFile) {
  // Empty or absent fields get no header line, but both --- lines and the blank line after them
  // stay. In the third case JSON decodes the two backslashes to one, and the name is cut after the
  // last separator of either kind: dir/sub\leaf gives leaf.md.
  const struct {
    std::string body;
    std::string file;
    std::string text;
  } cases[] = {
      {R"({"name":"note","description":"D","type":"user","content":"Body\n"})", "note.md",
       "---\ndescription: D\ntype: user\n---\n\nBody\n"},
      {R"({"name":"kept.md","content":"x"})", "kept.md", "---\n---\n\nx"},
      {R"({"name":"dir/sub\\leaf","type":"t"})", "leaf.md", "---\ntype: t\n---\n\n"},
      // Keys match without regard to case; mod_time is accepted and ignored.
      {R"({"NAME":"upper","Description":"d","mod_time":"2020-01-01T00:00:00Z"})", "upper.md",
       "---\ndescription: d\n---\n\n"},
  };
  Server s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const HttpResponse r = s.post("/memories/create", c.body);
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // The reply names the stored file, extension included, not the name as it was sent.
    EXPECT_EQ(r.body, R"({"name":")" + c.file +
                          R"(","status":"created"})"
                          "\n");
    EXPECT_EQ(readFile(s.path(c.file)), c.text);
  }
  EXPECT_EQ(mdFiles(s), (std::vector<std::string>{"README.md", "SOUL.md", "kept.md", "leaf.md",
                                                  "note.md", "upper.md"}));
}

// Keys match by Unicode simple case folding only: letters whose full or
// Turkic folding (or lower-case form) is an ASCII letter match nothing.
TEST(WriteE2E, BodyKeysFoldBySimpleCaseFoldingOnly) {
  // U+017F folds to s, so the third case sets the description. U+0130 and U+0131 do not fold to i,
  // so those keys count as unknown and are ignored: in the first case "first" stays.
  const struct {
    std::string body;
    std::string text;
  } cases[] = {
      {"{\"name\":\"a\",\"description\":\"first\",\"DESCR\u0130PT\u0130ON\":\"second\"}",
       "---\ndescription: first\n---\n\n"},
      {"{\"name\":\"a\",\"descr\u0131ption\":\"dotless\",\"type\":\"t\"}", "---\ntype: t\n---\n\n"},
      {"{\"name\":\"a\",\"de\u017Fcription\":\"long s\",\"\u212Aind\":\"x\"}",
       "---\ndescription: long s\n---\n\n"},
  };
  Server s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Every case writes a.md over the previous one, so a failed create must stop the test before
    // it reads the older text.
    ASSERT_EQ(s.post("/memories/create", c.body).status, 201);
    EXPECT_EQ(readFile(s.path("a.md")), c.text);
  }
}

TEST(WriteE2E, CreateAndDeleteAreJournaled) {
  Server s;
  ASSERT_EQ(s.post("/memories/create", R"({"name":"a","description":"first"})").status, 201);
  // An empty description leaves the trailing space of the details.
  ASSERT_EQ(s.post("/memories/create", R"({"name":"a","content":"again"})").status, 201);
  // Creating an existing name replaces the whole file: the description "first" is gone, not
  // merged.
  EXPECT_EQ(readFile(s.path("a.md")), "---\n---\n\nagain");
  const HttpResponse del = s.del("/memories/a");
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.header("Content-Type"), "application/json");
  EXPECT_EQ(del.body, R"({"name":"a.md","status":"deleted"})"
                      "\n");
  EXPECT_FALSE(fileExists(s.path("a.md")));
  // The replacing create is journaled as another create, not as an update.
  expectJournal(s, {{"create", "a.md", "Created memory: first"},
                    {"create", "a.md", "Created memory: "},
                    {"delete", "a.md", "Deleted memory"}});
}

TEST(WriteE2E, CreateRejectsWithoutSideEffects) {
  // A null body counts as an object without fields, so it fails on the name, while an array fails
  // as a body. In the case with three name keys, null leaves "x" in place and the later NAME
  // empties it. A mod_time of the wrong type is refused although its value is unused.
  const struct {
    std::string method;
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"GET", "", 405, "Method not allowed"},
      {"PUT", R"({"name":"x"})", 405, "Method not allowed"},
      {"POST", "", 400, "Invalid request body"},
      {"POST", "{", 400, "Invalid request body"},
      {"POST", "[]", 400, "Invalid request body"},
      {"POST", R"({"name":5})", 400, "Invalid request body"},
      {"POST", R"({"name":"x","mod_time":5})", 400, "Invalid request body"},
      {"POST", R"({"name":"x","content":["c"]})", 400, "Invalid request body"},
      {"POST", "null", 400, "Memory name required"},
      {"POST", "{}", 400, "Memory name required"},
      {"POST", R"({"name":"","content":"c"})", 400, "Memory name required"},
      {"POST", R"({"name":"x","name":null,"NAME":""})", 400, "Memory name required"},
      // A NUL is never cut off, wherever it sits in the name.
      {"POST", R"({"name":"x\u0000y"})", 500, "Failed to write memory"},
      {"POST", R"({"name":"x\u0000/z"})", 500, "Failed to write memory"},
  };
  ServerOptions o;
  o.prepare = [](const std::string& dir) { writeFile(dir + "/x", "untouched"); };
  Server s(o);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    expectError(s.request(c.method, "/memories/create", c.body), c.status, c.message);
  }
  EXPECT_EQ(mdFiles(s), (std::vector<std::string>{"README.md", "SOUL.md"}));
  EXPECT_EQ(readFile(s.path("x")), "untouched");
  EXPECT_FALSE(fileExists(s.path("journal/journal.log")));
}

TEST(WriteE2E, DeleteRemovesFilesAndEmptyDirectories) {
  ServerOptions o;
  o.prepare = [](const std::string& dir) {
    writeFile(dir + "/plain.md", "p");
    writeFile(dir + "/named.md", "n");
    // The directory must be empty to be deletable; the next test covers one that holds a file.
    fs::create_directory(dir + "/empty.md");
  };
  Server s(o);
  const struct {
    std::string target;
    std::string file;
  } cases[] = {
      {"/memories/plain", "plain.md"},
      {"/memories/named.md", "named.md"},
      {"/memories/empty", "empty.md"},
      {"/memories/SOUL", "SOUL.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpResponse r = s.del(c.target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"name":")" + c.file +
                          R"(","status":"deleted"})"
                          "\n");
    EXPECT_FALSE(fileExists(s.path(c.file)));
  }
  // The table never deletes README.md, so this also requires that it is absent when the directory
  // started with .md files of its own.
  EXPECT_TRUE(mdFiles(s).empty());
  expectJournal(s, {{"delete", "plain.md", "Deleted memory"},
                    {"delete", "named.md", "Deleted memory"},
                    {"delete", "empty.md", "Deleted memory"},
                    {"delete", "SOUL.md", "Deleted memory"}});
}

TEST(WriteE2E, DeleteRejectsWithoutSideEffects) {
  ServerOptions o;
  // The file without an extension is what a%00b would hit if cut at the NUL, and a.md is what
  // a%00/a would hit if only the last element were looked at. The file inside full.md makes that
  // delete fail, since deletion is not recursive.
  o.prepare = [](const std::string& dir) {
    writeFile(dir + "/a", "no extension");
    writeFile(dir + "/a.md", "kept");
    fs::create_directory(dir + "/full.md");
    writeFile(dir + "/full.md/inner", "x");
  };
  Server s(o);
  const struct {
    std::string method;
    std::string target;
    int status;
    std::string message;
  } cases[] = {
      {"DELETE", "/memories/missing", 404, "Memory not found"},
      {"DELETE", "/memories/", 400, "Memory name required"},
      {"DELETE", "/memories/full", 500, "Failed to delete memory"},
      {"DELETE", "/memories/a%00b", 500, "Failed to delete memory"},
      {"DELETE", "/memories/a%00/a", 500, "Failed to delete memory"},
      {"PUT", "/memories/a", 405, "Method not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    expectError(s.request(c.method, c.target), c.status, c.message);
  }
  EXPECT_EQ(readFile(s.path("a")), "no extension");
  EXPECT_EQ(readFile(s.path("a.md")), "kept");
  EXPECT_EQ(readFile(s.path("full.md/inner")), "x");
  EXPECT_FALSE(fileExists(s.path("journal/journal.log")));
}

}  // namespace
}  // namespace e2e
