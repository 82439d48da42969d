/*
 * Runs the service and the relay as child processes for the end-to-end tests and talks to them
 * over loopback sockets and pipes. Server sets up a temporary directory, starts the binary with an
 * environment built for it and by default waits until /health answers; each request then opens its
 * own connection, sends, reads and parses the reply. Stopping kills and reaps the process and then
 * searches its standard error for sanitizer reports, which covers restarts and destruction too.
 * Relay exchanges lines with its child through pipes. In both classes a pid_ above 0 stands for a
 * child not yet reaped.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace e2e {

namespace {

// Changes only A to Z, whatever the locale, which suits header names; other bytes stay as they
// are.
std::string lowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Binds a loopback socket to port (0: one the system picks) and closes it
// again; the port bound, or 0 when it is taken.
int bindAndRelease(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  int bound = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // For port 0 this is the port the system picked, as getsockname has overwritten addr.
    bound = ntohs(addr.sin_port);
  }
  ::close(fd);
  return bound;
}

// A port that is free now, for a service started next. It is taken below
// the range the system hands out by itself (to listeners on port 0 and to
// outgoing connections) where there is room: a port from that range could be
// handed to another test's listener, or to a connection, in the moment
// before the service binds it, and the test would then talk to that.
int freePort() {
  // Stays 0 when the range cannot be read, which leads to the system's own pick at the end.
  int low = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  // Leaves at least 10001 ports to draw from. A range that starts at 32768 gives 10000 to 32767.
  if (low > 20000) {
    // Seeded per process, so test programs running side by side are unlikely to try the same ports
    // in the same order.
    static std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> below(10000, low - 1);
    for (int tries = 0; tries < 50; ++tries) {
      if (const int port = bindAndRelease(below(random))) return port;
    }
  }
  return bindAndRelease(0);
}

// Returns whatever arrived, complete or not. *closed tells the endings apart: true when the peer
// closed or the read failed, false when time ran out.
std::string recvAll(int fd, std::chrono::milliseconds timeout, bool* closed) {
  std::string out;
  if (closed) *closed = false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    // Each poll gets only the time left, so a peer that sends a byte now and then cannot stretch
    // the wait past the timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// A sanitizer build of the server reports to standard error; a report fails
// the test that ran the server.
void expectNoSanitizerReport(const std::string& stderrText) {
  for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                           "runtime error:", "WARNING: ThreadSanitizer"}) {
    if (stderrText.find(mark) != std::string::npos) {
      ADD_FAILURE() << "sanitizer report from the server:\n" << stderrText;
      return;
    }
  }
}

}  // namespace

// The first match wins. A missing header and an empty one both give "", so hasHeader is needed to
// tell them apart.
std::string HttpResponse::header(const std::string& name) const {
  const std::string want = lowerAscii(name);
  for (const auto& [k, v] : headers) {
    if (lowerAscii(k) == want) return v;
  }
  return {};
}

bool HttpResponse::hasHeader(const std::string& name) const {
  const std::string want = lowerAscii(name);
  for (const auto& [k, v] : headers) {
    if (lowerAscii(k) == want) return true;
  }
  return false;
}

HttpResponse parseResponse(const std::string& bytes) {
  HttpResponse r;
  r.raw = bytes;
  const size_t end = bytes.find("\r\n\r\n");
  // Without a complete head only raw is filled in, and status keeps its initial value.
  if (end == std::string::npos) return r;
  std::istringstream head(bytes.substr(0, end));
  std::string line;
  std::getline(head, line);
  // In "HTTP/1.1 200 OK" the status is the three characters from index 9, hence the minimum length
  // of 12.
  if (line.size() >= 12) r.status = std::atoi(line.substr(9, 3).c_str());
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
  }
  std::string body = bytes.substr(end + 4);
  // Drops bytes past the declared length but never pads: 10 bytes with length 4 become 4, while 3
  // bytes with length 4 stay 3, so a cut-off reply remains visible. Without the header the body is
  // everything after the head.
  if (r.hasHeader("Content-Length")) {
    body.resize(
        std::min(body.size(), static_cast<size_t>(std::stoull(r.header("Content-Length")))));
  }
  r.body = body;
  return r;
}

// A file that cannot be opened reads as "", the same as an empty one; tests that wait for a file
// to vanish rely on this.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool fileExists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a symbolic link counts as existing even when its target is
  // gone.
  return ::lstat(path.c_str(), &st) == 0;
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

ServerOptions withMemoryFiles(const Files& files) {
  ServerOptions o;
  // Captures a copy, because prepare runs later, in the constructor of Server, when the caller's
  // list may be gone.
  o.prepare = [files](const std::string& dir) {
    for (const auto& [name, text] : files) writeFile(dir + "/" + name, text);
  };
  return o;
}

std::string memoryNote(const std::string& description, const std::string& content) {
  return "---\ndescription: " + description + "\n---\n\n" + content;
}

// The date in the local time zone of the test process, which a started service shares unless its
// environment is given another TZ.
std::string today() {
  const time_t t = std::time(nullptr);
  struct tm p {};
  localtime_r(&t, &p);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &p);
  return buf;
}

// A final newline adds no empty line, but empty lines in between are kept: "a\n\nb\n" gives "a",
// "" and "b".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::string makeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tolmere-e2e-XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl holds the real name afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

void removeTree(const std::string& path) {
  std::error_code ec;
  // Tests may leave read-only directories behind; make them writable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Done before the iterator moves on, since that step is what opens the directory.
    if (it->is_directory(ec)) ::chmod(it->path().c_str(), 0755);
  }
  ::chmod(path.c_str(), 0755);
  std::filesystem::remove_all(path, ec);
}

Server::Server(ServerOptions options) : options_(std::move(options)) {
  const std::string root = makeTempDir();
  // The log and the home directory sit beside the memory directory, not in it, so the service does
  // not meet them among its memories.
  dir_ = root + "/memories";
  stderrPath_ = root + "/stderr.log";
  std::filesystem::create_directories(dir_);
  // Has to precede start, so that the service finds the prepared files when it comes up.
  if (options_.prepare) options_.prepare(dir_);
  start();
}

void Server::start() {
  // Picked anew for each start, so a port noted before restart no longer holds after it.
  port_ = freePort();

  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    const size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  const std::string root = std::filesystem::path(dir_).parent_path().string();
  env["PORT"] = std::to_string(port_);
  if (options_.setMemoryDir) env["MEMORY_DIR"] = dir_;
  env["HOME"] = root + "/home";
  // Applied last, so a test can replace or, with the marker value, remove any variable, including
  // the ones set just above.
  for (const auto& [k, v] : options_.env) {
    if (v == "\x01unset") {
      env.erase(k);
    } else {
      env[k] = v;
    }
  }
  // Built before the fork: in the child of a process with several threads, allocating memory could
  // wait forever on a lock that another thread held. envp points into these strings, so flat must
  // not change after it is filled.
  std::vector<std::string> flat;
  for (const auto& [k, v] : env) flat.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : flat) envp.push_back(s.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    // Opened for appending, so the output of earlier runs survives a restart.
    const int err = ::open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(err, STDERR_FILENO);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    // A negative limit means none. With the signal ignored, a write past the limit fails with an
    // error instead of killing the service. The limit holds for every file it writes, standard
    // error included.
    if (options_.fileSizeLimit >= 0) {
      // An ignored signal stays ignored across exec.
      ::signal(SIGXFSZ, SIG_IGN);
      struct rlimit lim {};
      ::getrlimit(RLIMIT_FSIZE, &lim);
      lim.rlim_cur = static_cast<rlim_t>(options_.fileSizeLimit);
      ::setrlimit(RLIMIT_FSIZE, &lim);
    }
    char* argv[] = {const_cast<char*>(TOLMERE_BINARY), nullptr};
    ::execve(TOLMERE_BINARY, argv, envp.data());
    ::_exit(127);
  }
  pid_ = pid;
  if (!options_.waitUntilHealthy) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = connect();
    if (fd >= 0) {
      ::close(fd);
      if (get("/health").status == 200) return;
    }
    int status;
    // A child that has exited will not become healthy, so this fails at once and shows what it
    // wrote.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("server exited at start-up: " + stderrText());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("server did not become healthy");
}

void Server::restart() {
  stop();
  start();
}

Server::~Server() {
  stop();
  removeTree(std::filesystem::path(dir_).parent_path().string());
}

void Server::stop() {
  // Makes a second call harmless, as when the destructor runs after waitExit has reaped the child.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status;
  ::waitpid(pid_, &status, 0);
  // Once reaped, the number may be given to another process, which a later kill would hit.
  pid_ = -1;
  expectNoSanitizerReport(stderrText());
}

// Gives the exit code, or 128 plus the signal number, so a SIGKILL (9) shows as 137. -1 means that
// time ran out or that there was no child to wait for.
int Server::waitExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      expectNoSanitizerReport(stderrText());
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

std::string Server::stderrText() const { return readFile(stderrPath_); }

int Server::connect() const {
  // Close-on-exec keeps a child started meanwhile from inheriting the socket, which would hold the
  // connection open after the test closes it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string Server::raw(const std::string& bytes, std::chrono::milliseconds timeout, bool* closed) {
  const int fd = connect();
  // When the connection is refused, *closed is left untouched.
  if (fd < 0) return {};
  sendAll(fd, bytes);
  std::string out = recvAll(fd, timeout, closed);
  ::close(fd);
  return out;
}

HttpResponse Server::request(const std::string& method, const std::string& target,
                             const std::string& body,
                             const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  // A Host or Content-Length from the caller, in any letter case, replaces the default, so tests
  // can send odd or wrong values.
  bool hasHost = false;
  bool hasLength = false;
  for (const auto& [k, v] : headers) {
    req += k + ": " + v + "\r\n";
    hasHost = hasHost || lowerAscii(k) == "host";
    hasLength = hasLength || lowerAscii(k) == "content-length";
  }
  if (!hasHost) req += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  // A POST without a body still declares a length of 0.
  if (!hasLength && (!body.empty() || method == "POST")) {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  // Asks the service to close after its reply; recvAll reads until then and would otherwise wait
  // out the whole timeout.
  req += "Connection: close\r\n\r\n" + body;
  return parseResponse(raw(req, std::chrono::milliseconds(30000)));
}

bool Server::waitForFile(const std::string& rel,
                         const std::function<bool(const std::string&)>& pred,
                         std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Checked before the deadline, so pred runs at least once even with a timeout of 0. It sees ""
    // for a missing file.
    if (pred(readFile(rel.starts_with('/') ? rel : path(rel)))) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would end the test
    // program.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // Gives up silently: the service may answer and close before it has read everything, and the
    // caller can still read that answer.
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

namespace {

constexpr auto kRelayHangGuard = std::chrono::seconds(60);

}  // namespace

Relay::Relay(std::map<std::string, std::string> vars, const std::string& cwd) {
  // emplace keeps an existing entry, so a value the test passes wins over this default.
  vars.emplace("TOLMERE_AUTOSTART", "0");
  int in[2], out[2], err[2];
  // Close-on-exec drops the child's copies of all pipe ends except those dup2 places on 0, 1 and
  // 2. Otherwise the relay would hold the write end of its own input and never see it end after
  // closeInput.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    // Settings with this prefix from the surrounding environment must not reach the relay; only
    // those in vars do.
    if (!std::string(*e).starts_with("TOLMERE_")) env.emplace_back(*e);
  }
  for (const auto& [k, v] : vars) env.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    // 126 marks a failed change of directory and 127 a failed exec, so waitExit can tell them
    // apart.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    char* argv[] = {const_cast<char*>(TOLMERE_MCP_BINARY), nullptr};
    ::execve(TOLMERE_MCP_BINARY, argv, envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The child's ends are closed here by now; an open write end in this process would keep reads of
  // its output from ever reaching the end.
  stdin_ = in[1];
  stdout_ = out[0];
  stderr_ = err[0];
}

Relay::~Relay() {
  closeInput();
  closeOutput();
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::close(stderr_);
}

void Relay::send(const std::string& line) {
  const std::string data = line + "\n";
  for (size_t off = 0; off < data.size();) {
    // A pipe may accept only part of the data, so off tracks what remains.
    const ssize_t n = ::write(stdin_, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << "the relay stopped reading";
    off += static_cast<size_t>(n);
  }
}

std::string Relay::readLine() {
  for (;;) {
    // One read may bring several lines. After "a\nb\n" the first call returns "a" and the next
    // takes "b" from buf_ without polling.
    if (const size_t nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    pollfd p{stdout_, POLLIN, 0};
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kRelayHangGuard);
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) {
      ADD_FAILURE() << "the relay wrote nothing";
      return "";
    }
    char chunk[4096];
    const ssize_t n = ::read(stdout_, chunk, sizeof chunk);
    // At the end of the output an unterminated rest is returned once; later calls give "", just as
    // an empty line does.
    if (n <= 0) return std::exchange(buf_, "");
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

void Relay::closeInput() {
  if (stdin_ >= 0) ::close(stdin_);
  // Marks the descriptor as closed, so the destructor cannot close a number that has since been
  // reused.
  stdin_ = -1;
}

void Relay::closeOutput() {
  if (stdout_ >= 0) ::close(stdout_);
  stdout_ = -1;
}

// Returns -1 both for a relay ended by a signal and for one still running at the deadline. The
// pipes are not read meanwhile, so a relay that fills one can block until then.
int Relay::waitExit() {
  const auto deadline = std::chrono::steady_clock::now() + kRelayHangGuard;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

// Blocks until the relay's standard error is closed, so it belongs after the relay's exit. What it
// returns is consumed.
std::string Relay::errorOutput() {
  std::string out;
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(stderr_, chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<size_t>(n));
  return out;
}

}  // namespace e2e
