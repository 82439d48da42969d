// The journal's file forms.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/completion.h"
#include "base/result.h"
#include "base/rwlock.h"

namespace tolmere {

// One line of journal.log, members in this order.
struct JournalEntry {
  std::string timestamp;
  std::string action;
  std::string target;
  std::string details;  // omitted from JSON when empty
};

// The heading a new day file starts with: "# Journal - DATE\n\n".
std::string dayHeading(std::string_view date);

// A journal file held open for appending whole entries.
class HeldJournalFile {
 public:
  HeldJournalFile() = default;
  ~HeldJournalFile() { close(); }
  HeldJournalFile(const HeldJournalFile&) = delete;
  HeldJournalFile& operator=(const HeldJournalFile&) = delete;

  // Makes the held descriptor refer to the regular file now at path: the
  // held one is kept while path still names it (same device and inode), else
  // path is opened anew, with createFlags (O_CREAT, O_EXCL) when nothing is
  // there. False when no regular file can be opened; errno ENOENT when
  // nothing is at path.
  bool hold(const std::string& path, int createFlags);
  // Holds a new file created at path, failing when anything is there.
  bool create(const std::string& path);
  // Appends data with one write; a write that fails or comes up short is cut
  // back to the previous size. Returns whether all of data was written.
  bool append(std::string_view data) const;
  void close();

 private:
  bool open(const std::string& path, int extraFlags);

  int fd_ = -1;
  uint64_t device_ = 0;
  uint64_t inode_ = 0;
  std::string path_;
};

// Appends the entries of the service to the day file of each entry's date
// and to journal.log in journalDir. Both files are kept open between
// entries and opened anew when the date changes or when the file at the path
// is no longer the one held (deleted, renamed or replaced). Concurrent
// callers' entries go out together, one write per file per batch, in the
// order the calls read the clock; every call returns only once its own entry
// has been written or has failed. A write that fails or comes up short is
// cut off again and the batch's entries are then written one by one, so
// neither file ever ends inside an entry and every entry that fits is kept. A
// day file that does not exist yet is created with its heading in the same
// write. Anything but a regular file at either path (a FIFO, a device, a
// directory) is left alone without blocking. Nothing is reported: the
// journal never fails its caller.
class JournalWriter {
 public:
  // `lock` is held exclusively around each batch's writes; callers of
  // append must not hold it.
  JournalWriter(std::string journalDir, RwLock& lock);
  ~JournalWriter();
  JournalWriter(const JournalWriter&) = delete;
  JournalWriter& operator=(const JournalWriter&) = delete;

  // Appends one entry stamped with the current time; safe from any thread.
  void append(std::string_view action, std::string_view target, std::string_view details);
  // Queues one entry stamped with the current time, in the same order as
  // append's, and returns at once, without waiting for lock: a thread of
  // the writer's own (or a caller of append that leads) writes it with the
  // next batch and then completes `written`, on that thread. Safe from any
  // thread; entries still queued when the writer is destroyed are written
  // first.
  void post(std::string_view action, std::string_view target, std::string_view details,
            std::shared_ptr<Completion> written);

  // Points in append where a test can hold a thread to force an
  // interleaving: `queued` after an entry is queued (seq: its number, before
  // its caller looks whether it leads), `batchTaken` once a leader has taken
  // its batch (seq: the batch's last number, before anything is written),
  // `handedOn` once a leader has handed the lead to the next batch (seq: its
  // batch's last number, before it marks that batch written).
  enum class Point { queued, batchTaken, handedOn };
  using TestHook = std::function<void(Point, uint32_t seq)>;
  // Called at each Point, from the thread at it, without any lock held. Set
  // it before the first append; the service never sets it.
  void setTestHook(TestHook hook) { hook_ = std::move(hook); }

 private:
  struct Pending;
  // A batch's lines, in order: journal.log's text and each date's day text,
  // with the end of every line in it.
  struct Lines {
    struct Text {
      std::string date;
      std::string text;
      std::vector<size_t> ends;
    };
    Text log;
    std::vector<Text> days;
  };
  struct Stamp {
    time_t t = -1;
    std::string timestamp, date, timeOfDay;
  };

  // Writes the queued entries (the caller's among them) and hands the lead
  // on.
  void lead();
  // The writer's thread: leads the batches whose first entry was posted.
  void flushLoop();
  // Raises written_ to last unless a later batch already raised it further.
  void markWritten(uint32_t last);
  void reached(Point point, uint32_t seq) const {
    if (hook_) hook_(point, seq);
  }
  Lines format(const std::vector<Pending*>& batch);
  const Stamp& stampOf(time_t t);
  void appendDay(const Lines::Text& day);
  bool appendDayText(const std::string& path, const std::string& date, std::string_view text);
  static void appendLines(HeldJournalFile& file, const std::string& path, const Lines::Text& lines);

  const std::string dir_;
  const std::string logPath_;
  RwLock& lock_;

  // Guarded by queueMu_: the entries waiting for the next batch, the number
  // of the last one queued, and whether a leader is at work.
  std::mutex queueMu_;
  std::vector<Pending*> queue_;
  uint32_t queued_ = 0;
  bool leading_ = false;
  // The number of the last entry written (or failed), and of the entry whose
  // caller leads the next batch. written_ only ever moves forward: the next
  // leader may finish its batch before this one marks its own.
  std::atomic<uint32_t> written_{0};
  std::atomic<uint32_t> nextLeader_{0};
  // Guarded by queueMu_: the writer's thread is to lead the next batch, or
  // to end once the queue is empty.
  bool flushWanted_ = false;
  bool stopping_ = false;
  std::condition_variable flushCv_;
  std::thread flusher_;

  // Touched only by the leader, which also holds lock_ while writing.
  HeldJournalFile day_;
  HeldJournalFile log_;
  Stamp stamp_;

  TestHook hook_;  // set before use, then only read
};

// The day file's name for a client's date: its last path element ('/' and
// '\\' both separate; trailing separators ignored) with ".md" appended, so
// it never leaves the journal directory; "" for a date holding a NUL.
std::string journalDayFile(std::string_view date);

// The text of the day file for date. Missing: ENOENT; a NUL in date: EINVAL,
// also in a part that journalDayFile drops.
Result<std::string> readJournalDay(const std::string& journalDir, std::string_view date);

// Whether name may name a machine's own journal directory: 1 to 64 letters,
// digits, '.', '_' or '-', not starting with '.'.
bool isMachineName(std::string_view name);

// Day files of several writers as one day: the text before the first entry
// of the first day, then the entries of all days ("- **HH:MM:SS** " and the
// lines up to the next such line) in order of time of day; entries of equal
// time keep the order of the days given, and their own. A single day is
// returned unchanged.
std::string mergeJournalDays(const std::vector<std::string>& days);

// The day as every writer sharing journalDir wrote it: the day file in
// journalDir itself and those of each machine directory inside it (in name
// order), merged by mergeJournalDays. Missing everywhere: ENOENT; a NUL in
// date: EINVAL; a day file that cannot be read: its OS error.
Result<std::string> readMergedJournalDay(const std::string& journalDir, std::string_view date);

// The text reported for a day without a file.
std::string emptyJournalDay(std::string_view date);

// The memory text the task log saves under save_as.
std::string taskMemoryText(std::string_view task, std::string_view result);

}  // namespace tolmere
