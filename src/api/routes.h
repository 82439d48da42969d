// The route table and the request router.
#pragma once

#include <optional>

#include "base/message.h"
#include "service/server.h"

namespace tolmere {

// Sends a request to the handler its path selects: an exact pattern wins,
// else the longest matching prefix pattern; no match is "404 page not found".
Response routeRequest(MemoryServer& server, const Request& r);

// The reply to a request that can be answered without blocking (the health
// check, a plain read of a memory kept current in memory), for the
// transport's I/O threads; nullopt when routeRequest must answer it on a
// thread that may block.
std::optional<Response> routeInline(MemoryServer& server, const Request& r);

}  // namespace tolmere
