// The connection code over a socket pair, with handlers that show what the
// transport hands them and how it survives their failures.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/loopback.h"

namespace tolmere::http {
namespace {

// One parsed reply. head runs from the status line to just before the blank line, and body holds
// at most as many bytes as Content-Length announces. With status -1, head is instead the whole
// unparsed rest.
struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};

// The replies in out, in order; a reply cut short ends the list with status
// -1.
std::vector<Reply> replies(std::string_view out) {
  std::vector<Reply> list;
  while (!out.empty()) {
    const size_t end = out.find("\r\n\r\n");
    if (end == std::string_view::npos || !out.starts_with("HTTP/1.1 ")) {
      list.push_back({-1, std::string(out), ""});
      break;
    }
    Reply r;
    r.head = std::string(out.substr(0, end));
    // "HTTP/1.1 " is 9 bytes long, and starts_with has made sure of them, so the three status
    // digits begin at offset 9: "HTTP/1.1 503" gives 503.
    r.status = std::atoi(r.head.substr(9, 3).c_str());
    // A head without Content-Length keeps length 0: the body is then empty, and whatever follows
    // the blank line is parsed as the next reply.
    size_t length = 0;
    if (const size_t at = r.head.find("Content-Length: "); at != std::string::npos) {
      // 16 is the length of "Content-Length: ", so parsing starts at the first digit and stops at
      // the line's end.
      length = std::strtoull(r.head.c_str() + at + 16, nullptr, 10);
    }
    r.body = std::string(out.substr(end + 4, length));
    // Fewer body bytes may be there than were announced. substr cuts its length down by itself,
    // but remove_prefix past the end is undefined, hence the min.
    out.remove_prefix(std::min(out.size(), end + 4 + length));
    list.push_back(std::move(r));
  }
  return list;
}

// Carries no body, so kGet + kGet is two pipelined requests arriving back to back.
const std::string kGet = "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";

Response okReply(std::string body) {
  Response r;
  r.body = std::move(body);
  return r;
}

// The handler's view must keep field order, the sender's spelling and both duplicates, with the
// blanks around a value trimmed. The body arrives without its chunk framing, and the trailer field
// after the last chunk does not join the headers.
TEST(SessionTest, HandlersSeeTheHeaderFieldsAsSent) {
  std::optional<Request> seen;
  LoopbackServer server(
      Options{},
      [&](const Request& r) {
        // A copy, so that the request can be examined after the handler has returned and the
        // exchange is over.
        seen = r;
        return okReply("ok");
      },
      [](const Request&) { return std::optional<Response>(); });
  const std::string out = server.exchange(
      "POST /x HTTP/1.1\r\nHost: h\r\nX-Dup: one\r\nx-dup: two\r\n"
      "Content-Type:   text/plain  \r\nEmpty:\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n");
  ASSERT_EQ(replies(out).size(), 1u) << out;
  ASSERT_TRUE(seen);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Host", "h"},    {"X-Dup", "one"},
      {"x-dup", "two"}, {"Content-Type", "text/plain"},
      {"Empty", ""},    {"Transfer-Encoding", "chunked"}};
  EXPECT_EQ(seen->headers, want);
  // Lookup ignores case and gives the first of several duplicates ("one", not "two"). An empty
  // value is found as "", which differs from the nullopt of a missing field, and the prefix "X-Du"
  // matches nothing.
  EXPECT_EQ(seen->header("X-DUP"), "one");
  EXPECT_EQ(seen->header("content-type"), "text/plain");
  EXPECT_EQ(seen->header("empty"), "");
  EXPECT_EQ(seen->header("X-Trailer"), std::nullopt);
  EXPECT_EQ(seen->header("X-Du"), std::nullopt);
  EXPECT_EQ(seen->body, "abc");
}

TEST(SessionTest, HandlerFailuresEndAtMostTheirConnection) {
  // 70000 is past 65535, the most a 16-bit length can express, which is how Beast's fields record
  // the sizes of names and values.
  const std::string big(70000, 'v');
  struct Case {
    const char* name;
    std::function<Response()> handler;
    // A handler that throws costs only its own request, so both get a 500. A response whose header
    // cannot be stored gets one 500 and the connection ends there, leaving the second request
    // unanswered.
    std::vector<int> statuses;  // for two pipelined requests
    std::string firstBody;
  };
  const Case cases[] = {
      {"throws",
       []() -> Response { throw std::runtime_error("x"); },
       {500, 500},
       "Internal Server Error\n"},
      {"out of memory",
       []() -> Response { throw std::bad_alloc(); },
       {500, 500},
       "Internal Server Error\n"},
      {"header value Beast cannot store",
       [&] {
         Response r = okReply("x");
         r.headers = {{"X-Big", big}};
         return r;
       },
       {500},
       "Internal Server Error\n"},
      {"header name Beast cannot store",
       [&] {
         Response r = okReply("x");
         r.headers = {{big, "v"}};
         return r;
       },
       {500},
       "Internal Server Error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool inlined : {false, true}) {
      SCOPED_TRACE(inlined ? "inline" : "on a worker");
      // The inline handler is asked first; its nullopt passes the request on to the worker
      // handler. The same failure is thus raised once on each route.
      LoopbackServer server(
          Options{}, [&](const Request&) { return c.handler(); },
          [&](const Request&) { return inlined ? std::optional(c.handler()) : std::nullopt; });
      const auto got = replies(server.exchange(kGet + kGet));
      std::vector<int> statuses;
      for (const Reply& r : got) statuses.push_back(r.status);
      EXPECT_EQ(statuses, c.statuses);
      // Stops here when nothing came back, as got[0] below would read past an empty vector.
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got[0].body, c.firstBody);
      // The server is still whole.
      EXPECT_EQ(replies(server.exchange("GET /health HTTP/1.1\r\nHost: h\r\n\r\n")).size(), 1u);
    }
  }
}

// A reply with sendAfter goes out only once it completes, whichever thread
// completes it and whether the reply came from the I/O thread or a worker;
// the next request on the connection is not served before.
TEST(SessionTest, RepliesWaitForTheirSendAfter) {
  struct Case {
    const char* name;
    bool inlined;
    int completeAfterMillis;  // -1: completed before the handler returns
  };
  const Case cases[] = {
      {"inline, completed later", true, 30},
      {"inline, already complete", true, -1},
      {"worker, completed later", false, 30},
      {"worker, already complete", false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> completed{false};
    std::vector<std::thread> completers;
    const auto first = [&] {
      Response r = okReply("first");
      r.sendAfter = std::make_shared<Completion>();
      if (c.completeAfterMillis < 0) {
        // Set before complete(): the second request may be served as soon as the reply is
        // released, and it must already find the flag true.
        completed = true;
        r.sendAfter->complete();
      } else {
        // The thread holds its own reference to the Completion, which has to last through the
        // sleep. completed is taken by reference, which holds because the threads are joined
        // before it goes out of scope.
        completers.emplace_back([done = r.sendAfter, &completed, c] {
          std::this_thread::sleep_for(std::chrono::milliseconds(c.completeAfterMillis));
          completed = true;
          done->complete();
        });
      }
      return r;
    };
    // The second request reports whether the first reply's work was done
    // when it was served.
    const auto second = [&] { return okReply(completed ? "after" : "before"); };
    LoopbackServer server(
        Options{}, [&](const Request& r) { return r.path == "/first" ? first() : second(); },
        [&](const Request& r) {
          // Only /first is ever answered inline; /second goes to the worker handler in all four
          // cases.
          return c.inlined && r.path == "/first" ? std::optional(first()) : std::nullopt;
        });
    const auto got =
        replies(server.exchange("GET /first HTTP/1.1\r\nHost: h\r\n\r\n"
                                "GET /second HTTP/1.1\r\nHost: h\r\n\r\n"));
    // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the process.
    for (std::thread& t : completers) t.join();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].body, "first");
    EXPECT_EQ(got[1].body, "after");
  }
}

TEST(SessionTest, BodiesAreChargedFromWhatArrivesUntilTheHandlerReturns) {
  Options o;
  o.bodyBudget = 100000;
  std::atomic<size_t> heldInHandler{0};
  // The handler needs the server that is still being constructed with it, so it goes through this
  // pointer, set before the first exchange.
  LoopbackServer* self = nullptr;
  LoopbackServer server(
      o,
      [&](const Request& r) {
        // Keeps the largest reading, as the bodyless GET that follows the POST would otherwise
        // overwrite it with a lower one.
        heldInHandler = std::max(heldInHandler.load(), self->bodyBytesHeld());
        return okReply(std::to_string(r.body.size()));
      },
      [](const Request&) { return std::optional<Response>(); });
  self = &server;
  // declared and sent are separate so that a client can announce more than it delivers.
  const auto post = [](size_t declared, size_t sent) {
    return "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(declared) +
           "\r\n\r\n" + std::string(sent, 'b');
  };

  auto got = replies(server.exchange(post(60000, 60000) + kGet));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].body, "60000");
  EXPECT_GE(heldInHandler.load(), 60000u);
  EXPECT_LE(heldInHandler.load(), 100000u);
  EXPECT_EQ(server.bodyBytesHeld(), 0u);

  // 150000 bytes pass the budget of 100000. The refusal closes the connection, so the GET behind
  // it gets no reply and the list has one element.
  got = replies(server.exchange(post(150000, 150000) + kGet));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].status, 503);
  EXPECT_EQ(got[0].body, "Server busy\n");
  EXPECT_NE(got[0].head.find("Connection: close"), std::string::npos);
  EXPECT_EQ(server.bodyBytesHeld(), 0u);

  // Declared near the body limit, far past the budget: only what arrives
  // is charged, so the client closing early is no refusal.
  EXPECT_EQ(server.exchange(post(size_t{64} << 20, 50000)), "");
  // The 50000 bytes that did arrive are given back although the request never became complete.
  EXPECT_EQ(server.bodyBytesHeld(), 0u);

  std::string chunked = "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Chunk sizes are hexadecimal: 1000 is 4096 bytes, and 20 chunks make 81920, which fits the
  // budget of 100000.
  for (int i = 0; i < 20; ++i) chunked += "1000\r\n" + std::string(4096, 'c') + "\r\n";
  got = replies(server.exchange(chunked + "0\r\n\r\n"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, "81920");
  EXPECT_EQ(server.bodyBytesHeld(), 0u);
}

}  // namespace
}  // namespace tolmere::http
