// The kept copy of a memory directory: what a scan returns and what it keeps.
#include "memory/cache.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/temp_dir_test.h"
#include "base/text.h"

namespace tolmere {
namespace {

namespace fs = std::filesystem;

// Runs the cache against real files in dir_: write changes the directory, and scan reduces a
// result to names and error texts, which the tests compare with what size() and bytes() say is
// kept.
class MemoryCacheTest : public TempDirTest<> {
 protected:
  // Replaces the whole file. The temporary stream closes at the end of the statement, so the bytes
  // are on file before a following scan; binary mode keeps lengths exact.
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(dir_ + "/" + name, std::ios::binary | std::ios::trunc) << text;
  }

  // Names scanned, and the errors reported as "path: message".
  std::vector<std::string> scan(MemoryCache& cache, std::vector<std::string>* errors = nullptr) {
    // Cutting dir_.size() + 1 characters drops the directory and its slash, leaving "x.md"; this
    // relies on reported paths starting with dir_.
    const auto all = cache.scan(dir_, [&](const std::string& path, const std::error_code& ec) {
      if (errors) errors->push_back(path.substr(dir_.size() + 1) + ": " + ec.message());
    });
    // An ASSERT cannot be used in a function that returns a value, so a failed scan is recorded
    // here and the check below guards the dereference.
    EXPECT_TRUE(static_cast<bool>(all));
    std::vector<std::string> names;
    if (all) {
      for (const CachedMemoryPtr& m : *all) names.push_back(m->memory.name);
    }
    return names;
  }
};

// The last member lets a file written moments ago be kept, which these tests need because they
// scan straight after writing.
MemoryCache::Limits keepAtOnce(size_t maxFileBytes = 1 << 20, size_t maxTotal = 1 << 30) {
  return {maxFileBytes, maxTotal, true};
}

TEST_F(MemoryCacheTest, ScansLikeReadingEveryFileAndKeepsWhatIsBounded) {
  MemoryCache cache(keepAtOnce(100));
  write("b.md", "---\ndescription: B\n---\n\nbee");
  write("a.md", "ay");
  // One byte over the limit of 100: still returned by the scan, but not kept.
  write("big.md", std::string(101, 'x'));
  write("SOUL.md", "persona");
  fs::create_directory(dir_ + "/x.md");
  std::vector<std::string> errors;
  // SOUL.md is left out without an error, while the directory x.md is left out and reported.
  EXPECT_EQ(scan(cache, &errors), (std::vector<std::string>{"a", "b", "big"}));
  EXPECT_EQ(errors, std::vector<std::string>{"x.md: Is a directory"});
  EXPECT_EQ(cache.size(), 2u) << "big.md is over the file limit";

  // Unreadable files are reported by every scan; a removed file's copy goes.
  errors.clear();
  fs::remove(dir_ + "/b.md");
  EXPECT_EQ(scan(cache, &errors), (std::vector<std::string>{"a", "big"}));
  EXPECT_EQ(errors, std::vector<std::string>{"x.md: Is a directory"});
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_GT(cache.bytes(), 0u);
  fs::remove(dir_ + "/a.md");
  // The copy of a.md goes during this scan. big.md is still listed, so zero bytes afterwards also
  // shows that it was never counted.
  scan(cache);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.bytes(), 0u);
}

TEST_F(MemoryCacheTest, KeptCopiesAreReusedUntilTheStampChanges) {
  MemoryCache cache(keepAtOnce());
  write("a.md", "one");
  const auto first = cache.scan(dir_);
  const auto again = cache.scan(dir_);
  ASSERT_TRUE(first && again);
  EXPECT_EQ((*first)[0].get(), (*again)[0].get()) << "an unchanged file is not read again";

  // Four bytes instead of three, so the file's size differs even if both writes get the same
  // modification time.
  write("a.md", "two!");
  const auto changed = cache.scan(dir_);
  ASSERT_TRUE(changed);
  EXPECT_EQ((*changed)[0]->memory.content, "two!");
  EXPECT_NE((*changed)[0]->json().find(R"("content":"two!","mod_time":)"), std::string::npos);
  EXPECT_EQ(cache.size(), 1u);
}

TEST_F(MemoryCacheTest, UnsettledFilesAndTheTotalLimitKeepNothing) {
  write("a.md", "one");
  MemoryCache recent;  // the file changed just now: not yet trusted
  scan(recent);
  EXPECT_EQ(recent.size(), 0u);
  // The file holds only 3 bytes, yet a total of 10 is too small: a kept copy is charged for more
  // than its file text.
  MemoryCache tiny(keepAtOnce(1 << 20, 10));
  EXPECT_EQ(scan(tiny), std::vector<std::string>{"a"});
  EXPECT_EQ(tiny.size(), 0u);
}

// A substring search answers what searching each lowered field answers,
// whether the memory is searched in place (ASCII) or through its lowered
// copy (other text), and asked again after the copy is made.
TEST(CachedMemoryTest, ContainsLoweredAsSearchingTheLoweredFields) {
  const Memory memories[] = {
      {"Launch-Plan", "Deploy the HARBOR", "project", "Ship it on Friday.\nThen REVIEW.", "t"},
      {"caf\u00E9-Notes", "CR\u00C8ME br\u00FBl\u00E9e", "user", "\u212Aelvin and \u0130stanbul",
       "t"},
      {"plain", "", "user", "only the content has \u00C9", "t"},
  };
  // "plan d" would match the first memory only if name and description were joined by a space; ""
  // matches every memory and "x" none.
  const char* queries[] = {"launch",         "harbor",    "plan d",     "review",
                           "friday.\nthen",  "caf\u00E9", "cr\u00E8me", "kelvin",
                           "i\u0307stanbul", "\u00E9",    "istanbul",   "deploy the harbor",
                           "notes",          "",          "x"};
  for (const Memory& m : memories) {
    // Built outside the pass loop so that the second pass queries the same object, with whatever
    // the first left in it.
    const CachedMemory kept(m, FileStamp{});
    for (int pass = 0; pass < 2; ++pass) {
      for (const char* query : queries) {
        SCOPED_TRACE(m.name + " / " + query);
        const std::string q = toLower(query);
        const bool want = toLower(m.name).find(q) != std::string::npos ||
                          toLower(m.description).find(q) != std::string::npos ||
                          toLower(m.content).find(q) != std::string::npos;
        EXPECT_EQ(kept.containsLowered(q), want);
      }
    }
  }
}

}  // namespace
}  // namespace tolmere
