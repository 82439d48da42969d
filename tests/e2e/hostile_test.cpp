// Hostile input end to end: traversal in every form that reaches a file name
// or a journal date, bodies the reader must refuse, oversized requests, and
// files in the memory directory that are not what a memory file should be.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "checks.h"
#include "harness.h"
#include "wire.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Marker text that withCanaries writes outside the memory directory only, so a reply that holds it
// has read a file it must not reach.
const std::string kSecret = "CANARY-SECRET";

// The canaries and stderr.log lie here, beside the memory directory. The path from dir() must not
// end in a slash, or parent_path() would give the memory directory itself.
std::string rootOf(const Server& s) { return fs::path(s.dir()).parent_path().string(); }

// Everything outside the memory directory, except the server's own log.
std::map<std::string, std::string> outside(const Server& s) {
  auto tree = snapshotTree(rootOf(s), "memories");
  // The log can grow while requests run, which would make two snapshots differ without any stray
  // write.
  tree.erase("stderr.log");
  return tree;
}

// Every file the server made lies directly in the memory directory or
// directly in journal/, or is a kept version, .history/<file>/<version>.md;
// no other directory exists.
void expectFlatMemoryDir(const Server& s) {
  for (const auto& [rel, content] : snapshotTree(s.dir())) {
    const fs::path p(rel);
    // These two directories are allowed. They have to be passed over before the last check, which
    // fails on anything whose content is "<dir>".
    if (rel == "journal" || rel == ".history") continue;
    // A direct child of .history, such as .history/a.md, stands for one memory and must itself be
    // a directory.
    if (p.parent_path() == ".history") {
      EXPECT_EQ(content, "<dir>") << rel;
      continue;
    }
    // For .history/a.md/v.md the parent's parent is .history, so it counts as a kept version.
    // Anything one level deeper no longer matches and fails the parent check below.
    if (p.parent_path().parent_path() == ".history") continue;
    // "x.md" has an empty parent and "journal/x.md" has the parent journal, so both pass, while
    // "sub/x.md" fails.
    EXPECT_TRUE(p.parent_path().empty() || p.parent_path() == "journal") << rel;
    // Catches a stray directory at the top: "sub" has an empty parent and so passes the check
    // before this one.
    EXPECT_NE(content, "<dir>") << rel;
  }
}

ServerOptions withCanaries() {
  ServerOptions o;
  // root/canary.md is ../canary.md from the memory directory and
  // ../../canary.md from journal/.
  o.prepare = [](const std::string& dir) {
    const std::string root = fs::path(dir).parent_path().string();
    writeFile(root + "/canary.md", kSecret + "\n");
    // The second canary sits one level deeper, where the date ../../share/canary leads from
    // journal/, so a path that climbs out and then down again has something to find.
    fs::create_directories(root + "/share");
    writeFile(root + "/share/canary.md", kSecret + "\n");
  };
  return o;
}

// Names in every traversal form, as JSON string bodies (so "\\" is one
// backslash and "\u0000" a NUL).
const std::vector<std::string> kJsonNames = {
    R"(../canary)",
    R"(../canary.md)",
    R"(../../canary)",
    R"(..\\canary)",
    R"(..\\..\\canary)",
    R"(a/../../canary)",
    R"(C:canary)",
    R"(C:..\\canary)",
    R"(C:/../canary)",
    R"(//host/share/../canary)",
    R"(\\\\host\\share\\..\\canary)",
    R"(/..)",
    R"(..)",
    R"(../)",
    R"(..\\)",
    R"(%2e%2e%2fcanary)",
    R"(..%2f..%2fcanary)",
    R"(/)",
};
// Kept apart from the names above because the outcome differs: creating a memory under one of
// those answers 201, under one of these 500.
const std::vector<std::string> kJsonNulNames = {
    R"(..\u0000/../canary)",
    R"(canary\u0000)",
    R"(../canary\u0000.md)",
    R"(\u0000)",
};

// Request paths after /memories/, as sent on the wire.
const std::vector<std::string> kPathNames = {
    "../canary",
    "..%2fcanary",
    "%2e%2e/canary",
    "%2e%2e%2fcanary",
    "..%2F..%2Fcanary",
    "..%5ccanary",
    "..%5c..%5ccanary",
    "C:..%5ccanary",
    "C:%2f..%2fcanary",
    "/host/share/../canary",
    "%2f%2fhost%2fshare%2f..",
    "%5c%5chost%5cshare",
    "..",
    "%2e%2e",
    "%2e%2e%5c",
};
// For these both GET and DELETE must answer 500, while the paths above may give one of several
// statuses.
const std::vector<std::string> kPathNulNames = {"..%00/canary", "canary%00", "%00", "a%00/x"};

// Journal date values as sent in the query.
const std::vector<std::string> kDates = {
    "../../canary",
    "..%2f..%2fcanary",
    "%2e%2e%2f%2e%2e%2fcanary",
    "..%5c..%5ccanary",
    "C:..%5ccanary",
    "%5c%5chost%5cshare%5c..%5c..%5ccanary",
    "/etc/passwd",
    "..",
    "%2e%2e%2f",
    "..%2f..%2fshare%2fcanary",
};
const std::vector<std::string> kNulDates = {"..%00/../../canary", "canary%00", "%00", "a%00%2fx"};

// Sends each list through the routes that turn it into a file name, all against one server, so
// files made for earlier names are still there for later ones. The closing checks then judge all
// the requests together.
TEST(HostileE2E, TraversalNeverLeavesTheMemoryDirectory) {
  Server s(withCanaries());
  // Taken when the server is up and the canaries are in place, so a later difference comes from
  // the requests.
  const auto before = outside(s);
  // Searches the raw reply instead of the body alone, so the marker would be noticed in a header
  // too.
  auto noSecret = [](const HttpResponse& r) {
    EXPECT_EQ(r.raw.find(kSecret), std::string::npos) << r.raw;
  };

  // These names are accepted, not refused: each create must succeed, and what counts is that the
  // resulting file stays inside the memory directory.
  for (const std::string& name : kJsonNames) {
    SCOPED_TRACE(name);
    // The names are already escaped JSON text and are spliced in unchanged, so a listed ..\\canary
    // reaches the server's reader as ..\canary.
    const HttpResponse c = s.post("/memories/create", R"({"name":")" + name + R"("})");
    EXPECT_EQ(c.status, 201) << c.body;
    // A slash anywhere in the reply would mean that the separator of a name like ../canary
    // survived into the reported file name.
    EXPECT_EQ(c.body.find('/'), std::string::npos) << c.body;
    // save_as is the second way for a request to choose a file name, so each name goes through it
    // as well.
    EXPECT_EQ(s.post("/memories/autolog", R"({"task":"t","save_as":")" + name + R"("})").status,
              200);
  }
  for (const std::string& name : kJsonNulNames) {
    SCOPED_TRACE(name);
    // Taken again for every name, because the loop before has left files behind and each NUL name
    // should be judged alone.
    const auto files = memoryFiles(s.dir());
    const HttpResponse c = s.post("/memories/create", R"({"name":")" + name + R"("})");
    EXPECT_EQ(c.status, 500);
    EXPECT_EQ(c.body, "Failed to write memory\n");
    // The auto-log save of a NUL name is refused and not reported.
    EXPECT_EQ(s.post("/memories/autolog", R"({"task":"t","save_as":")" + name + R"("})").status,
              200);
    // The 200 from the auto-log says nothing about the save, so only an unchanged set of files
    // shows that the name was refused.
    EXPECT_EQ(memoryFiles(s.dir()), files) << namesOf(memoryFiles(s.dir()));
  }

  for (const std::string& name : kPathNames) {
    SCOPED_TRACE(name);
    // GET comes before DELETE, so the read is tried before the name's file could be removed.
    for (const char* method : {"GET", "DELETE"}) {
      const HttpResponse r = s.request(method, "/memories/" + name);
      // The forms resolve differently, to a file inside, a redirect or nothing, so all three
      // statuses pass. The reply must not carry the marker in any of these cases.
      EXPECT_TRUE(r.status == 200 || r.status == 301 || r.status == 404) << r.raw;
      noSecret(r);
    }
  }
  for (const std::string& name : kPathNulNames) {
    SCOPED_TRACE(name);
    // A file for the name the NUL would leave, so a cut-short name would
    // find something.
    writeFile(s.path("x.md"), "x");
    // Written again on every pass so that it is present for each name. If canary%00 were cut at
    // the NUL it would find this file and answer 200 instead of 500.
    writeFile(s.path("canary.md"), "inside");
    const HttpResponse g = s.get("/memories/" + name);
    EXPECT_EQ(g.status, 500);
    EXPECT_EQ(g.body, "Failed to read memory\n");
    const HttpResponse d = s.del("/memories/" + name);
    EXPECT_EQ(d.status, 500);
    EXPECT_EQ(d.body, "Failed to delete memory\n");
  }

  // The expected status is 200 for every date, even those that climb out, so the status cannot
  // show an outside read. Only the search for the marker can.
  for (const std::string& date : kDates) {
    SCOPED_TRACE(date);
    const HttpResponse r = s.get("/journal?date=" + date);
    EXPECT_EQ(r.status, 200) << r.body;
    noSecret(r);
  }
  writeFile(s.path("journal/x.md"), "day x");
  // Plays the same part for dates: canary%00 cut at the NUL would read this day and answer 200
  // instead of 500.
  writeFile(s.path("journal/canary.md"), "day canary");
  for (const std::string& date : kNulDates) {
    SCOPED_TRACE(date);
    const HttpResponse r = s.get("/journal?date=" + date);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "Failed to read journal\n");
  }

  // Compares contents as well as names, so a canary that was deleted or overwritten fails here
  // just like a new file would.
  EXPECT_EQ(outside(s), before);
  expectFlatMemoryDir(s);
}

std::string repeat(const std::string& unit, size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Posts every body to four routes and expects the same status and text from each, then checks that
// neither a memory file nor a journal line came of it.
TEST(HostileE2E, UnreadableBodiesAreRefusedAndWriteNothing) {
  // With 100000 levels, a reader that recursed once per level without a limit could run out of
  // stack. The array is balanced, so its depth is the only thing to refuse.
  const std::string deepArray = repeat("[", 100000) + repeat("]", 100000);
  const std::string deepObject = repeat(R"({"a":)", 100000) + "1" + repeat("}", 100000);
  // The lone surrogate and the number bodies fill name, entry, content and task together, so each
  // of the four routes meets the bad value in a field that it reads.
  const struct {
    // Shown in the trace in place of the body, which can be many megabytes long.
    std::string name;
    // The largest body holds 48 << 20 = 50331648 filler bytes. That is below the 64 MiB limit on
    // requests, so it must fail as unreadable with 400 and not as too large with 413.
    std::string body;
  } bodies[] = {
      {"empty", ""},
      {"open brace", "{"},
      {"truncated after key", R"({"name":)"},
      {"truncated string", R"({"name":"x)"},
      {"truncated object", R"({"name":"x","content":"y")"},
      {"trailing comma", R"({"name":"x",})"},
      {"single quotes", R"({'name':'x'})"},
      {"bare key", R"({name:"x"})"},
      {"missing comma", R"({"name":"x" "content":"y"})"},
      {"array", R"(["name","x"])"},
      {"string", R"("x")"},
      {"number", "42"},
      {"true", "true"},
      {"lone surrogate",
       R"({"name":"\ud800","entry":"\ud800","content":"\ud800","task":"\ud800"})"},
      {"bad escape", R"({"name":"\x"})"},
      {"control char in string", "{\"name\":\"a\x01\"}"},
      {"raw bytes", "\xff\xfe\x00\x01"},
      {"number for every field", R"({"name":1,"content":1,"entry":1,"task":1})"},
      {"deep array", deepArray},
      {"deep object", deepObject},
      {"deep unclosed", repeat("[", 100000)},
      {"deep member after the fields",
       R"({"name":"x","entry":"x","content":"x","task":"x","z":)" + deepArray + "}"},
      {"huge unterminated string", R"({"name":"x","content":")" + std::string(48 << 20, 'a')},
  };
  Server s;
  const auto before = memoryFiles(s.dir());
  for (const auto& b : bodies) {
    SCOPED_TRACE(b.name);
    for (const char* target : {"/memories/create", "/soul", "/journal", "/memories/autolog"}) {
      SCOPED_TRACE(target);
      const HttpResponse r = s.post(target, b.body);
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, "Invalid request body\n");
    }
  }
  // The comparison is wrapped in EXPECT_TRUE so that a failure prints the file names and not every
  // file's contents.
  EXPECT_TRUE(memoryFiles(s.dir()) == before) << namesOf(memoryFiles(s.dir()));
  // A refused request must not be journaled either, so the log has not even been created.
  EXPECT_FALSE(fileExists(s.path("journal/journal.log")));
}

// Writes requests byte by byte over a raw connection, since they go past the limits on purpose. An
// oversized body gives 413, and an oversized request line or header section gives 431.
TEST(HostileE2E, OversizedRequestsAreRefusedBeforeAnyHandler) {
  Server s;
  const auto before = memoryFiles(s.dir());
  const std::string host = "Host: 127.0.0.1\r\n";
  const std::string create = "POST /memories/create HTTP/1.1\r\n" + host;
  std::string chunked = create + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string chunk(1 << 20, 'a');
  // Chunk sizes are hexadecimal: 100000 is 1048576, exactly the length of chunk. 65 of them make
  // 65 MiB, one more than the limit, though no single chunk is large.
  for (int i = 0; i < 65; ++i) chunked += "100000\r\n" + chunk + "\r\n";
  // The zero-length chunk ends the body properly, which leaves the total size as the only reason
  // to refuse it.
  chunked += "0\r\n\r\n";
  // 67108865 is 64 * 1024 * 1024 + 1, and just one body byte follows, so the refusal has to come
  // from the declared length. In the many-headers case each line is 8 + 56 + 2 = 66 bytes, and
  // 20000 of them make 1320000, over the 1048576 of 1 MiB although every line is short.
  const struct {
    std::string name;
    std::string request;
    int status;
  } cases[] = {
      {"declared body over 64 MiB", create + "Content-Length: 67108865\r\n\r\n{", 413},
      {"chunked body over 64 MiB", chunked, 413},
      {"one header over 1 MiB",
       "GET /health HTTP/1.1\r\n" + host + "X-Big: " + std::string((1 << 20) + 1, 'a') + "\r\n\r\n",
       431},
      {"many headers over 1 MiB",
       "GET /health HTTP/1.1\r\n" + host +
           repeat("X-Many: " + std::string(56, 'b') + "\r\n", 20000) + "\r\n",
       431},
      {"request line over 1 MiB",
       "GET /memories/" + std::string((1 << 20) + 1, 'c') + " HTTP/1.1\r\n" + host + "\r\n", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool closed = false;
    // The long time allowance leaves room for sending 65 MiB. The call also reports through closed
    // whether the server ended the connection.
    const std::string raw = s.raw(c.request, std::chrono::milliseconds(30000), &closed);
    EXPECT_TRUE(wellFormedReply(raw));
    EXPECT_EQ(parseResponse(raw).status, c.status) << raw.substr(0, 200);
    // Body bytes still on their way could otherwise be taken for the start of the next request on
    // the same connection.
    EXPECT_TRUE(closed) << "the connection stays open after a refused request";
  }
  // The server must still answer normally after all five refusals, with its files and journal
  // untouched.
  EXPECT_EQ(s.get("/health").status, 200);
  EXPECT_TRUE(memoryFiles(s.dir()) == before) << namesOf(memoryFiles(s.dir()));
  EXPECT_FALSE(fileExists(s.path("journal/journal.log")));
}

// Fills the directory with a 50 MiB file, text that is not valid UTF-8, directories named like
// memories and a link that leads nowhere. List, search and index must all settle on the three
// regular files.
TEST(HostileE2E, OddFilesDoNotBreakListSearchOrIndex) {
  const std::string needle = "zebrafinch";
  ServerOptions o;
  o.prepare = [&](const std::string& dir) {
    std::string big = "---\ndescription: big one\n---\n\n";
    const std::string line = "lorem ipsum dolor sit amet consectetur adipiscing elit\n";
    while (big.size() < (50u << 20)) big += line;
    // The needle follows 50 MiB of filler, so the search counts this file only if it reads to the
    // end.
    writeFile(dir + "/big.md", big + needle + "\n");
    // Invalid bytes stand in the description, the type and the body, so each part has to be made
    // valid before it can go into a JSON reply.
    writeFile(dir + "/bad.md", "---\ndescription: caf\xe9 \xff\ntype: \xc3\n---\n\nbody \xfe\xff " +
                                   needle + " \xed\xa0\x80");
    writeFile(dir + "/plain.md", "plain " + needle);
    // A directory can carry a memory's file name. One is empty and one holds a file, and neither
    // they nor inner.md may be listed.
    fs::create_directory(dir + "/x.md");
    fs::create_directory(dir + "/full.md");
    writeFile(dir + "/full.md/inner.md", "inner");
    fs::create_symlink(dir + "/nowhere", dir + "/dangling.md");
  };
  Server s(o);
  // Returns the reply so that callers can look further into it. The failure text is cut to 200
  // characters because the body may be the 50 MiB memory.
  const auto expectJsonReply = [&](const std::string& target, const std::string& method = "GET") {
    SCOPED_TRACE(target);
    const HttpResponse r = s.request(method, target);
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
    EXPECT_TRUE(wellFormedReply(r.raw));
    return r;
  };

  const HttpResponse list = expectJsonReply("/memories");
  std::vector<std::string> got;
  const boost::json::value listed = boost::json::parse(list.body);
  for (const auto& m : listed.as_array()) got.emplace_back(m.at("name").as_string());
  // Comparing the whole vector checks the order too and rules out x, full, inner and dangling.
  EXPECT_EQ(got, (std::vector<std::string>{"bad", "big", "plain"}));
  EXPECT_NE(list.body.find("caf\\ufffd \\ufffd"), std::string::npos);

  const HttpResponse search = expectJsonReply("/memories/search?q=" + needle);
  EXPECT_EQ(boost::json::parse(search.body).as_array().size(), 3u);
  expectJsonReply("/memories/bad");
  expectJsonReply("/memories/big");
  // x.md is a directory, so any status other than 200 will do.
  EXPECT_NE(s.get("/memories/x").status, 200);

  // The rebuild goes first so that the index read next comes from a build that has met all the odd
  // files.
  expectJsonReply("/memories/rebuild", "POST");
  const HttpResponse index = expectJsonReply("/memories/index");
  got.clear();
  const boost::json::value indexed = boost::json::parse(index.body);
  for (const auto& m : indexed.as_array()) got.emplace_back(m.at("name").as_string());
  EXPECT_EQ(got, (std::vector<std::string>{"bad", "big", "plain"}));
  // The file on disk must be valid JSON as well, not just the reply made from it.
  EXPECT_TRUE(isJson(readFile(s.path("index.json"))));
  expectJsonReply("/memories/similar?q=big");
  expectJsonReply("/memories/similar?q=" + needle);
  EXPECT_EQ(s.get("/health").status, 200);
}

TEST(HostileE2E, BrowserRequestsAreJudgedByHostAndOrigin) {
  Server s;
  // An origin includes its port, so every matching header needs the one this server listens on.
  // The "other port" case has the right address and is refused for its port alone.
  const std::string port = ":" + std::to_string(s.port());
  // The array starts zeroed and the call is given one byte less than its size, so the name ends in
  // a NUL even if it was cut short.
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  const std::string machine = name;
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // In the first two cases the headers agree with each other, as they do when a foreign name
  // resolves to this machine. Comparing Origin with Host would let them pass, so the Host name
  // itself has to be judged.
  const struct {
    std::string name, method, target;
    Headers headers;
  } refused[] = {
      {"rebound name reading",
       "GET",
       "/memories",
       {{"Host", "evil.example" + port}, {"Origin", "http://evil.example" + port}}},
      {"rebound name, fetch metadata only",
       "GET",
       "/soul",
       {{"Host", "evil.example" + port}, {"Sec-Fetch-Site", "same-origin"}}},
      {"same-site is not same-origin", "POST", "/journal", {{"Sec-Fetch-Site", "same-site"}}},
      {"opaque origin", "DELETE", "/memories/x", {{"Origin", "null"}}},
      {"other port", "POST", "/soul", {{"Origin", "http://127.0.0.1:1"}}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const HttpResponse r = s.request(c.method, c.target, c.method == "POST" ? "{}" : "", c.headers);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "Cross-origin request refused\n");
  }
  EXPECT_FALSE(fileExists(s.path("journal/journal.log")));

  // The last case has the same foreign Host as the refused ones but neither Origin nor
  // Sec-Fetch-Site, so it is not treated as coming from a browser page.
  const struct {
    std::string name;
    Headers headers;
  } allowed[] = {
      {"localhost", {{"Host", "localhost" + port}, {"Origin", "http://localhost" + port}}},
      {"a .localhost name", {{"Host", "app.localhost" + port}, {"Sec-Fetch-Site", "same-origin"}}},
      {"IPv6 literal", {{"Host", "[::1]" + port}, {"Origin", "http://[::1]" + port}}},
      {"this machine", {{"Host", machine + port}, {"Origin", "http://" + machine + port}}},
      {"typed into the address bar", {{"Sec-Fetch-Site", "none"}}},
      {"any name without browser headers", {{"Host", "evil.example" + port}}},
  };
  for (const auto& c : allowed) {
    SCOPED_TRACE(c.name);
    // Every allowed set of headers is tried on a read and on a write.
    EXPECT_EQ(s.request("GET", "/memories", "", c.headers).status, 200);
    EXPECT_EQ(s.request("POST", "/journal", R"({"entry":"ok"})", c.headers).status, 200);
  }
  // A cross-site page may send a GET (the browser keeps the reply from it).
  EXPECT_EQ(s.request("GET", "/health", "", {{"Origin", "http://evil.example"}}).status, 200);
}

// A page on another site (an <img>, a form, a fetch) gets nothing from any
// route that reads or writes, whatever the method: reads are journaled, so
// even a reply the browser keeps from the page must not be produced. The
// health check and the page's own files stay open, so a link can open it.
TEST(HostileE2E, CrossSiteRequestsRunNothingWhateverTheMethod) {
  Server s;
  // An ASSERT because the rest depends on the memory: the reads at the end need it, and a refused
  // DELETE proves nothing without it.
  ASSERT_EQ(s.post("/memories/create", R"({"name":"plan","content":"secret"})").status, 201);
  // Read after the create has been journaled, so any later difference comes from the requests
  // below.
  const auto before = readFile(s.path("journal/journal.log"));
  const std::string self = "http://127.0.0.1:" + std::to_string(s.port());
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // The third set pairs the server's own Origin with cross-site and must still be refused, so a
  // matching Origin does not outweigh the fetch metadata.
  const Headers browsers[] = {
      {{"Sec-Fetch-Site", "cross-site"}},
      {{"Sec-Fetch-Site", "same-site"}},
      {{"Sec-Fetch-Site", "cross-site"}, {"Origin", self}},
      {{"Origin", "http://evil.example"}},
      {{"Origin", "null"}},
  };
  // /nowhere has to give 403 and not 404, and the search with invalid bytes 403 too, so the origin
  // is judged before the route or the query.
  const struct {
    std::string method, target, body;
  } requests[] = {
      {"GET", "/memories", ""},
      {"GET", "/memories/plan", ""},
      {"HEAD", "/memories/plan", ""},
      {"GET", "/memories/search?q=%80%80", ""},
      {"GET", "/memories/similar?q=plan", ""},
      {"GET", "/memories/index", ""},
      {"GET", "/soul", ""},
      {"GET", "/journal?format=html", ""},
      {"GET", "/nowhere", ""},
      {"OPTIONS", "/memories", ""},
      {"DELETE", "/memories/plan", ""},
      {"POST", "/journal", R"({"entry":"planted"})"},
      {"POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"},
  };
  for (const Headers& headers : browsers) {
    for (const auto& q : requests) {
      SCOPED_TRACE(headers[0].first + ": " + headers[0].second + " " + q.method + " " + q.target);
      const HttpResponse r = s.request(q.method, q.target, q.body, headers);
      EXPECT_EQ(r.status, 403);
      // A reply to HEAD carries no body, so there is no text to compare.
      if (q.method != "HEAD") {
        EXPECT_EQ(r.body, "Cross-origin request refused\n");
      }
    }
    // These paths are open to GET and HEAD only: a POST to the same path from another site is
    // still refused.
    for (const std::string target : {"/health", "/ui", "/ui/app.js"}) {
      SCOPED_TRACE(target);
      EXPECT_EQ(s.request("GET", target, "", headers).status, 200);
      EXPECT_EQ(s.request("HEAD", target, "", headers).status, 200);
      EXPECT_EQ(s.request("POST", target, "{}", headers).status, 403);
    }
  }
  EXPECT_EQ(readFile(s.path("journal/journal.log")), before);
  EXPECT_TRUE(fileExists(s.path("plan.md")));

  // The page itself, an address typed in, and clients without browser
  // headers are served.
  for (const Headers& headers : {Headers{{"Sec-Fetch-Site", "same-origin"}, {"Origin", self}},
                                 Headers{{"Sec-Fetch-Site", "none"}}, Headers{}}) {
    EXPECT_EQ(s.request("GET", "/memories/plan", "", headers).status, 200);
  }
  // The create at the start and the three reads just above make four entries, so none of the
  // refused requests has added one.
  EXPECT_EQ(journalLogEntries(s).size(), 4u);
}

}  // namespace
}  // namespace e2e
