#include "http/server.h"

#include <sys/resource.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <ctime>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "http/origin.h"
#include "http/target.h"

namespace tolmere::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using BeastRequest = bhttp::request<bhttp::string_body>;
using BeastResponse = bhttp::response<bhttp::string_body>;

namespace {

struct Shared {
  Options options;
  Handler handler;
  InlinePredicate runInline;
  asio::thread_pool workers;

  Shared(Options o, Handler h, InlinePredicate p)
      : options(std::move(o)),
        handler(std::move(h)),
        runInline(std::move(p)),
        workers(static_cast<size_t>(options.workerThreads)) {}
};

// The Date header value, formatted once per second per thread.
const std::string& httpDate() {
  thread_local time_t last = 0;
  thread_local std::string cached;
  const time_t t = std::time(nullptr);
  if (t != last) {
    struct tm g{};
    gmtime_r(&t, &g);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &g);
    cached = buf;
    last = t;
  }
  return cached;
}

Response emptyReply(int status) {
  Response r;
  r.status = status;
  return r;
}

Response redirectReply(const Target& t, const std::string& cleaned) {
  Response r;
  r.status = 301;
  std::string location = escapePath(cleaned);
  if (t.hasQuery) location += "?" + t.rawQuery;
  r.headers = {{"Location", std::move(location)},
               {"Content-Type", "text/plain; charset=utf-8"}};
  r.body = "Moved Permanently\n";
  return r;
}

Response callHandler(const Shared& sh, const Request& r) {
  try {
    return sh.handler(r);
  } catch (const std::exception&) {
    return errorReply("Internal Server Error", 500);
  }
}

// Runs the handler on the worker pool and resumes the calling coroutine on
// its own executor with the response.
awaitable<Response> runOnWorkers(Shared& sh, const Request& r) {
  co_return co_await asio::async_initiate<decltype(use_awaitable), void(Response)>(
      [&sh, &r](auto completion) {
        auto ex = asio::get_associated_executor(completion);
        auto work = asio::make_work_guard(ex);
        asio::post(sh.workers, [&sh, &r, ex, work = std::move(work),
                                completion = std::move(completion)]() mutable {
          Response resp = callHandler(sh, r);
          asio::post(ex, [completion = std::move(completion), resp = std::move(resp)]() mutable {
            std::move(completion)(std::move(resp));
          });
          work.reset();
        });
      },
      use_awaitable);
}

Target targetOf(const BeastRequest& req) {
  const std::string_view rawTarget(req.target().data(), req.target().size());
  return parseTarget(rawTarget, req.method_string() == "CONNECT");
}

std::optional<std::string_view> optionalField(const BeastRequest& req, std::string_view name) {
  const auto it = req.find(beast::string_view(name.data(), name.size()));
  if (it == req.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

bool refused(const BeastRequest& req, std::string_view method) {
  BrowserHeaders h;
  h.secFetchSite = optionalField(req, "Sec-Fetch-Site");
  h.origin = optionalField(req, "Origin");
  const auto host = req[bhttp::field::host];
  h.host = std::string_view(host.data(), host.size());
  return refuseBrowserRequest(method, h, machineHostName());
}

awaitable<Response> respond(Shared& sh, BeastRequest& req, const Target& t) {
  const std::string_view method(req.method_string().data(), req.method_string().size());
  const bool isConnect = method == "CONNECT";
  if (t.form == Target::Form::Asterisk) co_return emptyReply(method == "OPTIONS" ? 200 : 400);
  if (refused(req, method)) co_return errorReply("Cross-origin request refused", 403);
  if (!isConnect) {
    std::string cleaned = cleanPath(t.path);
    if (cleaned != t.path) co_return redirectReply(t, cleaned);
  }
  Request r;
  r.method = std::string(method);
  r.path = t.path;
  r.rawQuery = t.rawQuery;
  r.body = std::move(req.body());
  if (sh.runInline(r)) co_return callHandler(sh, r);
  co_return co_await runOnWorkers(sh, r);
}

// A reply whose body is a shared encoding, written from where it lies.
using SharedResponse = bhttp::response<bhttp::span_body<const char>>;

template <class Message>
void fillBeast(Message& res, Response& r, bool keepAlive) {
  res.set(bhttp::field::date, httpDate());
  for (auto& [name, value] : r.headers) res.set(name, value);
  res.keep_alive(keepAlive);
}

BeastResponse toBeast(Response&& r, unsigned version, bool keepAlive) {
  BeastResponse res{static_cast<bhttp::status>(r.status), version};
  fillBeast(res, r, keepAlive);
  res.body() = std::move(r.body);
  res.prepare_payload();
  return res;
}

// r.sharedBody must outlive the returned message.
SharedResponse toBeastShared(Response& r, unsigned version, bool keepAlive) {
  SharedResponse res{static_cast<bhttp::status>(r.status), version};
  fillBeast(res, r, keepAlive);
  res.body() = {r.sharedBody->data(), r.sharedBody->size()};
  res.prepare_payload();
  return res;
}

template <class Message>
awaitable<bool> write(tcp::socket& sock, Message& res, bool headOnly) {
  beast::error_code ec;
  if (headOnly) {
    bhttp::response_serializer<typename Message::body_type> sr{res};
    co_await bhttp::async_write_header(sock, sr, asio::redirect_error(use_awaitable, ec));
  } else {
    co_await bhttp::async_write(sock, res, asio::redirect_error(use_awaitable, ec));
  }
  co_return !ec;
}

awaitable<bool> writeReply(tcp::socket& sock, Response r, unsigned version, bool keepAlive,
                           bool headOnly) {
  if (r.sharedBody) {
    SharedResponse res = toBeastShared(r, version, keepAlive);
    co_return co_await write(sock, res, headOnly);
  }
  BeastResponse res = toBeast(std::move(r), version, keepAlive);
  co_return co_await write(sock, res, headOnly);
}

// Answers a request that could not be read, when the reason is the request
// itself rather than the connection; the connection is closed after.
awaitable<void> answerReadError(tcp::socket& sock, const beast::error_code& ec) {
  Response r;
  if (ec == bhttp::error::header_limit) {
    r = errorReply("Request header fields too large", 431);
  } else if (ec == bhttp::error::body_limit) {
    r = errorReply("Request body too large", 413);
  } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
             ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
    r = errorReply("Bad Request", 400);
  } else {
    co_return;
  }
  BeastResponse res = toBeast(std::move(r), 11, false);
  co_await write(sock, res, false);
}

bool hasValidHost(const BeastRequest& req) {
  const size_t hosts = req.count(bhttp::field::host);
  return req.version() == 11 ? hosts == 1 : hosts <= 1;
}

bool expectsContinue(const BeastRequest& req) {
  return req.version() >= 11 && beast::iequals(req[bhttp::field::expect], "100-continue");
}

awaitable<void> session(tcp::socket sock, Shared& sh) {
  beast::flat_buffer buffer;
  beast::error_code ec;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(sh.options.headerLimit));
    parser.body_limit(sh.options.bodyLimit);
    co_await bhttp::async_read_header(sock, buffer, parser,
                                      asio::redirect_error(use_awaitable, ec));
    if (ec) {
      co_await answerReadError(sock, ec);
      break;
    }
    if (!hasValidHost(parser.get())) {
      co_await answerReadError(sock, bhttp::error::bad_field);
      break;
    }
    if (!parser.is_done()) {
      if (expectsContinue(parser.get())) {
        BeastResponse cont{bhttp::status::continue_, 11};
        if (!co_await write(sock, cont, false)) break;
      }
      co_await bhttp::async_read(sock, buffer, parser, asio::redirect_error(use_awaitable, ec));
      if (ec) {
        co_await answerReadError(sock, ec);
        break;
      }
    }
    BeastRequest req = parser.release();
    const Target target = targetOf(req);
    if (target.form == Target::Form::Invalid) {
      co_await answerReadError(sock, bhttp::error::bad_target);
      break;
    }
    const bool keepAlive = req.keep_alive();
    const bool head = req.method_string() == "HEAD";
    const unsigned version = req.version();
    Response reply = co_await respond(sh, req, target);
    if (!co_await writeReply(sock, std::move(reply), version, keepAlive, head) || !keepAlive) {
      break;
    }
  }
  sock.shutdown(tcp::socket::shutdown_send, ec);
}

// Connections are dealt round-robin to the I/O contexts, one per I/O thread,
// so a connection's reads, writes and resumptions stay on one thread and no
// thread wakes another to run them.
awaitable<void> acceptLoop(tcp::acceptor& acceptor, std::vector<asio::io_context*> contexts,
                           Shared& sh) {
  size_t next = 0;
  for (;;) {
    asio::any_io_executor ex = contexts[next++ % contexts.size()]->get_executor();
    auto [ec, sock] = co_await acceptor.async_accept(ex, asio::as_tuple(use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors or a similar transient failure: back off briefly.
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(20));
      co_await pause.async_wait(asio::as_tuple(use_awaitable));
      continue;
    }
    beast::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(ex, session(std::move(sock), sh), asio::detached);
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
std::string openAcceptor(tcp::acceptor& acceptor, const std::string& portText) {
  unsigned short port = 0;
  if (!parsePort(portText, &port)) return "listen tcp: address :" + portText + ": invalid port";
  beast::error_code ec;
  tcp::endpoint endpoint(asio::ip::address_v6::any(), port);
  acceptor.open(tcp::v6(), ec);
  if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (ec) {
    beast::error_code ignored;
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

// Idle keep-alive connections each hold a descriptor: allow as many as the
// hard limit permits.
void raiseDescriptorLimit() {
  struct rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

std::string serve(const Options& options, Handler handler, InlinePredicate runInline) {
  raiseDescriptorLimit();
  const int ioThreads = std::max(1, options.ioThreads);
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::io_context*> pointers;
  for (int i = 0; i < ioThreads; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    pointers.push_back(contexts.back().get());
  }
  tcp::acceptor acceptor(*contexts[0]);
  if (std::string err = openAcceptor(acceptor, options.port); !err.empty()) return err;

  Shared sh(options, std::move(handler), std::move(runInline));
  asio::co_spawn(*contexts[0], acceptLoop(acceptor, pointers, sh), asio::detached);
  std::vector<std::thread> threads;
  for (int i = 1; i < ioThreads; ++i) {
    threads.emplace_back([&ctx = *contexts[i]] {
      // Idle until the accept loop deals it a connection.
      auto busy = asio::make_work_guard(ctx);
      ctx.run();
    });
  }
  contexts[0]->run();
  for (auto& t : threads) t.join();
  return "server stopped";
}

}  // namespace tolmere::http
