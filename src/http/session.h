// One HTTP/1.x connection, from its first byte to its close. Used by the
// listener (server.cpp) on accepted TCP sockets and by tests on socket pairs
// (loopback.h); both see exactly the same request handling.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>

#include "http/server.h"

namespace tolmere::http {

// Any connected stream socket: TCP from the listener, AF_UNIX in tests.
using Socket = boost::asio::generic::stream_protocol::socket;

// Bytes of memory held for request bodies, across all connections. Thread
// safe.
class BodyBudget {
 public:
  explicit BodyBudget(size_t limit) : limit_(limit) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Takes n bytes; false, taking nothing, when that would pass the limit.
  bool take(size_t n);
  void give(size_t n);
  size_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

// What every connection of one server shares; outlives them all.
struct Shared {
  Options options;
  Handler handler;
  InlineHandler inlineHandler;
  BodyBudget budget;
  boost::asio::thread_pool workers;

  Shared(Options o, Handler h, InlineHandler i);
};

// Serves the requests that arrive on sock, in order, until the client closes
// it or a reply closes it. A request that cannot be read or served gets its
// error reply when one can still be sent; after such a reply the session
// stops sending and reads and drops what the client still sends, for a
// bounded time and size, before closing, so that the client sees the reply.
// Exceptions (an allocation failure included) end at most this connection;
// the returned awaitable never throws.
boost::asio::awaitable<void> session(Socket sock, Shared& sh);

}  // namespace tolmere::http
