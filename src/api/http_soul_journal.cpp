// HTTP handlers of the persona file and the journal.
#include <string>

#include "api/reply.h"
#include "base/json.h"
#include "memory/soul.h"
#include "service/server.h"

namespace tolmere {

Response MemoryServer::handleGetSoul(const Request& r) {
  if (r.method != "GET") return failureReply(kMethodNotAllowed);
  const Result<Memory> m = readSoul();
  if (!m) {
    if (isNotFound(m.error())) {
      return mapReply({{"name", "SOUL"}, {"content", std::string(kSoulDefaultContent)}});
    }
    return failureReply(readSoulFailure(m.error()));
  }
  std::string out;
  JsonWriter w(out);
  writeMemoryJson(w, *m);
  return jsonReply(std::move(out));
}

Response MemoryServer::handleUpdateSoul(const Request& r) {
  if (r.method != "POST") return failureReply(kMethodNotAllowed);
  std::string content;
  if (!decodeStringFields(r.body, {{"content", &content}})) return failureReply(kInvalidBody);
  if (const std::error_code ec = updateSoul(content)) return failureReply(writeSoulFailure(ec));
  return mapReply({{"status", "updated"}});
}

Response MemoryServer::handleGetJournal(const Request& r) {
  if (r.method != "GET") return failureReply(kMethodNotAllowed);
  Result<JournalDay> day = readJournal(queryParam(r.rawQuery, "date"));
  if (!day) return failureReply(readJournalFailure(day.error()));
  return mapReply({{"date", std::move(day->date)}, {"content", std::move(day->content)}});
}

Response MemoryServer::handleAppendJournal(const Request& r) {
  if (r.method != "POST") return failureReply(kMethodNotAllowed);
  std::string entry;
  if (!decodeStringFields(r.body, {{"entry", &entry}})) return failureReply(kInvalidBody);
  addJournalNote(entry);
  return mapReply({{"status", "logged"}});
}

Response MemoryServer::handleAutoLog(const Request& r) {
  if (r.method != "POST") return failureReply(kMethodNotAllowed);
  std::string task, result, saveAs;
  if (!decodeStringFields(r.body, {{"task", &task}, {"result", &result}, {"save_as", &saveAs}})) {
    return failureReply(kInvalidBody);
  }
  logTask(task, result, saveAs);
  return mapReply({{"status", "logged"}});
}

}  // namespace tolmere
