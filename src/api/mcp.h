// MCP (Model Context Protocol) on the service: JSON-RPC 2.0 messages POSTed
// to /mcp and answered with application/json (the Streamable HTTP transport
// without server-sent streams). MemoryServer::handleMcp (api/mcp.cpp) is the
// route target; the tools (api/mcp_tools.cpp) call the same MemoryServer
// operations as the HTTP handlers, so they share its journal, index and lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "service/server.h"

namespace tolmere {

// What a request says besides its message: the project in scope (the /mcp
// URL's "project" parameter, else the X-Tolmere-Project header; "" for none)
// and the client that sent it, as "name/version" (params._meta's clientInfo
// in the stateless era, else the X-Tolmere-Client header the relay sends
// from the handshake, else the User-Agent; "" when unknown).
struct McpContext {
  std::string project;
  std::string source;

  // The filter of a list, search or recall in this scope: the project's
  // memories and those without a project; none without a project.
  MemoryFilter scope() const {
    MemoryFilter f;
    if (!project.empty()) {
      f.project = project;
      f.unscoped = true;
    }
    return f;
  }
};

// One declared tool argument.
struct McpParam {
  enum class Type {
    String,
    Number,
    Count,  // an integer of at least 1
    Index,  // an integer of at least 0
    Boolean,
    Strings,  // an array of strings, or one string of comma-separated items
  };
  std::string_view name;
  Type type;
  bool required;
  std::string_view description;
};

// The arguments object of a tools/call, read by member name: the last member
// of that exact name counts; a JSON null counts as absent.
class McpArgs {
 public:
  McpArgs(const JsonValue& object, const McpContext& context)
      : object_(object), context_(context) {}
  const McpContext& context() const { return context_; }
  // The member's value, or nullptr when it is absent or null.
  const JsonValue* find(std::string_view name) const;
  // The string member, or "" when absent. Only valid after checkMcpArguments.
  std::string str(std::string_view name) const;
  // The numeric member, or fallback when absent.
  double num(std::string_view name, double fallback) const;
  // The boolean member, or false when absent.
  bool flag(std::string_view name) const;
  // The items of a Strings member, each trimmed, empty ones left out.
  std::vector<std::string> strings(std::string_view name) const;

 private:
  const JsonValue& object_;
  const McpContext& context_;
};

// What a tool call gives the model: one text item, and whether it failed.
// When `json` holds, text is a JSON object, given to the client both as the
// text item and as the result's structuredContent; otherwise it is a plain
// message.
struct McpToolResult {
  std::string text;
  bool isError = false;
  bool json = true;
};

struct McpTool {
  std::string_view name;
  std::string_view title;
  std::string_view description;  // one line a model can act on
  std::vector<McpParam> params;
  bool readOnly;
  bool destructive;
  bool idempotent;
  McpToolResult (*call)(MemoryServer& server, const McpArgs& args);
  // The JSON Schema (2020-12) of the object the tool answers with; errors
  // that are plain messages carry none.
  std::string_view outputSchema;
};

// The tools in the order tools/list gives them.
const std::vector<McpTool>& mcpTools();
// The tool of that name, or nullptr.
const McpTool* findMcpTool(std::string_view name);

// Checks args against the tool's params: required ones present, every
// present one of its declared type. "" when they fit, else a message naming
// the argument, meant for the model.
std::string checkMcpArguments(const McpTool& tool, const McpArgs& args);

// Writes the tool's JSON Schema for its input.
void writeInputSchema(JsonWriter& w, const McpTool& tool);

// The value of the last member of v named exactly key; nullptr when there is
// none, when that value is null, or when v is not an object.
const JsonValue* jsonMember(const JsonValue& v, std::string_view key);

// The outcome of an MCP method: its result JSON, or (code != 0) the
// JSON-RPC error that replaces it, with its data (JSON) when not empty.
struct McpOutcome {
  std::string result;
  int code = 0;
  std::string message;
  std::string data;
};
inline McpOutcome mcpResult(std::string json) { return {std::move(json), 0, "", ""}; }
inline McpOutcome mcpError(int code, std::string message) {
  return {"", code, std::move(message), ""};
}
inline constexpr int kMcpInvalidParams = -32602;
inline constexpr int kMcpInternalError = -32603;
inline constexpr int kMcpResourceNotFound = -32002;

// Resources (api/mcp_resources.cpp): the persona and one per memory
// (tolmere://memory/{name}, the name percent-encoded), listed 100 a page
// with the offset of the next page as nextCursor; a cursor is valid only if
// it names the start of a page of the current list. Reading a memory goes
// through readMemory, like GET /memories/{name}.
McpOutcome listMcpResources(MemoryServer& server, const JsonValue& params, const McpContext&);
McpOutcome listMcpResourceTemplates(MemoryServer& server, const JsonValue& params,
                                    const McpContext&);
McpOutcome readMcpResource(MemoryServer& server, const JsonValue& params, const McpContext&);

// Prompts (api/mcp_prompts.cpp): "persona", the text of SOUL.md (read
// through readPersona), and "recall", the memories most relevant to a topic
// (ranked search), bounded in size.
McpOutcome listMcpPrompts(MemoryServer& server, const JsonValue& params, const McpContext&);
McpOutcome getMcpPrompt(MemoryServer& server, const JsonValue& params, const McpContext& context);

// The persona resource (SOUL.md, api/mcp_resources.cpp): its URI and its
// text through readPersona, so that reading it is journaled like GET /soul
// (the default persona text while the file is missing). nullopt when it
// cannot be read.
inline constexpr std::string_view kSoulResourceUri = "tolmere://soul";
std::optional<std::string> readSoulResource(MemoryServer& server);

}  // namespace tolmere
