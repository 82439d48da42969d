/*
 * Checks GET /memories/similar against a running server: which memories a query brings back, with
 * which scores and in which order, and how soon a write shows. The scoring test works on four
 * fixed files and compares whole replies, which result and list put together as text. The journal
 * test uses the same files to show which requests leave an entry. The last two tests change
 * memories through the API and look them up again, one after waiting for index.json, the other at
 * once, with similarNames cutting the reply down to its names.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "checks.h"
#include "harness.h"

namespace e2e {
namespace {

// Memories whose keywords are easy to follow: ab has none (its words are
// too short), alpha has "alpha", delta has "delta", gamma has "gamma".
ServerOptions scoringFixture() {
  ServerOptions o;
  o.prepare = [](const std::string& dir) {
    writeFile(dir + "/ab.md", "---\ndescription: ab\n---\n\n");
    writeFile(dir + "/alpha.md", "---\ndescription: alpha\n---\n\n");
    // An empty file is still a memory, known by its name alone; its description and summary come
    // back empty.
    writeFile(dir + "/delta.md", "");
    writeFile(dir + "/gamma.md", "---\ndescription: gamma zz\n---\n\nzz");
  };
  return o;
}

// The score is passed as text, so the way the number is written counts too: 1, not 1.0. The table
// repeats the texts of scoringFixture and must change with them; at() throws for a name it does
// not hold.
std::string result(const std::string& name, const std::string& score) {
  static const std::map<std::string, std::pair<std::string, std::string>> known = {
      {"ab", {"ab", ""}},
      {"alpha", {"alpha", ""}},
      {"delta", {"", ""}},
      {"gamma", {"gamma zz", "zz"}}};
  const auto& [description, summary] = known.at(name);
  return R"({"name":")" + name + R"(","description":")" + description + R"(","summary":")" +
         summary + R"(","score":)" + score + "}";
}

// No items give "[]" and a newline, which is the reply when nothing is found.
std::string list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]\n";
}

TEST(SimilarE2E, ScoresFilterAndOrder) {
  // The rows below fit 0.5 for the name, 0.3 for the description and 0.4 times the share of query
  // words found: "gamma zz" gets 0.5 + 0.3 + 0.2 = 1. In doubles 0.8 + 0.4 gives this value, while
  // 0.5 + 0.4 + 0.3 gives 1.2, so the order of adding shows in the reply.
  const std::string full = "1.2000000000000002";
  // The threshold is inclusive: delta with 0.9 passes 0.9, and the full score passes itself. A
  // number is read as far as it goes, so 0.95abc means 0.95, while abc gives the same reply as no
  // threshold. No score passes nan. At most three results come back, so for zzzz with threshold 0
  // gamma, the last of the four, drops out.
  const struct {
    std::string query;
    std::vector<std::string> want;
  } cases[] = {
      // Name, description and every query word.
      {"q=alpha", {result("alpha", full)}},
      // Name and description; ab yields no keywords.
      {"q=ab", {result("ab", "0.8")}},
      // Name (contained in the query) and one of two words.
      {"q=alpha+zzz", {result("alpha", "0.7")}},
      // Name, description and one of two words.
      {"q=gamma%20zz", {result("gamma", "1")}},
      // Four pass; the exchange order leaves the best three.
      {"q=a", {result("alpha", full), result("gamma", full), result("delta", "0.9")}},
      {"q=a&threshold=-1", {result("alpha", full), result("gamma", full), result("delta", "0.9")}},
      {"q=a&threshold=abc", {result("alpha", full), result("gamma", full), result("delta", "0.9")}},
      {"q=A&threshold=0.9", {result("alpha", full), result("gamma", full), result("delta", "0.9")}},
      {"q=a&threshold=0.95abc", {result("alpha", full), result("gamma", full)}},
      {"q=a&threshold=" + full, {result("alpha", full), result("gamma", full)}},
      {"q=a&threshold=1.21", {}},
      {"q=a&threshold=nan", {}},
      {"q=a&threshold=inf", {}},
      {"q=a&threshold=-inf",
       {result("alpha", full), result("gamma", full), result("delta", "0.9")}},
      // Nothing matches: only a threshold of 0 or less passes, equal scores
      // keep index order.
      {"q=zzzz", {}},
      {"q=zzzz&threshold=0", {result("ab", "0"), result("alpha", "0"), result("delta", "0")}},
  };
  Server s(scoringFixture());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const HttpResponse r = s.get("/memories/similar?" + c.query);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, list(c.want));
  }
}

// An empty q counts as missing, and parameter names are case-sensitive, so Q does not stand in for
// q.
TEST(SimilarE2E, JournalsEveryLookupAndRejectsBadRequests) {
  Server s(scoringFixture());
  const struct {
    std::string method;
    std::string target;
    int status;
    std::string message;
  } errors[] = {
      {"GET", "/memories/similar", 400, "Query parameter 'q' required"},
      {"GET", "/memories/similar?q=&threshold=0", 400, "Query parameter 'q' required"},
      {"GET", "/memories/similar?Q=a", 400, "Query parameter 'q' required"},
      {"POST", "/memories/similar?q=a", 405, "Method not allowed"},
  };
  for (const auto& c : errors) {
    SCOPED_TRACE(c.method + " " + c.target);
    const HttpResponse r = s.request(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.message + "\n");
  }
  // Checked before the first good lookup, since that one creates entries.
  EXPECT_FALSE(fileExists(s.path("journal/journal.log")));

  // The query is journaled as received, untrimmed, even when nothing is found.
  EXPECT_EQ(s.get("/memories/similar?q=+no+such+thing&threshold=5").body, "[]\n");
  EXPECT_EQ(s.get("/memories/similar?q=alpha").status, 200);
  expectJournal(s, {{"similar", " no such thing", "Checked for similar memories"},
                    {"similar", "alpha", "Checked for similar memories"}});
}

TEST(SimilarE2E, SeesCreatedAndDeletedMemories) {
  Server s;
  ASSERT_EQ(s.get("/memories/similar?q=project-alpha").body, "[]\n");
  ASSERT_EQ(
      s.post("/memories/create", R"({"name":"project-alpha","description":"Tracking"})").status,
      201);
  // Waits until the index on disk holds the new memory, so this test does not depend on how fast
  // the build is.
  ASSERT_TRUE(s.waitForFile("index.json", [](const std::string& t) {
    return t.find("project-alpha") != std::string::npos;
  }));
  // The score is 0.5 for the name and 0.4 for both query words; the description does not match and
  // adds nothing.
  EXPECT_EQ(s.get("/memories/similar?q=project-alpha").body,
            R"([{"name":"project-alpha","description":"Tracking","summary":"","score":0.9}])"
            "\n");

  ASSERT_EQ(s.del("/memories/project-alpha").status, 200);
  ASSERT_TRUE(s.waitForFile("index.json", [](const std::string& t) { return t == "[]"; }));
  EXPECT_EQ(s.get("/memories/similar?q=project-alpha").body, "[]\n");
}

// The names a similar lookup lists, in order.
std::vector<std::string> similarNames(Server& s, const std::string& q) {
  const HttpResponse r = s.get("/memories/similar?q=" + q);
  EXPECT_EQ(r.status, 200);
  std::vector<std::string> names;
  const std::string key = R"("name":")";
  // Each step moves past the key it has found, so the loop goes forward and ends. A name is read
  // up to the next quote, which is enough for the plain names used here.
  for (size_t at = r.body.find(key); at != std::string::npos; at = r.body.find(key, at)) {
    at += key.size();
    names.push_back(r.body.substr(at, r.body.find('"', at) - at));
  }
  return names;
}

// What the service itself writes is seen by the very next lookup, without
// waiting for the background build.
TEST(SimilarE2E, FreshAfterEveryWriteOfTheService) {
  Server s;
  using Names = std::vector<std::string>;
  // Several rounds with new names, so that lookups also fall into the time when a build started by
  // an earlier write may still be running.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const std::string name = "zebra" + std::to_string(round);
    ASSERT_EQ(
        s.post("/memories/create", R"({"name":")" + name + R"(","description":"Stripes"})").status,
        201);
    EXPECT_EQ(similarNames(s, name), Names{name});
    // The save_as field makes autolog write a memory of that name, a second way of writing besides
    // create. The round number is joined in between the two raw strings.
    ASSERT_EQ(s.post("/memories/autolog", R"({"task":"Shave","result":"done","save_as":"yak)" +
                                              std::to_string(round) + R"("})")
                  .status,
              200);
    EXPECT_EQ(similarNames(s, "yak" + std::to_string(round)), Names{"yak" + std::to_string(round)});
    // A deletion has to show at once as well: the lookup must not bring back a memory that is
    // gone.
    ASSERT_EQ(s.del("/memories/" + name).status, 200);
    EXPECT_EQ(similarNames(s, name), Names{});
    ASSERT_EQ(s.del("/memories/yak" + std::to_string(round)).status, 200);
    EXPECT_EQ(similarNames(s, "yak" + std::to_string(round)), Names{});
  }
}

}  // namespace
}  // namespace e2e
