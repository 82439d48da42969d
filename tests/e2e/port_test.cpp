// Export and import through the real binary: GET /export restored into a
// fresh directory, POST /import of an export, an entity graph (memory.jsonl)
// and a tar of a Markdown folder, conflicts, dry runs, damaged and hostile
// input, and the command line (tolmere export / import / search).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/tar.h"
#include "harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using tolmere::JsonValue;

// The macro has to be a string literal, since the compiler joins it to the path. This finds the
// fixture whatever directory the test runs in.
const std::string kFixture = TOLMERE_SOURCE_DIR "/tests/e2e/fixtures/memory.jsonl";

// Text that does not parse is recorded as a failure, and an empty value is returned so that the
// caller can carry on without dereferencing nothing.
JsonValue json(const std::string& text) {
  auto v = tolmere::parseJson(text, false);
  EXPECT_TRUE(v) << text;
  return v.value_or(JsonValue{});
}

// Returns a pointer into v, or null when the key is missing. With a temporary such as json(body),
// the pointer may be used only within the same full expression.
const JsonValue* member(const JsonValue& v, const std::string& key) {
  for (const auto& [k, m] : v.members) {
    if (k == key) return &m;
  }
  return nullptr;
}

// A missing member and an empty string both give "", so a comparison with "" cannot tell them
// apart.
std::string str(const JsonValue& v, const std::string& key) {
  const JsonValue* m = member(v, key);
  return m ? m->string : "";
}

// An import report in one line: "created: a, b | renamed: c | skipped: src
// (reason)", each list sorted, empty lists left out.
std::string summary(const std::string& body) {
  const JsonValue report = json(body);
  std::string out;
  for (const char* key : {"created", "unchanged", "renamed", "replaced", "skipped"}) {
    const JsonValue* list = member(report, key);
    if (!list || list->items.empty()) continue;
    std::vector<std::string> items;
    for (const JsonValue& e : list->items) {
      // Skipped entries are shown by source and reason; the other lists are shown by the name the
      // memory ended up with, so a renamed alpha appears as alpha-2.
      items.push_back(std::string(key) == "skipped"
                          ? str(e, "source") + " (" + str(e, "reason") + ")"
                          : str(e, "name"));
    }
    // Sorting makes the expected text independent of the import order. It goes by bytes: capitals
    // come before lower-case letters, and non-ASCII names such as "Ünïcode notes" come last.
    std::sort(items.begin(), items.end());
    if (!out.empty()) out += " | ";
    out += std::string(key) + ": ";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  }
  return out;
}

// Percent-encodes a name for use as one URL segment, byte by byte: a space becomes %20 and Ü, two
// bytes in UTF-8, becomes %C3%9C.
std::string encode(const std::string& s) {
  std::string out;
  // The unsigned type matters: a negative char is not a valid argument to isalnum, and %02X would
  // print it as eight digits, too many for buf.
  for (const unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out.push_back(static_cast<char>(c));
    } else {
      // Room for the percent sign, two hex digits and the terminating zero.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// Builds the body for POST /memories/create. The writer fills out through the reference it was
// given, which is why out can be returned at the end.
std::string createBody(const std::string& name, const std::string& description,
                       const std::string& content) {
  std::string out;
  tolmere::JsonWriter w(out);
  w.beginObject();
  w.member("name", name);
  w.member("description", description);
  w.member("content", content);
  w.endObject();
  return out;
}

// Returns the exit code of a shell command, or -1 if it did not exit normally or could not be
// started. The text goes through the shell, so callers put paths in single quotes.
int sh(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Member paths in archive order, which lets a test check the order as well as the set. readTar
// returns an error text, so comparing it with "" fails the test on a damaged archive.
std::vector<std::string> tarPaths(const std::string& archive) {
  std::vector<std::string> paths;
  EXPECT_EQ(
      tolmere::readTar(archive, [&](const tolmere::TarMember& m) { paths.push_back(m.path); }), "");
  return paths;
}

// Counts journal lines holding the exact text "action":"…", without a space after the colon; a
// change in how the journal spaces its JSON would turn the counts to 0.
size_t journalCount(Server& s, const std::string& action) {
  size_t n = 0;
  for (const std::string& line : lines(readFile(s.path("journal/journal.log")))) {
    if (line.find("\"action\":\"" + action + "\"") != std::string::npos) ++n;
  }
  return n;
}

// The memory's read reply without its mod_time.
std::string readWithoutTime(Server& s, const std::string& name) {
  const HttpResponse r = s.get("/memories/" + encode(name));
  EXPECT_EQ(r.status, 200) << name;
  const JsonValue m = json(r.body);
  return str(m, "name") + "|" + str(m, "description") + "|" + str(m, "type") + "|" +
         str(m, "content");
}

// Covers a plain name, a space, non-ASCII letters, a 120-character name and a file written by
// hand. The order matters: other code picks the long name as kNames[3].
const std::vector<std::string> kNames = {"alpha", "with space", "Ünïcode notes",
                                         std::string(120, 'l'), "tagged"};

// Gives a server the memories in kNames. A failing ASSERT returns from this function alone, so the
// calling test would still go on with a partly filled server.
void fill(Server& s) {
  // Written straight to disk because its tags and project keys are not among the fields createBody
  // sends; it shows whether unknown frontmatter survives.
  writeFile(s.path("tagged.md"),
            "---\ndescription: By hand\ntags: [x, y]\nproject: p\n---\n\nhand written cats\n");
  // alpha is created twice on purpose: the second call replaces the first text and leaves an older
  // version behind, which the history export test looks for.
  ASSERT_EQ(s.post("/memories/create", createBody("alpha", "first", "old cats")).status, 201);
  ASSERT_EQ(s.post("/memories/create", createBody("alpha", "first", "cats and dogs")).status, 201);
  ASSERT_EQ(s.post("/memories/create", createBody("with space", "spaced", "cat food")).status, 201);
  ASSERT_EQ(s.post("/memories/create", createBody("Ünïcode notes", "ü", "Käse")).status, 201);
  ASSERT_EQ(s.post("/memories/create", createBody(kNames[3], "long", "long cats")).status, 201);
}

TEST(PortE2E, ExportRestoredIntoAFreshDirectoryServesTheSameReplies) {
  Server a;
  fill(a);
  const HttpResponse r = a.get("/export");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/x-tar");
  EXPECT_EQ(r.header("Content-Disposition"),
            "attachment; filename=\"tolmere-export-" + today() + ".tar\"");
  // SOUL.md comes first, out of sequence; the rest follow in byte order, so README.md precedes
  // alpha.md and the name starting with Ü is last.
  const std::vector<std::string> want = {"SOUL.md",         "README.md", "alpha.md",
                                         kNames[3] + ".md", "tagged.md", "with space.md",
                                         "Ünïcode notes.md"};
  EXPECT_EQ(tarPaths(r.body), want);
  // One entry for the whole export, not one per file.
  EXPECT_EQ(journalCount(a, "export"), 1u);

  // Extracted by GNU tar, as a person restoring a backup would.
  const std::string tmp = makeTempDir();
  writeFile(tmp + "/export.tar", r.body);
  ServerOptions opts;
  // The ASSERT inside the lambda leaves only the lambda; if tar fails, the test still goes on to
  // start b.
  opts.prepare = [&](const std::string& dir) {
    ASSERT_EQ(sh("tar -xf '" + tmp + "/export.tar' -C '" + dir + "'"), 0);
  };
  Server b(opts);
  // Whole bodies are compared, and memory replies include mod_time, so these match only if the
  // archive carries the modification times and extraction restores them.
  std::vector<std::string> targets = {
      "/memories", "/memories/search?q=cat", "/memories/search?q=cats+food&match=words",
      "/soul",     "/memories/index",        "/memories?fields=summary"};
  for (const std::string& name : kNames) targets.push_back("/memories/" + encode(name));
  for (const std::string& t : targets) {
    SCOPED_TRACE(t);
    const HttpResponse ra = a.get(t);
    EXPECT_EQ(ra.status, 200);
    EXPECT_EQ(b.get(t).body, ra.body);
  }
  // Compared as raw files because a reply does not show whether the tags and project lines came
  // through.
  EXPECT_EQ(readFile(b.path("tagged.md")), readFile(a.path("tagged.md")));

  // The same archive through POST /import into another fresh directory.
  Server c;
  // c was seeded with its own README and SOUL, identical to those in the archive, which is why
  // these two are reported as unchanged and not as conflicts.
  const HttpResponse imported = c.post("/import", r.body);
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(str(json(imported.body), "format"), "export");
  EXPECT_EQ(summary(imported.body), "created: alpha, " + kNames[3] +
                                        ", tagged, with space, Ünïcode notes | "
                                        "unchanged: README, SOUL");
  for (const std::string& name : kNames)
    EXPECT_EQ(readWithoutTime(c, name), readWithoutTime(a, name));
  // The five created memories are journaled; the two unchanged ones are not.
  EXPECT_EQ(journalCount(c, "import"), 5u);
  removeTree(tmp);
}

TEST(PortE2E, ExportAddsVersionsAndJournalOnRequest) {
  Server s;
  fill(s);
  struct Case {
    std::string query;
    bool history;
    bool journal;
  };
  // The four combinations show that the two switches act independently and that both are off by
  // default.
  for (const Case& c : std::vector<Case>{{"", false, false},
                                         {"?history=1", true, false},
                                         {"?journal=1", false, true},
                                         {"?history=1&journal=1", true, true}}) {
    SCOPED_TRACE(c.query);
    const HttpResponse r = s.get("/export" + c.query);
    ASSERT_EQ(r.status, 200);
    const std::vector<std::string> paths = tarPaths(r.body);
    // A prefix test, because the file names of the versions below .history/alpha.md/ are not known
    // here.
    auto has = [&](const std::string& prefix) {
      return std::any_of(paths.begin(), paths.end(),
                         [&](const std::string& p) { return p.starts_with(prefix); });
    };
    EXPECT_EQ(has(".history/alpha.md/"), c.history);
    EXPECT_EQ(has("journal/journal.log"), c.journal);
    EXPECT_EQ(has("journal/" + today() + ".md"), c.journal);
    // The index must stay out of the archive whichever switches are set.
    EXPECT_FALSE(has("index.json"));
  }
}

TEST(PortE2E, EntityGraphBecomesOneMemoryPerEntity) {
  Server s;
  const std::string body = readFile(kFixture) + "not json\n{\"type\":\"note\"}\n";
  const HttpResponse r = s.post("/import", body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(str(json(r.body), "format"), "jsonl");
  EXPECT_EQ(summary(r.body),
            "created: Anthropic, John_Smith, Rust-C++ interop, default_user | "
            "skipped: line 8 (not a JSON object), line 9 (neither an entity nor a relation)");
  // Observations become list items, and a relation is written into the memories at both of its
  // ends: here John_Smith is the source of one and the target of the other.
  EXPECT_EQ(readFile(s.path("John_Smith.md")),
            "---\ndescription: John_Smith\ntype: person\n---\n\n# John_Smith\n\n"
            "- Speaks fluent Spanish\n- Graduated in 2019\n- Prefers morning meetings\n\n"
            "## Relations\n\n- John_Smith *works_at* Anthropic\n"
            "- default_user *is_colleague_of* John_Smith\n");
  // A slash cannot be part of a file name, so the memory is called "Rust-C++ interop", while the
  // description, heading and relation keep the original spelling. With no observations, the
  // relations follow the heading directly.
  EXPECT_EQ(readWithoutTime(s, "Rust-C++ interop"),
            "Rust-C++ interop|Rust/C++ interop|topic|# Rust/C++ interop\n\n## Relations\n\n"
            "- default_user *is_interested_in* Rust/C++ interop");
  // One entry per memory created; the two skipped lines add none.
  EXPECT_EQ(journalCount(s, "import"), 4u);
  const HttpResponse found = s.get("/memories/search?q=spanish");
  EXPECT_NE(found.body.find("\"name\":\"John_Smith\""), std::string::npos);
  // A second import finds everything in place.
  EXPECT_EQ(summary(s.post("/import?format=jsonl", readFile(kFixture)).body),
            "unchanged: Anthropic, John_Smith, Rust-C++ interop, default_user");
  // Still 4: finding a memory unchanged writes no journal entry.
  EXPECT_EQ(journalCount(s, "import"), 4u);
}

TEST(PortE2E, VaultNotesKeepTagsAndGetDescriptions) {
  const std::string tmp = makeTempDir();
  const std::string v = tmp + "/vault";
  // With the leading "./" the note's path is 130 bytes long, more than the 100 bytes of a tar
  // header's name field, so tar has to store it by other means and the import has to understand
  // that.
  const std::string deep = "Deep/" + std::string(110, 'd');
  for (const char* d : {"Travel", "Inbox", ".obsidian", deep.c_str()}) {
    fs::create_directories(v + "/" + std::string(d));
  }
  writeFile(v + "/Travel/Kyoto.md",
            "---\ntitle: Kyoto trip\ntags:\n  - travel\n  - \"#japan\"\naliases: [京都]\n"
            "created: 2024-03-01\n---\n\nTemples in spring.\n");
  writeFile(v + "/Inbox/quick note.md", "# Groceries\n\n- milk\n");
  writeFile(v + "/Travel/plain.md", "first line of travel\n");
  writeFile(v + "/plain.md", "\n\njust a line of text\nmore\n");
  writeFile(v + "/" + deep + "/deep note.md", "deep text\n");
  writeFile(v + "/.obsidian/workspace.md", "{}");
  writeFile(v + "/pic.png", "PNG");
  // Sorting by name fixes which of the two plain.md files comes first: Travel sorts before
  // plain.md, so the note in Travel gets the name plain and the top-level one becomes plain-2.
  ASSERT_EQ(sh("tar --sort=name -C '" + v + "' -cf '" + tmp + "/vault.tar' ."), 0);

  Server s;
  const HttpResponse r = s.post("/import", readFile(tmp + "/vault.tar"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(str(json(r.body), "format"), "vault");
  EXPECT_EQ(summary(r.body),
            "created: Kyoto, deep note, plain, quick note | renamed: plain-2 | "
            "skipped: .obsidian/workspace.md (hidden file), pic.png (not a Markdown file)");
  // The title turns into the description, the tag list is put on one line and "#japan" loses its
  // #. The other keys and the text stay as they were.
  EXPECT_EQ(readFile(s.path("Kyoto.md")),
            "---\ndescription: Kyoto trip\ntags: [travel, japan]\naliases: [京都]\n"
            "created: 2024-03-01\n---\n\nTemples in spring.\n");
  // Without a title, the description comes from the first line with text: a heading loses its #
  // mark, and the blank lines at the top of plain-2 are passed over.
  const std::vector<std::pair<std::string, std::string>> descriptions = {
      {"quick note", "Groceries"},
      {"plain", "first line of travel"},
      {"plain-2", "just a line of text"},
      {"deep note", "deep text"},
  };
  for (const auto& [name, description] : descriptions) {
    EXPECT_EQ(str(json(s.get("/memories/" + encode(name)).body), "description"), description);
  }
  removeTree(tmp);
}

TEST(PortE2E, ConflictsAreRenamedSkippedOrReplacedAndDryRunWritesNothing) {
  // alpha clashes with a memory the test creates first, while beta is new, so one body shows both
  // the conflict rule and an ordinary creation.
  const std::string body =
      "{\"type\":\"entity\",\"name\":\"alpha\",\"entityType\":\"t\",\"observations\":[\"new\"]}\n"
      "{\"type\":\"entity\",\"name\":\"beta\",\"entityType\":\"t\",\"observations\":[]}\n";
  struct Case {
    std::string query;
    std::string report;
    std::vector<std::string> files;  // memory files after the import
    size_t versions;                 // of alpha
  };
  // The empty query and on_conflict=rename expect the same result, so renaming is the default. A
  // dry run reports what a real run would do, yet alpha.md stays the only file.
  const std::vector<Case> cases = {
      {"", "created: beta | renamed: alpha-2", {"alpha-2.md", "alpha.md", "beta.md"}, 0},
      {"?on_conflict=rename",
       "created: beta | renamed: alpha-2",
       {"alpha-2.md", "alpha.md", "beta.md"},
       0},
      {"?on_conflict=skip",
       "created: beta | skipped: alpha (a different memory has this name)",
       {"alpha.md", "beta.md"},
       0},
      {"?on_conflict=replace", "created: beta | replaced: alpha", {"alpha.md", "beta.md"}, 1},
      {"?dry_run=1", "created: beta | renamed: alpha-2", {"alpha.md"}, 0},
      {"?dry_run=1&on_conflict=replace", "created: beta | replaced: alpha", {"alpha.md"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // A new server per case; otherwise beta from one import would be reported as unchanged in the
    // next.
    Server s;
    ASSERT_EQ(s.post("/memories/create", createBody("alpha", "mine", "original")).status, 201);
    const std::string before = readFile(s.path("alpha.md"));
    const HttpResponse r = s.post("/import" + c.query, body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(summary(r.body), c.report);
    const bool dry = c.query.find("dry_run") != std::string::npos;
    // The temporary from json() lives until the end of this statement, long enough for the pointer
    // from member() to be read.
    EXPECT_EQ(member(json(r.body), "dry_run")->boolean, dry);
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(s.dir())) {
      const std::string f = e.path().filename();
      // The two seeded files are left out, so the list holds just what the test and the import put
      // there.
      if (f.ends_with(".md") && f != "SOUL.md" && f != "README.md") files.push_back(f);
    }
    // Directory iteration has no defined order.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, c.files);
    const JsonValue report = json(r.body);
    // The journal must hold one entry per memory written: 2 for a rename (beta and alpha-2), 1 for
    // a skip, 0 for a dry run. The loop dereferences member() unchecked, so the report must
    // contain these three lists even when they are empty.
    size_t written = 0;
    for (const char* key : {"created", "renamed", "replaced"})
      written += member(report, key)->items.size();
    EXPECT_EQ(journalCount(s, "import"), dry ? 0 : written);
    const JsonValue versions = json(s.get("/memories/alpha?versions").body);
    // An ASSERT because the next lines read items[0].
    ASSERT_EQ(versions.items.size(), c.versions);
    // A replacement must keep the old text readable as a version. In the other cases alpha.md has
    // to be the same bytes as before the import.
    if (c.versions > 0) {
      const std::string id = str(versions.items[0], "version");
      EXPECT_EQ(str(json(s.get("/memories/alpha?version=" + id).body), "content"), "original");
    } else {
      EXPECT_EQ(readFile(s.path("alpha.md")), before);
    }
  }
}

TEST(PortE2E, HostileAndDamagedMembersAreReportedNotWritten) {
  const std::string tmp = makeTempDir();
  const std::string outside = tmp + "/outside.md";
  std::string tar;
  // The writer hands over its output in pieces, which the lambda appends to tar. tar is declared
  // first so that it outlives the writer.
  tolmere::TarWriter w([&](std::string_view p) { tar.append(p); });
  w.addFile("good.md", "# Good\n", 1700000000);
  // The second argument is the tar type flag: '0' a regular file, '1' a hard link, '2' a symbolic
  // link, '3' a character device. For links the fourth argument is the target.
  w.addRaw("../escape.md", '0', "x");
  w.addRaw("notes/../../escape2.md", '0', "x");
  w.addRaw(outside, '0', "x");
  w.addRaw("link.md", '2', "", "/etc/passwd");
  w.addRaw("hard.md", '1', "", "good.md");
  w.addRaw("dev.md", '3', "");
  w.addFile("later.md", std::string(4000, 'z'), 1);
  // The members before later.md take 4 × 1024 + 3 × 512 = 5632 bytes, the offset named in the
  // report. Its data runs from 6144 to 10144, padded to 10240; dropping 1000 bytes ends the
  // archive at 9240, inside the data. Dropping 96 or fewer would remove nothing but padding.
  const std::string cut = tar.substr(0, tar.size() - 1000);  // inside later.md

  Server s;
  // The reply is still 200: one bad member is listed as skipped and does not undo good.md, which
  // came before it.
  const HttpResponse r = s.post("/import", cut);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(summary(r.body),
            "created: good | skipped: ../escape.md (path leaves the archive's folder), " + outside +
                " (absolute path), archive (member truncated at byte 5632), dev.md (not a "
                "regular file), hard.md (link, not a regular file), link.md (link, not a regular "
                "file), notes/../../escape2.md (path leaves the archive's folder)");
  // These are the places where the files would have appeared if their paths had been followed,
  // including the absolute one. later.md must not exist even in part.
  EXPECT_FALSE(fileExists(outside));
  EXPECT_FALSE(fileExists(s.dir() + "/../escape.md"));
  EXPECT_FALSE(fileExists(s.path("link.md")));
  EXPECT_FALSE(fileExists(s.path("later.md")));
  removeTree(tmp);
}

TEST(PortE2E, BadRequestsAreRefused) {
  Server s;
  struct Case {
    std::string method, target, body;
    int status;
    std::string reply;
  };
  // The parameter cases send a body as well, and the reply names the parameter, not the body's
  // format. An empty body is refused like any unrecognised text.
  const std::vector<Case> cases = {
      {"POST", "/import?format=zip", "{}", 400, "Invalid parameter 'format'\n"},
      {"POST", "/import?on_conflict=overwrite", "{}", 400, "Invalid parameter 'on_conflict'\n"},
      {"POST", "/import?dry_run=maybe", "{}", 400, "Invalid parameter 'dry_run'\n"},
      {"POST", "/import", "hello", 400, "Unrecognised import format\n"},
      {"POST", "/import", "", 400, "Unrecognised import format\n"},
      {"GET", "/import", "", 405, "Method not allowed\n"},
      {"POST", "/export", "", 405, "Method not allowed\n"},
      {"GET", "/export?history=2", "", 400, "Invalid parameter 'history'\n"},
      {"GET", "/export?journal=x", "", 400, "Invalid parameter 'journal'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const HttpResponse r = s.request(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
  }
}

TEST(PortE2E, CommandLineTalksToTheRunningService) {
  ServerOptions opts;
  opts.env["TOLMERE_TOKEN"] = "sekret";
  Server s(opts);
  const std::string tmp = makeTempDir();
  const std::string url = "TOLMERE_URL=http://127.0.0.1:" + std::to_string(s.port());
  // The cd makes relative names such as backup.tar land in tmp, so the program's own path must not
  // be relative. Setting the variables in front of the command limits them to that one run.
  const std::string cli = "cd '" + tmp + "' && " + url + " TOLMERE_TOKEN=sekret " TOLMERE_BINARY;
  // Runs the program and returns its exit code. Both output files are overwritten by the next run,
  // so they have to be read before it. args goes to the shell as it is; a path in it needs its own
  // quotes.
  auto run = [&](const std::string& args) {
    return sh(cli + " " + args + " >'" + tmp + "/out' 2>'" + tmp + "/err'");
  };
  struct Case {
    std::string args;
    int status;
    std::string out;  // standard output, exactly ("*" : not checked)
    std::string err;  // a part of standard error
  };
  // The order counts. The dry run must leave nothing behind for the real import to create 4, the
  // searches need that import, and backup.tar must exist before it is imported. Its 6 unchanged
  // memories are those 4 plus SOUL and README. Exit code 2 stands for wrong usage, 1 for a command
  // that failed; a search without results is still 0.
  const std::vector<Case> cases = {
      {"import --dry-run '" + kFixture + "'", 0, "*", "4 created, 0 unchanged"},
      {"import '" + kFixture + "'", 0,
       "created\tname=John_Smith\tsource=John_Smith\n"
       "created\tname=Anthropic\tsource=Anthropic\n"
       "created\tname=default_user\tsource=default_user\n"
       "created\tname=Rust-C++ interop\tsource=Rust/C++ interop\n",
       "4 created, 0 unchanged, 0 renamed, 0 replaced, 0 skipped"},
      {"search fluent spanish", 0, "John_Smith\tJohn_Smith\n", ""},
      {"search zzyzx", 0, "", ""},
      {"export backup.tar", 0, "", "Wrote backup.tar"},
      {"export", 0, "", "Wrote tolmere-export-" + today() + ".tar"},
      {"import --on-conflict=skip backup.tar", 0, "*", "0 created, 6 unchanged"},
      {"frobnicate", 2, "", "unknown command frobnicate"},
      {"import", 2, "", "import needs a FILE"},
      {"import missing.tar", 1, "", "cannot read missing.tar"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(run(c.args), c.status);
    if (c.out != "*") {
      EXPECT_EQ(readFile(tmp + "/out"), c.out);
    }
    // An empty err is found in any text, so those cases do not check standard error.
    EXPECT_NE(readFile(tmp + "/err").find(c.err), std::string::npos) << readFile(tmp + "/err");
  }
  // Help that was asked for goes to standard output with code 0, unlike the usage errors above.
  EXPECT_EQ(run("--help"), 0);
  EXPECT_NE(readFile(tmp + "/out").find("tolmere export"), std::string::npos);
  EXPECT_EQ(tarPaths(readFile(tmp + "/backup.tar")).size(), 6u);
  // Two exports of the same memories must be equal byte for byte, so the time of the export may
  // not leave a trace in the archive.
  EXPECT_EQ(readFile(tmp + "/backup.tar"), readFile(tmp + "/tolmere-export-" + today() + ".tar"));

  // Without the token, and with no service at the address.
  EXPECT_EQ(sh("cd '" + tmp + "' && " + url + " TOLMERE_TOKEN= " TOLMERE_BINARY " search x 2>'" +
               tmp + "/err'"),
            1);
  EXPECT_NE(readFile(tmp + "/err").find("answered 401"), std::string::npos);
  // Stopped last, since everything above needs the service; the same command now has to report
  // that nobody answers.
  s.stop();
  EXPECT_EQ(run("search x"), 1);
  EXPECT_NE(readFile(tmp + "/err").find("no reply from the service"), std::string::npos);
  removeTree(tmp);
}

}  // namespace
}  // namespace e2e
