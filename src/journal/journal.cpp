#include "journal/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "app/server.h"
#include "base/clock.h"
#include "base/json.h"

namespace tolmere {

std::string encodeJournalLine(const JournalEntry& e) {
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.member("timestamp", e.timestamp);
  w.member("action", e.action);
  w.member("target", e.target);
  if (!e.details.empty()) w.member("details", e.details);
  w.endObject();
  out.push_back('\n');
  return out;
}

std::string formatDayLine(std::string_view timeOfDay, const JournalEntry& e) {
  std::string line;
  line.reserve(timeOfDay.size() + e.action.size() + e.target.size() + e.details.size() + 16);
  line.append("- **").append(timeOfDay).append("** [").append(e.action).append("] ");
  line.append(e.target).append(": ").append(e.details).push_back('\n');
  return line;
}

std::string dayHeading(std::string_view date) {
  std::string h = "# Journal - ";
  h.append(date).append("\n\n");
  return h;
}

namespace {

// Appends data with one write call. A short write (a full disk, a file size
// limit) is cut off again, so the file never ends inside an entry; returns
// whether the whole entry was written. Callers hold mu, so no other entry is
// appended in between.
bool appendOnce(int fd, std::string_view data) {
  struct stat st;
  const bool sized = ::fstat(fd, &st) == 0;
  ssize_t n;
  do {
    n = ::write(fd, data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(data.size())) return true;
  if (n > 0 && sized) (void)::ftruncate(fd, st.st_size);
  return false;
}

// Appends the entry line to the day file; a day file that does not exist yet
// is created with the heading in the same write (and removed again when that
// write fails, so the next entry starts it anew). Existing content is never
// rewritten, so an unreadable or hand-edited day keeps what it holds.
void appendDayLine(const std::string& path, std::string_view date, const std::string& line) {
  if (hasNul(path)) return;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  std::string text;
  bool created = false;
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) text = dayHeading(date);
    created = fd >= 0;
  }
  if (fd < 0) return;
  text.append(line);
  if (!appendOnce(fd, text) && created) ::unlink(path.c_str());
  ::close(fd);
}

void appendLogLine(const std::string& path, const std::string& line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  appendOnce(fd, line);
  ::close(fd);
}

}  // namespace

void MemoryServer::logJournal(std::string_view action, std::string_view target,
                              std::string_view details) {
  std::unique_lock lock(mu);
  JournalEntry e{formatRfc3339(now()), std::string(action), std::string(target),
                 std::string(details)};
  const std::string date = formatDate(now());
  const std::string dayLine = formatDayLine(formatTimeOfDay(now()), e);
  appendDayLine(joinPath(journalDir, date + ".md"), date, dayLine);
  appendLogLine(joinPath(journalDir, "journal.log"), encodeJournalLine(e));
}

}  // namespace tolmere
