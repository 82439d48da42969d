/*
 * Decides whether a memory passes a filter and counts the labels of those that do. Time conditions
 * rest on a strict parser that turns mod_time text into seconds since the epoch; a given bound
 * goes through the same parser, or through the local calendar when it is a bare date. Facet counts
 * rerun the same match with one condition lifted at a time, so there is a single definition of a
 * match. Nothing is kept between calls.
 */
#include "memory/filter.h"

#include <algorithm>
#include <charconv>

#include "base/text.h"

namespace tolmere {

namespace {

// The decimal number of exactly s.size() digits, or -1.
int digits(std::string_view s) {
  int v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first other character and accepts a minus sign, hence the checks on
  // end and sign: "1a" and "-5" both give -1.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty() || s[0] == '-' || s[0] == '+')
    return -1;
  return v;
}

// YYYY-MM-DD at the start of s, into t; false when it is not a valid date.
bool readDate(std::string_view s, std::tm& t) {
  if (s.size() < 10 || s[4] != '-' || s[7] != '-') return false;
  const int y = digits(s.substr(0, 4)), mo = digits(s.substr(5, 2)), d = digits(s.substr(8, 2));
  if (y < 1970 || mo < 1 || mo > 12 || d < 1) return false;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap)) return false;
  t = std::tm{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  return true;
}

std::optional<time_t> parseRfc3339(std::string_view s) {
  std::tm t;
  // readDate has to succeed first because it fills t, and the length is tested before s[10] to
  // s[16] are read. The shortest form is 20 characters: 19 and a Z.
  if (!readDate(s, t) || s.size() < 20 || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      s[13] != ':' || s[16] != ':')
    return std::nullopt;
  const int h = digits(s.substr(11, 2)), mi = digits(s.substr(14, 2)),
            sec = digits(s.substr(17, 2));
  // 60 is let through for a leap second; timegm carries it into the next minute.
  if (h < 0 || h > 23 || mi < 0 || mi > 59 || sec < 0 || sec > 60) return std::nullopt;
  s.remove_prefix(19);
  if (s.starts_with('.')) {
    size_t n = 1;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    if (n == 1) return std::nullopt;
    s.remove_prefix(n);
  }
  long offset = 0;
  if (s == "Z" || s == "z") {
    offset = 0;
  } else if (s.size() == 6 && (s[0] == '+' || s[0] == '-') && s[3] == ':') {
    const int oh = digits(s.substr(1, 2)), om = digits(s.substr(4, 2));
    if (oh < 0 || oh > 23 || om < 0 || om > 59) return std::nullopt;
    offset = (oh * 3600L + om * 60L) * (s[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = sec;
  // Local time minus its offset is UTC: 01:00:00+01:00 gives 00:00:00Z.
  return timegm(&t) - offset;
}

bool hasTag(const Memory& m, std::string_view tag) {
  const std::string wanted = toLower(tag);
  return std::any_of(m.tags.begin(), m.tags.end(),
                     [&](const std::string& t) { return toLower(t) == wanted; });
}

}  // namespace

bool matchesFilter(const MemoryFilter& f, const Memory& m) {
  if (f.type && m.type != *f.type) return false;
  // unscoped matters only when project is set and differs: it then lets memories with an empty
  // project through.
  if (f.project && m.project != *f.project && !(f.unscoped && m.project.empty())) return false;
  if (f.source && m.source != *f.source) return false;
  for (const std::string& tag : f.tags) {
    if (!hasTag(m, tag)) return false;
  }
  if (f.since || f.until) {
    const std::optional<time_t> modified = parseRfc3339(m.modTime);
    if (!modified || (f.since && *modified < *f.since) || (f.until && *modified > *f.until))
      return false;
  }
  return true;
}

MemoryFacets countFacets(const MemoryFilter& f, const std::vector<const Memory*>& memories) {
  // Each copy lacks just the condition on the label it counts, so with project alpha chosen, beta
  // still gets its own count.
  MemoryFilter anyType = f, anyProject = f, anySource = f;
  anyType.type.reset();
  anyProject.project.reset();
  anySource.source.reset();
  MemoryFacets facets;
  for (const Memory* m : memories) {
    if (matchesFilter(anyType, *m)) ++facets.types[m->type];
    if (matchesFilter(anyProject, *m)) ++facets.projects[m->project];
    if (matchesFilter(anySource, *m)) ++facets.sources[m->source];
    if (!matchesFilter(f, *m)) continue;
    ++facets.total;
    for (const std::string& tag : m->tags) {
      MemoryFacets::Count& c = facets.tags[toLower(tag)];
      if (c.count++ == 0) c.shown = tag;
    }
  }
  return facets;
}

std::optional<time_t> modifiedTime(const Memory& m) { return parseRfc3339(m.modTime); }

std::optional<time_t> parseTimeBound(std::string_view text, bool endOfDay) {
  if (text.size() != 10) return parseRfc3339(text);
  std::tm t;
  if (!readDate(text, t)) return std::nullopt;
  // mktime normalises 32 January to 1 February; one second before that midnight ends the day, also
  // on days of 23 or 25 hours.
  if (endOfDay) ++t.tm_mday;
  // -1 makes mktime work out for itself whether summer time applies on that day.
  t.tm_isdst = -1;
  const time_t start = std::mktime(&t);
  if (start == -1) return std::nullopt;
  return endOfDay ? start - 1 : start;
}

bool isLabelValue(std::string_view value, bool tag) {
  if (value.empty() || trimSpace(value).size() != value.size()) return false;
  for (const char c : value) {
    // As a signed char, UTF-8 bytes from 0x80 up would be negative and be taken for control
    // characters below 0x20.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
    if (tag && (c == ',' || c == '[' || c == ']')) return false;
  }
  return true;
}

}  // namespace tolmere
