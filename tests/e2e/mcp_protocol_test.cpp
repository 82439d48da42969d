// JSON-RPC framing of /mcp beyond single messages: batches, exact ids, and
// the protocol version header.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

// The tests post raw JSON-RPC text to /mcp on a Server of their own and look at the reply
// unparsed, so that even a change in spelling shows. These two messages are spliced into larger
// JSON by concatenation, so each must stay one complete object without a trailing comma or
// newline. The id 1 of kPing is repeated in the expected batch replies.
const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
const std::string kNotification = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

TEST(McpProtocolE2E, BatchesGetTheArrayOfTheirResponses) {
  Server s;
  const struct {
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {"[" + kPing + "]", 200, R"([{"jsonrpc":"2.0","id":1,"result":{}}])"},
      {"[" + kPing + "," + kNotification + R"(,{"jsonrpc":"2.0","id":"b","method":"x/y"}])", 200,
       R"([{"jsonrpc":"2.0","id":1,"result":{}},)"
       R"({"jsonrpc":"2.0","id":"b","error":{"code":-32601,"message":"Method not found: x/y"}}])"},
      // Malformed members get their own error; the batch itself is fine.
      {"[" + kPing + ",7]", 200,
       R"([{"jsonrpc":"2.0","id":1,"result":{}},)"
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}}])"},
      {"[" + kNotification + "," + kNotification + "]", 202, ""},
      {"[]", 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const HttpResponse r = s.post("/mcp", c.body);
    EXPECT_EQ(r.status, c.status);
    // A reply with a body ends in one newline; the 202 for a batch of notifications has no body at
    // all, not even that newline.
    EXPECT_EQ(r.body, c.reply.empty() ? "" : c.reply + "\n");
  }
}

TEST(McpProtocolE2E, BatchedToolCallsRunInOrder) {
  Server s;
  const std::string create =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"memory_create",)"
      R"("arguments":{"name":"n","content":"batched"}}})";
  const std::string read =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"memory_read",)"
      R"("arguments":{"name":"n"}}})";
  // The read can find the memory only if the create before it in the same batch has finished.
  const HttpResponse r = s.post("/mcp", "[" + create + "," + read + "]");
  EXPECT_EQ(r.status, 200);
  // The tool's JSON result travels as text inside a JSON string, so its quotes appear escaped in
  // the raw body.
  EXPECT_NE(r.body.find(R"(\"content\":\"batched\")"), std::string::npos) << r.body;
  EXPECT_EQ(readFile(s.path("n.md")), "---\n---\n\nbatched");
}

TEST(McpProtocolE2E, IdsComeBackExactlyAsSent) {
  Server s;
  for (const std::string id : {"1e400", "12345678901234567890", "-0", "1.50", "\"x\\u0041\""}) {
    SCOPED_TRACE(id);
    const HttpResponse r =
        s.post("/mcp", R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})");
    EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","id":)" + (id[0] == '"' ? "\"xA\"" : id) +
                          R"(,"result":{}})"
                          "\n");
  }
}

TEST(McpProtocolE2E, ProtocolVersionHeaderIsChecked) {
  Server s;
  const struct {
    std::string version;  // "" sends no header
    int status;
  } cases[] = {
      {"", 200},           {"2025-11-25", 200}, {"2025-06-18", 200}, {"2025-03-26", 200},
      {"2024-11-05", 200}, {"2099-01-01", 400}, {"garbage", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.version.empty()) headers.emplace_back("MCP-Protocol-Version", c.version);
    const HttpResponse r = s.request("POST", "/mcp", kPing, headers);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 400) {
      EXPECT_NE(r.body.find(R"("code":-32022)"), std::string::npos) << r.body;
      // The refusal has to repeat the version that was asked for and, below, name one that would
      // be accepted.
      EXPECT_NE(r.body.find(R"("requested":")" + c.version + "\""), std::string::npos) << r.body;
      EXPECT_NE(r.body.find("2025-06-18"), std::string::npos) << r.body;
    }
  }
}

}  // namespace
}  // namespace e2e
