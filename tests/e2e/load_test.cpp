// Load end to end, bounded in count: many clients mixing every endpoint,
// thousands of idle connections, and clients that trickle their headers.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "checks.h"
#include "harness.h"
#include "wire.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// A kept-alive connection that sends one request at a time and reads back
// exactly one reply, delimited by its Content-Length.
class Connection {
 public:
  // A negative descriptor is kept as a dead connection: send, fill and the destructor test for it,
  // so a failed connect shows up as false or an empty reply.
  explicit Connection(const Server& s) : fd_(s.connect()) {}
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would share the descriptor, and the second destructor would close it again, perhaps
  // after another thread had been given the same number.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Loops because the kernel may take only part of the bytes. With an empty string nothing is
  // written and the result just says whether there is a descriptor, which the idle test relies on.
  bool send(const std::string& bytes) {
    size_t off = 0;
    while (fd_ >= 0 && off < bytes.size()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
      // end the whole test process.
      const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return fd_ >= 0;
  }

  // The raw reply, or "" when the connection failed or the reply is cut.
  std::string receive() {
    // Looks in the bytes already buffered before reading more, since an earlier fill may have
    // brought in part of this reply.
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return {};
    }
    // For a head of 34 bytes, "HTTP/1.1 200 OK\r\nContent-Length: 2", end is 34 and total is 34 +
    // 4 + 2 = 40, the 4 being the blank line's own bytes.
    const size_t total = end + 4 + contentLength(buf_.substr(0, end));
    while (buf_.size() < total) {
      if (!fill()) return {};
    }
    std::string reply = buf_.substr(0, total);
    // Removes this reply alone; bytes past it belong to the next one and must stay in the buffer.
    buf_.erase(0, total);
    return reply;
  }

  std::string roundTrip(const std::string& method, const std::string& target,
                        const std::string& body = "") {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    // A POST without a body, such as the rebuild in the mix, still declares a length of 0, while a
    // GET without one sends no length header.
    if (!body.empty() || method == "POST") {
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return send(req + "\r\n" + body) ? receive() : std::string();
  }

 private:
  // Takes a copy so it can lower-case the head, as header names are case-insensitive. The leading
  // line break makes the name match only at the start of a line, and 17 is the length of the
  // searched text. A head without the header counts as having no body.
  static size_t contentLength(std::string head) {
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t at = head.find("\r\ncontent-length:");
    return at == std::string::npos ? 0 : std::stoull(head.substr(at + 17));
  }

  // Adds one chunk to the buffer. The 30 seconds apply to each wait, not to the whole reply; a
  // timeout, an error and a close by the peer all return false.
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    if (fd_ < 0 || ::poll(&p, 1, 30000) <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  std::string buf_;
};

// One kind of request in the mix: how to send it, the statuses it may get,
// and the statuses with which it leaves a journal entry.
struct Op {
  std::string method;
  std::string target;  // "%c" and "%i" are replaced by client and request
  std::string body;
  // Lists more than one status where the result depends on whether this client's earlier requests
  // already created the memory.
  std::vector<int> statuses;
  std::vector<int> journaledOn;
};

// Puts the numbers into a template: with client 5, "c%c-1" becomes "c5-1". The search restarts
// from the beginning after each replacement and still ends, because a number never contains a
// mark.
std::string fill(std::string s, int client, int i) {
  for (const auto& [mark, value] :
       {std::pair<std::string, int>{"%c", client}, std::pair<std::string, int>{"%i", i}}) {
    for (size_t at; (at = s.find(mark)) != std::string::npos;) {
      s.replace(at, 2, std::to_string(value));
    }
  }
  return s;
}

// The order matters together with the starting offset in the test below. Memory names carry the
// client number, so clients don't overwrite or delete each other's memories, while the soul, the
// journal and the index are shared by all of them.
const std::vector<Op> kMix = {
    {"GET", "/health", "", {200}, {}},
    {"GET", "/memories", "", {200}, {200}},
    {"GET", "/memories/c%c-1", "", {200, 404}, {200}},
    {"GET", "/memories/search?q=load", "", {200}, {200}},
    {"GET", "/memories/similar?q=load+note", "", {200}, {200}},
    {"POST",
     "/memories/create",
     R"({"name":"c%c-1","description":"load","content":"load %i"})",
     {201},
     {201}},
    {"POST", "/memories/create", R"({"name":"c%c-2","content":"note %i"})", {201}, {201}},
    {"DELETE", "/memories/c%c-2", "", {200, 404}, {200}},
    {"GET", "/soul", "", {200}, {200}},
    {"POST", "/soul", R"({"content":"soul of %c at %i"})", {200}, {200}},
    {"GET", "/journal", "", {200}, {}},
    {"POST", "/journal", R"({"entry":"load c%c i%i"})", {200}, {200}},
    {"POST",
     "/memories/autolog",
     R"({"task":"task %c","result":"r %i","save_as":"auto-%c"})",
     {200},
     {200}},
    {"GET", "/memories/index", "", {200}, {}},
    {"POST", "/memories/rebuild", "", {200}, {200}},
    {"PUT", "/memories", "", {405}, {}},
    {"GET", "/nowhere", "", {404}, {}},
    {"GET", "/memories/search", "", {400}, {}},
    {"POST", "/journal", "{", {400}, {}},
};

TEST(LoadE2E, ManyClientsMixingEveryEndpoint) {
  constexpr int kClients = 64;
  constexpr int kRequests = 50;
  Server s;
  // Updated by all client threads at once, hence atomic; the final checks read them after the
  // joins.
  std::atomic<int> transportErrors{0}, malformed{0}, unexpected{0}, journaled{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      Connection conn(s);
      for (int i = 0; i < kRequests; ++i) {
        // Client c starts at entry c * 7 modulo 19, so neighbours run different requests at the
        // same moment. Client 3 starts at 21 % 19 = 2, reading c3-1 before its own create at entry
        // 5. Fifty requests take each client through all 19 entries at least twice.
        const Op& op = kMix[static_cast<size_t>(c * 7 + i) % kMix.size()];
        const std::string raw =
            conn.roundTrip(op.method, fill(op.target, c, i), fill(op.body, c, i));
        // A client whose connection failed stops here, so one broken connection counts as one
        // error and not as a row of them.
        if (raw.empty()) {
          ++transportErrors;
          return;
        }
        if (!wellFormedReply(raw)) ++malformed;
        const int status = parseResponse(raw).status;
        const auto has = [status](const std::vector<int>& v) {
          return std::find(v.begin(), v.end(), status) != v.end();
        };
        if (!has(op.statuses)) {
          ++unexpected;
          ADD_FAILURE() << op.method << " " << op.target << " got " << raw.substr(0, 200);
        }
        // Counted by the status received, not by the request sent: a DELETE answered with 404 adds
        // nothing to the expected journal.
        if (has(op.journaledOn)) ++journaled;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(transportErrors, 0);
  EXPECT_EQ(malformed, 0);
  EXPECT_EQ(unexpected, 0);

  // One whole, well-formed line per journaled request in both files (the
  // parsers fail on any other line), and each note exactly once.
  const auto day = dayFileEntries(s);
  const auto log = journalLogEntries(s);
  EXPECT_EQ(static_cast<int>(day.size()), journaled.load());
  EXPECT_EQ(static_cast<int>(log.size()), journaled.load());
  // Note texts hold client and request numbers, as in "load c3 i10", so each is unique and should
  // total two, one from each file. Equal totals alone would miss one note lost while another was
  // written twice.
  std::map<std::string, int> notes;
  for (const Entry& e : log) {
    if (e.action == "note") ++notes[e.details];
  }
  for (const Entry& e : day) {
    if (e.action == "note") ++notes[e.details];
  }
  for (const auto& [text, count] : notes) EXPECT_EQ(count, 2) << text;
  RecordProperty("journaled", journaled.load());
}

// Raises this process's descriptor limit to the hard limit; returns it.
rlim_t raiseOwnDescriptorLimit() {
  // Starts zeroed, so if the limit can't be read the function returns 0 and the caller skips its
  // test.
  struct rlimit lim {};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  return lim.rlim_cur;
}

TEST(LoadE2E, HealthAnswersWhileThousandsOfConnectionsIdle) {
  constexpr int kIdle = 2000;
  // The extra 200 leave room for descriptors other than the idle connections.
  if (raiseOwnDescriptorLimit() < kIdle + 200) GTEST_SKIP() << "descriptor hard limit too low";
  Server s;
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<Connection>(s));
    // Writes no bytes; it only checks that the connection was opened, so the server has nothing to
    // answer yet.
    ASSERT_TRUE(idle.back()->send("")) << "connection " << i;
  }
  for (int i = 0; i < 20; ++i) {
    const HttpResponse r = s.get("/health");
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(wellFormedReply(r.raw));
  }
  // Every idle connection is still served.
  for (auto& c : idle) ASSERT_TRUE(c->send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  int answered = 0;
  // Replies are read only after all the requests have been sent, so the server has up to 2000 of
  // them pending together.
  for (auto& c : idle) answered += parseResponse(c->receive()).status == 200;
  EXPECT_EQ(answered, kIdle);
}

TEST(LoadE2E, HeadersTrickledByteByByteDelayNoOneElse) {
  // More slow clients than the server has I/O threads.
  constexpr int kSlow = 4;
  Server s;
  // These 43 bytes at one a second keep a slow client busy for over 40 seconds, the time the other
  // requests have to finish in.
  const std::string request = "GET /memories HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::atomic<bool> hurry{false};
  std::atomic<int> slowStarted{0}, slowDone{0};
  // Sized before the threads start, so each writes its own element without a lock; growing the
  // vector meanwhile would move elements under them.
  std::vector<std::string> slowReplies(kSlow);
  std::vector<std::thread> slow;
  for (int k = 0; k < kSlow; ++k) {
    slow.emplace_back([&, k] {
      Connection conn(s);
      size_t sent = 0;
      // The flag is looked at between bytes, so a client may take up to a second to notice it. The
      // index then marks the first unsent byte, and the rest goes out in one piece.
      for (; sent < request.size() && !hurry; ++sent) {
        conn.send(request.substr(sent, 1));
        // Counted after the second byte, so the main thread goes on only once each request has
        // really begun.
        if (sent == 1) ++slowStarted;
        std::this_thread::sleep_for(1s);
      }
      conn.send(request.substr(sent));
      slowReplies[static_cast<size_t>(k)] = conn.receive();
      ++slowDone;
    });
  }
  while (slowStarted < kSlow) std::this_thread::sleep_for(10ms);

  // Others are served in full while every slow client is still mid-header.
  const std::vector<std::pair<std::string, std::string>> others = {
      {"GET", "/health"}, {"GET", "/memories"},       {"POST", "/journal"},
      {"GET", "/soul"},   {"GET", "/memories/index"}, {"GET", "/journal"},
  };
  for (int round = 0; round < 5; ++round) {
    for (const auto& [method, target] : others) {
      const HttpResponse r = s.request(method, target, method == "POST" ? R"({"entry":"x"})" : "");
      EXPECT_EQ(r.status, 200) << method << " " << target;
    }
  }
  // Must come before the flag is set, since after that the slow clients are free to finish.
  EXPECT_EQ(slowDone, 0) << "a slow client finished before the others were served";
  hurry = true;
  for (auto& t : slow) t.join();
  for (const std::string& raw : slowReplies) {
    EXPECT_EQ(parseResponse(raw).status, 200);
    EXPECT_TRUE(wellFormedReply(raw));
  }
}

}  // namespace
}  // namespace e2e
