// The route table and the request router.
#pragma once

#include "base/message.h"
#include "service/server.h"

namespace tolmere {

// Sends a request to the handler its path selects: an exact pattern wins,
// else the longest matching prefix pattern; no match is "404 page not found".
Response routeRequest(MemoryServer& server, const Request& r);

// True for requests answered without blocking (the health check), which the
// transport may run on its I/O threads.
bool isInlineRoute(const Request& r);

}  // namespace tolmere
