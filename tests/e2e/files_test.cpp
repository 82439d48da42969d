// Files in the memory directory that are not what the service expects: a
// FIFO where a journal file belongs, and memories named like the service's
// own temporary files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <future>

#include "harness.h"

namespace e2e {
namespace {

// A FIFO without a reader blocks a plain open for writing forever; the
// journal writer holds the lock while it opens, so every journaled request
// would hang behind it.
TEST(FilesE2E, FifoInPlaceOfAJournalFileBlocksNothing) {
  for (const std::string& file : {std::string("journal.log"), today() + ".md"}) {
    SCOPED_TRACE(file);
    ServerOptions opts;
    opts.prepare = [&](const std::string& dir) {
      ::mkdir((dir + "/journal").c_str(), 0755);
      ASSERT_EQ(::mkfifo((dir + "/journal/" + file).c_str(), 0644), 0);
    };
    Server s(opts);
    auto replies = std::async(std::launch::async, [&] {
      std::vector<int> statuses;
      statuses.push_back(s.post("/journal", R"({"entry":"n"})").status);
      statuses.push_back(s.post("/memories/create", R"({"name":"a","content":"x"})").status);
      statuses.push_back(s.get("/memories").status);
      return statuses;
    });
    ASSERT_EQ(replies.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(replies.get(), (std::vector<int>{200, 201, 200}));
    // The other journal file still records every entry.
    const std::string other =
        file == "journal.log" ? "journal/" + today() + ".md" : "journal/journal.log";
    const std::string text = readFile(s.path(other));
    EXPECT_TRUE(text.find("[create] a.md") != std::string::npos ||
                text.find(R"("action":"create")") != std::string::npos)
        << text;
  }
}

// Start-up removes temporary files a killed process left behind; a memory a
// client named with the same prefix is not one of them.
TEST(FilesE2E, MemoriesNamedLikeTemporariesSurviveARestart) {
  Server s;
  for (const std::string name : {".tolmere-tmp-notes", ".tolmere-tmp-1-2-ab"}) {
    ASSERT_EQ(s.post("/memories/create", R"({"name":")" + name + R"(","content":"keep"})").status,
              201);
    struct utimbuf old {
      1000000000, 1000000000
    };
    ASSERT_EQ(::utime(s.path(name + ".md").c_str(), &old), 0);
  }
  // A leftover the service itself would have made.
  writeFile(s.path(".tolmere-tmp-99-0-1f"), "half");
  struct utimbuf old {
    1000000000, 1000000000
  };
  ASSERT_EQ(::utime(s.path(".tolmere-tmp-99-0-1f").c_str(), &old), 0);

  s.restart();
  // Removed in the background once the service is up.
  EXPECT_TRUE(
      s.waitForFile(".tolmere-tmp-99-0-1f", [](const std::string& text) { return text.empty(); }));
  EXPECT_TRUE(fileExists(s.path(".tolmere-tmp-notes.md")));
  EXPECT_TRUE(fileExists(s.path(".tolmere-tmp-1-2-ab.md")));
  EXPECT_EQ(s.get("/memories/.tolmere-tmp-notes").status, 200);
}

}  // namespace
}  // namespace e2e
