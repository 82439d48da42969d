// The HTTP/1.x transport: one listening socket (every interface unless told
// otherwise), one coroutine per connection on a small pool of I/O threads,
// handlers run on a separate worker pool so a handler blocked on the disk or
// a lock never holds up another connection. Nothing a client sends can end
// the process: a request that cannot be served gets an error reply where one
// can still be sent, and only its own connection is closed.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/message.h"

namespace tolmere::http {

struct Options {
  std::string port;
  // The IP address to listen on ("127.0.0.1", "::1"); empty: every
  // interface, IPv6 with IPv4 mapped where the system has IPv6.
  std::string bindAddress;
  // When not empty, every request except GET and HEAD of /health must carry
  // "Authorization: Bearer <token>"; others get 401 and reach no handler.
  std::string token;
  int ioThreads = 2;
  int workerThreads = 32;
  // Larger headers get 431. Chunk extensions and trailer fields count
  // against it too.
  size_t headerLimit = size_t{1} << 20;
  size_t bodyLimit = size_t{64} << 20;  // larger bodies get 413
  // Memory held by request bodies across all connections, from the first
  // byte read until the handler returns; a body that would pass it gets 503.
  size_t bodyBudget = size_t{256} << 20;
};

using Handler = std::function<Response(const Request&)>;
// Tried first for every request, on the I/O thread: it must neither block
// nor take long. Its reply is sent (once its sendAfter completes, if set);
// nullopt sends the request on to the Handler on the worker pool.
using InlineHandler = std::function<std::optional<Response>(const Request&)>;

// Routes every request whose target is a path: the path is decoded, cleaned
// (a request whose path changes is redirected with 301 and never reaches the
// handler), and handed over with its method, query, header fields and body.
// Returns only when the server cannot start, with the error text.
std::string serve(const Options& options, Handler handler, InlineHandler inlineHandler);

}  // namespace tolmere::http
