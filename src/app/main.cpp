// Process entry: with arguments, the command line (app/cli.h); without,
// configuration from the environment, directory seeding, the first index
// build, then HTTP until serving fails.
#include <malloc.h>
#include <pwd.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/routes.h"
#include "app/cli.h"
#include "app/seed.h"
#include "base/fs.h"
#include "base/log.h"
#include "http/server.h"
#include "journal/journal.h"
#include "search/analyzer.h"
#include "service/server.h"

namespace {

std::string envOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : fallback;
}

std::optional<std::string> homeDirectory() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) {
    return std::string(pw->pw_dir);
  }
  return std::nullopt;
}

// TOLMERE_HISTORY: how many versions to keep per file, a whole number.
int historyLimit() {
  const std::string text = envOr("TOLMERE_HISTORY", "");
  if (text.empty()) return tolmere::kDefaultHistoryLimit;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9' || value > 100000) {
      tolmere::logFatal("TOLMERE_HISTORY must be a whole number of versions, not " + text);
    }
    value = value * 10 + (c - '0');
  }
  return value;
}

// TOLMERE_MACHINE: this machine's name when the memory directory is shared
// with other machines through a file-sync engine; "" when unset.
std::string machineName() {
  const std::string name = envOr("TOLMERE_MACHINE", "");
  if (!name.empty() && !tolmere::isMachineName(name)) {
    tolmere::logFatal(
        "TOLMERE_MACHINE must be 1 to 64 letters, digits, '.', '_' or '-', not starting with "
        "'.', not " +
        name);
  }
  return name;
}

// TOLMERE_LANGUAGE: the stemming language of ranked search.
void setLanguage() {
  const std::string name = envOr("TOLMERE_LANGUAGE", std::string(tolmere::kDefaultLanguage));
  if (tolmere::setStemmingLanguage(name)) return;
  std::string known;
  for (const std::string& l : tolmere::stemmingLanguages())
    known += (known.empty() ? "" : ", ") + l;
  tolmere::logFatal("TOLMERE_LANGUAGE must be one of " + known + ", not " + name);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tolmere;
  if (argc > 1) return runCommandLine(argc, argv);
  // A write to a socket or a standard error whose reader has gone away must
  // fail with EPIPE, not end the process.
  signal(SIGPIPE, SIG_IGN);
  tzset();
  // List, search and index replies and the index.json text run to megabytes.
  // Once such a block is freed, glibc raises its mmap threshold past it, and
  // later blocks of that size are carved from per-thread arenas that keep the
  // memory after free. A fixed threshold keeps them mapped and returns them.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);

  setLanguage();
  std::string memoryDir = envOr("MEMORY_DIR", "");
  if (memoryDir.empty()) {
    const auto home = homeDirectory();
    if (!home) logFatal("Failed to get home directory");
    memoryDir = joinPath(joinPath(*home, ".tolmere"), "memories");
  }

  // Never freed: handlers and the builder thread use it until the process ends.
  const std::string machine = machineName();
  MemoryServer* server = NewMemoryServer(memoryDir, machine).release();
  server->historyLimit = historyLimit();
  // Temporaries a killed process left behind go in the background: finding
  // them lists the whole directory, which need not delay serving (this
  // process's own temporaries are never old enough to be taken for them).
  // With a machine, index.json and its temporaries live in its journal.
  std::thread([dirs = machine.empty()
                          ? std::vector<std::string>{server->memoryDir}
                          : std::vector<std::string>{server->memoryDir, server->ownJournalDir}] {
    for (const std::string& dir : dirs) removeStaleTempFiles(dir);
  }).detach();
  // A directory shared between machines may still be filling from the
  // others: a seed written now would replace their SOUL.md and README.md.
  if (machine.empty()) seedMemoryDirectory(*server);
  // TOLMERE_WATCH=0: list and search read the directory on every request
  // instead of watching it (as where the system cannot watch it).
  server->startWatching(envOr("TOLMERE_WATCH", "1") != "0");
  server->startIndexBuild();

  http::Options options;
  options.port = envOr("PORT", "8090");
  options.bindAddress = envOr("TOLMERE_BIND", "");
  options.token = envOr("TOLMERE_TOKEN", "");
  server->pageCarriesList = options.token.empty();
  // Not documented: lets tests reach the body budget with small bodies.
  if (const std::string budget = envOr("TOLMERE_BODY_BUDGET", ""); !budget.empty()) {
    options.bodyBudget = std::strtoull(budget.c_str(), nullptr, 10);
  }
  logLine("Tolmere Server starting on :" + options.port);
  logLine("Memory directory: " + server->memoryDir);
  if (!machine.empty()) logLine("Machine: " + machine);

  const std::string err = http::serve(
      options, [server](const Request& r) { return routeRequest(*server, r); },
      [server](const Request& r) { return routeInline(*server, r); });
  logFatal(err);
}
