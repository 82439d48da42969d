// Ranked word search, windows and summaries on GET /memories and
// GET /memories/search, and the kept copy of the memory files behind them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "checks.h"
#include "harness.h"

namespace e2e {
namespace {

using tolmere::JsonValue;

// A body that does not parse records a failure but does not stop the test: the caller gets a
// default JsonValue and its later comparisons run against that.
JsonValue parse(const std::string& body) {
  auto v = tolmere::parseJson(body, false);
  if (!v) ADD_FAILURE() << "not JSON: " << body;
  return v.value_or(JsonValue{});
}

// The value of member key of an object ("" kind Null when absent).
const JsonValue& member(const JsonValue& o, const std::string& key) {
  // Static, because the function returns a reference and the fallback has to outlive the call. A
  // reference to a found member points into o instead, so o must stay alive while the result is in
  // use.
  static const JsonValue kMissing;
  for (const auto& [k, v] : o.members) {
    if (k == key) return v;
  }
  return kMissing;
}

// An item without a name still adds an entry, so the result has as many entries as the array and a
// lost name shows up in the comparison.
std::vector<std::string> names(const std::string& body) {
  std::vector<std::string> out;
  for (const JsonValue& m : parse(body).items) out.push_back(member(m, "name").string);
  return out;
}

// Keeps the order of o.members. Callers compare the result with an ordered list, so a reply whose
// fields change places fails just like one that lacks a field.
std::vector<std::string> keys(const JsonValue& o) {
  std::vector<std::string> out;
  for (const auto& [k, v] : o.members) out.push_back(k);
  return out;
}

// Runs each query in word mode, then checks the fields of one hit, and at the end reads the
// journal. The journal check counts on the exact number and order of the search requests above it,
// so a search added to this test needs an entry there too.
TEST(SearchE2E, WordSearchRanksScatteredWords) {
  Server s(withMemoryFiles({
      {"launch-notes.md", memoryNote("Notes", "Alpha: the plan for the launch.")},
      {"plan-only.md", memoryNote("Notes", "A plan, nothing more.")},
      {"groceries.md", memoryNote("Shopping", "Milk and eggs.")},
      {"alpha-launch.md", memoryNote("Kick-off", "Nothing here.")},
  }));
  // The queries are URL-encoded: + is a space, and %22launch%22%2C is the word launch in quotes
  // with a comma after it. The punctuation does not hinder the match, and "..." holds no word at
  // all, which gives an empty list and not an error. PLAN finds lower-case text, and plan-only
  // leads there because the word is in its name.
  const struct {
    std::string query;
    std::vector<std::string> order;
  } cases[] = {
      // Every word, scattered and with punctuation, first; then by score
      // (alpha-launch holds two words in its name); then fewer words.
      {"launch+plan+alpha", {"launch-notes", "alpha-launch", "plan-only"}},
      {"PLAN", {"plan-only", "launch-notes"}},
      {"%22launch%22%2C", {"launch-notes", "alpha-launch"}},
      {"missing", {}},
      {"...", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const HttpResponse r = s.get("/memories/search?q=" + c.query + "&match=words");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // The total is sent with a limit or an offset, and these requests have neither.
    EXPECT_FALSE(r.hasHeader("X-Total-Count"));
    EXPECT_EQ(names(r.body), c.order);
  }
  // Substring search keeps matching the query as one piece.
  EXPECT_EQ(s.get("/memories/search?q=launch+plan+alpha").body, "[]\n");

  // Taken by value, since the parsed reply ends with this statement and a reference into its items
  // would dangle. The words come in another order than in the first case, and launch-notes still
  // leads, as its snippet shows below.
  const JsonValue first =
      parse(s.get("/memories/search?q=alpha+plan+launch&match=words").body).items[0];
  EXPECT_EQ(keys(first), (std::vector<std::string>{"name", "description", "type", "content",
                                                   "mod_time", "snippet", "score"}));
  // The content is short enough to be its own snippet, whole and without dots.
  EXPECT_EQ(member(first, "snippet").string, "Alpha: the plan for the launch.");
  EXPECT_GT(member(first, "score").number, 0);

  // Five table queries, the substring search and the search for the first hit make seven entries.
  // Searches that found nothing are journaled too, and the target is the decoded query with its
  // case and punctuation kept.
  std::vector<std::string> searched;
  for (const Entry& e : dayFileEntries(s)) {
    EXPECT_EQ(e.action, "search");
    searched.push_back(e.target);
  }
  EXPECT_EQ(searched,
            (std::vector<std::string>{"launch plan alpha", "PLAN", "\"launch\",", "missing", "...",
                                      "launch plan alpha", "alpha plan launch"}));
}

// The three files hold the word once, each in a different field. The expected order is the reverse
// of the order by file name, so a search that ignored the field weights and fell back on names
// would fail.
TEST(SearchE2E, NameAndDescriptionOutweighContent) {
  Server s(withMemoryFiles({
      {"a-content.md", memoryNote("Misc", "the harbor at dawn")},
      {"b-description.md", memoryNote("Harbor", "at dawn")},
      {"harbor.md", memoryNote("Misc", "at dawn")},
  }));
  EXPECT_EQ(names(s.get("/memories/search?q=harbor&match=words").body),
            (std::vector<std::string>{"harbor", "b-description", "a-content"}));
}

TEST(SearchE2E, SnippetsAreShortExcerptsAroundTheHit) {
  // The text before the hit is 100 times 7 characters, so "harbor" starts at 700 + 11 = 711, with
  // over 800 characters after it. The excerpt therefore has to be cut at both ends.
  std::string content;
  for (int i = 0; i < 100; ++i) content += "filler ";
  content += "the secret harbor plan ";
  for (int i = 0; i < 100; ++i) content += "padding ";
  Server s(withMemoryFiles({{"long.md", memoryNote("Long", content)}}));
  const JsonValue hit = parse(s.get("/memories/search?q=harbor&match=words").body).items[0];
  const std::string snippet = member(hit, "snippet").string;
  // A whole "filler " right after the dots shows that the cut falls between words; the next check
  // asks the same of the end.
  EXPECT_TRUE(snippet.starts_with("...filler ")) << snippet;
  EXPECT_TRUE(snippet.ends_with(" padding...")) << snippet;
  EXPECT_NE(snippet.find("the secret harbor plan"), std::string::npos) << snippet;
  // 206 leaves room for 200 characters of text and three dots at either end.
  EXPECT_LE(snippet.size(), 206u);
  // The loop leaves one space at the end of content, and the reply is expected without it, so the
  // last character is dropped here. The snippet does not shorten the content field itself.
  EXPECT_EQ(member(hit, "content").string, content.substr(0, content.size() - 1));
}

// The total counts the matches before the window is cut, so a client can page through them: 4 for
// the list, 3 for "apple" because m4 does not match.
TEST(SearchE2E, WindowsCarryTheTotal) {
  Server s(withMemoryFiles({
      {"m1.md", memoryNote("fruit", "apple")},
      {"m2.md", memoryNote("fruit", "apple pie")},
      {"m3.md", memoryNote("fruit", "apple apple")},
      {"m4.md", memoryNote("veg", "leek")},
  }));
  // A limit of 0 or an offset past the end gives an empty list with the total, not an error.
  // 18446744073709551615 is the largest unsigned 64-bit number and must act as no limit, without
  // wrapping round. In word mode m3 leads because it holds the word twice; the ranking comes
  // before the window, so limit=1&offset=1 cuts m1 out of m3, m1, m2.
  const struct {
    std::string target;
    std::vector<std::string> names;
    std::string total;  // "" when no X-Total-Count is expected
  } cases[] = {
      {"/memories", {"m1", "m2", "m3", "m4"}, ""},
      {"/memories?limit=2", {"m1", "m2"}, "4"},
      {"/memories?offset=3", {"m4"}, "4"},
      {"/memories?limit=2&offset=2", {"m3", "m4"}, "4"},
      {"/memories?limit=0", {}, "4"},
      {"/memories?offset=9", {}, "4"},
      {"/memories?limit=18446744073709551615", {"m1", "m2", "m3", "m4"}, "4"},
      {"/memories/search?q=apple&limit=2", {"m1", "m2"}, "3"},
      {"/memories/search?q=apple&offset=1&match=substring", {"m2", "m3"}, "3"},
      {"/memories/search?q=apple&match=words&limit=1&offset=1", {"m1"}, "3"},
      {"/memories/search?q=apple&match=words", {"m3", "m1", "m2"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpResponse r = s.get(c.target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(names(r.body), c.names);
    EXPECT_EQ(r.hasHeader("X-Total-Count"), !c.total.empty());
    // Rows without a total rely on header() giving an empty string for a header that is not there;
    // the check above tells an absent header from an empty one.
    EXPECT_EQ(r.header("X-Total-Count"), c.total);
  }
}

// The long text has 150 + 8 + 150 = 308 characters and is cut at 200, that is after the first 42
// letters b. The short one has to come back unchanged and without dots.
TEST(SearchE2E, SummariesReplaceContent) {
  const std::string longText = std::string(150, 'a') + " harbor " + std::string(150, 'b');
  Server s(withMemoryFiles(
      {{"long.md", memoryNote("Long", longText)}, {"short.md", memoryNote("Short", "harbor")}}));
  // The summary takes the place of content in the field order and brings tags and project with it.
  // Word mode adds snippet and score before those two, while fields=full keeps the five plain
  // fields.
  const struct {
    std::string target;
    std::vector<std::string> keys;
  } cases[] = {
      {"/memories?fields=summary",
       {"name", "description", "type", "summary", "mod_time", "tags", "project"}},
      {"/memories/search?q=harbor&fields=summary",
       {"name", "description", "type", "summary", "mod_time", "tags", "project"}},
      {"/memories/search?q=harbor&fields=summary&match=words",
       {"name", "description", "type", "summary", "mod_time", "snippet", "score", "tags",
        "project"}},
      {"/memories?fields=full", {"name", "description", "type", "content", "mod_time"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpResponse r = s.get(c.target);
    EXPECT_EQ(r.status, 200);
    for (const JsonValue& m : parse(r.body).items) {
      EXPECT_EQ(keys(m), c.keys);
      const std::string name = member(m, "name").string;
      // keys[3] is the field that is either summary or content, so the row for fields=full skips
      // the summary checks.
      if (name == "long" && c.keys[3] == "summary") {
        EXPECT_EQ(member(m, "summary").string, longText.substr(0, 200) + "...");
      } else if (name == "short" && c.keys[3] == "summary") {
        EXPECT_EQ(member(m, "summary").string, "harbor");
      }
    }
  }
}

// Numbers must be plain decimal digits that fit in 64 bits. The row ending in 616 is one more than
// the largest value that WindowsCarryTheTotal sees accepted.
TEST(SearchE2E, BadParameterValuesAreRefused) {
  Server s(withMemoryFiles({{"m1.md", "apple"}}));
  // %2B1 arrives as "+1" and +1 as " 1", and both are refused, as is -0 although its value is
  // zero. A parameter with an empty value, or with no equals sign, counts as given and wrong, not
  // as left out. A valid limit does not hide a bad offset beside it.
  const struct {
    std::string target;
    std::string message;
  } cases[] = {
      {"/memories?limit=-1", "Invalid parameter 'limit'"},
      {"/memories?limit=abc", "Invalid parameter 'limit'"},
      {"/memories?limit=", "Invalid parameter 'limit'"},
      {"/memories?limit", "Invalid parameter 'limit'"},
      {"/memories?limit=%2B1", "Invalid parameter 'limit'"},
      {"/memories?limit=+1", "Invalid parameter 'limit'"},
      {"/memories?limit=1.0", "Invalid parameter 'limit'"},
      {"/memories?limit=18446744073709551616", "Invalid parameter 'limit'"},
      {"/memories?offset=0x10", "Invalid parameter 'offset'"},
      {"/memories?offset=-0", "Invalid parameter 'offset'"},
      {"/memories?fields=content", "Invalid parameter 'fields'"},
      {"/memories?fields=SUMMARY", "Invalid parameter 'fields'"},
      {"/memories/search?q=apple&match=fuzzy", "Invalid parameter 'match'"},
      {"/memories/search?q=apple&match=", "Invalid parameter 'match'"},
      {"/memories/search?q=apple&limit=1&offset=x", "Invalid parameter 'offset'"},
      {"/memories/search?match=words", "Query parameter 'q' required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpResponse r = s.get(c.target);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.message + "\n");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  }
  // Some of these requests are searches with a good query, so the empty journal shows that the
  // parameters are checked before a search is recorded.
  expectJournal(s, {});
  // match is a search parameter only: the list ignores it, as any other.
  EXPECT_EQ(s.get("/memories?match=fuzzy").status, 200);
}

TEST(SearchE2E, WithoutTheNewParametersRepliesAreUnchanged) {
  Server s(withMemoryFiles({
      {"b.md", memoryNote("Bee", "Buzz <&>")},
      {"a.md", "no frontmatter"},
      {"SOUL.md", memoryNote("Soul", "no frontmatter")},
  }));
  // A file without frontmatter has an empty description and type, and its whole text is the
  // content. The star is what maskModTimes leaves in place of the time, which differs from run to
  // run.
  const std::string a =
      R"({"name":"a","description":"","type":"","content":"no frontmatter","mod_time":"*"})";
  const std::string b =
      R"({"name":"b","description":"Bee","type":"","content":"Buzz \u003c\u0026\u003e",)"
      R"("mod_time":"*"})";
  // The substring match ignores case but keeps the order of the words: "no front" is found in "no
  // frontmatter", "front no" is not.
  const struct {
    std::string target;
    std::string body;
  } cases[] = {
      {"/memories", "[" + a + "," + b + "]\n"},
      {"/memories?fields=full", "[" + a + "," + b + "]\n"},
      {"/memories/search?q=FRONT", "[" + a + "]\n"},
      {"/memories/search?q=FRONT&match=substring", "[" + a + "]\n"},
      {"/memories/search?q=no+front", "[" + a + "]\n"},
      {"/memories/search?q=front+no", "[]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpResponse r = s.get(c.target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(maskModTimes(r.body), c.body);
    EXPECT_FALSE(r.hasHeader("X-Total-Count"));
  }
}

// Files changed behind the service's back show in the next list and search
// exactly as a service that reads every file afresh shows them, also when an
// edit keeps the size and the modification time.
TEST(SearchE2E, HandEditsShowAsIfReadFromDisk) {
  Server s(withMemoryFiles({
      {"keep.md", memoryNote("Kept", "unchanged harbor")},
      {"edit.md", memoryNote("Edited", "old harbor text")},
      {"same.md", memoryNote("Same size", "aaaa harbor")},
      {"gone.md", memoryNote("Gone", "harbor")},
      {"broken.md", memoryNote("Broken", "harbor")},
  }));
  // Let the files settle, so that the service keeps copies of them.
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));
  // The targets are asked for once before the edits and again after them. They cover the list,
  // both search modes and the summary form, two of them lists and two searches.
  const std::vector<std::string> targets = {
      "/memories",
      "/memories/search?q=harbor",
      "/memories/search?q=harbor+text&match=words",
      "/memories?fields=summary&limit=10",
  };
  // Fills the kept copies. Without this round the later requests would read the files for the
  // first time and could not show a stale copy.
  for (const std::string& t : targets) ASSERT_EQ(s.get(t).status, 200);

  writeFile(s.path("edit.md"), memoryNote("Edited by hand", "new harbor text, longer than before"));
  // The times must be read before the file is rewritten, since writing changes them.
  struct stat before {};
  ASSERT_EQ(::stat(s.path("same.md").c_str(), &before), 0);
  // The new text is exactly as long as the old one, and utimensat then puts the old modification
  // time back. Size and modification time no longer give the edit away; the change time, which
  // utimensat cannot set to a chosen value, still moves.
  writeFile(s.path("same.md"), memoryNote("Same size", "bbbb harbor"));
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, s.path("same.md").c_str(), times, 0), 0);
  std::filesystem::remove(s.path("gone.md"));
  writeFile(s.path("new.md"), memoryNote("New", "harbor text"));
  std::filesystem::remove(s.path("broken.md"));
  // The link's target does not exist, so the name is found in the directory but opening it fails.
  // The old file has to go first, as a link cannot be created over an existing name.
  std::filesystem::create_symlink(s.path("nowhere.md"), s.path("broken.md"));

  // A second server on the same directory, started after the edits, has no copies from before
  // them. Its replies are the yardstick for those of s.
  ServerOptions fresh;
  fresh.setMemoryDir = false;
  fresh.env["MEMORY_DIR"] = s.dir();
  Server reference(fresh);
  for (const std::string& t : targets) {
    SCOPED_TRACE(t);
    const HttpResponse got = s.get(t);
    const HttpResponse want = reference.get(t);
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.body, want.body);
    EXPECT_EQ(got.header("X-Total-Count"), want.header("X-Total-Count"));
  }
  // Checks the edit with unchanged size and time directly, apart from the comparison of the two
  // servers.
  EXPECT_NE(s.get("/memories").body.find("bbbb harbor"), std::string::npos);
  // The group catches the message after the time stamp. Start-up lines and other messages do not
  // match and are dropped.
  const std::regex logged(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (Error parsing .*))");
  auto errors = [&](const Server& server) {
    std::vector<std::string> out;
    for (const std::string& l : lines(server.stderrText())) {
      std::smatch m;
      if (std::regex_match(l, m, logged)) out.push_back(m[1]);
    }
    return out;
  };
  const std::string line = "Error parsing " + s.path("broken.md") + ": No such file or directory";
  // Each list logs the unreadable file again: three lists after the change.
  EXPECT_EQ(errors(s), (std::vector<std::string>{line, line, line}));
  // The reference got the two list targets, while s also answered the single /memories request
  // above, hence one line more for s. The searches add no line on either server.
  EXPECT_EQ(errors(reference), (std::vector<std::string>{line, line}));
}

// The params are pasted in as JSON text, so they must be valid JSON. The HTTP status is 200 even
// for a refused call: the error is carried in the body.
std::string mcpCall(Server& s, const std::string& method, const std::string& params) {
  const HttpResponse r = s.post(
      "/mcp", R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}");
  EXPECT_EQ(r.status, 200);
  return r.body;
}

// The tools' windows and match modes; the text of a failed call.
TEST(SearchE2E, McpSearchAndListTakeWindowsAndMatch) {
  Server s(withMemoryFiles({
      {"launch-notes.md", memoryNote("Notes", "Alpha: the plan for the launch.")},
      {"plan-only.md", memoryNote("Notes", "A plan, nothing more.")},
      {"zeta.md", memoryNote("Last", "the plan")},
  }));
  // Without match the tool searches by words, unlike the HTTP search, whose default is substring.
  // "the plan" as one piece misses plan-only, which has "A plan". Rows that expect an error leave
  // total at 0, and it is not looked at.
  const struct {
    std::string tool;
    std::string args;
    std::vector<std::string> names;  // empty with error
    std::string error;
    double total = 0;
  } cases[] = {
      {"memory_search",
       R"({"query":"launch plan alpha"})",
       {"launch-notes", "plan-only", "zeta"},
       "",
       3},
      {"memory_search",
       R"({"query":"launch plan alpha","limit":1,"offset":1})",
       {"plan-only"},
       "",
       3},
      {"memory_search",
       R"({"query":"the plan","match":"substring"})",
       {"launch-notes", "zeta"},
       "",
       2},
      {"memory_search",
       R"({"query":"x","match":"fuzzy"})",
       {},
       R"(Argument 'match' must be "words" or "substring")"},
      {"memory_search",
       R"({"query":"x","offset":-1})",
       {},
       "Argument 'offset' must be an integer of at least 0"},
      {"memory_list", R"({"offset":2})", {"zeta"}, "", 3},
      {"memory_list", R"({"limit":1,"offset":1})", {"plan-only"}, "", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args);
    const JsonValue r = parse(
        mcpCall(s, "tools/call", R"({"name":")" + c.tool + R"(","arguments":)" + c.args + "}"));
    const JsonValue& result = member(r, "result");
    // A tool's failure is an ordinary result with isError set and the message as its text, not a
    // JSON-RPC error.
    const std::string text = member(member(result, "content").items.at(0), "text").string;
    EXPECT_EQ(member(result, "isError").boolean, !c.error.empty());
    if (!c.error.empty()) {
      EXPECT_EQ(text, c.error);
      continue;
    }
    // The tool's answer is JSON inside a JSON string, so it has to be parsed a second time.
    const JsonValue out = parse(text);
    std::vector<std::string> got;
    for (const JsonValue& m : member(out, "memories").items) {
      got.push_back(member(m, "name").string);
      // The tools leave the content out to keep the answer small in both listing and searching; a
      // snippet comes with search hits alone.
      EXPECT_EQ(member(m, "content").kind, JsonValue::Kind::Null);
      EXPECT_EQ(member(m, "snippet").kind == JsonValue::Kind::String, c.tool == "memory_search");
    }
    EXPECT_EQ(got, c.names);
    EXPECT_EQ(member(out, "total").number, c.total);
    // With limit 1 and offset 1 out of 3 hits, one is shown and 2 are omitted: those before the
    // window count as well as those after it.
    EXPECT_EQ(member(out, "omitted").number, c.total - static_cast<double>(got.size()));
  }
}

TEST(SearchE2E, McpPromptAndResourceErrors) {
  Server s(withMemoryFiles({{"a.md", "x"}}));
  // -32602 is the JSON-RPC code for invalid parameters, -32002 the MCP code for a resource that
  // was not found. An empty topic counts as a missing one. A broken escape such as %zz or a
  // foreign URI is an unknown resource, not a bad parameter.
  const struct {
    std::string method;
    std::string params;
    int code;
  } cases[] = {
      {"prompts/get", "{}", -32602},
      {"prompts/get", R"({"name":"nope"})", -32602},
      {"prompts/get", R"({"name":"recall"})", -32602},
      {"prompts/get", R"({"name":"recall","arguments":{"topic":""}})", -32602},
      {"prompts/get", R"({"name":"recall","arguments":[]})", -32602},
      {"resources/list", R"({"cursor":"abc"})", -32602},
      {"resources/list", R"({"cursor":7})", -32602},
      {"resources/read", R"({"uri":"tolmere://memory/missing"})", -32002},
      {"resources/read", R"({"uri":"tolmere://memory/"})", -32002},
      {"resources/read", R"({"uri":"tolmere://memory/%zz"})", -32002},
      {"resources/read", R"({"uri":"tolmere://other/a"})", -32002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params);
    const JsonValue r = parse(mcpCall(s, c.method, c.params));
    EXPECT_EQ(member(member(r, "error"), "code").number, c.code);
  }
  // A cursor past the end is an empty last page.
  const JsonValue page = parse(mcpCall(s, "resources/list", R"({"cursor":"500"})"));
  EXPECT_TRUE(member(member(page, "result"), "resources").items.empty());
  // No nextCursor tells the client to stop paging.
  EXPECT_EQ(member(member(page, "result"), "nextCursor").kind, JsonValue::Kind::Null);
}

}  // namespace
}  // namespace e2e
