/*
 * Runs one HTTP session in-process over a socket pair: exchange() feeds it the input and returns
 * all bytes it sent back. Shared state outlives each exchange, so its body budget carries over to
 * the next.
 */
#include "http/loopback.h"

#include <signal.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <stdexcept>

#include "http/session.h"

namespace tolmere::http {

namespace asio = boost::asio;

struct LoopbackServer::State {
  asio::io_context io{1};
  Shared shared;

  State(const Options& o, Handler h, InlineHandler i) : shared(o, std::move(h), std::move(i)) {}
};

LoopbackServer::LoopbackServer(const Options& options, Handler handler, InlineHandler inlineHandler)
    : state_(std::make_unique<State>(options, std::move(handler), std::move(inlineHandler))) {
  // The client side may write after the session closed.
  ::signal(SIGPIPE, SIG_IGN);
}

LoopbackServer::~LoopbackServer() = default;

size_t LoopbackServer::bodyBytesHeld() const { return state_->shared.budget.used(); }

std::string LoopbackServer::exchange(std::string_view input) {
  asio::io_context& io = state_->io;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    throw std::runtime_error("socketpair failed");
  }
  const asio::generic::stream_protocol unixStream(AF_UNIX, 0);
  Socket server(io, unixStream, fds[0]);
  Socket client(io, unixStream, fds[1]);
  std::string out;

  // The session owns its socket, so the reader below sees end of stream once that socket closes.
  asio::co_spawn(io, session(std::move(server), state_->shared), asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await asio::async_write(client, asio::buffer(input.data(), input.size()),
                                   asio::as_tuple(asio::use_awaitable));
        boost::system::error_code ignored;
        // Half-closing signals end of input while replies can still be read.
        client.shutdown(Socket::shutdown_send, ignored);
      },
      asio::detached);
  // Reading runs alongside writing; otherwise full socket buffers could leave both ends waiting on
  // each other.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        char buf[65536];
        for (;;) {
          auto [ec, n] = co_await client.async_read_some(asio::buffer(buf),
                                                         asio::as_tuple(asio::use_awaitable));
          if (ec) break;
          out.append(buf, n);
        }
      },
      asio::detached);
  // Unlike serve(), nothing here catches an exception that escapes the
  // connection code: a test or fuzz target sees it as the fault it is.
  io.run();
  // run() returns with the context stopped; without restart() the next exchange would do nothing.
  // The coroutines borrow this function's locals, so run() has to finish before returning.
  io.restart();
  return out;
}

}  // namespace tolmere::http
