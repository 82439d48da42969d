// The stdio relay tolmere-mcp against small HTTP services of the test's own
// on loopback: how it reads each framing of a reply, what it says for each
// way an exchange fails, ids echoed as written, lines of any size, the
// token, the timeout, and its end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// Bounds on waits that only keep a broken relay from stalling the suite.
constexpr auto kHangGuard = 60s;

std::string lowerAscii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The value of the first header of that name in a request head, or nullopt.
std::optional<std::string> headerOf(const std::string& head, const std::string& name) {
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    const size_t end = head.find("\r\n", pos + 2);
    const std::string line = head.substr(pos + 2, end - pos - 2);
    const size_t colon = line.find(':');
    if (colon != std::string::npos && lowerAscii(line.substr(0, colon)) == lowerAscii(name)) {
      return line.substr(line.find_first_not_of(' ', colon + 1));
    }
    pos = end;
  }
  return std::nullopt;
}

struct Received {
  std::string head;
  std::string body;
};

// What a fake service does with each connection.
struct Behaviour {
  // The bytes it answers with (then it closes); "" closes without a reply.
  std::function<std::string(const Received&)> reply = {};
  // Answers right after the request head and closes without reading the
  // body, as a service refusing a body too large does.
  bool beforeBody = false;
  // Reads the request and never answers.
  bool hang = false;
};

// A one-thread HTTP service on 127.0.0.1 serving connections one after
// another; stopped and joined by the destructor.
class FakeService {
 public:
  explicit FakeService(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(stop_, O_CLOEXEC) != 0) {
      throw std::runtime_error("fake service");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~FakeService() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    ::close(listen_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Received> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  // Waits until fd (or only the stop signal, for -1) is readable; false once
  // the service is stopping.
  bool waitReadable(int fd) {
    pollfd p[2] = {{stop_[0], POLLIN, 0}, {fd, POLLIN, 0}};
    while (::poll(p, fd >= 0 ? 2 : 1, -1) < 0 && errno == EINTR) {
    }
    return p[0].revents == 0;
  }

  bool readMore(int fd, std::string& buf) {
    if (!waitReadable(fd)) return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  }

  void run() {
    while (waitReadable(listen_)) {
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      serve(fd);
      ::close(fd);
    }
  }

  void serve(int fd) {
    Received r;
    std::string buf;
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore(fd, buf)) return;
    }
    r.head = buf.substr(0, end + 4);
    buf.erase(0, end + 4);
    if (!behaviour_.beforeBody) {
      const size_t length = std::stoull(headerOf(r.head, "Content-Length").value_or("0"));
      while (buf.size() < length) {
        if (!readMore(fd, buf)) return;
      }
      r.body = buf.substr(0, length);
    }
    {
      std::lock_guard lock(mu_);
      received_.push_back(r);
    }
    if (behaviour_.hang) {
      waitReadable(-1);
      return;
    }
    sendAll(fd, behaviour_.reply(r));
  }

  const Behaviour behaviour_;
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<Received> received_;  // guarded by mu_
  std::thread thread_;
};

// A reply with a Content-Length body.
std::string replyOf(const std::string& status, const std::string& type, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

Behaviour hanging() {
  Behaviour b;
  b.hang = true;
  return b;
}

Behaviour answering(const std::string& bytes, bool beforeBody = false) {
  return {[bytes](const Received&) { return bytes; }, beforeBody};
}

// A port on which nothing listens.
std::string downUrl() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

std::string ping(const std::string& id) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})";
}

std::string errorLine(const std::string& id, const std::string& message) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":-32000,"message":")" + message +
         R"("}})";
}

constexpr const char* kPong = R"({"jsonrpc":"2.0","id":1,"result":{}})";

TEST(RelayE2E, ReadsEveryFramingOfAReply) {
  const std::string json = "application/json";
  const struct {
    std::string name;
    std::string reply;
    std::string want;
  } cases[] = {
      {"content length", replyOf("200 OK", json, kPong), kPong},
      {"chunked, with extensions and trailers",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
       "1A;ext=\"x\"\r\n{\"jsonrpc\":\"2.0\",\"id\":1,\"r\r\n"
       "A\r\nesult\":{}}\r\n"
       "0\r\nX-Trailer: t\r\n\r\n",
       kPong},
      {"chunked after a Content-Length",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 3\r\n"
       "Transfer-Encoding: chunked\r\n\r\n24\r\n" +
           std::string(kPong) + "\r\n0\r\n\r\n",
       kPong},
      {"ended by the close",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n" +
           std::string(kPong),
       kPong},
      {"HTTP/1.0 ended by the close",
       "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n" + std::string(kPong), kPong},
      {"after an interim reply", "HTTP/1.1 100 Continue\r\n\r\n" + replyOf("200 OK", json, kPong),
       kPong},
      {"line breaks become spaces",
       replyOf("200 OK", json + "; charset=utf-8", "{\r\n\"id\":1,\n\"result\":{}\n}\r\n"),
       "{  \"id\":1, \"result\":{} }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService service(answering(c.reply));
    Relay relay({{"TOLMERE_URL", service.url()}});
    relay.send(ping("1"));
    EXPECT_EQ(relay.readLine(), c.want);
    relay.closeInput();
    EXPECT_EQ(relay.readLine(), "");
    EXPECT_EQ(relay.waitExit(), 0);
  }
}

// One exchange that fails, and the error the relay answers with.
struct FailureCase {
  std::string name;
  Behaviour behaviour;    // ignored when url is given
  std::string url;        // "": the fake service's
  std::string message;    // after "Tolmere service at <url>", or the whole message
  std::string line = {};  // the request; a ping when empty
};

void expectFailure(const FailureCase& c) {
  SCOPED_TRACE(c.name);
  FakeService service(c.behaviour);
  const std::string url = c.url.empty() ? service.url() : c.url;
  Relay relay({{"TOLMERE_URL", url}, {"TOLMERE_TIMEOUT", "1"}});
  relay.send(c.line.empty() ? ping("\"x\"") : c.line);
  const std::string message = c.message.starts_with("Tolmere service is not running at")
                                  ? c.message
                                  : "Tolmere service at " + url + c.message;
  EXPECT_EQ(relay.readLine(), errorLine("\"x\"", message));
  // A notification gets no line even when it fails, and the relay goes on.
  relay.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  relay.send(ping("2"));
  EXPECT_EQ(relay.readLine(), errorLine("2", message));
  relay.closeInput();
  EXPECT_EQ(relay.waitExit(), 0);
}

TEST(RelayE2E, SaysWhatWentWrong) {
  const std::string down = downUrl();
  const std::string text = "text/plain; charset=utf-8";
  const FailureCase cases[] = {
      {"nothing listens", answering(""), down,
       "Tolmere service is not running at " + down +
           " (Connection refused); start it with `systemctl --user start tolmere` or run "
           "`tolmere`"},
      {"413 as text", answering(replyOf("413 Payload Too Large", text, "Request body too large\n")),
       "", " answered HTTP 413: Request body too large"},
      {"401 with CRLF lines",
       answering(replyOf("401 Unauthorized", text, "Missing or wrong token\r\nsecond line")), "",
       " answered HTTP 401: Missing or wrong token"},
      {"not HTTP", answering("SSH-2.0-OpenSSH_9.2\r\n\r\n"), "",
       " sent a malformed reply (bad status line)"},
      {"bad chunk size",
       answering("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n"), "",
       " sent a malformed reply (bad chunk size)"},
      {"chunk without its CRLF",
       answering("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}}\r\n0\r\n\r\n"), "",
       " sent a malformed reply (chunk data not followed by CRLF)"},
      {"closed without a reply", answering(""), "", " closed the connection without answering"},
      {"body cut short",
       answering("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 99\r\n\r\n"
                 "{\"jsonrpc\""),
       "", " sent an incomplete reply (the connection ended within the reply body)"},
      {"chunked body cut short",
       answering("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n{\"jsonrpc\""), "",
       " sent an incomplete reply (the connection ended within the reply body)"},
      {"accepted, never answered", hanging(), "",
       " timed out: no complete answer within 1 s (TOLMERE_TIMEOUT)"},
  };
  for (const FailureCase& c : cases) expectFailure(c);
}

// A service refusing a body too large answers before reading it and
// closes; the relay, still sending, reads that answer.
TEST(RelayE2E, ReadsAnAnswerSentBeforeTheWholeBody) {
  const std::string big =
      ping("\"x\"").insert(1, R"("pad":")" + std::string(16 << 20, 'p') + "\",");
  expectFailure(
      {"early 413",
       answering(replyOf("413 Payload Too Large", "text/plain", "Request body too large\n"), true),
       "", " answered HTTP 413: Request body too large", big});
}

TEST(RelayE2E, CarriesLinesOfAnySize) {
  FakeService service({[](const Received& r) {
    return replyOf(
        "200 OK", "application/json",
        R"({"jsonrpc":"2.0","id":1,"result":{"bytes":)" + std::to_string(r.body.size()) + "}}");
  }});
  Relay relay({{"TOLMERE_URL", service.url()}});
  std::string content;
  for (size_t i = 0; content.size() < (24u << 20); ++i)
    content += "line " + std::to_string(i) + "\\n";
  const std::string lines[] = {
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"memory_create",)"
      R"("arguments":{"name":"big","content":")" +
          content + R"("}}})",
      ping("1"),
  };
  for (const std::string& line : lines) {
    relay.send(line);
    EXPECT_EQ(relay.readLine(),
              R"({"jsonrpc":"2.0","id":1,"result":{"bytes":)" + std::to_string(line.size()) + "}}");
  }
  const std::vector<Received> got = service.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].body == lines[0]) << "the long line arrived changed";
  EXPECT_EQ(got[1].body, lines[1]);
  relay.closeInput();
  EXPECT_EQ(relay.waitExit(), 0);
}

TEST(RelayE2E, ErrorsEchoTheIdAsWritten) {
  const std::string down = downUrl();
  Relay relay({{"TOLMERE_URL", down}});
  const struct {
    std::string id;    // as sent
    std::string want;  // as answered
  } cases[] = {
      {"1e400", "1e400"},
      {"-1e400", "-1e400"},
      {"12345678901234567890", "12345678901234567890"},
      {"-0", "-0"},
      {"1.0E+2", "1.0E+2"},
      {"-1.50e-7", "-1.50e-7"},
      {R"("a\u00e9\"")", "\"a\u00e9\\\"\""},
      {"null", "null"},
      {"[1]", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    relay.send(ping(c.id));
    const std::string line = relay.readLine();
    EXPECT_TRUE(line.starts_with(R"({"jsonrpc":"2.0","id":)" + c.want + R"(,"error":{)")) << line;
  }
}

TEST(RelayE2E, SendsTheTokenWhenSet) {
  const struct {
    std::optional<std::string> token;  // nullopt: unset
    std::optional<std::string> authorization;
    std::string stderrPart;  // "" for nothing on standard error
  } cases[] = {
      {std::nullopt, std::nullopt, ""},
      {"", std::nullopt, ""},
      {"s3cret-Token_42", "Bearer s3cret-Token_42", ""},
      {"a\r\nX-Injected: 1", std::nullopt, "TOLMERE_TOKEN holds a control character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token.value_or("(unset)"));
    FakeService service(answering(replyOf("200 OK", "application/json", kPong)));
    std::map<std::string, std::string> vars = {{"TOLMERE_URL", service.url()}};
    if (c.token) vars["TOLMERE_TOKEN"] = *c.token;
    Relay relay(vars);
    for (int i = 0; i < 2; ++i) {
      relay.send(ping("1"));
      EXPECT_EQ(relay.readLine(), kPong);
    }
    relay.closeInput();
    EXPECT_EQ(relay.waitExit(), 0);
    const std::string err = relay.errorOutput();
    if (c.stderrPart.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find(c.stderrPart), std::string::npos) << err;
    }
    const std::vector<Received> got = service.received();
    ASSERT_EQ(got.size(), 2u);
    for (const Received& r : got) {
      EXPECT_EQ(headerOf(r.head, "Authorization"), c.authorization);
      EXPECT_EQ(headerOf(r.head, "X-Injected"), std::nullopt);
    }
  }
}

TEST(RelayE2E, ABadTimeoutIsReportedAndTheDefaultUsed) {
  for (const std::string value : {"abc", "0", "-5", "1.5", "10s", "99999999999"}) {
    SCOPED_TRACE(value);
    FakeService service(answering(replyOf("200 OK", "application/json", kPong)));
    Relay relay({{"TOLMERE_URL", service.url()}, {"TOLMERE_TIMEOUT", value}});
    relay.send(ping("1"));
    EXPECT_EQ(relay.readLine(), kPong);
    relay.closeInput();
    EXPECT_EQ(relay.waitExit(), 0);
    const std::string err = relay.errorOutput();
    EXPECT_NE(err.find("TOLMERE_TIMEOUT is not a whole number of seconds"), std::string::npos)
        << err;
    EXPECT_NE(err.find("waiting 60 seconds"), std::string::npos) << err;
  }
}

// The end of input ends the relay once the message in flight is answered
// or timed out; when nobody reads its output any more, it stops waiting.
TEST(RelayE2E, EndsWhenItsInputEndsWhileTheServiceHangs) {
  {
    FakeService service(hanging());
    Relay relay({{"TOLMERE_URL", service.url()}, {"TOLMERE_TIMEOUT", "1"}});
    relay.send(ping("7"));
    relay.closeInput();
    EXPECT_EQ(relay.readLine(),
              errorLine("7", "Tolmere service at " + service.url() +
                                 " timed out: no complete answer within 1 s (TOLMERE_TIMEOUT)"));
    EXPECT_EQ(relay.readLine(), "");
    EXPECT_EQ(relay.waitExit(), 0);
  }
  {
    // The timeout is far beyond the hang guard: only giving up ends it.
    FakeService service(hanging());
    Relay relay({{"TOLMERE_URL", service.url()}, {"TOLMERE_TIMEOUT", "100000"}});
    relay.send(ping("8"));
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (service.received().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(service.received().size(), 1u);
    relay.closeInput();
    relay.closeOutput();
    EXPECT_EQ(relay.waitExit(), 0);
  }
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// A stateless request as a client of that era writes it on a stdio line.
std::string statelessLine(int id, const std::string& method, const std::string& params) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method +
         R"(","params":{)" + params + (params.empty() ? "" : ",") +
         R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
         R"("io.modelcontextprotocol/clientCapabilities":{}}}})";
}

// The relay gives stateless messages the headers their era asks for, so
// that the service runs them (a name no header can carry goes as base64).
TEST(RelayE2E, PassesStatelessMessagesThrough) {
  Server s;
  Relay relay({{"TOLMERE_URL", "http://127.0.0.1:" + std::to_string(s.port())}});
  const struct {
    std::string line;
    std::string want;  // part of the answer
  } cases[] = {
      {statelessLine(1, "server/discover", ""), R"("resultType":"complete")"},
      {statelessLine(2, "tools/call",
                     R"("name":"memory_create","arguments":{"name":"café","content":"x"})"),
       R"("structuredContent":{"status":"created","name":"café.md")"},
      {statelessLine(3, "resources/read", R"("uri":"tolmere://memory/café")"),
       R"("contents":[{"uri":"tolmere://memory/café")"},
      {statelessLine(4, "resources/read", R"("uri":" tolmere://x ")"),
       R"("error":{"code":-32602,"message":"Resource not found)"},
      {statelessLine(5, "ping", ""), R"("error":{"code":-32601,)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    relay.send(c.line);
    const std::string line = relay.readLine();
    EXPECT_NE(line.find(c.want), std::string::npos) << line;
  }
  relay.closeInput();
  EXPECT_EQ(relay.waitExit(), 0);
}

// After initialize the relay names the version it gave, which decides
// whether a batch may be sent.
TEST(RelayE2E, NamesTheVersionInitializeGave) {
  Server s;
  const std::string batch = "[" + ping("2") + "]";
  const struct {
    std::string version;
    std::string answer;  // to the batch
  } cases[] = {
      {"2025-03-26", R"([{"jsonrpc":"2.0","id":2,"result":{}}])"},
      {"2025-11-25", "Batches are not supported in protocol version 2025-11-25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    Relay relay({{"TOLMERE_URL", "http://127.0.0.1:" + std::to_string(s.port())}});
    relay.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" +
               c.version + R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
    EXPECT_NE(relay.readLine().find(R"("protocolVersion":")" + c.version), std::string::npos);
    relay.send(batch);
    EXPECT_NE(relay.readLine().find(c.answer), std::string::npos);
    relay.closeInput();
    EXPECT_EQ(relay.waitExit(), 0);
  }
}

// Relays started together, with nothing listening at their loopback URL,
// start one service between them (the others wait on the lock and find it
// running), and all of them relay to it. The service outlives the relays.
TEST(RelayE2E, RelaysStartedTogetherStartOneService) {
  const std::string dir = makeTempDir();
  const std::string url = downUrl();
  const std::string log = dir + "/tolmere.log";
  std::vector<std::unique_ptr<Relay>> relays;
  for (int i = 0; i < 3; ++i) {
    relays.push_back(std::make_unique<Relay>(
        std::map<std::string, std::string>{{"TOLMERE_URL", url},
                                           {"TOLMERE_AUTOSTART", "1"},
                                           {"TOLMERE_TIMEOUT", "30"},
                                           {"MEMORY_DIR", dir + "/memories"}}));
  }
  for (auto& r : relays) r->send(ping("1"));
  for (auto& r : relays) {
    EXPECT_EQ(r->readLine(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  }
  for (auto& r : relays) {
    r->closeInput();
    EXPECT_EQ(r->waitExit(), 0);
  }
  // The log names each service started and its process id.
  std::vector<int> started;
  const std::string marker = "tolmere-mcp: starting ";
  for (const std::string& line : lines(readFile(log))) {
    if (!line.starts_with(marker)) continue;
    const size_t at = line.find("(pid ");
    if (at != std::string::npos) started.push_back(std::stoi(line.substr(at + 5)));
  }
  ASSERT_EQ(started.size(), 1u) << readFile(log);
  EXPECT_NE(readFile(log).find("Memory directory: " + dir + "/memories"), std::string::npos);
  // Still serving once the relays are gone.
  EXPECT_EQ(::kill(started[0], 0), 0);
  ::kill(started[0], SIGTERM);
  for (int i = 0; i < 100 && ::kill(started[0], 0) == 0; ++i) std::this_thread::sleep_for(50ms);
  removeTree(dir);
}

}  // namespace
}  // namespace e2e
