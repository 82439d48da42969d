// Starting the service for a relay that finds nothing listening: the
// `tolmere` beside the relay's own program (else the one on PATH) runs in a
// session of its own, detached from the relay, with the relay's environment
// and PORT and TOLMERE_BIND taken from the URL; its output goes to
// tolmere.log beside the memory directory ($MEMORY_DIR, default
// ~/.tolmere/memories). Relays that start at once take turns on a lock file
// there (tolmere-start.lock), and each first asks /health, so that only the
// first starts a service and the others use it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "relay/http_post.h"

namespace tolmere::relay {

// Whether host names this machine's loopback interface: "localhost", an
// IPv4 address in 127.0.0.0/8, or ::1.
bool isLoopbackHost(std::string_view host);

// Makes sure a service answers GET /health at url's host and port within
// timeout, starting one when none does. "" once it answers, else what went
// wrong (for the relay's error message).
std::string startService(const HttpUrl& url, std::chrono::seconds timeout);

}  // namespace tolmere::relay
