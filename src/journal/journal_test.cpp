// The journal writer on a temporary directory: concurrent appends go out in
// batches, and every entry must still appear exactly once, whole, in the
// same order in both files.
#include "journal/journal.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/temp_dir_test.h"

namespace tolmere {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> fileLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class JournalWriterTest : public TempDirTest<> {
 protected:
  RwLock lock_;
};

// Posted entries (odd threads) share the order, the batches and the
// guarantees of appended ones; each posted entry's completion runs once it is
// written, and those still queued when the writer goes are written first.
class JournalWriterModes : public JournalWriterTest, public ::testing::WithParamInterface<bool> {};

TEST_P(JournalWriterModes, ConcurrentEntriesAllGoOutOnceInTheSameOrderInBothFiles) {
  constexpr int kThreads = 8;
  constexpr int kEach = 300;
  const bool postOdd = GetParam();
  const std::string date = formatDate(now());
  std::vector<std::shared_ptr<Completion>> posted;
  std::mutex postedMu;
  {
    JournalWriter w(dir_, lock_);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // Lengths vary, so that batches straddle and a torn line shows.
          const std::string details = std::to_string(t) + "-" + std::to_string(i) + " " +
                                      std::string(static_cast<size_t>(i % 13) * 40, 'x');
          if (postOdd && t % 2 == 1) {
            auto done = std::make_shared<Completion>();
            w.post("note", "journal", details, done);
            std::lock_guard l(postedMu);
            posted.push_back(std::move(done));
          } else {
            w.append("note", "journal", details);
          }
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(posted.size(), postOdd ? static_cast<size_t>(kThreads / 2 * kEach) : 0u);
  for (const auto& done : posted) ASSERT_TRUE(done->done());
  if (formatDate(now()) != date) GTEST_SKIP() << "the run crossed midnight";
  std::vector<std::string> day = fileLines(dir_ + "/" + date + ".md");
  const std::vector<std::string> log = fileLines(dir_ + "/journal.log");
  ASSERT_GE(day.size(), 2u);
  EXPECT_EQ(day[0], "# Journal - " + date);
  EXPECT_EQ(day[1], "");
  day.erase(day.begin(), day.begin() + 2);
  ASSERT_EQ(log.size(), static_cast<size_t>(kThreads * kEach));
  ASSERT_EQ(day.size(), log.size());

  const std::regex dayLine(R"(- \*\*(\d\d:\d\d:\d\d)\*\* \[note\] journal: (\d+-\d+) x*)");
  const std::regex logLine(
      R"re(\{"timestamp":"[^"]*T(\d\d:\d\d:\d\d)[^"]*","action":"note","target":"journal","details":"(\d+-\d+) x*"\})re");
  std::vector<std::string> logOrder;
  std::map<int, int> nextOfThread;
  for (const std::string& line : log) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, logLine)) << line;
    logOrder.push_back(m[2]);
    // Each thread's entries in the order it made them.
    const std::string id = m[2];
    const int t = std::stoi(id.substr(0, id.find('-')));
    EXPECT_EQ(std::stoi(id.substr(id.find('-') + 1)), nextOfThread[t]++) << id;
  }
  EXPECT_EQ(std::set<std::string>(logOrder.begin(), logOrder.end()).size(), logOrder.size());
  // The day file holds the same entries in the same order.
  for (size_t i = 0; i < day.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(day[i], m, dayLine)) << day[i];
    EXPECT_EQ(m[2], logOrder[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(AppendedOrPosted, JournalWriterModes, ::testing::Bool(),
                         [](const auto& info) {
                           return info.param ? "SomePosted" : "AllAppended";
                         });

// Named events the threads of a test wait for.
class Events {
 public:
  void signal(const std::string& name) {
    std::lock_guard l(mu_);
    done_.insert(name);
    cv_.notify_all();
  }
  void await(const std::string& name) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return done_.contains(name); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> done_;
};

// The interleaving in which a leader hands the lead on and the next leader
// writes its whole batch before the first one marks its own batch written:
// the entries of the second batch are written, so a caller among them that
// looks only afterwards must return rather than wait for a later entry.
TEST_F(JournalWriterTest, AFollowerOfALaterBatchReturnsWhateverOrderLeadersFinishIn) {
  JournalWriter w(dir_, lock_);
  Events ev;
  std::thread x, g;
  using Point = JournalWriter::Point;
  w.setTestHook([&](Point p, uint32_t seq) {
    // A (entry 1) leads the first batch; X (2) and G (3) queue while A
    // writes, so X leads the second batch and G follows it.
    if (p == Point::batchTaken && seq == 1) {
      x = std::thread([&] {
        w.append("note", "journal", "x");
        ev.signal("x returned");
      });
      ev.await("x queued");
      g = std::thread([&] { w.append("note", "journal", "g"); });
      ev.await("g queued");
    } else if (p == Point::queued && seq == 2) {
      ev.signal("x queued");
      ev.await("a handed on");  // X looks once A has handed it the lead
    } else if (p == Point::queued && seq == 3) {
      ev.signal("g queued");
      ev.await("a returned");  // G looks only after A is all done
    } else if (p == Point::handedOn && seq == 1) {
      ev.signal("a handed on");
      ev.await("x returned");  // X writes and marks its batch first
    }
  });
  w.append("note", "journal", "a");
  ev.signal("a returned");
  x.join();
  auto gDone = std::async(std::launch::async, [&] { g.join(); });
  const bool returned = gDone.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "G waits for an entry after its own";
  if (!returned) w.append("note", "journal", "wakes G");
  gDone.wait();
  EXPECT_EQ(fileLines(dir_ + "/journal.log").size(), returned ? 3u : 4u);
}

}  // namespace
}  // namespace tolmere

namespace tolmere {
namespace {

TEST(JournalMerge, Table) {
  const struct {
    const char* label;
    std::vector<std::string> days;
    std::string merged;
  } cases[] = {
      {"one day unchanged",
       {"# Journal - D\n\n- **10:00:00** [a] b: c"},
       "# Journal - D\n\n- **10:00:00** [a] b: c"},
      {"interleaved by time",
       {"# Journal - D\n\n- **10:00:00** [a] 1: x\n- **12:00:00** [a] 3: x\n",
        "# Journal - D\n\n- **11:00:00** [b] 2: x\n- **13:00:00** [b] 4: x\n"},
       "# Journal - D\n\n- **10:00:00** [a] 1: x\n- **11:00:00** [b] 2: x\n"
       "- **12:00:00** [a] 3: x\n- **13:00:00** [b] 4: x\n"},
      {"equal times keep the days' order, lines of a note stay with it",
       {"# Journal - D\n\n- **10:00:00** [note] journal: one\ntwo\n- **10:00:00** [a] 2: x\n",
        "# Journal - D\n\n- **09:00:00** [b] 0: x\n- **10:00:00** [b] 3: x\n"},
       "# Journal - D\n\n- **09:00:00** [b] 0: x\n- **10:00:00** [note] journal: one\ntwo\n"
       "- **10:00:00** [a] 2: x\n- **10:00:00** [b] 3: x\n"},
      {"a day without its final line end",
       {"# Journal - D\n\n- **10:00:00** [a] 1: x", "- **09:00:00** [b] 0: x"},
       "# Journal - D\n\n- **09:00:00** [b] 0: x\n- **10:00:00** [a] 1: x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(mergeJournalDays(c.days), c.merged);
  }
}

TEST(JournalMerge, MachinesAndSharedFileAreRead) {
  std::string tmpl = (fs::temp_directory_path() / "tolmere-merge-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string dir = tmpl;
  EXPECT_TRUE(isNotFound(readMergedJournalDay(dir, "2026-01-02").error()));
  fs::create_directories(dir + "/b");
  fs::create_directories(dir + "/a");
  fs::create_directories(dir + "/.hidden");
  fs::create_directories(dir + "/2026-01-02.md.d");
  const auto put = [&](const std::string& rel, const std::string& text) {
    std::ofstream(dir + "/" + rel, std::ios::binary) << text;
  };
  put("b/2026-01-02.md", "# Journal - 2026-01-02\n\n- **10:00:02** [b] x: y\n");
  EXPECT_EQ(*readMergedJournalDay(dir, "2026-01-02"),
            "# Journal - 2026-01-02\n\n- **10:00:02** [b] x: y\n");
  put("a/2026-01-02.md", "# Journal - 2026-01-02\n\n- **10:00:01** [a] x: y\n");
  put(".hidden/2026-01-02.md", "# Journal - 2026-01-02\n\n- **10:00:00** [hidden] x: y\n");
  put("2026-01-02.md", "# Journal - 2026-01-02\n\n- **10:00:03** [shared] x: y\n");
  EXPECT_EQ(*readMergedJournalDay(dir, "../x/2026-01-02"),
            "# Journal - 2026-01-02\n\n- **10:00:01** [a] x: y\n- **10:00:02** [b] x: y\n"
            "- **10:00:03** [shared] x: y\n");
  EXPECT_EQ(readMergedJournalDay(dir, std::string("a\0b", 3)).error(), std::errc::invalid_argument);
  fs::remove_all(dir);
}

TEST(JournalMerge, MachineNames) {
  for (const char* good : {"a", "laptop-2", "Desk_top.home", "0"}) {
    EXPECT_TRUE(isMachineName(good)) << good;
  }
  const std::vector<std::string> bad = {"",
                                        ".",
                                        "..",
                                        ".hidden",
                                        "a/b",
                                        "a b",
                                        "a\\b",
                                        "\xc3\xa9",
                                        std::string(65, 'x'),
                                        std::string("a\0b", 3)};
  for (const std::string& name : bad) EXPECT_FALSE(isMachineName(name)) << name;
}

}  // namespace
}  // namespace tolmere
