// The transport's connection code, as a TCP client meets it: the input is
// every byte a client sends on one connection, which then closes its sending
// side. Handlers are stand-ins that fail in the ways real ones can (throwing,
// running out of memory, returning a field too long to send). Checks: the
// server writes only whole replies, every body charged to the budget is
// given back, and a handler sees a consistent request.
#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/message.h"
#include "http/loopback.h"
#include "replies.h"

namespace {

using namespace tolmere;

constexpr size_t kBodyBudget = 256 << 10;
const char kToken[] = "t0ken";

bool sameNameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

void checkRequest(const Request& r, const http::Options& o) {
  if (r.body.size() > o.bodyLimit || r.body.size() > kBodyBudget) std::abort();
  if (r.method != "CONNECT" && !r.path.starts_with('/')) std::abort();
  for (size_t i = 0; i < r.headers.size(); ++i) {
    const auto& [name, value] = r.headers[i];
    if (name.empty() || name.size() > 65533 || value.size() > 65533) std::abort();
    size_t first = 0;
    while (!sameNameIgnoringCase(r.headers[first].first, name)) ++first;
    if (r.header(name) != std::string_view(r.headers[first].second)) std::abort();
  }
}

Response handle(const Request& r, const http::Options& o) {
  checkRequest(r, o);
  if (r.path == "/throw") throw std::runtime_error("handler failed");
  if (r.path == "/oom") throw std::bad_alloc();
  Response resp;
  resp.headers = {{"Content-Type", "text/plain"}};
  if (r.path == "/long-field") {
    // A field as long as the body says, up to past what can be sent.
    resp.headers.emplace_back("X-Long",
                              std::string(std::min<size_t>(r.body.size() * 64, 70000), 'l'));
  }
  const std::string text = r.method + " " + std::to_string(r.body.size()) + " " +
                           std::to_string(r.headers.size()) + "\n";
  if (r.path == "/shared") {
    resp.sharedBody = std::make_shared<const std::string>(text);
  } else {
    resp.body = text;
  }
  return resp;
}

struct Fixture {
  http::Options plain;
  http::Options guarded;
  http::LoopbackServer open;
  http::LoopbackServer locked;

  static http::Options options(const char* token) {
    http::Options o;
    o.workerThreads = 2;
    o.bodyBudget = kBodyBudget;
    o.token = token;
    return o;
  }

  Fixture()
      : plain(options("")),
        guarded(options(kToken)),
        open(
            plain, [this](const Request& r) { return handle(r, plain); },
            [this](const Request& r) { return inlineReply(r, plain); }),
        locked(
            guarded, [this](const Request& r) { return handle(r, guarded); },
            [this](const Request& r) { return inlineReply(r, guarded); }) {}

  std::optional<Response> inlineReply(const Request& r, const http::Options& o) {
    if (r.path != "/inline") return std::nullopt;
    return handle(r, o);
  }
};

void check(http::LoopbackServer& server, std::string_view input) {
  const std::string out = server.exchange(input);
  if (server.bodyBytesHeld() != 0) std::abort();
  if (input.find("HEAD") != std::string_view::npos) return;
  const auto replies = fuzz::splitReplies(out);
  if (!replies) std::abort();
  for (const fuzz::WireReply& r : *replies) {
    if (r.status >= 400 && r.field("Content-Type") == "text/plain; charset=utf-8" &&
        (r.body.empty() || r.body.back() != '\n')) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Lives until the process ends, with its worker threads.
  static Fixture* f = new Fixture;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check(f->open, input);
  // The token check only matters to requests that try to pass it.
  if (input.find("uthorization") != std::string_view::npos) check(f->locked, input);
  return 0;
}
