// The transport end to end: fields and lines around the limits of what the
// HTTP library can store and of the header limit, bodies declared but not
// sent, the body budget, allocation failures, refusals answered while the
// client still sends, a standard error nobody reads, the listening address
// and the bearer token. After each refusal the service must go on serving.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "wire.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr size_t kMiB = size_t{1} << 20;

// Everything received until the peer closes, resets or timeout passes.
std::string recvUntilClosed(int fd, std::chrono::milliseconds timeout) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// A line of /proc/<pid>/status in kB ("VmRSS", "VmData", "VmSize").
long statusKb(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// Sanitizer runtimes reserve terabytes of address space and die, rather
// than fail, when an allocation is refused.
bool sanitizerBuild(int pid) { return statusKb(pid, "VmSize") > (1L << 30); }

// Limits the running server's address space to what it maps now plus extra.
void limitAddressSpace(int pid, size_t extra) {
  const rlim_t now = static_cast<rlim_t>(statusKb(pid, "VmSize")) * 1024;
  const struct rlimit lim { now + extra, RLIM_INFINITY };
  ASSERT_EQ(::prlimit(pid, RLIMIT_AS, &lim, nullptr), 0);
}

void unlimitAddressSpace(int pid) {
  const struct rlimit lim { RLIM_INFINITY, RLIM_INFINITY };
  ::prlimit(pid, RLIMIT_AS, &lim, nullptr);
}

// Bytes received by the server's end of its connections but not yet read
// by it: the receive queues of sockets whose local port is port.
size_t unreadByServer(int port) {
  size_t total = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      const size_t colon = local.rfind(':');
      if (colon == std::string::npos || std::stoi(local.substr(colon + 1), nullptr, 16) != port) {
        continue;
      }
      total += std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
  }
  return total;
}

// Waits until the server has read every byte sent to it.
bool waitUntilRead(int port) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (unreadByServer(port) != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

int connectTo(const std::string& address, int port) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = AF_INET;
  if (address.find(':') != std::string::npos) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
    a6->sin6_family = family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, address.c_str(), &a6->sin6_addr);
    len = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &a4->sin_addr);
    len = sizeof *a4;
  }
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

HttpResponse healthAt(const std::string& address, int port) {
  const int fd = connectTo(address, port);
  if (fd < 0) return {};
  sendAll(fd, "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  HttpResponse r = parseResponse(recvUntilClosed(fd, 5s));
  ::close(fd);
  return r;
}

// Sends request as curl sends an upload: whenever the socket is readable it
// reads, otherwise it reads the next piece of the upload (from a file, which
// takes a moment) and sends it; it gives up at the first send error and stops
// once a whole reply has arrived. Returns what it read. A reset that arrives
// while the piece is read fails the send, and the reply is never read.
std::string uploadLikeCurl(int fd, const std::string& request) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string in;
  size_t sent = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, static_cast<short>(POLLIN | (sent < request.size() ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 1000) < 0) break;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      const HttpResponse r = parseResponse(in);
      if (r.status != 0 && r.body.size() == std::stoul("0" + r.header("Content-Length"))) break;
    } else if (p.revents & POLLOUT) {
      std::this_thread::sleep_for(1ms);
      const ssize_t n = ::send(fd, request.data() + sent,
                               std::min<size_t>(request.size() - sent, 65536), MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;
      if (n > 0) sent += static_cast<size_t>(n);
    }
  }
  return in;
}

bool hasIpv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A request that ends its connection.
std::string request(const std::string& start, const std::string& fields, const std::string& rest) {
  return start + "\r\nHost: x\r\nConnection: close\r\n" + fields + "\r\n" + rest;
}

std::string chunkedHealth(const std::string& extension, const std::string& trailer) {
  return request("POST /health HTTP/1.1", "Transfer-Encoding: chunked\r\n",
                 "1" + extension + "\r\nx\r\n0\r\n" + trailer + "\r\n");
}

TEST(TransportE2E, FieldsAndLinesAroundTheLimitsAreAnsweredAndServingGoesOn) {
  // Beast stores a field name or value of at most 65,533 bytes; longer ones
  // are refused like oversized headers. The request line, chunk extensions
  // and trailers count against the 1 MiB header limit.
  const auto fieldStatus = [](size_t n) { return n <= 65533 ? 200 : 431; };
  const auto lineStatus = [](size_t n) { return n < kMiB - 100 ? 200 : 431; };
  const struct {
    const char* name;
    std::function<std::string(size_t)> request;
    std::function<int(size_t)> status;
  } kinds[] = {
      {"field name",
       [](size_t n) {
         return request("GET /health HTTP/1.1", "X" + std::string(n - 1, 'n') + ": v\r\n", "");
       },
       fieldStatus},
      {"field value",
       [](size_t n) {
         return request("GET /health HTTP/1.1", "X-V: " + std::string(n, 'v') + "\r\n", "");
       },
       fieldStatus},
      {"target",
       [](size_t n) {
         return request("GET /health?" + std::string(n - 8, 'q') + " HTTP/1.1", "", "");
       },
       lineStatus},
      {"method",
       [](size_t n) { return request(std::string(n, 'M') + " /health HTTP/1.1", "", ""); },
       lineStatus},
      {"chunk extension", [](size_t n) { return chunkedHealth(";" + std::string(n - 1, 'e'), ""); },
       lineStatus},
      {"trailer name",
       [](size_t n) { return chunkedHealth("", "T" + std::string(n - 1, 't') + ": v\r\n"); },
       fieldStatus},
      {"trailer value",
       [](size_t n) { return chunkedHealth("", "X-T: " + std::string(n, 't') + "\r\n"); },
       fieldStatus},
  };
  Server s;
  for (const auto& kind : kinds) {
    for (const size_t n :
         {size_t{65533}, size_t{65534}, size_t{65535}, size_t{65536}, kMiB - 1, kMiB, kMiB + 1}) {
      SCOPED_TRACE(std::string(kind.name) + " of " + std::to_string(n) + " bytes");
      bool closed = false;
      const std::string raw = s.raw(kind.request(n), 30s, &closed);
      EXPECT_EQ(parseResponse(raw).status, kind.status(n)) << raw.substr(0, 200);
      EXPECT_TRUE(wellFormedReply(raw));
      EXPECT_TRUE(closed);
      ASSERT_EQ(s.get("/health").status, 200) << "the service stopped serving";
    }
  }
}

TEST(TransportE2E, RedirectsTooLongToSendAreRefused) {
  Server s;
  // "/./xxx" is redirected to "/xxx"; a Location of 65,534 bytes or more
  // cannot be sent.
  const struct {
    size_t location;
    int status;
    std::string body;
  } cases[] = {
      {65533, 301, "Moved Permanently\n"},
      {65534, 414, "Request target too long\n"},
      {kMiB / 2, 414, "Request target too long\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    const HttpResponse r = s.get("/./" + std::string(c.location - 1, 'x'));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_TRUE(wellFormedReply(r.raw));
    EXPECT_EQ(r.header("Location").size(), c.status == 301 ? c.location : 0);
  }
  EXPECT_EQ(s.get("/health").status, 200);
}

TEST(TransportE2E, BodiesDeclaredButNotSentHoldNoMemory) {
  Server s;
  // Were the declared lengths reserved, this limit would make the service
  // fail to allocate; it must go on either way.
  if (!sanitizerBuild(s.pid())) limitAddressSpace(s.pid(), size_t{1} << 30);
  const long dataBefore = statusKb(s.pid(), "VmData");
  const long rssBefore = statusKb(s.pid(), "VmRSS");
  std::vector<int> fds;
  for (int i = 0; i < 32; ++i) {
    const int fd = s.connect();
    ASSERT_GE(fd, 0);
    sendAll(fd, "POST /memories/create HTTP/1.1\r\nHost: x\r\nContent-Length: 67108864\r\n\r\n" +
                    std::string(1000, ' '));
    fds.push_back(fd);
  }
  ASSERT_TRUE(waitUntilRead(s.port()));
  EXPECT_EQ(s.get("/health").status, 200);
  EXPECT_LT(statusKb(s.pid(), "VmData") - dataBefore, 64 * 1024)
      << "kB mapped for 32 bodies of 1,000 bytes received";
  EXPECT_LT(statusKb(s.pid(), "VmRSS") - rssBefore, 32 * 1024);
  for (const int fd : fds) ::close(fd);
  EXPECT_EQ(s.get("/health").status, 200);
  unlimitAddressSpace(s.pid());
}

TEST(TransportE2E, AFailedAllocationIsAnsweredAndServingGoesOn) {
  Server s;
  if (sanitizerBuild(s.pid())) GTEST_SKIP() << "sanitizer runtimes die on a refused allocation";
  limitAddressSpace(s.pid(), size_t{8} << 20);
  const HttpResponse r = s.post("/journal", std::string(16 << 20, ' '));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "Server busy\n");
  EXPECT_TRUE(wellFormedReply(r.raw));
  EXPECT_EQ(s.get("/health").status, 200);
  unlimitAddressSpace(s.pid());
  EXPECT_EQ(s.post("/journal", R"({"entry":"after"})").status, 200);
}

TEST(TransportE2E, BodiesPastTheBudgetGet503UntilMemoryIsFreed) {
  ServerOptions o;
  o.env["TOLMERE_BODY_BUDGET"] = std::to_string(kMiB);
  Server s(o);
  const std::string note = R"({"entry":")" + std::string(900000, 'a') + R"("})";
  const std::string head =
      "POST /journal HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
      "Content-Length: " +
      std::to_string(note.size()) + "\r\n\r\n";

  // The first client holds most of the budget with a body it has not
  // finished sending.
  const int first = s.connect();
  ASSERT_GE(first, 0);
  sendAll(first, head + note.substr(0, 800000));
  ASSERT_TRUE(waitUntilRead(s.port()));

  const HttpResponse refused = s.post("/journal", note);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "Server busy\n");
  EXPECT_EQ(refused.header("Connection"), "close");
  EXPECT_TRUE(wellFormedReply(refused.raw));

  sendAll(first, note.substr(800000));
  const std::string reply = recvUntilClosed(first, 10s);
  ::close(first);
  EXPECT_EQ(parseResponse(reply).status, 200) << reply.substr(0, 200);
  EXPECT_EQ(s.post("/journal", note).status, 200) << "the budget was not given back";
  EXPECT_EQ(lines(readFile(s.path("journal/journal.log"))).size(), 2u);
}

TEST(TransportE2E, RefusedUploadsGetTheirReplyWhileTheClientStillSends) {
  Server s;
  const auto before = memoryFiles(s.dir());
  const std::string body(70'000'000, 'x');
  const std::string start = "POST /memories/create HTTP/1.1\r\nHost: x\r\n";
  const struct {
    const char* name;
    std::string request;
    int tries;
  } cases[] = {
      {"declared length", start + "Content-Length: 70000000\r\n\r\n" + body, 10},
      // 0x4000001 is one byte over 64 MiB.
      {"chunked", start + "Transfer-Encoding: chunked\r\n\r\n4000001\r\n" + body, 3},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < c.tries; ++i) {
      SCOPED_TRACE(std::string(c.name) + ", try " + std::to_string(i + 1));
      const int fd = s.connect();
      ASSERT_GE(fd, 0);
      const std::string reply = uploadLikeCurl(fd, c.request);
      ::close(fd);
      EXPECT_EQ(parseResponse(reply).status, 413);
      EXPECT_TRUE(wellFormedReply(reply));
    }
  }
  EXPECT_EQ(s.get("/health").status, 200);
  EXPECT_EQ(memoryFiles(s.dir()), before);
}

TEST(TransportE2E, AStandardErrorNobodyReadsEndsNothing) {
  // The harness opens root/stderr.log for the server's standard error, so a
  // FIFO laid there becomes a pipe whose reader this test closes.
  std::string log;
  int reader = -1;
  ServerOptions o;
  o.prepare = [&](const std::string& dir) {
    log = fs::path(dir).parent_path() / "stderr.log";
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // The list logs a parse error for a directory named like a memory.
    fs::create_directory(dir + "/x.md");
  };
  Server s(o);
  // Reading the log when the server stops must not block on the FIFO.
  struct PlainLog {
    const std::string& path;
    ~PlainLog() {
      fs::remove(path);
      writeFile(path, "");
    }
  } plain{log};
  ASSERT_GE(reader, 0);
  ::close(reader);
  EXPECT_EQ(s.get("/memories").status, 200);
  EXPECT_EQ(s.get("/memories").status, 200);
  EXPECT_EQ(s.get("/health").status, 200);
  EXPECT_EQ(s.waitExit(0ms), -1) << "the server ended";
}

TEST(TransportE2E, BindRestrictsTheListeningAddress) {
  {
    ServerOptions o;
    o.env["TOLMERE_BIND"] = "127.0.0.1";
    Server s(o);
    EXPECT_EQ(healthAt("127.0.0.1", s.port()).status, 200);
    EXPECT_LT(connectTo("::1", s.port()), 0);
  }
  if (hasIpv6Loopback()) {
    ServerOptions o;
    o.env["TOLMERE_BIND"] = "::1";
    o.waitUntilHealthy = false;
    Server s(o);
    int status = 0;
    for (int i = 0; i < 1000 && status != 200; ++i) {
      status = healthAt("::1", s.port()).status;
      if (status != 200) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(status, 200);
    EXPECT_LT(s.connect(), 0) << "reachable on 127.0.0.1";
  }
  for (const char* bad : {"localhost", "127.0.0.1:80", "[::1]", "0.0.0.256"}) {
    SCOPED_TRACE(bad);
    ServerOptions o;
    o.env["TOLMERE_BIND"] = bad;
    o.waitUntilHealthy = false;
    Server s(o);
    EXPECT_EQ(s.waitExit(10s), 1);
    EXPECT_NE(s.stderrText().find(std::string("listen tcp: address ") + bad +
                                  ": TOLMERE_BIND must be an IP address"),
              std::string::npos)
        << s.stderrText();
  }
}

TEST(TransportE2E, TokenGuardsEveryRequestButTheHealthCheck) {
  const std::string token = "s3cret-t0ken";
  ServerOptions o;
  o.env["TOLMERE_TOKEN"] = token;
  Server s(o);
  const auto memories = memoryFiles(s.dir());
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const std::string create = R"({"name":"x","content":"y"})";
  const struct {
    const char* name;
    std::string method, target, body;
    Headers headers;
  } refused[] = {
      {"no token", "POST", "/memories/create", create, {}},
      {"wrong token", "POST", "/memories/create", create, {{"Authorization", "Bearer nope"}}},
      {"token and more",
       "POST",
       "/soul",
       R"({"content":"z"})",
       {{"Authorization", "Bearer " + token + "x"}}},
      {"other scheme",
       "POST",
       "/journal",
       R"({"entry":"e"})",
       {{"Authorization", "Basic " + token}}},
      {"no scheme", "DELETE", "/memories/README", "", {{"Authorization", token}}},
      {"twice",
       "GET",
       "/memories",
       "",
       {{"Authorization", "Bearer " + token}, {"Authorization", "Bearer " + token}}},
      {"in the query", "GET", "/journal?token=" + token, "", {}},
      {"read", "GET", "/soul", "", {}},
      {"health by POST", "POST", "/health", "", {}},
      {"MCP", "POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", {}},
      {"asterisk", "OPTIONS", "*", "", {}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const HttpResponse r = s.request(c.method, c.target, c.body, c.headers);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "Unauthorized\n");
    EXPECT_EQ(r.header("WWW-Authenticate"), "Bearer");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(wellFormedReply(r.raw));
  }
  // Refused before the body is asked for.
  const std::string early = s.raw(
      "POST /journal HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 20\r\n\r\n");
  EXPECT_TRUE(early.starts_with("HTTP/1.1 401 ")) << early;
  const HttpResponse head = s.request("HEAD", "/memories");
  EXPECT_EQ(head.status, 401);
  EXPECT_TRUE(head.raw.ends_with("\r\n\r\n")) << "a reply to HEAD has no body";
  EXPECT_EQ(memoryFiles(s.dir()), memories);
  EXPECT_FALSE(fileExists(s.path("journal/journal.log"))) << "a refused request was journaled";

  EXPECT_EQ(s.get("/health").status, 200);
  EXPECT_EQ(s.request("HEAD", "/health").status, 200);
  EXPECT_EQ(s.request("GET", "/health", "", {{"Authorization", "Bearer nope"}}).status, 200);
  EXPECT_EQ(
      s.request("POST", "/memories/create", create, {{"Authorization", "Bearer " + token}}).status,
      201);
  EXPECT_EQ(s.request("GET", "/memories/x", "", {{"Authorization", "bearer " + token}}).status,
            200);
  EXPECT_TRUE(fileExists(s.path("x.md")));
}

}  // namespace
}  // namespace e2e
