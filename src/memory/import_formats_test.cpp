/*
 * Checks the import readers and their text helpers against exact expected strings. The helper
 * tests run tables of input and wanted output, with SCOPED_TRACE naming the case that fails. The
 * reader tests feed a whole JSONL text or a tar built in memory, then compare both halves of the
 * batch, what was accepted and what was refused. Since the order of memories and refusals is
 * compared too, a change to the order in which a reader handles its input shows up here.
 */
#include "memory/import_formats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/tar.h"
#include "memory/format.h"

namespace tolmere {
namespace {

TEST(ImportFormats, SafeMemoryName) {
  // The last two cases test the cut: 300 letters become 200, and a two-byte character that would
  // straddle byte 200 is dropped whole, leaving 199.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"John Smith", "John Smith"},
      {"a/b\\c:d", "a-b-c-d"},
      {"  ..hidden  ", "hidden"},
      {"notes.md", "notes"},
      {"line\nbreak\t", "line-break"},
      {"", "untitled"},
      {"///", "---"},
      {std::string(300, 'x'), std::string(200, 'x')},
      {std::string(199, 'x') + "\xC3\xA9", std::string(199, 'x')},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    const std::string got = safeMemoryName(in);
    EXPECT_EQ(got, want);
    // Normalising a finished name may only add ".md". If it changed anything else, the memory
    // would end up under a different file name than the one wanted.
    EXPECT_EQ(normaliseMemoryName(got), got + ".md");
  }
}

TEST(ImportFormats, FirstLineDescription) {
  // "#hashtag line" has no blank after the '#', so it is plain text and keeps it. The bare "#" is
  // passed over for the next heading.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"# Title\n\nbody", "Title"},
      {"\n\n  plain first line  \nsecond", "plain first line"},
      {"## Closed heading ##\n", "Closed heading"},
      {"#hashtag line\n", "#hashtag line"},
      {"#\n# Real\n", "Real"},
      {"  \n\t\n", ""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(firstLineDescription(in), want);
  }
}

TEST(ImportFormats, VaultNoteText) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  // Wanted texts always have '\n' in the header, even for a CRLF note, while the body keeps its
  // own line ends. Tags and aliases come before the other keys whatever their order in the note.
  // In the unclosed case the opening "---" is itself the first non-blank line and so becomes the
  // description.
  const std::vector<Case> cases = {
      {"no frontmatter", "# Trip plan\n\nPack light.\n",
       "---\ndescription: Trip plan\n---\n\n# Trip plan\n\nPack light.\n"},
      {"title, flow tags, other keys kept",
       "---\ntitle: \"Kyoto\"\ntags: [travel, \"#japan\"]\ncreated: 2024-01-02\n---\nText\n",
       "---\ndescription: Kyoto\ntags: [travel, japan]\ncreated: 2024-01-02\n---\n\nText\n"},
      {"block lists, CRLF",
       "---\r\ntags:\r\n  - a\r\n  - b\r\naliases:\r\n- K\r\n---\r\n\r\n# Head\r\n",
       "---\ndescription: Head\ntags: [a, b]\naliases: [K]\n---\n\n# Head\r\n"},
      {"comma tags, description wins over title",
       "---\ndescription: Kept\ntitle: T\ntype: project\ntags: x, y\n---\nbody",
       "---\ndescription: Kept\ntype: project\ntags: [x, y]\ntitle: T\n---\n\nbody"},
      {"unclosed frontmatter is text", "---\ntitle: x\nno end",
       "---\ndescription: ---\n---\n\n---\ntitle: x\nno end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vaultNoteText(c.in), c.want);
  }
}

TEST(ImportFormats, EntityGraphGivesOneMemoryPerEntity) {
  const std::string jsonl =
      "{\"type\":\"entity\",\"name\":\"Ada/Lovelace\",\"entityType\":\"person\","
      "\"observations\":[\"Wrote notes\",\"Two\\nlines\"]}\n"
      "{\"type\":\"entity\",\"name\":\"Engine\",\"entityType\":\"machine\",\"observations\":[]}\n"
      "{\"type\":\"relation\",\"from\":\"Ada/Lovelace\",\"to\":\"Engine\","
      "\"relationType\":\"programmed\"}\n"
      "\n"
      "{broken\n"
      "{\"type\":\"relation\",\"from\":\"X\",\"to\":\"Y\",\"relationType\":\"r\"}\n"
      "{\"type\":\"entity\",\"entityType\":\"nameless\"}\n"
      "[1]\n";
  const ImportBatch b = readEntityGraph(jsonl);
  ASSERT_EQ(b.memories.size(), 2u);
  // Only the name is made safe for a file; source and text keep "Ada/Lovelace" with its slash.
  EXPECT_EQ(b.memories[0].name, "Ada-Lovelace");
  EXPECT_EQ(b.memories[0].source, "Ada/Lovelace");
  EXPECT_EQ(b.memories[0].text,
            "---\ndescription: Ada/Lovelace\ntype: person\n---\n\n# Ada/Lovelace\n\n"
            "- Wrote notes\n- Two\n  lines\n\n## Relations\n\n"
            "- Ada/Lovelace *programmed* Engine\n");
  // With no observations the heading is followed directly by the relations. The triple reads the
  // same under both entities, from first.
  EXPECT_EQ(b.memories[1].text,
            "---\ndescription: Engine\ntype: machine\n---\n\n# Engine\n\n## Relations\n\n"
            "- Ada/Lovelace *programmed* Engine\n");
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"line 5", "not a JSON object"},
      {"line 7", "entity without a name"},
      {"line 8", "not a JSON object"},
      {"line 6", "relation between entities the file does not hold"},
  };
  // Must stop the test on a mismatch, since the loop below indexes both lists by the same i.
  ASSERT_EQ(b.refused.size(), refused.size());
  for (size_t i = 0; i < refused.size(); ++i) {
    EXPECT_EQ(b.refused[i].source, refused[i].first);
    EXPECT_EQ(b.refused[i].reason, refused[i].second);
  }
}

TEST(ImportFormats, ArchivesSortMembers) {
  // One archive goes through both readers, which shows where their rules differ.
  std::string tar;
  TarWriter w([&](std::string_view p) { tar.append(p); });
  w.addFile("SOUL.md", "soul", 1);
  w.addFile("a.md", "A", 1);
  w.addFile(".history/a.md/2026-01-01T00:00:00.000000000Z.md", "old", 1);
  w.addFile("notes/b.md", "# B\n", 1);
  w.addFile(".obsidian/app.md", "{}", 1);
  w.addFile("img.png", "png", 1);
  w.addRaw("../up.md", '0', "x");
  w.finish();

  const ImportBatch e = readExportArchive(tar);
  ASSERT_EQ(e.memories.size(), 2u);
  EXPECT_TRUE(e.memories[0].persona);
  EXPECT_EQ(e.memories[1].name, "a");
  EXPECT_EQ(e.memories[1].text, "A");
  // Refused are the history file, the two ".md" files in folders, the image and the path that
  // leads out of the archive.
  EXPECT_EQ(e.refused.size(), 5u);

  const ImportBatch v = readVaultArchive(tar);
  std::vector<std::string> names;
  for (const auto& m : v.memories) names.push_back(m.name);
  // To the vault reader SOUL.md is a note like the others, and "notes/b.md" is accepted under its
  // base name.
  EXPECT_EQ(names, (std::vector<std::string>{"SOUL", "a", "b"}));
  std::vector<std::string> reasons;
  for (const auto& r : v.refused) reasons.push_back(r.source + ": " + r.reason);
  // "../up.md" would also count as hidden because of its leading dot. The reason expected here
  // shows that a problem reported by the tar reader is looked at first.
  EXPECT_EQ(reasons, (std::vector<std::string>{
                         ".history/a.md/2026-01-01T00:00:00.000000000Z.md: hidden file",
                         ".obsidian/app.md: hidden file", "img.png: not a Markdown file",
                         "../up.md: path leaves the archive's folder"}));
}

}  // namespace
}  // namespace tolmere
