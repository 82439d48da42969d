/*
 * Checks with tables how labels are read from frontmatter, how frontmatter lines are rewritten,
 * and how filters, time bounds and facet counts treat memories. The first two tests work on whole
 * file texts through parseMemoryText and setFrontmatterLines; the filter tests build their values
 * directly. TimeBoundTable sets the time zone of the process, which stays set afterwards; the
 * other tests use only full times and plain numbers, so they do not depend on it.
 */
#include "memory/filter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "memory/format.h"

namespace tolmere {
namespace {

// A block list ends at the first line that is not an item, so "- stray" after the type line is no
// tag. A second tags line clears what the first gave, and items left empty after trimming are
// dropped.
TEST(FrontmatterLabels, ParseTable) {
  struct Case {
    const char* label;
    std::string text;
    std::vector<std::string> tags;
    std::string project;
    std::string source;
  };
  const Case cases[] = {
      {"flow list", "---\ntags: [a, b c ,d]\n---\nx", {"a", "b c", "d"}, "", ""},
      {"comma value", "---\ntags: a,b\n---\n", {"a", "b"}, "", ""},
      {"single", "---\ntags: solo\n---\n", {"solo"}, "", ""},
      {"quoted items, empty ones dropped",
       "---\ntags: [\"x y\", 'z', , ]\n---\n",
       {"x y", "z"},
       "",
       ""},
      {"block list",
       "---\ntags:\n  - one\n  - two\ntype: t\n- stray\n---\n",
       {"one", "two"},
       "",
       ""},
      {"empty flow list", "---\ntags: []\n---\n", {}, "", ""},
      {"later line wins", "---\ntags: a\ntags: b\n---\n", {"b"}, "", ""},
      {"project and source",
       "---\nproject:  alpha \nsource: cli/1.0\n---\n",
       {},
       "alpha",
       "cli/1.0"},
      {"crlf", "---\r\ntags: [a]\r\nproject: p\r\n---\r\n", {"a"}, "p", ""},
      {"no frontmatter", "tags: a\nproject: p", {}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Memory m = parseMemoryText("n.md", c.text);
    EXPECT_EQ(m.tags, c.tags);
    EXPECT_EQ(m.project, c.project);
    EXPECT_EQ(m.source, c.source);
  }
}

// A key is replaced where it first stood, its later lines go, an empty value removes it, and a key
// not found is added last. Other lines keep their spacing, as "x:  keep " does, and a body after
// existing frontmatter stays byte for byte.
TEST(FrontmatterLabels, SetLinesTable) {
  struct Case {
    const char* label;
    std::string text;
    std::vector<FrontmatterLine> lines;
    std::string want;
  };
  // A text without frontmatter is trimmed only when a line is set: "  body\n" becomes "body" under
  // a new head, while with nothing to set the text comes back as it was.
  const Case cases[] = {
      {"added last, others kept",
       "---\ndescription: d\nx:  keep \n---\n\nbody",
       {{"tags", "[a]"}, {"project", "p"}},
       "---\ndescription: d\nx:  keep \ntags: [a]\nproject: p\n---\n\nbody"},
      {"replaced in place, duplicates dropped",
       "---\ntags: old\ntype: t\ntags: older\n---\nbody",
       {{"tags", "[new]"}},
       "---\ntags: [new]\ntype: t\n---\nbody"},
      {"block list replaced",
       "---\ntags:\n - a\n - b\ntype: t\n---\n",
       {{"tags", "[c]"}},
       "---\ntags: [c]\ntype: t\n---\n"},
      {"empty value removes",
       "---\nproject: p\ntype: t\n---\n",
       {{"project", ""}},
       "---\ntype: t\n---\n"},
      {"key prefix is not the key",
       "---\nprojects: x\n---\n",
       {{"project", "p"}},
       "---\nprojects: x\nproject: p\n---\n"},
      {"no frontmatter", "  body\n", {{"source", "s/1"}}, "---\nsource: s/1\n---\n\nbody"},
      {"no frontmatter, nothing to set", "body", {{"project", ""}}, "body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(setFrontmatterLines(c.text, c.lines), c.want);
  }
}

TEST(MemoryFilter, TimeBoundTable) {
  // Bare dates are days of the local zone, so the zone is fixed to UTC to make the expected
  // numbers hold on every machine; tzset makes the C library take up the new value.
  setenv("TZ", "UTC", 1);
  tzset();
  struct Case {
    const char* text;
    bool endOfDay;
    std::optional<time_t> want;
  };
  // 1767312000 is midnight UTC on 2 January 2026; the same date as an end gives 86399 more, its
  // last second. endOfDay has no effect on a full time, and a time without a zone is refused.
  const Case cases[] = {
      {"2026-01-02", false, 1767312000},
      {"2026-01-02", true, 1767312000 + 86399},
      {"2026-01-02T00:00:00Z", false, 1767312000},
      {"2026-01-02T01:00:00+01:00", true, 1767312000},
      {"2026-01-01T23:00:00-01:00", false, 1767312000},
      {"2026-01-02T00:00:00.250Z", false, 1767312000},
      {"2024-02-29", false, 1709164800},
      {"2026-02-29", false, std::nullopt},
      {"2026-13-01", false, std::nullopt},
      {"2026-1-02", false, std::nullopt},
      {"yesterday", false, std::nullopt},
      {"2026-01-02T00:00:00", false, std::nullopt},
      {"2026-01-02T24:00:00Z", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseTimeBound(c.text, c.endOfDay), c.want);
  }
}

TEST(MemoryFilter, MatchTable) {
  // m and global differ only in project. Each row holds the expected answer for both: alpha for m,
  // none for global.
  Memory m;
  m.type = "note";
  m.tags = {"Build", "ci"};
  m.project = "alpha";
  m.source = "editor/3.1";
  m.modTime = "2026-01-02T12:00:00Z";
  Memory global = m;
  global.project = "";
  struct Case {
    const char* label;
    MemoryFilter f;
    bool alpha, none;
  };
  // Lets a row set just the fields it is about and leave the others at their defaults.
  const auto filter = [](auto set) {
    MemoryFilter f;
    set(f);
    return f;
  };
  // The noon mod_time is 1767355200 (midnight, 1767312000, plus 43200), so both bounds still match
  // at that very second, and one second further excludes the memory.
  const Case cases[] = {
      {"empty", {}, true, true},
      {"tags all, any case", filter([](MemoryFilter& f) {
         f.tags = {"build", "CI"};
       }),
       true, true},
      {"missing tag", filter([](MemoryFilter& f) {
         f.tags = {"build", "x"};
       }),
       false, false},
      {"type", filter([](MemoryFilter& f) { f.type = "note"; }), true, true},
      {"other type", filter([](MemoryFilter& f) { f.type = "Note"; }), false, false},
      {"project exact", filter([](MemoryFilter& f) { f.project = "alpha"; }), true, false},
      {"project scope", filter([](MemoryFilter& f) {
         f.project = "beta";
         f.unscoped = true;
       }),
       false, true},
      {"since", filter([](MemoryFilter& f) { f.since = 1767355200; }), true, true},
      {"since after", filter([](MemoryFilter& f) { f.since = 1767355201; }), false, false},
      {"until", filter([](MemoryFilter& f) { f.until = 1767355200; }), true, true},
      {"until before", filter([](MemoryFilter& f) { f.until = 1767355199; }), false, false},
      {"source", filter([](MemoryFilter& f) { f.source = "editor/3.1"; }), true, true},
      {"other source", filter([](MemoryFilter& f) { f.source = "editor"; }), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(matchesFilter(c.f, m), c.alpha);
    EXPECT_EQ(matchesFilter(c.f, global), c.none);
  }
  Memory unreadable = m;
  unreadable.modTime = "";
  // A since of 0 admits every time from the epoch on, so it is the unreadable mod_time that makes
  // this fail.
  EXPECT_FALSE(matchesFilter(filter([](MemoryFilter& f) { f.since = 0; }), unreadable));
}

// Each label's counts leave out its own condition and keep the others;
// tags and the total keep every condition.
TEST(MemoryFilter, FacetsTable) {
  const auto memory = [](std::string type, std::vector<std::string> tags, std::string project,
                         std::string source) {
    Memory m;
    m.type = std::move(type);
    m.tags = std::move(tags);
    m.project = std::move(project);
    m.source = std::move(source);
    return m;
  };
  // Build and build are one tag in two spellings: they count together, shown in the spelling of
  // the memory that comes first.
  const std::vector<Memory> all = {
      memory("note", {"Build", "ci"}, "alpha", "cli/1"),
      memory("note", {"build"}, "beta", "cli/1"),
      memory("user", {}, "alpha", ""),
      memory("", {"ci"}, "", "editor/2"),
  };
  std::vector<const Memory*> ptrs;
  for (const Memory& m : all) ptrs.push_back(&m);
  using Counts = std::map<std::string, size_t>;
  struct Case {
    const char* label;
    MemoryFilter f;
    size_t total;
    Counts types, projects, sources, tags;  // tags as shown
  };
  MemoryFilter alpha;
  alpha.project = "alpha";
  MemoryFilter notes;
  notes.type = "note";
  // The matching row has a total of 1, yet its sources also list editor/2: the source condition is
  // lifted for that count while the tag condition stays.
  MemoryFilter ciFromCli;
  ciFromCli.tags = {"CI"};
  ciFromCli.source = "cli/1";
  const Case cases[] = {
      {"no filter",
       {},
       4,
       {{"", 1}, {"note", 2}, {"user", 1}},
       {{"", 1}, {"alpha", 2}, {"beta", 1}},
       {{"", 1}, {"cli/1", 2}, {"editor/2", 1}},
       {{"Build", 2}, {"ci", 2}}},
      {"project",
       alpha,
       2,
       {{"note", 1}, {"user", 1}},
       {{"", 1}, {"alpha", 2}, {"beta", 1}},
       {{"", 1}, {"cli/1", 1}},
       {{"Build", 1}, {"ci", 1}}},
      {"type",
       notes,
       2,
       {{"", 1}, {"note", 2}, {"user", 1}},
       {{"alpha", 1}, {"beta", 1}},
       {{"cli/1", 2}},
       {{"Build", 2}, {"ci", 1}}},
      {"tag and source",
       ciFromCli,
       1,
       {{"note", 1}},
       {{"alpha", 1}},
       {{"cli/1", 1}, {"editor/2", 1}},
       {{"Build", 1}, {"ci", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const MemoryFacets f = countFacets(c.f, ptrs);
    EXPECT_EQ(f.total, c.total);
    EXPECT_EQ(f.types, c.types);
    EXPECT_EQ(f.projects, c.projects);
    EXPECT_EQ(f.sources, c.sources);
    Counts tags;
    // f.tags is keyed by the lowered tag; keying by the shown spelling makes the comparison cover
    // spelling and count at once.
    for (const auto& [key, count] : f.tags) tags[count.shown] = count.count;
    EXPECT_EQ(tags, c.tags);
  }
}

}  // namespace
}  // namespace tolmere
