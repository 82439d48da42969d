// Faults end to end: the server killed in the middle of writes, writes the
// file system refuses, and journal files that cannot be written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "checks.h"
#include "harness.h"
#include "wire.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// POST /soul carries just the soul's content, while SOUL.md is compared as a whole file, so the
// tests put this frontmatter in front of what they sent. It has to match the stored file byte for
// byte.
const std::string kSoulHead =
    "---\ndescription: Persistent persona and identity\ntype: soul\n---\n\n";

// Contents of different sizes, so that a torn write shows as a wrong length.
std::string body(const std::string& tag, int version) {
  // The filler is 10 to 18010 letters long: version 8 gives 8 % 7 = 1, so 3010 times 'i', and
  // version 7 drops back to 10 times 'h'. It needs no escaping inside a JSON string.
  return tag + " v" + std::to_string(version) + " " +
         std::string(static_cast<size_t>(version % 7) * 3000 + 10,
                     static_cast<char>('a' + version % 26));
}

// Everything clients sent for each file, as the file's whole text.
class Sent {
 public:
  void add(const std::string& file, std::string text) {
    // Callers record a text before sending it, because a killed server may have stored it without
    // having answered.
    std::lock_guard lock(mu_);
    texts_[file].insert(std::move(text));
  }
  bool holds(const std::string& file, const std::string& text) const {
    std::lock_guard lock(mu_);
    const auto it = texts_.find(file);
    return it != texts_.end() && it->second.count(text) > 0;
  }
  std::vector<std::string> files() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [f, t] : texts_) out.push_back(f);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::set<std::string>> texts_;
};

// One client: creates, soul updates and notes in turn until a request fails
// at the transport (the server is gone).
void hammer(Server& s, int client, Sent& sent, std::atomic<int>& answered) {
  // The count starts again at 0 in each call, so rounds after a restart send the same texts again;
  // the set in Sent absorbs the repeats.
  for (int v = 0;; ++v) {
    // Three names per client, so from v = 3 on a create replaces a file: client 2 writes m2-0,
    // m2-1, m2-2, then m2-0 again. Clients share no memory file, but they compete for SOUL.md and
    // the journal.
    const std::string name = "m" + std::to_string(client) + "-" + std::to_string(v % 3);
    const std::string content = body(name, v);
    sent.add(name + ".md", "---\ndescription: d" + std::to_string(v) + "\n---\n\n" + content);
    HttpResponse r =
        s.post("/memories/create", R"({"name":")" + name + R"(","description":"d)" +
                                       std::to_string(v) + R"(","content":")" + content + R"("})");
    // Status 0 means that no complete reply head came back, whether the connection was refused or
    // cut. An HTTP error has a nonzero status and does not end the loop.
    if (r.status == 0) return;
    const std::string soul = body("soul" + std::to_string(client), v);
    sent.add("SOUL.md", kSoulHead + soul);
    r = s.post("/soul", R"({"content":")" + soul + R"("})");
    if (r.status == 0) return;
    r = s.post("/journal",
               R"({"entry":"note )" + std::to_string(client) + " " + std::to_string(v) + R"("})");
    if (r.status == 0) return;
    ++answered;
  }
}

// What a restart must find after a kill: whole files only.
void expectOnlyWholeFiles(const Server& s, const Sent& sent) {
  for (const auto& entry : fs::directory_iterator(s.dir())) {
    const std::string name = entry.path().filename().string();
    // Clients did not send these: index.json gets its own check below, and a temporary file may be
    // incomplete when the kill comes in the middle of a write.
    if (entry.is_directory() || name == "README.md" || name == "index.json" ||
        name.starts_with(".tolmere-tmp-")) {
      continue;
    }
    SCOPED_TRACE(name);
    const std::string text = readFile(entry.path().string());
    EXPECT_TRUE(sent.holds(name, text))
        << "torn or foreign content, " << text.size() << " bytes: " << text.substr(0, 80);
  }
  for (const std::string& file : sent.files()) {
    if (!fileExists(s.path(file))) continue;
    EXPECT_TRUE(sent.holds(file, readFile(s.path(file)))) << file;
  }
  const std::string log = readFile(s.path("journal/journal.log"));
  // readFile() gives "" for a missing file, so a journal not yet begun passes.
  EXPECT_TRUE(log.empty() || log.back() == '\n') << "journal.log ends inside a line";
  for (const std::string& line : lines(log)) EXPECT_TRUE(isJson(line)) << line;
  const std::string day = readFile(s.path("journal/" + today() + ".md"));
  EXPECT_TRUE(day.empty() || day.back() == '\n') << "the day file ends inside a line";
  if (fileExists(s.path("index.json"))) {
    EXPECT_TRUE(isJson(readFile(s.path("index.json")))) << "index.json is not JSON";
  }
}

TEST(FaultE2E, KillDuringWritesLosesNoWholeFile) {
  Server s;
  Sent sent;
  // Without this entry, a kill that comes before the first soul update would make the SOUL.md
  // already in place look foreign.
  sent.add("SOUL.md", readFile(s.path("SOUL.md")));  // the seed
  int answeredInAll = 0;
  // Kill after different amounts of work, restarting on the same directory.
  for (const int delayMs : {30, 150, 400}) {
    SCOPED_TRACE("kill after " + std::to_string(delayMs) + " ms");
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 6; ++c) {
      clients.emplace_back([&s, c, &sent, &answered] { hammer(s, c, sent, answered); });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    // The kill has to come before the join, since hammer() returns only when a request fails at
    // the transport. The restart has to come after it, because start() changes port_, which the
    // clients read for each request.
    s.stop();
    for (auto& t : clients) t.join();
    answeredInAll += answered;

    // Looks at the files before the restart, so that start-up work cannot hide what the kill left
    // behind.
    expectOnlyWholeFiles(s, sent);
    s.restart();
    EXPECT_EQ(s.get("/health").status, 200);
    const HttpResponse list = s.get("/memories");
    EXPECT_EQ(list.status, 200);
    EXPECT_TRUE(wellFormedReply(list.raw));
    const HttpResponse soul = s.get("/soul");
    EXPECT_EQ(soul.status, 200);
    EXPECT_TRUE(isJson(soul.body));
    // Every memory the list shows is one of ours or the seed.
    const boost::json::value listed = boost::json::parse(list.body);
    for (const auto& m : listed.as_array()) {
      const std::string name(m.at("name").as_string());
      EXPECT_TRUE(name == "README" || sent.holds(name + ".md", readFile(s.path(name + ".md"))))
          << name;
    }
  }
  // If no round completed, the checks above may have passed on an almost empty directory.
  EXPECT_GT(answeredInAll, 0) << "no round of writes completed before a kill";
  RecordProperty("rounds_answered_before_kills", answeredInAll);
}

const std::string kOld = "---\ndescription: old\n---\n\nprevious text";

// The prepare step runs in the test process before the fork, so the limit does not apply to the
// files it lays. They are the previous versions that refused writes must leave alone.
ServerOptions limitedTo(long bytes) {
  ServerOptions o;
  o.fileSizeLimit = bytes;
  o.prepare = [](const std::string& dir) {
    writeFile(dir + "/keep.md", kOld);
    writeFile(dir + "/SOUL.md", kSoulHead + "old soul");
  };
  return o;
}

std::vector<std::string> tempFiles(const Server& s) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(s.dir())) {
    if (e.path().filename().string().starts_with(".tolmere-tmp-")) out.push_back(e.path());
  }
  return out;
}

// Versions are kept on every replace: after kills in the middle of writes,
// each kept version is whole, one of the texts sent for its file.
TEST(FaultE2E, KillDuringWritesLeavesEveryVersionWhole) {
  Server s;
  Sent sent;
  sent.add("SOUL.md", readFile(s.path("SOUL.md")));
  for (const int delayMs : {40, 200}) {
    SCOPED_TRACE("kill after " + std::to_string(delayMs) + " ms");
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
      clients.emplace_back([&s, c, &sent, &answered] { hammer(s, c, sent, answered); });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    s.stop();
    for (auto& t : clients) t.join();
    expectOnlyWholeFiles(s, sent);
    int versions = 0;
    // Each folder is expected to bear the full name of its file, such as SOUL.md, which is the key
    // Sent uses. The iterator throws if .history is missing, so the test also fails when no
    // version was kept at all.
    for (const auto& folder : fs::directory_iterator(s.path(".history"))) {
      const std::string file = folder.path().filename().string();
      for (const auto& version : fs::directory_iterator(folder.path())) {
        SCOPED_TRACE(file + "/" + version.path().filename().string());
        EXPECT_TRUE(sent.holds(file, readFile(version.path().string())));
        ++versions;
      }
    }
    EXPECT_GT(versions, 0);
    s.restart();
    EXPECT_EQ(s.get("/memories").status, 200);
  }
}

// Each refused text has 102400 characters against a limit of 65536 bytes, so its content alone is
// too long for one file.
TEST(FaultE2E, RefusedWritesAnswer500AndKeepThePreviousFile) {
  Server s(limitedTo(64 << 10));
  const std::string big(100 << 10, 'x');
  const struct {
    std::string target;
    std::string body;
    std::string message;
  } cases[] = {
      {"/memories/create", R"({"name":"keep","content":")" + big + R"("})",
       "Failed to write memory\n"},
      {"/soul", R"({"content":")" + big + R"("})", "Failed to write soul\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpResponse r = s.post(c.target, c.body);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, c.message);
  }
  // The auto-log save fails silently; the request still succeeds.
  EXPECT_EQ(
      s.post("/memories/autolog", R"({"task":"t","save_as":"keep","result":")" + big + R"("})")
          .status,
      200);
  EXPECT_EQ(readFile(s.path("keep.md")), kOld);
  EXPECT_EQ(readFile(s.path("SOUL.md")), kSoulHead + "old soul");
  // Writes within the limit still work. The refused writes left no entry;
  // the auto-log's entry was too long for the limit and is cut off whole.
  EXPECT_EQ(s.post("/memories/create", R"({"name":"keep","content":"new"})").status, 201);
  EXPECT_EQ(readFile(s.path("keep.md")), "---\n---\n\nnew");
  const auto log = lines(readFile(s.path("journal/journal.log")));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(isJson(log[0]) && log[0].find(R"("action":"create")") != std::string::npos) << log[0];
  const auto day = lines(readFile(s.path("journal/" + today() + ".md")));
  // A heading, one line between, and the entry. A size of 3 also shows that no remnant of the
  // auto-log's entry stayed behind, and it makes day[2] valid.
  ASSERT_EQ(day.size(), 3u);
  EXPECT_EQ(day[0], "# Journal - " + today());
  EXPECT_NE(day[2].find("[create] keep.md"), std::string::npos) << day[2];
  // Temporary files of refused writes are gone (a background index build
  // may still hold one for a moment).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!tempFiles(s).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(tempFiles(s).empty());
}

TEST(FaultE2E, UnwritableJournalNeverFailsARequest) {
  const std::string day = "journal/" + today() + ".md";
  const struct {
    std::string name;
    ServerOptions options;
  } cases[] = {
      {"both files at the size limit",
       [&] {
         ServerOptions o = limitedTo(4096);
         // Replaces the prepare step from limitedTo(), so keep.md and SOUL.md are not laid here
         // and just the limit is kept. day is captured by reference and outlives the servers.
         o.prepare = [&](const std::string& dir) {
           fs::create_directories(dir + "/journal");
           // The file is exactly as long as the limit, so an append of even one byte fails with
           // EFBIG, while small memory files stay below 4096 bytes.
           writeFile(dir + "/journal/journal.log", std::string(4096, '\n'));
           writeFile(dir + "/" + day, std::string(4096, '\n'));
         };
         return o;
       }()},
      {"both paths taken by directories",
       [&] {
         ServerOptions o;
         o.prepare = [&](const std::string& dir) {
           // Opening a directory for writing fails with EISDIR, so here the journal fails at the
           // open rather than at the write.
           fs::create_directories(dir + "/journal/journal.log");
           fs::create_directories(dir + "/" + day);
         };
         return o;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server s(c.options);
    // Sent in this order to one server: n is created before it is read, searched and deleted.
    const struct {
      std::string method, target, body;
      int status;
    } requests[] = {
        {"POST", "/journal", R"({"entry":"note"})", 200},
        {"POST", "/memories/autolog", R"({"task":"t","result":"r","save_as":"saved"})", 200},
        {"POST", "/memories/create", R"({"name":"n","content":"c"})", 201},
        {"GET", "/memories", "", 200},
        {"GET", "/memories/n", "", 200},
        {"GET", "/memories/search?q=c", "", 200},
        {"GET", "/memories/similar?q=n", "", 200},
        {"GET", "/soul", "", 200},
        {"POST", "/soul", R"({"content":"s"})", 200},
        {"POST", "/memories/rebuild", "", 200},
        {"DELETE", "/memories/n", "", 200},
    };
    for (const auto& r : requests) {
      SCOPED_TRACE(r.target);
      const HttpResponse got = s.request(r.method, r.target, r.body);
      EXPECT_EQ(got.status, r.status) << got.body;
      EXPECT_TRUE(wellFormedReply(got.raw));
    }
    // Shows that the auto-log result was saved although its journal entry could not be. A missing
    // file reads as "" and fails the search.
    EXPECT_NE(readFile(s.path("saved.md")).find("## Task\nt\n\n## Result\nr\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace e2e
