// Which memories a list or search keeps: by tag, type, project and
// modification time. Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/format.h"

namespace tolmere {

struct MemoryFilter {
  std::vector<std::string> tags;       // every one must be a tag of the memory
  std::optional<std::string> type;     // the memory's type, exactly
  std::optional<std::string> project;  // the memory's project, exactly
  std::optional<std::string> source;   // the tool that last wrote it, exactly
  // With project: memories without a project are kept too (a project's scope).
  bool unscoped = false;
  std::optional<time_t> since;  // modified at or after
  std::optional<time_t> until;  // modified at or before

  // Whether any condition is set (an empty filter keeps every memory).
  bool active() const { return !tags.empty() || type || project || source || since || until; }
};

// Whether m passes every condition of f. Tags compare under toLower;
// a memory whose mod_time cannot be read fails a time condition.
bool matchesFilter(const MemoryFilter& f, const Memory& m);

// How many memories of a result carry each type, tag, project and source.
// Each of type, project and source is counted over the memories that pass
// every other condition of the filter (so that the other values of that
// label stay in view while one is chosen); tags and total over those that
// pass all of them. Tags are counted under toLower, each shown as first
// seen. Memories without a value count under "".
struct MemoryFacets {
  struct Count {
    std::string shown;
    size_t count = 0;
  };
  size_t total = 0;
  std::map<std::string, size_t> types, projects, sources;
  std::map<std::string, Count> tags;  // by the lower-cased tag
};

// The facets of memories under filter f.
MemoryFacets countFacets(const MemoryFilter& f, const std::vector<const Memory*>& memories);

// The modification time of m (its mod_time, RFC 3339); nullopt when it
// cannot be read.
std::optional<time_t> modifiedTime(const Memory& m);

// A time bound as the filters take it: an RFC 3339 time
// ("2026-12-15T07:09:20Z", "...+01:00", fractions of a second ignored) or a
// date (YYYY-MM-DD, a day of the local time zone), which as the end of a
// range (endOfDay) stands for the last second of that day. nullopt when text
// is neither.
std::optional<time_t> parseTimeBound(std::string_view text, bool endOfDay);

// Whether a tag or project value can be written on a frontmatter line: not
// empty, no control character, no leading or trailing space; a tag also no
// ',', '[' or ']'.
bool isLabelValue(std::string_view value, bool tag);

}  // namespace tolmere
