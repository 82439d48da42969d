// HTTP handlers of the persona file and the journal.
#include <map>
#include <optional>
#include <string>

#include "api/entity_tags.h"
#include "api/handlers.h"
#include "api/html_format.h"
#include "api/reply.h"
#include "base/json.h"
#include "service/server.h"

namespace tolmere {

// "format=html" adds "html", the content rendered; "etag" adds the ETag of
// the file read (none while SOUL.md does not exist).
Response handleGetSoul(MemoryServer& s, const Request& r) {
  if (r.method != "GET") return failureReply(kMethodNotAllowed);
  // An empty optional means the format value was refused, while false only leaves "html" out, so
  // the optional itself is tested before *html is read.
  const std::optional<bool> html = wantsHtml(r.rawQuery);
  if (!html) return failureReply(kInvalidFormat);
  const bool withTag = findQueryParam(r.rawQuery, "etag").has_value();
  const Result<Persona> p = s.readPersona();
  if (!p) return failureReply(readSoulFailure(p.error()));
  const Memory& m = p->memory;
  // The default persona is answered with name and content only, and returns before the ETag step,
  // so "etag" has no effect on it.
  if (p->isDefault) {
    std::map<std::string, std::string> reply = {{"name", m.name}, {"content", m.content}};
    if (*html) reply["html"] = renderMarkdown(m.content);
    return mapReply(reply);
  }
  std::string out;
  JsonWriter w(out);
  // writeMemoryFields leaves the JSON object open, so that "html" can still be added as a member;
  // the endObject below closes it.
  writeMemoryFields(w, m);
  if (*html) w.member("html", renderMarkdown(m.content));
  w.endObject();
  Response reply = jsonReply(std::move(out));
  // The tag comes from the same readPersona result as the content, so both describe one read.
  if (withTag) reply.headers.emplace_back("ETag", p->tag);
  return reply;
}

// The opt-in If-Match header makes the update conditional; the reply then
// carries the ETag of what was written.
Response handleUpdateSoul(MemoryServer& s, const Request& r) {
  if (r.method != "POST") return failureReply(kMethodNotAllowed);
  std::string content;
  if (!decodeStringFields(r.body, {{"content", &content}})) return failureReply(kInvalidBody);
  // Empty means no If-Match header was sent and the update is unconditional. A header that cannot
  // be parsed is refused below, since passing on its empty result would turn a conditional update
  // into an unconditional one.
  std::optional<std::vector<std::string>> ifMatch;
  if (const auto header = r.header("If-Match")) {
    ifMatch = parseEntityTags(*header);
    if (!ifMatch) return failureReply({400, "Invalid header 'If-Match'"});
  }
  std::string tag;
  if (const std::error_code ec = s.updateSoul(content, ifMatch, &tag)) {
    return failureReply(writeSoulFailure(ec));
  }
  Response reply = mapReply({{"status", "updated"}});
  if (ifMatch) reply.headers.emplace_back("ETag", tag);
  return reply;
}

// "format=html" adds "html", the day rendered.
Response handleGetJournal(MemoryServer& s, const Request& r) {
  if (r.method != "GET") return failureReply(kMethodNotAllowed);
  const std::optional<bool> html = wantsHtml(r.rawQuery);
  if (!html) return failureReply(kInvalidFormat);
  Result<JournalDay> day = s.readJournal(queryParam(r.rawQuery, "date"));
  if (!day) return failureReply(readJournalFailure(day.error()));
  std::map<std::string, std::string> reply = {{"date", std::move(day->date)}};
  // Rendering has to come before the next step, which moves the content out of day.
  if (*html) reply["html"] = renderMarkdown(day->content);
  reply["content"] = std::move(day->content);
  return mapReply(reply);
}

// Takes the note from the body's "entry" field; a body that cannot be decoded is refused before
// anything is logged.
Response handleAppendJournal(MemoryServer& s, const Request& r) {
  if (r.method != "POST") return failureReply(kMethodNotAllowed);
  std::string entry;
  if (!decodeStringFields(r.body, {{"entry", &entry}})) return failureReply(kInvalidBody);
  s.addJournalNote(entry);
  return mapReply({{"status", "logged"}});
}

namespace {

// The most body decoded on the I/O thread: a note's JSON takes
// microseconds to decode up to this size.
constexpr size_t kQueuedNoteBodyBytes = 64 * 1024;

}  // namespace

std::optional<Response> handleQueueJournalNote(MemoryServer& s, const Request& r) {
  if (r.method != "POST" || r.body.size() > kQueuedNoteBodyBytes) return std::nullopt;
  std::string entry;
  if (!decodeStringFields(r.body, {{"entry", &entry}})) return failureReply(kInvalidBody);
  Response reply = mapReply({{"status", "logged"}});
  reply.sendAfter = s.postJournalNote(entry);
  return reply;
}

// Decodes the three fields in one call, so a bad body is refused before logTask runs.
Response handleAutoLog(MemoryServer& s, const Request& r) {
  if (r.method != "POST") return failureReply(kMethodNotAllowed);
  std::string task, result, saveAs;
  if (!decodeStringFields(r.body, {{"task", &task}, {"result", &result}, {"save_as", &saveAs}})) {
    return failureReply(kInvalidBody);
  }
  s.logTask(task, result, saveAs);
  return mapReply({{"status", "logged"}});
}

}  // namespace tolmere
