// Both interfaces call the same operations: each operation is called once
// over HTTP and once as an MCP tool, each time on a fresh directory prepared
// alike, and the journal lines it writes must be the same, times aside.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "checks.h"
#include "harness.h"
#include "json_path.h"

namespace e2e {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

const std::string kAlpha =
    R"({"name":"a","description":"Alpha notes","type":"project","content":"Launch in March."})";
const std::string kBeta =
    R"({"name":"b","description":"Alpha launch plan","type":"project","content":"March."})";
// The part before the first dot ties this copy to memory "a", which is the memory the resolve case
// names.
const std::string kCopy = "a.sync-conflict-20261215-101010-ABCDEFG.md";
// Stands for a tag that memory "a" does not have. Its quotes are part of the value and serve
// twice: as the quoting of an If-Match tag and as the JSON string quotes when it is spliced into
// the tool's arguments.
const std::string kOtherTag = R"("0000000000000000")";

// What a case lays down before the call, through HTTP on both servers.
// Returns the id of a version of memory "a" when it keeps one, else "".
using Setup = std::function<std::string(Server&)>;

std::string noSetup(Server&) { return ""; }

// Setups use EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
// returns a value.
std::string alpha(Server& s) {
  EXPECT_EQ(s.post("/memories/create", kAlpha).status, 201);
  return "";
}

// Memory "a" written twice, so that its first text is a kept version.
std::string alphaWithVersion(Server& s) {
  alpha(s);
  EXPECT_EQ(
      s.post("/memories/create", R"({"name":"a","description":"Alpha","content":"Later."})").status,
      201);
  // The second create kept the first text as the only version, so the first item of the list is
  // the one to restore.
  return at(parse(s.get("/memories/a?versions").body), "0.version").string;
}

std::string alphaWithCopy(Server& s) {
  alpha(s);
  // Written straight to disk, since such a copy comes from outside the server and not from a
  // request.
  writeFile(s.path(kCopy), memoryNote("Alpha notes", "Launch in April."));
  return "";
}

std::string noPersona(Server& s) {
  // Leaves the server without its persona file, so that reading the persona has to fall back to
  // the default.
  std::filesystem::remove(s.path("SOUL.md"));
  return "";
}

struct HttpCall {
  std::string method;
  std::string target;
  std::string body;
  Headers headers;
  // The expected status. It differs between cases because HTTP tells a refusal by status, while
  // the MCP reply is always expected to be 200.
  int status;
};

// A tools/call of tool with args, or, for a name with a '/', that JSON-RPC
// method with args as its params.
struct McpCall {
  std::string tool;
  std::string args;
  // Whether the tool is expected to report failure inside its result, as with a name that is taken
  // or a memory that is missing.
  bool isError = false;
};

// One operation in both its forms. The setup runs once per server, so the two calls start from
// directories prepared alike but never share one.
struct Case {
  std::string operation;
  Setup setup;
  HttpCall http;
  McpCall mcp;
  std::vector<Entry> journaled;  // what both write ("{version}": the setup's version id)
};

// Puts the setup's version id into a target, body or argument text. When the setup returned "", a
// mark in the text would simply vanish, so only cases that keep a version use it.
std::string withVersion(std::string text, const std::string& version) {
  static const std::string kMark = "{version}";
  for (size_t at = text.find(kMark); at != std::string::npos; at = text.find(kMark, at)) {
    text.replace(at, kMark.size(), version);
  }
  return text;
}

// The lines of the day files and of journal.log with their times masked.
std::vector<std::string> journalLines(const Server& s) {
  // Day files show a time as **03:04:05**, while journal.log has a timestamp field. Both are
  // replaced by T, since two servers hardly ever write at the same moment.
  static const std::regex dayTime(R"(\*\*\d{2}:\d{2}:\d{2}\*\*)");
  static const std::regex logTime("\"timestamp\":\"[^\"]*\"");
  std::vector<std::string> out;
  // Day file lines come first and log lines second. This order is the same for both servers, so
  // the results can be compared as lists.
  for (const std::string& l : lines(readFile(s.path("journal/" + today() + ".md")))) {
    out.push_back(std::regex_replace(l, dayTime, "**T**"));
  }
  for (const std::string& l : lines(readFile(s.path("journal/journal.log")))) {
    out.push_back(std::regex_replace(l, logTime, "\"timestamp\":\"T\""));
  }
  return out;
}

// The journal lines added since before, and the entries among them.
struct Added {
  std::vector<std::string> lines;
  std::vector<Entry> entries;
};

// The version ids of two directories differ: the setup's is written back as
// "{version}".
std::string maskVersion(std::string text, const std::string& version) {
  // An empty search text is found at every position, so without this return the loop below would
  // insert "{version}" without end.
  if (version.empty()) return text;
  for (size_t at = text.find(version); at != std::string::npos; at = text.find(version, at)) {
    text.replace(at, version.size(), "{version}");
  }
  return text;
}

// Expects before and entriesBefore to have been taken after the setup, otherwise the setup's own
// creates would count as written by the call.
Added addedSince(const Server& s, const std::vector<std::string>& before, size_t entriesBefore,
                 const std::string& version) {
  Added a;
  std::vector<std::string> now = journalLines(s);
  // Each file only grows: a line is new when it is not among the lines
  // there were, counted with repeats.
  std::multiset<std::string> old(before.begin(), before.end());
  // With times masked, equal lines are common. If a line stood there once before and stands there
  // twice now, the first uses up the old one and the second counts as new.
  for (std::string& l : now) {
    if (const auto it = old.find(l); it != old.end()) {
      // Erases through the iterator to remove a single copy. Erasing by value would drop every
      // equal line and report old repeats as new.
      old.erase(it);
    } else {
      a.lines.push_back(maskVersion(std::move(l), version));
    }
  }
  // Entries are appended in order, so those from index entriesBefore on are the new ones.
  const std::vector<Entry> all = dayFileEntries(s);
  for (size_t i = entriesBefore; i < all.size(); ++i) {
    a.entries.push_back(all[i]);
    a.entries.back().details = maskVersion(a.entries.back().details, version);
  }
  return a;
}

Added viaHttp(const Case& c) {
  Server s;
  const std::string version = c.setup(s);
  // Both counts are taken between the setup and the call, so only the call's own lines are
  // reported.
  const std::vector<std::string> before = journalLines(s);
  const size_t entries = dayFileEntries(s).size();
  const HttpResponse r = s.request(c.http.method, withVersion(c.http.target, version),
                                   withVersion(c.http.body, version), c.http.headers);
  EXPECT_EQ(r.status, c.http.status) << r.body;
  return addedSince(s, before, entries, version);
}

Added viaMcp(const Case& c) {
  Server s;
  const std::string version = c.setup(s);
  const std::vector<std::string> before = journalLines(s);
  const size_t entries = dayFileEntries(s).size();
  const std::string args = withVersion(c.mcp.args, version);
  // Tool names have no slash, so memory_read is wrapped in a tools/call, while resources/read is
  // sent as the method itself with the arguments as its params.
  const bool isTool = c.mcp.tool.find('/') == std::string::npos;
  const std::string method = isTool ? "tools/call" : c.mcp.tool;
  const std::string params =
      isTool ? R"({"name":")" + c.mcp.tool + R"(","arguments":)" + args + "}" : args;
  const HttpResponse r = s.post(
      "/mcp", R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}");
  EXPECT_EQ(r.status, 200);
  const JsonValue reply = parse(r.body);
  // A JSON-RPC error would also come with status 200 but without a result, so the result has to be
  // checked separately from the status.
  EXPECT_NE(at(reply, "result").kind, JsonValue::Kind::Null) << r.body;
  EXPECT_EQ(at(reply, "result.isError").boolean, c.mcp.isError) << r.body;
  return addedSince(s, before, entries, version);
}

// Runs each case over HTTP and over MCP, then compares the two sets of journal lines with each
// other and the entries of both with the expected ones.
TEST(InterfacesE2E, EachOperationJournalsTheSameThroughHttpAndMcp) {
  // HTTP needs this header to refuse a name that is taken, which memory_create does by itself.
  const Headers ifAbsent = {{"If-None-Match", "*"}};
  const Headers ifOther = {{"If-Match", kOtherTag}};
  const std::string discard = R"({"name":"a","action":"discard"})";
  // The defaults differ: a plain POST replaces an existing memory, while memory_create does so
  // only with overwrite set. The refused writes, the missing memory and the journal read expect no
  // entries at all.
  const Case cases[] = {
      {"create",
       noSetup,
       {"POST", "/memories/create", kAlpha, {}, 201},
       {"memory_create", kAlpha},
       {{"create", "a.md", "Created memory: Alpha notes"}}},
      {"create naming similar memories",
       alpha,
       {"POST", "/memories/create?similar", kBeta, {}, 201},
       {"memory_create", kBeta},
       {{"create", "b.md", "Created memory: Alpha launch plan"}}},
      {"create over an existing memory",
       alpha,
       {"POST", "/memories/create", R"({"name":"a","description":"New","content":"x"})", {}, 201},
       {"memory_create", R"({"name":"a","description":"New","content":"x","overwrite":true})"},
       {{"create", "a.md", "Created memory: New"}}},
      {"create refused: the name is taken",
       alpha,
       {"POST", "/memories/create", kAlpha, ifAbsent, 412},
       {"memory_create", kAlpha, true},
       {}},
      {"create refused: the memory changed",
       alpha,
       {"POST", "/memories/create", kAlpha, ifOther, 412},
       {"memory_create",
        R"({"name":"a","description":"Alpha notes","content":"x","etag":)" + kOtherTag + "}", true},
       {}},
      {"append",
       alpha,
       {"POST",
        "/memories/create?mode=append",
        R"({"name":"a","description":"More","content":"Also May."})",
        {},
        200},
       {"memory_append", R"({"name":"a","description":"More","content":"Also May."})"},
       {{"append", "a.md", "Appended to memory: More"}}},
      {"read",
       alpha,
       {"GET", "/memories/a", "", {}, 200},
       {"memory_read", R"({"name":"a"})"},
       {{"read", "a.md", "Read memory"}}},
      {"read as a resource",
       alpha,
       {"GET", "/memories/a", "", {}, 200},
       {"resources/read", R"({"uri":"tolmere://memory/a"})"},
       {{"read", "a.md", "Read memory"}}},
      {"read a missing memory",
       noSetup,
       {"GET", "/memories/zz", "", {}, 404},
       {"memory_read", R"({"name":"zz"})", true},
       {}},
      {"delete",
       alpha,
       {"DELETE", "/memories/a", "", {}, 200},
       {"memory_delete", R"({"name":"a"})"},
       {{"delete", "a.md", "Deleted memory"}}},
      {"list",
       alpha,
       {"GET", "/memories", "", {}, 200},
       {"memory_list", "{}"},
       {{"list", "memories", "Listed all memories"}}},
      {"search",
       alpha,
       {"GET", "/memories/search?q=march", "", {}, 200},
       {"memory_search", R"({"query":"march"})"},
       {{"search", "march", "Searched memories"}}},
      {"similar",
       alpha,
       {"GET", "/memories/similar?q=alpha", "", {}, 200},
       {"memory_similar", R"({"query":"alpha"})"},
       {{"similar", "alpha", "Checked for similar memories"}}},
      {"versions",
       alphaWithVersion,
       {"GET", "/memories/a?versions", "", {}, 200},
       {"memory_versions", R"({"name":"a"})"},
       {{"versions", "a.md", "Listed versions"}}},
      {"restore",
       alphaWithVersion,
       {"POST", "/memories/create?restore={version}", R"({"name":"a"})", {}, 200},
       {"memory_restore", R"({"name":"a","version":"{version}"})"},
       {{"restore", "a.md", "Restored version {version}"}}},
      {"resolve",
       alphaWithCopy,
       {"POST", "/conflicts", discard, {}, 200},
       {"memory_resolve", discard},
       {{"resolve", "a.md", "Discarded 1 conflict copies"}}},
      {"persona read",
       noSetup,
       {"GET", "/soul", "", {}, 200},
       {"soul_read", "{}"},
       {{"read", "SOUL.md", "Read soul file"}}},
      {"default persona read",
       noPersona,
       {"GET", "/soul", "", {}, 200},
       {"soul_read", "{}"},
       {{"read", "SOUL.md", "Read soul file"}}},
      {"persona read as a resource",
       noPersona,
       {"GET", "/soul", "", {}, 200},
       {"resources/read", R"({"uri":"tolmere://soul"})"},
       {{"read", "SOUL.md", "Read soul file"}}},
      {"persona write",
       noSetup,
       {"POST", "/soul", R"({"content":"I like tea."})", {}, 200},
       {"soul_update", R"({"content":"I like tea."})"},
       {{"update", "SOUL.md", "Updated soul file"}}},
      {"journal read", alpha, {"GET", "/journal", "", {}, 200}, {"journal_read", "{}"}, {}},
      {"journal note",
       noSetup,
       {"POST", "/journal", R"({"entry":"Reviewed the plan"})", {}, 200},
       {"journal_note", R"({"entry":"Reviewed the plan"})"},
       {{"note", "journal", "Reviewed the plan"}}},
      {"task log",
       noSetup,
       {"POST",
        "/memories/autolog",
        R"({"task":"Write notes","result":"Done","save_as":"t"})",
        {},
        200},
       {"task_log", R"({"task":"Write notes","result":"Done","save_as":"t"})"},
       {{"complete", "Write notes", "Done"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    const Added http = viaHttp(c);
    const Added mcp = viaMcp(c);
    EXPECT_EQ(http.lines, mcp.lines);
    // Equal lines alone would also pass if both sides wrote the same wrong thing or nothing, so
    // each side is held against the expected entries too.
    EXPECT_EQ(http.entries, c.journaled);
    EXPECT_EQ(mcp.entries, c.journaled);
  }
}

// POST /memories/create?similar names the memories memory_create names, in
// the same order and form; a refused write is refused as without it.
TEST(InterfacesE2E, CreateNamesTheSameSimilarMemoriesThroughHttpAndMcp) {
  // Shares its whole description with memory "a", while the next body has no word in common with
  // it, so both a match and the lack of one are compared.
  const std::string similar = R"({"name":"b","description":"Alpha notes","content":"x"})";
  const std::string unlike = R"({"name":"b","description":"Quarterly taxes","content":"x"})";
  for (const std::string& body : {similar, unlike}) {
    SCOPED_TRACE(body);
    // Each interface gets its own server, because both calls create "b" and the second would
    // otherwise find it already there.
    Server http;
    alpha(http);
    const HttpResponse created = http.post("/memories/create?similar", body);
    EXPECT_EQ(created.status, 201);
    EXPECT_FALSE(created.hasHeader("ETag"));
    const JsonValue reply = parse(created.body);
    EXPECT_EQ(at(reply, "name").string, "b.md");
    EXPECT_EQ(at(reply, "status").string, "created");

    Server mcp;
    alpha(mcp);
    const HttpResponse r = mcp.post(
        "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"memory_create",)"
                R"("arguments":)" +
                    body + "}}");
    // The tool's answer is JSON text inside a JSON reply, so it is parsed twice: once for the
    // reply and once for the text of its first content item.
    const JsonValue tool = parse(at(parse(r.body), "result.content.0.text").string);
    // Comparing the encoded text covers the order and the form of the entries as well as their
    // names.
    EXPECT_EQ(encode(at(reply, "similar")), encode(at(tool, "similar")));
    // Two empty lists would also be equal, so for the similar body the first match has to be "a".
    if (body == similar) {
      EXPECT_EQ(at(reply, "similar.0.name").string, "a");
    }
  }
  Server s;
  alpha(s);
  const HttpResponse refused =
      s.request("POST", "/memories/create?similar", kAlpha, {{"If-None-Match", "*"}});
  // The same refused write without ?similar gives the text to compare with, so the test does not
  // have to spell out the message.
  const HttpResponse plain =
      s.request("POST", "/memories/create", kAlpha, {{"If-None-Match", "*"}});
  EXPECT_EQ(refused.status, 412);
  EXPECT_EQ(refused.body, plain.body);
}

}  // namespace
}  // namespace e2e
