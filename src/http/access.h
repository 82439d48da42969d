// Who may use the service when it is given a bearer token. Pure functions;
// no I/O.
#pragma once

#include <span>
#include <string_view>

namespace tolmere::http {

// True for GET and HEAD of the path "/health" (decoded, as routed) and of
// the browser page, "/ui" and paths below "/ui/": while a token is set they
// hold no data (without one, the page carries the list's first window). A path
// there that is not clean only gets redirected, so nothing else is reached
// this way.
bool isOpenResource(std::string_view method, std::string_view path);

// True when a request may go on to routing:
// - always when token is empty (no token configured);
// - for an open resource (isOpenResource): a browser opening the page cannot
//   send a token (the page sends it on each of its own requests);
// - when authorization, the values of the request's Authorization fields,
//   is exactly one value of the form "Bearer <credentials>" (scheme in any
//   letter case, one or more spaces) whose credentials equal token.
// The credentials are compared in time that does not depend on how much of
// them matches.
bool requestAuthorized(std::string_view method, std::string_view path,
                       std::span<const std::string_view> authorization, std::string_view token);

}  // namespace tolmere::http
