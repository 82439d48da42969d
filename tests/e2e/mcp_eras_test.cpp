// The two protocol eras on /mcp: the stateless one (per-request _meta and
// headers, server/discover), batches and their bounds in the handshake era,
// resource cursors, and the persona in both handshakes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "checks.h"
#include "harness.h"
#include "json_path.h"

namespace e2e {
namespace {

using Kind = JsonValue::Kind;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The version that the helpers below put in both the body and the headers unless a case asks for
// another.
constexpr const char* kModern = "2026-07-28";

// A stateless request: params with the client's _meta added.
std::string statelessBody(const std::string& id, const std::string& method,
                          const std::string& params = "", const std::string& version = kModern) {
  // The version is repeated here and in the headers, and the two must agree; tests pass different
  // values to each helper to provoke a mismatch.
  const std::string meta =
      R"("_meta":{"io.modelcontextprotocol/protocolVersion":")" + version +
      R"(","io.modelcontextprotocol/clientInfo":{"name":"test","version":"1"},)"
      R"("io.modelcontextprotocol/clientCapabilities":{}})";
  // The id and params go in as raw JSON: 1 gives a number, a quoted "d" gives a string, and params
  // are members without their outer braces. The comma is added only when there are params, so that
  // _meta can stand alone.
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + R"(","params":{)" + params +
         (params.empty() ? "" : ",") + meta + "}}";
}

// The headers a conforming client sends with it.
Headers statelessHeaders(const std::string& method, const std::string& name = "",
                         const std::string& version = kModern) {
  // The version goes first because the error test reads it back as headers[0]. An empty name
  // leaves out Mcp-Name altogether, which is how the case for a missing one is made.
  Headers h = {{"MCP-Protocol-Version", version}, {"Mcp-Method", method}};
  if (!name.empty()) h.emplace_back("Mcp-Name", name);
  return h;
}

HttpResponse postMcp(Server& s, const std::string& body, const Headers& headers = {}) {
  return s.request("POST", "/mcp", body, headers);
}

// Has no newline at the end, so it can be compared with the very end of the instructions.
const std::string kSoulBody = "# Soul\n\nI like short answers.";

// Replaces the file directly on disk, not through the service, so a test that calls it also checks
// that the service notices outside changes.
void writeSoul(Server& s, const std::string& body) {
  writeFile(s.path("SOUL.md"), "---\ndescription: Persona\ntype: soul\n---\n\n" + body);
}

TEST(McpStatelessE2E, DiscoverDescribesBothErasAndThePersona) {
  Server s;
  writeSoul(s, kSoulBody);
  const HttpResponse r =
      postMcp(s, statelessBody("\"d\"", "server/discover"), statelessHeaders("server/discover"));
  ASSERT_EQ(r.status, 200) << r.body;
  const JsonValue v = parse(r.body);
  EXPECT_EQ(at(v, "id").string, "d");
  EXPECT_EQ(at(v, "result.resultType").string, "complete");
  std::vector<std::string> versions;
  for (const JsonValue& item : at(v, "result.supportedVersions").items) {
    versions.push_back(item.string);
  }
  // Compared as a whole list, so the order counts too: newest first, with the stateless version
  // ahead of the four handshake ones.
  EXPECT_EQ(versions, (std::vector<std::string>{"2026-07-28", "2025-11-25", "2025-06-18",
                                                "2025-03-26", "2024-11-05"}));
  EXPECT_EQ(at(v, "result.capabilities.tools").kind, Kind::Object);
  // The key contains dots, which separate the steps in the paths given to at(), so the members are
  // searched one by one instead.
  bool named = false;
  for (const auto& [key, value] : at(v, "result._meta").members) {
    named = named ||
            (key == "io.modelcontextprotocol/serverInfo" && at(value, "name").string == "tolmere");
  }
  EXPECT_TRUE(named) << r.body;
  EXPECT_EQ(at(v, "result.ttlMs").kind, Kind::Number);
  EXPECT_EQ(at(v, "result.cacheScope").string, "private");
  const std::string instructions = at(v, "result.instructions").string;
  // Start and end are checked apart: the general guidance comes first and the persona closes the
  // text.
  EXPECT_TRUE(instructions.starts_with("Tolmere is the user's one memory")) << instructions;
  EXPECT_TRUE(instructions.ends_with(kSoulBody)) << instructions;
}

TEST(McpStatelessE2E, RequestsRunWithTheirHeadersAndCarryResultType) {
  Server s;
  const struct {
    // The rows run in order against one server and depend on it: the create makes the memory n
    // that the later resource read and memory_read fetch. The name is the Mcp-Name header value,
    // left empty for methods that send none.
    std::string method, params, name, want;  // want: a path that must be present
  } cases[] = {
      {"tools/list", "", "", "result.tools.0.outputSchema.type"},
      {"tools/call", R"("name":"memory_create","arguments":{"name":"n","content":"c"})",
       "memory_create", "result.structuredContent.etag"},
      {"resources/read", R"("uri":"tolmere://memory/n")", "tolmere://memory/n",
       "result.contents.0.text"},
      {"resources/list", "", "", "result.resources.0.uri"},
      {"resources/templates/list", "", "", "result.resourceTemplates.0.uriTemplate"},
      {"prompts/list", "", "", "result.prompts.0.name"},
      {"prompts/get", R"("name":"persona")", "persona", "result.messages.0.content.text"},
      // A name a header cannot carry as it is comes base64-encoded.
      {"tools/call", R"("name":"memory_read","arguments":{"name":"n"})",
       "=?base64?bWVtb3J5X3JlYWQ=?=", "result.structuredContent.content"},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params);
    const HttpResponse r = postMcp(s, statelessBody(std::to_string(++id), c.method, c.params),
                                   statelessHeaders(c.method, c.name));
    EXPECT_EQ(r.status, 200) << r.body;
    const JsonValue v = parse(r.body);
    EXPECT_EQ(at(v, "result.resultType").string, "complete") << r.body;
    // A path that doesn't exist reads as Null, so this proves the value is there without fixing
    // what it is.
    EXPECT_NE(at(v, c.want).kind, Kind::Null) << r.body;
    // Each stateless request stands alone, so the server must not hand out a session.
    EXPECT_FALSE(r.hasHeader("Mcp-Session-Id"));
  }
}

TEST(McpStatelessE2E, EachErrorHasItsCodeAndStatus) {
  Server s;
  // Valid params shared by the Mcp-Name cases, so that the header is the only thing wrong in them.
  const std::string call = R"("name":"memory_list","arguments":{})";
  const struct {
    std::string what;
    std::string body;
    Headers headers;
    // Status and code are checked separately because they don't map one to one: several codes
    // share 400, and a missing resource is an error inside a 200 reply.
    int status;
    int code;
  } cases[] = {
      {"no version header",
       statelessBody("1", "tools/list"),
       {{"Mcp-Method", "tools/list"}},
       400,
       -32020},
      {"version header differs from _meta", statelessBody("1", "tools/list"),
       statelessHeaders("tools/list", "", "2025-11-25"), 400, -32020},
      {"version header without _meta", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
       statelessHeaders("tools/list"), 400, -32020},
      {"no Mcp-Method",
       statelessBody("1", "tools/list"),
       {{"MCP-Protocol-Version", kModern}},
       400,
       -32020},
      {"Mcp-Method differs", statelessBody("1", "tools/list"), statelessHeaders("prompts/list"),
       400, -32020},
      {"no Mcp-Name", statelessBody("1", "tools/call", call), statelessHeaders("tools/call"), 400,
       -32020},
      {"Mcp-Name differs", statelessBody("1", "tools/call", call),
       statelessHeaders("tools/call", "memory_delete"), 400, -32020},
      {"Mcp-Name bad base64", statelessBody("1", "tools/call", call),
       statelessHeaders("tools/call", "=?base64?!!?="), 400, -32020},
      {"unknown version in both", statelessBody("1", "tools/list", "", "2099-01-01"),
       statelessHeaders("tools/list", "", "2099-01-01"), 400, -32022},
      {"a handshake version in _meta", statelessBody("1", "tools/list", "", "2025-11-25"),
       statelessHeaders("tools/list", "", "2025-11-25"), 400, -32022},
      {"unknown method", statelessBody("1", "no/such"), statelessHeaders("no/such"), 404, -32601},
      {"ping was removed", statelessBody("1", "ping"), statelessHeaders("ping"), 404, -32601},
      {"no initialize", statelessBody("1", "initialize"), statelessHeaders("initialize"), 404,
       -32601},
      {"logging/setLevel was removed", statelessBody("1", "logging/setLevel", R"("level":"info")"),
       statelessHeaders("logging/setLevel"), 404, -32601},
      {"batches were removed", "[" + statelessBody("1", "tools/list") + "]",
       statelessHeaders("tools/list"), 400, -32600},
      {"missing resource", statelessBody("1", "resources/read", R"("uri":"tolmere://memory/x")"),
       statelessHeaders("resources/read", "tolmere://memory/x"), 200, -32602},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const HttpResponse r = postMcp(s, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    const JsonValue v = parse(r.body);
    EXPECT_EQ(at(v, "error.code").number, c.code) << r.body;
    // An unsupported version must be echoed back along with the versions that would work, the
    // stateless one first. The requested value is taken from the first header, which matches the
    // one in _meta in both of these cases.
    if (c.code == -32022) {
      EXPECT_EQ(at(v, "error.data.requested").string, c.headers[0].second);
      EXPECT_EQ(at(v, "error.data.supported.0").string, kModern);
    }
    // The batch case is left out because its body is an array and has no single id to return. All
    // the other bodies use id 1, and even a request refused for its headers must carry it back.
    if (c.code != -32600) {
      EXPECT_EQ(at(v, "id").number, 1) << r.body;
    }
  }
  // The handshake era keeps its own code for a missing resource.
  const HttpResponse legacy = postMcp(
      s,
      R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":"tolmere://memory/x"}})");
  // The same read without _meta or headers is handled as handshake traffic and gets -32002, where
  // the stateless case above gets -32602.
  EXPECT_EQ(at(parse(legacy.body), "error.code").number, -32002);
}

// The version header alone decides here, as the batch is the same in each case. With no header a
// batch is accepted, as it is for the two oldest revisions.
TEST(McpBatchE2E, OnlyTheEarlyRevisionsTakeBatches) {
  Server s;
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const struct {
    std::string version;  // "" sends no header
    int status;
  } cases[] = {{"", 200},
               {"2024-11-05", 200},
               {"2025-03-26", 200},
               {"2025-06-18", 400},
               {"2025-11-25", 400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    Headers h;
    if (!c.version.empty()) h.emplace_back("MCP-Protocol-Version", c.version);
    const HttpResponse r = postMcp(s, "[" + ping + "]", h);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 400) {
      // The refusal is a single error object, not an array of replies, and its text names the
      // version that was sent.
      EXPECT_EQ(at(parse(r.body), "error.code").number, -32600);
      EXPECT_NE(r.body.find("Batches are not supported in protocol version " + c.version),
                std::string::npos)
          << r.body;
    }
  }
}

// The name is inserted without escaping, so it must be plain text that needs none in JSON. It also
// becomes the file name the tests look for.
std::string createCall(int id, const std::string& name) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"memory_create","arguments":{"name":")" + name +
         R"(","content":"x"}}})";
}

TEST(McpBatchE2E, BatchesPastTheirBoundsRunNothingPastTheBound) {
  Server s;
  // Too many messages: none runs.
  std::string many = "[";
  // One message more than a batch may hold. Each would create its own file, m0.md to m100.md, so a
  // batch that ran even its first message would leave m0.md behind.
  for (int i = 0; i < 101; ++i) many += (i ? "," : "") + createCall(i, "m" + std::to_string(i));
  many += "]";
  HttpResponse r = postMcp(s, many);
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(at(parse(r.body), "error.code").number, -32600);
  EXPECT_FALSE(fileExists(s.path("m0.md")));

  // A reply past its size: the reads run until it is reached, the create
  // after them does not.
  writeFile(s.path("big.md"), "---\ndescription: big\n---\n\n" + std::string(1 << 20, 'a'));
  // Twelve reads of a body of 1,048,576 bytes would make a reply of more than 12 MB, so the limit
  // is reached before the last message.
  std::string reads = "[";
  for (int i = 0; i < 12; ++i) {
    reads +=
        R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
        R"(,"method":"tools/call","params":{"name":"memory_read","arguments":{"name":"big"}}},)";
  }
  // Each read ends with a comma, which this last call needs in front of it. Its file shows whether
  // anything ran after the limit.
  reads += createCall(99, "after") + "]";
  r = postMcp(s, reads);
  EXPECT_EQ(r.status, 400);
  // The results gathered so far are dropped and a short error is sent in their place; returning
  // them too would make the reply megabytes long.
  EXPECT_LT(r.body.size(), 1000u);
  EXPECT_NE(r.body.find("the rest were not run"), std::string::npos) << r.body;
  EXPECT_FALSE(fileExists(s.path("after.md")));

  // Within the bounds a batch runs whole.
  r = postMcp(s, "[" + createCall(1, "a") + "," + createCall(2, "b") + "]");
  // Shows that the refusals above come from the bounds and not from batches or creates as such.
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(fileExists(s.path("a.md")) && fileExists(s.path("b.md")));
}

// Pages hold 100 entries, and a cursor is the offset of the next page as a string. With 150 files
// and the seeded ones there are two pages, so "100" is the only cursor the service hands out here.
TEST(McpResourcesE2E, CursorsTheServiceNeverIssuedAreRefused) {
  Server s;
  for (int i = 0; i < 150; ++i) {
    writeFile(s.path("m" + std::to_string(i) + ".md"), "---\ndescription: d\n---\n\nx");
  }
  // The cursor is inserted as raw JSON, quotes included, so that a bare number can be tried as
  // well as strings.
  const auto list = [&](const std::string& cursor) {
    return parse(
        postMcp(s, R"({"jsonrpc":"2.0","id":1,"method":"resources/list","params":{"cursor":)" +
                       cursor + "}}")
            .body);
  };
  const JsonValue first =
      parse(postMcp(s, R"({"jsonrpc":"2.0","id":1,"method":"resources/list","params":{}})").body);
  EXPECT_EQ(at(first, "result.nextCursor").string, "100");
  const JsonValue second = list("\"100\"");
  // At least 51, because the seeded files add to the 50 of these that can't fit on the first page.
  EXPECT_GE(at(second, "result.resources").items.size(), 51u);  // with the seeded ones
  EXPECT_EQ(at(second, "result.nextCursor").kind, Kind::Null);
  // The largest values probe overflow: 18446744073709551600 plus a page of 100 wraps in 64 bits to
  // 84, which would look like a valid offset. Others are nearly right: 200 lies past the end, 50
  // is not a page boundary, 0100 has a leading zero, and the bare 100 is a number instead of a
  // string.
  for (const std::string bad :
       {"\"18446744073709551600\"", "\"18446744073709551615\"", "\"99999999999999999999\"",
        "\"200\"", "\"0\"", "\"0100\"", "\"50\"", "\"-100\"", "\"\"", "100", "\"x\""}) {
    SCOPED_TRACE(bad);
    const JsonValue v = list(bad);
    EXPECT_EQ(at(v, "error.code").number, -32602);
    EXPECT_EQ(at(v, "result").kind, Kind::Null);
  }
}

// Performs a complete initialize on each call, so two calls show whether the persona was read
// afresh.
std::string initializeInstructions(Server& s) {
  const HttpResponse r = postMcp(
      s,
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
      R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
  return at(parse(r.body), "result.instructions").string;
}

TEST(McpPersonaE2E, TheHandshakeGivesTheGuidanceThenThePersonaAsItIsNow) {
  Server s;
  // The default persona while SOUL.md is missing.
  std::filesystem::remove(s.path("SOUL.md"));
  // The file was removed after start-up, so the default has to come from the service itself.
  std::string text = initializeInstructions(s);
  EXPECT_TRUE(text.starts_with("Tolmere is the user's one memory")) << text;
  EXPECT_NE(text.find("The user's persona (SOUL.md)"), std::string::npos) << text;

  // Read again at each handshake.
  writeSoul(s, kSoulBody);
  // The blank line in front keeps the persona apart from the guidance, and the front matter is not
  // part of what follows it.
  EXPECT_TRUE(initializeInstructions(s).ends_with("\n\n" + kSoulBody));
  writeSoul(s, "# Soul\n\nCall me Ada.");
  EXPECT_TRUE(initializeInstructions(s).ends_with("Call me Ada."));

  // Cut at a whole character past 8192 bytes, saying so.
  std::string longBody;
  while (longBody.size() < 20000) longBody += "é";
  // Each é takes two bytes in UTF-8, so the loop stops at exactly 20000 bytes, the total named in
  // the note.
  writeSoul(s, longBody);
  text = initializeInstructions(s);
  const std::string note =
      "[The persona is cut here, after 8192 of its 20000 bytes; read all of it with soul_read.]";
  // Two whole characters right before the note show that the cut did not leave half of one, which
  // would make the text invalid UTF-8.
  EXPECT_TRUE(text.ends_with("éé\n\n" + note)) << text.substr(text.size() - 200);
  // Of the 9000 bytes, 8192 are persona, so guidance and note together have to fit in what
  // remains.
  EXPECT_LT(text.size(), 9000u);

  // Not journaled: no tool read it.
  for (const Entry& e : dayFileEntries(s)) EXPECT_NE(e.details, "Read soul file");
}

}  // namespace
}  // namespace e2e
