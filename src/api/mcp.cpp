// JSON-RPC 2.0 framing of /mcp and the MCP methods other than the tools,
// resources and prompts.
//
// One endpoint serves two eras of the protocol. The handshake era
// (2024-11-05 to 2025-11-25) opens with `initialize`, which is answered with
// the version the client asked for (the newest we speak when we lack it);
// later requests may name it in MCP-Protocol-Version, and a request without
// that header speaks 2025-03-26. The stateless era (2026-07-28) has no
// handshake: each request names its version in params._meta and in the
// MCP-Protocol-Version header, and its method (and, for tools/call,
// resources/read and prompts/get, its name) in the Mcp-Method and Mcp-Name
// headers, which must agree with the body; its results carry resultType.
//
// A request is answered 200 with its JSON-RPC response; a notification, or a
// response the client sends back, 202 with no body. A batch (an array of
// messages), which only 2025-03-26 and 2024-11-05 have, gets the array of
// the responses its requests need, within a bound on its messages and on the
// size of that array. A body that is not JSON (-32700) or not a valid
// message (-32600) is answered 400 with an error whose id is the request's
// when it could be read, else null. The service keeps no session: every
// method may be called at any time and no Mcp-Session-Id is issued.
#include "api/mcp.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "api/handlers.h"
#include "api/reply.h"
#include "base/json.h"
#include "base/text.h"
#include "memory/filter.h"

#ifndef TOLMERE_VERSION
#define TOLMERE_VERSION "0.0.0"
#endif

namespace tolmere {

namespace {

using Kind = JsonValue::Kind;

// Newest first. The handshake era's first is the answer to an initialize
// asking for a version we lack.
constexpr std::string_view kStatelessVersions[] = {"2026-07-28"};
constexpr std::string_view kHandshakeVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                   "2024-11-05"};
// What a request without MCP-Protocol-Version speaks.
constexpr std::string_view kVersionWithoutHeader = "2025-03-26";

constexpr std::string_view kMetaVersion = "io.modelcontextprotocol/protocolVersion";
constexpr std::string_view kMetaServerInfo = "io.modelcontextprotocol/serverInfo";
constexpr std::string_view kMetaClientInfo = "io.modelcontextprotocol/clientInfo";

// A client's name and version recorded in a memory are cut past this size.
constexpr size_t kMaxSourceBytes = 200;

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = kMcpInvalidParams;
constexpr int kInternalError = kMcpInternalError;
constexpr int kHeaderMismatch = -32020;
constexpr int kUnsupportedVersion = -32022;

// A batch runs at most this many messages, and stops once the responses
// built exceed this size; either way it is answered with one error.
constexpr size_t kMaxBatchMessages = 100;
constexpr size_t kMaxBatchReplyBytes = 16 << 20;

// The persona's text in the handshake's instructions is cut (at a
// character) past this size.
constexpr size_t kPersonaCap = 8192;

constexpr std::string_view kInstructions =
    "Tolmere is the user's one memory, shared by all their AI tools. At the start of a task read "
    "the persona (soul_read) and search for memories on the subject; before saving a memory check "
    "memory_similar and prefer updating an existing one; when you finish a task, record it with "
    "task_log.";

using Outcome = McpOutcome;

Outcome ok(std::string result) { return mcpResult(std::move(result)); }
Outcome fail(int code, std::string message) { return mcpError(code, std::move(message)); }

bool contains(const auto& list, std::string_view v) {
  return std::find(std::begin(list), std::end(list), v) != std::end(list);
}

bool isStatelessVersion(std::string_view v) { return contains(kStatelessVersions, v); }
bool isKnownVersion(std::string_view v) {
  return isStatelessVersion(v) || contains(kHandshakeVersions, v);
}

JsonValue emptyObject() {
  JsonValue v;
  v.kind = Kind::Object;
  return v;
}

// The usage guidance, then the body of SOUL.md as it is now (the default
// persona while there is none), cut past kPersonaCap with a note saying so.
// Giving it to a client is not journaled: no tool asked for it.
std::string instructions(MemoryServer& server) {
  std::string out(kInstructions);
  Result<Persona> soul = server.readPersona(false);
  if (!soul) return out;
  std::string persona = std::move(soul->memory.content);
  while (!persona.empty() && (persona.back() == '\n' || persona.back() == ' ')) persona.pop_back();
  if (persona.empty()) return out;
  out += "\n\nThe user's persona (SOUL.md), which applies to all your work with them:\n\n";
  if (const size_t size = persona.size(); size > kPersonaCap) {
    size_t cut = kPersonaCap;
    while (cut > 0 && (static_cast<unsigned char>(persona[cut]) & 0xC0) == 0x80) --cut;
    persona.resize(cut);
    persona += "\n\n[The persona is cut here, after " + std::to_string(cut) + " of its " +
               std::to_string(size) + " bytes; read all of it with soul_read.]";
  }
  out += persona;
  return out;
}

// Every protocol version the service speaks, stateless ones first.
void writeSupportedVersions(JsonWriter& w) {
  w.beginArray();
  for (const std::string_view v : kStatelessVersions) w.string(v);
  for (const std::string_view v : kHandshakeVersions) w.string(v);
  w.endArray();
}

void writeServerInfo(JsonWriter& w) {
  w.beginObject();
  w.member("name", "tolmere");
  w.member("title", "Tolmere");
  w.member("version", TOLMERE_VERSION);
  w.endObject();
}

void writeCapabilities(JsonWriter& w) {
  w.beginObject();
  for (const std::string_view capability : {"tools", "resources", "prompts"}) {
    w.key(capability);
    w.beginObject();
    w.endObject();
  }
  w.endObject();
}

Outcome initialize(MemoryServer& server, const JsonValue& params, const McpContext&) {
  std::string_view version = kHandshakeVersions[0];
  if (const JsonValue* asked = jsonMember(params, "protocolVersion")) {
    for (const std::string_view v : kHandshakeVersions) {
      if (asked->kind == Kind::String && asked->string == v) version = v;
    }
  }
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.member("protocolVersion", version);
  w.key("capabilities");
  writeCapabilities(w);
  w.key("serverInfo");
  writeServerInfo(w);
  w.member("instructions", instructions(server));
  w.endObject();
  return ok(std::move(out));
}

// The stateless era's self-description; resultType, serverInfo and the
// caching members are added like those of every result of that era.
Outcome discover(MemoryServer& server, const JsonValue&, const McpContext&) {
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.key("supportedVersions");
  writeSupportedVersions(w);
  w.key("capabilities");
  writeCapabilities(w);
  w.member("instructions", instructions(server));
  w.endObject();
  return ok(std::move(out));
}

Outcome ping(MemoryServer&, const JsonValue&, const McpContext&) { return ok("{}"); }

void writeTool(JsonWriter& w, const McpTool& t) {
  w.beginObject();
  w.member("name", t.name);
  w.member("title", t.title);
  w.member("description", t.description);
  w.key("inputSchema");
  writeInputSchema(w, t);
  w.key("outputSchema");
  w.raw(t.outputSchema);
  w.key("annotations");
  w.beginObject();
  w.member("title", t.title);
  w.key("readOnlyHint");
  w.boolean(t.readOnly);
  w.key("destructiveHint");
  w.boolean(t.destructive);
  w.key("idempotentHint");
  w.boolean(t.idempotent);
  w.key("openWorldHint");
  w.boolean(false);
  w.endObject();
  w.endObject();
}

Outcome listTools(MemoryServer&, const JsonValue&, const McpContext&) {
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.key("tools");
  w.beginArray();
  for (const McpTool& t : mcpTools()) writeTool(w, t);
  w.endArray();
  w.endObject();
  return ok(std::move(out));
}

// An unknown tool or a malformed call is a protocol error; arguments that do
// not fit the schema are a failed tool result, which the model sees and can
// correct. A result that is JSON comes as text and as structuredContent.
Outcome callTool(MemoryServer& server, const JsonValue& params, const McpContext& context) {
  const JsonValue* name = jsonMember(params, "name");
  if (!name || name->kind != Kind::String) return fail(kInvalidParams, "Tool name required");
  const McpTool* tool = findMcpTool(name->string);
  if (!tool) return fail(kInvalidParams, "Unknown tool: " + name->string);
  static const JsonValue kNoArguments = emptyObject();
  const JsonValue* arguments = jsonMember(params, "arguments");
  if (!arguments) arguments = &kNoArguments;
  if (arguments->kind != Kind::Object)
    return fail(kInvalidParams, "Tool arguments must be an object");

  const McpArgs args(*arguments, context);
  McpToolResult result;
  if (std::string problem = checkMcpArguments(*tool, args); !problem.empty()) {
    result = {std::move(problem), true, false};
  } else {
    result = tool->call(server, args);
  }
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.key("content");
  w.beginArray();
  w.beginObject();
  w.member("type", "text");
  w.member("text", result.text);
  w.endObject();
  w.endArray();
  if (result.json) {
    w.key("structuredContent");
    w.raw(result.text);
  }
  w.key("isError");
  w.boolean(result.isError);
  w.endObject();
  return ok(std::move(out));
}

using Method = Outcome (*)(MemoryServer&, const JsonValue&, const McpContext&);

struct MethodEntry {
  std::string_view name;
  Method method;
};

constexpr MethodEntry kHandshakeMethods[] = {
    {"initialize", initialize},
    {"ping", ping},
    {"tools/list", listTools},
    {"tools/call", callTool},
    {"resources/list", listMcpResources},
    {"resources/templates/list", listMcpResourceTemplates},
    {"resources/read", readMcpResource},
    {"prompts/list", listMcpPrompts},
    {"prompts/get", getMcpPrompt},
};

// The stateless era has no initialize and no ping.
constexpr MethodEntry kStatelessMethods[] = {
    {"server/discover", discover},
    {"tools/list", listTools},
    {"tools/call", callTool},
    {"resources/list", listMcpResources},
    {"resources/templates/list", listMcpResourceTemplates},
    {"resources/read", readMcpResource},
    {"prompts/list", listMcpPrompts},
    {"prompts/get", getMcpPrompt},
};

// How long a client may keep a stateless result, in milliseconds; nullopt
// for results that are not cached. Lists fixed in this binary keep an hour;
// what holds the person's memories or persona is private and kept for none.
std::optional<long> cacheTtl(std::string_view method) {
  if (method == "tools/list" || method == "prompts/list" || method == "resources/templates/list")
    return 3'600'000;
  if (method == "server/discover" || method == "resources/list" || method == "resources/read")
    return 0;
  return std::nullopt;
}

// A stateless result: the method's result object with resultType, the
// caching hints where the method has them and serverInfo in _meta put first.
std::string statelessResult(std::string_view method, std::string_view result) {
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.member("resultType", "complete");
  if (const auto ttl = cacheTtl(method)) {
    w.key("ttlMs");
    w.number(static_cast<double>(*ttl));
    w.member("cacheScope", "private");
  }
  w.key("_meta");
  w.beginObject();
  w.key(kMetaServerInfo);
  writeServerInfo(w);
  w.endObject();
  w.rawMembers(result);  // result is one JSON object: its members follow ours
  w.endObject();
  return out;
}

// One JSON-RPC response object; a null id pointer writes "id":null.
std::string rpcResponse(const JsonValue* id, const Outcome& o) {
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.member("jsonrpc", "2.0");
  w.key("id");
  if (id) {
    writeJsonValue(w, *id);
  } else {
    w.null();
  }
  if (o.code == 0) {
    w.key("result");
    w.raw(o.result);
  } else {
    w.key("error");
    w.beginObject();
    w.key("code");
    w.number(o.code);
    w.member("message", o.message);
    if (!o.data.empty()) {
      w.key("data");
      w.raw(o.data);
    }
    w.endObject();
  }
  w.endObject();
  return out;
}

// The answer to one message: the response text, or nothing for a
// notification or a client's response; `status` is the HTTP status of a lone
// such message (400 when the message itself was malformed).
struct Answer {
  std::optional<std::string> response;
  int status = 200;
};

bool isValidId(const JsonValue& id) { return id.kind == Kind::String || id.kind == Kind::Number; }

// A message read as JSON-RPC: `invalid` when it is none; a request has an
// id, a notification or a response has none.
struct Message {
  const JsonValue* id = nullptr;
  const JsonValue* method = nullptr;
  const JsonValue* params = nullptr;
  bool invalid = false;
  bool needsAnswer = false;
};

Message readMessage(const JsonValue& message) {
  static const JsonValue kNoParams = emptyObject();
  Message m;
  if (message.kind != Kind::Object) {
    m.invalid = true;
    return m;
  }
  bool hasId = false;
  for (const auto& member : message.members) hasId = hasId || member.first == "id";
  m.id = jsonMember(message, "id");
  if (m.id && !isValidId(*m.id)) m.id = nullptr;
  const JsonValue* version = jsonMember(message, "jsonrpc");
  m.method = jsonMember(message, "method");
  const bool isResponse =
      !m.method && (jsonMember(message, "result") || jsonMember(message, "error"));
  if (!version || version->kind != Kind::String || version->string != "2.0" ||
      (!isResponse && (!m.method || m.method->kind != Kind::String)) ||
      (hasId && !m.id && !isResponse)) {
    m.invalid = true;
    return m;
  }
  // Notifications need no answer, and we send no requests whose responses
  // could come back; a request method sent as a notification is not run.
  m.needsAnswer = hasId && !isResponse;
  m.params = jsonMember(message, "params");
  if (!m.params) m.params = &kNoParams;
  return m;
}

// A client name as a frontmatter value: control characters as spaces,
// trimmed, at most kMaxSourceBytes (cut at a character).
std::string sourceText(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    out.push_back(u < 0x20 || u == 0x7F ? ' ' : c);
  }
  out = std::string(trimSpace(out));
  if (out.size() > kMaxSourceBytes) {
    size_t cut = kMaxSourceBytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return std::string(trimSpace(out));
}

// "name/version" of a clientInfo object ("name" alone without a version);
// "" when it names no client.
std::string clientName(const JsonValue& info) {
  const JsonValue* name = jsonMember(info, "name");
  if (!name || name->kind != Kind::String || name->string.empty()) return "";
  const JsonValue* version = jsonMember(info, "version");
  if (!version || version->kind != Kind::String || version->string.empty()) {
    return sourceText(name->string);
  }
  return sourceText(name->string + "/" + version->string);
}

// The context of one message: the request's, with the client the message
// names in params._meta when it names one.
McpContext withClientInfo(const McpContext& context, const JsonValue& params) {
  const JsonValue* meta = jsonMember(params, "_meta");
  const JsonValue* info = meta ? jsonMember(*meta, kMetaClientInfo) : nullptr;
  const std::string client = info ? clientName(*info) : "";
  if (client.empty()) return context;
  McpContext c = context;
  c.source = client;
  return c;
}

// Runs the method of a request read by readMessage from one of the tables.
// A method it lacks is answered with `missingStatus`.
template <size_t N>
Answer runMethod(MemoryServer& server, const McpContext& context, const Message& m,
                 const MethodEntry (&methods)[N], bool stateless) {
  for (const MethodEntry& entry : methods) {
    if (entry.name != m.method->string) continue;
    if (m.params->kind != Kind::Object) {
      return {rpcResponse(m.id, fail(kInvalidParams, "params must be an object"))};
    }
    Outcome o;
    try {
      o = entry.method(server, *m.params, withClientInfo(context, *m.params));
    } catch (const std::exception&) {
      o = fail(kInternalError, "Internal error");
    }
    if (stateless) {
      // The stateless era reports a missing resource as invalid params.
      if (o.code == kMcpResourceNotFound) o.code = kInvalidParams;
      if (o.code == 0) o.result = statelessResult(entry.name, o.result);
    }
    return {rpcResponse(m.id, o)};
  }
  return {rpcResponse(m.id, fail(kMethodNotFound, "Method not found: " + m.method->string)),
          stateless ? 404 : 200};
}

Answer answerMessage(MemoryServer& server, const McpContext& context, const JsonValue& message) {
  const Message m = readMessage(message);
  if (m.invalid) return {rpcResponse(m.id, fail(kInvalidRequest, "Invalid Request")), 400};
  if (!m.needsAnswer) return {};
  return runMethod(server, context, m, kHandshakeMethods, false);
}

Response accepted() {
  Response r;
  r.status = 202;
  return r;
}

Response errorResponse(const JsonValue* id, const Outcome& o, int status) {
  return jsonReply(rpcResponse(id, o), status);
}

// A batch is answered with the array of its responses, in order; a batch of
// notifications only, with 202 like a single one. An empty batch is an
// invalid request; so is one past the bounds, whose messages past the bound
// are not run.
Response answerBatch(MemoryServer& server, const McpContext& context, const JsonValue& batch) {
  if (batch.items.empty())
    return errorResponse(nullptr, fail(kInvalidRequest, "Invalid Request"), 400);
  if (batch.items.size() > kMaxBatchMessages) {
    return errorResponse(
        nullptr,
        fail(kInvalidRequest, "Batch of " + std::to_string(batch.items.size()) +
                                  " messages refused: at most " +
                                  std::to_string(kMaxBatchMessages) + " are run in one batch"),
        400);
  }
  std::string out;
  JsonWriter w(out);
  w.beginArray();
  bool any = false;
  size_t run = 0;
  for (const JsonValue& message : batch.items) {
    Answer a = answerMessage(server, context, message);
    ++run;
    if (!a.response) continue;
    w.raw(*a.response);
    any = true;
    if (out.size() > kMaxBatchReplyBytes && run < batch.items.size()) {
      return errorResponse(
          nullptr,
          fail(kInvalidRequest, "Batch stopped: its responses exceeded " +
                                    std::to_string(kMaxBatchReplyBytes) + " bytes after message " +
                                    std::to_string(run) + " of " +
                                    std::to_string(batch.items.size()) +
                                    "; the rest were not run. Send fewer requests at a time."),
          400);
    }
  }
  if (!any) return accepted();
  w.endArray();
  if (out.size() > kMaxBatchReplyBytes) {
    return errorResponse(nullptr,
                         fail(kInvalidRequest, "Batch refused: its responses exceed " +
                                                   std::to_string(kMaxBatchReplyBytes) +
                                                   " bytes. Send fewer requests at a time."),
                         400);
  }
  return jsonReply(std::move(out));
}

// The handshake era: `version` is the one the request names (or implies).
Response answerHandshake(MemoryServer& server, const McpContext& context, const JsonValue& body,
                         std::string_view version) {
  if (body.kind == Kind::Array) {
    if (version == "2025-03-26" || version == "2024-11-05") {
      return answerBatch(server, context, body);
    }
    return errorResponse(
        nullptr,
        fail(kInvalidRequest, "Batches are not supported in protocol version " +
                                  std::string(version) + "; send one message per request"),
        400);
  }
  Answer a = answerMessage(server, context, body);
  if (!a.response) return accepted();
  return jsonReply(std::move(*a.response), a.status);
}

// The id of a message, when it has a valid one (for errors raised before
// the message is read as a whole).
const JsonValue* messageId(const JsonValue& body) {
  const JsonValue* id = jsonMember(body, "id");
  return id && isValidId(*id) ? id : nullptr;
}

// The version a message names in params._meta, or nullptr.
const JsonValue* metaVersion(const JsonValue& body) {
  const JsonValue* params = jsonMember(body, "params");
  const JsonValue* meta = params ? jsonMember(*params, "_meta") : nullptr;
  return meta ? jsonMember(*meta, kMetaVersion) : nullptr;
}

Response unsupportedVersion(const JsonValue* id, std::string_view requested) {
  std::string data;
  JsonWriter w(data);
  w.beginObject();
  w.key("supported");
  writeSupportedVersions(w);
  w.member("requested", requested);
  w.endObject();
  Outcome o = fail(kUnsupportedVersion, "Unsupported protocol version: " + std::string(requested));
  o.data = std::move(data);
  return errorResponse(id, o, 400);
}

Response headerMismatch(const JsonValue* id, std::string message) {
  return errorResponse(id, fail(kHeaderMismatch, "Header mismatch: " + std::move(message)), 400);
}

// A header value as sent, or decoded from the "=?base64?...?=" form;
// nullopt when that form holds no valid base64.
std::optional<std::string> headerText(std::string_view v) {
  constexpr std::string_view kOpen = "=?base64?";
  constexpr std::string_view kClose = "?=";
  if (!v.starts_with(kOpen) || !v.ends_with(kClose) || v.size() < kOpen.size() + kClose.size())
    return std::string(v);
  v = v.substr(kOpen.size(), v.size() - kOpen.size() - kClose.size());
  std::string out;
  unsigned bits = 0;
  int count = 0;
  size_t pad = 0;
  for (const char c : v) {
    int d = -1;
    if (c >= 'A' && c <= 'Z') d = c - 'A';
    if (c >= 'a' && c <= 'z') d = c - 'a' + 26;
    if (c >= '0' && c <= '9') d = c - '0' + 52;
    if (c == '+') d = 62;
    if (c == '/') d = 63;
    if (c == '=') {
      ++pad;
      continue;
    }
    if (d < 0 || pad > 0) return std::nullopt;
    bits = (bits << 6) | static_cast<unsigned>(d);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  if (pad > 2 || (v.size() % 4) != 0) return std::nullopt;
  return out;
}

// The stateless era: one request per POST, whose headers must agree with
// its body.
Response answerStateless(MemoryServer& server, const McpContext& context, const Request& r,
                         const JsonValue& body) {
  if (body.kind == Kind::Array) {
    return errorResponse(nullptr,
                         fail(kInvalidRequest, "Batches are not supported in protocol version " +
                                                   std::string(kStatelessVersions[0]) +
                                                   "; send one message per request"),
                         400);
  }
  const Message m = readMessage(body);
  if (m.invalid) return errorResponse(m.id, fail(kInvalidRequest, "Invalid Request"), 400);
  if (!m.needsAnswer) return accepted();

  const auto header = r.header("MCP-Protocol-Version");
  const JsonValue* version = metaVersion(body);
  const std::string bodyVersion = version && version->kind == Kind::String ? version->string : "";
  if (!header) return headerMismatch(m.id, "the MCP-Protocol-Version header is missing");
  if (*header != bodyVersion) {
    return headerMismatch(m.id, "MCP-Protocol-Version header value '" + std::string(*header) +
                                    "' does not match body value '" + bodyVersion + "'");
  }
  if (!isStatelessVersion(bodyVersion)) return unsupportedVersion(m.id, bodyVersion);

  const std::string& method = m.method->string;
  const auto methodHeader = r.header("Mcp-Method");
  if (!methodHeader) return headerMismatch(m.id, "the Mcp-Method header is missing");
  if (*methodHeader != method) {
    return headerMismatch(m.id, "Mcp-Method header value '" + std::string(*methodHeader) +
                                    "' does not match body value '" + method + "'");
  }
  const std::string_view nameKey = method == "resources/read" ? "uri" : "name";
  if (method == "tools/call" || method == "prompts/get" || method == "resources/read") {
    const JsonValue* name = jsonMember(*m.params, nameKey);
    const std::string bodyName = name && name->kind == Kind::String ? name->string : "";
    const auto nameHeader = r.header("Mcp-Name");
    if (!nameHeader) return headerMismatch(m.id, "the Mcp-Name header is missing");
    const std::optional<std::string> sent = headerText(*nameHeader);
    if (!sent) return headerMismatch(m.id, "the Mcp-Name header holds invalid base64");
    if (*sent != bodyName) {
      return headerMismatch(m.id, "Mcp-Name header value '" + *sent +
                                      "' does not match body value '" + bodyName + "'");
    }
  }
  Answer a = runMethod(server, context, m, kStatelessMethods, true);
  return jsonReply(std::move(*a.response), a.status);
}

// The project and client a request names (McpContext); nullopt when the
// project cannot be a frontmatter value.
std::optional<McpContext> requestContext(const Request& r) {
  McpContext c;
  if (auto project = findQueryParam(r.rawQuery, "project")) {
    c.project = std::move(*project);
  } else if (const auto header = r.header("X-Tolmere-Project")) {
    c.project = headerText(*header).value_or("\n");
  }
  if (!c.project.empty() && !isLabelValue(c.project, false)) return std::nullopt;
  if (const auto client = r.header("X-Tolmere-Client")) {
    c.source = sourceText(headerText(*client).value_or(""));
  }
  if (c.source.empty()) {
    if (const auto agent = r.header("User-Agent")) c.source = sourceText(*agent);
  }
  return c;
}

}  // namespace

Response handleMcp(MemoryServer& s, const Request& r) {
  if (r.method != "POST") {
    Response reply = errorReply("Method not allowed", 405);
    reply.headers.emplace_back("Allow", "POST");
    return reply;
  }
  const auto body = parseJson(r.body, false);
  const auto header = r.header("MCP-Protocol-Version");
  if (header && !isKnownVersion(*header)) {
    return unsupportedVersion(body ? messageId(*body) : nullptr, *header);
  }
  if (!body) return errorResponse(nullptr, fail(kParseError, "Parse error"), 400);
  const std::optional<McpContext> context = requestContext(r);
  if (!context) return errorReply("Invalid parameter 'project'", 400);
  // A request is of the stateless era when it names such a version in its
  // header or in its _meta.
  if ((header && isStatelessVersion(*header)) || metaVersion(*body)) {
    return answerStateless(s, *context, r, *body);
  }
  return answerHandshake(s, *context, *body, header ? *header : kVersionWithoutHeader);
}

const JsonValue* jsonMember(const JsonValue& v, std::string_view key) {
  if (v.kind != Kind::Object) return nullptr;
  for (auto it = v.members.rbegin(); it != v.members.rend(); ++it) {
    if (it->first == key) return it->second.kind == Kind::Null ? nullptr : &it->second;
  }
  return nullptr;
}

}  // namespace tolmere
