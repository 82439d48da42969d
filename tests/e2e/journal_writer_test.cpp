// The journal writer as seen in the two journal files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "harness.h"

namespace e2e {
namespace {

// Used with regex_match, so the whole line must fit. The dot does not match line ends, and the
// text after the colon may be empty.
const std::regex kDayLine(R"(- \*\*\d{2}:\d{2}:\d{2}\*\* \[note\] journal: .*)");
// The raw string needs its own delimiter because the pattern itself contains a closing parenthesis
// followed by a quote. The details group is optional, since an entry with empty details has no
// such key.
const std::regex kLogLine(
    R"re(\{"timestamp":"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2})","action":"note","target":"journal"(,"details":".*")?\})re");

// The text is not escaped, so it must hold nothing that JSON would require to be escaped.
std::string note(const std::string& text) { return "{\"entry\":\"" + text + "\"}"; }

TEST(JournalWriterE2E, FirstEntryStartsTheDayFile) {
  Server s;
  ASSERT_EQ(s.post("/journal", note("a<b & c")).status, 200);
  ASSERT_EQ(s.post("/journal", note("")).status, 200);
  const auto day = lines(readFile(s.path("journal/" + today() + ".md")));
  // Heading, blank line and two entries. This is an ASSERT because the checks below index into the
  // vector.
  ASSERT_EQ(day.size(), 4u);
  EXPECT_EQ(day[0], "# Journal - " + today());
  EXPECT_EQ(day[1], "");
  EXPECT_TRUE(std::regex_match(day[2], kDayLine));
  EXPECT_EQ(day[2].substr(day[2].find("] ")), "] journal: a<b & c");
  // Empty details leave a colon and one space.
  EXPECT_EQ(day[3].substr(day[3].find("] ")), "] journal: ");

  const auto log = lines(readFile(s.path("journal/journal.log")));
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(std::regex_match(log[0], kLogLine));
  EXPECT_NE(log[0].find(R"("details":"a\u003cb \u0026 c")"), std::string::npos);
  EXPECT_TRUE(std::regex_match(log[1], kLogLine));
  // The second note was empty, so its log line leaves the key out instead of writing an empty
  // value.
  EXPECT_EQ(log[1].find("details"), std::string::npos);
  // Both files carry the same clock reading.
  EXPECT_EQ(day[2].substr(4, 8), log[0].substr(25, 8));
}

TEST(JournalWriterE2E, ExistingDayFilesAreAppendedToAsTheyAre) {
  struct Case {
    std::string name, before;
  };
  // The heading goes only into a day file that the writer creates itself. One that exists already,
  // even with no bytes in it, just gets the entry at its end. In the second case the new entry
  // therefore continues the line "my notes".
  const Case cases[] = {
      {"empty day file gets no heading", ""},
      {"hand-edited last line without a line end is joined", "# Journal - x\n\nmy notes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions opts;
    opts.prepare = [&](const std::string& dir) {
      ::mkdir((dir + "/journal").c_str(), 0755);
      // Written before the server starts, so the writer meets the file on its first entry.
      writeFile(dir + "/journal/" + today() + ".md", c.before);
    };
    Server s(opts);
    ASSERT_EQ(s.post("/journal", note("n")).status, 200);
    const std::string day = readFile(s.path("journal/" + today() + ".md"));
    // The old text must still stand unchanged at the front; the check below then takes all that
    // follows it and allows exactly one entry with its line end.
    ASSERT_EQ(day.substr(0, c.before.size()), c.before);
    EXPECT_TRUE(std::regex_match(day.substr(c.before.size()),
                                 std::regex(R"(- \*\*.{8}\*\* \[note\] journal: n\n)")));
  }
}

TEST(JournalWriterE2E, UnwritableLogStillLeavesTheDayEntry) {
  ServerOptions opts;
  // A directory at the path of journal.log cannot be opened for writing, which makes that half of
  // the entry fail while the day file stays writable.
  opts.prepare = [](const std::string& dir) {
    ::mkdir((dir + "/journal").c_str(), 0755);
    ::mkdir((dir + "/journal/journal.log").c_str(), 0755);
  };
  Server s(opts);
  const HttpResponse r = s.post("/journal", note("kept"));
  // The reply is the usual success even though only one of the two files got the entry.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"logged\"}\n");
  EXPECT_NE(readFile(s.path("journal/" + today() + ".md")).find("journal: kept\n"),
            std::string::npos);
}

TEST(JournalWriterE2E, ConcurrentWritersNeverLoseOrInterleaveLines) {
  Server s;
  constexpr int kThreads = 8;
  constexpr int kEach = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The loop counter is captured by value because it changes while the threads run. The server
    // is captured by reference and outlives them, as they are joined below.
    threads.emplace_back([&s, t] {
      for (int i = 0; i < kEach; ++i) {
        // Thread and step numbers make each text unique, as in w3-17 followed by 200 x. The
        // padding makes the lines long, so pieces of two entries mixed together would show up in
        // the checks below.
        const std::string text =
            "w" + std::to_string(t) + "-" + std::to_string(i) + std::string(200, 'x');
        // The status is not looked at here; a lost entry shows in the line counts after the join.
        s.post("/journal", note(text));
      }
    });
  }
  for (auto& t : threads) t.join();

  const auto day = lines(readFile(s.path("journal/" + today() + ".md")));
  const auto log = lines(readFile(s.path("journal/journal.log")));
  // 8 threads with 40 notes each give 320 entries, plus the heading and the blank line: 322.
  ASSERT_EQ(day.size(), 2u + kThreads * kEach);
  ASSERT_EQ(log.size(), static_cast<size_t>(kThreads * kEach));
  std::set<std::string> seenDay, seenLog;
  // Starts at 2 to skip the heading and the blank line.
  for (size_t i = 2; i < day.size(); ++i) {
    ASSERT_TRUE(std::regex_match(day[i], kDayLine)) << day[i];
    // Only the part from the target on goes into the set, since the clock time says nothing about
    // which note it was. 320 distinct texts in 320 lines mean that none was lost, doubled or
    // mixed.
    seenDay.insert(day[i].substr(day[i].find("journal: ")));
  }
  std::string previous;
  for (const auto& line : log) {
    ASSERT_TRUE(std::regex_match(line, kLogLine)) << line;
    seenLog.insert(line.substr(line.find("\"details\"")));
    // Entries are written in timestamp order.
    const std::string stamp = line.substr(14, 19);
    // The stamp is the 19 characters of date and time after the 14 characters of the key, such as
    // 2026-01-10T12:00:00. In that form text order is time order. Equal stamps are fine, since
    // many entries fall into one second, and the empty start value sorts before all.
    EXPECT_LE(previous, stamp);
    previous = stamp;
  }
  EXPECT_EQ(seenDay.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(seenLog.size(), static_cast<size_t>(kThreads * kEach));
}

// Both files stay open between entries; whatever is done to them on disk
// while the service runs, the next entry goes to the file now at the path.
TEST(JournalWriterE2E, EntriesFollowTheFileNowAtThePath) {
  const std::string day = "journal/" + today() + ".md";
  const std::string log = "journal/journal.log";
  const std::string heading = "# Journal - " + today() + "\n\n";
  struct Case {
    std::string name;
    std::string file;
    // Runs between the two posts, while the server may still hold the old file open.
    std::function<void(const std::string& path)> change;
    std::string startsWith;  // what the file at the path holds before the new entry
  };
  // The rename puts a different file at the path in one step, while a descriptor that is already
  // open still refers to the old one. The inner lambda copies the text because it is called after
  // replaceWith has returned.
  const auto replaceWith = [](const std::string& text) {
    return [text](const std::string& path) {
      writeFile(path + ".new", text);
      ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
    };
  };
  const auto removeIt = [](const std::string& path) { ASSERT_EQ(::unlink(path.c_str()), 0); };
  const auto renameAway = [](const std::string& path) {
    ASSERT_EQ(::rename(path.c_str(), (path + ".old").c_str()), 0);
  };
  // A day file that is gone is started anew with its heading, while one that was replaced is kept
  // as it is and gets no heading. The log has no heading in either case.
  const Case cases[] = {
      {"day file deleted", day, removeIt, heading},
      {"day file renamed away", day, renameAway, heading},
      {"day file replaced", day, replaceWith("kept\n"), "kept\n"},
      {"journal.log deleted", log, removeIt, ""},
      {"journal.log renamed away", log, renameAway, ""},
      {"journal.log replaced", log, replaceWith("{}\n"), "{}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server s;
    ASSERT_EQ(s.post("/journal", note("before")).status, 200);
    c.change(s.path(c.file));
    ASSERT_EQ(s.post("/journal", note("after")).status, 200);
    const std::string text = readFile(s.path(c.file));
    ASSERT_EQ(text.substr(0, c.startsWith.size()), c.startsWith) << text;
    const auto added = lines(text.substr(c.startsWith.size()));
    // Just the one new line may follow the expected start; the entry from before went away with
    // the old file.
    ASSERT_EQ(added.size(), 1u) << text;
    EXPECT_NE(added[0].find("after"), std::string::npos) << added[0];
    // Only the rename cases leave this file. An entry written through the old descriptor would
    // land here instead of at the path.
    if (fileExists(s.path(c.file + ".old"))) {
      EXPECT_EQ(readFile(s.path(c.file + ".old")).find("after"), std::string::npos);
    }
    // The other file was left as it was and got the entry too.
    const std::string other = readFile(s.path(c.file == day ? log : day));
    EXPECT_NE(other.find("before"), std::string::npos);
    EXPECT_NE(other.find("after"), std::string::npos);
  }
}

// A FIFO put in place of a held file is refused without blocking; the other
// file still gets the entry.
TEST(JournalWriterE2E, FifoInPlaceOfAHeldFileNeverBlocks) {
  // The first element is spelled out as std::string so that both have one type, which the deduced
  // initializer list needs.
  for (const std::string& file :
       {std::string("journal/journal.log"), "journal/" + today() + ".md"}) {
    SCOPED_TRACE(file);
    Server s;
    ASSERT_EQ(s.post("/journal", note("before")).status, 200);
    ASSERT_EQ(::unlink(s.path(file).c_str()), 0);
    // Opening a FIFO for writing normally waits until a reader comes, and none does here, so a
    // plain open would hang the request below.
    ASSERT_EQ(::mkfifo(s.path(file).c_str(), 0644), 0);
    ASSERT_EQ(s.post("/journal", note("after")).status, 200);
    // Only the other file is read back, since the test itself would block on reading the FIFO.
    const std::string other =
        file.ends_with(".log") ? "journal/" + today() + ".md" : "journal/journal.log";
    EXPECT_NE(readFile(s.path(other)).find("after"), std::string::npos);
  }
}

}  // namespace
}  // namespace e2e
