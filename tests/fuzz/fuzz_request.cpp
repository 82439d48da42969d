// The whole request path: the input is every byte a client sends on one
// connection to the transport's connection code, which reads, checks and
// routes each request to its handler over a temporary directory and writes
// the replies. Checks: the replies are whole, a JSON reply parses, and
// nothing appears outside the directory.
#include <dirent.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "api/routes.h"
#include "base/json.h"
#include "http/loopback.h"
#include "replies.h"
#include "service/server.h"

namespace {

namespace fs = std::filesystem;
using namespace tolmere;

http::Options options() {
  http::Options o;
  o.workerThreads = 2;
  return o;
}

struct Fixture {
  std::string root;
  std::unique_ptr<MemoryServer> server;
  http::LoopbackServer transport;

  Fixture()
      : root(makeRoot()),
        server(NewMemoryServer(root + "/memories")),
        transport(
            options(), [this](const Request& r) { return routeRequest(*server, r); },
            [this](const Request& r) { return routeInline(*server, r); }) {}

  static std::string makeRoot() {
    // tmpfs when there is one: every write is fsynced.
    const char* base = fs::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string tmpl = std::string(base) + "/tolmere-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    return tmpl;
  }

  // Each input starts from an empty directory.
  void reset() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(server->memoryDir, ec)) {
      if (e.path().filename() != "journal") fs::remove_all(e.path(), ec);
    }
    for (const auto& e : fs::directory_iterator(server->journalDir, ec))
      fs::remove_all(e.path(), ec);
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

// Lives until the process ends (the server's builder thread and the
// transport's workers with it); only the directory is removed at exit.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& f = fixture();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string out = f.transport.exchange(input);
  // A reply to HEAD has no body, so such output cannot be split.
  if (input.find("HEAD") == std::string_view::npos) {
    const auto replies = fuzz::splitReplies(out);
    if (!replies) std::abort();
    for (const fuzz::WireReply& r : *replies) {
      if (r.field("Content-Type") != "application/json") continue;
      if (r.body.empty() || r.body.back() != '\n') std::abort();
      if (!parseJson(r.body.substr(0, r.body.size() - 1), false)) std::abort();
    }
  }
  f.server->waitForIndexBuilds();
  f.checkNothingOutside();
  f.reset();
  return 0;
}
