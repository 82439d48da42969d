// HTTP handlers of the copies a file-sync engine leaves beside a memory:
// GET /conflicts lists them, POST /conflicts settles one memory's.
#include <string>

#include "api/handlers.h"
#include "api/reply.h"
#include "base/json.h"
#include "service/server.h"

namespace tolmere {

namespace {

void writeNames(JsonWriter& w, const std::vector<std::string>& names) {
  w.beginArray();
  for (const std::string& n : names) w.string(n);
  w.endArray();
}

// {"conflicts":[{"name":FILE,"copies":[COPY...]}...]}, files in name order
// (SOUL.md among them).
Response listReply(MemoryServer& s) {
  const Result<ConflictCopies> copies = s.allConflictCopies();
  if (!copies) return failureReply(listFailure(copies.error()));
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.key("conflicts");
  w.beginArray();
  for (const auto& [file, names] : *copies) {
    w.beginObject();
    w.member("name", file);
    w.key("copies");
    writeNames(w, names);
    w.endObject();
  }
  w.endArray();
  w.endObject();
  return jsonReply(std::move(out));
}

std::optional<ResolveAction> actionOf(std::string_view a) {
  if (a == "merge") return ResolveAction::merge;
  if (a == "keep") return ResolveAction::keep;
  if (a == "discard") return ResolveAction::discard;
  return std::nullopt;
}

}  // namespace

// The body of POST: {"name","action":"merge"|"keep"|"discard","content"
// (merge: the merged body; empty merges paragraphs),"keep" (keep: the file
// whose text stays),"copy" (discard: one copy; empty: all)}.
Response routeConflicts(MemoryServer& s, const Request& r) {
  if (r.method == "GET") return listReply(s);
  if (r.method != "POST") return failureReply(kMethodNotAllowed);
  ResolveRequest q;
  std::string action, copy, content;
  if (!decodeStringFields(r.body, {{"name", &q.name},
                                   {"action", &action},
                                   {"keep", &q.keep},
                                   {"copy", &copy},
                                   {"content", &content}})) {
    return failureReply(kInvalidBody);
  }
  const std::optional<ResolveAction> a = actionOf(action);
  if (!a) return failureReply(resolveFailure(make_error_code(ServiceErrc::badResolve)));
  q.action = *a;
  if (!content.empty()) q.content = std::move(content);
  if (!copy.empty()) q.copies.push_back(std::move(copy));
  const Result<ResolveResult> done = s.resolveConflict(q);
  if (!done) return failureReply(resolveFailure(done.error()));
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.member("name", done->file);
  w.member("status", "resolved");
  w.key("discarded");
  writeNames(w, done->discarded);
  w.key("remaining");
  writeNames(w, done->remaining);
  w.endObject();
  return jsonReply(std::move(out));
}

}  // namespace tolmere
