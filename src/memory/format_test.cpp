/*
 * Pins down how memory file text is read, composed, rewritten and named, and how a memory turns
 * into JSON. Tables of inputs and expected results drive the wider checks, with SCOPED_TRACE
 * naming the row that fails. These work on strings alone, while the FormatFile fixture supplies a
 * temporary directory where a real file, its stamp or an error is needed. Parser and composer are
 * also run against each other, because the fields one writes must be read back by the other.
 */
#include "memory/format.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "base/clock.h"

namespace tolmere {
namespace {

// One row of the parse table: text goes in, and the last three fields are what must come out after
// trimming. An empty description or type stands both for a missing key and for an empty value,
// since the parser reports the two alike.
struct ParseCase {
  const char* label;
  std::string text;
  std::string description;
  std::string type;
  std::string content;
};

TEST(FormatParse, Table) {
  // The length sits exactly on the scan limit: 3 + 65533 = 65536 bytes stops the scan, so a
  // description after it is not read. substr(1) gives 65535 bytes, which is still scanned, but a
  // CR before the LF counts too and brings that line back to 65536.
  const std::string longLine = "x: " + std::string(65533, 'x');  // 65536 bytes
  // The markers are found as bare "---" anywhere after the start, not as whole lines. So
  // "description: a---b" closes the frontmatter inside the value, giving description "a" and
  // content "b\n---". Only the first two markers split the text; later ones belong to the content.
  const ParseCase cases[] = {
      {"plain text", "hello", "", "", "hello"},
      {"plain text keeps spaces", "  hello \n", "", "", "  hello \n"},
      {"composed", "---\ndescription: A\ntype: user\n---\n\n  Body  ", "A", "user", "Body"},
      {"no closing marker", "---\ndescription: A\nbody", "", "", "---\ndescription: A\nbody"},
      {"marker not at start", "x\n---\ndescription: A\n---\nb", "", "",
       "x\n---\ndescription: A\n---\nb"},
      {"type spacing", "---\n   type:    user   \n---\n", "", "user", ""},
      {"type no space", "---\ntype:user\n---\n", "", "user", ""},
      {"capital key ignored", "---\nType: user\nDescription: d\n---\n", "", "", ""},
      {"space before colon", "---\ntype : user\n---\n", "", "", ""},
      {"later line wins", "---\ndescription: one\ndescription: two\n---\n", "two", "", ""},
      {"crlf", "---\r\ndescription: d\r\ntype: t\r\n---\r\nc\r\n", "d", "t", "c"},
      {"last line without lf", "---\ntype: t---c", "", "t", "c"},
      {"dashes in value", "---\ndescription: a---b\n---\n", "a", "", "b\n---"},
      {"four dashes", "----\ntype: t\n---\nc", "", "t", "c"},
      {"empty frontmatter", "------", "", "", ""},
      {"third piece keeps markers", "---\n---\na\n---\nb", "", "", "a\n---\nb"},
      {"unicode trim", "---\n\u3000description:\u00a0d\u2003\n---\u2028c\u0085", "d", "", "c"},
      {"long line stops scan", "---\ntype: t\n" + longLine + "\ndescription: d\n---\nc", "", "t",
       "c"},
      {"long line with cr stops scan",
       "---\ntype: t\n" + longLine.substr(1) + "\r\ndescription: d\n---\nc", "", "t", "c"},
      {"line just under limit", "---\n" + longLine.substr(1) + "\ndescription: d\n---\n", "d", "",
       ""},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.label);
    const Memory m = parseMemoryText("note.md", c.text);
    EXPECT_EQ(m.name, "note");
    EXPECT_EQ(m.description, c.description);
    EXPECT_EQ(m.type, c.type);
    EXPECT_EQ(m.content, c.content);
  }
}

TEST(FormatParse, Names) {
  // Only one trailing ".md" in lower case is taken off, so "notes.txt.md" keeps its inner
  // extension and ".md" leaves an empty name.
  const std::pair<const char*, const char*> cases[] = {
      {"note.md", "note"}, {"notes.txt.md", "notes.txt"}, {".md", ""}, {"x.MD", "x.MD"}};
  for (const auto& [file, name] : cases) {
    SCOPED_TRACE(file);
    EXPECT_EQ(parseMemoryText(file, "").name, name);
  }
}

// Gives each test its own new directory and removes it with everything in it afterwards, so tests
// cannot see each other's files.
class FormatFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, not a pointer to a literal, because mkdtemp replaces the X characters in
    // place with the name it chose.
    char tmpl[] = "/tmp/format_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    // Binary mode keeps line ends as given. The temporary stream closes at the end of this
    // statement, so the bytes are written out before a test opens the path.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string dir_;
};

TEST_F(FormatFile, ReadsNameFieldsAndModTime) {
  const std::string path = write("notes.txt.md", composeMemoryFile("A", "user", "  Body  "));
  struct stat st;
  // The expected time and size come from a separate stat call, so the stamp is compared with what
  // the system reports and not with the parser's own result.
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  FileStamp stamp;
  Result<Memory> m = parseMemoryFile(path, &stamp);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->name, "notes.txt");
  EXPECT_EQ(m->description, "A");
  EXPECT_EQ(m->type, "user");
  EXPECT_EQ(m->content, "Body");
  EXPECT_EQ(m->modTime, formatRfc3339(st.st_mtime));
  EXPECT_EQ(stamp.mtimeSec, st.st_mtime);
  // The size is that of the whole file, frontmatter and untrimmed spaces included: 43 bytes here,
  // although the content read back is only the 4 of "Body".
  EXPECT_EQ(stamp.size, st.st_size);
}

TEST_F(FormatFile, Errors) {
  Result<Memory> missing = parseMemoryFile(dir_ + "/absent.md");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotFound(missing.error()));

  // A directory with a memory's name exists but cannot be read as a file. Its error must not look
  // like a missing file, since callers tell the two apart with isNotFound.
  ASSERT_EQ(::mkdir((dir_ + "/x.md").c_str(), 0755), 0);
  Result<Memory> directory = parseMemoryFile(dir_ + "/x.md");
  ASSERT_FALSE(directory);
  EXPECT_FALSE(isNotFound(directory.error()));

  // The explicit length 6 keeps the NUL inside the string; without it the constructor would stop
  // there and the path would be just "a".
  Result<Memory> nul = parseMemoryFile(std::string("a\0b.md", 6));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), std::errc::invalid_argument);
}

TEST(FormatCompose, Layout) {
  EXPECT_EQ(composeMemoryFile("d", "", "c"), "---\ndescription: d\n---\n\nc");
  EXPECT_EQ(composeMemoryFile("", "t", "c\n"), "---\ntype: t\n---\n\nc\n");
  // With no fields at all, both markers and the blank line are still written.
  EXPECT_EQ(composeMemoryFile("", "", ""), "---\n---\n\n");
  EXPECT_EQ(composeMemoryFile("d", "t", "c"), "---\ndescription: d\ntype: t\n---\n\nc");
}

TEST(FormatCompose, RoundTrip) {
  // The composer writes the spaces around the content as they are and the parser trims them, so
  // fields survive the trip but outer whitespace does not.
  const Memory m = parseMemoryText("n.md", composeMemoryFile("A", "user", "  Body  "));
  EXPECT_EQ(m.description, "A");
  EXPECT_EQ(m.type, "user");
  EXPECT_EQ(m.content, "Body");
}

TEST(FormatRecompose, KeepsTheLinesItDoesNotKnow) {
  using O = std::optional<std::string_view>;
  struct Case {
    const char* name;
    std::string current;
    // Three states matter: nullopt keeps the file's lines, an empty value removes them, and any
    // other value replaces them.
    O description, type;
    std::string want;
  };
  // The uneven spaces around x in the project line would show up any trimming or reformatting of a
  // line that should be kept as it is.
  const std::string extra =
      "---\nname: plan\ndescription: old\ntags: [alpha, beta]\n"
      "type: project\nproject:  x \n---\n\n  old body\n";
  // Where a new line lands depends on what the file already has. With only tags and type present,
  // a new description goes to the top while type is replaced in place; with a description present,
  // a new type goes right below it, ahead of tags.
  const Case cases[] = {
      {"both fields replaced in place", extra, "new", "user",
       "---\nname: plan\ndescription: new\ntags: [alpha, beta]\ntype: user\nproject:  x "
       "\n---\n\nC"},
      {"an empty field is left out", extra, "", "",
       "---\nname: plan\ntags: [alpha, beta]\nproject:  x \n---\n\nC"},
      {"fields not given stay byte for byte", extra, std::nullopt, std::nullopt,
       "---\nname: plan\ndescription: old\ntags: [alpha, beta]\ntype: project\nproject:  x "
       "\n---\n\nC"},
      {"a field new to the file goes first", "---\ntags: [a]\ntype: t\n---\nbody", "d", "u",
       "---\ndescription: d\ntags: [a]\ntype: u\n---\n\nC"},
      {"a new type follows the description", "---\nname: n\ndescription: a\ntags: x\n---",
       std::nullopt, "t", "---\nname: n\ndescription: a\ntype: t\ntags: x\n---\n\nC"},
      {"no frontmatter", "just text\n", "d", "", "---\ndescription: d\n---\n\nC"},
      {"unclosed frontmatter", "---\ntags: [a]\n", "d", "t",
       "---\ndescription: d\ntype: t\n---\n\nC"},
      {"repeated field lines: the first one's place", "---\ntype: a\nx: 1\ntype: b\n---\n", "", "c",
       "---\ntype: c\nx: 1\n---\n\nC"},
      {"indented field lines are field lines", "---\n  description: a\n---\n", "b", std::nullopt,
       "---\ndescription: b\n---\n\nC"},
      {"CR LF line ends become LF; blank lines go",
       "---\r\nname: n\r\n\r\n  \r\ndescription: a\r\n---\r\nbody", "b", std::nullopt,
       "---\nname: n\ndescription: b\n---\n\nC"},
      {"a line on the opening marker's line", "---x: 1\ndescription: a\n---", "b", std::nullopt,
       "---\nx: 1\ndescription: b\n---\n\nC"},
      {"keys only begin a field line", "---\ndescriptions: many\nsubtype: s\n---", "d", "t",
       "---\ndescription: d\ntype: t\ndescriptions: many\nsubtype: s\n---\n\nC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = recomposeMemoryFile(c.current, c.description, c.type, "C");
    EXPECT_EQ(text, c.want);
    const Memory before = parseMemoryText("m.md", c.current);
    const Memory after = parseMemoryText("m.md", text);
    // A field that was given must read back as given; one that was not must read the same as
    // before the rewrite. This holds the parser and the rewriter to the same idea of what a field
    // line is.
    EXPECT_EQ(after.description, c.description ? std::string(*c.description) : before.description);
    EXPECT_EQ(after.type, c.type ? std::string(*c.type) : before.type);
    EXPECT_EQ(after.content, "C");
  }

  // After a line too long to be read for its meaning, a field line is not
  // one: it is kept as it stands, and the new field's line goes first.
  const std::string longLine(64 * 1024, 'x');
  const std::string current = "---\n" + longLine + "\ndescription: hidden\n---\n";
  EXPECT_EQ(recomposeMemoryFile(current, "d", "", "C"),
            "---\ndescription: d\n" + longLine + "\ndescription: hidden\n---\n\nC");
  // The parser stops at the same long line. If the two disagreed, a rewrite could replace a line
  // that reading never takes into account.
  EXPECT_EQ(parseMemoryText("m.md", current).description, "");
}

TEST(FormatJson, MemberOrder) {
  std::string out;
  JsonWriter w(out);
  writeMemoryJson(w, Memory{"n", "d", "t", "<c>", "2026-01-02T03:04:05Z"});
  EXPECT_EQ(out, R"({"name":"n","description":"d","type":"t","content":"\u003cc\u003e",)"
                 R"("mod_time":"2026-01-02T03:04:05Z"})");
}

TEST(FormatNormalise, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"a/b", "b.md"},
      {"b.md", "b.md"},
      {"b.MD", "b.MD.md"},
      {"dir\\x", "x.md"},
      {"a/", "a.md"},
      {"a\\/", "a.md"},
      {"///", ".md"},
      {"\\", ".md"},
      {"..", "...md"},
      {"../..", "...md"},
      {".md", ".md"},
      {"my note", "my note.md"},
      {"C:x", "x.md"},
      {"C:", ".md"},
      {"C:\\", ".md"},
      {"C:/a/b.md", "b.md"},
      {"//host/share/x", "x.md"},
      {"\\\\host\\share\\x", "x.md"},
      {"//host/share", ".md"},
      {"//host", ".md"},
      {"\u00e9:x", "\u00e9:x.md"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(normaliseMemoryName(in), want);
  }
}

}  // namespace
}  // namespace tolmere
