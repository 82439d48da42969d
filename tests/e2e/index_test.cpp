/*
 * Checks the memory index of a running server in both its forms, the indented index.json in the
 * memory directory and the compact reply of /memories/index. The tests put files in place by hand
 * or through requests and then compare the entry names, in order, with what they expect. Files
 * with a fixed modification time allow the full text to be compared as well. After creates and
 * deletes index.json catches up in the background, so those tests wait for it, while the others
 * read the file right after the index was served.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "checks.h"
#include "harness.h"

namespace e2e {
namespace {

// 2024-01-02T03:04:05Z
constexpr time_t kFixedMtime = 1704164645;

// Writes first and sets the time afterwards, because the write itself would move the modification
// time to now.
void writeDated(const std::string& path, const std::string& text) {
  writeFile(path, text);
  // utimensat takes the access time first and the modification time second. Both get the fixed
  // value.
  const timespec times[2] = {{kFixedMtime, 0}, {kFixedMtime, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// The entry names of an index in either layout, in order.
std::vector<std::string> entryNames(const std::string& json) {
  // The optional space covers both layouts, "name": "x" in the file and "name":"x" in the reply.
  // The match ends at the next quote, so this suits only names without escaped quotes.
  static const std::regex re(R"re("name": ?"([^"]*)")re");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(json.begin(), json.end(), re); it != std::sregex_iterator();
       ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

// Waits for the background builds to leave index.json listing exactly want.
void expectIndexSettlesOn(const Server& s, const std::vector<std::string>& want) {
  // The whole list is compared, so an index from the middle of a burst, with a name too few or too
  // many, keeps the wait going.
  const bool settled =
      s.waitForFile("index.json", [&](const std::string& t) { return entryNames(t) == want; });
  EXPECT_TRUE(settled) << readFile(s.path("index.json"));
}

// Soul precedes ab because capitals sort before small letters in byte order. An empty list stays
// on one line, angle brackets are escaped, and the text ends without the newline that the reply
// has.
const char kGolden[] = R"([
  {
    "name": "Soul",
    "description": "kept \u003cb\u003e",
    "type": "note",
    "keywords": [
      "soul",
      "kept",
      "\u003cb\u003e",
      "body",
      "text"
    ],
    "mod_time": "2024-01-02T03:04:05Z",
    "summary": "Body text"
  },
  {
    "name": "ab",
    "description": "",
    "type": "",
    "keywords": [],
    "mod_time": "2024-01-02T03:04:05Z",
    "summary": "ab"
  }
])";

TEST(IndexE2E, WritesIndexJsonAndServesItCompact) {
  ServerOptions o;
  // Fixes the time zone, so the expected mod_time text does not depend on the machine that runs
  // the test.
  o.env = {{"TZ", "UTC"}};
  o.prepare = [](const std::string& dir) {
    // Only the exact names SOUL.md and README.md are left out.
    writeDated(dir + "/Soul.md", "---\ndescription: kept <b>\ntype: note\n---\n\nBody text");
    writeDated(dir + "/ab.md", "ab");
    writeDated(dir + "/README.md", "readme");
  };
  Server s(o);
  const HttpResponse r = s.get("/memories/index");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, R"([{"name":"Soul","description":"kept \u003cb\u003e","type":"note",)"
                    R"("keywords":["soul","kept","\u003cb\u003e","body","text"],)"
                    R"("mod_time":"2024-01-02T03:04:05Z","summary":"Body text"},)"
                    R"({"name":"ab","description":"","type":"","keywords":[],)"
                    R"("mod_time":"2024-01-02T03:04:05Z","summary":"ab"}])"
                    "\n");
  // Once the index is served, a build has written the file.
  EXPECT_EQ(readFile(s.path("index.json")), kGolden);
  // Reading the index leaves no journal entry, unlike listing or reading memories.
  EXPECT_FALSE(fileExists(s.path("journal/journal.log")));
}

TEST(IndexE2E, SeededFilesAloneGiveAnEmptyIndex) {
  Server s;
  // Without these two files an empty index would prove nothing, so their presence is asserted
  // first.
  ASSERT_TRUE(fileExists(s.path("SOUL.md")));
  ASSERT_TRUE(fileExists(s.path("README.md")));
  EXPECT_EQ(s.get("/memories/index").body, "[]\n");
  EXPECT_EQ(readFile(s.path("index.json")), "[]");
}

TEST(IndexE2E, CorruptIndexJsonIsReplacedByABuild) {
  ServerOptions o;
  o.prepare = [](const std::string& dir) {
    // Cut off in the middle of an object, so the file cannot be loaded and the names have to come
    // from the memory files.
    writeFile(dir + "/index.json", "[{\"name\":");
    writeFile(dir + "/m.md", "m");
  };
  Server s(o);
  EXPECT_EQ(entryNames(s.get("/memories/index").body), std::vector<std::string>{"m"});
  EXPECT_EQ(entryNames(readFile(s.path("index.json"))), std::vector<std::string>{"m"});
}

TEST(IndexE2E, RebuildPicksUpHandEditsAndIsJournaled) {
  ServerOptions o;
  o.prepare = [](const std::string& dir) {
    // "before" and the later "after!" are both six characters with the same fixed time, so a build
    // that compared only size and modification time would keep the old summary.
    writeDated(dir + "/edit.md", "before");
    writeDated(dir + "/gone.md", "gone");
  };
  Server s(o);
  // Makes sure that an index with the old contents exists before the files are changed behind the
  // server's back.
  ASSERT_EQ(entryNames(s.get("/memories/index").body), (std::vector<std::string>{"edit", "gone"}));
  // Same size and modification time: only the change time tells.
  writeDated(s.path("edit.md"), "after!");
  std::filesystem::remove(s.path("gone.md"));
  writeFile(s.path("new.md"), "new");

  // The second rebuild finds nothing changed and must still give the same answer and a journal
  // entry of its own.
  for (int i = 0; i < 2; ++i) {
    const HttpResponse r = s.post("/memories/rebuild", "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, R"({"status":"rebuilt"})"
                      "\n");
  }
  const std::string index = s.get("/memories/index").body;
  EXPECT_EQ(entryNames(index), (std::vector<std::string>{"edit", "new"}));
  EXPECT_NE(index.find(R"("summary":"after!")"), std::string::npos) << index;
  EXPECT_EQ(entryNames(readFile(s.path("index.json"))), (std::vector<std::string>{"edit", "new"}));
  // Two entries for two rebuilds, and none for the index reads around them.
  expectJournal(s, {{"rebuild", "index", "Rebuilt memory index"},
                    {"rebuild", "index", "Rebuilt memory index"}});
}

TEST(IndexE2E, WrongMethodsAreRefused) {
  Server s;
  // Method names are case-sensitive, so "post" is refused where "POST" would be served.
  const struct {
    std::string method;
    std::string target;
  } cases[] = {
      {"POST", "/memories/index"},
      {"HEAD", "/memories/index"},
      {"GET", "/memories/rebuild"},
      {"post", "/memories/rebuild"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const HttpResponse r = s.request(c.method, c.target);
    EXPECT_EQ(r.status, 405);
    if (c.method != "HEAD") {
      EXPECT_EQ(r.body, "Method not allowed\n");
    }
  }
  EXPECT_FALSE(fileExists(s.path("journal/journal.log")));
}

TEST(IndexE2E, FollowsABurstOfCreatesAndDeletes) {
  Server s;
  std::vector<std::string> all;
  // Gives m10 to m25. With two digits throughout, creation order is also name order, so the list
  // can be compared directly with the sorted index.
  for (int i = 0; i < 16; ++i) all.push_back("m" + std::to_string(10 + i));
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run. The vector all is
    // shared but only read.
    clients.emplace_back([&, t] {
      // Thread 1 takes the names at 1, 5, 9 and 13, so the four threads cover all 16 names without
      // posting one twice.
      for (size_t i = t; i < all.size(); i += 4) {
        EXPECT_EQ(s.post("/memories/create", R"({"name":")" + all[i] + R"("})").status, 201);
      }
    });
  }
  // Joined before the wait, so every create has been answered by the time the index is expected to
  // hold all the names.
  for (std::thread& c : clients) c.join();
  expectIndexSettlesOn(s, all);
  EXPECT_EQ(entryNames(s.get("/memories/index").body), all);

  std::vector<std::string> left;
  for (size_t i = 0; i < all.size(); ++i) {
    // Deletes m10, m12 and so on up to m24, which leaves the eight odd ones in order.
    if (i % 2 == 0) {
      EXPECT_EQ(s.del("/memories/" + all[i]).status, 200);
    } else {
      left.push_back(all[i]);
    }
  }
  expectIndexSettlesOn(s, left);
  EXPECT_EQ(entryNames(s.get("/memories/index").body), left);
}

}  // namespace
}  // namespace e2e
