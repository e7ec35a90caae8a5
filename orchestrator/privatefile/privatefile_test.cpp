// The server's own files: modes, whole-or-nothing replacement, and the
// error texts callers wrap.
#include "privatefile/privatefile.h"
#include "testing/peer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace kuv::privatefile {
namespace {

namespace fs = std::filesystem;

// Runs the private file functions against a real file system, inside a fresh temporary folder that
// is made before and removed after every test using this fixture. Those tests build their paths
// with `At`, then check both the returned value or exact error text and what is left on disk,
// through `ModeOf` and `Names`. Because the folder starts empty, a test can compare the whole
// listing and so notice a stray temporary file. The path and random digit tests at the end need no
// folder and stand outside the fixture.
class PrivateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kuv-privatefile-XXXXXX").string();
    // `mkdtemp` overwrites the X's in place, so it needs a writable string, and `dir` is set only
    // once the folder exists.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    // With an error code passed, `remove_all` reports failure instead of throwing, so a failed
    // cleanup does not fail the test.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string At(std::string_view name) const { return dir + "/" + std::string(name); }
  static mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type bits but keeps the set-id and sticky bits, so a comparison with
    // 0600 is exact.
    return st.st_mode & 07777;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // Directory iteration has no defined order; sorting makes the list comparable.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir;
};

TEST_F(PrivateFileTest, WritesAreOwnerOnlyAndReadBack) {
  // A missing file is a success holding an empty optional, so `value()` here yields `nullopt`
  // rather than an error.
  EXPECT_EQ(ReadIfExists(At("absent")).value(), std::nullopt);
  EXPECT_FALSE(PathExists(At("absent")));

  ASSERT_TRUE(WriteReplacing(At("key"), "first").has_value());
  ASSERT_TRUE(WriteReplacing(At("key"), "second").has_value());
  EXPECT_EQ(ReadIfExists(At("key")).value(), "second");
  EXPECT_EQ(ModeOf(At("key")), 0600u);
  EXPECT_EQ(Names(), std::vector<std::string>{"key"}) << "no temporary file is left beside it";

  ASSERT_TRUE(WriteInPlace(At("port"), "12345").has_value());
  // Two bytes over five: without the truncation the file would read "99345".
  ASSERT_TRUE(WriteInPlace(At("port"), "99").has_value());
  EXPECT_EQ(ReadIfExists(At("port")).value(), "99") << "the longer content is cut";
  EXPECT_EQ(ModeOf(At("port")), 0600u);

  auto fd = OpenAppending(At("log"));
  ASSERT_TRUE(fd.has_value()) << fd.error().Message();
  ASSERT_EQ(::write(*fd, "a\n", 2), 2);
  ::close(*fd);
  // The second open must neither truncate nor start at offset 0, or the first line would be lost.
  fd = OpenAppending(At("log"));
  ASSERT_TRUE(fd.has_value());
  ASSERT_EQ(::write(*fd, "b\n", 2), 2);
  ::close(*fd);
  EXPECT_EQ(ReadIfExists(At("log")).value(), "a\nb\n");
  EXPECT_EQ(ModeOf(At("log")), 0600u);

  // 100000 bytes fill the 4096-byte read buffer 24 times and leave 1696 over, so the loop in
  // `ReadIfExists` has to join many pieces.
  const std::string big(100000, 'x');
  ASSERT_TRUE(WriteReplacing(At("big"), big).has_value());
  EXPECT_EQ(ReadIfExists(At("big")).value(), big) << "more than one read's worth";
}

TEST_F(PrivateFileTest, FailuresNameTheOperationAndThePath) {
  fs::create_directory(At("folder"));
  // A folder can be opened for reading, so the error comes from the later `read` step. This relies
  // on a umask that denies group and others write access; otherwise `NotPrivate` would refuse the
  // folder first.
  auto read = ReadIfExists(At("folder"));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().Message(), "read " + At("folder") + ": is a directory");

  auto replaced = WriteReplacing(At("missing/key"), "x");
  ASSERT_FALSE(replaced.has_value());
  // The temporary name ends in random digits, so only the text before and after them can be
  // checked.
  EXPECT_TRUE(replaced.error().Message().starts_with("open " + At("missing/key") + ".tmp-"))
      << replaced.error().Message();
  EXPECT_TRUE(replaced.error().Message().ends_with(": no such file or directory")) << replaced.error().Message();

  // The temporary file is written and synced beside the folder before the rename fails, so this
  // covers the cleanup at the last step; the message names the target, not the temporary file.
  auto over_folder = WriteReplacing(At("folder"), "x");
  ASSERT_FALSE(over_folder.has_value());
  EXPECT_EQ(over_folder.error().Message(), "rename " + At("folder") + ": is a directory");
  EXPECT_EQ(Names(), std::vector<std::string>{"folder"}) << "the temporary file is removed";

  auto in_place = WriteInPlace(At("missing/port"), "1");
  ASSERT_FALSE(in_place.has_value());
  EXPECT_EQ(in_place.error().Message(), "open " + At("missing/port") + ": no such file or directory");

  auto log = OpenAppending(At("missing/log"));
  ASSERT_FALSE(log.has_value());
  EXPECT_EQ(log.error().Message(), "open " + At("missing/log") + ": no such file or directory");
}

TEST_F(PrivateFileTest, FoldersAreMadeOwnerOnlyAndExistingOnesKept) {
  ASSERT_EQ(::mkdir(At("shared").c_str(), 0755), 0);
  // `mkdir` is subject to the umask, `chmod` is not, so this fixes the mode exactly.
  ASSERT_EQ(::chmod(At("shared").c_str(), 0755), 0);
  ASSERT_TRUE(MakePrivateFolder(At("shared/a/b")).has_value());
  EXPECT_EQ(ModeOf(At("shared")), 0755u) << "an existing folder keeps its mode";
  EXPECT_EQ(ModeOf(At("shared/a")), 0700u);
  EXPECT_EQ(ModeOf(At("shared/a/b")), 0700u);
  ASSERT_TRUE(MakePrivateFolder(At("shared/a/b")).has_value()) << "again: nothing to do";

  ASSERT_TRUE(WriteInPlace(At("file"), "").has_value());
  // Here `mkdir` reports that the path exists, which is tolerated, and the later `S_ISDIR` check
  // produces the error. For "file/sub" the system call itself fails.
  auto onto_file = MakePrivateFolder(At("file"));
  ASSERT_FALSE(onto_file.has_value());
  EXPECT_EQ(onto_file.error().Message(), "mkdir " + At("file") + ": not a directory");
  auto under_file = MakePrivateFolder(At("file/sub"));
  ASSERT_FALSE(under_file.has_value());
  EXPECT_EQ(under_file.error().Message(), "mkdir " + At("file/sub") + ": not a directory");
}

// Nothing another user could have put in place is read, written through
// or followed, and a refused file is left exactly as it was.
TEST_F(PrivateFileTest, RefusesWhatOthersCouldHavePlanted) {
  const std::string target = At("target");
  ASSERT_TRUE(WriteInPlace(target, "precious").has_value());
  fs::create_symlink(target, At("link"));
  // Creating a file through a dangling link would make its target, hence the check below that
  // "nowhere" still does not exist.
  fs::create_symlink(At("nowhere"), At("dangling"));
  ASSERT_TRUE(WriteInPlace(At("open"), "planted").has_value());
  ASSERT_EQ(::chmod(At("open").c_str(), 0666), 0);
  for (const char* name : {"link", "dangling"}) {
    const std::string want = At(name) + " is a symbolic link; refusing to follow it";
    auto read = ReadIfExists(At(name));
    ASSERT_FALSE(read.has_value()) << name;
    EXPECT_EQ(read.error().Message(), want);
    auto written = WriteInPlace(At(name), "overwritten");
    ASSERT_FALSE(written.has_value()) << name;
    EXPECT_EQ(written.error().Message(), want);
    auto appended = OpenAppending(At(name));
    ASSERT_FALSE(appended.has_value()) << name;
    EXPECT_EQ(appended.error().Message(), want);
    auto lock = Lock::Take(At(name));
    ASSERT_FALSE(lock.has_value()) << name;
    EXPECT_EQ(lock.error().Message(), want);
  }
  EXPECT_EQ(ReadIfExists(target).value(), "precious");
  EXPECT_FALSE(fs::exists(At("nowhere")));

  const std::string open_to_all = At("open") + " may be changed by other users (mode 0666); refusing to use it";
  auto read = ReadIfExists(At("open"));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().Message(), open_to_all);
  auto written = WriteInPlace(At("open"), "x");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().Message(), open_to_all);
  // For files only the others' write bit counts: 0666 & 002 is nonzero and refused, 0660 & 002 is
  // zero and accepted. Reading "planted" back also shows that the refused write did not truncate.
  ASSERT_EQ(::chmod(At("open").c_str(), 0660), 0);
  EXPECT_EQ(ReadIfExists(At("open")).value(), "planted") << "a refused file is not cut short; its group may write";

  ASSERT_EQ(::mkdir(At("shared").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(At("shared").c_str(), 0777), 0);
  auto folder = MakePrivateFolder(At("shared"));
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().Message(), At("shared") + " may be changed by other users (mode 0777); refusing to use it");
  // Folders are tested against 022, so 0770 leaves 020 and is refused, although the same group bit
  // is allowed on a file.
  ASSERT_EQ(::chmod(At("shared").c_str(), 0770), 0);
  EXPECT_FALSE(MakePrivateFolder(At("shared")).has_value()) << "writable by its group";
}

// Only root can give a file away; elsewhere this part is skipped.
TEST_F(PrivateFileTest, RefusesWhatAnotherUserOwns) {
  if (::geteuid() != 0) KUV_PEER_MISSING() << "needs root to give files to another user";
  constexpr uid_t kNobody = 65534;
  ASSERT_TRUE(WriteInPlace(At("key"), "theirs").has_value());
  ASSERT_EQ(::chown(At("key").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::mkdir(At("folder").c_str(), 0700), 0);
  ASSERT_EQ(::chown(At("folder").c_str(), kNobody, kNobody), 0);
  // Root can open the file whatever its owner, and its mode is 0600, so only the owner comparison
  // in `NotPrivate` can refuse it.
  auto read = ReadIfExists(At("key"));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().Message(), At("key") + " belongs to another user (uid 65534); refusing to use it");
  EXPECT_FALSE(WriteInPlace(At("key"), "mine").has_value());
  auto folder = MakePrivateFolder(At("folder"));
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().Message(), At("folder") + " belongs to another user (uid 65534); refusing to use it");
}

TEST_F(PrivateFileTest, ALockHasOneHolderAtATime) {
  auto first = Lock::Take(At("lock"));
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(ModeOf(At("lock")), 0600u);
  // `flock` locks belong to the open file description, so a second open conflicts even within one
  // process and no child process is needed.
  auto second = Lock::Take(At("lock"));
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(base::Is(second.error(), ErrLocked));
  EXPECT_EQ(second.error().Message(), "lock " + At("lock") + ": held by another process");
  {
    // The move hands over the descriptor without closing it; the lock is released when `moved` is
    // destroyed at the end of this block, while `first` is still in scope.
    Lock moved = std::move(*first);
    EXPECT_FALSE(Lock::Take(At("lock")).has_value()) << "a moved lock is still held";
  }
  EXPECT_TRUE(Lock::Take(At("lock")).has_value()) << "released with its holder";
}

// A trailing slash is not stripped: "/a/b/" splits at its last slash into "/a/b" and an empty
// name. "/top" covers the slash at index 0, where the text before it would be empty and "/" is
// returned instead.
TEST(PathParts, SplitLikeDirnameAndBasename) {
  struct Case {
    std::string path, folder, name;
  } cases[] = {
      {"/a/b/c", "/a/b", "c"}, {"/top", "/", "top"},  {"plain", ".", "plain"},
      {"rel/x", "rel", "x"},   {"/a/b/", "/a/b", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FolderOf(c.path), c.folder) << c.path;
    EXPECT_EQ(NameOf(c.path), c.name) << c.path;
  }
}

TEST(RandomHex, GivesTwoLowerCaseDigitsPerByteAndDiffers) {
  auto a = RandomHex(16), b = RandomHex(16);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
  // Two equal draws of 16 random bytes are too unlikely to matter, so equality would mean the
  // source repeats itself.
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace kuv::privatefile
