/*
 * Checks summaries, entries and the JSON form of the index, then holds IndexTable to the same
 * results. The table tests compare two routes to one outcome: its piecewise output against
 * encodeIndex, and slots that share a memory's texts against slots built from separate entries.
 * The last table test follows slot addresses through a rebuild to tell reused slots from new ones.
 * Small helpers make entries and memories with fixed types and times, so that cases differ only in
 * what they test.
 */
#include "index/index.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <tuple>

#include "index/table.h"

namespace tolmere {
namespace {

MemoryIndex entry(std::string name, std::optional<std::vector<std::string>> keywords) {
  MemoryIndex e;
  e.name = std::move(name);
  e.description = "About <" + e.name + ">";
  e.type = "note";
  e.keywords = std::move(keywords);
  e.modTime = "2024-05-01T10:00:00+02:00";
  e.summary = "line\n";
  return e;
}

// The cases sit on both sides of the 200-byte limit. In the last one 199 letters and a two-byte
// character make 201 bytes, so the cut leaves the lone byte c3 before the dots.
TEST(IndexTest, GenerateSummary) {
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  };
  const std::string a200(200, 'a');
  const Case cases[] = {
      {"empty", "", ""},
      {"200 bytes unchanged", a200, a200},
      {"201 bytes cut", a200 + "b", a200 + "..."},
      {"250 bytes cut", a200 + std::string(50, 'b'), a200 + "..."},
      {"cut inside a character", std::string(199, 'a') + "\u00e9",
       std::string(199, 'a') + "\xc3..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(generateSummary(c.content), c.want);
  }
}

TEST(IndexTest, MakeIndexEntry) {
  const Memory m{"Project-Alpha", "", "note", "", "2024-05-01T10:00:00Z"};
  const MemoryIndex e = makeIndexEntry(m);
  // The hyphenated name is kept as one keyword, in lower case; the empty description and content
  // add none.
  EXPECT_EQ(e.keywords, std::vector<std::string>{"project-alpha"});
  EXPECT_EQ(e.lowerName, "project-alpha");
  EXPECT_EQ(e.modTime, m.modTime);
  EXPECT_EQ(e.summary, "");
}

// Covers null against [], both for the list and for the keywords inside an entry, and shows that
// an empty array takes no line breaks in the indented layout either.
TEST(IndexTest, EncodeIndex) {
  struct Case {
    const char* name;
    std::optional<std::vector<MemoryIndex>> list;
    bool indented;
    std::string want;
  };
  const Case cases[] = {
      {"absent", std::nullopt, true, "null"},
      {"empty indented", std::vector<MemoryIndex>{}, true, "[]"},
      {"empty compact", std::vector<MemoryIndex>{}, false, "[]"},
      {"compact, keywords absent", std::vector<MemoryIndex>{entry("a", std::nullopt)}, false,
       R"([{"name":"a","description":"About \u003ca\u003e","type":"note","keywords":null,)"
       R"("mod_time":"2024-05-01T10:00:00+02:00","summary":"line\n"}])"},
      {"indented",
       std::vector<MemoryIndex>{entry("a", std::vector<std::string>{"x", "y"}),
                                entry("b", std::vector<std::string>{})},
       true,
       R"([
  {
    "name": "a",
    "description": "About \u003ca\u003e",
    "type": "note",
    "keywords": [
      "x",
      "y"
    ],
    "mod_time": "2024-05-01T10:00:00+02:00",
    "summary": "line\n"
  },
  {
    "name": "b",
    "description": "About \u003cb\u003e",
    "type": "note",
    "keywords": [],
    "mod_time": "2024-05-01T10:00:00+02:00",
    "summary": "line\n"
  }
])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeIndex(c.list, c.indented), c.want);
  }
}

TEST(IndexTest, DecodeIndexRoundTrip) {
  const std::vector<MemoryIndex> list = {entry("Alpha", std::vector<std::string>{"x"}),
                                         entry("b", std::nullopt)};
  const std::string text = encodeIndex(list, true);
  bool ok = false;
  const auto decoded = decodeIndex(text, &ok);
  ASSERT_TRUE(ok);
  // Comparing the re-encoded text checks all the written fields at once. The lowered ones are not
  // written, so they are looked at separately below.
  EXPECT_EQ(encodeIndex(decoded, true), text);
  EXPECT_EQ((*decoded)[0].lowerName, "alpha");
  EXPECT_EQ((*decoded)[0].lowerDescription, "about <alpha>");
}

TEST(IndexTest, DecodeIndex) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    // Read only when ok is true; the failing cases leave it out.
    std::string wantCompact = "";
  };
  // How an entry encodes when nothing was set in it: empty strings and null keywords.
  const std::string defaults =
      R"({"name":"","description":"","type":"","keywords":null,"mod_time":"","summary":""})";
  const Case cases[] = {
      {"null", "null", true, "null"},
      {"empty list", " [] ", true, "[]"},
      {"null element", "[null]", true, "[" + defaults + "]"},
      {"keys folded, unknown ignored, later wins",
       R"([{"NAME":"a","Mod_Time":"t","extra":[1],"name":"b","summary":null}])", true,
       R"([{"name":"b","description":"","type":"","keywords":null,"mod_time":"t","summary":""}])"},
      {"null keyword", R"([{"keywords":["x",null]}])", true,
       R"([{"name":"","description":"","type":"","keywords":["x",""],"mod_time":"","summary":""}])"},
      {"keywords reset by null", R"([{"keywords":["x"],"keywords":null}])", true,
       "[" + defaults + "]"},
      {"empty text", "", false},
      {"truncated", R"([{"name":"a"})", false},
      {"trailing garbage", "[] x", false},
      {"top-level object", R"({"name":"a"})", false},
      {"number element", "[1]", false},
      {"number for string", R"([{"name":1}])", false},
      {"string for keywords", R"([{"keywords":"x"}])", false},
      {"number keyword", R"([{"keywords":[1]}])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as the opposite of what is expected, so a decodeIndex that failed to set it would be
    // noticed.
    bool ok = !c.ok;
    const auto list = decodeIndex(c.text, &ok);
    EXPECT_EQ(ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(encodeIndex(list, false), c.wantCompact);
    }
  }
}

// index.json is written entry by entry without the writer's state; it must
// be exactly the writer's indented encoding of the list.
TEST(IndexTest, TableWritesTheIndentedEncoding) {
  // Larger than the 64 KiB pieces it is handed out in.
  std::vector<MemoryIndex> large;
  // Each name has over 300 bytes and is repeated in the description, so 300 entries come to more
  // than 180000 bytes, well past one piece of 65536.
  for (int i = 0; i < 300; ++i) {
    large.push_back(
        entry(std::to_string(i) + std::string(300, 'x'), std::vector<std::string>{"k"}));
  }
  const std::vector<std::optional<std::vector<MemoryIndex>>> lists = {
      large,
      std::nullopt,
      std::vector<MemoryIndex>{},
      std::vector<MemoryIndex>{entry("a", std::nullopt)},
      std::vector<MemoryIndex>{entry("a", std::vector<std::string>{}),
                               entry("b\"<&>\u2028\xff\t", std::vector<std::string>{"k", "\x01"}),
                               entry("\u00e9t\u00e9", std::vector<std::string>{"x", "y", "z"})},
  };
  for (const auto& list : lists) {
    // Shortened, since the encoding of the large list would swamp a failure message.
    SCOPED_TRACE(encodeIndex(list, false).substr(0, 200));
    IndexTable t;
    t.install(list);
    std::string written;
    // The pieces are joined in the order they are handed out; their boundaries carry no meaning.
    t.writeIndexJson([&](std::string_view piece) { written.append(piece); });
    EXPECT_EQ(written, encodeIndex(list, true));
    EXPECT_EQ(t.encode(true), written);
  }
}

std::shared_ptr<const Memory> memory(std::string name, std::string description,
                                     std::string content) {
  Memory m;
  m.name = std::move(name);
  m.description = std::move(description);
  m.type = "note";
  m.content = std::move(content);
  m.modTime = "2024-05-01T10:00:00+02:00";
  // MemoryIndex has no member for tags, so these must not show up in any encoding.
  m.tags = {"kept", "out"};
  return std::make_shared<const Memory>(std::move(m));
}

using Memories = std::vector<std::shared_ptr<const Memory>>;

void rebuildShared(IndexTable& t, const Memories& memories,
                   const std::function<bool(std::string_view)>& indexed,
                   const std::vector<std::string>& keep) {
  t.rebuildShared(
      memories.size(),
      [&](size_t i) {
        return IndexTable::SharedMemory{memories[i], {}};
      },
      indexed, keep);
}

// A slot sharing a memory's texts encodes, and scores, exactly as the slot
// of the entry read from that memory's file. (In file-name order: bytes.)
TEST(IndexTest, SharedSlotsAreTheEntriesReadFromTheFiles) {
  // beta's content reaches 201 bytes in the middle of a character, gamma's is exactly 200 and
  // stays whole, and the last one's is longer and gets cut. Byte order puts "Alpha" before the
  // lower-case names and the name starting with byte c3 after "zeta".
  const Memories memories = {
      memory("Alpha", "Harbor launch plan", "short body about the harbor"),
      memory("beta", "caf\u00e9 \u00c9t\u00e9", std::string(199, 'b') + "\u00e9 tail"),
      memory("gamma", "", std::string(200, 'g')),
      memory("left-out", "not indexed", "x"),
      memory("zeta", "the a of", "the and of to"),
      memory("\u00c9cole", "plan <b>\"quoted\"</b>", std::string(201, 'x') + " launch"),
  };
  IndexTable shared;
  IndexTable read;
  for (const auto& m : memories) {
    // Skipped by hand here, while the shared table leaves the same file out through its indexed
    // callback.
    if (m->name == "left-out") continue;
    read.upsert(makeIndexSlot(m->name + ".md", makeIndexEntry(*m), {}, false));
  }
  rebuildShared(shared, memories, [](std::string_view file) { return file != "left-out.md"; }, {});
  ASSERT_EQ(shared.size(), memories.size() - 1);
  EXPECT_EQ(shared.encode(true), read.encode(true));
  EXPECT_EQ(shared.encode(false), read.encode(false));
  std::string a, b;
  shared.writeIndexJson([&](std::string_view piece) { a.append(piece); });
  read.writeIndexJson([&](std::string_view piece) { b.append(piece); });
  EXPECT_EQ(a, b);
  // SimilarMemory declares no comparison, so results are turned into tuples. Scores are compared
  // exactly: both tables must arrive at the same double, not just a close one.
  const auto view = [](const std::vector<SimilarMemory>& found) {
    std::vector<std::tuple<std::string, std::string, std::string, double>> out;
    for (const SimilarMemory& m : found)
      out.emplace_back(m.name, m.description, m.summary, m.score);
    return out;
  };
  for (const std::string q : {"harbor launch plan", "\u00e9cole", "plan", "caf\u00e9", "bbb"}) {
    SCOPED_TRACE(q);
    const SimilarityQuery query = prepareQuery(q);
    EXPECT_EQ(view(shared.rank(query, 0)), view(read.rank(query, 0)));
    EXPECT_EQ(view(shared.describedWithin("harbor launch plan now", query, 3)),
              view(read.describedWithin("harbor launch plan now", query, 3)));
  }
}

// rebuildShared over a table made by a first shared build, then changed
// entry by entry (b put in place from its file, c removed).
TEST(IndexTest, SharedRebuildKeepsTheEntriesItIsTold) {
  // a1 and a2 are two memories for the same file a.md, which lets a case replace one by the other.
  const auto a1 = memory("a", "a1", "one");
  const auto a2 = memory("a", "a2", "two");
  const auto b1 = memory("b", "b1", "one");
  const auto c1 = memory("c", "c1", "one");
  const auto d1 = memory("d", "d1", "one");
  struct Case {
    std::string label;
    Memories memories;
    std::vector<std::string> keep;
    // file: description, and whether the slot is the one from before.
    std::vector<std::tuple<std::string, std::string, bool>> want;
  };
  // Before each rebuild the table holds a from a1 and b with its own description, and c is gone. A
  // kept file ignores the memories: with b.md and c.md kept, b stays "b-own" and c stays absent
  // although c1 is given. A file not kept is reused only if it still shares the same memory, as a
  // does with a1; b is made anew from b1. Keeping z.md, which has no slot, or naming b.md twice
  // changes nothing.
  const std::vector<Case> cases = {
      {"the same memories",
       {a1, b1, c1},
       {},
       {{"a.md", "a1", true}, {"b.md", "b1", false}, {"c.md", "c1", false}}},
      {"b and c kept as changed",
       {a1, b1, c1},
       {"c.md", "b.md"},
       {{"a.md", "a1", true}, {"b.md", "b-own", true}}},
      {"a new memory, a kept file that is gone",
       {a2, d1},
       {"z.md", "b.md", "b.md"},
       {{"a.md", "a2", false}, {"b.md", "b-own", true}, {"d.md", "d1", false}}},
      {"nothing", {}, {}, {}},
      {"everything kept",
       {a2, b1, d1},
       {"a.md", "b.md", "c.md", "d.md"},
       {{"a.md", "a1", true}, {"b.md", "b-own", true}}},
  };
  const auto all = [](std::string_view) { return true; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    IndexTable t;
    rebuildShared(t, {a1, b1, c1}, all, {});
    // Only the description is changed after the entry is made, so its keywords are still those of
    // b1.
    MemoryIndex own = makeIndexEntry(*b1);
    own.description = "b-own";
    t.upsert(makeIndexSlot("b.md", std::move(own), {}, true));
    t.remove("c.md");
    std::map<std::string, const IndexSlot*> before;
    // Notes where each slot lives. After the rebuild the old addresses are only compared, never
    // followed, because the slots behind them may be gone.
    for (size_t i = 0; i < t.size(); ++i) before[std::string(t.slot(i).file())] = &t.slot(i);
    rebuildShared(t, c.memories, all, c.keep);
    std::vector<std::tuple<std::string, std::string, bool>> got;
    for (size_t i = 0; i < t.size(); ++i) {
      const IndexSlot& s = t.slot(i);
      // For a file that had no slot before, the map lookup adds a null pointer, which equals no
      // slot's address and so counts as new.
      got.emplace_back(std::string(s.file()), std::string(s.description()),
                       before[std::string(s.file())] == &s);
      // Keywords come back from the vocabulary, as read from the memory.
      const MemoryIndex e = t.entry(i);
      // A slot put in from an entry has no source. Here that can only be b's, so b1 stands in for
      // it.
      EXPECT_EQ(e.keywords, KeywordList(memoryKeywords(*(s.source ? s.source : b1))));
    }
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(t.ordered());
  }
}

TEST(IndexTest, WriteSimilarJson) {
  std::string out;
  JsonWriter w(out);
  // 0.8 has no exact double; the writer must give the short form that reads back as the same
  // value, not a long run of digits.
  writeSimilarJson(w, SimilarMemory{"a", "d", "s", 0.8});
  EXPECT_EQ(out, R"({"name":"a","description":"d","summary":"s","score":0.8})");
}

}  // namespace
}  // namespace tolmere
