// The read endpoints: list, get and search. Each works on the memory files
// directly (never the index) and reads every file it reports once.
#include <string>
#include <string_view>

#include "app/reply.h"
#include "app/server.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "memory/format.h"

namespace tolmere {

namespace {

constexpr std::string_view kSoulName = "SOUL.md";
constexpr std::string_view kItemPrefix = "/memories/";

// True when q (already lower-cased) occurs in the lower-cased name, else
// description, else content.
bool matchesQuery(const Memory& m, std::string_view q) {
  return lowerContains(m.name, q) || lowerContains(m.description, q) || lowerContains(m.content, q);
}

}  // namespace

Response MemoryServer::handleListMemories(const Request& r) {
  if (r.method != "GET") return errorReply("Method not allowed", 405);
  logJournal("list", "memories", "Listed all memories");
  const auto names = listMarkdownFiles(memoryDir);
  if (!names) return errorReply("Failed to list memories", 500);

  std::string out;
  JsonWriter w(out);
  w.beginArray();
  for (const std::string& name : *names) {
    if (name == kSoulName) continue;
    const std::string path = joinPath(memoryDir, name);
    const auto m = parseMemoryFile(path);
    if (!m) {
      logLine("Error parsing " + path + ": " + m.error().message());
      continue;
    }
    writeMemoryJson(w, *m);
  }
  w.endArray();
  return jsonReply(std::move(out));
}

Response MemoryServer::handleGetMemory(const Request& r) {
  if (r.method != "GET") return errorReply("Method not allowed", 405);
  std::string_view rest = r.path;
  if (rest.starts_with(kItemPrefix)) rest.remove_prefix(kItemPrefix.size());
  if (rest.empty()) return errorReply("Memory name required", 400);

  const std::string file = normaliseMemoryName(rest);
  // A NUL anywhere in the name fails like the OS refusing the path, even in
  // a part that normalising drops: a name is never cut short around a NUL.
  const auto m = hasNul(rest) ? Result<Memory>(errnoError(EINVAL))
                              : parseMemoryFile(joinPath(memoryDir, file));
  if (!m) {
    if (isNotFound(m.error())) return errorReply("Memory not found", 404);
    return errorReply("Failed to read memory", 500);
  }
  logJournal("read", file, "Read memory");

  std::string out;
  JsonWriter w(out);
  writeMemoryJson(w, *m);
  return jsonReply(std::move(out));
}

Response MemoryServer::handleSearch(const Request& r) {
  if (r.method != "GET") return errorReply("Method not allowed", 405);
  const std::string q = queryParam(r.rawQuery, "q");
  if (q.empty()) return errorReply("Query parameter 'q' required", 400);
  logJournal("search", q, "Searched memories");
  const auto names = listMarkdownFiles(memoryDir);
  if (!names) return errorReply("Failed to search memories", 500);

  const std::string lowered = toLower(q);
  std::string out;
  JsonWriter w(out);
  w.beginArray();
  for (const std::string& name : *names) {
    if (name == kSoulName) continue;
    const auto m = parseMemoryFile(joinPath(memoryDir, name));
    if (m && matchesQuery(*m, lowered)) writeMemoryJson(w, *m);
  }
  w.endArray();
  return jsonReply(std::move(out));
}

}  // namespace tolmere
