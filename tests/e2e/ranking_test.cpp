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

using Files = std::vector<std::pair<std::string, std::string>>;

ServerOptions withFiles(const Files& files) {
  ServerOptions o;
  o.prepare = [files](const std::string& dir) {
    for (const auto& [name, text] : files) writeFile(dir + "/" + name, text);
  };
  return o;
}

std::string note(const std::string& description, const std::string& content) {
  return "---\ndescription: " + description + "\n---\n\n" + content;
}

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
    {"release.md", note("Release steps", "Deploying to production needs two approvals.")},
    {"rollout.md", note("Rollout", "The deployment of the web tier happens on Fridays.")},
    {"ops.md", note("Ops", "We deploy from the main branch.")},
    {"lunch.md", note("Lunch", "The canteen opens at noon.")},
};

TEST(RankingE2E, WordFormsFindEachOther) {
  Server s(withFiles(kDeployNotes));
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
  Server s(withFiles({
      {"deploy-guide.md", note("How we ship", "Deployments run from CI after the tests pass.")},
      {"style.md", note("Writing", "The tone of the docs is plain. It is what it is: the "
                                   "reader of the page is the one that matters.")},
      {"meetings.md", note("Meetings", "What is the point of the weekly meeting? It is to "
                                       "agree on what the team does next.")},
      {"launch-date.md", note("Launch", "Launching on March 3, after the beta is over.")},
      {"tumors.md", note("Pathology", "Benign neoplasms of the colon.")},
      {"db.md", note("Database", "Postgres 15 is the database; backups run nightly at 02:00.")},
      {"choke.md", note("Engine", "The engine of the old van may choke when it is cold.")},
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
  ServerOptions none = withFiles(kDeployNotes);
  none.env["TOLMERE_LANGUAGE"] = "none";
  {
    Server s(none);
    EXPECT_EQ(ranked(s, "deployment"), (std::vector<std::string>{"rollout"}));
  }
  ServerOptions german = withFiles({{"haus.md", note("Wohnen", "Die Häuser am See.")}});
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
