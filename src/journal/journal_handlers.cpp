// The journal endpoints and the auto-log.
#include <cerrno>
#include <string>
#include <string_view>

#include "app/reply.h"
#include "app/server.h"
#include "base/clock.h"
#include "base/json.h"
#include "memory/format.h"

namespace tolmere {

namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// The last element of s with '/' and '\\' both separating and trailing
// separators ignored; "" when s holds only separators, so the day file is
// then ".md" inside the journal directory and never outside it.
std::string_view lastPathElement(std::string_view s) {
  while (!s.empty() && isSeparator(s.back())) s.remove_suffix(1);
  size_t start = s.size();
  while (start > 0 && !isSeparator(s[start - 1])) --start;
  return s.substr(start);
}

std::string autoSavedContent(std::string_view task, std::string_view result) {
  std::string c = "## Task\n";
  c.append(task).append("\n\n## Result\n").append(result).push_back('\n');
  return c;
}

}  // namespace

Response MemoryServer::handleGetJournal(const Request& r) {
  if (r.method != "GET") return errorReply("Method not allowed", 405);
  std::string date = queryParam(r.rawQuery, "date");
  if (date.empty()) date = formatDate(now());

  // A NUL anywhere in the date fails like the OS refusing the path, also
  // when it sits in an element that lastPathElement would drop.
  std::string file(lastPathElement(date));
  file.append(".md");
  auto text = hasNul(date) ? Result<std::string>(errnoError(EINVAL))
                           : readFile(joinPath(journalDir, file));
  if (!text) {
    if (!isNotFound(text.error())) return errorReply("Failed to read journal", 500);
    return mapReply({{"date", date}, {"content", "# Journal - " + date + "\n\nNo entries yet.\n"}});
  }
  return mapReply({{"date", std::move(date)}, {"content", std::move(*text)}});
}

Response MemoryServer::handleAppendJournal(const Request& r) {
  if (r.method != "POST") return errorReply("Method not allowed", 405);
  std::string entry;
  if (!decodeStringFields(r.body, {{"entry", &entry}})) {
    return errorReply("Invalid request body", 400);
  }
  logJournal("note", "journal", entry);
  return mapReply({{"status", "logged"}});
}

Response MemoryServer::handleAutoLog(const Request& r) {
  if (r.method != "POST") return errorReply("Method not allowed", 405);
  std::string task, result, saveAs;
  if (!decodeStringFields(r.body, {{"task", &task}, {"result", &result}, {"save_as", &saveAs}})) {
    return errorReply("Invalid request body", 400);
  }
  logJournal("complete", task, result);
  if (!saveAs.empty()) {
    const std::string file = normaliseMemoryName(saveAs);
    const std::string text =
        composeMemoryFile("Auto-saved: " + task, "auto", autoSavedContent(task, result));
    // The save is secondary: a failed write is not reported, and the index
    // is rebuilt either way. A NUL anywhere in the name fails the save like
    // an OS refusal, even in a part that normalising drops.
    if (!hasNul(saveAs)) (void)replaceFile(joinPath(memoryDir, file), text);
    startIndexBuild();
  }
  return mapReply({{"status", "logged"}});
}

}  // namespace tolmere
