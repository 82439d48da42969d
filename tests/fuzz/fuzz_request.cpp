// The whole request path: raw bytes are parsed as HTTP by Beast as the
// transport does, the target is split and cleaned, the request is routed to
// its handler over a temporary directory, and the reply is serialised.
// Checks: a JSON reply parses, and nothing appears outside the directory.
#include <dirent.h>
#include <stdlib.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "api/routes.h"
#include "service/server.h"
#include "base/json.h"
#include "http/target.h"

namespace {

namespace bhttp = boost::beast::http;
namespace fs = std::filesystem;
using namespace tolmere;

struct Fixture {
  std::string root;
  std::unique_ptr<MemoryServer> server;

  Fixture() {
    // tmpfs when there is one: every write is fsynced.
    const char* base = fs::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string tmpl = std::string(base) + "/tolmere-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
    server = NewMemoryServer(root + "/memories");
  }

  // Each input starts from an empty directory.
  void reset() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(server->memoryDir, ec)) {
      if (e.path().filename() != "journal") fs::remove_all(e.path(), ec);
    }
    for (const auto& e : fs::directory_iterator(server->journalDir, ec)) fs::remove_all(e.path(), ec);
  }

  // Only the memory directory exists under root.
  void checkNothingOutside() const {
    int entries = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root, ec)) {
      if (e.path().filename() != "memories") std::abort();
      ++entries;
    }
    if (entries != 1) std::abort();
  }
};

// Lives until the process ends (the server's builder thread with it); only
// the directory is removed at exit.
Fixture& fixture() {
  static Fixture* f = [] {
    auto* made = new Fixture;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fixture().root, ec);
    });
    return made;
  }();
  return *f;
}

Response respond(bhttp::request<bhttp::string_body>& req) {
  const std::string method(req.method_string());
  const std::string_view raw(req.target().data(), req.target().size());
  const http::Target t = http::parseTarget(raw, method == "CONNECT");
  Response none;
  none.status = 400;
  if (t.form != http::Target::Form::Path) return none;
  if (method != "CONNECT" && http::cleanPath(t.path) != t.path) {
    none.status = 301;
    return none;
  }
  Request r;
  r.method = method;
  r.path = t.path;
  r.rawQuery = t.rawQuery;
  r.body = std::move(req.body());
  return routeRequest(*fixture().server, r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& f = fixture();
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(64 << 10);
  parser.body_limit(1 << 20);
  parser.eager(true);
  boost::beast::error_code ec;
  size_t used = 0;
  // The input is the whole connection: when the parser wants more than is
  // left, the client has closed.
  while (!ec && !parser.is_done()) {
    if (used == size) {
      parser.put_eof(ec);
      break;
    }
    const size_t n = parser.put(boost::asio::buffer(data + used, size - used), ec);
    used += n;
    if (ec == bhttp::error::need_more) {
      ec = {};
      if (n == 0) {
        parser.put_eof(ec);
        break;
      }
    }
  }
  if (ec || !parser.is_done()) return 0;

  bhttp::request<bhttp::string_body> req = parser.release();
  Response resp = respond(req);

  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(resp.status), 11};
  for (auto& [name, value] : resp.headers) res.set(name, value);
  const std::string_view body = resp.text();  // a cached reply shares its body
  res.body() = std::string(body);
  res.prepare_payload();
  std::ostringstream wire;
  wire << res;

  for (const auto& [name, value] : resp.headers) {
    if (name == "Content-Type" && value == "application/json") {
      if (body.empty() || body.back() != '\n') std::abort();
      if (!parseJson(body.substr(0, body.size() - 1), false)) std::abort();
    }
  }
  f.server->waitForIndexBuilds();
  f.checkNothingOutside();
  f.reset();
  return 0;
}
