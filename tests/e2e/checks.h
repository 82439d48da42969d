// Shared expectations of the end-to-end tests: the journal as written to
// disk, and replies whose modification times vary from run to run.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"

namespace e2e {

// RFC 3339 with seconds and a numeric offset or Z.
inline const std::string kRfc3339 = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:Z|[+-]\d{2}:\d{2}))";

// Replaces every "mod_time" value that has the RFC 3339 form with "*"; a
// value of any other form stays and so fails the comparison.
inline std::string maskModTimes(const std::string& body) {
  static const std::regex re("\"mod_time\":\"" + kRfc3339 + "\"");
  return std::regex_replace(body, re, "\"mod_time\":\"*\"");
}

// One journal entry. Text is compared as written, so expectations use
// strings that need no JSON escaping.
struct Entry {
  std::string action;
  std::string target;
  std::string details;
  bool operator==(const Entry&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Entry& e) {
  return os << "[" << e.action << "] " << e.target << ": " << e.details;
}

// Entries of all day files, oldest day first. The heading and empty lines
// are skipped; any other line must be a well-formed entry line.
inline std::vector<Entry> dayFileEntries(const Server& s) {
  static const std::regex line(R"(- \*\*\d{2}:\d{2}:\d{2}\*\* \[([^\]]*)\] (.*?): (.*))");
  std::vector<std::string> days;
  std::error_code ec;
  for (const auto& f : std::filesystem::directory_iterator(s.path("journal"), ec)) {
    if (f.path().extension() == ".md") days.push_back(f.path().string());
  }
  std::sort(days.begin(), days.end());
  std::vector<Entry> out;
  for (const std::string& day : days) {
    for (const std::string& l : lines(readFile(day))) {
      if (l.empty() || l.starts_with("# Journal - ")) continue;
      std::smatch m;
      if (!std::regex_match(l, m, line)) {
        ADD_FAILURE() << "malformed day line: " << l;
        continue;
      }
      out.push_back({m[1], m[2], m[3]});
    }
  }
  return out;
}

// Entries of journal.log; each line must have the JSON form of an entry.
inline std::vector<Entry> journalLogEntries(const Server& s) {
  static const std::string str = R"re("((?:[^"\\]|\\.)*)")re";
  static const std::regex line("\\{\"timestamp\":\"" + kRfc3339 + "\",\"action\":" + str +
                               ",\"target\":" + str + "(?:,\"details\":" + str + ")?\\}");
  std::vector<Entry> out;
  for (const std::string& l : lines(readFile(s.path("journal/journal.log")))) {
    std::smatch m;
    if (!std::regex_match(l, m, line)) {
      ADD_FAILURE() << "malformed journal.log line: " << l;
      continue;
    }
    out.push_back({m[1], m[2], m[3]});
  }
  return out;
}

// Both journal files hold exactly `want`, in order.
inline void expectJournal(const Server& s, const std::vector<Entry>& want) {
  EXPECT_EQ(dayFileEntries(s), want) << "day files";
  EXPECT_EQ(journalLogEntries(s), want) << "journal.log";
}

}  // namespace e2e
