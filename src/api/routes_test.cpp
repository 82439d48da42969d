// The route table and the handlers behind it, called with a Request on a
// temporary memory directory: what a client sees, without a socket.
#include "api/routes.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "service/server.h"

namespace tolmere {
namespace {

namespace fs = std::filesystem;

// A fresh memory directory (with journal/) and a server over it.
class RoutesTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the X's in place, so it needs a writable string, and dir_ takes the name only
  // afterwards. The server gets neither startWatching nor startIndexBuild here, unlike in main.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tolmere-routes-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ + "/journal");
    server_ = NewMemoryServer(dir_);
  }
  // Runs before the fixture's members are destroyed, so the directory is gone by the time server_
  // is released.
  void TearDown() override { fs::remove_all(dir_); }

  // Splits the target at the first '?', as a transport would: "/a?b?c" gives the path "/a" and the
  // raw query "b?c". Without a '?', find returns npos, substr takes the whole target and rawQuery
  // stays unset. Nothing is percent-decoded, so a test must write the path as the router should
  // see it.
  Response call(std::string method, std::string target, std::string body = "",
                std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request r;
    r.method = std::move(method);
    const size_t q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
    r.body = std::move(body);
    r.headers = std::move(headers);
    return routeRequest(*server_, r);
  }
  // Binary mode keeps the bytes exact, and the temporary stream closes the file at the end of the
  // statement, before a request can read it.
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(dir_ + "/" + name, std::ios::binary | std::ios::trunc) << text;
  }
  // A file that does not exist reads as "", the same as an empty one; tests that need to tell them
  // apart must ask the file system.
  std::string read(const std::string& name) const {
    std::ostringstream ss;
    ss << std::ifstream(dir_ + "/" + name, std::ios::binary).rdbuf();
    return ss.str();
  }
  // journal.log's lines, each an entry.
  std::vector<std::string> journalLines() const {
    // With no journal.log, read gives "" and the list is empty, so a journal never started counts
    // as one without entries.
    std::vector<std::string> lines;
    std::istringstream in(read("journal/journal.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Takes the first header of that exact spelling, or "" when there is none.
  static std::string header(const Response& r, std::string_view name) {
    for (const auto& [n, v] : r.headers)
      if (n == name) return v;
    return "";
  }

  std::string dir_;
  std::unique_ptr<MemoryServer> server_;
};

// The content in the expected reply below is "Body text": neither the blank line after the front
// matter nor the final newline belongs to it.
constexpr char kNote[] = "---\nname: note\ndescription: A note\ntype: project\n---\n\nBody text\n";

// All rows run in order against one server and one directory, so what a row creates is there for
// the rows after it. An added row that creates or deletes a memory must not disturb the later
// ones.
TEST_F(RoutesTest, ReplyForEachRouteAndMethod) {
  write("note.md", kNote);
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    int status;
    const char* reply;  // exact body; nullptr when only the status is checked
  };
  // Near pairs pin down the edges: an empty body is invalid while the JSON value null only lacks a
  // name, a number as name is invalid, and "NAME" is accepted for "name".
  const Case cases[] = {
      {"GET", "/health", "", 200, "{\"service\":\"tolmere\",\"status\":\"ok\"}\n"},
      {"DELETE", "/health", "", 200, "{\"service\":\"tolmere\",\"status\":\"ok\"}\n"},
      {"GET", "/", "", 404, "404 page not found\n"},
      {"GET", "/soul/", "", 404, "404 page not found\n"},
      {"PUT", "/memories", "", 405, "Method not allowed\n"},
      {"HEAD", "/memories", "", 405, "Method not allowed\n"},
      {"get", "/memories", "", 405, "Method not allowed\n"},
      {"DELETE", "/soul", "", 405, "Method not allowed\n"},
      {"PATCH", "/journal", "", 405, "Method not allowed\n"},
      {"POST", "/memories/search", "", 405, "Method not allowed\n"},
      {"GET", "/memories/create", "", 405, "Method not allowed\n"},
      {"GET", "/memories/note", "", 200,
       "{\"name\":\"note\",\"description\":\"A note\",\"type\":\"project\","
       "\"content\":\"Body text\",\"mod_time\":null}\n"},
      {"GET", "/memories/missing", "", 404, "Memory not found\n"},
      {"GET", "/memories/", "", 400, "Memory name required\n"},
      {"DELETE", "/memories/missing", "", 404, "Memory not found\n"},
      {"GET", "/memories/search", "", 400, "Query parameter 'q' required\n"},
      {"GET", "/memories/similar", "", 400, "Query parameter 'q' required\n"},
      {"POST", "/memories/create", "", 400, "Invalid request body\n"},
      {"POST", "/memories/create", "[1]", 400, "Invalid request body\n"},
      {"POST", "/memories/create", "{\"name\":1}", 400, "Invalid request body\n"},
      {"POST", "/memories/create", "null", 400, "Memory name required\n"},
      {"POST", "/memories/create", "{\"NAME\":\"upper\"}", 201,
       "{\"name\":\"upper.md\",\"status\":\"created\"}\n"},
      {"POST", "/soul", "{\"content\":2}", 400, "Invalid request body\n"},
      {"POST", "/journal", "", 400, "Invalid request body\n"},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since every row fails at the same source lines.
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
    Response r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    if (!c.reply) continue;
    std::string want = c.reply;
    // mod_time is the file's own time: compare everything before it.
    const size_t mt = want.find("\"mod_time\":null");
    // For the note row this compares up to and including the comma after "Body text"; the time and
    // the closing brace are left out.
    if (mt != std::string::npos) {
      EXPECT_EQ(std::string(r.text()).substr(0, mt), want.substr(0, mt));
    } else {
      EXPECT_EQ(r.text(), want);
    }
    // The expected body's first character tells the two kinds apart: '{' begins a JSON reply, and
    // error texts are plain text.
    const bool json = c.reply[0] == '{';
    EXPECT_EQ(header(r, "Content-Type"), json ? "application/json" : "text/plain; charset=utf-8");
  }
}

TEST_F(RoutesTest, CreateWritesTheFileAndOneJournalEntry) {
  Response r =
      call("POST", "/memories/create",
           R"({"name":"plan","description":"The plan","type":"project","content":"Ship"})");
  // Fatal, because the checks below mean nothing when no file was written.
  ASSERT_EQ(r.status, 201);
  // The front matter holds no name, which lives in the file name alone, and the content gets no
  // newline added.
  EXPECT_EQ(read("plan.md"), "---\ndescription: The plan\ntype: project\n---\n\nShip");
  const std::vector<std::string> lines = journalLines();
  // Must be fatal too: lines[0] below would read past the end of an empty list.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"create\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("plan.md"), std::string::npos) << lines[0];
}

// Covers a plain read, a refused method, a missing memory, a broken body and an unknown path; a
// journal entry from any of them would show up in the single check at the end.
TEST_F(RoutesTest, HealthAndRefusedRequestsJournalNothing) {
  call("GET", "/health");
  call("PUT", "/memories");
  call("GET", "/memories/missing");
  call("POST", "/memories/create", "{");
  call("GET", "/nowhere");
  EXPECT_TRUE(journalLines().empty());
}

// The second DELETE must answer 404, which shows that the server does not go on knowing a memory
// whose file it removed.
TEST_F(RoutesTest, DeleteRemovesTheFile) {
  write("gone.md", kNote);
  Response r = call("DELETE", "/memories/gone");
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(fs::exists(dir_ + "/gone.md"));
  EXPECT_EQ(call("DELETE", "/memories/gone").status, 404);
}

}  // namespace
}  // namespace tolmere
