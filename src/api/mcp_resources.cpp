// MCP resources: the persona and every memory, listed in pages and read
// through the same operations as GET /soul and GET /memories/{name}.
#include <charconv>
#include <string>
#include <string_view>

#include "api/mcp.h"
#include "base/json.h"
#include "base/message.h"

namespace tolmere {

namespace {

using Kind = JsonValue::Kind;

constexpr std::string_view kMemoryUriPrefix = "tolmere://memory/";
constexpr size_t kResourcesPerPage = 100;

void writePersonaResource(JsonWriter& w) {
  w.beginObject();
  w.member("uri", kSoulResourceUri);
  w.member("name", "SOUL.md");
  w.member("title", "Persona");
  w.member("description",
           "Who the user is and how they want AI tools to work with them, across all their tools.");
  w.member("mimeType", "text/markdown");
  w.endObject();
}

void writeMemoryResource(JsonWriter& w, const Memory& m) {
  w.beginObject();
  w.member("uri", std::string(kMemoryUriPrefix) + percentEncode(m.name));
  w.member("name", m.name);
  w.member("description", m.description);
  w.member("mimeType", "text/markdown");
  w.endObject();
}

std::string contentsResult(std::string_view uri, std::string_view text) {
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.key("contents");
  w.beginArray();
  w.beginObject();
  w.member("uri", uri);
  w.member("mimeType", "text/markdown");
  w.member("text", text);
  w.endObject();
  w.endArray();
  w.endObject();
  return out;
}

// The page start a cursor names: a decimal offset as we hand them out
// (a positive multiple of the page size without leading zeros); nullopt for
// anything else.
std::optional<size_t> cursorOffset(const JsonValue& params) {
  const JsonValue* cursor = jsonMember(params, "cursor");
  if (!cursor) return 0;
  if (cursor->kind != Kind::String || cursor->string.empty() || cursor->string[0] == '0')
    return std::nullopt;
  size_t v = 0;
  const std::string& s = cursor->string;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v % kResourcesPerPage != 0)
    return std::nullopt;
  return v;
}

}  // namespace

// A cursor is taken only when it names the start of a page of the list as
// it is now (item 0 the persona, item i > 0 the memory at offset i - 1);
// one past the end, which the service never hands out, is refused.
McpOutcome listMcpResources(MemoryServer& server, const JsonValue& params, const McpContext&) {
  const std::optional<size_t> from = cursorOffset(params);
  if (!from) return mcpError(kMcpInvalidParams, "Invalid cursor");
  ListWindow window;
  window.offset = *from == 0 ? 0 : *from - 1;
  window.limit = *from == 0 ? kResourcesPerPage - 1 : kResourcesPerPage;
  const Result<MemoryPage> page = server.listMemoryPageAttached(window, nullptr);
  if (!page) return mcpError(kMcpInternalError, "Failed to list memories");
  const size_t items = page->total + 1;
  if (*from >= items) return mcpError(kMcpInvalidParams, "Invalid cursor");

  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.key("resources");
  w.beginArray();
  if (*from == 0) writePersonaResource(w);
  for (const MemoryHit& h : page->hits) writeMemoryResource(w, h.memory->memory);
  w.endArray();
  if (const size_t next = *from + kResourcesPerPage; next < items) {
    w.member("nextCursor", std::to_string(next));
  }
  w.endObject();
  return mcpResult(std::move(out));
}

McpOutcome listMcpResourceTemplates(MemoryServer&, const JsonValue&, const McpContext&) {
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.key("resourceTemplates");
  w.beginArray();
  w.beginObject();
  w.member("uriTemplate", std::string(kMemoryUriPrefix) + "{name}");
  w.member("name", "memory");
  w.member("title", "Memory");
  w.member("description", "One memory's content, by name (see memory_list or memory_search).");
  w.member("mimeType", "text/markdown");
  w.endObject();
  w.endArray();
  w.endObject();
  return mcpResult(std::move(out));
}

std::optional<std::string> readSoulResource(MemoryServer& server) {
  Result<Persona> p = server.readPersona();
  if (!p) return std::nullopt;
  return std::move(p->memory.content);
}

McpOutcome readMcpResource(MemoryServer& server, const JsonValue& params, const McpContext&) {
  const JsonValue* uri = jsonMember(params, "uri");
  if (!uri || uri->kind != Kind::String)
    return mcpError(kMcpInvalidParams, "Resource uri required");
  const std::string& u = uri->string;
  const McpOutcome notFound = mcpError(kMcpResourceNotFound, "Resource not found: " + u);
  if (u == kSoulResourceUri) {
    const auto text = readSoulResource(server);
    if (!text) return mcpError(kMcpInternalError, "Failed to read soul");
    return mcpResult(contentsResult(u, *text));
  }
  if (!u.starts_with(kMemoryUriPrefix)) return notFound;
  const auto name = percentDecode(std::string_view(u).substr(kMemoryUriPrefix.size()), false);
  if (!name || name->empty()) return notFound;
  const Result<Memory> m = server.readMemory(*name);
  if (!m)
    return isNotFound(m.error()) ? notFound : mcpError(kMcpInternalError, "Failed to read memory");
  return mcpResult(contentsResult(u, m->content));
}

}  // namespace tolmere
