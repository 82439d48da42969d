/*
 * Checks the conflict helpers against tables of expected results: which file a conflict copy
 * belongs to, which names in a listing are copies of one file, whether a text holds merge markers,
 * and what merging several bodies gives. The inputs are plain strings and lists of strings, and a
 * trace on each row makes a failure show which input it came from.
 */
#include "memory/conflict.h"

#include <gtest/gtest.h>

namespace tolmere {
namespace {

// Expected owners keep the extension, and a copy of a copy leads back to the first name: the row
// with both AAA and BBB expects notes.md. A name with nothing before the conflict part has no
// owner.
TEST(ConflictNames, OwnerTable) {
  const struct {
    const char* name;
    const char* owner;  // nullptr: not a conflict copy
  } cases[] = {
      {"notes.md", nullptr},
      {"sync-conflict.md", nullptr},
      {"a conflicted copy of notes.md", nullptr},
      {"notes (conflicted copy).txt.md", nullptr},
      {".sync-conflict-20261215-101010-ABCDEFG.md", nullptr},
      {"notes.sync-conflict-20261215-101010-ABCDEFG.md", "notes.md"},
      {"a.b.sync-conflict-20261215-101010-ABCDEFG.md", "a.b.md"},
      {"SOUL.sync-conflict-20261215-101010-ABCDEFG.md", "SOUL.md"},
      {"notes.sync-conflict-20261215-101010-ABCDEFG", "notes"},
      {"notes.sync-conflict-1-2-AAA.sync-conflict-3-4-BBB.md", "notes.md"},
      {"notes (conflicted copy 2026-12-15 101010).md", "notes.md"},
      {"my notes (Ann's conflicted copy 2026-12-15).md", "my notes.md"},
      {"notes (Ann's conflicted copy 2026-12-15 (1)).md", "notes.md"},
      {"notes (conflicted copy 2026-12-15 101010)", "notes"},
      {"(conflicted copy 2026-12-15).md", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto owner = conflictOwner(c.name);
    EXPECT_EQ(isSyncConflictName(c.name), c.owner != nullptr);
    if (c.owner) {
      ASSERT_TRUE(owner);
      EXPECT_EQ(*owner, c.owner);
    } else {
      EXPECT_FALSE(owner);
    }
  }
  // The name starting with "ab" shares a prefix with a.md but is not its copy; the result keeps
  // the order of the listing.
  EXPECT_EQ(conflictCopiesOf({"a.md", "a.sync-conflict-1-2-X.md", "ab.sync-conflict-1-2-X.md",
                              "a (conflicted copy 1).md"},
                             "a.md"),
            (std::vector<std::string>{"a.sync-conflict-1-2-X.md", "a (conflicted copy 1).md"}));
}

// The rows expect markers to count only at line starts and in order: a ======= before the <<<<<<<
// is not enough, nor is a longer underline of a title.
TEST(ConflictText, MergeMarkers) {
  const struct {
    const char* text;
    bool markers;
  } cases[] = {
      {"<<<<<<< HEAD\nmine\n=======\ntheirs\n>>>>>>> other\n", true},
      {"x\r\n<<<<<<< HEAD\r\nmine\r\n=======\r\ntheirs\r\n>>>>>>> b\r\n", true},
      {"<<<<<<< HEAD\nmine\ntheirs\n>>>>>>> other\n", false},
      {"Title\n=========\n<<<<<<< a\n>>>>>>> b\n", false},
      {"=======\n<<<<<<< a\n>>>>>>> b\n", false},
      {"quote: <<<<<<< not at line start\n=======\n>>>>>>>\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(hasMergeMarkers(c.text), c.markers);
  }
}

// Additions are expected by paragraph: B and B2 form one that both copies share, so the result
// holds it once, before C.
TEST(ConflictText, MergeBodies) {
  const struct {
    const char* label;
    std::string current;
    std::vector<std::string> copies;
    std::string merged;
  } cases[] = {
      {"both appended", "Base.\n\nMine.\n", {"Base.\n\nTheirs.\n"}, "Base.\n\nMine.\n\nTheirs.\n"},
      {"same text", "Base.\n", {"Base.\n", "  Base.  \n\n"}, "Base.\n"},
      {"two copies, one shared addition",
       "A\n",
       {"A\n\nB\nB2\n", "C\n\nB\nB2\n"},
       "A\n\nB\nB2\n\nC\n"},
      {"empty current", "", {"X\n"}, "X\n"},
      {"all empty", "\n", {""}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(mergeConflictBodies(c.current, c.copies), c.merged);
  }
}

}  // namespace
}  // namespace tolmere
