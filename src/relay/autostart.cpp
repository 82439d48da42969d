#include "relay/autostart.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

namespace tolmere::relay {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(50);
constexpr auto kHealthTimeout = std::chrono::milliseconds(1000);

// The directory the service keeps its memories in, as the service reads it.
std::optional<std::string> memoryDirectory() {
  if (const char* dir = std::getenv("MEMORY_DIR"); dir && *dir) return std::string(dir);
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) {
    home = pw->pw_dir;
  } else {
    return std::nullopt;
  }
  return home + "/.tolmere/memories";
}

// The directory that holds path ("." for a bare name, "/" for a top-level one).
std::string parentOf(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// mkdir -p, owner-only for what it creates.
bool makeDirectories(const std::string& dir) {
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '/') continue;
    const std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

bool answersHealth(const HttpUrl& url) {
  PostOptions options;
  options.timeout = kHealthTimeout;
  PostError error;
  const auto reply =
      sendRequest(url, HttpRequest{"GET", "/health", "", "*/*", ""}, options, &error);
  return reply && reply->status == 200;
}

// The tolmere beside this program, or "" when there is none.
std::string besideSelf() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  const std::string self(buf, static_cast<size_t>(n));
  const std::string candidate = parentOf(self) + "/tolmere";
  return ::access(candidate.c_str(), X_OK) == 0 ? candidate : "";
}

// Starts the service detached: a child makes a new session and forks the
// service in it, then exits, so that the service is nobody's child here and
// outlives the relay. Its standard input is /dev/null; its output is
// appended to logPath. The line it writes first names its process id.
bool spawnService(const HttpUrl& url, const std::string& logPath) {
  const std::string program = besideSelf();
  const std::string bind = url.host == "localhost" ? "127.0.0.1" : url.host;
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    ::setsid();
    const pid_t service = ::fork();
    if (service != 0) ::_exit(service < 0 ? 1 : 0);
    const int in = ::open("/dev/null", O_RDONLY);
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (in < 0 || log < 0) ::_exit(126);
    ::dup2(in, STDIN_FILENO);
    ::dup2(log, STDOUT_FILENO);
    ::dup2(log, STDERR_FILENO);
    if (in > STDERR_FILENO) ::close(in);
    if (log > STDERR_FILENO) ::close(log);
    ::setenv("PORT", url.port.c_str(), 1);
    ::setenv("TOLMERE_BIND", bind.c_str(), 1);
    const char* path = program.empty() ? "tolmere" : program.c_str();
    std::fprintf(stderr, "tolmere-mcp: starting %s (pid %d) for http://%s:%s\n", path,
                 static_cast<int>(::getpid()), url.host.c_str(), url.port.c_str());
    std::fflush(stderr);
    char* argv[] = {const_cast<char*>("tolmere"), nullptr};
    if (!program.empty()) ::execv(program.c_str(), argv);
    ::execvp("tolmere", argv);
    std::fprintf(stderr, "tolmere-mcp: cannot start tolmere: %s\n", std::strerror(errno));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// An exclusive lock on a file, held while the object lives.
class FileLock {
 public:
  explicit FileLock(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        ::close(fd_);
        fd_ = -1;
      }
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

}  // namespace

bool isLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (const char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

std::string startService(const HttpUrl& url, std::chrono::seconds timeout) {
  const auto dir = memoryDirectory();
  if (!dir) return "could not start it: no memory directory (set MEMORY_DIR or HOME)";
  const std::string beside = parentOf(*dir);
  if (!makeDirectories(beside)) {
    return "could not start it: cannot create " + beside + ": " + std::strerror(errno);
  }
  const std::string logPath = beside + "/tolmere.log";
  const FileLock lock(beside + "/tolmere-start.lock");
  if (!lock.held()) {
    return "could not start it: cannot lock " + beside +
           "/tolmere-start.lock: " + std::strerror(errno);
  }
  // Another relay may have started it while this one waited for the lock.
  if (answersHealth(url)) return "";
  if (!spawnService(url, logPath)) return "could not start it (see " + logPath + ")";
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (answersHealth(url)) return "";
    std::this_thread::sleep_for(kPollInterval);
  }
  return "started it, but it did not answer within " + std::to_string(timeout.count()) +
         " s (TOLMERE_TIMEOUT); see " + logPath;
}

}  // namespace tolmere::relay
