/*
 * Sets up the service object's paths and directories and chooses a handler by HTTP method for the
 * routes that serve several. Each route function passes the request on unchanged and answers 405
 * for a method it does not know.
 */
#include "app/server.h"

#include "app/reply.h"

namespace tolmere {

// Members are initialised in declaration order, so memoryDir must stay declared before the paths
// built from it; dir itself has been moved from by then.
MemoryServer::MemoryServer(std::string dir)
    : memoryDir(std::move(dir)),
      journalDir(joinPath(memoryDir, "journal")),
      soulFile(joinPath(memoryDir, "SOUL.md")),
      indexPath(joinPath(memoryDir, "index.json")) {
  (void)makeDirectories(memoryDir);
  (void)makeDirectories(journalDir);
}

std::unique_ptr<MemoryServer> NewMemoryServer(const std::string& memoryDir) {
  return std::make_unique<MemoryServer>(memoryDir);
}

Response MemoryServer::handleHealth(const Request&) {
  return mapReply({{"service", "tolmere"}, {"status", "ok"}});
}

Response MemoryServer::routeMemoryItem(const Request& r) {
  if (r.method == "GET") return handleGetMemory(r);
  if (r.method == "DELETE") return handleDeleteMemory(r);
  return errorReply("Method not allowed", 405);
}

Response MemoryServer::routeSoul(const Request& r) {
  if (r.method == "GET") return handleGetSoul(r);
  if (r.method == "POST") return handleUpdateSoul(r);
  return errorReply("Method not allowed", 405);
}

Response MemoryServer::routeJournal(const Request& r) {
  if (r.method == "GET") return handleGetJournal(r);
  if (r.method == "POST") return handleAppendJournal(r);
  return errorReply("Method not allowed", 405);
}

}  // namespace tolmere
