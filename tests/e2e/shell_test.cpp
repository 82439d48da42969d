// Start-up, routing, the reply forms and the transport, seen from a client.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "app/seed.h"
#include "harness.h"
#include "memory/soul.h"

namespace e2e {
namespace {

// An array and not a pointer, so that sizeof gives the length of the text plus its closing null;
// the HEAD test takes its Content-Length from that.
const char kHealthBody[] = "{\"service\":\"tolmere\",\"status\":\"ok\"}\n";

// Matches a logger line: local date and time, a space, then the message.
std::string logLine(const std::string& message) {
  // The message becomes part of the pattern, so callers can pass .* in it, and a dot in a path
  // matches any character there.
  return R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )" + message;
}

TEST(ShellE2E, FirstStartLaysOutAndSeedsANewDirectory) {
  const std::string tmp = makeTempDir();
  // Neither new nor deep exists yet, so the server has to create the parent directory as well.
  const std::string fresh = tmp + "/new/deep";
  {
    // The inner block destroys the server before removeTree deletes the directory it works in.
    ServerOptions opts;
    opts.setMemoryDir = false;
    opts.env["MEMORY_DIR"] = fresh;
    Server s(opts);
    EXPECT_EQ(readFile(fresh + "/SOUL.md"), std::string(tolmere::kSoulSeed));
    EXPECT_EQ(readFile(fresh + "/README.md"), std::string(tolmere::kReadmeSeed));
    EXPECT_TRUE(fileExists(fresh + "/journal"));
    // The start-up build indexes neither SOUL.md nor README.md.
    EXPECT_TRUE(
        s.waitForFile(fresh + "/index.json", [](const std::string& t) { return t == "[]"; }));
    const auto log = lines(s.stderrText());
    // Exactly two lines: laying out and seeding the directory logs nothing of its own. Being
    // fatal, the check also guards the two accesses by index below.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(std::regex_match(
        log[0], std::regex(logLine("Tolmere Server starting on :" + std::to_string(s.port())))));
    EXPECT_TRUE(std::regex_match(log[1], std::regex(logLine("Memory directory: " + fresh))));
  }
  removeTree(tmp);
}

TEST(ShellE2E, SoulSeedStartsWithThePersonaFrontmatter) {
  // Pins the length, so that the comparison of the first 65 characters below covers the whole
  // frontmatter and nothing after it.
  EXPECT_EQ(tolmere::kSoulFrontmatter.size(), 65u);
  EXPECT_EQ(tolmere::kSoulSeed.substr(0, 65), tolmere::kSoulFrontmatter);
  EXPECT_EQ(tolmere::kSoulSeed.back(), '\n');
  EXPECT_EQ(tolmere::kReadmeSeed.back(), '\n');
}

// The persona file has no frontmatter on purpose: a file that differs from the seed in form must
// be left alone too.
TEST(ShellE2E, ExistingFilesAreNeverRewritten) {
  ServerOptions opts;
  opts.prepare = [](const std::string& dir) {
    writeFile(dir + "/SOUL.md", "my own persona, no frontmatter");
    writeFile(dir + "/note.md", "hello");
  };
  Server s(opts);
  EXPECT_EQ(readFile(s.path("SOUL.md")), "my own persona, no frontmatter");
  // The directory already held memories: it is not new, so no README.
  EXPECT_FALSE(fileExists(s.path("README.md")));
}

TEST(ShellE2E, ExistingReadmeIsKept) {
  ServerOptions opts;
  opts.prepare = [](const std::string& dir) { writeFile(dir + "/README.md", "mine"); };
  Server s(opts);
  EXPECT_EQ(readFile(s.path("README.md")), "mine");
  EXPECT_EQ(readFile(s.path("SOUL.md")), std::string(tolmere::kSoulSeed));
}

TEST(ShellE2E, EmptyMemoryDirMeansTheHomeDefault) {
  // The second value is a marker that stands for a variable which is not set at all, as the trace
  // label says. An empty value must lead to the same default directory.
  for (const std::string value : {"", "\x01unset"}) {
    SCOPED_TRACE(value.empty() ? "empty" : "unset");
    ServerOptions opts;
    opts.setMemoryDir = false;
    opts.env["MEMORY_DIR"] = value;
    Server s(opts);
    // The home directory of the test server lies next to its memory directory.
    const std::string home = s.dir() + "/../home";
    EXPECT_EQ(readFile(home + "/.tolmere/memories/SOUL.md"), std::string(tolmere::kSoulSeed));
    EXPECT_NE(s.stderrText().find("Memory directory: "), std::string::npos);
  }
}

// Covers text that is no number, a number above 65535 and a negative one. The port is logged as it
// was given, before it is found to be invalid, so the first line shows the user what was read.
TEST(ShellE2E, InvalidPortLogsBothLinesThenExitsWithStatusOne) {
  for (const std::string port : {"notaport", "99999", "-1"}) {
    SCOPED_TRACE(port);
    ServerOptions opts;
    opts.env["PORT"] = port;
    // This server exits without serving, so waiting for a health reply would be in vain.
    opts.waitUntilHealthy = false;
    Server s(opts);
    EXPECT_EQ(s.waitExit(std::chrono::seconds(10)), 1);
    const auto log = lines(s.stderrText());
    ASSERT_EQ(log.size(), 3u) << s.stderrText();
    EXPECT_TRUE(
        std::regex_match(log[0], std::regex(logLine("Tolmere Server starting on :" + port))));
    EXPECT_TRUE(std::regex_match(log[1], std::regex(logLine("Memory directory: .*"))));
    EXPECT_TRUE(std::regex_match(log[2], std::regex(logLine(".*invalid port.*"))));
  }
}

TEST(ShellE2E, PortInUseIsFatal) {
  // Stays alive until the test ends and so holds the port while the second server tries to take
  // it.
  Server first;
  ServerOptions opts;
  opts.env["PORT"] = std::to_string(first.port());
  opts.waitUntilHealthy = false;
  Server second(opts);
  EXPECT_EQ(second.waitExit(std::chrono::seconds(10)), 1);
  // The two start-up lines and one for the failure.
  EXPECT_EQ(lines(second.stderrText()).size(), 3u);
}

// The method is not looked at here, not even an unknown or lower-case one. The routing test below
// shows the opposite for /memories, where "get" is not GET.
TEST(ShellE2E, HealthAnswersAnyMethod) {
  Server s;
  for (const std::string method : {"GET", "POST", "DELETE", "FOO", "get"}) {
    SCOPED_TRACE(method);
    const HttpResponse r = s.request(method, "/health");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, kHealthBody);
  }
}

TEST(ShellE2E, RoutingErrors) {
  Server s;
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  // A path without a route gives 404, a known path with the wrong method 405. A trailing slash
  // makes /soul/ and /mcp/ different, unknown paths. HEAD gets the same status and headers as the
  // others, but no body.
  const Case cases[] = {
      {"GET", "/", 404, "404 page not found\n"},
      {"GET", "/soul/", 404, "404 page not found\n"},
      {"GET", "/mcp/", 404, "404 page not found\n"},
      {"GET", "/memoriesx", 404, "404 page not found\n"},
      {"PUT", "/memories", 405, "Method not allowed\n"},
      {"HEAD", "/memories", 405, ""},
      {"get", "/memories", 405, "Method not allowed\n"},
      {"DELETE", "/soul", 405, "Method not allowed\n"},
      {"PATCH", "/journal", 405, "Method not allowed\n"},
      {"PUT", "/memories/x", 405, "Method not allowed\n"},
      {"GET", "/memories/create", 405, "Method not allowed\n"},
      {"POST", "/memories/search", 405, "Method not allowed\n"},
      {"POST", "/memories/similar", 405, "Method not allowed\n"},
      {"GET", "/memories/autolog", 405, "Method not allowed\n"},
      {"POST", "/memories/index", 405, "Method not allowed\n"},
      {"GET", "/memories/rebuild", 405, "Method not allowed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const HttpResponse r = s.request(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_TRUE(r.hasHeader("Date"));
    EXPECT_TRUE(r.hasHeader("Content-Length"));
  }
}

// The length announced is that of the body a GET would get, although nothing follows the blank
// line. The reply is kept as raw text so that the bytes after the headers can be checked.
TEST(ShellE2E, HeadCarriesHeadersWithoutBody) {
  Server s;
  const std::string reply = s.raw("HEAD /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const HttpResponse r = parseResponse(reply);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Length"), std::to_string(sizeof kHealthBody - 1));
  // Skips the four characters of the blank line; what is left would be the body.
  EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), "");
}

TEST(ShellE2E, UncleanPathsRedirect) {
  Server s;
  struct Case {
    std::string target, location;
  };
  // The query is carried over untouched. A dot segment before a final slash keeps that slash, and
  // going above the first segment ends at "/". Escapes are written again in upper case, so an
  // escaped line break stays escaped and cannot break the Location header in two.
  const Case cases[] = {
      {"/memories//x", "/memories/x"},
      {"/memories/./x", "/memories/x"},
      {"/memories/a/../b?q=1&r", "/memories/b?q=1&r"},
      {"//health", "/health"},
      {"/journal/..", "/"},
      {"/memories/x/./", "/memories/x/"},
      {"/a%20b/../c%0d%0a/.", "/c%0D%0A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpResponse r = s.request("POST", c.target);
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.header("Location"), c.location);
  }
  // A redirect runs no handler: nothing is journaled.
  EXPECT_FALSE(fileExists(s.path("journal/journal.log")));
}

// The target * is meant for OPTIONS, so GET with it is a bad request. CONNECT names a host and
// port instead of a path and ends as an unknown page. Its request does not ask to close the
// connection, so the call passes a time of one second.
TEST(ShellE2E, AsteriskAndConnectTargets) {
  Server s;
  const HttpResponse options =
      parseResponse(s.raw("OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(options.body, "");
  const HttpResponse get =
      parseResponse(s.raw("GET * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(get.status, 400);
  EXPECT_EQ(get.body, "");
  const HttpResponse connect =
      parseResponse(s.raw("CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n",
                          std::chrono::milliseconds(1000)));
  EXPECT_EQ(connect.status, 404);
  EXPECT_EQ(connect.body, "404 page not found\n");
}

TEST(ShellE2E, MalformedRequestsGet400AndClose) {
  Server s;
  // Besides the Host cases these cover a wrong or absent version, a character that a method name
  // may not hold, a target without its leading slash, a broken escape and a line that is no
  // request at all.
  const std::string cases[] = {
      "GET /health HTTP/1.1\r\n\r\n",                        // no Host
      "GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",  // two Hosts
      "GET /health HTTP/2.0\r\nHost: a\r\n\r\n",
      "GET /health\r\n\r\n",
      "G(T /health HTTP/1.1\r\nHost: a\r\n\r\n",
      "GET health HTTP/1.1\r\nHost: a\r\n\r\n",
      "GET /a%zz HTTP/1.1\r\nHost: a\r\n\r\n",
      "garbage\r\n\r\n",
  };
  for (const std::string& req : cases) {
    SCOPED_TRACE(req);
    // None of the requests asks for the connection to be closed, so the server has to do that by
    // itself: after a malformed request it cannot tell where the next one starts.
    bool closed = false;
    const HttpResponse r = parseResponse(s.raw(req, std::chrono::milliseconds(10000), &closed));
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(closed);
  }
  // HTTP/1.0 needs no Host.
  EXPECT_EQ(parseResponse(s.raw("GET /health HTTP/1.0\r\n\r\n")).status, 200);
}

// The three requests go out in one piece, and the replies must come in the same order. The 404 in
// the middle must not end the connection; the last request does that.
TEST(ShellE2E, KeepAliveAndPipelining) {
  Server s;
  const std::string reply = s.raw(
      "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const size_t first = reply.find("HTTP/1.1 200");
  const size_t second = reply.find("HTTP/1.1 404");
  // Searches from the end, so with a single 200 in the reply first and third would be the same
  // position, and the two order checks could not both hold.
  const size_t third = reply.rfind("HTTP/1.1 200");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
}

TEST(ShellE2E, SizeLimits) {
  Server s;
  const std::string bigHeader =
      "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100000, 'a') + "\r\n\r\n";
  EXPECT_EQ(parseResponse(s.raw(bigHeader)).status, 431);
  // The request announces 70,000,000 bytes but sends two. The refusal has to come from the
  // announced length, without waiting for the rest.
  const HttpResponse tooLarge = parseResponse(
      s.raw("POST /journal HTTP/1.1\r\nHost: x\r\nContent-Length: 70000000\r\n\r\n{}"));
  EXPECT_EQ(tooLarge.status, 413);
  EXPECT_EQ(tooLarge.body, "Request body too large\n");
  EXPECT_FALSE(fileExists(s.path("journal/journal.log")));
}

// The two-byte body is held back, so the interim reply has to come from the headers alone. A
// server that waited for the body first would leave both sides waiting.
TEST(ShellE2E, ExpectContinueIsAnswered) {
  Server s;
  const int fd = s.connect();
  ASSERT_GE(fd, 0);
  const std::string head =
      "POST /journal HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\n"
      "Connection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  char buf[256];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  // Has to be fatal: recv gives -1 on an error, which would turn into a huge length in the cast
  // below.
  ASSERT_GT(n, 0);
  // The interim reply is 25 characters long, 21 for the status line and 4 for the two line ends.
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)).substr(0, 25),
            "HTTP/1.1 100 Continue\r\n\r\n");
  ::close(fd);
}

TEST(ShellE2E, CrossSiteBrowserRequestsAreRefusedBeforeAnyHandler) {
  Server s;
  const std::string body = R"({"name":"planted","content":"x"})";
  // Any one of these signs is enough. In the last row the browser header claims the same origin,
  // but the Host is a foreign name, so the Host has to be checked on its own.
  const std::vector<std::vector<std::pair<std::string, std::string>>> refused = {
      {{"Origin", "http://evil.example"}},
      {{"Sec-Fetch-Site", "cross-site"}},
      {{"Host", "evil.example:" + std::to_string(s.port())}, {"Sec-Fetch-Site", "same-origin"}},
  };
  for (const auto& headers : refused) {
    SCOPED_TRACE(headers[0].second);
    const HttpResponse r = s.request("POST", "/memories/create", body, headers);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "Cross-origin request refused\n");
  }
  // The body is a valid create request, so the file and a journal entry would be there if the
  // handler had run.
  EXPECT_FALSE(fileExists(s.path("planted.md")));
  EXPECT_FALSE(fileExists(s.path("journal/journal.log")));
  // The same page on this origin, and clients without browser headers, pass.
  const std::string self = "http://127.0.0.1:" + std::to_string(s.port());
  EXPECT_EQ(s.request("POST", "/memories/create", body, {{"Origin", self}}).status, 201);
  // The memory exists by now from the request before, and creating it again still gives 201.
  EXPECT_EQ(s.request("POST", "/memories/create", body).status, 201);
}

TEST(ShellE2E, IdleConnectionsDoNotBlockNewClients) {
  Server s;
  std::vector<int> idle;
  for (int i = 0; i < 1000; ++i) {
    const int fd = s.connect();
    // Stops at the first failed connection; the count checked after the loop then reports how far
    // it got.
    if (fd < 0) break;
    idle.push_back(fd);
  }
  EXPECT_EQ(idle.size(), 1000u);
  EXPECT_EQ(s.get("/health").body, kHealthBody);
  // One coroutine per connection, not one thread.
  const std::string status = readFile("/proc/" + std::to_string(s.pid()) + "/status");
  const size_t at = status.find("Threads:");
  ASSERT_NE(at, std::string::npos);
  // Skips the eight characters of "Threads:"; stoi passes over the blanks before the number. With
  // 1000 connections open, one thread for each would go far beyond 100.
  EXPECT_LT(std::stoi(status.substr(at + 8)), 100);
  // Closed last, because the connections must still be open while the threads are counted.
  for (int fd : idle) ::close(fd);
}

}  // namespace
}  // namespace e2e
