// JSON-RPC 2.0 framing of /mcp and the MCP methods other than the tools,
// resources and prompts.
//
// A request is answered 200 with its JSON-RPC response; a notification, or a
// response the client sends back, 202 with no body. A batch (an array of
// messages) gets the array of the responses its requests need. A body that
// is not JSON (-32700) or not a valid message (-32600) is answered 400 with
// an error whose id is the request's when it could be read, else null. The service keeps no
// session: every method may be called at any time and no Mcp-Session-Id is issued.
#include "api/mcp.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "api/reply.h"
#include "base/json.h"

#ifndef TOLMERE_VERSION
#define TOLMERE_VERSION "0.0.0"
#endif

namespace tolmere {

namespace {

using Kind = JsonValue::Kind;

// Newest first: the answer when the client asks for a version we lack.
constexpr std::string_view kProtocolVersions[] = {"2025-06-18", "2025-03-26", "2024-11-05"};

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = kMcpInvalidParams;
constexpr int kInternalError = kMcpInternalError;

constexpr std::string_view kInstructions =
    "Tolmere is the user's one memory, shared by all their AI tools. At the start of a task read "
    "the persona (soul_read) and search for memories on the subject; before saving a memory check "
    "memory_similar and prefer updating an existing one; when you finish a task, record it with "
    "task_log.";

using Outcome = McpOutcome;

Outcome ok(std::string result) { return {std::move(result), 0, ""}; }
Outcome fail(int code, std::string message) { return {"", code, std::move(message)}; }

JsonValue emptyObject() {
  JsonValue v;
  v.kind = Kind::Object;
  return v;
}

Outcome initialize(MemoryServer&, const JsonValue& params) {
  std::string_view version = kProtocolVersions[0];
  if (const JsonValue* asked = jsonMember(params, "protocolVersion")) {
    for (const std::string_view v : kProtocolVersions) {
      if (asked->kind == Kind::String && asked->string == v) version = v;
    }
  }
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.member("protocolVersion", version);
  w.key("capabilities");
  w.beginObject();
  for (const std::string_view capability : {"tools", "resources", "prompts"}) {
    w.key(capability);
    w.beginObject();
    w.endObject();
  }
  w.endObject();
  w.key("serverInfo");
  w.beginObject();
  w.member("name", "tolmere");
  w.member("title", "Tolmere");
  w.member("version", TOLMERE_VERSION);
  w.endObject();
  w.member("instructions", kInstructions);
  w.endObject();
  return ok(std::move(out));
}

Outcome ping(MemoryServer&, const JsonValue&) { return ok("{}"); }

void writeTool(JsonWriter& w, const McpTool& t) {
  w.beginObject();
  w.member("name", t.name);
  w.member("title", t.title);
  w.member("description", t.description);
  w.key("inputSchema");
  writeInputSchema(w, t);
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

Outcome listTools(MemoryServer&, const JsonValue&) {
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
// correct.
Outcome callTool(MemoryServer& server, const JsonValue& params) {
  const JsonValue* name = jsonMember(params, "name");
  if (!name || name->kind != Kind::String) return fail(kInvalidParams, "Tool name required");
  const McpTool* tool = findMcpTool(name->string);
  if (!tool) return fail(kInvalidParams, "Unknown tool: " + name->string);
  static const JsonValue kNoArguments = emptyObject();
  const JsonValue* arguments = jsonMember(params, "arguments");
  if (!arguments) arguments = &kNoArguments;
  if (arguments->kind != Kind::Object)
    return fail(kInvalidParams, "Tool arguments must be an object");

  const McpArgs args(*arguments);
  McpToolResult result;
  if (std::string problem = checkMcpArguments(*tool, args); !problem.empty()) {
    result = {std::move(problem), true};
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
  w.key("isError");
  w.boolean(result.isError);
  w.endObject();
  return ok(std::move(out));
}

using Method = Outcome (*)(MemoryServer&, const JsonValue&);

constexpr struct {
  std::string_view name;
  Method method;
} kMethods[] = {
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
    out += o.result;  // one complete JSON value, and the last member
  } else {
    w.key("error");
    w.beginObject();
    w.key("code");
    w.number(o.code);
    w.member("message", o.message);
    w.endObject();
  }
  w.endObject();
  return out;
}

// The answer to one message: the response text, or nothing for a
// notification or a client's response; `invalid` when the message itself
// was malformed (a lone such message is answered 400).
struct Answer {
  std::optional<std::string> response;
  bool invalid = false;
};

bool isValidId(const JsonValue& id) { return id.kind == Kind::String || id.kind == Kind::Number; }

Answer answerMessage(MemoryServer& server, const JsonValue& message) {
  if (message.kind != Kind::Object) {
    return {rpcResponse(nullptr, fail(kInvalidRequest, "Invalid Request")), true};
  }
  bool hasId = false;
  for (const auto& member : message.members) hasId = hasId || member.first == "id";
  const JsonValue* id = jsonMember(message, "id");
  if (id && !isValidId(*id)) id = nullptr;
  const JsonValue* version = jsonMember(message, "jsonrpc");
  const JsonValue* method = jsonMember(message, "method");
  const bool isResponse =
      !method && (jsonMember(message, "result") || jsonMember(message, "error"));
  if (!version || version->kind != Kind::String || version->string != "2.0" ||
      (!isResponse && (!method || method->kind != Kind::String)) || (hasId && !id && !isResponse)) {
    return {rpcResponse(id, fail(kInvalidRequest, "Invalid Request")), true};
  }
  // Notifications need no answer, and we send no requests whose responses
  // could come back; a request method sent as a notification is not run.
  if (!hasId || isResponse) return {};

  static const JsonValue kNoParams = emptyObject();
  const JsonValue* params = jsonMember(message, "params");
  if (!params) params = &kNoParams;
  for (const auto& m : kMethods) {
    if (m.name != method->string) continue;
    if (params->kind != Kind::Object) {
      return {rpcResponse(id, fail(kInvalidParams, "params must be an object"))};
    }
    try {
      return {rpcResponse(id, m.method(server, *params))};
    } catch (const std::exception&) {
      return {rpcResponse(id, fail(kInternalError, "Internal error"))};
    }
  }
  return {rpcResponse(id, fail(kMethodNotFound, "Method not found: " + method->string))};
}

Response accepted() {
  Response r;
  r.status = 202;
  return r;
}

// A batch is answered with the array of its responses, in order; a batch of
// notifications only, with 202 like a single one. An empty batch is an
// invalid request.
Response answerBatch(MemoryServer& server, const JsonValue& batch) {
  if (batch.items.empty()) {
    return jsonReply(rpcResponse(nullptr, fail(kInvalidRequest, "Invalid Request")), 400);
  }
  std::string out = "[";
  bool any = false;
  for (const JsonValue& message : batch.items) {
    Answer a = answerMessage(server, message);
    if (!a.response) continue;
    if (any) out.push_back(',');
    out += *a.response;
    any = true;
  }
  if (!any) return accepted();
  out.push_back(']');
  return jsonReply(std::move(out));
}

Response answer(MemoryServer& server, std::string_view body) {
  const auto message = parseJson(body, false);
  if (!message) return jsonReply(rpcResponse(nullptr, fail(kParseError, "Parse error")), 400);
  if (message->kind == Kind::Array) return answerBatch(server, *message);
  Answer a = answerMessage(server, *message);
  if (!a.response) return accepted();
  return jsonReply(std::move(*a.response), a.invalid ? 400 : 200);
}

}  // namespace

Response MemoryServer::handleMcp(const Request& r) {
  if (r.method != "POST") {
    Response reply = errorReply("Method not allowed", 405);
    reply.headers.emplace_back("Allow", "POST");
    return reply;
  }
  // A client names the negotiated version on every request after
  // initialize; one we do not speak is refused. Without the header the
  // client speaks 2025-03-26, which we do.
  if (const auto version = r.header("MCP-Protocol-Version")) {
    if (std::find(std::begin(kProtocolVersions), std::end(kProtocolVersions), *version) ==
        std::end(kProtocolVersions)) {
      std::string message =
          "Unsupported MCP-Protocol-Version: " + std::string(*version) + " (supported:";
      for (const std::string_view v : kProtocolVersions) message.append(" ").append(v);
      message.append(")");
      return jsonReply(rpcResponse(nullptr, fail(kInvalidRequest, std::move(message))), 400);
    }
  }
  return answer(*this, r.body);
}

const JsonValue* jsonMember(const JsonValue& v, std::string_view key) {
  if (v.kind != Kind::Object) return nullptr;
  for (auto it = v.members.rbegin(); it != v.members.rend(); ++it) {
    if (it->first == key) return it->second.kind == Kind::Null ? nullptr : &it->second;
  }
  return nullptr;
}

}  // namespace tolmere
