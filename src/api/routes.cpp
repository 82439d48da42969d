#include "api/routes.h"

#include <optional>
#include <string_view>

#include "api/reply.h"

namespace tolmere {

namespace {

using Target = Response (MemoryServer::*)(const Request&);

struct Route {
  std::string_view pattern;
  bool prefix;
  Target target;
};

// Registration order; a prefix pattern only takes paths no exact pattern
// matches, and the longest matching prefix wins.
constexpr Route kRoutes[] = {
    {"/health", false, &MemoryServer::handleHealth},
    {"/memories", false, &MemoryServer::handleListMemories},
    {"/memories/search", false, &MemoryServer::handleSearch},
    {"/memories/similar", false, &MemoryServer::handleSimilar},
    {"/memories/create", false, &MemoryServer::handleCreateMemory},
    {"/memories/autolog", false, &MemoryServer::handleAutoLog},
    {"/memories/index", false, &MemoryServer::handleIndex},
    {"/memories/rebuild", false, &MemoryServer::handleRebuildIndex},
    {"/memories/", true, &MemoryServer::routeMemoryItem},
    {"/soul", false, &MemoryServer::routeSoul},
    {"/journal", false, &MemoryServer::routeJournal},
    {"/conflicts", false, &MemoryServer::routeConflicts},
    {"/mcp", false, &MemoryServer::handleMcp},
    {"/export", false, &MemoryServer::handleExport},
    {"/import", false, &MemoryServer::handleImport},
    {"/render", false, &MemoryServer::handleRender},
    {"/ui", false, &MemoryServer::handleUi},
    {"/ui/", true, &MemoryServer::handleUi},
};

const Route* match(std::string_view path) {
  const Route* best = nullptr;
  for (const Route& route : kRoutes) {
    if (!route.prefix) {
      if (path == route.pattern) return &route;
    } else if (path.substr(0, route.pattern.size()) == route.pattern &&
               (!best || route.pattern.size() > best->pattern.size())) {
      best = &route;
    }
  }
  return best;
}

}  // namespace

// The browser page marks its requests with "X-Tolmere-Page: 1".
Response routeRequest(MemoryServer& server, const Request& r) {
  const Route* route = match(r.path);
  if (!route) return errorReply("404 page not found", 404);
  std::optional<PageRequest> page;
  if (r.header("X-Tolmere-Page") == "1") page.emplace();
  return (server.*(route->target))(r);
}

bool isInlineRoute(const Request& r) { return r.path == "/health"; }

}  // namespace tolmere

namespace tolmere {

Response MemoryServer::handleHealth(const Request&) {
  return mapReply({{"service", "tolmere"}, {"status", "ok"}});
}

Response MemoryServer::routeMemoryItem(const Request& r) {
  if (r.method == "GET") return handleGetMemory(r);
  if (r.method == "DELETE") return handleDeleteMemory(r);
  return failureReply(kMethodNotAllowed);
}

Response MemoryServer::routeSoul(const Request& r) {
  if (r.method == "GET") return handleGetSoul(r);
  if (r.method == "POST") return handleUpdateSoul(r);
  return failureReply(kMethodNotAllowed);
}

Response MemoryServer::routeJournal(const Request& r) {
  if (r.method == "GET") return handleGetJournal(r);
  if (r.method == "POST") return handleAppendJournal(r);
  return failureReply(kMethodNotAllowed);
}

}  // namespace tolmere
