// Copies a file-sync engine leaves beside a memory after two machines
// changed it at once: attached to their memory by the index and the MCP
// tools, shown on request over HTTP, and settled with every text kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "checks.h"
#include "harness.h"

namespace e2e {
namespace {

using tolmere::JsonValue;

// A copy of "notes.md": the marker, date, time and an id stand between the name and ".md".
const std::string kCopy = "notes.sync-conflict-20261215-101010-ABCDEFG.md";
const std::string kSoulCopy = "SOUL.sync-conflict-20261215-101010-ABCDEFG.md";
// The other naming style. withConflicts() writes no "gone.md", so this copy has no original to
// attach to.
const std::string kOrphan = "gone (conflicted copy 2026-12-15 101010).md";

// The starting files for all tests here. The memory and its copy share their header and "Base."
// and differ in the last paragraph, which the merge test relies on.
ServerOptions withConflicts() {
  ServerOptions o;
  o.prepare = [](const std::string& dir) {
    writeFile(dir + "/notes.md", "---\ndescription: Notes\ntype: user\n---\n\nBase.\n\nMine.\n");
    writeFile(dir + "/" + kCopy, "---\ndescription: Notes\ntype: user\n---\n\nBase.\n\nTheirs.\n");
    writeFile(dir + "/" + kSoulCopy, "---\ndescription: Persona\ntype: soul\n---\n\nOld.\n");
    writeFile(dir + "/" + kOrphan, "Orphan text.\n");
    // Holds merge markers in its own text but has no copy beside it, so the two kinds of conflict
    // can be told apart.
    writeFile(dir + "/merged.md", "a\n<<<<<<< HEAD\nmine\n=======\ntheirs\n>>>>>>> b\n");
  };
  return o;
}

// The text of an MCP tool's result, and whether it is an error.
struct ToolReply {
  std::string text;
  bool error = false;
};

// `args` must be a complete JSON object, and `tool` is inserted without escaping. A reply that is
// not JSON or has no "result" comes back as an error with the body as text, so a failed check can
// print it.
ToolReply callTool(Server& s, const std::string& tool, const std::string& args) {
  const HttpResponse r =
      s.post("/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool +
                         R"(","arguments":)" + args + "}}");
  const auto v = tolmere::parseJson(r.body, false);
  if (!v) return {"not JSON: " + r.body, true};
  // Points into `v`, which stays in scope until the return.
  const JsonValue* result = nullptr;
  for (const auto& [k, m] : v->members) {
    if (k == "result") result = &m;
  }
  if (!result) return {r.body, true};
  ToolReply out;
  for (const auto& [k, m] : result->members) {
    if (k == "isError") out.error = m.boolean;
    // Only the first content item is read; without one, the text stays empty.
    if (k == "content" && !m.items.empty()) {
      for (const auto& [ck, cm] : m.items[0].members) {
        if (ck == "text") out.text = cm.string;
      }
    }
  }
  return out;
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(ConflictE2E, CopiesAreAttachedToTheirMemory) {
  Server s(withConflicts());
  // The plain list still lists every file.
  const std::string plain = s.get("/memories").body;
  // The last three characters, ".md", are cut, so the check holds whether or not the list shows
  // the extension.
  for (const std::string& f : {kCopy, kOrphan}) {
    EXPECT_TRUE(has(plain, f.substr(0, f.size() - 3))) << f;
  }
  // The index and the similar lookup leave the copies out.
  ASSERT_EQ(s.post("/memories/rebuild", "").status, 200);
  // Read after the rebuild above, which must have succeeded for the missing copies to mean
  // anything.
  const std::string index = s.get("/memories/index").body;
  EXPECT_FALSE(has(index, "sync-conflict")) << index;
  EXPECT_FALSE(has(index, "conflicted copy")) << index;
  EXPECT_FALSE(has(s.get("/memories/similar?q=notes").body, "sync-conflict"));

  // MCP list and search: one memory "notes" with its copy attached; the
  // persona's copy is no memory; a copy whose original is gone still is.
  const ToolReply list = callTool(s, "memory_list", "{}");
  EXPECT_FALSE(list.error);
  EXPECT_TRUE(has(list.text, R"("name":"notes","description":"Notes")")) << list.text;
  EXPECT_TRUE(has(list.text, R"("conflicts":[")" + kCopy + R"("])")) << list.text;
  // The pattern starts at the "name" key because the copy's file name does appear in the reply,
  // inside "conflicts".
  EXPECT_FALSE(has(list.text, R"("name":"notes.sync-conflict)")) << list.text;
  EXPECT_FALSE(has(list.text, "SOUL.sync-conflict")) << list.text;
  EXPECT_TRUE(has(list.text, R"("name":"gone (conflicted copy)")) << list.text;
  // Five files were written; the copies of "notes" and of the persona do not count, which leaves
  // notes, merged and the orphan.
  EXPECT_TRUE(has(list.text, R"("total":3)")) << list.text;
  // "theirs" stands in the copy but not in "notes.md", so a search that treated copies as memories
  // would return the copy in either mode.
  for (const char* match : {"words", "substring"}) {
    SCOPED_TRACE(match);
    const ToolReply found =
        callTool(s, "memory_search", std::string(R"({"query":"theirs","match":")") + match + "\"}");
    EXPECT_FALSE(has(found.text, R"("name":"notes.sync-conflict)")) << found.text;
  }
  // Resources and the recall prompt leave the copies out as well.
  const std::string resources =
      s.post("/mcp", R"({"jsonrpc":"2.0","id":1,"method":"resources/list","params":{}})").body;
  // Makes sure the list has content; an empty reply would pass the next check too.
  EXPECT_TRUE(has(resources, "notes")) << resources;
  EXPECT_FALSE(has(resources, "sync-conflict")) << resources;
  const std::string recall =
      s.post("/mcp", R"({"jsonrpc":"2.0","id":1,"method":"prompts/get",)"
                     R"("params":{"name":"recall","arguments":{"topic":"theirs"}}})")
          .body;
  EXPECT_FALSE(has(recall, "sync-conflict")) << recall;
  // "Base." is in both the memory and its copy, so the memory is found by its own text and must
  // carry the copy along.
  const ToolReply search = callTool(s, "memory_search", R"({"query":"base"})");
  EXPECT_TRUE(has(search.text, R"("conflicts":[")" + kCopy)) << search.text;

  // memory_read says so, and GET /memories/{name} only when asked.
  const ToolReply read = callTool(s, "memory_read", R"({"name":"notes"})");
  EXPECT_TRUE(has(read.text, R"("conflicts":[")" + kCopy + R"("])")) << read.text;
  EXPECT_TRUE(has(read.text, "memory_resolve")) << read.text;
  // A copy can still be read under its own file name, and the reply then names the memory it
  // belongs to.
  const ToolReply copy = callTool(s, "memory_read", R"({"name":")" + kCopy + "\"}");
  EXPECT_TRUE(has(copy.text, R"("conflict_of":"notes.md")")) << copy.text;
  EXPECT_FALSE(has(s.get("/memories/notes").body, "conflicts"));
  // The closing brace in the pattern requires these two fields to be the last of the object.
  EXPECT_TRUE(has(s.get("/memories/notes?conflicts").body,
                  R"("conflicts":[")" + kCopy + R"("],"merge_markers":false})"));
  EXPECT_TRUE(
      has(s.get("/memories/merged?conflicts").body, R"("conflicts":[],"merge_markers":true})"));
  EXPECT_TRUE(
      has(callTool(s, "memory_read", R"({"name":"merged"})").text, R"("merge_markers":true)"));
  // The whole body is compared, which also shows that the orphan and "merged.md" are not listed:
  // neither is a memory with a copy beside it.
  EXPECT_EQ(s.get("/conflicts").body, R"({"conflicts":[{"name":"SOUL.md","copies":[")" + kSoulCopy +
                                          R"("]},{"name":"notes.md","copies":[")" + kCopy +
                                          "\"]}]}\n");
}

TEST(ConflictE2E, MergeFoldsTheCopyInAndKeepsEveryText) {
  Server s(withConflicts());
  const ToolReply done = callTool(s, "memory_resolve", R"({"name":"notes","action":"merge"})");
  EXPECT_FALSE(done.error) << done.text;
  EXPECT_EQ(done.text, R"({"status":"resolved","name":"notes.md","discarded":[")" + kCopy + "\"]}");
  // The shared header and "Base." appear once, followed by the memory's own paragraph and then the
  // copy's.
  EXPECT_EQ(readFile(s.path("notes.md")),
            "---\ndescription: Notes\ntype: user\n---\n\nBase.\n\nMine.\n\nTheirs.\n");
  EXPECT_FALSE(fileExists(s.path(kCopy)));
  const std::string versions = s.get("/memories/notes?versions").body;
  // Counts JSON objects by their opening braces, which works as long as no string in the reply
  // contains one.
  EXPECT_EQ(std::count(versions.begin(), versions.end(), '{'), 2) << versions;
  EXPECT_EQ(s.get("/conflicts").body,
            R"({"conflicts":[{"name":"SOUL.md","copies":[")" + kSoulCopy + "\"]}]}\n");
  // Nothing left to settle.
  const HttpResponse again = s.post("/conflicts", R"({"name":"notes","action":"merge"})");
  // The copy is gone, so the same request that worked before is now a conflict with the current
  // state, not a malformed one.
  EXPECT_EQ(again.status, 409);
  EXPECT_TRUE(has(readFile(s.path("journal/" + today() + ".md")),
                  "[resolve] notes.md: Merged 1 conflict copies"));
}

TEST(ConflictE2E, KeepAndDiscardOverHttp) {
  Server s(withConflicts());
  // Status 400 is for requests wrong in themselves: an unknown action, a file that is not a copy
  // of this memory, or no name. "merged" gives 409 because the request is well formed but there is
  // no copy to merge.
  const struct {
    std::string body;
    int status;
  } bad[] = {
      {R"({"name":"notes","action":"fold"})", 400},
      {R"({"name":"notes","action":"keep","keep":"other.md"})", 400},
      {R"({"name":"notes","action":"discard","copy":"notes.md"})", 400},
      {R"({"name":"merged","action":"merge"})", 409},
      {R"({"action":"merge"})", 400},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(s.post("/conflicts", c.body).status, c.status);
  }
  // None of the refused requests may have touched the copy, and the keep request below needs it.
  EXPECT_TRUE(fileExists(s.path(kCopy)));

  // A copy is named as a memory is: ".md" may be left out.
  const HttpResponse kept = s.post("/conflicts", R"({"name":"notes","action":"keep","keep":")" +
                                                     kCopy.substr(0, kCopy.size() - 3) + "\"}");
  EXPECT_EQ(kept.status, 200) << kept.body;
  // Unlike the tool's reply in the merge test, this one starts with the name and also lists the
  // copies that remain.
  EXPECT_EQ(kept.body, R"({"name":"notes.md","status":"resolved","discarded":[")" + kCopy +
                           R"("],"remaining":[]})" + "\n");
  // Keeping the copy puts its text in place of the memory's.
  EXPECT_TRUE(has(readFile(s.path("notes.md")), "Theirs."));
  EXPECT_FALSE(fileExists(s.path(kCopy)));

  // Discard: the memory stays as it is, the copy becomes a version.
  writeFile(s.path("notes.sync-conflict-20261216-000000-XYZ.md"), "Later.\n");
  const std::string before = readFile(s.path("notes.md"));
  // No copy is named, so the request applies to the one just written.
  EXPECT_EQ(s.post("/conflicts", R"({"name":"notes","action":"discard"})").status, 200);
  EXPECT_EQ(readFile(s.path("notes.md")), before);
  EXPECT_FALSE(fileExists(s.path("notes.sync-conflict-20261216-000000-XYZ.md")));
  // "Later.\n" is 7 bytes, so this size identifies the discarded copy among the versions. The
  // comma keeps 70 and the like from matching.
  EXPECT_TRUE(has(s.get("/memories/notes?versions").body, "\"size\":7,"));

  // The persona's copy is settled the same way.
  const std::string soul = readFile(s.path("SOUL.md"));
  // The persona is addressed as "SOUL", also without its extension.
  EXPECT_EQ(s.post("/conflicts", R"({"name":"SOUL","action":"discard"})").status, 200);
  EXPECT_EQ(readFile(s.path("SOUL.md")), soul);
  EXPECT_FALSE(fileExists(s.path(kSoulCopy)));
  // "Persona" is the description in the header of the discarded copy, so it shows that the copy's
  // text was kept as a version.
  EXPECT_TRUE(has(s.get("/memories/SOUL?versions").body, "Persona"));
}

}  // namespace
}  // namespace e2e
