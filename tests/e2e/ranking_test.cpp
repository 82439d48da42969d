// Ranked search (match=words) as a person's AI tool meets it: word forms,
// natural-language queries, the stemming language, and changes made to the
// memory directory behind the service's back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "harness.h"

namespace e2e {
namespace {

std::vector<std::string> ranked(Server& s, const std::string& query) {
  const HttpResponse r = s.get("/memories/search?match=words&q=" + query);
  EXPECT_EQ(r.status, 200) << r.body;
  std::vector<std::string> out;
  auto v = tolmere::parseJson(r.body, false);
  if (!v) {
    ADD_FAILURE() << "not JSON: " << r.body;
    return out;
  }
  for (const tolmere::JsonValue& m : v->items) {
    for (const auto& [k, val] : m.members) {
      if (k == "name") out.push_back(val.string);
    }
  }
  return out;
}

const Files kDeployNotes = {
    {"release.md", memoryNote("Release steps", "Deploying to production needs two approvals.")},
    {"rollout.md", memoryNote("Rollout", "The deployment of the web tier happens on Fridays.")},
    {"ops.md", memoryNote("Ops", "We deploy from the main branch.")},
    {"lunch.md", memoryNote("Lunch", "The canteen opens at noon.")},
};

TEST(RankingE2E, WordFormsFindEachOther) {
  Server s(withMemoryFiles(kDeployNotes));
  for (const std::string q : {"deploy", "deploying", "Deployment", "deploys", "DEPLOYED"}) {
    SCOPED_TRACE(q);
    auto got = ranked(s, q);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"ops", "release", "rollout"}));
  }
  // The snippet shows the form the memory used.
  const HttpResponse r = s.get("/memories/search?match=words&q=deployment&limit=1&offset=0");
  EXPECT_NE(r.body.find("\"snippet\":"), std::string::npos);
  // Substring search is unchanged: only the exact piece.
  EXPECT_EQ(s.get("/memories/search?q=deployment").body.find("release"), std::string::npos);
}

// Queries as a person or a model words them, each with the memory a reader
// judged the answer. Common words ("the", "of", "is", "how") must not
// outvote the rare topic words.
TEST(RankingE2E, JudgedCases) {
  Server s(withMemoryFiles({
      {"deploy-guide.md",
       memoryNote("How we ship", "Deployments run from CI after the tests pass.")},
      {"style.md", memoryNote("Writing",
                              "The tone of the docs is plain. It is what it is: the "
                              "reader of the page is the one that matters.")},
      {"meetings.md", memoryNote("Meetings",
                                 "What is the point of the weekly meeting? It is to "
                                 "agree on what the team does next.")},
      {"launch-date.md", memoryNote("Launch", "Launching on March 3, after the beta is over.")},
      {"tumors.md", memoryNote("Pathology", "Benign neoplasms of the colon.")},
      {"db.md",
       memoryNote("Database", "Postgres 15 is the database; backups run nightly at 02:00.")},
      {"choke.md", memoryNote("Engine", "The engine of the old van may choke when it is cold.")},
  }));
  const struct {
    std::string query;
    std::string best;
  } cases[] = {
      {"how+is+the+deployment+of+the+service+done", "deploy-guide"},
      {"what+is+the+launch+date", "launch-date"},
      {"when+are+we+launching", "launch-date"},
      {"neoplasm", "tumors"},
      {"what+is+the+backup+schedule+of+the+database", "db"},
      {"engine+choking", "choke"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto got = ranked(s, c.query);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), c.best);
  }
}

TEST(RankingE2E, LanguageSetting) {
  ServerOptions none = withMemoryFiles(kDeployNotes);
  none.env["TOLMERE_LANGUAGE"] = "none";
  {
    Server s(none);
    EXPECT_EQ(ranked(s, "deployment"), (std::vector<std::string>{"rollout"}));
  }
  ServerOptions german = withMemoryFiles({{"haus.md", memoryNote("Wohnen", "Die Häuser am See.")}});
  german.env["TOLMERE_LANGUAGE"] = "german";
  {
    Server s(german);
    EXPECT_EQ(ranked(s, "Haus"), (std::vector<std::string>{"haus"}));
  }
  ServerOptions bad;
  bad.env["TOLMERE_LANGUAGE"] = "klingon";
  bad.waitUntilHealthy = false;
  Server s(bad);
  EXPECT_EQ(s.waitExit(std::chrono::seconds(10)), 1);
  EXPECT_NE(s.stderrText().find("TOLMERE_LANGUAGE must be one of "), std::string::npos);
  EXPECT_NE(s.stderrText().find("english"), std::string::npos);
  EXPECT_NE(s.stderrText().find("not klingon"), std::string::npos);
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

bool mentions(const std::string& body, const std::string& name) {
  return body.find("\"name\":\"" + name + "\"") != std::string::npos;
}

// Changes made behind the service's back (by hand, by a sync engine) reach
// list, both searches and the similar lookup at once, watched or not; a
// service started afresh on the directory gives the same replies.
TEST(RankingE2E, ExternalChangesReachEveryView) {
  for (const std::string watch : {"1", "0"}) {
    SCOPED_TRACE("TOLMERE_WATCH=" + watch);
    ServerOptions o = withMemoryFiles({
        {"harbor.md", memoryNote("Harbor schedule", "Ferries leave the harbor at nine.")},
        {"old-name.md", memoryNote("Lighthouse keeper", "The lighthouse is staffed in winter.")},
        {"doomed.md", memoryNote("Doomed plan", "A plan about the harbor.")},
    });
    o.env["TOLMERE_WATCH"] = watch;
    Server s(o);
    ASSERT_EQ(ranked(s, "lighthouse"), (std::vector<std::string>{"old-name"}));
    ASSERT_TRUE(mentions(s.get("/memories/similar?q=lighthouse+keeper").body, "old-name"));

    writeFile(s.path("glacier.md"), memoryNote("Glacier trip", "Crampons for the glacier walk."));
    EXPECT_EQ(ranked(s, "glaciers"), (std::vector<std::string>{"glacier"}));
    EXPECT_TRUE(mentions(s.get("/memories/similar?q=glacier+trip").body, "glacier"));

    writeFile(s.path("harbor.md"), memoryNote("Harbor schedule", "Ferries now leave at ten."));
    EXPECT_EQ(ranked(s, "nine"), (std::vector<std::string>{}));
    EXPECT_EQ(ranked(s, "ten"), (std::vector<std::string>{"harbor"}));

    std::filesystem::rename(s.path("old-name.md"), s.path("lighthouse.md"));
    EXPECT_EQ(ranked(s, "lighthouse"), (std::vector<std::string>{"lighthouse"}));
    const std::string similar = s.get("/memories/similar?q=lighthouse+keeper").body;
    EXPECT_TRUE(mentions(similar, "lighthouse"));
    EXPECT_FALSE(mentions(similar, "old-name"));

    std::filesystem::remove(s.path("doomed.md"));
    EXPECT_EQ(ranked(s, "plan"), (std::vector<std::string>{}));
    EXPECT_FALSE(mentions(s.get("/memories").body, "doomed"));

    // A sync engine's conflict copy: listed, found by substring search, but
    // neither ranked nor offered as similar.
    const std::string copy = "glacier.sync-conflict-20261215-101010-ABCDEFG";
    writeFile(s.path(copy + ".md"), memoryNote("Glacier trip", "Crampons for the glacier walk."));
    EXPECT_TRUE(mentions(s.get("/memories").body, copy));
    EXPECT_TRUE(mentions(s.get("/memories/search?q=crampons").body, copy));
    EXPECT_EQ(ranked(s, "crampons"), (std::vector<std::string>{"glacier"}));
    EXPECT_FALSE(mentions(s.get("/memories/similar?q=glacier+trip").body, copy));

    ServerOptions fresh;
    fresh.setMemoryDir = false;
    fresh.env["MEMORY_DIR"] = s.dir();
    Server reference(fresh);
    for (const std::string t :
         {"/memories", "/memories/search?q=the", "/memories/search?q=the+glacier&match=words",
          "/memories?fields=summary&limit=2&offset=1"}) {
      SCOPED_TRACE(t);
      EXPECT_EQ(s.get(t).body, reference.get(t).body);
    }
  }
}

// The memory directory moved away and another put in its place, then
// removed and made again: each time the replies are those of what is there.
TEST(RankingE2E, ReplacedDirectoryIsWatchedAgain) {
  Server s(withMemoryFiles({{"first.md", memoryNote("First", "alpha")}}));
  ASSERT_EQ(ranked(s, "alpha"), (std::vector<std::string>{"first"}));
  const std::string moved = s.dir() + ".moved";
  std::filesystem::rename(s.dir(), moved);
  std::filesystem::create_directory(s.dir());
  writeFile(s.path("second.md"), memoryNote("Second", "alpha beta"));
  EXPECT_EQ(ranked(s, "alpha"), (std::vector<std::string>{"second"}));
  // Changes in the new directory are seen, none in the old one.
  writeFile(moved + "/third.md", memoryNote("Third", "alpha"));
  writeFile(s.path("fourth.md"), memoryNote("Fourth", "beta"));
  EXPECT_EQ(ranked(s, "beta"), (std::vector<std::string>{"fourth", "second"}));
  std::filesystem::remove_all(moved);

  std::filesystem::remove_all(s.dir());
  EXPECT_EQ(s.get("/memories").body, "[]\n");
  std::filesystem::create_directory(s.dir());
  writeFile(s.path("fifth.md"), memoryNote("Fifth", "beta"));
  EXPECT_EQ(ranked(s, "beta"), (std::vector<std::string>{"fifth"}));
}

// Requests that arrive while the service is still reading a directory of a
// few thousand memories (several at once, right after /health answers) get
// the replies of a service that reads every file for each request; so do
// requests after most of the files are deleted.
TEST(RankingE2E, RequestsDuringTheFirstLoadAnswerInFull) {
  const std::vector<std::string> words = {"harbor", "launch", "plan",   "budget", "ferry",
                                          "winter", "deploy", "review", "garden", "Zürich",
                                          "the",    "of",     "notes",  "café",   "kernel"};
  ServerOptions o;
  o.prepare = [&](const std::string& dir) {
    for (int i = 0; i < 3000; ++i) {
      std::string content;
      for (int w = 0; w < 40; ++w) content += words[(i * 7 + w * (i % 5 + 1)) % words.size()] + " ";
      const std::string name = "note-" + std::to_string(i);
      writeFile(dir + "/" + name + ".md",
                memoryNote(words[i % words.size()] + " " + std::to_string(i), content));
      if (i % 1000 == 0) {
        writeFile(dir + "/" + name + ".sync-conflict-20261215-101010-ABCDEFG.md",
                  memoryNote("copy", content));
      }
    }
    std::filesystem::create_directory(dir + "/not-a-file.md");
  };
  const std::vector<std::string> targets = {
      "/memories/search?match=words&q=harbor+launch+plans&limit=20",
      "/memories/search?match=words&q=the+zurich+cafe&limit=5&offset=40",
      "/memories?fields=summary&limit=50&offset=1200",
      "/memories/search?q=deploy+review&limit=10",
  };
  auto reply = [](const HttpResponse& r) {
    return std::to_string(r.status) + " " + r.header("X-Total-Count") + "\n" + r.body;
  };
  Server s(o);
  std::vector<std::string> early(targets.size());
  {
    std::vector<std::thread> clients;
    for (size_t i = 0; i < targets.size(); ++i) {
      clients.emplace_back([&, i] { early[i] = reply(s.get(targets[i])); });
    }
    for (std::thread& t : clients) t.join();
  }
  ServerOptions scanning;
  scanning.setMemoryDir = false;
  scanning.env["MEMORY_DIR"] = s.dir();
  scanning.env["TOLMERE_WATCH"] = "0";
  Server reference(scanning);
  for (size_t i = 0; i < targets.size(); ++i) {
    SCOPED_TRACE(targets[i]);
    const std::string later = reply(s.get(targets[i]));
    EXPECT_EQ(early[i].substr(0, 4), "200 ");
    EXPECT_EQ(early[i], later);
    EXPECT_EQ(later, reply(reference.get(targets[i])));
  }

  // Most of them deleted by hand (the index then renumbers what is left),
  // a few written again.
  for (int i = 0; i < 3000; ++i) {
    if (i % 3 != 0) std::filesystem::remove(s.path("note-" + std::to_string(i) + ".md"));
  }
  for (int i = 0; i < 3000; i += 300) {
    writeFile(s.path("note-" + std::to_string(i) + ".md"), memoryNote("harbor plan", "launch"));
  }
  for (const std::string& t : targets) {
    SCOPED_TRACE(t);
    EXPECT_EQ(reply(s.get(t)), reply(reference.get(t)));
  }
}

TEST(RankingE2E, WatchFallbackIsLoggedOnce) {
  ServerOptions o = withMemoryFiles({{"a.md", memoryNote("A", "alpha")}});
  o.env["TOLMERE_WATCH"] = "0";
  Server s(o);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ranked(s, "alpha"), (std::vector<std::string>{"a"}));
  const std::string log = s.stderrText();
  const std::string said = "(TOLMERE_WATCH=0): every list and search reads it";
  ASSERT_NE(log.find(said), std::string::npos) << log;
  EXPECT_EQ(log.find(said), log.rfind(said));
}

}  // namespace
}  // namespace e2e
