// The browser page: GET /ui and its files under /ui/, compiled into the
// binary. The page reads and writes through the HTTP API like any client;
// these replies hold no data.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/handlers.h"
#include "api/reply.h"
#include "api/ui_assets.h"
#include "base/json.h"
#include "markdown/markdown.h"
#include "service/server.h"

namespace tolmere {

namespace {

constexpr std::string_view kPagePath = "/ui";
constexpr std::string_view kFilePrefix = "/ui/";
constexpr std::string_view kPageFile = "index.html";

// The page needs nothing but its own files and the API of its own origin:
// no inline script or style, no frames, no plug-ins, no outside requests.
constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'self'";

std::string_view contentTypeOf(std::string_view name) {
  const auto ends = [name](std::string_view ext) { return name.ends_with(ext); };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

void addPageHeaders(Response& reply) {
  reply.headers.emplace_back("Content-Security-Policy", std::string(kPolicy));
  reply.headers.emplace_back("X-Frame-Options", "DENY");
  reply.headers.emplace_back("Referrer-Policy", "no-referrer");
  reply.headers.emplace_back("Cache-Control", "no-cache");
}

// The file a /ui path names; nullptr when there is none.
const UiAsset* assetOf(std::string_view path) {
  std::string_view name = kPageFile;
  if (path != kPagePath) {
    name = path.substr(kFilePrefix.size());
    if (name.empty()) name = kPageFile;
  }
  for (const UiAsset& asset : uiAssets()) {
    if (asset.name == name) return &asset;
  }
  return nullptr;
}

// Each file's body, shared by every reply that sends it.
std::shared_ptr<const std::string> sharedBodyOf(const UiAsset& asset) {
  static const std::vector<std::shared_ptr<const std::string>> bodies = [] {
    std::vector<std::shared_ptr<const std::string>> all;
    for (const UiAsset& a : uiAssets()) all.push_back(std::make_shared<const std::string>(a.body));
    return all;
  }();
  return bodies[&asset - uiAssets().data()];
}

}  // namespace

// Reads nothing and journals nothing: the text is the client's own.
Response handleRender(MemoryServer&, const Request& r) {
  if (r.method != "POST") return failureReply(kMethodNotAllowed);
  std::string content;
  if (!decodeStringFields(r.body, {{"content", &content}})) return failureReply(kInvalidBody);
  return mapReply({{"html", renderMarkdown(content)}});
}

Response handleUi(MemoryServer&, const Request& r) {
  Response reply;
  if (r.method != "GET" && r.method != "HEAD") {
    reply = failureReply(kMethodNotAllowed);
    reply.headers.emplace_back("Allow", "GET, HEAD");
  } else if (const UiAsset* asset = assetOf(r.path)) {
    reply.headers = {{"Content-Type", std::string(contentTypeOf(asset->name))},
                     {"X-Content-Type-Options", "nosniff"}};
    reply.sharedBody = sharedBodyOf(*asset);
  } else {
    reply = errorReply("404 page not found", 404);
  }
  addPageHeaders(reply);
  return reply;
}

}  // namespace tolmere
