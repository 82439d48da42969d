// MCP sessions against the real service: over HTTP on /mcp, and through the
// tolmere-mcp relay on pipes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "checks.h"
#include "harness.h"
#include "json_path.h"

namespace e2e {
namespace {

using Kind = JsonValue::Kind;

// Both method and params are pasted in without escaping, so params must already be valid JSON:
// rpc(1, "ping") ends in "params":{}}, and "[1]" sends an array on purpose.
std::string rpc(int id, const std::string& method, const std::string& params = "{}") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method +
         R"(","params":)" + params + "}";
}

// The arguments sit one level inside params, next to the tool's name; args is raw JSON as well, so
// a test can send values of the wrong type.
std::string toolCall(int id, const std::string& tool, const std::string& args) {
  return rpc(id, "tools/call", R"({"name":")" + tool + R"(","arguments":)" + args + "}");
}

// A JSON-RPC id (null, string or number) as JSON.
std::string encodeId(const JsonValue& id) {
  std::string out;
  tolmere::JsonWriter w(out);
  if (id.kind == Kind::String) {
    w.string(id.string);
  } else if (id.kind == Kind::Number) {
    // The number goes through a double here, so this suits only the small ids of these tests;
    // exact spelling has to be compared on the raw text.
    w.number(id.number);
  } else {
    w.null();
  }
  return out;
}

HttpResponse postMcp(Server& s, const std::string& body) { return s.post("/mcp", body); }

// Closes the relay's input and returns its exit status.
int finish(Relay& relay) {
  // The input is closed before the wait, because the relay keeps taking messages until its input
  // ends.
  relay.closeInput();
  return relay.waitExit();
}

std::string serviceUrl(const Server& s) { return "http://127.0.0.1:" + std::to_string(s.port()); }

// One MCP session: a message in, the answer (or "" when none) out.
class Session {
 public:
  // openSession hands out sessions as Session pointers, so deleting one through the base must
  // reach the derived destructor, which for the relay also destroys its Relay member.
  virtual ~Session() = default;
  // The default for expectAnswer counts only for calls made through Session, since defaults follow
  // the static type; the overrides declare none.
  virtual std::string exchange(const std::string& message, bool expectAnswer = true) = 0;

  // Only for messages that get an answer: it leaves expectAnswer at true, and an empty reply would
  // have no JSON to parse.
  JsonValue call(const std::string& message) { return parse(exchange(message)); }
};

// Turns the expectation into a status check: 200 with a JSON content type for an answer, 202 for
// none. The body is returned either way, so a test can also see that an unanswered message brought
// nothing back.
class HttpSession : public Session {
 public:
  explicit HttpSession(Server& s) : s_(s) {}
  std::string exchange(const std::string& message, bool expectAnswer) override {
    const HttpResponse r = postMcp(s_, message);
    EXPECT_EQ(r.status, expectAnswer ? 200 : 202) << message;
    if (expectAnswer) {
      EXPECT_EQ(r.header("Content-Type"), "application/json");
    }
    return r.body;
  }

 private:
  // Not owned. The tests declare their Server before the session, so the session is destroyed
  // first.
  Server& s_;
};

// A notification gets no line from the relay: the next line read is the
// answer to the next request, which the id check of each test then shows.
class RelaySession : public Session {
 public:
  // The relay gets the bare service URL without /mcp and has to find the endpoint itself.
  explicit RelaySession(Server& s) : relay_({{"TOLMERE_URL", serviceUrl(s)}}) {}
  std::string exchange(const std::string& message, bool expectAnswer) override {
    relay_.send(message);
    return expectAnswer ? relay_.readLine() : "";
  }

 private:
  Relay relay_;
};

// Any name other than "relay" gives the HTTP session, so a new transport needs its own branch here
// as well as a value in the instantiation below.
std::unique_ptr<Session> openSession(const std::string& transport, Server& s) {
  if (transport == "relay") return std::make_unique<RelaySession>(s);
  return std::make_unique<HttpSession>(s);
}

// The parameter is the transport's name, so each TEST_P below runs once over HTTP and once through
// the relay with the same expectations.
class McpSessionE2E : public ::testing::TestWithParam<std::string> {};

// The parameter doubles as the test name's suffix, so each value must be unique and made of
// characters GoogleTest accepts in a name.
INSTANTIATE_TEST_SUITE_P(McpE2E, McpSessionE2E, ::testing::Values("http", "relay"),
                         [](const auto& info) { return info.param; });

TEST_P(McpSessionE2E, InitializeNegotiatesTheProtocolVersion) {
  Server s;
  auto session = openSession(GetParam(), s);
  // A version the service knows is echoed; for an unknown one, or none, it answers 2025-11-25. So
  // 2026-07-28 and 2099-01-01 are not errors here, although a request header with an unknown
  // version is refused with 400.
  const struct {
    std::string asked;  // "" sends no protocolVersion
    std::string answered;
  } cases[] = {
      {"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-03-26"},
      {"2024-11-05", "2024-11-05"}, {"2026-07-28", "2025-11-25"}, {"2099-01-01", "2025-11-25"},
      {"", "2025-11-25"},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    const std::string params = c.asked.empty()
                                   ? "{}"
                                   : R"({"protocolVersion":")" + c.asked +
                                         R"(","capabilities":{},)"
                                         R"("clientInfo":{"name":"test","version":"1"}})";
    // All cases share one session, so a repeated initialize must be answered like the first. The
    // rising id ties each answer to its request.
    const JsonValue r = session->call(rpc(++id, "initialize", params));
    EXPECT_EQ(at(r, "jsonrpc").string, "2.0");
    EXPECT_EQ(at(r, "id").number, id);
    EXPECT_EQ(at(r, "result.protocolVersion").string, c.answered);
    EXPECT_EQ(at(r, "result.capabilities.tools").kind, Kind::Object);
    EXPECT_EQ(at(r, "result.capabilities.resources").kind, Kind::Object);
    EXPECT_EQ(at(r, "result.serverInfo.name").string, "tolmere");
    EXPECT_FALSE(at(r, "result.serverInfo.version").string.empty());
  }
  // Over HTTP this checks for 202 and an empty body. Through the relay nothing is read, so a stray
  // line would turn up as the answer to the ping below and fail its id check.
  EXPECT_EQ(session->exchange(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", false),
            "");
  const JsonValue pong = session->call(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
  EXPECT_EQ(at(pong, "id").string, "p");
  EXPECT_EQ(at(pong, "result").kind, Kind::Object);
}

// Every tool in one session, each checked by what its reply holds; the
// journal afterwards shows that the HTTP API's handlers did the work.
TEST_P(McpSessionE2E, EveryToolRunsThroughTheServiceHandlers) {
  Server s;
  auto session = openSession(GetParam(), s);
  // The order matters, as later steps use what earlier ones left: memory_read needs the created
  // project-alpha, journal_read looks for the note and the task, and "notes" exists only through
  // save_as in task_log. The last two steps expect errors because notes has been deleted by then.
  const struct {
    std::string tool;
    std::string args;
    bool isError;
    std::vector<std::string> contains;  // pieces of the result text
    bool rebuildFirst = false;          // make the index current first
  } steps[] = {
      {"soul_read", "{}", false, {R"("name":"SOUL")", R"("type":"soul")"}},
      {"soul_update",
       R"({"content":"# Soul\n\nI like short answers."})",
       false,
       {R"({"status":"updated"})"}},
      {"memory_create",
       R"({"name":"project-alpha","description":"Alpha launch plan","type":"project","content":"Launch in March."})",
       false,
       {R"({"status":"created","name":"project-alpha.md","etag":")", R"(","similar":[]})"}},
      {"memory_read",
       R"({"name":"project-alpha"})",
       false,
       {R"("name":"project-alpha","description":"Alpha launch plan","type":"project")",
        R"("content":"Launch in March.")"}},
      {"memory_list", "{}", false, {R"("name":"project-alpha")", R"("omitted":0)"}},
      {"memory_search",
       R"({"query":"MARCH"})",
       false,
       {R"("snippet":"Launch in March.")", R"("total":1,"omitted":0)"}},
      {"memory_similar",
       R"({"query":"project-alpha","threshold":0.5})",
       false,
       {R"([{"name":"project-alpha","description":"Alpha launch plan")"},
       true},
      {"journal_note", R"({"entry":"Reviewed the plan"})", false, {R"({"status":"logged"})"}},
      {"task_log",
       R"({"task":"Write notes","result":"Done","save_as":"notes"})",
       false,
       {R"({"status":"logged"})"}},
      {"journal_read",
       "{}",
       false,
       {"[note] journal: Reviewed the plan", "[complete] Write notes: Done",
        "\"date\":\"" + today()}},
      {"memory_delete",
       R"({"name":"notes"})",
       false,
       {R"({"name":"notes.md","status":"deleted"})"}},
      {"memory_read", R"({"name":"notes"})", true, {"Memory not found"}},
      {"memory_delete", R"({"name":"notes"})", true, {"Memory not found"}},
  };
  int id = 0;
  std::set<std::string> called;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.tool + " " + step.args);
    if (step.rebuildFirst) {
      // The rebuild goes straight to the HTTP API whatever the transport under test, and it leaves
      // its own entry in the journal checked at the end.
      ASSERT_EQ(s.post("/memories/rebuild", "").status, 200);
    }
    const JsonValue r = session->call(toolCall(++id, step.tool, step.args));
    EXPECT_EQ(at(r, "id").number, id);
    EXPECT_EQ(at(r, "result.content.0.type").string, "text");
    // A failing tool still gives an ordinary result with a text item; only this flag tells the two
    // apart.
    EXPECT_EQ(at(r, "result.isError").boolean, step.isError);
    const std::string text = at(r, "result.content.0.text").string;
    for (const std::string& piece : step.contains) {
      EXPECT_NE(text.find(piece), std::string::npos) << "missing " << piece << " in " << text;
    }
    // A JSON answer is whole in structuredContent too; a plain message is not JSON.
    if (text.starts_with("{")) {
      // Encoding the parsed object again must give the very same text, so this also catches a
      // difference in key order or number format.
      EXPECT_EQ(encode(at(r, "result.structuredContent")), text);
    } else {
      // This branch takes all text that does not open with a brace, a top-level array included;
      // such answers must carry no structuredContent.
      EXPECT_EQ(at(r, "result.structuredContent").kind, Kind::Null) << text;
    }
    called.insert(step.tool);
  }
  // The 13 steps use 11 different tools, since memory_read and memory_delete appear more than
  // once. A step for a further tool raises this number.
  EXPECT_EQ(called.size(), 11u) << "every tool is called";
  // The tool was given only the content; the description and type in the front matter come from
  // the service.
  EXPECT_EQ(readFile(s.path("SOUL.md")),
            "---\ndescription: Persistent persona and identity\ntype: soul\n---\n\n"
            "# Soul\n\nI like short answers.");
  EXPECT_FALSE(fileExists(s.path("notes.md")));
  // The 13 steps and one rebuild leave 11 entries: journal_read adds none, and neither do the two
  // calls that fail on the deleted memory. A saved task is logged once as complete, with no
  // separate create.
  expectJournal(s, {
                       {"read", "SOUL.md", "Read soul file"},
                       {"update", "SOUL.md", "Updated soul file"},
                       {"create", "project-alpha.md", "Created memory: Alpha launch plan"},
                       {"read", "project-alpha.md", "Read memory"},
                       {"list", "memories", "Listed all memories"},
                       {"search", "MARCH", "Searched memories"},
                       {"rebuild", "index", "Rebuilt memory index"},
                       {"similar", "project-alpha", "Checked for similar memories"},
                       {"note", "journal", "Reviewed the plan"},
                       {"complete", "Write notes", "Done"},
                       {"delete", "notes.md", "Deleted memory"},
                   });
}

TEST_P(McpSessionE2E, SoulIsAMarkdownResource) {
  Server s;
  auto session = openSession(GetParam(), s);
  const JsonValue list = session->call(rpc(1, "resources/list"));
  EXPECT_EQ(at(list, "result.resources.0.uri").string, "tolmere://soul");
  EXPECT_EQ(at(list, "result.resources.0.mimeType").string, "text/markdown");
  EXPECT_EQ(at(list, "result.resources.1.uri").string, "tolmere://memory/README");
  // A path that leads nowhere reads as null, so this shows that the list ends after two resources.
  EXPECT_EQ(at(list, "result.resources.2").kind, Kind::Null);

  const struct {
    // The value only selects the branch below; the text that is posted is spelled out there as
    // JSON.
    std::optional<std::string> soulBody;  // nullopt removes SOUL.md
    std::string text;
  } cases[] = {
      {"I am <Ann>.\n", "I am <Ann>."},
      {std::nullopt, "# Soul\n\nDefine your persistent persona here.\n"},
  };
  // Starts at 1 because resources/list has used that id.
  int id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.soulBody) {
      ASSERT_EQ(s.post("/soul", R"({"content":"I am <Ann>.\n"})").status, 200);
    } else {
      // Without the file, a read must give the default text instead of an error. That default
      // keeps its trailing newline, whereas the stored soul above comes back without the one it
      // was posted with.
      std::filesystem::remove(s.path("SOUL.md"));
    }
    const JsonValue r = session->call(rpc(++id, "resources/read", R"({"uri":"tolmere://soul"})"));
    EXPECT_EQ(at(r, "result.contents.0.uri").string, "tolmere://soul");
    EXPECT_EQ(at(r, "result.contents.0.mimeType").string, "text/markdown");
    EXPECT_EQ(at(r, "result.contents.0.text").string, c.text);
  }
  const std::vector<Entry> journal = dayFileEntries(s);
  // Each resource read is journalled, the one without a file included. The entries are counted,
  // not compared as a whole, because the POST to /soul may add its own.
  EXPECT_EQ(std::count(journal.begin(), journal.end(), Entry{"read", "SOUL.md", "Read soul file"}),
            2);
}

TEST(McpE2E, ToolsListDescribesEveryTool) {
  Server s;
  const JsonValue r = parse(postMcp(s, rpc(1, "tools/list")).body);
  // The value joins three hints into one word: "ro", "destr" or "write", then "-idem" if the call
  // is idempotent. A new tool needs a row here, or the test fails on its name and on the count.
  const std::map<std::string, std::string> hints = {
      // readOnly, destructive, idempotent
      {"memory_list", "ro-idem"},      {"memory_read", "ro-idem"},
      {"memory_search", "ro-idem"},    {"memory_similar", "ro-idem"},
      {"memory_create", "destr-idem"}, {"memory_delete", "destr-idem"},
      {"soul_read", "ro-idem"},        {"soul_update", "destr-idem"},
      {"journal_read", "ro-idem"},     {"journal_note", "write"},
      {"task_log", "destr"},           {"memory_append", "write"},
      {"memory_versions", "ro-idem"},  {"memory_restore", "destr"},
      {"memory_resolve", "destr"},
  };
  std::set<std::string> seen;
  for (const JsonValue& tool : at(r, "result.tools").items) {
    const std::string name = at(tool, "name").string;
    SCOPED_TRACE(name);
    seen.insert(name);
    EXPECT_FALSE(at(tool, "description").string.empty());
    EXPECT_EQ(at(tool, "description").string.find('\n'), std::string::npos);
    EXPECT_EQ(at(tool, "inputSchema.type").string, "object");
    // Each required argument must also be described under properties with a type; a name that is
    // only listed as required fails here.
    for (const JsonValue& required : at(tool, "inputSchema.required").items) {
      EXPECT_EQ(at(tool, "inputSchema.properties." + required.string + ".type").kind, Kind::String)
          << required.string;
    }
    const bool ro = at(tool, "annotations.readOnlyHint").boolean;
    const bool destr = at(tool, "annotations.destructiveHint").boolean;
    const bool idem = at(tool, "annotations.idempotentHint").boolean;
    // The destructive hint counts only when the tool is not read-only. For example, false, true,
    // true gives "destr-idem" and false, false, false gives "write".
    EXPECT_EQ(std::string(ro      ? "ro"
                          : destr ? "destr"
                                  : "write") +
                  (idem ? "-idem" : ""),
              hints.count(name) ? hints.at(name) : "(unexpected tool)");
  }
  // Unknown names have failed above already, so a smaller count here means that a listed tool is
  // missing.
  EXPECT_EQ(seen.size(), hints.size());
}

TEST(McpE2E, CreateNamesSimilarMemoriesButNotItself) {
  Server s;
  ASSERT_EQ(
      s.post("/memories/create",
             R"({"name":"project-alpha","description":"Alpha launch plan","content":"March"})")
          .status,
      201);
  // Brings the index up to date, so that the first case can find project-alpha by similarity.
  ASSERT_EQ(s.post("/memories/rebuild", "").status, 200);
  const struct {
    std::string args;
    // Empty when no particular name is expected; the check for the name and for the note is then
    // skipped.
    std::string named;     // a similar memory the result names
    std::string notNamed;  // and one it must not name
  } cases[] = {
      {R"({"name":"alpha-launch-notes","description":"Notes on the project-alpha launch","content":"x"})",
       "project-alpha", "alpha-launch-notes"},
      // Replacing a memory: it is not similar to itself.
      {R"({"name":"project-alpha","description":"Alpha launch plan","content":"April"})", "",
       "project-alpha"},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const JsonValue r = parse(postMcp(s, toolCall(++id, "memory_create", c.args)).body);
    // The reply is parsed twice: the outer JSON-RPC message, then the tool's own JSON, which it
    // carries as a string.
    const JsonValue result = parse(at(r, "result.content.0.text").string);
    std::set<std::string> names;
    for (const JsonValue& m : at(result, "similar").items) names.insert(at(m, "name").string);
    if (!c.named.empty()) {
      EXPECT_TRUE(names.count(c.named));
      // Naming a similar memory comes with a note in the result.
      EXPECT_FALSE(at(result, "note").string.empty());
    }
    EXPECT_FALSE(names.count(c.notNamed));
  }
}

// A description that only adds words to another one is named by the create
// hint, right after the other was created; the similar lookup itself keeps
// its formula, under which such a memory can score below the threshold.
TEST(McpE2E, CreateNamesMemoriesWhoseDescriptionItOnlyAddsWordsTo) {
  Server s;
  ASSERT_EQ(
      s.post(
           "/memories/create",
           R"({"name":"project-alpha","description":"Alpha launch plan","content":"Launch in March."})")
          .status,
      201);
  // The first two descriptions contain all the words of "Alpha launch plan", one with other words
  // around them and in lower case. An empty description must not count as matching everything. No
  // rebuild is run between the creates.
  const struct {
    std::string name, description;
    bool named;
  } cases[] = {
      {"alpha-copy", "Alpha launch plan, second copy", true},
      {"alpha-detail", "The detailed alpha launch plan for the whole team", true},
      {"beta-budget", "Beta budget review", false},
      {"gamma", "", false},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string args =
        R"({"name":")" + c.name + R"(","description":")" + c.description + R"(","content":"x"})";
    const JsonValue r = parse(postMcp(s, toolCall(++id, "memory_create", args)).body);
    const JsonValue result = parse(at(r, "result.content.0.text").string);
    std::set<std::string> names;
    for (const JsonValue& m : at(result, "similar").items) names.insert(at(m, "name").string);
    // Only project-alpha is looked for, because memories from earlier cases may rightly be named
    // too: alpha-detail can resemble alpha-copy.
    EXPECT_EQ(names.count("project-alpha"), c.named ? 1u : 0u);
    EXPECT_FALSE(names.count(c.name));
  }
  // The query is the name and description of alpha-copy, the case in which the create hint did
  // name project-alpha; the plain lookup must leave it out.
  const HttpResponse formula =
      s.get("/memories/similar?q=alpha-copy%20Alpha%20launch%20plan,%20second%20copy");
  EXPECT_EQ(formula.body.find("project-alpha"), std::string::npos) << formula.body;
}

TEST(McpE2E, ListAndSearchSayHowManyWereLeftOut) {
  ServerOptions options;
  // All five memories share the same description and content, so "apple" matches each of them,
  // while "m4" can match only by name.
  options.prepare = [](const std::string& dir) {
    for (const char* name : {"m1", "m2", "m3", "m4", "m5"}) {
      writeFile(dir + "/" + name + ".md", "---\ndescription: fruit\n---\n\napple");
    }
  };
  Server s(options);
  const struct {
    std::string tool;
    std::string args;
    std::vector<std::string> names;
    // A double, because that is how JSON numbers are parsed. It counts all matches before the
    // limit is applied.
    double total;
    bool withContent;
  } cases[] = {
      {"memory_list", "{}", {"m1", "m2", "m3", "m4", "m5"}, 5, false},
      {"memory_list", R"({"limit":2})", {"m1", "m2"}, 5, false},
      {"memory_list", R"({"limit":1e300})", {"m1", "m2", "m3", "m4", "m5"}, 5, false},
      {"memory_search", R"({"query":"apple","limit":3})", {"m1", "m2", "m3"}, 5, false},
      {"memory_search", R"({"query":"m4"})", {"m4"}, 1, false},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args);
    const JsonValue r = parse(postMcp(s, toolCall(++id, c.tool, c.args)).body);
    EXPECT_FALSE(at(r, "result.isError").boolean);
    const JsonValue result = parse(at(r, "result.content.0.text").string);
    std::vector<std::string> names;
    for (const JsonValue& m : at(result, "memories").items) {
      names.push_back(at(m, "name").string);
      // No case expects content, so list and search entries must come without that field.
      EXPECT_EQ(at(m, "content").kind == Kind::String, c.withContent);
    }
    // Comparing vectors fixes the order as well: a limit of 2 must keep m1 and m2, not just any
    // two.
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(at(result, "total").number, c.total);
    // With a limit of 2 out of 5 this is 5 - 2 = 3; without a limit it is 0.
    EXPECT_EQ(at(result, "omitted").number, c.total - static_cast<double>(c.names.size()));
    // The note is present exactly when something was left out, so a full listing carries none.
    EXPECT_EQ(at(result, "note").kind == Kind::String, names.size() < c.total);
  }
}

// Arguments that do not fit come back as failed tool results the model can
// act on; nothing runs.
TEST(McpE2E, BadArgumentsAreFailedToolResults) {
  Server s;
  // A null argument counts as missing, and 0 and 2.5 fail the same integer rule. The empty strings
  // in the last two rows pass the argument checks and reach the handler, whose message names the
  // HTTP parameter q, not the tool's query.
  const struct {
    std::string tool;
    std::string args;
    std::string text;
  } cases[] = {
      {"memory_read", "{}", "Missing required argument 'name'"},
      {"memory_read", R"({"name":null})", "Missing required argument 'name'"},
      {"memory_search", R"({"query":5})", "Argument 'query' must be a string"},
      {"memory_list", R"({"limit":0})", "Argument 'limit' must be an integer of at least 1"},
      {"memory_list", R"({"limit":2.5})", "Argument 'limit' must be an integer of at least 1"},
      {"memory_similar", R"({"query":"x","threshold":"high"})",
       "Argument 'threshold' must be a number"},
      // Fitting arguments the handler refuses: its own message.
      {"memory_read", R"({"name":""})", "Memory name required"},
      {"memory_search", R"({"query":""})", "Query parameter 'q' required"},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args);
    const HttpResponse reply = postMcp(s, toolCall(++id, c.tool, c.args));
    // The call itself is well formed, so the failure is reported inside a result with status 200,
    // not as a JSON-RPC error.
    EXPECT_EQ(reply.status, 200);
    const JsonValue r = parse(reply.body);
    EXPECT_TRUE(at(r, "result.isError").boolean);
    EXPECT_EQ(at(r, "result.content.0.text").string, c.text);
  }
  // Neither the rejected arguments nor the calls refused by a handler may leave a journal entry.
  expectJournal(s, {});
}

TEST(McpE2E, MalformedAndUnknownMessagesGetJsonRpcErrors) {
  Server s;
  // Text that does not parse gives -32700, and JSON that is no valid request gives -32600, both
  // with status 400. Once the envelope is valid the status is 200, and the error concerns the
  // method, its params or the resource. A usable id is returned even with a wrong jsonrpc version,
  // but an object as id becomes null. The 20000 nested arrays are valid JSON that the parser must
  // still refuse for their depth.
  const struct {
    std::string body;
    int status;
    int code;
    std::string id;  // the id as JSON
  } cases[] = {
      {"", 400, -32700, "null"},
      {"{", 400, -32700, "null"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"} x)", 400, -32700, "null"},
      {std::string(20000, '[') + std::string(20000, ']'), 400, -32700, "null"},
      {"42", 400, -32600, "null"},
      {"[]", 400, -32600, "null"},
      {R"({"jsonrpc":"1.0","id":"a","method":"ping"})", 400, -32600, "\"a\""},
      {R"({"id":"a","method":"ping"})", 400, -32600, "\"a\""},
      {R"({"jsonrpc":"2.0","id":2,"method":7})", 400, -32600, "2"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", 400, -32600, "null"},
      {R"({"jsonrpc":"2.0","id":{},"method":"ping"})", 400, -32600, "null"},
      {rpc(3, "no/such/method"), 200, -32601, "3"},
      {rpc(4, "ping", "[1]"), 200, -32602, "4"},
      {rpc(5, "resources/read", R"({"uri":"tolmere://other"})"), 200, -32002, "5"},
      {rpc(6, "resources/read"), 200, -32602, "6"},
      {rpc(7, "tools/call", R"({"name":"no_such_tool"})"), 200, -32602, "7"},
      {rpc(8, "tools/call", R"({"arguments":{}})"), 200, -32602, "8"},
      {rpc(9, "tools/call", R"({"name":"memory_list","arguments":[]})"), 200, -32602, "9"},
  };
  for (const auto& c : cases) {
    // Cut short because the nested case is 40000 characters long.
    SCOPED_TRACE(c.body.substr(0, 80));
    const HttpResponse r = postMcp(s, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    const JsonValue v = parse(r.body);
    EXPECT_EQ(at(v, "jsonrpc").string, "2.0");
    EXPECT_EQ(at(v, "error.code").number, c.code);
    EXPECT_FALSE(at(v, "error.message").string.empty());
    // Compared as JSON text, so the number 2 and the string "2" would differ.
    EXPECT_EQ(encodeId(at(v, "id")), c.id);
  }
  // The service must still be answering after all of these, the deeply nested body above all.
  EXPECT_EQ(s.get("/health").status, 200);
}

TEST(McpE2E, MessagesWithoutIdAreAcceptedAndNotAnswered) {
  ServerOptions options;
  // Gives the memory_delete message below something to delete, so that running it would show.
  options.prepare = [](const std::string& dir) { writeFile(dir + "/keep.md", "kept"); };
  Server s(options);
  // The last message does have an id, but with a result and no method it is a response, which is
  // accepted without an answer too.
  const std::string cases[] = {
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})",
      R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"memory_delete","arguments":{"name":"keep"}}})",
      R"({"jsonrpc":"2.0","id":1,"result":{}})",
  };
  for (const std::string& body : cases) {
    SCOPED_TRACE(body);
    const HttpResponse r = postMcp(s, body);
    EXPECT_EQ(r.status, 202);
    EXPECT_EQ(r.body, "");
  }
  // A tool call without an id is accepted with 202 but not run: the file is still there, and the
  // journal below stays empty.
  EXPECT_TRUE(fileExists(s.path("keep.md")));
  expectJournal(s, {});
}

TEST(McpE2E, OnlyPostReachesTheEndpoint) {
  Server s;
  const struct {
    std::string method;
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/mcp", 405, "Method not allowed\n"},
      {"DELETE", "/mcp", 405, "Method not allowed\n"},
      {"PUT", "/mcp", 405, "Method not allowed\n"},
      {"OPTIONS", "/mcp", 405, "Method not allowed\n"},
      {"POST", "/mcp/", 404, "404 page not found\n"},
      {"GET", "/mcp/x", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // The POST row sends a valid ping, so its 404 can only come from the trailing slash in the
    // path.
    const HttpResponse r = s.request(c.method, c.target, c.method == "POST" ? rpc(1, "ping") : "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.status == 405) {
      // HTTP requires a 405 to list the methods that are allowed.
      EXPECT_EQ(r.header("Allow"), "POST");
    }
  }
}

// The transport's refusal of cross-site browser requests covers /mcp: a page
// the user visits cannot drive the tools.
TEST(McpE2E, CrossSiteBrowserRequestsAreRefused) {
  Server s;
  const std::string self = "http://127.0.0.1:" + std::to_string(s.port());
  // Either header alone is enough for a refusal. The service's own origin passes, and so does a
  // request with neither header, as sent by clients that are not browsers.
  const struct {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {{{"Origin", "http://evil.example"}}, 403},
      {{{"Sec-Fetch-Site", "cross-site"}}, 403},
      {{{"Origin", self}}, 200},
      {{}, 200},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.empty() ? "(none)" : c.headers[0].second);
    // A fresh name for each case ties the file check below to this one request.
    const std::string name = "m" + std::to_string(++id);
    const HttpResponse r = s.request(
        "POST", "/mcp",
        toolCall(id, "memory_create", R"({"name":")" + name + R"(","content":"x"})"), c.headers);
    EXPECT_EQ(r.status, c.status);
    // The status alone would not show that a refused call had no effect; the missing file does.
    EXPECT_EQ(fileExists(s.path(name + ".md")), c.status == 200);
    if (c.status == 403) {
      EXPECT_EQ(r.body, "Cross-origin request refused\n");
    }
  }
}

TEST(McpE2E, RelayReportsAServiceItCannotUse) {
  Server s;
  // Finds a port with no listener: binding to port 0 lets the kernel pick a free one, getsockname
  // tells which, and closing the socket gives it up again.
  const int down = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 when bind reads it.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);  // nothing listens there any more
    // The port is stored in network byte order, while the URL needs it in host order.
    return ntohs(addr.sin_port);
  }();
  const std::string downUrl = "http://127.0.0.1:" + std::to_string(down);
  // Three ways to fail: nothing listening, a scheme the relay does not speak, and a service that
  // answers, but with 404 for the path.
  const struct {
    std::string url;
    std::string message;  // part of every error
  } cases[] = {
      {downUrl, "Tolmere service is not running at " + downUrl},
      {"ftp://127.0.0.1:1", "TOLMERE_URL is not an http:// URL"},
      {serviceUrl(s) + "/elsewhere", "answered HTTP 404: 404 page not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Relay relay({{"TOLMERE_URL", c.url}});
    relay.send(rpc(1, "initialize"));
    // Five lines go in and three answers come out: this notification and the empty line get none,
    // even though the service cannot be used.
    relay.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    relay.send("");
    relay.send("not json");
    relay.send(R"({"jsonrpc":"2.0","id":"two","method":"tools/list"})");
    // The ids in the order the answers must come. "not json" has no readable id, so its error
    // carries null.
    const std::string ids[] = {"1", "null", "\"two\""};
    for (const std::string& id : ids) {
      const std::string line = relay.readLine();
      // Matches only up to the code, because the message differs from case to case and is checked
      // separately.
      EXPECT_NE(line.find(R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":-32000,)"),
                std::string::npos)
          << line;
      EXPECT_NE(line.find(c.message), std::string::npos) << line;
    }
    // Failed messages are reported on the output only; the relay still ends normally when its
    // input closes.
    EXPECT_EQ(finish(relay), 0);
  }
}

TEST(McpE2E, RelayAcceptsTheEndpointUrlAndPassesErrorsThrough) {
  Server s;
  // A URL that already ends in /mcp must work as well as the bare one used by RelaySession.
  Relay relay({{"TOLMERE_URL", serviceUrl(s) + "/mcp"}});
  relay.send("{");
  relay.send(rpc(1, "no/such/method"));
  relay.send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  // The service answers this one with HTTP 400, yet its body is passed on as it is: the code is
  // -32700, not the -32000 of the relay's own errors.
  EXPECT_EQ(relay.readLine(),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
  EXPECT_EQ(at(parse(relay.readLine()), "error.code").number, -32601);
  EXPECT_EQ(relay.readLine(), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  EXPECT_EQ(finish(relay), 0);
}

TEST(McpE2E, UserUnitVerifies) {
  // The shell returns a nonzero status when the command is not found, and the test is then
  // skipped, not failed.
  if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed";
  }
  std::string unit = readFile(TOLMERE_SOURCE_DIR "/contrib/tolmere.service");
  // The newline is part of the match, so a command line with extra arguments would fail the
  // assertion below and not be half replaced.
  const std::string exec = "ExecStart=/usr/local/bin/tolmere\n";
  ASSERT_NE(unit.find(exec), std::string::npos);
  // Verification wants the binary to exist: point it at the one just built.
  unit.replace(unit.find(exec), exec.size(), std::string("ExecStart=") + TOLMERE_BINARY + "\n");
  const std::string dir = makeTempDir();
  // The file keeps its .service suffix, because systemd takes the unit type from the name.
  writeFile(dir + "/tolmere.service", unit);
  const std::string log = dir + "/verify.log";
  const int rc =
      std::system(("systemd-analyze verify " + dir + "/tolmere.service >" + log + " 2>&1").c_str());
  // Read before the directory is removed, as the log lies inside it.
  const std::string out = readFile(log);
  removeTree(dir);
  // Must come before the checks on rc and out, since a systemd-analyze that cannot start says
  // nothing about the unit.
  if (out.find("Failed to initialize manager") != std::string::npos) {
    GTEST_SKIP() << "systemd-analyze cannot run here: " << out;
  }
  EXPECT_EQ(rc, 0) << out;
  // A warning need not change the exit status, so the output must be empty as well.
  EXPECT_EQ(out, "") << "warnings about the unit";
  // Only the ExecStart line was replaced, so these lines are still those of the shipped unit. The
  // two Environment settings are expected to be present but commented out.
  for (const char* line : {"Restart=on-failure\n", "WantedBy=default.target\n",
                           "# Environment=MEMORY_DIR=", "# Environment=PORT="}) {
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace e2e
