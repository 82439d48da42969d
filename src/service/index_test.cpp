// MemoryServer's index operations on a temporary directory, without HTTP:
// here nothing builds in the background unless a test starts it, so loading
// index.json can be observed exactly.
#include "index/index.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>

#include "api/handlers.h"
#include "base/temp_dir_test.h"
#include "service/server.h"

namespace tolmere {
namespace {

namespace fs = std::filesystem;

class IndexBuildTest : public TempDirTest<> {
 protected:
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(path(name), std::ios::binary | std::ios::trunc) << text;
  }
  std::string read(const std::string& name) const {
    std::ostringstream ss;
    ss << std::ifstream(path(name), std::ios::binary).rdbuf();
    return ss.str();
  }
  // The index a server starting from scratch builds for the directory now.
  std::string freshBuild() const {
    MemoryServer fresh(dir_);
    EXPECT_FALSE(fresh.buildIndex());
    return fresh.indexCache.encode(true);
  }
  // The installed index in index.json's layout, read under the lock (a
  // background build may be running).
  static std::string installed(MemoryServer& s, bool indented = true) {
    std::shared_lock lock(s.mu);
    return s.indexCache.encode(indented);
  }
  static std::string served(MemoryServer& s) {
    return std::string(handleIndex(s, Request{"GET", "/memories/index", "", ""}).text());
  }
};

TEST_F(IndexBuildTest, LoadsIndexJsonWithoutLookingAtTheDirectory) {
  const std::string text = R"([{"name":"ghost","keywords":null,"summary":"s"}])";
  write("index.json", text);
  write("real.md", "real");
  MemoryServer s(dir_);
  EXPECT_EQ(served(s),
            R"([{"name":"ghost","description":"","type":"","keywords":null,"mod_time":"",)"
            R"("summary":"s"}])"
            "\n");
  EXPECT_EQ(read("index.json"), text);
  // Scoring uses the loaded entries: the query contains the name.
  EXPECT_EQ(handleSimilar(s, Request{"GET", "/memories/similar", "q=ghosts", ""}).body,
            R"([{"name":"ghost","description":"","summary":"s","score":0.5}])"
            "\n");
}

TEST_F(IndexBuildTest, NullIndexJsonIsAnAbsentListUntilTheNextBuild) {
  write("index.json", " null ");
  write("real.md", "real");
  MemoryServer s(dir_);
  EXPECT_EQ(served(s), "null\n");
  EXPECT_EQ(handleSimilar(s, Request{"GET", "/memories/similar", "q=real", ""}).body, "[]\n");
  EXPECT_FALSE(s.buildIndex());
  EXPECT_TRUE(served(s).starts_with(R"([{"name":"real",)"));
}

TEST_F(IndexBuildTest, UnusableIndexJsonFallsBackToABuild) {
  const std::optional<std::string> cases[] = {
      std::nullopt,  // missing
      "",           "[", "[] []", "{}", R"([{"name":1}])", R"([{"keywords":"one"}])", R"(["x"])",
  };
  write("real.md", "real");
  for (const auto& text : cases) {
    SCOPED_TRACE(text.value_or("(missing)"));
    if (text) {
      write("index.json", *text);
    } else {
      fs::remove(path("index.json"));
    }
    MemoryServer s(dir_);
    EXPECT_TRUE(served(s).starts_with(R"([{"name":"real",)"));
    EXPECT_EQ(read("index.json"), s.indexCache.encode(true));
  }
}

// Builds reuse entries of unchanged files; every kind of change must still
// give what a build from scratch gives.
TEST_F(IndexBuildTest, IncrementalBuildsMatchAFullBuild) {
  write("same.md", "---\ndescription: kept\n---\n\nsame");
  write("edit.md", "before");
  write("gone.md", "gone");
  MemoryServer s(dir_);
  ASSERT_FALSE(s.buildIndex());
  // Let the files' change times fall behind the build clock so that their
  // entries are cached.
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));
  ASSERT_FALSE(s.buildIndex());

  struct stat before;
  ASSERT_EQ(::stat(path("edit.md").c_str(), &before), 0);
  write("edit.md", "after!");  // same size, same inode
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path("edit.md").c_str(), times, 0), 0);
  fs::remove(path("gone.md"));
  write("added.md", "added");
  fs::create_symlink("same.md", path("link.md"));

  ASSERT_FALSE(s.buildIndex());
  const std::string built = s.indexCache.encode(true);
  EXPECT_NE(built.find(R"("summary": "after!")"), std::string::npos) << built;
  EXPECT_EQ(built, freshBuild());
  EXPECT_EQ(read("index.json"), built);

  // A file edited right after a build, within one timestamp tick.
  write("edit.md", "again!");
  ASSERT_EQ(::utimensat(AT_FDCWD, path("edit.md").c_str(), times, 0), 0);
  ASSERT_FALSE(s.buildIndex());
  write("edit.md", "third!");
  ASSERT_EQ(::utimensat(AT_FDCWD, path("edit.md").c_str(), times, 0), 0);
  ASSERT_FALSE(s.buildIndex());
  EXPECT_EQ(s.indexCache.encode(true), freshBuild());

  // Settled files hand their entries on from build to build.
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(s.buildIndex());
    EXPECT_EQ(s.indexCache.encode(true), freshBuild());
    EXPECT_EQ(read("index.json"), s.indexCache.encode(true));
  }
}

// With the directory watched, a build takes the memories the view holds
// instead of reading every file: it must install, and write, what reading
// every file gives.
TEST_F(IndexBuildTest, BuildsFromTheWatchedViewAsFromTheFiles) {
  write("plain.md", "---\ndescription: Harbor plan\ntype: note\n---\n\nshort body");
  write("long.md", "---\ndescription: caf\u00e9 \u00c9t\u00e9\n---\n\n" + std::string(199, 'b') +
                       "\u00e9 and more than two hundred bytes");
  write("\u00c9cole.md", "no frontmatter at all");
  write("README.md", "not a memory of the index");
  write("plain.sync-conflict-20261215-101010-ABCDEFG.md", "a copy");
  fs::create_directory(path("dir.md"));
  fs::create_symlink("plain.md", path("link.md"));
  MemoryServer s(dir_);
  s.startWatching(true);
  const auto check = [&](const std::string& when) {
    SCOPED_TRACE(when);
    ASSERT_FALSE(s.buildIndex());
    s.waitForIndexBuilds();
    const std::string built = installed(s);
    EXPECT_EQ(built, freshBuild());
    EXPECT_EQ(read("index.json"), built);
    std::shared_lock lock(s.mu);
    for (size_t i = 0; i < s.indexCache.size(); ++i) {
      EXPECT_NE(s.indexCache.slot(i).source, nullptr) << s.indexCache.slot(i).file();
    }
  };
  check("first build");
  write("plain.md", "---\ndescription: Harbor launch\n---\n\nchanged");
  fs::remove(path("long.md"));
  write("added.md", "added");
  check("after changes");
  Memory m;
  m.name = "written";
  m.description = "by the service";
  m.content = "text";
  ASSERT_TRUE(s.createMemory(m));
  check("after a write of the service");
}

// The index reply is encoded once per installed index: every install, by a
// build or from index.json, must replace it.
TEST_F(IndexBuildTest, IndexReplyFollowsEachInstall) {
  write("index.json", R"([{"name":"from-file"}])");
  write("a.md", "a");
  MemoryServer s(dir_);
  EXPECT_TRUE(served(s).starts_with(R"([{"name":"from-file",)"));
  EXPECT_EQ(served(s), served(s));
  ASSERT_FALSE(s.buildIndex());
  EXPECT_EQ(served(s), s.indexCache.encode(false) + "\n");
  EXPECT_TRUE(served(s).starts_with(R"([{"name":"a",)"));
  write("b.md", "b");
  ASSERT_FALSE(s.buildIndex());
  EXPECT_EQ(served(s), s.indexCache.encode(false) + "\n");
  EXPECT_NE(served(s).find(R"({"name":"b",)"), std::string::npos);
  fs::remove(path("a.md"));
  ASSERT_FALSE(s.buildIndex());
  EXPECT_EQ(served(s).find(R"({"name":"a",)"), std::string::npos);
}

// The service's own writes put their entries in place at once; without any
// build in between the index must be what a build from scratch gives, and
// stay so once the background builds (which also catch hand edits) ran.
TEST_F(IndexBuildTest, ServiceWritesKeepTheIndexAsAFullBuildHasIt) {
  write("b-hand.md", "---\ndescription: by hand\n---\n\nhand");
  MemoryServer s(dir_);
  ASSERT_FALSE(s.buildIndex());
  s.waitForIndexBuilds();
  struct Step {
    const char* label;
    std::function<void()> act;
  };
  const Step steps[] = {
      {"create in the middle",
       [&] {
         ASSERT_TRUE(s.createMemory({"b-new", "d", "t", "c", ""}));
       }},
      {"create first",
       [&] {
         ASSERT_TRUE(s.createMemory({"a", "first", "", "alpha", ""}));
       }},
      {"create last",
       [&] {
         ASSERT_TRUE(s.createMemory({"z.md", "", "", "zulu", ""}));
       }},
      {"replace",
       [&] {
         ASSERT_TRUE(s.createMemory({"b-new", "changed", "t", "longer c", ""}));
       }},
      {"task saved", [&] { s.logTask("task", "result", "c-task"); }},
      {"task saved again", [&] { s.logTask("other task", "r", "c-task"); }},
      {"delete", [&] { ASSERT_TRUE(s.deleteMemory("a")); }},
      {"delete missing", [&] { ASSERT_FALSE(s.deleteMemory("a")); }},
      {"persona and readme are not indexed",
       [&] {
         ASSERT_TRUE(s.createMemory({"README", "r", "", "r", ""}));
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    step.act();
    EXPECT_EQ(installed(s), freshBuild());
    EXPECT_EQ(served(s), installed(s, false) + "\n");
  }
  // A hand edit is the builds' to find.
  write("b-hand.md", "---\ndescription: edited by hand\n---\n\nhand");
  s.startIndexBuild();
  s.waitForIndexBuilds();
  EXPECT_EQ(installed(s), freshBuild());
  EXPECT_EQ(read("index.json"), installed(s));
}

TEST_F(IndexBuildTest, EveryTriggerIsFollowedByABuild) {
  MemoryServer s(dir_);
  s.waitForIndexBuilds();  // nothing started: returns at once
  EXPECT_FALSE(s.indexLoaded);
  for (int i = 0; i < 30; ++i) {
    write("m" + std::to_string(i) + ".md", "x");
    s.startIndexBuild();
  }
  s.waitForIndexBuilds();
  ASSERT_FALSE(s.indexCache.absent());
  EXPECT_EQ(s.indexCache.size(), 30u);
  EXPECT_EQ(read("index.json"), s.indexCache.encode(true));
  s.startIndexBuild();  // the destructor stops the builder, queued or not
}

}  // namespace
}  // namespace tolmere
