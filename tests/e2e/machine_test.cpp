// A memory directory shared between machines through a file-sync engine:
// with TOLMERE_MACHINE each service keeps its journal and index to itself,
// reads the journal of every machine, and seeds nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "checks.h"
#include "harness.h"

namespace e2e {
namespace {

// Passes the name on unchecked, so the start-up test can use it for bad names too.
ServerOptions onMachine(const std::string& name) {
  ServerOptions o;
  o.env["TOLMERE_MACHINE"] = name;
  return o;
}

TEST(MachineE2E, JournalAndIndexStayTheMachinesOwnAndTheJournalReadsMerged) {
  ServerOptions o = onMachine("alpha");
  // Taken once and used for beta's file as well as alpha's, so both names refer to the same day.
  const std::string day = today();
  // Beta's entries sit at the first and last second of the day, so alpha's entries belong between
  // them whatever time the test runs.
  o.prepare = [&](const std::string& dir) {
    std::filesystem::create_directories(dir + "/journal/beta");
    writeFile(dir + "/journal/beta/" + day + ".md",
              "# Journal - " + day + "\n\n- **00:00:00** [note] journal: early beta\n" +
                  "- **23:59:59** [note] journal: late beta\n");
  };
  Server s(o);
  EXPECT_EQ(s.post("/journal", R"({"entry":"from alpha"})").status, 200);
  EXPECT_EQ(s.post("/memories/create", R"({"name":"n","content":"c"})").status, 201);
  EXPECT_EQ(s.post("/memories/rebuild", "").status, 200);

  // The shared top level must stay free of these files: two machines writing the same one would
  // give the sync engine conflicting copies.
  EXPECT_FALSE(fileExists(s.path("journal/" + day + ".md")));
  EXPECT_FALSE(fileExists(s.path("journal/journal.log")));
  EXPECT_FALSE(fileExists(s.path("index.json")));
  EXPECT_TRUE(fileExists(s.path("journal/alpha/index.json")));
  const auto log = lines(readFile(s.path("journal/alpha/journal.log")));
  // One line each for the note, the create and the rebuild, in that order. The journal is read
  // over HTTP only further down, after this count.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_NE(log[0].find(R"("action":"note","target":"journal","details":"from alpha")"),
            std::string::npos);

  const std::string own = readFile(s.path("journal/alpha/" + day + ".md"));
  ASSERT_TRUE(own.starts_with("# Journal - " + day + "\n\n- **")) << own;
  const std::string merged = s.get("/journal").body;
  const size_t early = merged.find("early beta"), mine = merged.find("from alpha"),
               created = merged.find("[create] n.md"), late = merged.find("late beta");
  // Only the last position needs this check. A missing earlier entry gives npos, the largest
  // value, and so fails the comparison with the entry after it.
  ASSERT_NE(late, std::string::npos) << merged;
  EXPECT_LT(early, mine);
  EXPECT_LT(mine, created);
  EXPECT_LT(created, late);
  // First and last match at the same offset mean that merging did not repeat the heading of each
  // machine's file.
  EXPECT_EQ(merged.find("# Journal"), merged.rfind("# Journal")) << "one heading";
  // An MCP read gives the same day.
  const std::string mcp =
      s.post(
           "/mcp",
           R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"journal_read","arguments":{}}})")
          .body;
  EXPECT_NE(mcp.find("early beta"), std::string::npos) << mcp;
  EXPECT_NE(mcp.find("from alpha"), std::string::npos) << mcp;
}

// Covers both halves of the rule: the default persona is served without being written to disk, and
// a file that arrives later survives a restart unchanged. A seeded default could otherwise compete
// with the real persona still on its way from another machine.
TEST(MachineE2E, StartUpSeedsNothingAndAPersonaArrivingLaterIsKept) {
  Server s(onMachine("alpha"));
  EXPECT_FALSE(fileExists(s.path("SOUL.md")));
  EXPECT_FALSE(fileExists(s.path("README.md")));
  EXPECT_NE(s.get("/soul").body.find("Define your persistent persona here."), std::string::npos);
  // The persona reaches the directory from another machine.
  writeFile(s.path("SOUL.md"), "---\ndescription: Real\ntype: soul\n---\n\nThe real persona.\n");
  s.restart();
  // Compares the whole file, front matter included, so a rewrite at start-up would show even if
  // the persona text survived.
  EXPECT_EQ(readFile(s.path("SOUL.md")),
            "---\ndescription: Real\ntype: soul\n---\n\nThe real persona.\n");
  EXPECT_NE(s.get("/soul").body.find("The real persona."), std::string::npos);
}

TEST(MachineE2E, ABadMachineNameStopsStartUp) {
  // The name becomes a directory under journal, so the cases include a parent path, a leading dot,
  // a space, a slash and a name of 65 characters.
  for (const std::string& name :
       std::vector<std::string>{"../x", ".hidden", "a b", "a/b", std::string(65, 'm')}) {
    SCOPED_TRACE(name);
    ServerOptions o = onMachine(name);
    // The service is expected to exit, so waiting for it to become healthy would never succeed.
    o.waitUntilHealthy = false;
    Server s(o);
    EXPECT_EQ(s.waitExit(std::chrono::seconds(10)), 1);
    EXPECT_NE(s.stderrText().find("TOLMERE_MACHINE must be"), std::string::npos) << s.stderrText();
    // The refusal has to come before any directory is made, or a bad name would leave traces in
    // the shared memory.
    EXPECT_FALSE(std::filesystem::exists(s.path("journal")));
  }
}

}  // namespace
}  // namespace e2e
