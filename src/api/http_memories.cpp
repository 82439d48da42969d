// HTTP handlers of the memory files: list, get, search, create, delete.
#include <string>
#include <string_view>

#include "api/list_params.h"
#include "api/reply.h"
#include "base/json.h"
#include "memory/format.h"
#include "service/server.h"

namespace tolmere {

namespace {

constexpr std::string_view kItemPrefix = "/memories/";

// The memory name of a /memories/{name} path.
std::string_view itemName(std::string_view path) {
  if (path.starts_with(kItemPrefix)) path.remove_prefix(kItemPrefix.size());
  return path;
}

}  // namespace

Response MemoryServer::handleListMemories(const Request& r) {
  if (r.method != "GET") return failureReply(kMethodNotAllowed);
  ListParams params;
  if (const auto bad = parseListParams(r.rawQuery, false, params)) return failureReply(*bad);
  const Result<MemoryPage> page = listMemoryPage(params.window);
  if (!page) return failureReply(listFailure(page.error()));
  return pageReply(*page, params);
}

Response MemoryServer::handleSearch(const Request& r) {
  if (r.method != "GET") return failureReply(kMethodNotAllowed);
  const std::string q = queryParam(r.rawQuery, "q");
  ListParams params;
  if (const auto bad = parseListParams(r.rawQuery, true, params)) return failureReply(*bad);
  const Result<MemoryPage> page = searchMemoryPage(q, params.match, params.window);
  if (!page) return failureReply(searchFailure(page.error()));
  return pageReply(*page, params);
}

Response MemoryServer::handleGetMemory(const Request& r) {
  if (r.method != "GET") return failureReply(kMethodNotAllowed);
  const Result<Memory> m = readMemory(itemName(r.path));
  if (!m) return failureReply(readMemoryFailure(m.error()));
  std::string out;
  JsonWriter w(out);
  writeMemoryJson(w, *m);
  return jsonReply(std::move(out));
}

Response MemoryServer::handleCreateMemory(const Request& r) {
  if (r.method != "POST") return failureReply(kMethodNotAllowed);
  Memory m;
  std::string modTime;  // decoded so that a wrong type fails, then unused
  if (!decodeStringFields(r.body, {{"name", &m.name},
                                   {"description", &m.description},
                                   {"type", &m.type},
                                   {"content", &m.content},
                                   {"mod_time", &modTime}})) {
    return failureReply(kInvalidBody);
  }
  const Result<std::string> file = createMemory(m);
  if (!file) return failureReply(writeMemoryFailure(file.error()));
  return mapReply({{"name", *file}, {"status", "created"}}, 201);
}

Response MemoryServer::handleDeleteMemory(const Request& r) {
  if (r.method != "DELETE") return failureReply(kMethodNotAllowed);
  const Result<std::string> file = deleteMemory(itemName(r.path));
  if (!file) return failureReply(deleteMemoryFailure(file.error()));
  return mapReply({{"name", *file}, {"status", "deleted"}});
}

}  // namespace tolmere
