// End-to-end harness: starts the real tolmere binary on a free loopback port
// with a fresh temporary MEMORY_DIR, speaks HTTP to it over plain sockets,
// and stops it when the test ends.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace e2e {

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string raw;  // the whole reply as received
  // The first header of that name (case-insensitive), or "".
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

struct ServerOptions {
  // Runs on the memory directory before the server starts (to lay files).
  std::function<void(const std::string& dir)> prepare;
  // Environment overrides; a value of "\x01unset" removes the variable.
  std::map<std::string, std::string> env;
  // When false, MEMORY_DIR is left to env (and a temp dir is still made).
  bool setMemoryDir = true;
  bool waitUntilHealthy = true;
  // When >= 0, the server runs with RLIMIT_FSIZE at this many bytes and
  // SIGXFSZ ignored, so a write past it fails with EFBIG.
  long fileSizeLimit = -1;
};

class Server {
 public:
  explicit Server(ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::string& dir() const { return dir_; }
  int port() const { return port_; }
  int pid() const { return pid_; }
  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }

  // One request on a new connection (Connection: close). Extra headers are
  // sent as given; Host and Content-Length are added unless present.
  HttpResponse request(const std::string& method, const std::string& target,
                       const std::string& body = "",
                       const std::vector<std::pair<std::string, std::string>>& headers = {});
  HttpResponse get(const std::string& target) { return request("GET", target); }
  HttpResponse post(const std::string& target, const std::string& body) {
    return request("POST", target, body);
  }
  HttpResponse del(const std::string& target) { return request("DELETE", target); }

  // Sends raw bytes on a new connection and returns everything received
  // until the server closes it or the timeout passes; closed (if given) tells
  // which of the two happened.
  std::string raw(const std::string& bytes,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(5000),
                  bool* closed = nullptr);
  // Connects and returns the socket descriptor (caller closes it).
  int connect() const;

  // Waits until the process exits on its own; returns its exit status, or -1
  // when it is still running after the timeout.
  int waitExit(std::chrono::milliseconds timeout);
  // Everything the server wrote to standard error so far.
  std::string stderrText() const;
  // Polls until pred holds for the content of the file (relative to dir(),
  // or absolute) (or the file is missing
  // and pred accepts ""), for at most timeout; returns whether it held.
  bool waitForFile(const std::string& rel, const std::function<bool(const std::string&)>& pred,
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;
  void stop();
  // Stops the server (SIGKILL) and starts it again on the same directory
  // and a new port, waiting for /health as the constructor does.
  void restart();
  bool running() const { return pid_ > 0; }

 private:
  void start();

  ServerOptions options_;
  std::string dir_;
  std::string stderrPath_;
  int port_ = 0;
  int pid_ = -1;
};

// A running tolmere-mcp relay with its standard input, output and error on
// pipes. Its environment is the test's without any TOLMERE_ variable, then
// TOLMERE_AUTOSTART=0 (it never starts a service), then vars; it runs in cwd
// when one is given. Waits are bounded only so that a hung relay fails the
// test instead of stalling it.
class Relay {
 public:
  explicit Relay(std::map<std::string, std::string> vars, const std::string& cwd = "");
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Writes line and a newline to its input.
  void send(const std::string& line);
  // The next output line; "" at the end of output.
  std::string readLine();
  // send, then readLine.
  std::string exchange(const std::string& line) {
    send(line);
    return readLine();
  }
  void closeInput();
  void closeOutput();
  // The exit status once the relay has exited; -1 if it still runs after
  // the hang guard, or ended by a signal.
  int waitExit();
  // What the relay wrote to standard error (call after it exited).
  std::string errorOutput();

 private:
  int pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  std::string buf_;
};

// Sends all of data on the socket, stopping early only when the peer is gone.
void sendAll(int fd, std::string_view data);

// Parses one HTTP response from the start of bytes.
HttpResponse parseResponse(const std::string& bytes);
std::string readFile(const std::string& path);
bool fileExists(const std::string& path);
void writeFile(const std::string& path, const std::string& text);
// Server options whose prepare step writes each (file name, text) into the
// memory directory.
using Files = std::vector<std::pair<std::string, std::string>>;
ServerOptions withMemoryFiles(const Files& files);
// A memory file's text with only a description in its frontmatter.
std::string memoryNote(const std::string& description, const std::string& content);
// Today's local date as YYYY-MM-DD.
std::string today();
// The lines of text (split at '\n', no empty last element).
std::vector<std::string> lines(const std::string& text);
// A fresh temporary directory (removed by the caller, or by removeTree).
std::string makeTempDir();
void removeTree(const std::string& path);

}  // namespace e2e
