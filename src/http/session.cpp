#include "http/session.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "http/access.h"
#include "http/origin.h"
#include "http/target.h"

namespace tolmere::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::awaitable;
using asio::use_awaitable;
using Head = bhttp::request<bhttp::empty_body>;
using BeastResponse = bhttp::response<bhttp::string_body>;

bool BodyBudget::take(size_t n) {
  size_t cur = used_.load(std::memory_order_relaxed);
  do {
    if (n > limit_ - cur) return false;
  } while (!used_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
  return true;
}

void BodyBudget::give(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

Shared::Shared(Options o, Handler h, InlineHandler i)
    : options(std::move(o)),
      handler(std::move(h)),
      inlineHandler(std::move(i)),
      budget(options.bodyBudget),
      workers(static_cast<size_t>(options.workerThreads)) {}

namespace {

// Beast stores a field's name and value each behind a 16-bit length that
// counts two bytes more, and throws rather than store a longer one.
constexpr size_t kFieldCap = std::numeric_limits<std::uint16_t>::max();
bool fieldFits(std::string_view s) { return s.size() + 2 <= kFieldCap; }

// What Beast reads from the socket at a time.
constexpr size_t kReadSize = 65536;

// After an error reply: how long, and how much, the client may go on
// sending before the connection is closed anyway. More than the socket
// buffers hold on loopback, so that a client which reads while it sends
// (curl) has to run, and so sees the reply, before the bytes run out.
constexpr auto kLingerTime = std::chrono::seconds(5);
constexpr size_t kLingerBytes = size_t{64} << 20;

// Bodies grow from here, doubling.
constexpr size_t kFirstBodyCapacity = 4096;

// Memory taken from a BodyBudget; given back on destruction.
class BudgetLease {
 public:
  explicit BudgetLease(BodyBudget& budget) : budget_(&budget) {}
  BudgetLease(BudgetLease&& o) noexcept : budget_(o.budget_), held_(std::exchange(o.held_, 0)) {}
  BudgetLease& operator=(BudgetLease&&) = delete;
  ~BudgetLease() {
    if (held_ != 0) budget_->give(held_);
  }

  // Holds n bytes from now on; false, holding what it held, when the budget
  // cannot give the difference.
  bool resize(size_t n) {
    if (n > held_ && !budget_->take(n - held_)) return false;
    if (n < held_) budget_->give(held_ - n);
    held_ = n;
    return true;
  }
  size_t held() const { return held_; }

 private:
  BodyBudget* budget_;
  size_t held_ = 0;
};

// Beast's request parser, with what it lacks for a server facing anyone:
// - a field name or value Beast cannot store is refused with header_limit
//   instead of an exception;
// - chunk extensions and trailer fields count, with the header section,
//   against the header limit (header_limit);
// - the body grows with the bytes that arrive, not with the length the
//   client declares, and its memory is charged to the shared budget;
//   an exhausted budget or a failed allocation is bad_alloc.
// Trailer fields join the header's fields, as in Beast's own parser.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  RequestParser(const Options& o, BodyBudget& budget)
      : metaLimit_(o.headerLimit), bodyLimit_(o.bodyLimit), lease_(budget) {
    header_limit(static_cast<std::uint32_t>(o.headerLimit));
    body_limit(o.bodyLimit);
  }

  Head& get() { return head_; }
  std::string& body() { return body_; }
  // How many of get()'s fields came in the header section; trailer fields
  // follow them.
  size_t headerFieldCount() const { return headerFields_; }
  // The budget held for body(), to be kept while the body is.
  BudgetLease takeLease() { return std::move(lease_); }

 private:
  void on_request_impl(bhttp::verb method, beast::string_view methodText, beast::string_view target,
                       int version, beast::error_code& ec) override {
    try {
      head_.target(target);
      if (method != bhttp::verb::unknown) {
        head_.method(method);
      } else {
        head_.method_string(methodText);
      }
      head_.version(version);
    } catch (const std::exception&) {
      ec = bhttp::error::bad_alloc;
      return;
    }
    // "METHOD SP target SP HTTP/1.1 CRLF"
    metaBytes_ = methodText.size() + target.size() + 12;
  }

  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}

  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    // "name: value CRLF"
    if (!fieldFits(name) || !fieldFits(value) || !countMeta(name.size() + value.size() + 4)) {
      ec = bhttp::error::header_limit;
      return;
    }
    try {
      head_.insert(f, name, value);
    } catch (const std::exception&) {
      ec = bhttp::error::bad_alloc;
      return;
    }
    if (!headerDone_) ++headerFields_;
  }

  void on_header_impl(beast::error_code&) override { headerDone_ = true; }

  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         beast::error_code&) override {
    if (length) declared_ = *length;
  }

  size_t on_body_impl(beast::string_view data, beast::error_code& ec) override {
    return append(data, ec);
  }

  void on_chunk_header_impl(std::uint64_t, beast::string_view extensions,
                            beast::error_code& ec) override {
    if (!countMeta(extensions.size())) ec = bhttp::error::header_limit;
  }

  size_t on_chunk_body_impl(std::uint64_t, beast::string_view data,
                            beast::error_code& ec) override {
    return append(data, ec);
  }

  void on_finish_impl(beast::error_code&) override {}

  bool countMeta(size_t n) {
    metaBytes_ += n;
    return metaBytes_ <= metaLimit_;
  }

  // The body may only grow into what the lease holds: the string's own
  // capacity can run ahead of it (a reserve may allocate more than asked).
  size_t append(beast::string_view data, beast::error_code& ec) {
    const size_t need = body_.size() + data.size();
    if (need > lease_.held() && !grow(need)) {
      ec = bhttp::error::bad_alloc;
      return 0;
    }
    body_.append(data.data(), data.size());
    return data.size();
  }

  // Doubles the body's storage (at least to need), never past the declared
  // length or the body limit, and charges it to the budget first; near the
  // end of the budget it takes just what is needed.
  bool grow(size_t need) {
    const std::uint64_t ceiling = declared_ ? *declared_ : bodyLimit_;
    size_t want = std::max({need, body_.capacity() * 2, kFirstBodyCapacity});
    want = std::max(need, static_cast<size_t>(std::min<std::uint64_t>(want, ceiling)));
    if (!lease_.resize(want)) {
      want = need;
      if (!lease_.resize(want)) return false;
    }
    try {
      body_.reserve(want);
    } catch (const std::exception&) {
      lease_.resize(std::max(body_.size(), std::min(body_.capacity(), lease_.held())));
      return false;
    }
    return true;
  }

  Head head_;
  std::string body_;
  const size_t metaLimit_;
  const size_t bodyLimit_;
  size_t metaBytes_ = 0;
  size_t headerFields_ = 0;
  bool headerDone_ = false;
  std::optional<std::uint64_t> declared_;
  BudgetLease lease_;
};

// The Date header value, formatted once per second per thread.
const std::string& httpDate() {
  thread_local time_t last = 0;
  thread_local std::string cached;
  const time_t t = std::time(nullptr);
  if (t != last) {
    struct tm g {};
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

Response busyReply() { return errorReply("Server busy", 503); }

Response unauthorizedReply() {
  Response r = errorReply("Unauthorized", 401);
  r.headers.emplace_back("WWW-Authenticate", "Bearer");
  return r;
}

// A Location that long cannot be sent (see fieldFits), and the request must
// not reach a handler with its unclean path either: it is refused as a
// target too long to serve.
Response redirectReply(const Target& t, const std::string& cleaned) {
  std::string location = escapePath(cleaned);
  if (t.hasQuery) location += "?" + t.rawQuery;
  if (!fieldFits(location)) return errorReply("Request target too long", 414);
  Response r;
  r.status = 301;
  r.headers = {{"Location", std::move(location)}, {"Content-Type", "text/plain; charset=utf-8"}};
  r.body = "Moved Permanently\n";
  return r;
}

// The reply when the handler throws.
Response internalError() noexcept {
  try {
    return errorReply("Internal Server Error", 500);
  } catch (const std::exception&) {
    return emptyReply(500);  // allocates nothing
  }
}

Response callHandler(const Shared& sh, const Request& r) noexcept {
  try {
    return sh.handler(r);
  } catch (const std::exception&) {
  }
  return internalError();
}

std::optional<Response> callInline(const Shared& sh, const Request& r) noexcept {
  try {
    return sh.inlineHandler(r);
  } catch (const std::exception&) {
  }
  return internalError();
}

// Returns once done completes, resumed on the connection's executor; the
// thread is free meanwhile.
awaitable<void> awaitCompletion(const std::shared_ptr<Completion>& done) {
  if (done->done()) co_return;
  co_await asio::async_initiate<decltype(use_awaitable), void()>(
      [&done](auto completion) {
        auto ex = asio::get_associated_executor(completion);
        auto work = asio::make_work_guard(ex);
        using State = std::pair<decltype(completion), decltype(work)>;
        auto state = std::make_shared<State>(std::move(completion), std::move(work));
        done->then([ex, state]() noexcept {
          try {
            asio::post(ex, [state]() mutable { std::move(state->first)(); });
          } catch (const std::exception&) {
            // Out of memory: the completion is dropped, which ends the
            // connection.
          }
        });
      },
      use_awaitable);
}

// The handler's response on its way back from a worker to the connection.
template <class Completion>
struct HandBack {
  Completion completion;
  Response response;
};

// Resumes the connection with its response. Posting allocates: when that
// fails, it is tried again for a while, since the connection waits for
// nothing else; after that the completion is dropped, which ends the
// connection.
template <class Executor, class Completion>
void handBack(const Executor& ex, const std::shared_ptr<HandBack<Completion>>& state) noexcept {
  for (int attempt = 0; attempt < 100; ++attempt) {
    try {
      asio::post(ex, [state] { std::move(state->completion)(std::move(state->response)); });
      return;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

// Runs the handler on the worker pool and resumes the calling coroutine on
// its own executor with the response.
awaitable<Response> runOnWorkers(Shared& sh, const Request& r) {
  co_return co_await asio::async_initiate<decltype(use_awaitable), void(Response)>(
      [&sh, &r](auto completion) {
        auto ex = asio::get_associated_executor(completion);
        auto work = asio::make_work_guard(ex);
        auto state = std::make_shared<HandBack<decltype(completion)>>(
            HandBack<decltype(completion)>{std::move(completion), {}});
        asio::post(sh.workers, [&sh, &r, ex, state, work = std::move(work)]() mutable noexcept {
          state->response = callHandler(sh, r);
          handBack(ex, state);
          work.reset();
        });
      },
      use_awaitable);
}

Target targetOf(const Head& req) {
  const std::string_view rawTarget(req.target().data(), req.target().size());
  return parseTarget(rawTarget, req.method_string() == "CONNECT");
}

std::optional<std::string_view> optionalField(const Head& req, std::string_view name) {
  const auto it = req.find(beast::string_view(name.data(), name.size()));
  if (it == req.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

bool refused(const Head& req, std::string_view method, std::string_view path) {
  BrowserHeaders h;
  h.secFetchSite = optionalField(req, "Sec-Fetch-Site");
  h.origin = optionalField(req, "Origin");
  const auto host = req[bhttp::field::host];
  h.host = std::string_view(host.data(), host.size());
  return refuseBrowserRequest(method, path, h, machineHostName());
}

bool authorized(const Head& req, const std::string& token) {
  if (token.empty()) return true;
  const std::string_view method(req.method_string().data(), req.method_string().size());
  const Target t = targetOf(req);
  std::vector<std::string_view> values;
  const auto [first, last] = req.equal_range(bhttp::field::authorization);
  for (auto it = first; it != last; ++it)
    values.emplace_back(it->value().data(), it->value().size());
  return requestAuthorized(method, t.form == Target::Form::Path ? t.path : std::string_view{},
                           values, token);
}

// The header section's fields, as a handler sees them.
std::vector<std::pair<std::string, std::string>> headerFields(const Head& req, size_t count) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(count);
  for (const auto& f : req) {
    if (out.size() == count) break;
    out.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  return out;
}

awaitable<Response> respond(Shared& sh, RequestParser& parser, const Target& t) {
  Head& req = parser.get();
  const std::string_view method(req.method_string().data(), req.method_string().size());
  const bool isConnect = method == "CONNECT";
  if (t.form == Target::Form::Asterisk) co_return emptyReply(method == "OPTIONS" ? 200 : 400);
  if (refused(req, method, t.path)) co_return errorReply("Cross-origin request refused", 403);
  if (!isConnect) {
    std::string cleaned = cleanPath(t.path);
    if (cleaned != t.path) co_return redirectReply(t, cleaned);
  }
  // The body's memory stays charged until the handler is done with it.
  const BudgetLease lease = parser.takeLease();
  Request r;
  r.method = std::string(method);
  r.path = t.path;
  r.rawQuery = t.rawQuery;
  r.body = std::move(parser.body());
  r.headers = headerFields(req, parser.headerFieldCount());
  if (std::optional<Response> quick = callInline(sh, r)) {
    if (quick->sendAfter) co_await awaitCompletion(quick->sendAfter);
    co_return std::move(*quick);
  }
  Response reply = co_await runOnWorkers(sh, r);
  if (reply.sendAfter) co_await awaitCompletion(reply.sendAfter);
  co_return reply;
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

// Whether any part of the current reply may have gone out: an exception
// before that still gets an error reply.
enum class Stage { before, writing };

// How the connection goes on after a request.
enum class Next { next, close, linger };

template <class Message>
awaitable<bool> write(Socket& sock, Message& res, bool headOnly) {
  beast::error_code ec;
  if (headOnly) {
    bhttp::response_serializer<typename Message::body_type> sr{res};
    co_await bhttp::async_write_header(sock, sr, asio::redirect_error(use_awaitable, ec));
  } else {
    co_await bhttp::async_write(sock, res, asio::redirect_error(use_awaitable, ec));
  }
  co_return !ec;
}

awaitable<bool> writeReply(Socket& sock, Response r, unsigned version, bool keepAlive,
                           bool headOnly, Stage& stage) {
  if (r.sharedBody) {
    SharedResponse res = toBeastShared(r, version, keepAlive);
    stage = Stage::writing;
    co_return co_await write(sock, res, headOnly);
  }
  BeastResponse res = toBeast(std::move(r), version, keepAlive);
  stage = Stage::writing;
  co_return co_await write(sock, res, headOnly);
}

// Sends r as the connection's last reply.
awaitable<Next> refuse(Socket& sock, Response r, bool headOnly) {
  BeastResponse res = toBeast(std::move(r), 11, false);
  if (!co_await write(sock, res, headOnly)) co_return Next::close;
  co_return Next::linger;
}

// The reply to a request that could not be read, when the reason is the
// request itself rather than the connection.
std::optional<Response> readRefusal(const beast::error_code& ec) {
  // buffer_overflow: a chunk-size line or trailer section longer than the
  // buffer, which holds the header limit and one read more.
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    return errorReply("Request header fields too large", 431);
  }
  if (ec == bhttp::error::body_limit) return errorReply("Request body too large", 413);
  if (ec == bhttp::error::bad_alloc) return busyReply();
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
      ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
    return errorReply("Bad Request", 400);
  }
  return std::nullopt;
}

awaitable<Next> refuseRead(Socket& sock, const beast::error_code& ec) {
  std::optional<Response> r = readRefusal(ec);
  if (!r) co_return Next::close;
  co_return co_await refuse(sock, std::move(*r), false);
}

// After an error reply the client may still be sending its request. Closing
// a socket with unread bytes sends a reset, which can destroy the reply
// before the client reads it; so stop sending, then read and drop until the
// client closes, kLingerBytes were dropped or kLingerTime passed.
awaitable<void> lingeringClose(Socket& sock) {
  beast::error_code ec;
  sock.shutdown(Socket::shutdown_send, ec);
  if (ec) co_return;
  // The timer's handler may run after this frame is gone; it closes the
  // socket only while the frame still reads from it. Both run on the
  // connection's one thread.
  auto reading = std::make_shared<bool>(true);
  asio::steady_timer timer(sock.get_executor(), kLingerTime);
  timer.async_wait([reading, &sock](const beast::error_code& e) {
    beast::error_code ignored;
    if (!e && *reading) sock.close(ignored);
  });
  char scratch[16384];
  size_t dropped = 0;
  while (dropped < kLingerBytes) {
    auto [e, n] =
        co_await sock.async_read_some(asio::buffer(scratch), asio::as_tuple(use_awaitable));
    if (e) break;
    dropped += n;
  }
  *reading = false;
  timer.cancel();
}

bool hasValidHost(const Head& req) {
  const size_t hosts = req.count(bhttp::field::host);
  return req.version() == 11 ? hosts == 1 : hosts <= 1;
}

bool expectsContinue(const Head& req) {
  return req.version() >= 11 && beast::iequals(req[bhttp::field::expect], "100-continue");
}

// One request and its reply.
awaitable<Next> exchange(Socket& sock, beast::flat_buffer& buffer, Shared& sh, Stage& stage) {
  RequestParser parser(sh.options, sh.budget);
  beast::error_code ec;
  co_await bhttp::async_read_header(sock, buffer, parser, asio::redirect_error(use_awaitable, ec));
  if (ec) co_return co_await refuseRead(sock, ec);
  Head& req = parser.get();
  if (!hasValidHost(req)) co_return co_await refuseRead(sock, bhttp::error::bad_field);
  if (!authorized(req, sh.options.token)) {
    co_return co_await refuse(sock, unauthorizedReply(), req.method_string() == "HEAD");
  }
  if (!parser.is_done()) {
    if (expectsContinue(req)) {
      BeastResponse cont{bhttp::status::continue_, 11};
      stage = Stage::writing;
      if (!co_await write(sock, cont, false)) co_return Next::close;
      stage = Stage::before;
    }
    co_await bhttp::async_read(sock, buffer, parser, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return co_await refuseRead(sock, ec);
  }
  const Target target = targetOf(req);
  if (target.form == Target::Form::Invalid) {
    co_return co_await refuseRead(sock, bhttp::error::bad_target);
  }
  const bool keepAlive = req.keep_alive();
  const bool head = req.method_string() == "HEAD";
  const unsigned version = req.version();
  Response reply = co_await respond(sh, parser, target);
  if (!co_await writeReply(sock, std::move(reply), version, keepAlive, head, stage)) {
    co_return Next::close;
  }
  co_return keepAlive ? Next::next : Next::close;
}

}  // namespace

awaitable<void> session(Socket sock, Shared& sh) {
  try {
    // Bounds what a chunk-size line or trailer section can make it hold.
    beast::flat_buffer buffer(sh.options.headerLimit + kReadSize);
    Next next = Next::next;
    while (next == Next::next) {
      Stage stage = Stage::before;
      int failed = 0;  // the status owed for an exception
      try {
        next = co_await exchange(sock, buffer, sh, stage);
      } catch (const std::bad_alloc&) {
        failed = 503;
      } catch (const std::exception&) {
        failed = 500;
      }
      if (failed != 0) {
        next = Next::close;
        if (stage == Stage::before) {
          Response r = failed == 503 ? busyReply() : errorReply("Internal Server Error", 500);
          next = co_await refuse(sock, std::move(r), false);
        }
      }
    }
    if (next == Next::linger) {
      co_await lingeringClose(sock);
    } else {
      beast::error_code ec;
      sock.shutdown(Socket::shutdown_send, ec);
    }
  } catch (const std::exception&) {
    // Nothing more can be sent; the socket closes with this frame.
  }
}

}  // namespace tolmere::http
