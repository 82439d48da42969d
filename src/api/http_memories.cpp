// HTTP handlers of the memory files: list, get, search, create, delete.
#include <string>
#include <string_view>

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

// A list operation's memories as a JSON array, each written as it is read.
template <class Op>
Response listReply(Op op, Failure (*failure)(const std::error_code&)) {
  std::string out;
  JsonWriter w(out);
  w.beginArray();
  if (const std::error_code ec = op([&w](const Memory& m) { writeMemoryJson(w, m); })) {
    return failureReply(failure(ec));
  }
  w.endArray();
  return jsonReply(std::move(out));
}

}  // namespace

Response MemoryServer::handleListMemories(const Request& r) {
  if (r.method != "GET") return failureReply(kMethodNotAllowed);
  return listReply([this](const MemoryVisitor& v) { return listMemories(v); }, listFailure);
}

Response MemoryServer::handleSearch(const Request& r) {
  if (r.method != "GET") return failureReply(kMethodNotAllowed);
  const std::string q = queryParam(r.rawQuery, "q");
  return listReply([&](const MemoryVisitor& v) { return searchMemories(q, v); }, searchFailure);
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
