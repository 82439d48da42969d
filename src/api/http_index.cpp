// HTTP handlers of the index: the index itself, rebuild, similar memories.
#include <string>

#include "api/handlers.h"
#include "api/reply.h"
#include "base/json.h"
#include "index/similarity.h"
#include "service/server.h"

namespace tolmere {

Response handleIndex(MemoryServer& s, const Request& r) {
  if (r.method != "GET") return failureReply(kMethodNotAllowed);
  Result<std::shared_ptr<const std::string>> encoded = s.encodedIndex();
  if (!encoded) return failureReply(loadIndexFailure(encoded.error()));
  // jsonReply is called for the reply's other fields; the body itself travels in sharedBody.
  // Moving the shared pointer hands over the encoded index without copying its text, and the const
  // string must not be changed through it.
  Response reply = jsonReply("");
  reply.body.clear();
  reply.sharedBody = std::move(*encoded);
  return reply;
}

Response handleRebuildIndex(MemoryServer& s, const Request& r) {
  if (r.method != "POST") return failureReply(kMethodNotAllowed);
  // An error_code converts to true when it holds an error, so success falls through to the reply.
  if (const std::error_code ec = s.rebuildIndexNow()) return failureReply(rebuildIndexFailure(ec));
  return mapReply({{"status", "rebuilt"}});
}

Response handleSimilar(MemoryServer& s, const Request& r) {
  if (r.method != "GET") return failureReply(kMethodNotAllowed);
  const std::string q = queryParam(r.rawQuery, "q");
  // q is not checked here: a queryRequired error from similarMemories becomes the 400 in
  // similarFailure.
  const auto found = s.similarMemories(q, parseThreshold(queryParam(r.rawQuery, "threshold")));
  if (!found) return failureReply(similarFailure(found.error()));
  return jsonReply(encodeSimilarList(*found));
}

}  // namespace tolmere
