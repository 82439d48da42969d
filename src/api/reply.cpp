/*
 * Builds replies around jsonReply, which takes over the encoded text and adds the newline;
 * mapReply encodes its map first, and failures go out through errorReply instead.
 */
#include "api/reply.h"

#include "base/json.h"

namespace tolmere {

Response jsonReply(std::string encoded, int status) {
  Response r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(encoded);
  r.body.push_back('\n');
  return r;
}

Response mapReply(const std::map<std::string, std::string>& m, int status) {
  return jsonReply(encodeStringMap(m), status);
}

Response failureReply(const Failure& f) { return errorReply(f.message, f.status); }

}  // namespace tolmere
