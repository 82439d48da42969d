// The browser page: GET /ui and its files under /ui/, compiled into the
// binary. The page reads and writes through the HTTP API like any client;
// its files hold no data. The page itself may carry the first window of the
// list, so that its first rows need no request of their own.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/handlers.h"
#include "api/list_reply.h"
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

// The list's first window as the page asks for it when it opens on the
// list (src/ui/list.js: no search, no filter, by name, 100 summaries).
constexpr std::string_view kFirstWindowQuery = "fields=summary&limit=100&offset=0";

// JSON text made safe inside a <script> element: "<", ">" and "&" (which
// could end the element or open a comment) and U+2028, U+2029 as JSON
// escapes. Every one of them can only stand inside a JSON string there.
// The JSON writer escapes them as well; the page does not rely on it.
std::string scriptSafe(std::string_view json) {
  constexpr std::string_view kLineSeparator = "\xE2\x80\xA8";
  constexpr std::string_view kParagraphSeparator = "\xE2\x80\xA9";
  std::string out;
  out.reserve(json.size() + 64);
  for (size_t i = 0; i < json.size(); ++i) {
    const std::string_view rest = json.substr(i);
    if (json[i] == '<') {
      out += "\\u003c";
    } else if (json[i] == '>') {
      out += "\\u003e";
    } else if (json[i] == '&') {
      out += "\\u0026";
    } else if (rest.starts_with(kLineSeparator)) {
      out += "\\u2028";
      i += kLineSeparator.size() - 1;
    } else if (rest.starts_with(kParagraphSeparator)) {
      out += "\\u2029";
      i += kParagraphSeparator.size() - 1;
    } else {
      out += json[i];
    }
  }
  return out;
}

// The page's file with the list's first window before </body>, as
// <script type="application/json" id="first-window">{"total": N, "items":
// [...]}</script>: the items exactly as GET /memories?kFirstWindowQuery
// answers, read for the page (not journaled). The plain file when the
// list cannot be read.
std::shared_ptr<const std::string> pageWithFirstWindow(MemoryServer& s, const std::string& page) {
  ListParams params;
  if (parseListParams(kFirstWindowQuery, false, params)) return nullptr;
  const PageRequest forThePage;
  const Result<MemoryPage> window = s.listMemoryPage(params.window, params.filter);
  if (!window) return nullptr;
  const Response listed = pageReply(*window, params);
  std::string_view items = listed.text();
  while (!items.empty() && (items.back() == '\n' || items.back() == ' ')) items.remove_suffix(1);
  const size_t end = page.rfind("</body>");
  if (end == std::string::npos) return nullptr;
  std::string out;
  out.reserve(page.size() + items.size() + 256);
  out.append(page, 0, end);
  out += R"(<script type="application/json" id="first-window">{"total":)";
  out += std::to_string(window->total);
  out += R"(,"items":)";
  out += scriptSafe(items);
  out += "}</script>\n";
  out.append(page, end);
  return std::make_shared<const std::string>(std::move(out));
}

}  // namespace

// Reads nothing and journals nothing: the text is the client's own.
Response handleRender(MemoryServer&, const Request& r) {
  if (r.method != "POST") return failureReply(kMethodNotAllowed);
  std::string content;
  if (!decodeStringFields(r.body, {{"content", &content}})) return failureReply(kInvalidBody);
  return mapReply({{"html", renderMarkdown(content)}});
}

Response handleUi(MemoryServer& s, const Request& r) {
  Response reply;
  if (r.method != "GET" && r.method != "HEAD") {
    reply = failureReply(kMethodNotAllowed);
    reply.headers.emplace_back("Allow", "GET, HEAD");
  } else if (const UiAsset* asset = assetOf(r.path)) {
    reply.headers = {{"Content-Type", std::string(contentTypeOf(asset->name))},
                     {"X-Content-Type-Options", "nosniff"}};
    reply.sharedBody = sharedBodyOf(*asset);
    if (asset->name == kPageFile && s.pageCarriesList) {
      if (auto page = pageWithFirstWindow(s, *reply.sharedBody)) reply.sharedBody = std::move(page);
    }
  } else {
    reply = errorReply("404 page not found", 404);
  }
  addPageHeaders(reply);
  return reply;
}

}  // namespace tolmere
