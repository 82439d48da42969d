#include "journal/journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/clock.h"
#include "base/fs.h"
#include "base/json.h"

namespace tolmere {

std::string dayHeading(std::string_view date) {
  std::string h = "# Journal - ";
  h.append(date).append("\n\n");
  return h;
}

namespace {

// Appends the journal.log line of one entry: the compact JSON of its
// JournalEntry and a line feed.
void appendLogLine(std::string& out, std::string_view timestamp, std::string_view action,
                   std::string_view target, std::string_view details) {
  JsonWriter w(out);
  w.beginObject();
  w.member("timestamp", timestamp);
  w.member("action", action);
  w.member("target", target);
  if (!details.empty()) w.member("details", details);
  w.endObject();
  out.push_back('\n');
}

// Appends the day file's line of one entry:
// "- **HH:MM:SS** [action] target: details\n".
void appendDayLine(std::string& out, std::string_view timeOfDay, std::string_view action,
                   std::string_view target, std::string_view details) {
  out.append("- **").append(timeOfDay).append("** [").append(action).append("] ");
  out.append(target).append(": ").append(details).push_back('\n');
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

std::string_view lastPathElement(std::string_view s) {
  while (!s.empty() && isSeparator(s.back())) s.remove_suffix(1);
  size_t start = s.size();
  while (start > 0 && !isSeparator(s[start - 1])) --start;
  return s.substr(start);
}

}  // namespace

bool HeldJournalFile::hold(const std::string& path, int createFlags) {
  if (fd_ >= 0) {
    struct stat st;
    if (path == path_ && ::stat(path.c_str(), &st) == 0 && st.st_dev == device_ &&
        st.st_ino == inode_) {
      return true;
    }
    close();
  }
  return open(path, 0) || (createFlags != 0 && errno == ENOENT && open(path, createFlags));
}

bool HeldJournalFile::create(const std::string& path) {
  close();
  return open(path, O_CREAT | O_EXCL);
}

// O_NONBLOCK: a FIFO without a reader would block a plain open forever.
bool HeldJournalFile::open(const std::string& path, int extraFlags) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | extraFlags, 0644);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return false;
  }
  fd_ = fd;
  device_ = st.st_dev;
  inode_ = st.st_ino;
  path_ = path;
  return true;
}

bool HeldJournalFile::append(std::string_view data) const {
  ssize_t n;
  do {
    n = ::write(fd_, data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(data.size())) return true;
  // The writes of one writer are serialised, so the n bytes just written are
  // the file's last ones.
  struct stat st;
  if (n > 0 && ::fstat(fd_, &st) == 0 && st.st_size >= n) (void)::ftruncate(fd_, st.st_size - n);
  return false;
}

void HeldJournalFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_.clear();
}

// An entry on its way: append's views the caller's strings and lives on its
// stack; post's owns its text and is freed by the leader that writes it.
struct JournalWriter::Pending {
  Pending(std::string_view a, std::string_view t, std::string_view d)
      : action(a), target(t), details(d) {}
  std::string_view action, target, details;
  time_t t = 0;
  uint32_t seq = 0;
  std::string owned;                    // post: action, target and details in one
  std::shared_ptr<Completion> written;  // post: completed once written
  bool posted = false;
};

namespace {

// Whether the entry numbered seq is among those up to `last` (the numbers
// wrap around).
bool upTo(uint32_t last, uint32_t seq) { return static_cast<int32_t>(last - seq) >= 0; }

}  // namespace

JournalWriter::JournalWriter(std::string journalDir, RwLock& lock)
    : dir_(std::move(journalDir)), logPath_(joinPath(dir_, "journal.log")), lock_(lock) {
  flusher_ = std::thread([this] { flushLoop(); });
}

JournalWriter::~JournalWriter() {
  {
    std::lock_guard q(queueMu_);
    stopping_ = true;
  }
  flushCv_.notify_one();
  flusher_.join();
}

void JournalWriter::flushLoop() {
  std::unique_lock q(queueMu_);
  for (;;) {
    flushCv_.wait(q, [this] { return flushWanted_ || (stopping_ && !leading_); });
    if (!flushWanted_) return;
    flushWanted_ = false;
    q.unlock();
    lead();
    q.lock();
  }
}

void JournalWriter::post(std::string_view action, std::string_view target, std::string_view details,
                         std::shared_ptr<Completion> written) {
  auto own = std::make_unique<Pending>(std::string_view{}, std::string_view{}, std::string_view{});
  own->owned.reserve(action.size() + target.size() + details.size());
  own->owned.append(action).append(target).append(details);
  const std::string_view text(own->owned);
  own->action = text.substr(0, action.size());
  own->target = text.substr(action.size(), target.size());
  own->details = text.substr(action.size() + target.size());
  own->written = std::move(written);
  own->posted = true;
  bool wake = false;
  {
    std::lock_guard q(queueMu_);
    own->t = now();
    own->seq = ++queued_;
    queue_.push_back(own.release());
    if (!leading_) wake = leading_ = flushWanted_ = true;
  }
  if (wake) flushCv_.notify_one();
}

void JournalWriter::append(std::string_view action, std::string_view target,
                           std::string_view details) {
  Pending own{action, target, details};
  bool leading = false;
  {
    std::lock_guard q(queueMu_);
    // Read in queue order, so that the files list entries in the order of
    // their timestamps.
    own.t = now();
    own.seq = ++queued_;
    queue_.push_back(&own);
    if (!leading_) leading = leading_ = true;
  }
  reached(Point::queued, own.seq);
  // A follower sleeps on the number of the last entry written, which every
  // batch advances; the records it waits on are never touched after that,
  // so it may return (and drop its record) as soon as it sees its number.
  while (!leading) {
    const uint32_t last = written_.load(std::memory_order_acquire);
    if (upTo(last, own.seq)) return;
    if (nextLeader_.load(std::memory_order_acquire) == own.seq) break;
    written_.wait(last, std::memory_order_acquire);
  }
  lead();
}

void JournalWriter::lead() {
  std::vector<Pending*> batch;
  {
    std::lock_guard q(queueMu_);
    batch.swap(queue_);
  }
  const uint32_t last = batch.back()->seq;
  reached(Point::batchTaken, last);
  const Lines lines = format(batch);
  {
    std::unique_lock w(lock_);
    for (const Lines::Text& day : lines.days) appendDay(day);
    appendLines(log_, logPath_, lines.log);
  }
  // Posted entries belong to the writer. Picked out before the lead is
  // handed on: once the next batch is written, written_ covers this one
  // too, and its followers may drop their records.
  std::vector<Pending*> posted;
  for (Pending* p : batch) {
    if (p->posted) posted.push_back(p);
  }
  bool wake = false;
  {
    std::lock_guard q(queueMu_);
    // Entries queued meanwhile form the next batch, led by the first of them.
    if (queue_.empty()) {
      leading_ = false;
      wake = stopping_;
    } else if (queue_.front()->posted) {
      wake = flushWanted_ = true;
    } else {
      nextLeader_.store(queue_.front()->seq, std::memory_order_release);
    }
  }
  if (wake) flushCv_.notify_one();
  // Marked only after the lead is handed on: a follower that is the next
  // leader sleeps on written_, so the change it wakes for must come after
  // it can see that it leads.
  reached(Point::handedOn, last);
  for (Pending* p : posted) {
    if (p->written) p->written->complete();
    delete p;
  }
  markWritten(last);
}

void JournalWriter::markWritten(uint32_t last) {
  uint32_t seen = written_.load(std::memory_order_relaxed);
  while (!upTo(seen, last) && !written_.compare_exchange_weak(seen, last, std::memory_order_release,
                                                              std::memory_order_relaxed)) {
  }
  written_.notify_all();
}

JournalWriter::Lines JournalWriter::format(const std::vector<Pending*>& batch) {
  Lines lines;
  for (const Pending* p : batch) {
    const Stamp& s = stampOf(p->t);
    if (lines.days.empty() || lines.days.back().date != s.date) {
      lines.days.push_back({s.date, "", {}});
    }
    Lines::Text& day = lines.days.back();
    appendDayLine(day.text, s.timeOfDay, p->action, p->target, p->details);
    day.ends.push_back(day.text.size());
    appendLogLine(lines.log.text, s.timestamp, p->action, p->target, p->details);
    lines.log.ends.push_back(lines.log.text.size());
  }
  return lines;
}

const JournalWriter::Stamp& JournalWriter::stampOf(time_t t) {
  if (t != stamp_.t) {
    stamp_.t = t;
    stamp_.timestamp = formatRfc3339(t);
    stamp_.date = formatDate(t);
    stamp_.timeOfDay = formatTimeOfDay(t);
  }
  return stamp_;
}

// The day's lines in one write; a day file that does not exist yet is
// created with the heading in the same write, and removed again when that
// write fails, so that the next entry starts it anew. Existing content is
// never rewritten, so an unreadable or hand-edited day keeps what it holds.
bool JournalWriter::appendDayText(const std::string& path, const std::string& date,
                                  std::string_view text) {
  if (day_.hold(path, 0)) return day_.append(text);
  if (errno != ENOENT || !day_.create(path)) return false;
  if (day_.append(dayHeading(date).append(text))) return true;
  ::unlink(path.c_str());
  day_.close();
  return false;
}

void JournalWriter::appendDay(const Lines::Text& day) {
  const std::string path = joinPath(dir_, day.date + ".md");
  if (appendDayText(path, day.date, day.text) || day.ends.size() < 2) return;
  // The batch did not fit as a whole: keep every line that fits.
  size_t start = 0;
  for (const size_t end : day.ends) {
    appendDayText(path, day.date, std::string_view(day.text).substr(start, end - start));
    start = end;
  }
}

void JournalWriter::appendLines(HeldJournalFile& file, const std::string& path,
                                const Lines::Text& lines) {
  if (!file.hold(path, O_CREAT) || file.append(lines.text) || lines.ends.size() < 2) return;
  size_t start = 0;
  for (const size_t end : lines.ends) {
    file.append(std::string_view(lines.text).substr(start, end - start));
    start = end;
  }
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

bool isMachineName(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

namespace {

// The time of day of an entry line ("- **HH:MM:SS** "), or "" for any other
// line.
std::string_view entryTime(std::string_view line) {
  constexpr size_t kTimeAt = 4, kTimeSize = 8;
  if (line.size() < kTimeAt + kTimeSize + 3 || !line.starts_with("- **") ||
      line.substr(kTimeAt + kTimeSize, 3) != "** ") {
    return {};
  }
  return line.substr(kTimeAt, kTimeSize);
}

struct DayEntry {
  std::string_view time;
  std::string_view text;  // with its line ends
};

// Splits a day into the text before its first entry and its entries.
std::string_view splitDay(std::string_view day, std::vector<DayEntry>& entries) {
  std::string_view head = day;
  bool inEntry = false;
  for (size_t pos = 0; pos < day.size();) {
    const size_t next = std::min(day.find('\n', pos), day.size() - 1) + 1;
    const std::string_view line = day.substr(pos, next - pos);
    if (const std::string_view time = entryTime(line); !time.empty()) {
      if (!inEntry) head = day.substr(0, pos);
      inEntry = true;
      entries.push_back({time, line});
    } else if (inEntry) {
      // A line of an entry's details (a note of several lines).
      DayEntry& last = entries.back();
      last.text = std::string_view(last.text.data(), last.text.size() + line.size());
    }
    pos = next;
  }
  return head;
}

// The machine directories inside journalDir, in name order.
std::vector<std::string> machineDirectories(const std::string& journalDir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(journalDir.c_str());
  if (!d) return names;
  while (struct dirent* e = ::readdir(d)) {
    if (!isMachineName(e->d_name)) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode)) {
      names.emplace_back(e->d_name);
    }
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::string mergeJournalDays(const std::vector<std::string>& days) {
  if (days.size() == 1) return days.front();
  std::vector<DayEntry> entries;
  std::string merged;
  for (const std::string& day : days) {
    const std::string_view head = splitDay(day, entries);
    if (merged.empty()) merged = head;
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const DayEntry& a, const DayEntry& b) { return a.time < b.time; });
  for (const DayEntry& e : entries) {
    merged.append(e.text);
    if (!merged.ends_with('\n')) merged.push_back('\n');
  }
  return merged;
}

Result<std::string> readMergedJournalDay(const std::string& journalDir, std::string_view date) {
  if (hasNul(date)) return errnoError(EINVAL);
  const std::string file = journalDayFile(date);
  std::vector<std::string> days;
  std::vector<std::string> dirs{journalDir};
  for (const std::string& machine : machineDirectories(journalDir)) {
    dirs.push_back(joinPath(journalDir, machine));
  }
  for (const std::string& dir : dirs) {
    Result<std::string> text = readFile(joinPath(dir, file));
    if (text) {
      days.push_back(std::move(*text));
    } else if (!isNotFound(text.error())) {
      return text.error();
    }
  }
  if (days.empty()) return errnoError(ENOENT);
  return mergeJournalDays(days);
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
