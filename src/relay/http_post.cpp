/*
 * Runs one HTTP/1.1 exchange per connection on non-blocking sockets, where a single deadline fixed
 * at the start limits each wait. Sending a request goes through connecting, sending and reading in
 * that order, and the first step that fails ends the exchange with the caller's error already
 * filled in. Received bytes gather in one buffer with a read position that the head, line and body
 * readers share, so bytes arriving beyond the part being parsed stay there for the next reader.
 * The parsed head then decides how the end of the body is found.
 */
#include "relay/http_post.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

namespace tolmere::relay {

namespace {

using Clock = std::chrono::steady_clock;

// Limits on what a reply may hold before its body: the status line and
// headers, a chunk-size line, and the trailers.
constexpr size_t kMaxHead = 1 << 20;
constexpr size_t kMaxChunkLine = 4096;

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, which bytes above 0x7F can be where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// What the head of a reply says about it and how its body is framed.
struct ReplyHead {
  int status = 0;
  std::string contentType;
  // Absent and zero differ: 0 means an empty body, while nullopt lets readReply read until the
  // connection ends.
  std::optional<uint64_t> length;  // Content-Length
  bool chunked = false;            // Transfer-Encoding ending in chunked
  bool otherCoding = false;        // Transfer-Encoding not ending in chunked
};

// Parses the status line and headers (without the empty line ending them).
// "" on success, else what is wrong.
std::string parseHead(std::string_view head, ReplyHead& out) {
  // min turns npos into the head's size when there are no header lines; pos then starts past the
  // end and the loop below does not run.
  const size_t lineEnd = std::min(head.find("\r\n"), head.size());
  const std::string_view status = head.substr(0, lineEnd);
  // In "HTTP/1.1 200 OK" the code sits at offsets 9 to 11, and offset 12 is a space or the end of
  // the line. The size test comes first so that substr and the later indexing stay in range.
  if (!status.starts_with("HTTP/1.") || status.size() < 12 || !allDigits(status.substr(9, 3)) ||
      (status.size() > 12 && status[12] != ' ')) {
    return "bad status line";
  }
  out.status = (status[9] - '0') * 100 + (status[10] - '0') * 10 + (status[11] - '0');
  size_t pos = lineEnd + 2;
  while (pos < head.size()) {
    const size_t end = std::min(head.find("\r\n", pos), head.size());
    const std::string_view line = head.substr(pos, end - pos);
    pos = end + 2;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = lowerAscii(line.substr(0, colon));
    const std::string_view value = trimOws(line.substr(colon + 1));
    if (name == "content-type") out.contentType = std::string(value);
    if (name == "content-length") {
      // Fifteen digits stay far below the 64-bit limit, so stoull cannot throw for overflow.
      if (!allDigits(value) || value.size() > 15) return "bad Content-Length";
      const uint64_t n = std::stoull(std::string(value));
      // A repeated header with the same number is accepted; two different numbers would leave the
      // end of the body ambiguous.
      if (out.length && *out.length != n) return "conflicting Content-Length";
      out.length = n;
    }
    if (name == "transfer-encoding") {
      // Only the last coding matters for framing: "gzip, chunked" gives "chunked". Without a
      // comma, rfind returns npos and npos + 1 wraps to 0, so the whole value is taken.
      const std::string_view last = trimOws(value.substr(value.rfind(',') + 1));
      out.chunked = lowerAscii(last) == "chunked";
      out.otherCoding = !out.chunked;
    }
  }
  return "";
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The size of a chunk from its size line (hex digits, then optional
// extensions after ';'), or nullopt.
std::optional<uint64_t> chunkSize(std::string_view line) {
  const std::string_view digits = trimOws(line.substr(0, line.find(';')));
  // Fifteen hex digits are at most 60 bits, so neither n here nor the size plus 2 in readChunked
  // can overflow. For example, "1a;x=1" gives 26.
  if (digits.empty() || digits.size() > 15) return std::nullopt;
  uint64_t n = 0;
  for (const char c : digits) {
    const int d = hexDigit(c);
    if (d < 0) return std::nullopt;
    n = n * 16 + static_cast<uint64_t>(d);
  }
  return n;
}

// One exchange on one connection. Each step returns false with *error set
// when the exchange is over without a reply.
class Exchange {
 public:
  // The clock starts here, before connecting. Options are kept by reference and the error by
  // pointer, so both must outlive the exchange.
  Exchange(const PostOptions& options, PostError* error)
      : options_(options), error_(error), deadline_(Clock::now() + options.timeout) {}
  ~Exchange() {
    if (fd_ >= 0) ::close(fd_);
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  bool connectTo(const HttpUrl& url);
  // Sends the request; stops early, without failing, when the service
  // answers or closes before it has read everything.
  bool send(std::string_view head, std::string_view body);
  std::optional<HttpReply> readReply();

 private:
  // kEnd covers both an orderly close and a receive error, which recvError_ tells apart; kFailed
  // means that *error_ is already set.
  enum class Fill { kData, kEnd, kFailed };

  // Returns false so that callers can record the error and leave in one expression, as in "return
  // ok || fail(...)".
  bool fail(PostError::Kind kind, std::string detail) {
    error_->kind = kind;
    error_->detail = std::move(detail);
    return false;
  }
  bool waitFor(int fd, short events, short* revents);
  Fill fill();
  bool ended(std::string_view where);
  bool readHead(ReplyHead& head);
  bool readLine(std::string& line, size_t limit, std::string_view what);
  bool readCount(uint64_t n);
  bool readToEnd();
  bool readChunked(std::string& body);

  const PostOptions& options_;
  PostError* error_;
  const Clock::time_point deadline_;
  int fd_ = -1;
  std::string buf_;  // received bytes; those before pos_ are consumed
  size_t pos_ = 0;
  bool received_ = false;  // any byte of a reply arrived
  std::string sendError_;  // why sending stopped early, if it did
  std::string recvError_;  // why the stream ended: "" for an orderly close
};

// Waits until fd is ready for events (any of them, or an error); false at
// the deadline or when the abandon descriptor hangs up.
bool Exchange::waitFor(int fd, short events, short* revents) {
  for (;;) {
    // Rounding up keeps a remainder of 0.4 ms as a wait of 1 ms; rounding down would give 0 and
    // report a timeout before the deadline.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    if (left <= 0) return fail(PostError::kTimedOut, "");
    // The second entry asks for no events because poll reports hang-ups, errors and invalid
    // descriptors regardless.
    pollfd p[2] = {{fd, events, 0}, {options_.abandonOn, 0, 0}};
    const int n = ::poll(p, options_.abandonOn >= 0 ? 2 : 1,
                         static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(PostError::kBrokenReply, std::strerror(errno));
    // Tested before the socket, so abandonment wins when both are ready at once.
    if (options_.abandonOn >= 0 && (p[1].revents & (POLLHUP | POLLERR | POLLNVAL))) {
      return fail(PostError::kAbandoned, "");
    }
    // When poll itself times out, revents is 0 and the loop goes round to the deadline check. That
    // also covers waits cut to INT_MAX milliseconds.
    if (p[0].revents != 0) {
      *revents = p[0].revents;
      return true;
    }
  }
}

// Tries the addresses in the order getaddrinfo lists them until one connects. They share the one
// deadline, and if all fail the last error seen is reported.
bool Exchange::connectTo(const HttpUrl& url) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(url.host.c_str(), url.port.c_str(), &hints, &found); rc != 0) {
    return fail(PostError::kCannotConnect, ::gai_strerror(rc));
  }
  std::string lastError = "no address";
  bool failed = false;  // timed out or abandoned: error_ is set
  for (const addrinfo* a = found; a && fd_ < 0 && !failed; a = a->ai_next) {
    const int fd =
        ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      lastError = std::strerror(errno);
      continue;
    }
    int err = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      short revents = 0;
      // Writability only says that the attempt has finished. SO_ERROR tells how, replacing the
      // EINPROGRESS in err with 0 on success.
      socklen_t len = sizeof err;
      if (!waitFor(fd, POLLOUT, &revents)) {
        failed = true;
      } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        err = errno;
      }
    }
    if (err == 0 && !failed) {
      fd_ = fd;
    } else {
      if (err != 0) lastError = std::strerror(err);
      ::close(fd);
    }
  }
  ::freeaddrinfo(found);
  // waitFor has already recorded the timeout or abandonment; reporting kCannotConnect instead
  // would make a caller think that nothing is listening.
  if (failed) return false;
  return fd_ >= 0 || fail(PostError::kCannotConnect, lastError);
}

bool Exchange::send(std::string_view head, std::string_view body) {
  while (!head.empty() || !body.empty()) {
    short revents = 0;
    // Reading is watched as well, since a service that answers early may stop taking the body, and
    // waiting for room to write alone could then last until the deadline.
    if (!waitFor(fd_, POLLOUT | POLLIN, &revents)) return false;
    if (revents & (POLLIN | POLLERR | POLLHUP)) return true;  // an early reply, or the end
    iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                      {const_cast<char*>(body.data()), body.size()}};
    msghdr msg{};
    // Head and body go out in one call while any of the head is left; after that the first, empty
    // part is skipped.
    msg.msg_iov = head.empty() ? parts + 1 : parts;
    msg.msg_iovlen = head.empty() ? 1 : 2;
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // that could end the process.
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) {
      sendError_ = std::strerror(errno);
      return true;  // whatever the service said before it closed is still read
    }
    // A call may send only part. With a head of 100 bytes, a body of 50 and n = 120, the head
    // becomes empty and the body loses its first 20 bytes.
    const size_t fromHead = std::min(head.size(), static_cast<size_t>(n));
    head.remove_prefix(fromHead);
    body.remove_prefix(static_cast<size_t>(n) - fromHead);
  }
  return true;
}

Exchange::Fill Exchange::fill() {
  // Consumed bytes are dropped only once they make up half the buffer, so an erase never moves
  // more bytes than it frees. Because pos_ may change here, callers must not keep absolute offsets
  // into buf_ across a call.
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  char chunk[65536];
  for (;;) {
    short revents = 0;
    if (!waitFor(fd_, POLLIN, &revents)) return Fill::kFailed;
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      buf_.append(chunk, static_cast<size_t>(n));
      received_ = true;
      return Fill::kData;
    }
    // Data reported by poll may still be gone when recv runs, so this waits again rather than
    // treating it as the end.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) recvError_ = std::strerror(errno);
    return Fill::kEnd;
  }
}

// The stream ended before the reply was complete.
bool Exchange::ended(std::string_view where) {
  if (!received_) {
    // A receive error is preferred as the detail; otherwise the reason sending stopped is given,
    // which may be empty after a plain close.
    return fail(PostError::kNoReply, recvError_.empty() ? sendError_ : recvError_);
  }
  std::string detail = "the connection ended " + std::string(where);
  if (!recvError_.empty()) detail += ": " + recvError_;
  return fail(PostError::kBrokenReply, detail);
}

bool Exchange::readHead(ReplyHead& head) {
  size_t searched = 0;  // unread bytes known to hold no complete head end
  for (;;) {
    const size_t end = buf_.find("\r\n\r\n", pos_ + searched);
    if (end != std::string::npos) {
      const std::string problem = parseHead(std::string_view(buf_).substr(pos_, end - pos_), head);
      pos_ = end + 4;
      return problem.empty() || fail(PostError::kMalformed, problem);
    }
    const size_t unread = buf_.size() - pos_;
    if (unread > kMaxHead) return fail(PostError::kMalformed, "reply head over 1 MiB");
    // The last three bytes are searched again because the four-byte end mark may be split between
    // reads. The count is relative to pos_, so it stays right when fill moves the buffer.
    searched = unread < 3 ? 0 : unread - 3;
    switch (fill()) {
      case Fill::kData:
        break;
      case Fill::kEnd:
        return ended("within the reply head");
      case Fill::kFailed:
        return false;
    }
  }
}

bool Exchange::readLine(std::string& line, size_t limit, std::string_view what) {
  for (;;) {
    const size_t end = buf_.find("\r\n", pos_);
    if (end != std::string::npos) {
      line.assign(buf_, pos_, end - pos_);
      pos_ = end + 2;
      return true;
    }
    // Checked only while no line end is buffered, so the limit bounds how long reading goes on
    // rather than the exact length of an accepted line.
    if (buf_.size() - pos_ > limit)
      return fail(PostError::kMalformed, std::string(what) + " too long");
    switch (fill()) {
      case Fill::kData:
        break;
      case Fill::kEnd:
        return ended("within the chunked body");
      case Fill::kFailed:
        return false;
    }
  }
}

// Reads until at least n unconsumed bytes are buffered.
bool Exchange::readCount(uint64_t n) {
  // pos_ never passes the end of buf_, so the unsigned difference cannot wrap. The bytes are left
  // unconsumed for the caller to take.
  while (buf_.size() - pos_ < n) {
    switch (fill()) {
      case Fill::kData:
        break;
      case Fill::kEnd:
        return ended("within the reply body");
      case Fill::kFailed:
        return false;
    }
  }
  return true;
}

bool Exchange::readToEnd() {
  for (;;) {
    switch (fill()) {
      case Fill::kData:
        break;
      case Fill::kEnd:
        // A reset instead of a close may have cut the body short.
        return recvError_.empty() || ended("within the reply body");
      case Fill::kFailed:
        return false;
    }
  }
}

// Decodes pieces such as "5", CRLF, "hello", CRLF until a size of 0, appending just the data to
// body, then reads and discards the trailers up to an empty line.
bool Exchange::readChunked(std::string& body) {
  std::string line;
  for (;;) {
    if (!readLine(line, kMaxChunkLine, "chunk size line")) return false;
    const std::optional<uint64_t> size = chunkSize(line);
    if (!size) return fail(PostError::kMalformed, "bad chunk size");
    if (*size == 0) break;
    // The 2 extra bytes are the CRLF after the data; having them buffered first lets the compare
    // below see both.
    if (!readCount(*size + 2)) return false;
    if (buf_.compare(pos_ + *size, 2, "\r\n") != 0) {
      return fail(PostError::kMalformed, "chunk data not followed by CRLF");
    }
    body.append(buf_, pos_, *size);
    pos_ += *size + 2;
  }
  size_t trailers = 0;
  do {
    if (!readLine(line, kMaxHead, "trailer")) return false;
    // Counts the lines together, CRLF included, since the limit in readLine applies to one line
    // and many short ones would pass it.
    trailers += line.size() + 2;
    if (trailers > kMaxHead) return fail(PostError::kMalformed, "trailers over 1 MiB");
  } while (!line.empty());
  return true;
}

std::optional<HttpReply> Exchange::readReply() {
  ReplyHead head;
  do {
    // Starts afresh for each head, so that a length or coding from an interim reply does not carry
    // over to the final one.
    head = ReplyHead{};
    if (!readHead(head)) return std::nullopt;
  } while (head.status >= 100 && head.status < 200 && head.status != 101);
  // After a 101 the connection no longer carries HTTP/1.1, so it is kept out of the loop above,
  // which would look for another head.
  if (head.status == 101) {
    fail(PostError::kMalformed, "unexpected 101 Switching Protocols");
    return std::nullopt;
  }
  HttpReply reply;
  reply.status = head.status;
  reply.contentType = std::move(head.contentType);
  // These statuses have no body even if a Content-Length is given, so waiting for one could end in
  // a failure.
  if (head.status == 204 || head.status == 304) return reply;
  // Chunked framing takes precedence over a Content-Length. With another coding last, or with
  // neither header, the body runs to the end of the connection.
  if (head.chunked) {
    if (!readChunked(reply.body)) return std::nullopt;
  } else if (head.length && !head.otherCoding) {
    if (!readCount(*head.length)) return std::nullopt;
    reply.body = buf_.substr(pos_, *head.length);
  } else {
    if (!readToEnd()) return std::nullopt;
    reply.body = buf_.substr(pos_);
  }
  return reply;
}

std::string requestHead(const HttpUrl& url, const HttpRequest& request,
                        const PostOptions& options) {
  // The URL parser strips the brackets from an IPv6 address, so they are put back here: "::1" with
  // port 8090 becomes "[::1]:8090".
  const std::string host =
      url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  std::string head = request.method + " " + request.target + " HTTP/1.1\r\nHost: " + host + ":" +
                     url.port + "\r\n";
  if (!request.contentType.empty()) head += "Content-Type: " + request.contentType + "\r\n";
  head += "Accept: " + request.accept + "\r\n";
  if (!options.token.empty()) head += "Authorization: Bearer " + options.token + "\r\n";
  for (const auto& [name, value] : options.headers) head += name + ": " + value + "\r\n";
  // A POST with an empty body still sends "Content-Length: 0", which tells the service not to
  // expect any body.
  if (request.method != "GET" || !request.body.empty()) {
    head += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  }
  // Asks the service to close after its reply, which lets a body without a stated length end.
  head += "Connection: close\r\n\r\n";
  return head;
}

}  // namespace

std::optional<HttpUrl> parseHttpUrl(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size() || lowerAscii(url.substr(0, kScheme.size())) != kScheme) {
    return std::nullopt;
  }
  url.remove_prefix(kScheme.size());
  const size_t slash = url.find('/');
  const std::string_view authority = url.substr(0, slash);
  HttpUrl out;
  out.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  std::string_view host = authority;
  std::string_view port = "80";
  // Brackets are handled first because the search for the last colon would otherwise split inside
  // an address such as "[::1]".
  if (authority.starts_with('[')) {  // [IPv6]:port
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return std::nullopt;
      port = rest.substr(1);
    }
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || !allDigits(port) || port.size() > 5) return std::nullopt;
  out.host = std::string(host);
  out.port = std::string(port);
  return out;
}

// *error is written only by a step that fails, so it has meaning only when the result is nullopt.
std::optional<HttpReply> sendRequest(const HttpUrl& url, const HttpRequest& request,
                                     const PostOptions& options, PostError* error) {
  Exchange exchange(options, error);
  if (!exchange.connectTo(url)) return std::nullopt;
  if (!exchange.send(requestHead(url, request, options), request.body)) {
    return std::nullopt;
  }
  return exchange.readReply();
}

std::optional<HttpReply> postJson(const HttpUrl& url, std::string_view body,
                                  const PostOptions& options, PostError* error) {
  // The body is passed on as a view, not copied, so the caller's bytes must stay valid until the
  // call returns.
  const HttpRequest request{"POST", url.path, "application/json",
                            "application/json, text/event-stream", body};
  return sendRequest(url, request, options, error);
}

}  // namespace tolmere::relay
