/*
 * Checks the file-system helpers against real files, mostly comparing exact error codes and the
 * exact set of names left behind, so a leftover temporary file fails a test as surely as wrong
 * content. A typical case prepares its files with the fixture's own helpers or raw system calls,
 * calls the function under test, and then looks at the result through the fixture again. The
 * isSettled table is the exception: it needs no disk. The fixture also pins the umask, which
 * belongs to the whole process, so it is put back after the test and expected modes don't depend
 * on the caller's shell.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace tolmere {
namespace {

namespace stdfs = std::filesystem;

// Tests compare whole error_code values, so the category must match as well as the number.
std::error_code err(int e) { return errnoError(e); }

// Each test works in its own new directory, removed afterwards.
class FsTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, which is why tmpl is a mutable string and dir_ is
    // set only after the call.
    std::string tmpl = (stdfs::temp_directory_path() / "fs_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr) << std::strerror(errno);
    dir_ = tmpl;
    // With 022 in force a file created as 0644 keeps that mode and a directory created as 0755
    // keeps its own, the values the tests below expect.
    oldMask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldMask_);
    std::error_code ignored;
    // A test that stops while dir_ is still 0555 would leave a directory whose entries can't be
    // unlinked; giving the owner full rights first lets remove_all work.
    stdfs::permissions(dir_, stdfs::perms::owner_all, stdfs::perm_options::add, ignored);
    stdfs::remove_all(dir_, ignored);
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Writes and reads files without the code under test.
  void put(const std::string& name, const std::string& data) const {
    // The unnamed stream is destroyed at the end of the statement, so the bytes are written and
    // the file closed before the caller goes on. An existing file is truncated in place and keeps
    // its mode.
    std::ofstream(path(name), std::ios::binary) << data;
  }
  // A missing file reads as an empty string, so a test that must tell the two apart also checks
  // names() or exists().
  std::string get(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Lists the top level of dir_, dot names included, so a temporary file left there shows up.
  // Sorted because directory order is unspecified.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  mode_t modeOf(const std::string& name) const {
    // stat follows links, so for a symbolic link this is the mode of its target. The mask below
    // drops the file type and keeps the permission bits.
    struct stat st {};
    EXPECT_EQ(::stat(path(name).c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  // Moves the access and modification times into the past. Call it after put, since writing the
  // file sets the modification time again.
  void setAge(const std::string& name, time_t seconds) const {
    const struct timespec t[2] = {{std::time(nullptr) - seconds, 0},
                                  {std::time(nullptr) - seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path(name).c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
  }

  std::string dir_;
  mode_t oldMask_ = 0;
};

// The freshness rule: how far a stamp's change time must lie before the
// read, by the precision of the file system's times.
TEST(FileStampTest, IsSettledPastTheTimestampGranularity) {
  // A ctimeNsec of 0 selects the 2 s margin, any other value here the 100 ms one, and the margin
  // must be exceeded, not just met. In the third row 101.06 s minus 100.95 s is 0.11 s, so it is
  // settled although the nanosecond part went down.
  const struct {
    const char* name;
    int64_t ctimeSec, ctimeNsec;
    timespec readAt;
    bool settled;
  } cases[] = {
      {"sub-second times: 100 ms past", 100, 5, {100, 100'000'006}, true},
      {"sub-second times: exactly 100 ms", 100, 5, {100, 100'000'005}, false},
      {"sub-second times: across a second", 100, 950'000'000, {101, 60'000'000}, true},
      {"sub-second times: read before the change", 100, 5, {99, 999'999'999}, false},
      {"whole seconds: 2 s past, and a little", 100, 0, {102, 1}, true},
      {"whole seconds: exactly 2 s", 100, 0, {102, 0}, false},
      {"whole seconds: 1.9 s", 100, 0, {101, 900'000'000}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The modification time stays zero in all rows, so the sub-second rows pass only if the change
    // time alone picks the margin.
    FileStamp stamp;
    stamp.ctimeSec = c.ctimeSec;
    stamp.ctimeNsec = c.ctimeNsec;
    EXPECT_EQ(isSettled(stamp, c.readAt), c.settled);
  }
}

TEST_F(FsTest, ReadFileReturnsDataAndStamp) {
  // Larger than one read buffer, with a NUL inside.
  std::string data(200000, 'x');
  // Code that took the content for a C string would stop after 100 bytes.
  data[100] = '\0';
  put("f", data);
  FileStamp stamp;
  const Result<std::string> got = readFile(path("f"), &stamp);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, data);

  struct stat st {};
  ASSERT_EQ(::stat(path("f").c_str(), &st), 0);
  EXPECT_EQ(stamp.inode, st.st_ino);
  EXPECT_EQ(stamp.device, st.st_dev);
  EXPECT_EQ(stamp.size, 200000);
  EXPECT_EQ(stamp.mtimeSec, st.st_mtim.tv_sec);
  EXPECT_EQ(stamp.mtimeNsec, st.st_mtim.tv_nsec);

  // These functions return an error_code, which is true on failure, so ASSERT_FALSE here means
  // success. The new file differs in size (5 against 200000) and in inode, since it existed beside
  // the old one before the rename.
  ASSERT_FALSE(replaceFile(path("f"), "other"));
  FileStamp after;
  ASSERT_TRUE(readFile(path("f"), &after));
  EXPECT_NE(after, stamp);

  EXPECT_EQ(readFile(path("missing")).error(), err(ENOENT));
}

TEST_F(FsTest, ReadFileRefusesWhatIsNotAFile) {
  // A FIFO without a writer would block a plain open forever; a device
  // could be read forever.
  ASSERT_EQ(::mkfifo(path("pipe.md").c_str(), 0644), 0);
  // The link itself is harmless; the refusal must come from the device it leads to.
  ASSERT_EQ(::symlink("/dev/zero", path("zero.md").c_str()), 0);
  ASSERT_EQ(::mkdir(path("dir.md").c_str(), 0755), 0);
  EXPECT_EQ(readFile(path("pipe.md")).error(), err(EINVAL));
  EXPECT_EQ(readFile(path("zero.md")).error(), err(EINVAL));
  EXPECT_EQ(readFile(path("dir.md")).error(), err(EISDIR));
}

// The two-step replace changes nothing until the commit, and leaves no
// temporary file behind whichever way it ends.
TEST_F(FsTest, PreparedReplaceTakesEffectOnlyOnCommit) {
  auto names = [this] {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  };
  put("f", "old");
  // 0600 differs from the 0644 of a new file, so the mode check after the commit shows that the
  // old mode was carried over.
  ASSERT_EQ(::chmod(path("f").c_str(), 0600), 0);
  const Result<PendingReplace> p = prepareReplace(path("f"), "new");
  ASSERT_TRUE(p);
  EXPECT_EQ(get("f"), "old");
  // The target and its temporary file, which must share a directory for the rename to be atomic.
  EXPECT_EQ(names().size(), 2u);
  ASSERT_FALSE(commitReplace(*p));
  EXPECT_EQ(get("f"), "new");
  EXPECT_EQ(modeOf("f"), 0600u);
  EXPECT_EQ(names(), std::vector<std::string>{"f"});

  const Result<PendingReplace> dropped = prepareReplace(path("f"), "dropped");
  ASSERT_TRUE(dropped);
  discardReplace(*dropped);
  EXPECT_EQ(get("f"), "new");
  EXPECT_EQ(names(), std::vector<std::string>{"f"});

  // The target's directory vanished before the commit: the rename fails.
  const Result<PendingReplace> lost = prepareReplace(path("sub/g"), "x");
  // Preparing already fails when the parent directory is missing: it is not created.
  EXPECT_EQ(lost.error(), err(ENOENT));
  ASSERT_EQ(::mkdir(path("sub").c_str(), 0755), 0);
  const Result<PendingReplace> gone = prepareReplace(path("sub/g"), "x");
  ASSERT_TRUE(gone);
  ASSERT_EQ(::rename(path("sub").c_str(), path("moved").c_str()), 0);
  // Moving sub took the temporary file along, so its path is rebuilt: cutting the "<dir_>/sub"
  // part off gone->temp leaves "/<temporary name>", which is put behind "<dir_>/moved". The source
  // of the rename therefore exists, and ENOENT comes from the target's missing directory.
  EXPECT_EQ(commitReplace(PendingReplace{path("moved") + gone->temp.substr(path("sub").size()),
                                         path("sub/g")}),
            err(ENOENT));
  EXPECT_EQ(names(), (std::vector<std::string>{"f", "moved"}));
  // The failed commit removed the temporary file at its new place.
  EXPECT_TRUE(stdfs::is_empty(path("moved")));
}

TEST_F(FsTest, ReplaceFileKeepsMode) {
  for (const mode_t mode : {0600, 0751}) {
    SCOPED_TRACE(testing::Message() << std::oct << mode);
    put("f", "old");
    ASSERT_EQ(::chmod(path("f").c_str(), mode), 0);
    ASSERT_FALSE(replaceFile(path("f"), "new"));
    EXPECT_EQ(get("f"), "new");
    EXPECT_EQ(modeOf("f"), mode);
  }
}

TEST_F(FsTest, ReplaceFileCreatesWithDefaultMode) {
  ASSERT_FALSE(replaceFile(path("n.md"), "data"));
  EXPECT_EQ(get("n.md"), "data");
  EXPECT_EQ(modeOf("n.md"), 0644u);
  EXPECT_EQ(names(), std::vector<std::string>{"n.md"});
}

TEST_F(FsTest, ReplaceFileWritesThroughSymlinks) {
  // link2 -> link1 -> sub/real, with relative targets resolved per link.
  ASSERT_TRUE(stdfs::create_directory(path("sub")));
  put("sub/real", "old");
  ASSERT_EQ(::symlink("sub/real", path("link1").c_str()), 0);
  ASSERT_EQ(::symlink("link1", path("link2").c_str()), 0);
  ASSERT_EQ(::symlink("gone", path("dangling").c_str()), 0);

  ASSERT_FALSE(replaceFile(path("link2"), "new"));
  EXPECT_EQ(get("sub/real"), "new");
  EXPECT_TRUE(stdfs::is_symlink(path("link1")));
  EXPECT_TRUE(stdfs::is_symlink(path("link2")));
  EXPECT_EQ(stdfs::read_symlink(path("link2")), "link1");

  // A link to nothing is followed too: the file it names is created and the link stays.
  ASSERT_FALSE(replaceFile(path("dangling"), "fresh"));
  EXPECT_TRUE(stdfs::is_symlink(path("dangling")));
  EXPECT_EQ(get("gone"), "fresh");
  EXPECT_EQ(names(), (std::vector<std::string>{"dangling", "gone", "link1", "link2", "sub"}));
  EXPECT_EQ(stdfs::directory_iterator(path("sub"))->path().filename(), "real");
}

TEST_F(FsTest, ReplaceFileFailureKeepsOldFile) {
  put("f", "old");
  // The child may write only 4 bytes to any file, so the temporary cannot
  // be filled; SIGXFSZ is ignored so that write() fails with EFBIG instead.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The limit holds for the whole process, so it is set in a child. _exit ends the child without
  // running the parent's test teardown or exit handlers; its status is 0 for the expected EFBIG, 1
  // for another result and 2 if the limit could not be set.
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit lim = {4, 4};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(2);
    ::_exit(replaceFile(path("f"), std::string(100, 'n')) == err(EFBIG) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The exit status has a meaning only after a normal exit, not when a signal killed the child.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(get("f"), "old");
  EXPECT_EQ(names(), std::vector<std::string>{"f"});
}

TEST_F(FsTest, ReplaceFileInReadOnlyDirectoryFails) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  put("f", "old");
  // The file f stays writable; what is denied is creating a new entry beside it, which an atomic
  // replace needs.
  ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
  EXPECT_EQ(replaceFile(path("f"), "new"), err(EACCES));
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  EXPECT_EQ(get("f"), "old");
  EXPECT_EQ(names(), std::vector<std::string>{"f"});
}

TEST_F(FsTest, NulInPathIsInvalid) {
  put("a", "keep");
  put(std::string(kTempPrefix) + "old", "");
  setAge(std::string(kTempPrefix) + "old", 3600);
  // The explicit length 3 keeps the NUL and the 'b'; without it the string would end at "a". Cut
  // at the NUL, the path names the existing file a, so a helper that missed the check would act on
  // that file.
  const std::string bad = path(std::string("a\0b", 3));
  struct Case {
    const char* name;
    // Wrapping the calls lets functions that return a Result and functions that return an
    // error_code share one table.
    std::function<std::error_code()> call;
  };
  const Case cases[] = {
      {"readFile", [&] { return readFile(bad).error(); }},
      {"replaceFile", [&] { return replaceFile(bad, "x"); }},
      {"createFileExclusive", [&] { return createFileExclusive(bad, "x"); }},
      {"listMarkdownFiles", [&] { return listMarkdownFiles(dir_ + '\0').error(); }},
      {"makeDirectories", [&] { return makeDirectories(bad); }},
      {"statPath", [&] { return statPath(bad); }},
      {"removePath", [&] { return removePath(bad); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), err(EINVAL));
  }
  // Returns nothing, so only its effect on the directory can be checked.
  removeStaleTempFiles(dir_ + '\0');
  // Nothing acted on the path cut short at the NUL.
  EXPECT_EQ(get("a"), "keep");
  EXPECT_EQ(names(), (std::vector<std::string>{std::string(kTempPrefix) + "old", "a"}));
}

TEST_F(FsTest, CreateFileExclusive) {
  ASSERT_FALSE(createFileExclusive(path("n.md"), "data"));
  EXPECT_EQ(get("n.md"), "data");
  EXPECT_EQ(modeOf("n.md"), 0644u);

  EXPECT_EQ(createFileExclusive(path("n.md"), "other"), err(EEXIST));
  EXPECT_EQ(get("n.md"), "data");
  EXPECT_EQ(names(), std::vector<std::string>{"n.md"});

  EXPECT_EQ(createFileExclusive(path("nodir/x.md"), "x"), err(ENOENT));
}

TEST_F(FsTest, ListMarkdownFiles) {
  // The last four names must be left out: the suffix is case-sensitive, needs its dot and must
  // stand at the very end.
  for (const char* name : {"b.md", "a.md", ".md", ".x.md", "Z.md", "~.md", "\xC3\xA9.md", "a.MD",
                           "md", "a.md.txt", "amd"}) {
    put(name, "");
  }
  // Names are matched without regard to type, so a directory called d.md is listed as well.
  ASSERT_TRUE(stdfs::create_directory(path("d.md")));
  const auto got = listMarkdownFiles(dir_);
  ASSERT_TRUE(got) << got.error().message();
  // Byte order: '.' < 'Z' < 'a' < '~' < 0xC3.
  EXPECT_EQ(*got, (std::vector<std::string>{".md", ".x.md", "Z.md", "a.md", "b.md", "d.md", "~.md",
                                            "\xC3\xA9.md"}));

  const auto missing = listMarkdownFiles(path("missing"));
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_TRUE(missing->empty());
}

TEST_F(FsTest, RemoveStaleTempFilesRemovesOnlyOldTemporaries) {
  const std::string prefix(kTempPrefix);
  struct Case {
    std::string name;
    time_t age;
    bool removed;
  };
  // Removal needs both the exact name form and the age. The second row has the right form but is
  // new, as a file still being written would be; in the last row the prefix is not at the start of
  // the name.
  const Case cases[] = {
      {prefix + "12-0-7f3a", 3600, true},
      {prefix + "12-3-7f3c", 0, false},
      {prefix + "12-1-7f3b.md", 3600, false},  // a memory a client named so
      {prefix + "notes.md", 3600, false},
      {prefix + "old", 3600, false},  // not a name the service makes
      {"old.md", 3600, false},
      {"x" + prefix + "12-2-1", 3600, false},
  };
  for (const Case& c : cases) {
    put(c.name, "x");
    setAge(c.name, c.age);
  }
  removeStaleTempFiles(dir_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stdfs::exists(path(c.name)), !c.removed);
  }
}

TEST_F(FsTest, RemovePath) {
  put("ro", "x");
  // Unlinking needs write permission on the directory, not on the file, so a read-only file goes
  // too.
  ASSERT_EQ(::chmod(path("ro").c_str(), 0444), 0);
  EXPECT_FALSE(removePath(path("ro")));
  EXPECT_FALSE(stdfs::exists(path("ro")));

  ASSERT_TRUE(stdfs::create_directory(path("empty")));
  EXPECT_FALSE(removePath(path("empty")));
  EXPECT_FALSE(stdfs::exists(path("empty")));

  EXPECT_EQ(removePath(path("missing")), err(ENOENT));

  ASSERT_TRUE(stdfs::create_directory(path("full")));
  put("full/f", "x");
  EXPECT_EQ(removePath(path("full")), err(ENOTEMPTY));
  EXPECT_EQ(get("full/f"), "x");
}

TEST_F(FsTest, MakeDirectories) {
  ASSERT_FALSE(makeDirectories(path("a/b/c")));
  EXPECT_TRUE(stdfs::is_directory(path("a/b/c")));
  EXPECT_EQ(modeOf("a/b"), 0755u);
  // A directory that already exists counts as success, so the call can be repeated; doubled and
  // trailing slashes are accepted as well.
  EXPECT_FALSE(makeDirectories(path("a/b/c")));
  EXPECT_FALSE(makeDirectories(path("a//b/d/")));
  EXPECT_TRUE(stdfs::is_directory(path("a/b/d")));

  put("file", "x");
  // A file in the way gives ENOTDIR whether it is the last part of the path or a parent; a bare
  // mkdir would report EEXIST for the first.
  EXPECT_EQ(makeDirectories(path("file")), err(ENOTDIR));
  EXPECT_EQ(makeDirectories(path("file/sub")), err(ENOTDIR));
}

}  // namespace
}  // namespace tolmere
