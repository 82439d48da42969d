// The persona file's endpoints.
#include <string>

#include "app/reply.h"
#include "app/seed.h"
#include "app/server.h"
#include "base/json.h"
#include "memory/format.h"

namespace tolmere {

Response MemoryServer::handleGetSoul(const Request& r) {
  if (r.method != "GET") return errorReply("Method not allowed", 405);
  logJournal("read", "SOUL.md", "Read soul file");
  const auto m = parseMemoryFile(soulFile);
  if (!m) {
    // A missing file is answered with the default persona; the read never
    // creates it.
    if (isNotFound(m.error())) {
      return mapReply(
          {{"name", "SOUL"}, {"content", "# Soul\n\nDefine your persistent persona here.\n"}});
    }
    return errorReply("Failed to read soul", 500);
  }
  std::string out;
  JsonWriter w(out);
  writeMemoryJson(w, *m);
  return jsonReply(std::move(out));
}

Response MemoryServer::handleUpdateSoul(const Request& r) {
  if (r.method != "POST") return errorReply("Method not allowed", 405);
  std::string content;
  if (!decodeStringFields(r.body, {{"content", &content}})) {
    return errorReply("Invalid request body", 400);
  }
  std::string text(kSoulFrontmatter);
  text.append(content);
  if (replaceFile(soulFile, text)) return errorReply("Failed to write soul", 500);
  logJournal("update", "SOUL.md", "Updated soul file");
  return mapReply({{"status", "updated"}});
}

}  // namespace tolmere
