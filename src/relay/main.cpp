// tolmere-mcp: an MCP server on standard input and output for clients that
// only launch stdio servers. Each line of input is one JSON-RPC message; it
// is POSTed to the running service's /mcp ($TOLMERE_URL, default
// http://127.0.0.1:8090) and the service's answer is written as one line of
// output (nothing for a notification). When the service cannot be reached,
// requests are answered with a JSON-RPC error saying so. No input line ends
// the relay; only the end of input does.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "relay/http_post.h"

namespace {

using tolmere::JsonValue;
using Kind = JsonValue::Kind;

constexpr std::string_view kDefaultUrl = "http://127.0.0.1:8090";
constexpr int kServiceError = -32000;

constexpr std::string_view kUsage =
    "usage: tolmere-mcp\n"
    "Relays MCP (JSON-RPC, one message per line) between standard input and output and the\n"
    "Tolmere service at $TOLMERE_URL/mcp (default http://127.0.0.1:8090).\n";

// The endpoint for a base URL: its path with "/mcp" appended, unless it
// already ends with it.
std::string mcpPath(std::string path) {
  while (path.ends_with('/')) path.pop_back();
  return path.ends_with("/mcp") ? path : path + "/mcp";
}

// The id of a request that needs an answer: the message's id, or a null
// value when the line could not be read as one message. nullopt for a
// notification or a response, which get no answer.
std::optional<JsonValue> answerId(const std::optional<JsonValue>& message) {
  if (!message || message->kind != Kind::Object) return JsonValue{};
  const JsonValue* id = nullptr;
  bool hasMethod = false;
  for (const auto& [key, value] : message->members) {
    if (key == "id") id = &value;
    if (key == "method") hasMethod = true;
  }
  if (!id || !hasMethod) return std::nullopt;
  if (id->kind == Kind::String || id->kind == Kind::Number) return *id;
  return JsonValue{};
}

std::string errorLine(const JsonValue& id, std::string_view message) {
  std::string out;
  tolmere::JsonWriter w(out);
  w.beginObject();
  w.member("jsonrpc", "2.0");
  w.key("id");
  if (id.kind == Kind::String) {
    w.string(id.string);
  } else if (id.kind == Kind::Number) {
    w.number(id.number);
  } else {
    w.null();
  }
  w.key("error");
  w.beginObject();
  w.key("code");
  w.number(kServiceError);
  w.member("message", message);
  w.endObject();
  w.endObject();
  return out;
}

// JSON allows line breaks only between tokens, so they can become spaces.
std::string oneLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

std::string firstLine(std::string_view text) {
  return std::string(text.substr(0, text.find('\n')));
}

class Relay {
 public:
  explicit Relay(std::string baseUrl) : baseUrl_(std::move(baseUrl)) {
    url_ = tolmere::relay::parseHttpUrl(baseUrl_);
    if (url_) url_->path = mcpPath(url_->path);
  }

  bool valid() const { return url_.has_value(); }

  // The output line for one input line, or "" when nothing is written.
  std::string handle(std::string_view line) const {
    const auto id = answerId(tolmere::parseJson(line, false));
    if (!url_) {
      return id ? errorLine(*id, "TOLMERE_URL is not an http:// URL: " + baseUrl_) : "";
    }
    std::string error;
    const auto reply = tolmere::relay::postJson(*url_, line, &error);
    if (!reply) {
      if (!id) return "";
      return errorLine(*id,
                       "Tolmere service is not running at " + baseUrl_ + " (" + error +
                           "); start it with `systemctl --user start tolmere` or run `tolmere`");
    }
    if (reply->status == 202) return "";
    if (reply->contentType.starts_with("application/json") && !reply->body.empty()) {
      return oneLine(reply->body);
    }
    if (!id) return "";
    return errorLine(*id, "Tolmere service at " + baseUrl_ + " answered HTTP " +
                              std::to_string(reply->status) + ": " + firstLine(reply->body));
  }

 private:
  std::string baseUrl_;
  std::optional<tolmere::relay::HttpUrl> url_;
};

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    const std::string_view arg = argv[1];
    std::cerr << kUsage;
    return arg == "-h" || arg == "--help" ? 0 : 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::ios::sync_with_stdio(false);

  const char* env = std::getenv("TOLMERE_URL");
  const Relay relay((env && *env) ? std::string(env) : std::string(kDefaultUrl));
  if (!relay.valid())
    std::cerr << "tolmere-mcp: TOLMERE_URL is not an http:// URL: " << env << "\n";

  std::string line;
  while (std::getline(std::cin, line)) {
    const std::string_view message = trimmed(line);
    if (message.empty()) continue;
    const std::string out = relay.handle(message);
    if (out.empty()) continue;
    std::cout << out << '\n';
    std::cout.flush();
    if (!std::cout) return 1;
  }
  return 0;
}
