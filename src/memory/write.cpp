// Creating and deleting memories.
#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

#include "app/reply.h"
#include "app/server.h"
#include "base/json.h"
#include "memory/format.h"

namespace tolmere {

namespace {

constexpr std::string_view kItemPrefix = "/memories/";

struct CreateRequest {
  Memory memory;
  std::string ignoredModTime;  // decoded so a wrong type fails, then unused
};

// Fills req in place; the handler refuses the request when this returns false, so partly filled
// fields are never used.
bool decodeCreate(std::string_view body, CreateRequest& req) {
  Memory& m = req.memory;
  return decodeStringFields(body, {{"name", &m.name},
                                   {"description", &m.description},
                                   {"type", &m.type},
                                   {"content", &m.content},
                                   {"mod_time", &req.ignoredModTime}});
}

// A NUL anywhere in the client's name fails like the OS refusing the path,
// even when normalisation would drop the part holding it: a name is never
// cut short or rewritten around a NUL.
std::error_code writeMemory(const std::string& dir, std::string_view name, const std::string& file,
                            const Memory& m) {
  // The check needs the raw name, because file may have lost the part with the NUL; the path is
  // built from file alone.
  if (hasNul(name)) return errnoError(EINVAL);
  return replaceFile(joinPath(dir, file), composeMemoryFile(m.description, m.type, m.content));
}

std::error_code removeMemory(const std::string& dir, std::string_view name,
                             const std::string& file) {
  if (hasNul(name)) return errnoError(EINVAL);
  return removePath(joinPath(dir, file));
}

}  // namespace

Response MemoryServer::handleCreateMemory(const Request& r) {
  if (r.method != "POST") return errorReply("Method not allowed", 405);
  CreateRequest req;
  // A body that does not decode and an empty name both answer 400 before anything touches the
  // disk.
  if (!decodeCreate(r.body, req)) return errorReply("Invalid request body", 400);
  const Memory& m = req.memory;
  if (m.name.empty()) return errorReply("Memory name required", 400);
  const std::string file = normaliseMemoryName(m.name);
  // Every write failure answers 500, a NUL in the name included. An existing file of that name is
  // replaced and also answers 201.
  if (writeMemory(memoryDir, m.name, file, m)) return errorReply("Failed to write memory", 500);
  // The journal entry and the index build come after the write, so a failed create causes neither.
  logJournal("create", file, "Created memory: " + m.description);
  startIndexBuild();
  return mapReply({{"name", file}, {"status", "created"}}, 201);
}

Response MemoryServer::handleDeleteMemory(const Request& r) {
  if (r.method != "DELETE") return errorReply("Method not allowed", 405);
  std::string_view name = r.path;
  // "/memories/a.md" leaves "a.md"; a path without the prefix is taken whole as the name.
  if (name.starts_with(kItemPrefix)) name.remove_prefix(kItemPrefix.size());
  if (name.empty()) return errorReply("Memory name required", 400);
  const std::string file = normaliseMemoryName(name);
  if (const std::error_code ec = removeMemory(memoryDir, name, file)) {
    // Only a missing file answers 404; other errors, such as EINVAL for a NUL, answer 500.
    if (isNotFound(ec)) return errorReply("Memory not found", 404);
    return errorReply("Failed to delete memory", 500);
  }
  logJournal("delete", file, "Deleted memory");
  startIndexBuild();
  // The reply carries the normalised file name, which can differ from the one the client sent.
  return mapReply({{"name", file}, {"status", "deleted"}});
}

}  // namespace tolmere
