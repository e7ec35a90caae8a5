/*
 * Checks the gateway record, the health probe, the progress figures, the data folder and the login
 * shell's search path. Most tests run a table of cases through one function and name the failing
 * case in the message. Files go to temporary folders, the probe talks to local listeners, and
 * shell scripts written on the spot play the login shell. Tests that depend on the environment
 * change it for the whole process through a scoped guard, so they must not run beside others in
 * threads.
 */
#include "personal/core/records.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "personal/core/loginpath.h"
#include "personal/core/places.h"
#include "personal/core/testlistener.h"
#include "testing/tempdir.h"

namespace kuv::personal {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // A null `value` removes the variable for the scope.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // Puts back the earlier value, or removes the variable if there was none. Nested guards on one
  // name unwind in reverse order, so each finds the state it changed.
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; string literals do.
  const char* name_;
  // A copy, because setenv may invalidate the text getenv pointed to.
  std::optional<std::string> old_;
};

// The permission bits alone. A missing file gives 0, since `st` starts zeroed, and so fails a
// comparison with 0600.
unsigned Mode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(GatewayRecordTest, ReadsOnlyTheRecordsShape) {
  struct Case {
    const char* text;
    std::optional<GatewayRecord> want;
  };
  // The first four are accepted: either key order, extra keys, white space around, and the array
  // form. The others are refused, among them 70000, which is over the 16-bit limit of 65535, and
  // 4294967296, one more than 32 bits hold.
  const Case cases[] = {
      {R"({"port":8080,"pid":4321})", GatewayRecord{8080, 4321}},
      {R"({"pid":12,"port":8081})", GatewayRecord{8081, 12}},
      {R"( {"port":8081,"pid":12,"other":{"a":[1,2]}} )", GatewayRecord{8081, 12}},
      {"[8081, 12]", GatewayRecord{8081, 12}},
      {R"({"port":8081})", std::nullopt},
      {R"({"port":70000,"pid":1})", std::nullopt},
      {R"({"port":8081,"pid":1} x)", std::nullopt},
      {R"({"port":8081,"pid":1}{})", std::nullopt},
      {R"({"port":8081,"port":8082,"pid":1})", std::nullopt},
      {R"({"port":-1,"pid":1})", std::nullopt},
      {R"({"port":8081.5,"pid":1})", std::nullopt},
      {R"({"port":"8081","pid":1})", std::nullopt},
      {R"({"port":8081,"pid":4294967296})", std::nullopt},
      {"[8081]", std::nullopt},
      {"[8081, 12, 3]", std::nullopt},
      {"[8081, true]", std::nullopt},
      {"8081", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseGatewayRecord(c.text), c.want) << c.text;
  EXPECT_EQ(FormatGatewayRecord({8080, 4321}), R"({"port":8080,"pid":4321})");
}

TEST(GatewayRecordTest, IsWrittenForTheOwnerOnlyAndReadBack) {
  TempDir dir;
  ASSERT_TRUE(WriteGatewayRecord(dir.Path(), 77, 8099).has_value());
  EXPECT_EQ(Mode(dir / "gateway.json"), 0600u);
  // Written as pid 77, port 8099, but the record lists the port first.
  EXPECT_EQ(ReadGatewayRecord(dir.Path()), (GatewayRecord{8099, 77}));
  ::chmod((dir / "gateway.json").c_str(), 0644);
  ASSERT_TRUE(WriteGatewayRecord(dir.Path(), 78, 8099).has_value());
  EXPECT_EQ(Mode(dir / "gateway.json"), 0600u) << "a record left readable by others is narrowed again";
  // The folder does not exist and writing the record does not make it, so the error path is
  // reached.
  auto failed = WriteGatewayRecord(dir / "missing", 1, 1);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("cannot record the gateway: ")) << failed.error();
}

TEST(ProbeTest, HealthyOnlyForA200ThatNamesItsStatus) {
  struct Case {
    std::optional<std::string> reply;
    bool healthy;
    const char* why;
  };
  // Each unhealthy reply breaks one condition: the 503 has the key but no " 200", the bare 200
  // lacks the key, and the \xff reply has both but is not UTF-8.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"status\":\"ok\"}", true, "a healthy gateway"},
      {"HTTP/1.0 200 OK\r\n\r\n{\"status\":\"ok\"}", true, "HTTP/1.0"},
      {"HTTP/1.1 503 Service Unavailable\r\n\r\n{\"status\":\"database unreachable\"}", false, "503"},
      {"HTTP/1.1 200 OK\r\n\r\n", false, "a 200 without a body"},
      {"HTTP/1.1 200 OK\r\n\r\n{\"status\":\"ok\xff\"}", false, "one byte that is not UTF-8"},
      {"HTTP/2 200\r\n\r\n{\"status\":\"ok\"}", false, "not HTTP/1"},
      {"", false, "an empty reply"},
      {std::nullopt, false, "accepts and never answers"},
  };
  for (const auto& c : cases) {
    TestListener fake(c.reply);
    // The short read limit keeps the silent listener's case to about 300 ms.
    EXPECT_EQ(ProbeHealth(fake.Port(), {std::chrono::milliseconds(500), std::chrono::milliseconds(300)}), c.healthy)
        << c.why;
  }
  // Nothing listening: a closed port of a listener that is gone.
  uint16_t closed = 0;
  {
    TestListener gone(std::string{});
    closed = gone.Port();
  }
  EXPECT_FALSE(ProbeHealth(closed));
}

TEST(ProbeTest, Utf8Validation) {
  EXPECT_TRUE(ValidUtf8("plain ascii"));
  // Holds sequences of two, three and four bytes.
  EXPECT_TRUE(ValidUtf8("gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80"));
  // In order: a byte that begins nothing, two sequences cut short, an overlong "/", the surrogate
  // U+D800, and 0x110000, just past the last code point.
  for (const char* bad : {"\xff", "\xc3", "\xe2\x82", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
    EXPECT_FALSE(ValidUtf8(bad)) << ::testing::PrintToString(std::string(bad));
  }
}

TEST(ProgressTest, FromTheLogAndTheMigrationCount) {
  std::string ok108;
  for (int i = 0; i < 108; ++i) ok108 += "OK   00001_x.sql (1ms)\n";
  // All lines are equally long, so half the text is exactly 54 whole lines.
  std::string ok54 = ok108.substr(0, ok108.size() / 2);
  struct Case {
    std::optional<std::string> log;
    std::optional<std::string> count;
    Progress want;
  };
  // With a total of 108, one line gives 70 / 108 + 15 = 15.6, cut to 15. A count that is missing,
  // "0" or "many" makes the total the 54 lines found, hence 85. In the last case the listening
  // line wins over the migration lines before it.
  const Case cases[] = {
      {std::nullopt, "108", {5, "Starting the database"}},
      {"", "108", {8, "Starting the database"}},
      {"starting\n", std::nullopt, {8, "Starting the database"}},
      {"running migrations\n", "108", {12, "Preparing the database"}},
      {ok108, "108\n", {85, "Preparing the database (108 of 108)"}},
      {ok54, "108", {50, "Preparing the database (54 of 108)"}},
      {ok108 + ok108, "108", {85, "Preparing the database (216 of 108)"}},
      {ok54, std::nullopt, {85, "Preparing the database (54 of 54)"}},
      {ok54, "0", {85, "Preparing the database (54 of 54)"}},
      {ok54, "many", {85, "Preparing the database (54 of 54)"}},
      {"OK   a\n", "108", {15, "Preparing the database (1 of 108)"}},
      {ok54 + "{\"msg\":\"http server listening\"}", "108", {100, "Ready"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProgressOfLog(c.log, c.count), c.want) << c.want.text;
  }
}

TEST(DataFolderTest, FollowsTheConfigFolderAndTakesOverTheEarlierName) {
  TempDir home;
  ScopedEnv h("HOME", home.Path().c_str());
  {
    ScopedEnv x("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(DataFolder().value(), fs::path(home / ".config/KUV Personal"));
  }
  {
    // A relative path is ignored, so the answer is the same as with the variable unset.
    ScopedEnv x("XDG_CONFIG_HOME", "relative/config");
    EXPECT_EQ(DataFolder().value(), fs::path(home / ".config/KUV Personal"));
  }
  // Stays set until the end of the test. setenv copies the text, so the temporary path may go away
  // after this statement.
  ScopedEnv x("XDG_CONFIG_HOME", (home / "xdg").c_str());
  fs::create_directories(home / "xdg/Varnel KUV");
  std::ofstream(home / "xdg/Varnel KUV/session.key") << "old";
  EXPECT_EQ(DataFolder().value(), fs::path(home / "xdg/KUV Personal"));
  // The file inside proves that the folder was renamed with its content and not made new.
  EXPECT_TRUE(fs::exists(home / "xdg/KUV Personal/session.key"));
  EXPECT_FALSE(fs::exists(home / "xdg/Varnel KUV"));
  fs::create_directories(home / "xdg/Varnel KUV");
  EXPECT_EQ(DataFolder().value(), fs::path(home / "xdg/KUV Personal"));
  EXPECT_TRUE(fs::exists(home / "xdg/Varnel KUV")) << "with both present the earlier one is left alone";
  {
    // Hides both outer guards for this block, leaving nothing to derive a folder from.
    ScopedEnv none("XDG_CONFIG_HOME", nullptr);
    ScopedEnv nohome("HOME", nullptr);
    EXPECT_EQ(DataFolder().error(), "this system has no application data directory");
  }
}

TEST(DataFolderTest, PrivateFoldersAndFiles) {
  TempDir dir;
  ASSERT_TRUE(MakePrivateFolders(dir / "a/b/c").has_value());
  // Each parent made on the way must be private too, not just the last folder.
  for (const char* p : {"a", "a/b", "a/b/c"}) EXPECT_EQ(Mode(dir / p), 0700u) << p;
  ASSERT_TRUE(WriteFileAtomically(dir / "a/secret", "x").has_value());
  EXPECT_EQ(Mode(dir / "a/secret"), 0600u);
  EXPECT_FALSE(fs::exists(dir / "a/secret.partial"));
}

TEST(SearchPathTest, LoginFoldersFirstThenOwnWithoutRepeats) {
  struct Case {
    Folders login;
    const char* own;
    Folders want;
  };
  // Login folders stay as given, even repeated, as the last case shows. Own folders are added only
  // when new, with "/usr/bin/" and "/usr//bin" counting as "/usr/bin" and empty entries dropped.
  const Case cases[] = {
      {{"/opt/homebrew/bin", "/usr/bin"},
       "/usr/bin:/bin:/usr/sbin:/sbin",
       {"/opt/homebrew/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}},
      {{"/usr/bin"}, "/usr/bin/:/usr//bin:/bin", {"/usr/bin", "/bin"}},
      {{}, "::/bin::", {"/bin"}},
      {{"/a", "/a"}, "/a", {"/a", "/a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(MergeSearchPath(c.login, c.own), c.want) << c.own;
  EXPECT_EQ(SplitSearchPath(":/x::/y:"), (Folders{"/x", "/y"}));
}

TEST(SearchPathTest, AsksTheLoginShellWithinItsLimit) {
  TempDir dir;
  auto script = [&](const char* name, const std::string& body) {
    fs::path p = dir / name;
    // The temporary stream closes at the end of this statement, so the script is fully written
    // before it is run.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  };
  // The shell gets -lc and the printf command; what it prints is the answer.
  EXPECT_EQ(CaptureLoginPath(script("args", R"(printf '%s' "/from/$1:/b::")")), (Folders{"/from/-lc", "/b"}));
  // What a profile prints before the list sticks to the first folder; the lone space after the
  // colon yields none.
  EXPECT_EQ(CaptureLoginPath(script("profile", "printf 'hello\\n/opt/bin: '")), (Folders{"hello\n/opt/bin"}));
  // A failing exit status discards the output, even though a path was printed.
  EXPECT_EQ(CaptureLoginPath(script("fails", "printf /x; exit 3")), Folders{});
  // Octal 351 is the byte 0xE9, which opens a three-byte sequence that never comes, so the answer
  // is not UTF-8.
  EXPECT_EQ(CaptureLoginPath(script("latin1", "printf '/caf\\351'")), Folders{});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(CaptureLoginPath(script("slow", "sleep 5; printf /late"), std::chrono::milliseconds(200)), Folders{});
  // Four seconds lies below the script's sleep of five, so waiting for it to finish would fail,
  // while a loaded machine has room.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << "a slow shell is killed";
  EXPECT_EQ(CaptureLoginPath(dir / "missing"), Folders{});
}

}  // namespace
}  // namespace kuv::personal
