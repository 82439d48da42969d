#include "journal/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/clock.h"
#include "base/fs.h"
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

// Opens path for appending without ever blocking (a FIFO without a reader
// would block a plain open forever) and keeps it only when it is a regular
// file; -1 otherwise, errno ENOENT when nothing is there.
int openForAppend(const std::string& path, int extraFlags) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | extraFlags, 0644);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

// Appends data with one write call. A short write (a full disk, a file size
// limit) is cut off again, so the file never ends inside an entry; returns
// whether the whole entry was written. Callers are serialised, so no other
// entry is appended in between.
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
  int fd = openForAppend(path, 0);
  std::string text;
  bool created = false;
  if (fd < 0 && errno == ENOENT) {
    fd = openForAppend(path, O_CREAT | O_EXCL);
    if (fd >= 0) text = dayHeading(date);
    created = fd >= 0;
  }
  if (fd < 0) return;
  text.append(line);
  if (!appendOnce(fd, text) && created) ::unlink(path.c_str());
  ::close(fd);
}

void appendLogLine(const std::string& path, const std::string& line) {
  const int fd = openForAppend(path, O_CREAT);
  if (fd < 0) return;
  appendOnce(fd, line);
  ::close(fd);
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

std::string_view lastPathElement(std::string_view s) {
  while (!s.empty() && isSeparator(s.back())) s.remove_suffix(1);
  size_t start = s.size();
  while (start > 0 && !isSeparator(s[start - 1])) --start;
  return s.substr(start);
}

}  // namespace

void appendJournalEntry(const std::string& journalDir, time_t t, std::string_view action,
                        std::string_view target, std::string_view details) {
  const JournalEntry e{formatRfc3339(t), std::string(action), std::string(target),
                       std::string(details)};
  const std::string date = formatDate(t);
  appendDayLine(joinPath(journalDir, date + ".md"), date, formatDayLine(formatTimeOfDay(t), e));
  appendLogLine(joinPath(journalDir, "journal.log"), encodeJournalLine(e));
}

std::string journalDayFile(std::string_view date) {
  if (hasNul(date)) return "";
  std::string file(lastPathElement(date));
  file.append(".md");
  return file;
}

Result<std::string> readJournalDay(const std::string& journalDir, std::string_view date) {
  if (hasNul(date)) return errnoError(EINVAL);
  return readFile(joinPath(journalDir, journalDayFile(date)));
}

std::string emptyJournalDay(std::string_view date) {
  std::string text = "# Journal - ";
  text.append(date).append("\n\nNo entries yet.\n");
  return text;
}

std::string taskMemoryText(std::string_view task, std::string_view result) {
  std::string c = "## Task\n";
  c.append(task).append("\n\n## Result\n").append(result).push_back('\n');
  return c;
}

}  // namespace tolmere
