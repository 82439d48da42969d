// The safety net: versions of replaced and deleted memories, conditional
// writes, append, and the MCP tools over them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using tolmere::JsonValue;

// A text that does not parse records a failure but does not stop the test: the caller then gets a
// default JsonValue. Tests that go on to index into the result therefore check its size first
// where the count is in question.
JsonValue json(const std::string& text) {
  auto v = tolmere::parseJson(text, false);
  EXPECT_TRUE(v) << text;
  return v.value_or(JsonValue{});
}

// Looks a key up by linear search and returns the first match as text. Numbers go through
// std::to_string on a floating value, so a size of 12 reads "12.000000" and expectations must be
// formatted the same way. An absent key yields a marker such as "(missing size)", which fails an
// equality check with a readable message.
std::string member(const JsonValue& v, const std::string& key) {
  for (const auto& [k, m] : v.members) {
    if (k == key) return m.kind == JsonValue::Kind::Number ? std::to_string(m.number) : m.string;
  }
  return "(missing " + key + ")";
}

// Builds the request body by plain concatenation, without JSON escaping, so the arguments must not
// hold quotes, backslashes or line breaks. The description is sent even when empty, and the
// service then writes no description line: create("n", "text 4") ends up on disk as
// "---\n---\n\ntext 4".
std::string create(const std::string& name, const std::string& content,
                   const std::string& description = "") {
  return R"({"name":")" + name + R"(","description":")" + description + R"(","content":")" +
         content + R"("})";
}

// The version ids of a memory, newest first, as the service lists them.
std::vector<std::string> versionIds(Server& s, const std::string& name) {
  const HttpResponse r = s.get("/memories/" + name + "?versions");
  EXPECT_EQ(r.status, 200) << r.body;
  std::vector<std::string> ids;
  for (const JsonValue& v : json(r.body).items) ids.push_back(member(v, "version"));
  return ids;
}

// Files of the memory's history folder on disk, oldest first.
std::vector<std::string> historyFiles(Server& s, const std::string& file) {
  std::vector<std::string> names;
  const fs::path folder = s.path(".history/" + file);
  // A memory that was never replaced or deleted may have no folder, and the directory_iterator
  // would throw on a missing path, so this case returns an empty list.
  if (!fs::exists(folder)) return names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  // Directory iteration has no defined order. The file names sort by time, so sorting them puts
  // the oldest first, which callers rely on when they use front, back or a fixed index.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(VersionsE2E, ReplaceAndDeleteKeepThePreviousBytes) {
  Server s;
  // A hand-written file with frontmatter the service would not write itself.
  const std::string handWritten = "---\ndescription: first\ntags: x\n---\n\nby hand\n\n";
  // Written straight to disk, so the service first meets this text when the create below replaces
  // it. The tags line and the trailing blank lines make any recomposing of the kept version
  // visible.
  writeFile(s.path("note.md"), handWritten);
  ASSERT_EQ(s.post("/memories/create", create("note", "second", "two")).status, 201);
  // Has to be read before the delete, since afterwards these bytes exist only in the history.
  const std::string second = readFile(s.path("note.md"));
  ASSERT_EQ(s.del("/memories/note").status, 200);
  ASSERT_FALSE(fileExists(s.path("note.md")));

  const std::vector<std::string> ids = versionIds(s, "note");
  ASSERT_EQ(ids.size(), 2u);
  // Ids are compared as strings: a later version has the greater id, and the listing starts with
  // the latest.
  EXPECT_GT(ids[0], ids[1]);
  const std::vector<std::string> files = historyFiles(s, "note.md");
  ASSERT_EQ(files.size(), 2u);
  // The two helpers sort in opposite directions: files[0] is the oldest version, the one that
  // ids[1] names.
  EXPECT_EQ(readFile(s.path(".history/note.md/" + files[0])), handWritten);
  EXPECT_EQ(readFile(s.path(".history/note.md/" + files[1])), second);

  const HttpResponse older = s.get("/memories/note?version=" + ids[1]);
  ASSERT_EQ(older.status, 200) << older.body;
  const JsonValue m = json(older.body);
  EXPECT_EQ(member(m, "name"), "note");
  EXPECT_EQ(member(m, "description"), "first");
  // Reading a version returns its content without the surrounding blank lines, "by hand" here,
  // while the stored file keeps them.
  EXPECT_EQ(member(m, "content"), "by hand");
  const JsonValue list = json(s.get("/memories/note?versions").body);
  EXPECT_EQ(member(list.items[0], "description"), "two");
  // The listed size counts the whole file, frontmatter included, not just the content. The cast to
  // double gives the same six decimals that member() produces.
  EXPECT_EQ(member(list.items[1], "size"), std::to_string(double(handWritten.size())));

  // A deleted memory comes back through a create with its old content.
  ASSERT_EQ(s.post("/memories/create", create("note", member(m, "content"), "first")).status, 201);
  EXPECT_EQ(s.get("/memories/note").status, 200);
  // ... and the persona has versions too.
  ASSERT_EQ(s.post("/soul", R"({"content":"me"})").status, 200);
  // A single post is enough for one version here, unlike the first create of a memory, which has
  // nothing earlier to keep.
  EXPECT_EQ(versionIds(s, "SOUL").size(), 1u);
}

// GET /memories?deleted: memories deleted with a version kept, most
// recently deleted first; replaced ones, the persona and the README are not.
TEST(VersionsE2E, DeletedMemoriesAreListedWithTheirLastVersion) {
  Server s;
  EXPECT_EQ(s.get("/memories?deleted").body, "[]\n");
  ASSERT_EQ(s.post("/memories/create", create("old", "gone first", "one")).status, 201);
  ASSERT_EQ(s.post("/memories/create", create("kept", "a")).status, 201);
  // Replacing "kept" gives it a version while it still exists, so a listing built from history
  // folders alone would wrongly include it.
  ASSERT_EQ(s.post("/memories/create", create("kept", "b")).status, 201);
  ASSERT_EQ(s.post("/memories/create", create("later", "gone last", "two")).status, 201);
  ASSERT_EQ(s.post("/soul", R"({"content":"me"})").status, 200);
  // The order of these two deletes decides the expected result: "later" goes last and must be
  // listed first, although it was also created last.
  ASSERT_EQ(s.del("/memories/old").status, 200);
  ASSERT_EQ(s.del("/memories/later").status, 200);

  const HttpResponse r = s.get("/memories?deleted");
  ASSERT_EQ(r.status, 200);
  const JsonValue list = json(r.body);
  ASSERT_EQ(list.items.size(), 2u) << r.body;
  std::vector<std::string> names;
  for (const JsonValue& d : list.items) {
    names.push_back(member(d, "name"));
    const JsonValue* last = nullptr;
    // member() only returns text, and the value of "deleted" is an object, so it is searched for
    // by hand to read its own members.
    for (const auto& [k, v] : d.members) {
      if (k == "deleted") last = &v;
    }
    // Must be an ASSERT, because the next lines dereference the pointer.
    ASSERT_NE(last, nullptr) << r.body;
    // The version reported with a deleted memory is the newest in its own version list, the one
    // kept by the delete.
    EXPECT_EQ(member(*last, "version"), versionIds(s, names.back())[0]);
    EXPECT_EQ(member(*last, "description"), names.back() == "old" ? "one" : "two");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"later", "old"}));

  // Created again: no longer deleted. Without the parameter: the plain list.
  ASSERT_EQ(s.post("/memories/create", create("old", "back")).status, 201);
  // Only "later" remains, as "old" exists again even though its history is still there.
  EXPECT_EQ(json(s.get("/memories?deleted").body).items.size(), 1u);
  EXPECT_EQ(s.get("/memories").body.find("\"deleted\""), std::string::npos);
}

TEST(VersionsE2E, VersionErrors) {
  Server s;
  // The memory never existed in any of these cases. Listing its versions is still a success with
  // an empty array, a well-formed id that is not kept is a 404, and an id of the wrong form, the
  // empty one included, is a 400.
  const struct {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/memories/none?versions", 200, "[]\n"},
      {"/memories/none?version=2026-12-15T12:21:30.123456789Z", 404, "Version not found\n"},
      {"/memories/none?version=../../x", 400, "Invalid parameter 'version'\n"},
      {"/memories/none?version=", 400, "Invalid parameter 'version'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpResponse r = s.get(c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST(VersionsE2E, PruningKeepsTheNewestAndZeroTurnsVersionsOff) {
  // Six writes replace five texts, 0 to 4, while text 5 stays in the live file. With a limit of 3
  // the history holds texts 2, 3 and 4; with 0 it holds nothing.
  for (const int limit : {3, 0}) {
    SCOPED_TRACE(limit);
    ServerOptions o;
    // The limit reaches the service through its environment, so it has to be set before the Server
    // is constructed.
    o.env["TOLMERE_HISTORY"] = std::to_string(limit);
    Server s(o);
    for (int i = 0; i < 6; ++i) {
      ASSERT_EQ(s.post("/memories/create", create("n", "text " + std::to_string(i))).status, 201);
    }
    const std::vector<std::string> files = historyFiles(s, "n.md");
    // Stops the test on a wrong count, which also keeps back() and front() below from running on
    // an empty vector.
    ASSERT_EQ(files.size(), static_cast<size_t>(limit));
    if (limit > 0) {
      EXPECT_EQ(readFile(s.path(".history/n.md/" + files.back())), "---\n---\n\ntext 4");
      EXPECT_EQ(readFile(s.path(".history/n.md/" + files.front())), "---\n---\n\ntext 2");
    } else {
      // With versions off, not even the empty top folder is created.
      EXPECT_FALSE(fileExists(s.path(".history")));
    }
  }
}

TEST(VersionsE2E, ListSearchIndexAndSimilarIgnoreTheHistory) {
  Server s;
  ASSERT_EQ(s.post("/memories/create", create("alpha", "launch plan", "Alpha launch")).status, 201);
  // Replacing alpha leaves an old text that also contains "launch", and deleting beta leaves one
  // with no live file. Both would show up in the results below if the history were read as
  // memories.
  ASSERT_EQ(s.post("/memories/create", create("alpha", "launch plan v2", "Alpha launch")).status,
            201);
  ASSERT_EQ(s.post("/memories/create", create("beta", "other")).status, 201);
  ASSERT_EQ(s.del("/memories/beta").status, 200);
  // The rebuild comes after the history has been filled, so it would pick up the kept files if it
  // walked into their folder.
  ASSERT_EQ(s.post("/memories/rebuild", "").status, 200);
  const JsonValue list = json(s.get("/memories").body);
  std::vector<std::string> names;
  for (const JsonValue& m : list.items) names.push_back(member(m, "name"));
  EXPECT_EQ(names, (std::vector<std::string>{"README", "alpha"}));
  EXPECT_EQ(json(s.get("/memories/search?q=launch").body).items.size(), 1u);
  // The README appears in the plain list but not in the index, hence one entry here against two
  // names above.
  EXPECT_EQ(json(s.get("/memories/index").body).items.size(), 1u);
  // A threshold of 0 keeps a low score from hiding a stray history entry, so the count of one is a
  // real check.
  EXPECT_EQ(json(s.get("/memories/similar?q=alpha&threshold=0").body).items.size(), 1u);
}

TEST(VersionsE2E, ConditionalWrites) {
  Server s;
  ASSERT_EQ(s.post("/memories/create", create("c", "one")).status, 201);
  const HttpResponse read = s.get("/memories/c?etag");
  const std::string tag = read.header("ETag");
  // Sixteen characters plus the two double quotes, which are part of the header value and must be
  // sent back with it.
  ASSERT_EQ(tag.size(), 18u) << tag;
  // Without the opt-in the reply carries no ETag.
  EXPECT_FALSE(s.get("/memories/c").hasHeader("ETag"));

  // The order matters: all cases use the tag read above, so the refused ones come first and must
  // leave the file unchanged. The last one succeeds and makes the tag stale, so a case added after
  // it would need a fresh tag.
  const struct {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  } cases[] = {
      {"stale tag", {{"If-Match", "\"0000000000000000\""}}, 412, "Memory changed\n"},
      {"weak tag never matches", {{"If-Match", "W/" + tag}}, 412, "Memory changed\n"},
      {"exists", {{"If-None-Match", "*"}}, 412, "Memory exists\n"},
      {"malformed", {{"If-Match", "abc"}}, 400, "Invalid header 'If-Match'\n"},
      {"list holding the tag", {{"If-Match", "\"1\", " + tag}}, 201, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name is also the content written, so the file read after the loop shows which write
    // got through.
    const HttpResponse r = s.request("POST", "/memories/create", create("c", c.name), c.headers);
    EXPECT_EQ(r.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
  }
  EXPECT_EQ(readFile(s.path("c.md")), "---\n---\n\nlist holding the tag");
  // If-Match on a missing memory fails; If-None-Match: * creates it.
  EXPECT_EQ(s.request("POST", "/memories/create", create("d", "x"), {{"If-Match", "*"}}).status,
            412);
  const HttpResponse created =
      s.request("POST", "/memories/create", create("d", "x"), {{"If-None-Match", "*"}});
  EXPECT_EQ(created.status, 201);
  // A conditional create returns the new tag without the "?etag" opt-in, and it equals the one a
  // later read gives, so a client can chain writes without reading in between.
  EXPECT_EQ(created.header("ETag"), s.get("/memories/d?etag").header("ETag"));
}

TEST(VersionsE2E, RacingConditionalWritersExactlyOneWins) {
  Server s;
  ASSERT_EQ(s.post("/memories/create", create("race", "base")).status, 201);
  for (int round = 0; round < 10; ++round) {
    // Read anew in each round, because the previous winner changed the text and with it the tag.
    const std::string tag = s.get("/memories/race?etag").header("ETag");
    std::atomic<int> wins{0}, refused{0};
    std::vector<std::thread> writers;
    // The letter changes with the round, so remains of the previous round's text would be noticed.
    // The length makes each write long enough for the four requests to overlap.
    const std::string big(200000, 'a' + round % 26);
    for (int w = 0; w < 4; ++w) {
      // The writer number is captured by value because the loop changes it. The rest is captured
      // by reference, which holds because the threads are joined before those variables go out of
      // scope.
      writers.emplace_back([&, w] {
        const HttpResponse r =
            s.request("POST", "/memories/create", create("race", std::to_string(w) + big),
                      {{"If-Match", tag}});
        (r.status == 201 ? wins : refused)++;
        // The counter above takes everything but 201 as refused, so this check is what tells a
        // proper 412 from another error.
        EXPECT_TRUE(r.status == 201 || r.status == 412) << r.status;
      });
    }
    for (auto& t : writers) t.join();
    EXPECT_EQ(wins.load(), 1);
    EXPECT_EQ(refused.load(), 3);
    const std::string text = readFile(s.path("race.md"));
    // "---\n---\n\n", the winner's digit, then its whole text.
    EXPECT_EQ(text.size(), 9 + 1 + big.size());
    EXPECT_TRUE(text.substr(10) == big) << "torn or mixed text";
  }
}

TEST(VersionsE2E, AppendAddsToTheEndKeepingTheFrontmatter) {
  Server s;
  // The text already ends in a blank line, so the first append adds "evening" directly behind it.
  // "evening" has no line end, so the second append puts "\n\n" in front of "night". Both ways
  // leave exactly one blank line between the parts.
  writeFile(s.path("log.md"), "---\ndescription: daily\ntags: x\n---\n\nmorning\n\n");
  const HttpResponse r =
      s.post("/memories/create?mode=append", R"({"name":"log","content":"evening"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"name":"log.md","status":"appended"})"
                    "\n");
  EXPECT_EQ(readFile(s.path("log.md")),
            "---\ndescription: daily\ntags: x\n---\n\nmorning\n\nevening");
  // New values replace their lines, keeping the others; a missing memory is
  // created.
  EXPECT_EQ(s.post("/memories/create?mode=append", R"({"name":"log","content":"night","type":"t"})")
                .status,
            200);
  // The new type line goes behind the description and before the tags line, which the service
  // keeps although the request does not mention it.
  EXPECT_EQ(readFile(s.path("log.md")),
            "---\ndescription: daily\ntype: t\ntags: x\n---\n\nmorning\n\nevening\n\nnight");
  const HttpResponse fresh =
      s.post("/memories/create?mode=append", R"({"name":"new","content":"first"})");
  EXPECT_EQ(fresh.status, 201);
  EXPECT_EQ(readFile(s.path("new.md")), "---\n---\n\nfirst");
  EXPECT_EQ(s.post("/memories/create?mode=merge", R"({"name":"x","content":"y"})").body,
            "Invalid parameter 'mode'\n");
  // One version per append, one journal entry.
  EXPECT_EQ(historyFiles(s, "log.md").size(), 2u);
  // Three lines: two appends to "log" and the creation of "new". The request with the unknown mode
  // leaves no entry.
  const std::string log = readFile(s.path("journal/journal.log"));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3);
  EXPECT_NE(log.find(R"("action":"append","target":"log.md")"), std::string::npos);
}

// MCP: memory_create refuses to replace unless told to; restore in one call.
TEST(VersionsE2E, McpCreateRefusesToReplaceAndRestoreBringsBack) {
  Server s;
  // Returns the raw reply for substring checks. The tool's own result is JSON held inside a JSON
  // string, so its quotes appear as \" in the patterns below, while isError belongs to the outer
  // message and has plain quotes.
  const auto call = [&](const std::string& tool, const std::string& args) {
    const HttpResponse r = s.post("/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/call",)"
                                          R"("params":{"name":")" +
                                              tool + R"(","arguments":)" + args + "}}");
    EXPECT_EQ(r.status, 200);
    return r.body;
  };
  EXPECT_NE(call("memory_create", create("m", "first", "d1")).find(R"(\"status\":\"created\")"),
            std::string::npos);
  // The refusal is a tool result, not an HTTP error: the status stays 200, and the reply describes
  // the existing memory so the caller can decide what to do.
  const std::string refused = call("memory_create", create("m", "second", "d2"));
  EXPECT_NE(refused.find(R"("isError":true)"), std::string::npos) << refused;
  EXPECT_NE(refused.find(R"(\"status\":\"exists\")"), std::string::npos) << refused;
  EXPECT_NE(refused.find(R"(\"description\":\"d1\")"), std::string::npos) << refused;
  EXPECT_EQ(readFile(s.path("m.md")), "---\ndescription: d1\n---\n\nfirst");

  const std::string overwrite = R"({"name":"m","content":"second","overwrite":true})";
  EXPECT_NE(call("memory_create", overwrite).find(R"("isError":false)"), std::string::npos);
  // The overwrite sent no description, so the line with "d1" is gone rather than carried over.
  EXPECT_EQ(readFile(s.path("m.md")), "---\n---\n\nsecond");
  EXPECT_NE(call("memory_append", R"({"name":"m","content":"third"})").find("appended"),
            std::string::npos);
  EXPECT_NE(call("memory_delete", R"({"name":"m"})").find("deleted"), std::string::npos);

  const std::string versions = call("memory_versions", R"({"name":"m"})");
  const std::vector<std::string> ids = versionIds(s, "m");
  // One version each from the overwrite, the append and the delete; the refused create left none.
  // The last id is therefore the oldest text, "first" with its description "d1".
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_NE(versions.find(ids[2]), std::string::npos);
  const std::string restored =
      call("memory_restore", R"({"name":"m","version":")" + ids[2] + R"("})");
  EXPECT_NE(restored.find("restored"), std::string::npos) << restored;
  EXPECT_EQ(readFile(s.path("m.md")), "---\ndescription: d1\n---\n\nfirst");
  EXPECT_NE(call("memory_restore", R"({"name":"m","version":"nope"})")
                .find("Invalid parameter 'version'"),
            std::string::npos);
}

// Frontmatter lines that people and other tools write, which the service
// does not know. Every write that recomposes the file keeps them, in order
// and byte for byte; only the plain create composes from its four fields.
const std::string kExtra =
    "---\nname: plan\ndescription: old\ntags: [alpha, beta]\n"
    "type: project\nproject:  x \n---\n\n  body  \n";

// Calls a tool that is expected to succeed: an isError result fails the test, so refusals cannot
// be checked through this helper. The arguments are inserted as they are and must be a complete
// JSON object.
std::string mcpCall(Server& s, const std::string& tool, const std::string& args) {
  const HttpResponse r = s.post("/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/call",)"
                                        R"("params":{"name":")" +
                                            tool + R"(","arguments":)" + args + "}}");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"("isError":false)"), std::string::npos) << r.body;
  return r.body;
}

TEST(VersionsE2E, RecomposedWritesKeepTheLinesTheyDoNotKnow) {
  Server s;
  // Fetches the tag at the moment of the call, since the loop below rewrites the file before each
  // case.
  const auto tagOf = [&] { return s.get("/memories/plan?etag").header("ETag"); };
  const struct {
    std::string name;
    // Kept as a function so that the request is sent only after the loop has put the starting file
    // in place, not while the table is being built.
    std::function<void()> write;
    std::string want;
  } cases[] = {
      {"append with a description",
       [&] {
         // Giving a description makes this append recompose the file: the value changes in its old
         // position, and the spaces around the body are trimmed, so "  body  \n" becomes "body"
         // before "more" is added.
         EXPECT_EQ(s.post("/memories/create?mode=append",
                          R"({"name":"plan","description":"new","content":"more"})")
                       .status,
                   200);
       },
       "---\nname: plan\ndescription: new\ntags: [alpha, beta]\ntype: project\nproject:  x \n"
       "---\n\nbody\n\nmore"},
      {"conditional save (the page's)",
       [&] {
         // Type is a field the service knows and the request omits it, so "type: project"
         // disappears. The name, tags and project lines are not its own fields and stay, including
         // the two spaces after "project:".
         EXPECT_EQ(s.request("POST", "/memories/create",
                             R"({"name":"plan","description":"saved","content":"edited"})",
                             {{"If-Match", tagOf()}})
                       .status,
                   201);
       },
       "---\nname: plan\ndescription: saved\ntags: [alpha, beta]\nproject:  x \n---\n\nedited"},
      {"MCP overwrite",
       [&] {
         mcpCall(s, "memory_create",
                 R"({"name":"plan","type":"t","content":"over","overwrite":true})");
       },
       "---\nname: plan\ntags: [alpha, beta]\ntype: t\nproject:  x \n---\n\nover"},
      {"MCP create with the etag read",
       [&] {
         const std::string tag = tagOf();  // "…": its quotes escaped in JSON
         // The tag starts and ends with a quote, and both need a backslash inside the JSON string.
         // The first backslash goes in front of the tag; the tag's last quote is cut off and added
         // again as \". A tag "12" thus becomes "etag":"\"12\"".
         mcpCall(s, "memory_create",
                 R"({"name":"plan","description":"d","content":"c","etag":"\)" +
                     tag.substr(0, tag.size() - 1) + R"(\""})");
       },
       "---\nname: plan\ndescription: d\ntags: [alpha, beta]\nproject:  x \n---\n\nc"},
      {"MCP append with a type",
       [&] { mcpCall(s, "memory_append", R"({"name":"plan","type":"u","content":"tail"})"); },
       "---\nname: plan\ndescription: old\ntags: [alpha, beta]\ntype: u\nproject:  x \n---\n\n"
       "body\n\ntail"},
      {"plain create: the four fields only",
       [&] {
         // With no condition and no mode nothing is carried over: the tags and project lines go,
         // and so does the name line.
         EXPECT_EQ(s.post("/memories/create", R"({"name":"plan","description":"p","content":"c"})")
                       .status,
                   201);
       },
       "---\ndescription: p\n---\n\nc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the same text, so the cases do not depend on their order.
    writeFile(s.path("plan.md"), kExtra);
    c.write();
    if (!c.want.empty()) {
      EXPECT_EQ(readFile(s.path("plan.md")), c.want);
    }
  }
}

TEST(VersionsE2E, RestoreBringsBackTheExactBytes) {
  Server s;
  writeFile(s.path("plan.md"), kExtra);
  // This plain create discards the unknown lines from the live file, so from here on the original
  // bytes exist only as a version.
  ASSERT_EQ(s.post("/memories/create", R"({"name":"plan","content":"replaced"})").status, 201);
  const std::vector<std::string> ids = versionIds(s, "plan");
  ASSERT_EQ(ids.size(), 1u);
  // The version to restore travels in the query, and the body carries nothing but the name.
  const std::string restore = "/memories/create?restore=" + ids[0];
  const std::string body = R"({"name":"plan"})";

  // A stale tag or an existing memory under If-None-Match refuse it.
  const struct {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string reply;
  } refused[] = {
      {restore, {{"If-Match", "\"0000000000000000\""}}, 412, "Memory changed\n"},
      {restore, {{"If-None-Match", "*"}}, 412, "Memory exists\n"},
      {restore + "&mode=append", {}, 400, "Invalid parameter 'restore'\n"},
      {"/memories/create?restore=..%2Fplan", {}, 400, "Invalid parameter 'restore'\n"},
      {"/memories/create?restore=2020-01-01T00:00:00.000000000Z", {}, 404, "Version not found\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.target);
    const HttpResponse r = s.request("POST", c.target, body, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
  }
  // None of the refused requests touched the file.
  EXPECT_EQ(readFile(s.path("plan.md")), "---\n---\n\nreplaced");

  const HttpResponse r =
      s.request("POST", restore, body, {{"If-Match", s.get("/memories/plan?etag").header("ETag")}});
  // A restore answers 200, where a create that writes answers 201.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"name":"plan.md","status":"restored"})"
                    "\n");
  // The padded body and the double space after "project:" come back, so a restore copies the kept
  // bytes instead of recomposing them.
  EXPECT_EQ(readFile(s.path("plan.md")), kExtra);
  EXPECT_EQ(r.header("ETag"), s.get("/memories/plan?etag").header("ETag"));
  const std::string log = readFile(s.path("journal/journal.log"));
  // The pattern ends right after the id, without a closing quote, so the details may continue
  // behind it.
  EXPECT_NE(
      log.find(R"("action":"restore","target":"plan.md","details":"Restored version )" + ids[0]),
      std::string::npos);

  // A deleted memory comes back under If-None-Match: *; MCP's restore is the
  // same operation and writes the same bytes.
  ASSERT_EQ(s.del("/memories/plan").status, 200);
  // The same id serves three restores in this test: restoring does not use a version up, and
  // neither deleting nor replacing the memory again removes it.
  EXPECT_EQ(s.request("POST", restore, body, {{"If-None-Match", "*"}}).status, 200);
  EXPECT_EQ(readFile(s.path("plan.md")), kExtra);
  ASSERT_EQ(s.post("/memories/create", R"({"name":"plan","content":"again"})").status, 201);
  mcpCall(s, "memory_restore", R"({"name":"plan","version":")" + ids[0] + R"("})");
  EXPECT_EQ(readFile(s.path("plan.md")), kExtra);
}

}  // namespace
}  // namespace e2e
