/*
 * Checks the tar writer and reader against each other in memory: build joins what a TarWriter
 * emits into one string, and members runs readTar over it and gathers what the callback receives.
 * addRaw and direct edits of the bytes produce the hostile and damaged archives. Problem and stop
 * texts are compared exactly, so rewording them in the reader breaks these tests.
 */
#include "base/tar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolmere {
namespace {

std::string build(const std::function<void(TarWriter&)>& fill, bool finish = true) {
  std::string out;
  TarWriter w([&](std::string_view piece) { out.append(piece); });
  fill(w);
  if (finish) w.finish();
  return out;
}

// Each copied TarMember owns its path, but its data still points into archive, so a caller that
// reads data must pass a string that lives on.
std::vector<TarMember> members(std::string_view archive, std::string* stopped = nullptr) {
  std::vector<TarMember> out;
  const std::string why = readTar(archive, [&](const TarMember& m) { out.push_back(m); });
  if (stopped) *stopped = why;
  return out;
}

TEST(Tar, RoundTripKeepsPathsBytesAndTimes) {
  // The part after the slash alone is 123 bytes, more than the 100 of the ustar name field, so
  // this path needs a PAX header. The count of four below shows that the header is not reported as
  // a member.
  const std::string longPath = std::string(150, 'a') + "/" + std::string(120, 'b') + ".md";
  // The explicit length keeps the leading NUL, at which a plain conversion from the literal would
  // stop.
  const std::string binary("\0\x01\xff tail", 8);
  const std::string archive = build([&](TarWriter& w) {
    w.addFile("SOUL.md", "soul", 1700000000);
    w.addFile(longPath, std::string(1000, 'x'), 1700000001);
    w.addFile("empty.md", "", 5);
    w.addFile("bin.md", binary, 6);
  });
  EXPECT_EQ(archive.size() % 512, 0u);
  std::string stopped = "?";
  const auto got = members(archive, &stopped);
  EXPECT_EQ(stopped, "");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].path, "SOUL.md");
  EXPECT_EQ(got[0].data, "soul");
  EXPECT_EQ(got[0].mtime, 1700000000);
  EXPECT_EQ(got[1].path, longPath);
  EXPECT_EQ(got[1].data, std::string(1000, 'x'));
  EXPECT_EQ(got[2].data, "");
  EXPECT_EQ(got[3].data, binary);
  for (const TarMember& m : got) {
    EXPECT_EQ(m.kind, TarKind::kFile);
    EXPECT_EQ(m.problem, "") << m.path;
  }
}

TEST(Tar, HostileMembersAreReportedWithTheirProblem) {
  struct Case {
    std::string path;
    char type;
    std::string problem;
  };
  // "a/.." climbs no higher than the folder itself and is still refused, while "..x.md" merely
  // begins with dots and passes.
  const std::vector<Case> cases = {
      {"../evil.md", '0', "path leaves the archive's folder"},
      {"a/../../evil.md", '0', "path leaves the archive's folder"},
      {"a/..", '0', "path leaves the archive's folder"},
      {"/etc/evil.md", '0', "absolute path"},
      {"link.md", '2', "link, not a regular file"},
      {"hard.md", '1', "link, not a regular file"},
      {"dev.md", '3', "not a regular file"},
      {"fifo.md", '6', "not a regular file"},
      {"./fine.md", '0', ""},
      {"dir/..x.md", '0', ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string archive = build([&](TarWriter& w) { w.addRaw(c.path, c.type, "x", "/etc"); });
    const auto got = members(archive);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].problem, c.problem);
  }
}

TEST(Tar, GnuLongNamesAndDirectoriesAreRead) {
  const std::string name = std::string(130, 'n') + ".md";
  // Members view the archive's bytes: it must outlive them.
  const std::string archive = build([&](TarWriter& w) {
    w.addRaw("./", '5', "");
    // The 'L' record carries the name of the member after it. The reader consumes the record,
    // drops the NUL and replaces "truncated-name", so three written members give two.
    w.addRaw("././@LongLink", 'L', name + std::string(1, '\0'));
    w.addRaw("truncated-name", '0', "body");
  });
  const auto got = members(archive);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind, TarKind::kDirectory);
  EXPECT_EQ(got[1].path, name);
  EXPECT_EQ(got[1].data, "body");
}

TEST(Tar, DamageStopsTheReadingWithAReasonAfterTheGoodMembers) {
  const std::string good = build([](TarWriter& w) { w.addFile("a.md", "aaa", 1); }, false);
  std::string badSum = build([](TarWriter& w) { w.addFile("b.md", "b", 1); });
  // Alters the name after its checksum was computed, which puts the sum off by one.
  badSum[0] = 'c';
  struct Case {
    std::string name;
    std::string archive;
    std::string stopped;
  };
  // good is 1024 bytes, a header and one padded data block. In the first case substr cuts only the
  // second archive, leaving its header and 88 of 200 data bytes; the offset reported is where that
  // member starts, not where the bytes run out.
  const std::vector<Case> cases = {
      {"cut inside data",
       good + build([](TarWriter& w) { w.addFile("b.md", std::string(200, 'b'), 1); }, false)
                  .substr(0, 600),
       "member truncated at byte 1024"},
      {"cut inside a header", good + std::string(100, 'x'), "archive truncated at byte 1024"},
      {"bad checksum", good + badSum, "bad header checksum at byte 1024"},
      {"no end blocks", good, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string stopped;
    const auto got = members(c.archive, &stopped);
    EXPECT_EQ(stopped, c.stopped);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, "aaa");
  }
}

TEST(Tar, LooksLikeTar) {
  EXPECT_TRUE(looksLikeTar(build([](TarWriter& w) { w.addFile("a.md", "a", 1); })));
  // Zero blocks end an archive and are not a header. The 600 bytes of 'x' below fill a whole
  // block, so they must fail on the checksum and not on length.
  EXPECT_FALSE(looksLikeTar(std::string(1024, '\0')));
  EXPECT_FALSE(looksLikeTar("{\"type\":\"entity\"}"));
  EXPECT_FALSE(looksLikeTar(std::string(600, 'x')));
}

}  // namespace
}  // namespace tolmere
