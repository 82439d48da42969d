// tolmere-mcp: an MCP server on standard input and output for clients that
// only launch stdio servers. Each line of input is one JSON-RPC message; it
// is POSTed to the running service's /mcp ($TOLMERE_URL, default
// http://127.0.0.1:8090) and the service's answer is written as one line of
// output (nothing for a notification). When the service cannot be used
// (not running, no complete answer within $TOLMERE_TIMEOUT seconds, an HTTP
// error, a malformed reply), requests are answered with a JSON-RPC error
// saying which, with the request's id as written. Messages go one at a time,
// in order. No input line ends the relay; only the end of input does, once
// the message in flight is answered or has timed out. A message in flight is
// given up as soon as nobody reads the output any more.
//
// A message of the stateless protocol era (its version in params._meta) is
// sent with the headers that era asks for: MCP-Protocol-Version, Mcp-Method
// and, for a tools/call, prompts/get or resources/read, Mcp-Name. Other
// messages after an initialize name the version its reply gave in
// MCP-Protocol-Version.
//
// Every message is sent with the project the relay works in as
// X-Tolmere-Project: $TOLMERE_PROJECT, else the name of the directory that
// holds the .git of the working directory (looked for upwards from it);
// none when neither gives one. After an initialize, messages name the
// client it introduced (clientInfo) as X-Tolmere-Client, "name/version".
// Values that cannot be header text as they are go in the "=?base64?...?="
// form.
//
// When nothing listens at a loopback TOLMERE_URL, the relay starts the
// service (see autostart.h) and waits for it, unless TOLMERE_AUTOSTART=0.
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "relay/autostart.h"
#include "relay/http_post.h"

namespace {

using tolmere::JsonValue;
using Kind = JsonValue::Kind;

constexpr std::string_view kDefaultUrl = "http://127.0.0.1:8090";
constexpr int kServiceError = -32000;
constexpr long kDefaultTimeoutSeconds = 60;
constexpr long kMaxTimeoutSeconds = 1'000'000;

constexpr std::string_view kUsage =
    "usage: tolmere-mcp\n"
    "Relays MCP (JSON-RPC, one message per line) between standard input and output and the\n"
    "Tolmere service at $TOLMERE_URL/mcp (default http://127.0.0.1:8090).\n"
    "$TOLMERE_TIMEOUT: seconds to wait for each answer (default 60).\n"
    "$TOLMERE_TOKEN: when set, sent as \"Authorization: Bearer <token>\".\n"
    "$TOLMERE_PROJECT: the project memories are kept for (default: the name of the git\n"
    "repository the working directory is in, if any).\n"
    "When nothing answers at a loopback $TOLMERE_URL, starts `tolmere` (beside this program, else\n"
    "on PATH) in the background, logging to tolmere.log beside the memory directory\n"
    "($MEMORY_DIR, default ~/.tolmere/memories); $TOLMERE_AUTOSTART=0 turns this off.\n";

// The endpoint for a base URL: its path with "/mcp" appended, unless it
// already ends with it.
std::string mcpPath(std::string path) {
  while (path.ends_with('/')) path.pop_back();
  return path.ends_with("/mcp") ? path : path + "/mcp";
}

// An input line as far as the relay reads it: the id of a request that
// needs an answer (a null value when the line could not be read as one
// message; nullopt for a notification or a response, which get no answer)
// and the header fields the message's protocol era asks for. Only the
// members looked at are kept.
struct LineInfo {
  std::optional<JsonValue> id;
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string client;  // an initialize's clientInfo as "name/version"
};

// Whether v can be sent as a header value as it is: visible ASCII and inner
// spaces, and not the form that marks a base64 value.
bool plainHeaderValue(std::string_view v) {
  if (v.empty() || v.front() == ' ' || v.back() == ' ') return false;
  for (const char c : v) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return !(v.starts_with("=?base64?") && v.ends_with("?="));
}

std::string base64(std::string_view in) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kDigits[(v >> shift) & 63]);
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out.push_back(kDigits[(v >> 18) & 63]);
    out.push_back(kDigits[(v >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? kDigits[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

const JsonValue* member(const JsonValue& v, std::string_view key) {
  if (v.kind != Kind::Object) return nullptr;
  for (auto it = v.members.rbegin(); it != v.members.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

// The stateless era's header fields for a message naming its version in
// params._meta; none for other messages. A version or method that cannot be
// a header value is left out, which the service reports.
std::vector<std::pair<std::string, std::string>> eraHeaders(const JsonValue& message) {
  std::vector<std::pair<std::string, std::string>> out;
  const JsonValue* params = member(message, "params");
  const JsonValue* meta = params ? member(*params, "_meta") : nullptr;
  const JsonValue* version =
      meta ? member(*meta, "io.modelcontextprotocol/protocolVersion") : nullptr;
  if (!version || version->kind != Kind::String) return out;
  if (plainHeaderValue(version->string)) out.emplace_back("MCP-Protocol-Version", version->string);
  const JsonValue* method = member(message, "method");
  if (!method || method->kind != Kind::String) return out;
  if (plainHeaderValue(method->string)) out.emplace_back("Mcp-Method", method->string);
  const std::string_view key = method->string == "resources/read" ? "uri" : "name";
  if (method->string == "tools/call" || method->string == "prompts/get" ||
      method->string == "resources/read") {
    const JsonValue* name = member(*params, key);
    if (name && name->kind == Kind::String) {
      out.emplace_back("Mcp-Name", plainHeaderValue(name->string)
                                       ? name->string
                                       : "=?base64?" + base64(name->string) + "?=");
    }
  }
  return out;
}

// An initialize's params.clientInfo as "name/version" ("name" alone
// without a version); "" without a name.
std::string clientOf(const JsonValue& message) {
  const JsonValue* params = member(message, "params");
  const JsonValue* info = params ? member(*params, "clientInfo") : nullptr;
  const JsonValue* name = info ? member(*info, "name") : nullptr;
  if (!name || name->kind != Kind::String || name->string.empty()) return "";
  const JsonValue* version = member(*info, "version");
  if (!version || version->kind != Kind::String || version->string.empty()) return name->string;
  return name->string + "/" + version->string;
}

LineInfo readLine(std::string_view line) {
  LineInfo info;
  const std::optional<JsonValue> message =
      tolmere::parseJsonMembers(line, false, {"id", "method", "params"});
  if (!message || message->kind != Kind::Object) {
    info.id = JsonValue{};
    return info;
  }
  info.headers = eraHeaders(*message);
  const JsonValue* method = member(*message, "method");
  if (method && method->kind == Kind::String) info.method = method->string;
  if (info.method == "initialize") info.client = clientOf(*message);
  const JsonValue* id = member(*message, "id");
  if (!id || !method) return info;
  info.id = (id->kind == Kind::String || id->kind == Kind::Number) ? *id : JsonValue{};
  return info;
}

// v as a header value: as it is when it can be, else in the base64 form.
std::string headerValue(std::string_view v) {
  return plainHeaderValue(v) ? std::string(v) : "=?base64?" + base64(v) + "?=";
}

// TOLMERE_PROJECT when set and not empty; else the base name of the
// nearest directory, from the working directory up, that holds ".git" (a
// directory, or the file of a worktree); "" when there is none.
std::string projectFromEnv() {
  if (const char* env = std::getenv("TOLMERE_PROJECT"); env && *env) return env;
  char buf[4096];
  if (!getcwd(buf, sizeof buf)) return "";
  std::string dir = buf;
  while (!dir.empty()) {
    struct stat st;
    if (::stat((dir + "/.git").c_str(), &st) == 0) {
      return dir == "/" ? "" : dir.substr(dir.rfind('/') + 1);
    }
    if (dir == "/") break;
    const size_t slash = dir.rfind('/');
    dir = slash == 0 ? "/" : dir.substr(0, slash);
  }
  return "";
}

std::string errorLine(const JsonValue& id, std::string_view message) {
  std::string out;
  tolmere::JsonWriter w(out);
  w.beginObject();
  w.member("jsonrpc", "2.0");
  w.key("id");
  tolmere::writeJsonValue(w, id);  // a number as its literal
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

// The first line of text, at most 200 bytes of it (cut at a character).
std::string firstLine(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  if (text.ends_with('\r')) text.remove_suffix(1);
  if (text.size() > 200) {
    size_t cut = 200;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut);
  }
  return std::string(text);
}

// TOLMERE_TIMEOUT as a duration: whole seconds from 1 to kMaxTimeoutSeconds.
// Unset or empty gives the default; anything else is reported on standard
// error and gives the default too.
std::chrono::seconds timeoutFromEnv() {
  const char* env = std::getenv("TOLMERE_TIMEOUT");
  if (!env || !*env) return std::chrono::seconds(kDefaultTimeoutSeconds);
  const std::string_view text = env;
  long seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec == std::errc() && end == text.data() + text.size() && seconds >= 1 &&
      seconds <= kMaxTimeoutSeconds) {
    return std::chrono::seconds(seconds);
  }
  std::cerr << "tolmere-mcp: TOLMERE_TIMEOUT is not a whole number of seconds from 1 to "
            << kMaxTimeoutSeconds << ": \"" << text << "\"; waiting " << kDefaultTimeoutSeconds
            << " seconds\n";
  return std::chrono::seconds(kDefaultTimeoutSeconds);
}

// TOLMERE_TOKEN, or "" when it is unset, empty, or holds a control
// character (which would break the request head; reported on standard error).
std::string tokenFromEnv() {
  const char* env = std::getenv("TOLMERE_TOKEN");
  if (!env) return "";
  const std::string token = env;
  for (const char c : token) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      std::cerr << "tolmere-mcp: TOLMERE_TOKEN holds a control character; no token is sent\n";
      return "";
    }
  }
  return token;
}

class Relay {
 public:
  Relay(std::string baseUrl, std::chrono::seconds timeout, std::string token, std::string project)
      : baseUrl_(std::move(baseUrl)), timeout_(timeout), project_(std::move(project)) {
    url_ = tolmere::relay::parseHttpUrl(baseUrl_);
    if (url_) url_->path = mcpPath(url_->path);
    options_.timeout = timeout;
    options_.token = std::move(token);
    options_.abandonOn = STDOUT_FILENO;
    const char* autostart = std::getenv("TOLMERE_AUTOSTART");
    autostart_ = url_ && !(autostart && std::string_view(autostart) == "0") &&
                 tolmere::relay::isLoopbackHost(url_->host);
  }

  bool valid() const { return url_.has_value(); }

  // The output line for one input line, or "" when nothing is written.
  std::string handle(std::string_view line) {
    const LineInfo info = readLine(line);
    const auto& id = info.id;
    if (!url_) {
      return id ? errorLine(*id, "TOLMERE_URL is not an http:// URL: " + baseUrl_) : "";
    }
    tolmere::relay::PostOptions options = options_;
    options.headers = info.headers;
    // After initialize, requests of that era name the version it gave.
    if (options.headers.empty() && !negotiated_.empty() && info.method != "initialize") {
      options.headers.emplace_back("MCP-Protocol-Version", negotiated_);
    }
    if (!info.client.empty()) client_ = info.client;
    if (!project_.empty()) options.headers.emplace_back("X-Tolmere-Project", headerValue(project_));
    if (!client_.empty()) options.headers.emplace_back("X-Tolmere-Client", headerValue(client_));
    tolmere::relay::PostError error;
    auto reply = tolmere::relay::postJson(*url_, line, options, &error);
    std::string startProblem;
    if (!reply && error.kind == tolmere::relay::PostError::kCannotConnect && autostart_) {
      // Started services that later stop are started again; one that would
      // not start is not tried again.
      startProblem = tolmere::relay::startService(*url_, timeout_);
      if (startProblem.empty()) {
        reply = tolmere::relay::postJson(*url_, line, options, &error);
      } else {
        autostart_ = false;
      }
    }
    if (!reply) {
      if (!id || error.kind == tolmere::relay::PostError::kAbandoned) return "";
      std::string message = failure(error);
      if (!startProblem.empty()) message += "; " + startProblem;
      return errorLine(*id, message);
    }
    if (reply->status == 202) return "";
    if (reply->contentType.starts_with("application/json") && !reply->body.empty()) {
      if (info.method == "initialize" && reply->status == 200) noteVersion(reply->body);
      return oneLine(reply->body);
    }
    if (!id) return "";
    return errorLine(*id, "Tolmere service at " + baseUrl_ + " answered HTTP " +
                              std::to_string(reply->status) + ": " + firstLine(reply->body));
  }

 private:
  // The error message for a failed exchange that was not abandoned.
  std::string failure(const tolmere::relay::PostError& e) const {
    using tolmere::relay::PostError;
    const std::string at = "Tolmere service at " + baseUrl_;
    switch (e.kind) {
      case PostError::kCannotConnect:
        return "Tolmere service is not running at " + baseUrl_ + " (" + e.detail +
               "); start it with `systemctl --user start tolmere` or run `tolmere`";
      case PostError::kTimedOut:
        return at + " timed out: no complete answer within " + std::to_string(timeout_.count()) +
               " s (TOLMERE_TIMEOUT)";
      case PostError::kNoReply:
        return at + " closed the connection without answering" +
               (e.detail.empty() ? "" : " (" + e.detail + ")");
      case PostError::kBrokenReply:
        return at + " sent an incomplete reply (" + e.detail + ")";
      case PostError::kMalformed:
        return at + " sent a malformed reply (" + e.detail + ")";
      case PostError::kAbandoned:
        break;
    }
    return "";
  }

  // Keeps the protocol version an initialize reply gives, when it can be a
  // header value.
  void noteVersion(std::string_view body) {
    const auto reply = tolmere::parseJsonMembers(body, false, {"result"});
    const JsonValue* result = reply ? member(*reply, "result") : nullptr;
    const JsonValue* version = result ? member(*result, "protocolVersion") : nullptr;
    if (version && version->kind == Kind::String && plainHeaderValue(version->string)) {
      negotiated_ = version->string;
    }
  }

  std::string baseUrl_;
  std::chrono::seconds timeout_;
  std::string negotiated_;
  std::string project_;
  std::string client_;  // from the last initialize that named one
  std::optional<tolmere::relay::HttpUrl> url_;
  tolmere::relay::PostOptions options_;
  bool autostart_ = false;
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
  Relay relay((env && *env) ? std::string(env) : std::string(kDefaultUrl), timeoutFromEnv(),
              tokenFromEnv(), projectFromEnv());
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
