// Tags, project and source: the filters of list and search, their round
// trip through MCP, the project scope of the relay, and who wrote a memory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "json_path.h"

namespace e2e {
namespace {

// 2026-01-10, 2026-02-10, 2026-03-10, 12:00 UTC.
constexpr time_t kJan = 1768046400;
// 31 days after kJan (2678400 seconds); kMar is 28 days after this. Noon leaves room on both
// sides, so a filter by date must take in the whole day to find the file.
constexpr time_t kFeb = 1770724800;
constexpr time_t kMar = 1773144000;

// The times are set after the write, because writing would move the modification time to now.
void writeAt(const std::string& path, const std::string& text, time_t mtime) {
  writeFile(path, text);
  const timeval times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

// Four memories: alpha (tags x, y; project alpha; note), beta (tag x; no
// project; ref), gamma (tag y as a block list; project beta; note), delta
// (nothing but content, modified now).
void layMemories(const std::string& dir) {
  writeAt(dir + "/alpha.md",
          "---\ndescription: A\ntype: note\ntags: [x, y]\nproject: alpha\n---\n\nbody a", kJan);
  // A single bare word counts as a list of one tag.
  writeAt(dir + "/beta.md", "---\ntype: ref\ntags: x\n---\n\nbody b", kFeb);
  // The tag is a capital Y here, yet the filters below find it with y, so tags are compared
  // without regard to case.
  writeAt(dir + "/gamma.md", "---\ntype: note\ntags:\n  - Y\nproject: beta\n---\n\nbody c", kMar);
  writeFile(dir + "/delta.md", "body d");
}

// The zone is fixed because a plain date in since or until means a day in local time. In a zone
// far to the east, noon UTC would already belong to the next day.
ServerOptions labelled() {
  ServerOptions o;
  o.prepare = layMemories;
  o.env = {{"TZ", "UTC"}};
  return o;
}

// The "name" of each item of a JSON array reply, joined by spaces.
std::string names(const std::string& body) {
  const auto v = tolmere::parseJson(body, false);
  // Returned as text instead of failing here, so the caller's comparison fails and shows the body.
  if (!v || v->kind != JsonValue::Kind::Array) return "not an array: " + body;
  std::string out;
  for (const JsonValue& item : v->items) {
    if (!out.empty()) out += " ";
    out += at(item, "name").string;
  }
  return out;
}

// Filters given together must all hold, and so must repeated tags: x and y leave only alpha. Lists
// come back in name order, and the filters work the same way on search.
TEST(LabelsE2E, FiltersTable) {
  Server s(labelled());
  // Both time limits are inclusive. The day 2026-02-10 finds beta as since and as until, while
  // until 2026-02-09 does not. In the case with full times, 12:00:01Z shuts out alpha by one
  // second, and 13:00 at +01:00 is 12:00 UTC, just when gamma was changed. The plus is sent as %2B
  // because a bare one can be read as a space in a query. A time without a zone is refused.
  const struct {
    const char* target;
    int status;
    std::string want;  // names, or the error text
  } cases[] = {
      {"/memories?tag=x", 200, "alpha beta"},
      {"/memories?tag=x&tag=y", 200, "alpha"},
      {"/memories?tag=y", 200, "alpha gamma"},
      {"/memories?tag=X", 200, "alpha beta"},
      {"/memories?tag=x&tag=z", 200, ""},
      {"/memories?type=note", 200, "alpha gamma"},
      {"/memories?project=alpha", 200, "alpha"},
      {"/memories?project=beta&type=note", 200, "gamma"},
      {"/memories?since=2026-02-10", 200, "beta delta gamma"},
      {"/memories?until=2026-02-10", 200, "alpha beta"},
      {"/memories?until=2026-02-09", 200, "alpha"},
      {"/memories?since=2026-01-10T12:00:01Z&until=2026-03-10T13:00:00%2B01:00", 200, "beta gamma"},
      {"/memories?tag=x&limit=1&offset=1", 200, "beta"},
      {"/memories/search?q=body&tag=y", 200, "alpha gamma"},
      {"/memories/search?q=body&match=words&project=beta", 200, "gamma"},
      {"/memories/search?q=BODY&type=ref&since=2026-01-11", 200, "beta"},
      {"/memories?tag=", 400, "Invalid parameter 'tag'\n"},
      {"/memories?tag=a%2Cb", 400, "Invalid parameter 'tag'\n"},
      {"/memories?type=", 400, "Invalid parameter 'type'\n"},
      {"/memories?project=%0A", 400, "Invalid parameter 'project'\n"},
      {"/memories?since=yesterday", 400, "Invalid parameter 'since'\n"},
      {"/memories?until=2026-02-30", 400, "Invalid parameter 'until'\n"},
      {"/memories/search?q=body&since=2026-01-02T00:00:00", 400, "Invalid parameter 'since'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpResponse r = s.get(c.target);
    EXPECT_EQ(r.status, c.status);
    // Successful replies are cut down to the names; errors are compared as the whole body.
    EXPECT_EQ(c.status == 200 ? names(r.body) : r.body, c.want);
  }
  // The header counts the matches before limit is applied: alpha and beta, though only one is
  // returned.
  EXPECT_EQ(s.get("/memories?tag=x&limit=1").header("X-Total-Count"), "2");
}

TEST(LabelsE2E, ItemsCarryTagsAndProjectOnlyWhenAskedFor) {
  Server s(labelled());
  // Neither a page limit nor word matching counts as asking for labels.
  for (const char* plain : {"/memories", "/memories/search?q=body", "/memories?limit=9",
                            "/memories/search?q=body&match=words"}) {
    SCOPED_TRACE(plain);
    const HttpResponse r = s.get(plain);
    EXPECT_EQ(r.body.find("\"tags\""), std::string::npos);
    EXPECT_EQ(r.body.find("\"project\""), std::string::npos);
  }
  // Labels are asked for either by fields=summary or by using one of the filters. Each of these
  // requests lists alpha first, which the indexes below rely on.
  for (const char* asked : {"/memories?fields=summary", "/memories?type=note",
                            "/memories/search?q=body&match=words&since=2000-01-01"}) {
    SCOPED_TRACE(asked);
    const auto v = tolmere::parseJson(s.get(asked).body, false);
    ASSERT_TRUE(v);
    EXPECT_EQ(at(*v, "0.name").string, "alpha");
    EXPECT_EQ(at(*v, "0.tags.0").string, "x");
    EXPECT_EQ(at(*v, "0.tags.1").string, "y");
    EXPECT_EQ(at(*v, "0.project").string, "alpha");
  }
  const auto v = tolmere::parseJson(s.get("/memories?fields=summary").body, false);
  EXPECT_EQ(at(*v, "1.tags.0").string, "x");
  // Item 1 is beta, which has no project. Checking the kind shows that the key is there with an
  // empty string, since a missing path would give Null.
  EXPECT_EQ(at(*v, "1.project").kind, JsonValue::Kind::String);
  // Item 2 is delta, which has no tags and still gets an array.
  EXPECT_EQ(at(*v, "2.tags").kind, JsonValue::Kind::Array);

  // One memory: its labels (and who wrote it) only with "labels".
  writeFile(s.path("sourced.md"),
            "---\ndescription: S\ntags: [x]\nsource: editor/3.1\n---\n\nbody s");
  // The file was added while the server was running and must be found without a restart.
  const HttpResponse plain = s.get("/memories/sourced");
  EXPECT_EQ(plain.body.find("\"tags\""), std::string::npos) << plain.body;
  EXPECT_EQ(plain.body.find("\"source\""), std::string::npos) << plain.body;
  const auto one = tolmere::parseJson(s.get("/memories/sourced?labels").body, false);
  ASSERT_TRUE(one);
  EXPECT_EQ(at(*one, "tags.0").string, "x");
  EXPECT_EQ(at(*one, "project").string, "");
  EXPECT_EQ(at(*one, "source").string, "editor/3.1");
}

// The page's opt-ins: the order by last change, who wrote a memory as a
// filter, the counts of each label's values, and where a memory's file is.
TEST(LabelsE2E, SortSourceFacetsAndPathOnlyWhenAskedFor) {
  // One minute after beta, so that sorting by last change has to place epsilon between gamma and
  // beta.
  Server s(labelled());
  writeAt(s.path("epsilon.md"), "---\ntype: note\ntags: [x]\nsource: cli/1\n---\n\nbody e",
          kFeb + 60);
  // Facets count memories per value, with the empty key for those that have none, and ignore
  // limit. The type filter does not narrow the type counts: with type=note the total is 3, yet ref
  // still shows 1, while tags, project and source count just the three notes. A tag filter does
  // narrow the tag counts: with tag=x, y drops from 2 to 1, as gamma is out and only alpha has
  // both.
  const struct {
    const char* target;
    int status;
    std::string want;  // names, the reply, or the error text
  } cases[] = {
      {"/memories?sort=recent", 200, "delta gamma epsilon beta alpha"},
      {"/memories?sort=recent&limit=2&offset=1", 200, "gamma epsilon"},
      {"/memories?sort=name", 200, "alpha beta delta epsilon gamma"},
      {"/memories?sort=recent&type=note", 200, "gamma epsilon alpha"},
      {"/memories/search?q=body&match=words&sort=recent&limit=2", 200, "delta gamma"},
      {"/memories/search?q=body&sort=recent&tag=x", 200, "epsilon beta alpha"},
      {"/memories?source=cli%2F1", 200, "epsilon"},
      {"/memories?facets", 200,
       R"({"total":5,"type":{"":1,"note":3,"ref":1},"tag":{"x":3,"y":2},)"
       R"("project":{"":3,"alpha":1,"beta":1},"source":{"":4,"cli/1":1}})"
       "\n"},
      {"/memories?facets&type=note&limit=1", 200,
       R"({"total":3,"type":{"":1,"note":3,"ref":1},"tag":{"x":2,"y":2},)"
       R"("project":{"":1,"alpha":1,"beta":1},"source":{"":2,"cli/1":1}})"
       "\n"},
      {"/memories/search?q=body&match=words&facets&tag=x", 200,
       R"({"total":3,"type":{"note":2,"ref":1},"tag":{"x":3,"y":1},)"
       R"("project":{"":2,"alpha":1},"source":{"":2,"cli/1":1}})"
       "\n"},
      {"/memories/search?q=&facets", 400, "Query parameter 'q' required\n"},
      {"/memories?sort=old", 400, "Invalid parameter 'sort'\n"},
      {"/memories?source=", 400, "Invalid parameter 'source'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpResponse r = s.get(c.target);
    EXPECT_EQ(r.status, c.status);
    // A list starts with a bracket and is reduced to its names. Facets come as an object and are
    // compared in full, including key order.
    const bool list = c.status == 200 && r.body.starts_with("[");
    EXPECT_EQ(list ? names(r.body) : r.body, c.want);
  }
  // All five memories count, although the page holds two.
  EXPECT_EQ(s.get("/memories?sort=recent&limit=2").header("X-Total-Count"), "5");

  // Asking for the labels does not bring the path along; it has a parameter of its own.
  const HttpResponse plain = s.get("/memories/alpha?labels");
  EXPECT_EQ(plain.body.find("\"path\""), std::string::npos) << plain.body;
  const auto withPath = tolmere::parseJson(s.get("/memories/alpha?path").body, false);
  ASSERT_TRUE(withPath);
  EXPECT_EQ(at(*withPath, "path").string, s.path("alpha.md"));
  EXPECT_EQ(at(*withPath, "name").string, "alpha");
}

TEST(LabelsE2E, HttpWritesSetTagsAndProjectOnlyWhenAskedFor) {
  Server s;
  // Over HTTP the tags are one comma-separated string; in the file they become a bracketed list.
  const std::string body =
      R"({"name":"n","description":"D","content":"text","tags":"a, b","project":"p"})";
  // The Part's create ignores the fields it does not know.
  ASSERT_EQ(s.post("/memories/create", body).status, 201);
  // Neither label reaches the file without the parameter. The same body is sent again with it
  // below and is answered with 201 although the file exists by then.
  EXPECT_EQ(readFile(s.path("n.md")), "---\ndescription: D\n---\n\ntext");
  ASSERT_EQ(s.post("/memories/create?labels", body).status, 201);
  EXPECT_EQ(readFile(s.path("n.md")), "---\ndescription: D\ntags: [a, b]\nproject: p\n---\n\ntext");
  // Empty values remove the lines; other lines stay.
  writeFile(s.path("n.md"), "---\ndescription: D\ntags: [a]\nsource: x/1\n---\n\ntext");
  ASSERT_EQ(s.post("/memories/create?labels",
                   R"({"name":"n","description":"D","content":"text","tags":"","project":""})")
                .status,
            201);
  // Only the two labels sent as empty are gone. The source line was not mentioned in the request
  // and stays.
  EXPECT_EQ(readFile(s.path("n.md")), "---\ndescription: D\nsource: x/1\n---\n\ntext");
  // Brackets in a tag and a leading space in a project are refused by parameter name. A number for
  // tags already fails when the body is read, so it gets the general error.
  const struct {
    const char* body;
    const char* reply;
  } refused[] = {
      {R"({"name":"n","tags":"a[1]"})", "Invalid parameter 'tags'\n"},
      {R"({"name":"n","project":" p"})", "Invalid parameter 'project'\n"},
      {R"({"name":"n","tags":1})", "Invalid request body\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    const HttpResponse r = s.post("/memories/create?labels", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.reply);
  }
  // None of the refused requests touched the file.
  EXPECT_EQ(readFile(s.path("n.md")), "---\ndescription: D\nsource: x/1\n---\n\ntext");
}

// The arguments go in as they are and must be a complete JSON object; the closing braces end
// params and the request. The tool name is not escaped either.
std::string toolCall(int id, const std::string& tool, const std::string& args) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" + args + "}}";
}

// The structured result of a tool call over HTTP.
JsonValue callTool(Server& s, const std::string& target, const std::string& tool,
                   const std::string& args,
                   const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  const HttpResponse r = s.request("POST", target, toolCall(1, tool, args), headers);
  const auto v = tolmere::parseJson(r.body, false);
  // The empty value makes the caller's checks on its fields fail, instead of stopping the test
  // here.
  if (!v) return JsonValue{};
  EXPECT_FALSE(at(*v, "result.isError").boolean) << r.body;
  // The lookup gives a reference into the local reply, and returning by value copies it before
  // that reply is destroyed.
  return at(*v, "result.structuredContent");
}

TEST(LabelsE2E, TagsAndProjectRoundTripThroughMcpAndSurviveHttpAppends) {
  Server s(labelled());
  // With no other client name given, the User-Agent becomes the source line of what the call
  // writes.
  const std::vector<std::pair<std::string, std::string>> agent = {{"User-Agent", "agent/2"}};
  callTool(s, "/mcp?project=alpha", "memory_create",
           R"({"name":"n","content":"first","tags":["a","b c"]})", agent);
  // The project was not among the arguments; it comes from the query of the MCP address.
  EXPECT_EQ(readFile(s.path("n.md")),
            "---\ntags: [a, b c]\nproject: alpha\nsource: agent/2\n---\n\nfirst");

  // An HTTP append keeps the lines; an MCP append replaces the tags only
  // when given, and takes a comma-separated string too.
  ASSERT_EQ(
      s.post("/memories/create?mode=append", R"({"name":"n","description":"D","content":"second"})")
          .status,
      200);
  callTool(s, "/mcp", "memory_append", R"({"name":"n","content":"third","tags":"z, w"})",
           {{"X-Tolmere-Client", "editor/9"}});
  // The tags are replaced as a whole and the source now names the latest writer. The project stays
  // although this call gave none, and the description comes from the HTTP append. Each append is
  // set off by a blank line.
  EXPECT_EQ(readFile(s.path("n.md")),
            "---\ndescription: D\ntags: [z, w]\nproject: alpha\nsource: editor/9\n---\n\n"
            "first\n\nsecond\n\nthird");

  const JsonValue read = callTool(s, "/mcp", "memory_read", R"({"name":"n"})");
  EXPECT_EQ(at(read, "tags.1").string, "w");
  EXPECT_EQ(at(read, "project").string, "alpha");
  EXPECT_EQ(at(read, "source").string, "editor/9");
  // The HTTP reply of the Parts does not change.
  EXPECT_EQ(s.get("/memories/n").body.find("\"tags\""), std::string::npos);

  // Explicit empty values remove the lines; the stateless era's clientInfo names the client.
  const std::string stateless =
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"memory_append",)"
      R"("arguments":{"name":"n","content":"fourth","tags":[],"project":""},"_meta":{)"
      R"("io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
      R"("io.modelcontextprotocol/clientInfo":{"name":"cli","version":"1.5"}}}})";
  // The address still carries project=alpha, but the explicit empty argument wins and the line is
  // removed. The headers repeat the protocol version, method and tool name found in the body.
  const HttpResponse r = s.request("POST", "/mcp?project=alpha", stateless,
                                   {{"MCP-Protocol-Version", "2026-07-28"},
                                    {"Mcp-Method", "tools/call"},
                                    {"Mcp-Name", "memory_append"}});
  EXPECT_EQ(r.status, 200) << r.body;
  // The source is made of the client's name and version joined by a slash.
  EXPECT_EQ(readFile(s.path("n.md")),
            "---\ndescription: D\nsource: cli/1.5\n---\n\nfirst\n\nsecond\n\nthird\n\nfourth");

  // Arguments that cannot be written are refused.
  for (const char* args : {R"({"name":"m","content":"c","tags":["a,b"]})",
                           R"({"name":"m","content":"c","project":"p\nq"})",
                           R"({"name":"m","content":"c","tags":[1]})"}) {
    SCOPED_TRACE(args);
    const auto v =
        tolmere::parseJson(s.post("/mcp", toolCall(1, "memory_create", args)).body, false);
    // A bad argument is reported inside the tool result, not as a protocol error.
    EXPECT_TRUE(at(*v, "result.isError").boolean);
  }
  EXPECT_FALSE(fileExists(s.path("m.md")));
  // A bad project in the address is refused with an HTTP status instead, even though the tool call
  // itself is well formed.
  EXPECT_EQ(s.post("/mcp?project=%0A", toolCall(1, "memory_list", "{}")).status, 400);
}

// Gives an empty string when there is no memories array, because the lookup then yields an empty
// value without items.
std::string listed(const JsonValue& page) {
  std::string out;
  for (const JsonValue& item : at(page, "memories").items) {
    if (!out.empty()) out += " ";
    out += at(item, "name").string;
  }
  return out;
}

TEST(LabelsE2E, McpListAndSearchTakeTheFiltersAndTheScope) {
  Server s(labelled());
  // The project in the address is a scope: it keeps that project's memories and those with none,
  // so alpha leaves out only gamma. The project argument is a strict filter and replaces the
  // scope, so beta gives gamma alone. The scope named gamma fits no project at all and leaves the
  // two without one. Tags may be an array or a comma-separated string, and must all match.
  const struct {
    const char* target;
    const char* tool;
    const char* args;
    const char* want;
  } cases[] = {
      {"/mcp", "memory_list", "{}", "alpha beta delta gamma"},
      {"/mcp?project=alpha", "memory_list", "{}", "alpha beta delta"},
      {"/mcp?project=alpha", "memory_list", R"({"all_projects":true})", "alpha beta delta gamma"},
      {"/mcp?project=alpha", "memory_list", R"({"project":"beta"})", "gamma"},
      {"/mcp?project=alpha", "memory_list", R"({"tag":["x"]})", "alpha beta"},
      {"/mcp", "memory_list", R"({"tag":"x, y"})", "alpha"},
      {"/mcp", "memory_list", R"({"type":"note","until":"2026-01-31"})", "alpha"},
      {"/mcp?project=gamma", "memory_search", R"({"query":"body"})", "beta delta"},
      {"/mcp", "memory_search", R"({"query":"body","match":"substring","since":"2026-02-01"})",
       "beta delta gamma"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.tool + " " + c.args);
    const JsonValue page = callTool(s, c.target, c.tool, c.args);
    EXPECT_EQ(listed(page), c.want);
  }
  const JsonValue page = callTool(s, "/mcp", "memory_list", R"({"tag":"x"})");
  EXPECT_EQ(at(page, "memories.0.project").string, "alpha");
  // The beta file has a bare x, which still arrives as an array.
  EXPECT_EQ(at(page, "memories.1.tags.0").string, "x");
  EXPECT_EQ(at(page, "memories.1.project").kind, JsonValue::Kind::Null);  // none: left out

  // The message names the argument and the accepted forms, and is checked word for word.
  const auto bad = tolmere::parseJson(
      s.post("/mcp", toolCall(1, "memory_list", R"({"since":"soon"})")).body, false);
  EXPECT_TRUE(at(*bad, "result.isError").boolean);
  EXPECT_EQ(at(*bad, "result.content.0.text").string,
            "Argument 'since' must be a date (YYYY-MM-DD) or an RFC 3339 time");
}

// Sends one line to the relay and returns its answer.
JsonValue call(Relay& relay, const std::string& line) {
  const std::string answer = relay.exchange(line);
  const auto v = tolmere::parseJson(answer, false);
  // This is not fatal: the test goes on with an empty value, and the answer is printed.
  EXPECT_TRUE(v) << answer;
  return v ? *v : JsonValue{};
}

// The client name and version given here turn up as editor/3.1 in the source of memories written
// through the relay.
constexpr const char* kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"editor","version":"3.1"}}})";

TEST(LabelsE2E, TheRelayScopesToTheGitRepositoryItRunsIn) {
  Server s(labelled());
  const std::string root = makeTempDir();
  // The directory name is what ties the repository to project alpha. An empty .git directory is
  // enough to mark it, and the relay is started in src below it, so it has to search upwards.
  const std::string repo = root + "/alpha";
  ASSERT_EQ(::mkdir(repo.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((repo + "/.git").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((repo + "/src").c_str(), 0755), 0);
  const std::pair<const std::string, std::string> url{
      "TOLMERE_URL", "http://127.0.0.1:" + std::to_string(s.port())};
  {
    // Each relay lives in its own block, so it is gone before the next one starts with other
    // settings.
    Relay relay({url}, repo + "/src");
    call(relay, kInitialize);
    const JsonValue list = call(relay, toolCall(1, "memory_list", "{}"));
    // The call names no project, so the relay must have added the scope. Gamma belongs to beta and
    // is missing until all_projects is set.
    EXPECT_EQ(listed(at(list, "result.structuredContent")), "alpha beta delta");
    const JsonValue all = call(relay, toolCall(2, "memory_list", R"({"all_projects":true})"));
    EXPECT_EQ(listed(at(all, "result.structuredContent")), "alpha beta delta gamma");
    call(relay, toolCall(3, "memory_create", R"({"name":"new","content":"c"})"));
    // Writes get the project of the scope as well, not just reads.
    EXPECT_EQ(readFile(s.path("new.md")), "---\nproject: alpha\nsource: editor/3.1\n---\n\nc");
    // A task log that is saved as a memory takes the same labels as a plain create.
    call(relay, toolCall(5, "task_log", R"({"task":"t","result":"r","save_as":"done"})"));
    EXPECT_TRUE(readFile(s.path("done.md"))
                    .starts_with("---\ndescription: Auto-saved: t\ntype: auto\nproject: "
                                 "alpha\nsource: editor/3.1\n---"));
    const JsonValue recall =
        call(relay, R"({"jsonrpc":"2.0","id":4,"method":"prompts/get","params":{"name":"recall",)"
                    R"("arguments":{"topic":"body"}}})");
    // The topic occurs in the text of all four starting memories, so it is the scope that keeps
    // gamma out of the prompt.
    const std::string text = at(recall, "result.messages.0.content.text").string;
    EXPECT_NE(text.find("## alpha"), std::string::npos) << text;
    EXPECT_EQ(text.find("## gamma"), std::string::npos) << text;
  }
  {
    // TOLMERE_PROJECT wins over the repository.
    Relay relay({url, {"TOLMERE_PROJECT", "beta"}}, repo);
    const JsonValue list = call(relay, toolCall(1, "memory_list", "{}"));
    // Run inside the alpha repository, yet alpha and the two memories just saved there are left
    // out. Gamma has project beta, and the other two have none.
    EXPECT_EQ(listed(at(list, "result.structuredContent")), "beta delta gamma");
  }
  {
    // A name that cannot be header text as it is goes through whole.
    Relay relay({url, {"TOLMERE_PROJECT", "Ünï code"}}, repo);
    call(relay, toolCall(1, "memory_create", R"({"name":"u","content":"c"})"));
    // The letters outside ASCII must arrive unchanged. There is no source line, as this relay was
    // never sent an initialize request with a client name.
    EXPECT_EQ(readFile(s.path("u.md")), "---\nproject: Ünï code\n---\n\nc");
    // Removed so that the full list in the last block does not have to include it.
    std::remove(s.path("u.md").c_str());
  }
  {
    // Outside any repository, nothing is scoped.
    Relay relay({url}, root);
    const JsonValue list = call(relay, toolCall(1, "memory_list", "{}"));
    // Memories of both projects appear together, including done and new, which the first relay
    // wrote.
    EXPECT_EQ(listed(at(list, "result.structuredContent")), "alpha beta delta done gamma new");
  }
  // Only the made-up repository is deleted here; the memories live in the server's own directory.
  removeTree(root);
}

}  // namespace
}  // namespace e2e
