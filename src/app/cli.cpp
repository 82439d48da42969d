/*
 * Turns a command line into one HTTP request to a running service and prints what comes back.
 * runCommandLine checks the command's name, lets Client read the URL and token from the
 * environment, and hands it to the function for that command. That function parses its arguments,
 * makes a single call and returns the exit status. configure must succeed before call, which
 * relies on the URL, base path and options stored there. Errors and summaries go to standard
 * error, keeping standard output for results.
 */
#include "app/cli.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/message.h"
#include "relay/http_post.h"

namespace tolmere {

namespace {

constexpr std::string_view kUsage =
    "Usage:\n"
    "  tolmere                     run the service (PORT, MEMORY_DIR, TOLMERE_TOKEN...)\n"
    "  tolmere export [--history] [--journal] [FILE]\n"
    "                              save a tar of the memories (FILE \"-\": standard output;\n"
    "                              default tolmere-export-DATE.tar)\n"
    "  tolmere import [--dry-run] [--on-conflict=rename|skip|replace]\n"
    "                 [--format=export|jsonl|vault] FILE\n"
    "                              import an export, a memory.jsonl graph or a tar of a\n"
    "                              folder of Markdown notes (FILE \"-\": standard input)\n"
    "  tolmere search [--limit=N] WORDS...\n"
    "                              the best matching memories, one per line\n"
    "  tolmere --help              this text\n"
    "\n"
    "The commands talk to the running service at TOLMERE_URL (default\n"
    "http://127.0.0.1:8090), sending TOLMERE_TOKEN as a bearer token when set.\n";

// Bounds a whole export or import call; searches use a shorter limit of their own.
constexpr std::chrono::minutes kTransferTimeout{10};

// Returns the status for a usage error, so a caller can report and leave in one statement.
int usageError(std::string_view message) {
  std::cerr << "tolmere: " << message << "\n" << kUsage;
  return 2;
}

// A variable set to the empty string counts as unset and gives the fallback.
std::string envOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : fallback;
}

// The service: its URL and token, and one request to it.
class Client {
 public:
  // False (with a message written) when TOLMERE_URL or TOLMERE_TOKEN is
  // unusable.
  bool configure() {
    const std::string url = envOr("TOLMERE_URL", "http://127.0.0.1:8090");
    const auto parsed = relay::parseHttpUrl(url);
    if (!parsed) {
      std::cerr << "tolmere: TOLMERE_URL must be http://host[:port][/path], not " << url << "\n";
      return false;
    }
    url_ = *parsed;
    display_ = url;
    // Paths given to call begin with '/', so trailing slashes are dropped here: "/x/" becomes "/x"
    // and yields "/x/export", and "/" becomes empty.
    base_ = url_.path;
    while (!base_.empty() && base_.back() == '/') base_.pop_back();
    options_.token = envOr("TOLMERE_TOKEN", "");
    // The token travels in a header line, which a line break would split. The cast matters where
    // char is signed: without it, bytes from 0x80 up would be negative and be refused as control
    // characters.
    for (const char c : options_.token) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        std::cerr << "tolmere: TOLMERE_TOKEN holds a control character\n";
        return false;
      }
    }
    return true;
  }

  // The reply to a request for path (from the service's root), or nullopt
  // with a message written when there is no reply or it is not a success.
  std::optional<relay::HttpReply> call(std::string method, const std::string& path,
                                       std::string_view body, std::chrono::milliseconds timeout) {
    // Works on a copy, so one call's timeout does not stay behind in the stored options.
    relay::PostOptions options = options_;
    options.timeout = timeout;
    const relay::HttpRequest request{std::move(method), base_ + path,
                                     body.empty() ? "" : "application/octet-stream", "*/*", body};
    relay::PostError error;
    std::optional<relay::HttpReply> reply = relay::sendRequest(url_, request, options, &error);
    if (!reply) {
      std::cerr << "tolmere: no reply from the service at " << display_;
      if (!error.detail.empty()) std::cerr << ": " << error.detail;
      std::cerr << "\n";
      return std::nullopt;
    }
    // Anything outside 200 to 299 is a failure, a redirect that arrives here included, so callers
    // need only test for nullopt.
    if (reply->status < 200 || reply->status > 299) {
      // The service's error texts end in a newline; it is removed because the message adds its
      // own.
      std::string text = reply->body;
      while (!text.empty() && text.back() == '\n') text.pop_back();
      std::cerr << "tolmere: the service answered " << reply->status << ": " << text << "\n";
      return std::nullopt;
    }
    return reply;
  }

 private:
  relay::HttpUrl url_;
  std::string display_;
  std::string base_;
  relay::PostOptions options_;
};

// Standard output is flushed before its state is tested, since a failed write may show only when
// the buffer is emptied.
bool writeOut(const std::string& file, std::string_view bytes) {
  if (file == "-") {
    std::cout.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::cout.flush();
    return static_cast<bool>(std::cout);
  }
  if (const std::error_code ec = replaceFile(file, bytes)) {
    std::cerr << "tolmere: cannot write " << file << ": " << ec.message() << "\n";
    return false;
  }
  return true;
}

// The input is held in memory as a whole. Empty input gives an empty string, not nullopt, which is
// kept for a file that cannot be read.
std::optional<std::string> readIn(const std::string& file) {
  if (file == "-") {
    std::string all(std::istreambuf_iterator<char>(std::cin), {});
    return all;
  }
  Result<std::string> bytes = readFile(file);
  if (!bytes) {
    std::cerr << "tolmere: cannot read " << file << ": " << bytes.error().message() << "\n";
    return std::nullopt;
  }
  return std::move(*bytes);
}

// The first option puts '?' before itself and later ones '&', so both together give
// "?history=1&journal=1". A lone "-" does not start with "--" and is therefore taken as FILE; a
// second FILE is a usage error.
int exportCommand(Client& client, const std::vector<std::string>& args) {
  std::string query;
  std::optional<std::string> file;
  for (const std::string& a : args) {
    if (a == "--history" || a == "--journal") {
      query += (query.empty() ? "?" : "&") + a.substr(2) + "=1";
    } else if (a.starts_with("--") || file) {
      return usageError("export takes --history, --journal and one FILE");
    } else {
      file = a;
    }
  }
  const auto reply = client.call("GET", "/export" + query, {}, kTransferTimeout);
  if (!reply) return 1;
  // The reply has arrived in full by now, so a failed request leaves no file behind.
  const std::string out = file.value_or("tolmere-export-" + formatDate(now()) + ".tar");
  if (!writeOut(out, reply->body)) return 1;
  if (out != "-") std::cerr << "Wrote " << out << " (" << reply->body.size() << " bytes)\n";
  return 0;
}

// Prints each entry of one list of the import report.
void printEntries(const JsonValue& report, std::string_view key, size_t& count) {
  // Adds to count without resetting it, so the caller must start it at zero.
  for (const auto& [k, list] : report.members) {
    if (k != key) continue;
    for (const JsonValue& e : list.items) {
      std::string line(key);
      // Looping over the field names first fixes the order of the columns, whatever order the
      // reply has. An entry with name "b.md" and source "b" under "renamed" prints as "renamed",
      // "name=b.md" and "source=b" with tabs between; absent fields are skipped.
      for (const char* field : {"name", "source", "reason"}) {
        for (const auto& [fk, fv] : e.members) {
          if (fk == field) line += "\t" + std::string(field) + "=" + fv.string;
        }
      }
      std::cout << line << "\n";
      ++count;
    }
  }
}

// Every option appends a piece starting with '&', and the first character is turned into '?' once
// all are read: "--dry-run --format=vault" gives "&dry_run=1&format=vault", then
// "?dry_run=1&format=vault".
int importCommand(Client& client, const std::vector<std::string>& args) {
  std::string query;
  std::optional<std::string> file;
  for (const std::string& a : args) {
    if (a == "--dry-run") {
      query += "&dry_run=1";
    } else if (a.starts_with("--on-conflict=")) {
      // 14 is the length of "--on-conflict=", as 9 is that of "--format=" below. The values are
      // encoded but not checked here.
      query += "&on_conflict=" + percentEncode(a.substr(14));
    } else if (a.starts_with("--format=")) {
      query += "&format=" + percentEncode(a.substr(9));
    } else if (a.starts_with("--") || file) {
      return usageError("import takes --dry-run, --on-conflict=, --format= and one FILE");
    } else {
      file = a;
    }
  }
  if (!file) return usageError("import needs a FILE");
  const std::optional<std::string> body = readIn(*file);
  if (!body) return 1;
  // Needs the test, since an import without options has no first character to replace.
  if (!query.empty()) query[0] = '?';
  const auto reply = client.call("POST", "/import" + query, *body, kTransferTimeout);
  if (!reply) return 1;
  const std::optional<JsonValue> report = parseJson(reply->body, false);
  if (!report) {
    std::cerr << "tolmere: the service's report is not JSON\n";
    return 1;
  }
  std::string summary;
  // These are both the keys of the report's lists and the words of the summary. Lists that are
  // absent or empty still appear, as in "2 created, 0 unchanged".
  for (const char* key : {"created", "unchanged", "renamed", "replaced", "skipped"}) {
    size_t count = 0;
    printEntries(*report, key, count);
    summary += (summary.empty() ? "" : ", ") + std::to_string(count) + " " + key;
  }
  std::cerr << summary
            << (args.end() != std::find(args.begin(), args.end(), "--dry-run")
                    ? " (dry run: nothing written)\n"
                    : "\n");
  return 0;
}

// Arguments are joined with single spaces into one query. Only "--limit=" is recognised as an
// option; any other argument, even one starting with "--", becomes part of the words. The last
// limit given wins and is sent as typed.
int searchCommand(Client& client, const std::vector<std::string>& args) {
  std::string words;
  std::string limit = "20";
  for (const std::string& a : args) {
    if (a.starts_with("--limit=")) {
      limit = a.substr(8);
    } else {
      words += (words.empty() ? "" : " ") + a;
    }
  }
  if (words.empty()) return usageError("search needs WORDS");
  // The summary form is enough, because only the name and description of each hit are printed.
  const auto reply = client.call("GET",
                                 "/memories/search?q=" + percentEncode(words) +
                                     "&match=words&fields=summary&limit=" + percentEncode(limit),
                                 {}, std::chrono::seconds(60));
  if (!reply) return 1;
  const std::optional<JsonValue> hits = parseJson(reply->body, false);
  // An empty array passes this test, so a search without hits prints nothing and exits with 0.
  if (!hits || hits->kind != JsonValue::Kind::Array) {
    std::cerr << "tolmere: the service's reply is not a JSON list\n";
    return 1;
  }
  for (const JsonValue& hit : hits->items) {
    std::string name;
    std::string description;
    for (const auto& [k, v] : hit.members) {
      if (k == "name") name = v.string;
      if (k == "description") description = v.string;
    }
    // The tab is written only with a description, so a hit without one is just its name.
    std::cout << name << (description.empty() ? "" : "\t" + description) << "\n";
  }
  return 0;
}

}  // namespace

// Reads argv[1] without a test, so the caller must make sure that there is an argument, as main
// does.
int runCommandLine(int argc, char** argv) {
  const std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    std::cout << kUsage;
    return 0;
  }
  const std::vector<std::string> args(argv + 2, argv + argc);
  Client client;
  // Tested before configure, so an unknown command gives status 2 even when TOLMERE_URL is
  // unusable. The arguments of a known command are parsed only after configure, so there an
  // unusable URL is reported first, with status 1.
  if (command != "export" && command != "import" && command != "search") {
    return usageError("unknown command " + command);
  }
  if (!client.configure()) return 1;
  if (command == "export") return exportCommand(client, args);
  if (command == "import") return importCommand(client, args);
  return searchCommand(client, args);
}

}  // namespace tolmere
