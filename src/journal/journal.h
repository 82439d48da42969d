// The journal's file forms.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tolmere {

struct JournalEntry {
  std::string timestamp;
  std::string action;
  std::string target;
  std::string details;  // omitted from JSON when empty
};

// The journal.log line for e: compact JSON and a line feed.
std::string encodeJournalLine(const JournalEntry& e);

// The day file's entry line: "- **HH:MM:SS** [action] target: details\n".
std::string formatDayLine(std::string_view timeOfDay, const JournalEntry& e);

// The heading a new day file starts with: "# Journal - DATE\n\n".
std::string dayHeading(std::string_view date);

// Appends one entry, stamped with t, to the day file of t's date in
// journalDir (created with its heading when missing) and to journal.log,
// each with one write. A write that fails or comes up short is cut off again,
// so neither file ever ends inside an entry. Anything but a regular file at
// either path (a FIFO, a device, a directory) is left alone without blocking.
// Reports nothing: the journal never fails its caller. The caller serialises
// calls (the service holds its lock exclusively across the call).
void appendJournalEntry(const std::string& journalDir, time_t t, std::string_view action,
                        std::string_view target, std::string_view details);

// The day file's name for a client's date: its last path element ('/' and
// '\\' both separate; trailing separators ignored) with ".md" appended, so
// it never leaves the journal directory; "" for a date holding a NUL.
std::string journalDayFile(std::string_view date);

// The text of the day file for date. Missing: ENOENT; a NUL in date: EINVAL,
// also in a part that journalDayFile drops.
Result<std::string> readJournalDay(const std::string& journalDir, std::string_view date);

// The text reported for a day without a file.
std::string emptyJournalDay(std::string_view date);

// The memory text the task log saves under save_as.
std::string taskMemoryText(std::string_view task, std::string_view result);

}  // namespace tolmere
