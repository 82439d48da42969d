/*
 * Checks listing, reading and searching memories over HTTP, including how replies follow files
 * that change on disk behind the service. Each test lays out a memory directory, starts its own
 * server on it, and compares replies with the files and with the journal. Several tests build the
 * expected journal alongside their requests, since successful reads, lists and searches are
 * recorded and refused ones are not. The tests that edit files by hand pause at times, so that
 * both freshly changed and settled files are covered.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "checks.h"
#include "harness.h"

namespace e2e {
namespace {

// The "name" members of a reply, in order.
std::vector<std::string> names(const std::string& body) {
  // Matches the compact form without a space after the colon, so it fits replies but not
  // index.json. Quotes inside a memory's content arrive escaped and cannot match. A name that
  // itself held an escaped quote would be cut short there.
  static const std::regex re(R"re("name":"([^"]*)")re");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(body.begin(), body.end(), re); it != std::sregex_iterator();
       ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

ServerOptions withFiles(std::vector<std::pair<std::string, std::string>> files,
                        std::vector<std::string> dirs = {}) {
  ServerOptions o;
  // Captured by value because prepare runs later, in the Server constructor, when the parameters
  // of this function are gone. Directories with an .md name serve as memories that cannot be read.
  o.prepare = [files, dirs](const std::string& dir) {
    for (const auto& [name, text] : files) writeFile(dir + "/" + name, text);
    for (const auto& d : dirs) std::filesystem::create_directory(dir + "/" + d);
  };
  return o;
}

TEST(MemoriesE2E, RepliesCarryExactBytes) {
  // In a.md the CRLF frontmatter is removed and the body trimmed at both ends. Without
  // frontmatter, b.md keeps its final line feed, and its invalid byte comes back as U+FFFD.
  Server s(withFiles({
      {"a.md", "---\r\ndescription: First <one>\r\ntype: user\r\n---\r\n\r\n  Body & more\r\n"},
      {"b.md", "plain \xff text\n"},
  }));
  const std::string a = R"({"name":"a","description":"First \u003cone\u003e","type":"user",)"
                        R"("content":"Body \u0026 more","mod_time":"*"})";
  const std::string b =
      R"({"name":"b","description":"","type":"","content":"plain \ufffd text\n","mod_time":"*"})";
  // The same object text is expected from the list, the single read and the search, so the three
  // replies cannot drift apart in format.
  const struct {
    std::string target;
    std::string body;
  } cases[] = {
      {"/memories", "[" + a + "," + b + "]\n"},
      {"/memories/a", a + "\n"},
      {"/memories/search?q=PLAIN", "[" + b + "]\n"},
      {"/memories/search?q=absent", "[]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpResponse r = s.get(c.target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(maskModTimes(r.body), c.body);
  }
}

TEST(MemoriesE2E, SoulIsOnlyReachableByName) {
  Server s;  // a new directory: seeded with SOUL.md and README.md
  EXPECT_EQ(names(s.get("/memories").body), std::vector<std::string>{"README"});
  // Both files mention a persistent persona; only README may be found.
  EXPECT_EQ(names(s.get("/memories/search?q=persistent+persona").body),
            std::vector<std::string>{"README"});
  const HttpResponse soul = s.get("/memories/SOUL");
  EXPECT_EQ(soul.status, 200);
  // Only the start is compared, as the content and modification time follow.
  EXPECT_TRUE(soul.body.starts_with(
      R"({"name":"SOUL","description":"Persistent persona and identity","type":"soul",)"))
      << soul.body;

  // Removed behind the server's back: the next list must already be without it, leaving SOUL.md
  // alone in the directory and the list empty.
  std::filesystem::remove(s.path("README.md"));
  EXPECT_EQ(s.get("/memories").body, "[]\n");
  // Only the exact name is left out.
  writeFile(s.path("soul.md"), "lower-case name");
  EXPECT_EQ(names(s.get("/memories").body), std::vector<std::string>{"soul"});

  // The read is recorded under the file name with .md although the URL had none, the search under
  // its decoded query, and a list that came back empty still counts.
  expectJournal(s, {{"list", "memories", "Listed all memories"},
                    {"search", "persistent persona", "Searched memories"},
                    {"read", "SOUL.md", "Read memory"},
                    {"list", "memories", "Listed all memories"},
                    {"list", "memories", "Listed all memories"}});
}

TEST(MemoriesE2E, GetResolvesNamesAndJournalsOnlySuccess) {
  Server s(withFiles({{"a.md", "alpha"}}, {"x.md"}));
  const struct {
    std::string target;
    int status;
    std::string nameOrError;  // the memory's name on 200, else the error text
  } cases[] = {
      {"/memories/", 400, "Memory name required\n"},
      {"/memories/a", 200, "a"},
      {"/memories/a/", 200, "a"},
      {"/memories/a.md", 200, "a"},
      {"/memories/sub/a", 200, "a"},
      {"/memories/sub%5Ca", 200, "a"},
      {"/memories/SOUL", 200, "SOUL"},
      {"/memories/a.MD", 404, "Memory not found\n"},
      {"/memories/missing", 404, "Memory not found\n"},
      {"/memories/x", 500, "Failed to read memory\n"},  // a directory
      {"/memories/a%00", 500, "Failed to read memory\n"},
      {"/memories/x%00/a", 500, "Failed to read memory\n"},  // never cut to a.md
  };
  std::vector<Entry> journal;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpResponse r = s.get(c.target);
    EXPECT_EQ(r.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(r.body, c.nameOrError);
      continue;
    }
    EXPECT_EQ(names(r.body), std::vector<std::string>{c.nameOrError});
    // Reached for successful reads alone. The target is the resolved file, so sub/a is expected as
    // a.md.
    journal.push_back({"read", c.nameOrError + ".md", "Read memory"});
  }
  expectJournal(s, journal);
}

// Reads and list windows of settled memories are answered from what the
// service keeps; each must still give the files as they are on disk when the
// request is sent, with its journal entry written before the reply arrives.
TEST(MemoriesE2E, ReadsGiveTheFilesAsTheyAreNowWhileTheyChangeByHand) {
  constexpr int kFiles = 8;
  std::vector<std::pair<std::string, std::string>> files;
  for (int f = 0; f < kFiles; ++f) files.emplace_back("m" + std::to_string(f) + ".md", "");
  for (auto& [name, text] : files) text = memoryNote("rev 0", "first");
  Server s(withFiles(files));
  // The last revision written to each file, which is what a reply must show.
  std::vector<int> rev(kFiles, 0);
  size_t entries = dayFileEntries(s).size();
  for (int i = 1; i <= 120; ++i) {
    // Every so often the files settle, so that reads of unchanged memories
    // come from memory rather than from the files.
    if (i % 30 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Takes the files in turn: step 9 changes m1. As kFiles is even, odd-numbered files are always
    // rewritten in place and even-numbered ones always replaced by a rename.
    const int changed = i % kFiles;
    rev[changed] = i;
    const std::string path = s.path("m" + std::to_string(changed) + ".md");
    if (i % 2) {
      writeFile(path, memoryNote("rev " + std::to_string(i), "text " + std::to_string(i)));
    } else {  // replaced by a rename, as editors and sync engines do
      writeFile(path + ".tmp", memoryNote("rev " + std::to_string(i), "text " + std::to_string(i)));
      std::filesystem::rename(path + ".tmp", path);
    }
    // Reads the file just changed and one last changed five steps earlier, or not yet at all. At
    // step 9 these are m1 and m4, the latter written at step 4.
    for (const int f : {changed, (changed + 3) % kFiles}) {
      SCOPED_TRACE("step " + std::to_string(i) + ", m" + std::to_string(f));
      const HttpResponse r = s.get("/memories/m" + std::to_string(f));
      ASSERT_EQ(r.status, 200);
      // The closing quote belongs to the pattern; without it "rev 1" would also match "rev 12".
      EXPECT_NE(r.body.find("\"description\":\"rev " + std::to_string(rev[f]) + "\""),
                std::string::npos)
          << r.body;
      // The day file is read straight after the reply, so an entry written late fails here, as
      // does a doubled one. The count then becomes the baseline for the next request.
      const std::vector<Entry> now = dayFileEntries(s);
      ASSERT_EQ(now.size(), entries + 1);
      EXPECT_EQ(now.back().action, "read");
      EXPECT_EQ(now.back().target, "m" + std::to_string(f) + ".md");
      entries = now.size();
    }
    // A window of the list, likewise.
    const HttpResponse list = s.get("/memories?limit=" + std::to_string(kFiles));
    ASSERT_EQ(list.status, 200);
    for (int f = 0; f < kFiles; ++f) {
      EXPECT_NE(list.body.find("\"description\":\"rev " + std::to_string(rev[f]) + "\""),
                std::string::npos)
          << "step " << i << ", m" << f << ": " << list.body;
    }
    const std::vector<Entry> now = dayFileEntries(s);
    ASSERT_EQ(now.size(), entries + 1);
    EXPECT_EQ(now.back().action, "list");
    entries = now.size();
  }
}

// The directory moved away and another put in its place, then removed:
// reads and list windows give what is at the path now.
TEST(MemoriesE2E, ReadsFollowTheDirectoryReplaced) {
  Server s(withFiles({{"first.md", memoryNote("old", "alpha")}}));
  // Lets the file settle, so that the service may already be answering from what it keeps when the
  // directory is swapped.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_NE(s.get("/memories/first").body.find("\"description\":\"old\""), std::string::npos);
  const std::string moved = s.dir() + ".moved";
  // A handle opened on the directory earlier would follow it to the new name. Reads must go by the
  // path instead and find the replacement.
  std::filesystem::rename(s.dir(), moved);
  std::filesystem::create_directory(s.dir());
  writeFile(s.path("first.md"), memoryNote("new", "beta"));
  EXPECT_NE(s.get("/memories/first").body.find("\"description\":\"new\""), std::string::npos);
  EXPECT_EQ(names(s.get("/memories?limit=5").body), std::vector<std::string>{"first"});
  // A change in the directory that was moved away must not show up at the old path, neither by
  // name nor in a list window.
  writeFile(moved + "/second.md", memoryNote("elsewhere", "gamma"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(s.get("/memories/second").status, 404);
  EXPECT_EQ(names(s.get("/memories?limit=5").body), std::vector<std::string>{"first"});
  std::filesystem::remove_all(moved);
  std::filesystem::remove_all(s.dir());
  EXPECT_EQ(s.get("/memories/first").status, 404);
  // A missing directory reads as an empty list, not as an error.
  EXPECT_EQ(s.get("/memories?limit=5").body, "[]\n");
}

TEST(MemoriesE2E, UnreadableEntryIsLoggedOnceAndSkipped) {
  Server s(withFiles({{"ok.md", "fine"}}, {"x.md"}));
  const HttpResponse list = s.get("/memories");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(names(list.body), std::vector<std::string>{"ok"});
  // Search skips it silently.
  EXPECT_EQ(names(s.get("/memories/search?q=I").body), std::vector<std::string>{"ok"});

  const std::regex logged(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Error parsing (.*))");
  std::vector<std::string> errors;
  for (const std::string& l : lines(s.stderrText())) {
    std::smatch m;
    if (std::regex_match(l, m, logged)) errors.push_back(m[1]);
  }
  // One line in total, from the list request, with the full path and the system's error text.
  EXPECT_EQ(errors, std::vector<std::string>{s.path("x.md") + ": Is a directory"});
}

TEST(MemoriesE2E, SearchIgnoresCaseAndReportsListingOrder) {
  // Only the type of delta.md contains a space, so the query for a single space finds the other
  // three and shows that types are not searched. The expected order is by bytes, with the capital
  // of Alpha first.
  Server s(withFiles({
      {"Alpha.md", "---\ndescription: Greek letter\n---\n\nfirst"},
      {"beta.md", "---\ndescription: second\n---\n\nHELLO World"},
      {"gamma.md", "no frontmatter \xc3\xa4rger"},
      {"delta.md", "---\ntype: x y\n---\n\nnothing"},
  }));
  const struct {
    std::string query;  // as sent in the URL
    std::string received;
    std::vector<std::string> found;
  } cases[] = {
      {"alpha", "alpha", {"Alpha"}},              // name
      {"GREEK", "GREEK", {"Alpha"}},              // description
      {"hello", "hello", {"beta"}},               // content
      {"%C3%84RGER", "\xc3\x84RGER", {"gamma"}},  // non-ASCII capitals
      {"+", " ", {"Alpha", "beta", "gamma"}},     // type is not searched
      {"first+", "first ", {}},                   // q is not trimmed
  };
  std::vector<Entry> journal;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const HttpResponse r = s.get("/memories/search?q=" + c.query);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(names(r.body), c.found);
    // The journal keeps the query as decoded, neither lower-cased nor trimmed, and records a
    // search that finds nothing. The requests without a usable q below add no entry.
    journal.push_back({"search", c.received, "Searched memories"});
  }
  for (const std::string target :
       {"/memories/search", "/memories/search?q=", "/memories/search?x=1"}) {
    SCOPED_TRACE(target);
    const HttpResponse r = s.get(target);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Query parameter 'q' required\n");
  }
  expectJournal(s, journal);
}

TEST(MemoriesE2E, OtherMethodsAreRefusedUnjournaled) {
  Server s(withFiles({{"a.md", "alpha"}}));
  // Method names are case-sensitive, so a lower-case get is refused like the rest.
  const struct {
    std::string method;
    std::string target;
  } cases[] = {
      {"POST", "/memories"},  {"DELETE", "/memories"}, {"POST", "/memories/search?q=a"},
      {"PUT", "/memories/a"}, {"POST", "/memories/a"}, {"get", "/memories/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const HttpResponse r = s.request(c.method, c.target);
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.body, "Method not allowed\n");
  }
  expectJournal(s, {});
}

}  // namespace
}  // namespace e2e
