#include "http/server.h"

#include <sys/resource.h>

#include <boost/asio.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "http/session.h"

namespace tolmere::http {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

namespace {

// Connections are dealt round-robin to the I/O contexts, one per I/O thread,
// so a connection's reads, writes and resumptions stay on one thread and no
// thread wakes another to run them.
awaitable<void> acceptLoop(tcp::acceptor& acceptor, std::vector<asio::io_context*> contexts,
                           Shared& sh) {
  size_t next = 0;
  for (;;) {
    bool pause = false;
    try {
      asio::any_io_executor ex = contexts[next++ % contexts.size()]->get_executor();
      auto [ec, sock] = co_await acceptor.async_accept(ex, asio::as_tuple(use_awaitable));
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) {
        // Out of descriptors or a similar transient failure.
        pause = true;
      } else {
        boost::system::error_code ignored;
        sock.set_option(tcp::no_delay(true), ignored);
        asio::co_spawn(ex, session(Socket(std::move(sock)), sh), asio::detached);
      }
    } catch (const std::exception&) {
      // Out of memory for this connection: it is closed; the loop goes on.
      pause = true;
    }
    if (pause) {
      asio::steady_timer timer(acceptor.get_executor(), std::chrono::milliseconds(20));
      co_await timer.async_wait(asio::as_tuple(use_awaitable));
    }
  }
}

// Keeps the accept loop running: should it ever end on an exception, it is
// started again.
void startAccepting(tcp::acceptor& acceptor, const std::vector<asio::io_context*>& contexts,
                    Shared& sh) {
  asio::co_spawn(acceptor.get_executor(), acceptLoop(acceptor, contexts, sh),
                 [&acceptor, contexts, &sh](const std::exception_ptr& e) {
                   if (e) startAccepting(acceptor, contexts, sh);
                 });
}

// Runs ctx until it has no more work. An exception that escapes a handler
// destroys that handler, and with it the one connection it belongs to; the
// context goes on serving the others.
void runContext(asio::io_context& ctx) {
  for (;;) {
    try {
      ctx.run();
      return;
    } catch (const std::exception&) {
    }
  }
}

bool parsePort(const std::string& text, unsigned short* port) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return false;
  *port = static_cast<unsigned short>(value);
  return true;
}

// Opens a listening socket on all interfaces: IPv6 with IPv4 mapped where
// the system has IPv6, IPv4 otherwise. Returns the error text on failure.
std::string openOnAllInterfaces(tcp::acceptor& acceptor, const std::string& portText,
                                unsigned short port) {
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::address_v6::any(), port);
  acceptor.open(tcp::v6(), ec);
  if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), port);
    acceptor.open(tcp::v4(), ec);
    if (ec) return "listen tcp :" + portText + ": socket: " + ec.message();
  }
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return "listen tcp :" + portText + ": bind: " + ec.message();
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return "listen tcp :" + portText + ": listen: " + ec.message();
  return {};
}

// Opens a listening socket on one address. Returns the error text on
// failure.
std::string openOnAddress(tcp::acceptor& acceptor, const std::string& addressText,
                          const std::string& portText, unsigned short port) {
  boost::system::error_code ec;
  const asio::ip::address address = asio::ip::make_address(addressText, ec);
  if (ec) {
    return "listen tcp: address " + addressText +
           ": TOLMERE_BIND must be an IP address such as 127.0.0.1 or ::1";
  }
  const tcp::endpoint endpoint(address, port);
  const std::string where =
      (address.is_v6() ? "[" + addressText + "]" : addressText) + ":" + portText;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return "listen tcp " + where + ": socket: " + ec.message();
  // "::" serves IPv4 too, as the default does.
  if (address.is_v6() && address.is_unspecified()) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return "listen tcp " + where + ": bind: " + ec.message();
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return "listen tcp " + where + ": listen: " + ec.message();
  return {};
}

std::string openAcceptor(tcp::acceptor& acceptor, const Options& options) {
  unsigned short port = 0;
  if (!parsePort(options.port, &port)) {
    return "listen tcp: address :" + options.port + ": invalid port";
  }
  if (options.bindAddress.empty()) return openOnAllInterfaces(acceptor, options.port, port);
  return openOnAddress(acceptor, options.bindAddress, options.port, port);
}

// Idle keep-alive connections each hold a descriptor: allow as many as the
// hard limit permits.
void raiseDescriptorLimit() {
  struct rlimit lim {};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

std::string serve(const Options& options, Handler handler, InlineHandler inlineHandler) {
  raiseDescriptorLimit();
  const int ioThreads = std::max(1, options.ioThreads);
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::io_context*> pointers;
  for (int i = 0; i < ioThreads; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    pointers.push_back(contexts.back().get());
  }
  tcp::acceptor acceptor(*contexts[0]);
  if (std::string err = openAcceptor(acceptor, options); !err.empty()) return err;

  Shared sh(options, std::move(handler), std::move(inlineHandler));
  startAccepting(acceptor, pointers, sh);
  std::vector<std::thread> threads;
  for (int i = 1; i < ioThreads; ++i) {
    threads.emplace_back([&ctx = *contexts[i]] {
      // Idle until the accept loop deals it a connection.
      auto busy = asio::make_work_guard(ctx);
      runContext(ctx);
    });
  }
  runContext(*contexts[0]);
  for (auto& t : threads) t.join();
  return "server stopped";
}

}  // namespace tolmere::http
