// The HTTP/1.x transport: one listening socket on all interfaces, one
// coroutine per connection on a small pool of I/O threads, handlers run on a
// separate worker pool so a handler blocked on the disk or a lock never holds
// up another connection.
#pragma once

#include <functional>
#include <string>

#include "base/message.h"

namespace tolmere::http {

struct Options {
  std::string port;
  int ioThreads = 2;
  int workerThreads = 32;
  size_t headerLimit = size_t{1} << 20;  // larger headers get 431
  size_t bodyLimit = size_t{64} << 20;   // larger bodies get 413
};

using Handler = std::function<Response(const Request&)>;
// Requests for which this returns true are handled on the I/O thread; the
// handler must then neither block nor take long.
using InlinePredicate = std::function<bool(const Request&)>;

// Routes every request whose target is a path: the path is decoded, cleaned
// (a request whose path changes is redirected with 301 and never reaches the
// handler), and handed over with its method, query and body. Returns only
// when the server cannot start, with the error text.
std::string serve(const Options& options, Handler handler, InlinePredicate runInline);

}  // namespace tolmere::http
