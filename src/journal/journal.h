// The journal's file forms.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace tolmere
