/*
 * Maps a request path to its handler through one constant table that match searches for both entry
 * points. routeRequest always gives a reply, while routeInline gives one only for a few targets
 * and otherwise returns nullopt, which leaves the request to routeRequest. The table knows nothing
 * of methods, so targets that serve several, such as routeSoul, branch on the method themselves.
 */
#include "api/routes.h"

#include <optional>
#include <string_view>

#include "api/handlers.h"
#include "api/reply.h"

namespace tolmere {

namespace {

using Target = Response (*)(MemoryServer&, const Request&);

struct Route {
  std::string_view pattern;
  bool prefix;
  Target target;
};

// Registration order; a prefix pattern only takes paths no exact pattern
// matches, and the longest matching prefix wins.
constexpr Route kRoutes[] = {
    {"/health", false, &handleHealth},
    {"/memories", false, &handleListMemories},
    {"/memories/search", false, &handleSearch},
    {"/memories/similar", false, &handleSimilar},
    {"/memories/create", false, &handleCreateMemory},
    {"/memories/autolog", false, &handleAutoLog},
    {"/memories/index", false, &handleIndex},
    {"/memories/rebuild", false, &handleRebuildIndex},
    {"/memories/", true, &routeMemoryItem},
    {"/soul", false, &routeSoul},
    {"/journal", false, &routeJournal},
    {"/conflicts", false, &routeConflicts},
    {"/mcp", false, &handleMcp},
    {"/export", false, &handleExport},
    {"/import", false, &handleImport},
    {"/render", false, &handleRender},
    {"/ui", false, &handleUi},
    {"/ui/", true, &handleUi},
};

// An exact hit returns at once, while a prefix hit is only remembered, so the order of the table
// does not matter: "/memories/search" passes the "/memories/" entry by, and "/memories/abc" ends
// with it. A path shorter than the prefix yields a shorter substr and cannot match.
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
  // Declared in this scope so that the mark lasts until the target has returned.
  std::optional<PageRequest> page;
  if (r.header("X-Tolmere-Page") == "1") page.emplace();
  return route->target(server, r);
}

std::optional<Response> routeInline(MemoryServer& server, const Request& r) {
  const Route* route = match(r.path);
  // The 404 reply is left to routeRequest.
  if (!route) return std::nullopt;
  if (route->target == &handleHealth) return handleHealth(server, r);
  // Chosen by the table's target, not by path: giving one of these routes another target in
  // kRoutes drops it from the inline path without a compile error.
  const auto quick = route->target == &routeMemoryItem      ? &handleGetKeptMemory
                     : route->target == &handleListMemories ? &handleListKeptWindow
                     : route->target == &routeJournal       ? &handleQueueJournalNote
                                                            : nullptr;
  if (!quick) return std::nullopt;
  std::optional<PageRequest> page;
  if (r.header("X-Tolmere-Page") == "1") page.emplace();
  return quick(server, r);
}

}  // namespace tolmere

namespace tolmere {

// Looks at neither argument, so the reply is the same for every method.
Response handleHealth(MemoryServer&, const Request&) {
  return mapReply({{"service", "tolmere"}, {"status", "ok"}});
}

Response routeMemoryItem(MemoryServer& s, const Request& r) {
  if (r.method == "GET") return handleGetMemory(s, r);
  if (r.method == "DELETE") return handleDeleteMemory(s, r);
  return failureReply(kMethodNotAllowed);
}

Response routeSoul(MemoryServer& s, const Request& r) {
  if (r.method == "GET") return handleGetSoul(s, r);
  if (r.method == "POST") return handleUpdateSoul(s, r);
  return failureReply(kMethodNotAllowed);
}

Response routeJournal(MemoryServer& s, const Request& r) {
  if (r.method == "GET") return handleGetJournal(s, r);
  if (r.method == "POST") return handleAppendJournal(s, r);
  return failureReply(kMethodNotAllowed);
}

}  // namespace tolmere
