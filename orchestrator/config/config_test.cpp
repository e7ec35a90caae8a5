/*
 * Checks how LoadFrom turns environment variables and an optional .env file into a Config:
 * defaults, generated secrets, refused values and the exact error texts. The tests talk to the
 * loader through the process environment, which they share, so the fixture clears the known
 * variables before each of its tests and the table tests clear them again between rows. Tests that
 * don't need a file point at a path that does not exist, while the .env tests write real files
 * into a temporary directory. A loaded file changes the environment itself, not just the returned
 * Config, so what one test applies would be seen by the next without that clearing.
 */
#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "config/dotenv.h"
#include "testing/tempdir.h"

#include <gtest/gtest.h>

namespace kuv::config {
namespace {

using namespace std::chrono_literals;

// Every variable Load reads, cleared before each test so the host's
// environment cannot leak in.
const char* const kVars[] = {"KUV_HTTP_ADDR",
                             "KUV_BASE_URL",
                             "KUV_INFERENCE_DIST_DIR",
                             "KUV_DB_DSN",
                             "KUV_UPLOAD_DIR",
                             "KUV_DATABASE_MAX_MB",
                             "KUV_NATS_URL",
                             "KUV_WORKER_CAPABILITIES",
                             "KUV_WORKER_CONCURRENCY",
                             "KUV_VERBOSE_EVENTS",
                             "KUV_LOG_LEVEL",
                             "KUV_LOG_FORMAT",
                             "KUV_APPROVAL_TTL",
                             "KUV_SHUTDOWN_GRACE",
                             "KUV_CONTEXT_WARN_PERCENT",
                             "KUV_REFRESH_REUSE_GRACE",
                             "KUV_SESSION_SECRET",
                             "KUV_ALLOWED_ORIGINS",
                             "KUV_CONSOLE_DIR",
                             "KUV_CHAT_DIR",
                             "KUV_PERSONAL_BUNDLE",
                             "KUV_POSTGRES_BUNDLE",
                             "KUV_GO_BUNDLE",
                             "KUV_NODE_BUNDLE",
                             "KUV_PERSONAL_STATE",
                             "KUV_APP_TEMPLATES",
                             "KUV_MCP_CLIENT_METADATA_URL",
                             "KUV_DEV_SIGN_IN_EMAIL",
                             "KUV_DEV_SIGN_IN_PASSWORD",
                             "KUV_ENCRYPTION_KEYS",
                             "KUV_ENCRYPTION_PRIMARY_KEY_ID",
                             "KUV_TEST_FROM_DOTENV",
                             "A"};

// There is no teardown: what a test sets stays in the environment until the next SetUp. A new
// variable that tests set or put in a .env file therefore belongs in kVars too.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Leftovers would also disturb the .env tests, because ApplyDotenv skips a name the
    // environment already holds and the file's value would not show.
    for (const char* v : kVars) unsetenv(v);
  }
  // The file cannot be opened, which ApplyDotenv treats as no file and not as an error, so the
  // result depends on the environment and the defaults alone.
  base::Result<Config> LoadNoFile() { return LoadFrom("/nonexistent/.env"); }
  // Gives success a text of its own, so a table can check accepted and refused rows with a single
  // string comparison.
  std::string LoadError() {
    auto r = LoadNoFile();
    return r ? std::string("<loaded>") : r.error().Message();
  }
};

// With no variable set, loading must still succeed. The secrets are made up in that case, and the
// two Generated flags tell a caller so.
TEST_F(ConfigTest, DefaultsAndGeneratedSecrets) {
  auto c = LoadNoFile();
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->HTTPAddr, ":8080");
  EXPECT_EQ(c->BaseURL, "http://localhost:8080");
  EXPECT_EQ(c->DBDSN, "kuv:qzx@tcp(127.0.0.1:3306)/kuv?parseTime=true");
  EXPECT_EQ(c->NATSURL, "nats://127.0.0.1:4222");
  EXPECT_EQ(c->WorkerConcurrency, 8);
  EXPECT_EQ(c->DatabaseMaxMB, 100);
  EXPECT_EQ(c->ApprovalTTL, 24h);
  EXPECT_EQ(c->ShutdownGrace, 60s);
  EXPECT_EQ(c->RefreshReuseGrace, 60s);
  EXPECT_EQ(c->ContextWarnPercent, 80);
  // The secret is held as 32 raw bytes, not as the 64 hex digits in which the variable is written.
  EXPECT_EQ(c->SessionSecret.size(), 32u);
  EXPECT_TRUE(c->SessionSecretGenerated);
  EXPECT_TRUE(c->EncryptionKeysGenerated);
  // regex_match must cover the whole string, so this demands exactly one key: the id 1, a colon
  // and 64 lower-case hex digits, which encode 32 bytes.
  EXPECT_TRUE(std::regex_match(c->EncryptionKeys, std::regex("1:[0-9a-f]{64}")));
  EXPECT_FALSE(c->Local());

  // The generated key is filed under the chosen primary id, so setting 7 turns the "1:" prefix
  // into "7:".
  setenv("KUV_ENCRYPTION_PRIMARY_KEY_ID", "7", 1);
  EXPECT_TRUE(LoadNoFile()->EncryptionKeys.starts_with("7:"));
}

// With kLeave, absent keys stay empty and the flags stay false, yet loading succeeds. Keys that
// are present are still checked, as the second half shows.
TEST_F(ConfigTest, KeysLeftOutAreNeitherMadeUpNorLeftUnchecked) {
  auto c = LoadFrom("/nonexistent/.env", MissingKeys::kLeave);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_TRUE(c->SessionSecret.empty());
  EXPECT_TRUE(c->EncryptionKeys.empty());
  EXPECT_FALSE(c->SessionSecretGenerated);
  EXPECT_FALSE(c->EncryptionKeysGenerated);

  setenv("KUV_ENCRYPTION_KEYS", "2:abcd", 1);
  // A valid-looking encryption key next to it must not hide the bad session secret.
  setenv("KUV_SESSION_SECRET", "not hex", 1);
  auto refused = LoadFrom("/nonexistent/.env", MissingKeys::kLeave);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "KUV_SESSION_SECRET must be 32 bytes hex-encoded");
  // Each pair of hex digits becomes one byte: 64 times 'b' is 32 pairs "bb", hence 32 bytes of
  // 0xbb. The encryption keys, by contrast, come back as the text that was given.
  setenv("KUV_SESSION_SECRET", std::string(64, 'b').c_str(), 1);
  auto given = LoadFrom("/nonexistent/.env", MissingKeys::kLeave);
  ASSERT_TRUE(given) << given.error().Message();
  EXPECT_EQ(given->SessionSecret, std::string(32, '\xbb'));
  EXPECT_EQ(given->EncryptionKeys, "2:abcd");
}

// 62 valid hex digits decode to 31 bytes, one short of a secret, so the row using this fails on
// length and not on its characters.
constexpr char kHex62[] = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

// The rows sit on and just beyond the limits, which are inclusive: 1m and 168h load, 59s and 169h
// do not. Durations in the errors are printed in full, so a limit of 168h reads 168h0m0s.
TEST_F(ConfigTest, RangeChecks) {
  struct Case {
    const char* var;
    const char* value;
    const char* error;  // empty: accepted
  } cases[] = {
      {"KUV_APPROVAL_TTL", "1m", ""},
      {"KUV_APPROVAL_TTL", "168h", ""},
      {"KUV_APPROVAL_TTL", "59s", "KUV_APPROVAL_TTL must be between 1m0s and 168h0m0s"},
      {"KUV_APPROVAL_TTL", "169h", "KUV_APPROVAL_TTL must be between 1m0s and 168h0m0s"},
      {"KUV_APPROVAL_TTL", "soon",
       "KUV_APPROVAL_TTL is not a duration (try 30m, 24h): time: invalid duration \"soon\""},
      {"KUV_SHUTDOWN_GRACE", "0", ""},
      {"KUV_SHUTDOWN_GRACE", "-1s", "KUV_SHUTDOWN_GRACE must be between 0 and 10m0s"},
      {"KUV_SHUTDOWN_GRACE", "11m", "KUV_SHUTDOWN_GRACE must be between 0 and 10m0s"},
      {"KUV_REFRESH_REUSE_GRACE", "6m", "KUV_REFRESH_REUSE_GRACE must be between 0 and 5m0s"},
      {"KUV_REFRESH_REUSE_GRACE", "x",
       "KUV_REFRESH_REUSE_GRACE is not a duration (try 0, 30s): time: invalid duration \"x\""},
      {"KUV_CONTEXT_WARN_PERCENT", "100", ""},
      {"KUV_CONTEXT_WARN_PERCENT", "0", "KUV_CONTEXT_WARN_PERCENT must be a whole number from 1 to 100, got \"0\""},
      {"KUV_CONTEXT_WARN_PERCENT", "101", "KUV_CONTEXT_WARN_PERCENT must be a whole number from 1 to 100, got \"101\""},
      {"KUV_CONTEXT_WARN_PERCENT", "80%", "KUV_CONTEXT_WARN_PERCENT must be a whole number from 1 to 100, got \"80%\""},
      {"KUV_SESSION_SECRET", kHex62, "KUV_SESSION_SECRET must be 32 bytes hex-encoded"},
      {"KUV_SESSION_SECRET", "zz", "KUV_SESSION_SECRET must be 32 bytes hex-encoded"},
      {"KUV_ALLOWED_ORIGINS", "example.com",
       "KUV_ALLOWED_ORIGINS entry \"example.com\" is not an origin (scheme://host[:port])"},
      {"KUV_ALLOWED_ORIGINS", "HTTPS://A.COM",
       "KUV_ALLOWED_ORIGINS entry \"HTTPS://A.COM\" is not an origin (scheme://host[:port])"},
  };
  // 62 digits and the terminating null. A miscounted literal stops the build instead of quietly
  // testing another length.
  static_assert(sizeof(kHex62) == 63);
  for (const auto& c : cases) {
    // Needed for each row, as the fixture runs it only once per test. Otherwise the "soon" left in
    // KUV_APPROVAL_TTL would make the following row, a valid KUV_SHUTDOWN_GRACE of 0, fail.
    SetUp();
    setenv(c.var, c.value, 1);
    std::string got = LoadError();
    // The first character of an empty error is the null terminator, so such a row expects
    // "<loaded>".
    EXPECT_EQ(got, *c.error ? c.error : "<loaded>") << c.var << "=" << c.value;
  }
}

// Unlike the range checks, these inputs do not stop the load: "many" workers and a database size
// of 0 fall back to the defaults 8 and 100.
TEST_F(ConfigTest, LenientNumbersFlagsAndOrigins) {
  setenv("KUV_WORKER_CONCURRENCY", "many", 1);
  setenv("KUV_DATABASE_MAX_MB", "0", 1);
  setenv("KUV_VERBOSE_EVENTS", "false", 1);
  // The list is split at commas and each entry trimmed. The blank entry in the middle disappears,
  // while the trailing slash of the last one is kept.
  setenv("KUV_ALLOWED_ORIGINS", " https://a.example , ,http://b.example:8080/ ", 1);
  // Upper-case hex digits are accepted as well: "AA" becomes the byte 0xaa.
  setenv("KUV_SESSION_SECRET", std::string(64, 'A').c_str(), 1);
  setenv("KUV_MCP_CLIENT_METADATA_URL", "  https://x.example/m.json \n", 1);
  auto c = LoadNoFile();
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->WorkerConcurrency, 8);
  EXPECT_EQ(c->DatabaseMaxMB, 100);
  EXPECT_TRUE(c->VerboseEvents) << "any non-empty text turns verbose events on";
  EXPECT_EQ(c->AllowedOrigins, (std::vector<std::string>{"https://a.example", "http://b.example:8080/"}));
  EXPECT_EQ(c->SessionSecret, std::string(32, '\xaa'));
  EXPECT_FALSE(c->SessionSecretGenerated);
  EXPECT_EQ(c->MCPClientMetadataURL, "https://x.example/m.json");
}

TEST_F(ConfigTest, DotenvFillsButNeverOverridesTheEnvironment) {
  const kuv::testing::TempDir tmp;
  std::string path = tmp / "test.env";
  {
    // The stream lives in its own block so that it is flushed and closed before LoadFrom opens the
    // file. The other .env tests rely on the same scoping.
    std::ofstream f(path);
    f << "KUV_HTTP_ADDR=:9999\nKUV_NATS_URL=nats://from-file:4222\nKUV_TEST_FROM_DOTENV=yes\n";
  }
  // Both sources now define this name, and the environment must win, while KUV_HTTP_ADDR is
  // defined in the file alone and is taken from there.
  setenv("KUV_NATS_URL", "nats://from-env:4222", 1);
  auto c = LoadFrom(path);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->HTTPAddr, ":9999");
  EXPECT_EQ(c->NATSURL, "nats://from-env:4222");
}

TEST_F(ConfigTest, MalformedDotenvLineIsLeftOutAndNamed) {
  const kuv::testing::TempDir tmp;
  std::string path = tmp / "bad.env";
  {
    std::ofstream f(path);
    f << "KUV_HTTP_ADDR=:9999\nBAD-NAME=1\n";
  }
  auto c = LoadFrom(path);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->HTTPAddr, ":9999");
  // Lines count from 1, so the second line is reported. The reason shows the offending character
  // but not the value, which might be a secret.
  EXPECT_EQ(c->DotenvSkipped, (std::vector<DotenvSkip>{{2, "unexpected character \"-\" in the variable name"}}));
}

TEST_F(ConfigTest, DotenvNameDefinedTwiceTakesTheLastValue) {
  const kuv::testing::TempDir tmp;
  std::string path = tmp / "twice.env";
  {
    std::ofstream f(path);
    f << "KUV_HTTP_ADDR=:1111\nKUV_HTTP_ADDR=:2222\nKUV_BASE_URL=http://h${KUV_HTTP_ADDR}\n";
  }
  auto c = LoadFrom(path);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->HTTPAddr, ":2222");
  EXPECT_EQ(c->BaseURL, "http://h:2222");
}

// Files that would hang the start or exhaust memory are refused with an
// error that says why, and none of their variables is applied.
TEST_F(ConfigTest, DotenvThatIsNoSmallRegularFileIsRefused) {
  const kuv::testing::TempDir tmp;
  const std::string& dir = tmp.Path();
  const std::string fifo = dir + "/fifo.env";
  // Nobody ever writes to this pipe, so a plain blocking open for reading would wait forever.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string zero = dir + "/zero.env";
  // Opening follows the link, so the check sees the endless device behind it and not the link.
  std::filesystem::create_symlink("/dev/zero", zero);
  const std::string huge = dir + "/huge.env";
  {
    std::ofstream f(huge);
    // A good first line, so that the getenv check below can tell a file refused whole from one
    // applied in part.
    f << "KUV_TEST_FROM_DOTENV=yes\n";
    f << "# " << std::string(kMaxDotenvBytes, 'x') << "\n";
  }
  const std::string doubling = dir + "/doubling.env";
  {
    std::ofstream f(doubling);
    f << "KUV_TEST_FROM_DOTENV=yes\nA=0123456789abcdef\n";
    // Every line doubles A, starting from 16 bytes, and all values count towards the 16 MiB. After
    // 19 doublings, with the 3 bytes of "yes", 13 bytes remain, and the twentieth line asks for 16
    // MiB more.
    for (int i = 0; i < 40; ++i) f << "A=${A}${A}\n";
  }
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {fifo, "read " + fifo + ": not a regular file"},
      {zero, "read " + zero + ": not a regular file"},
      {dir, "read " + dir + ": not a regular file"},
      {huge, "read " + huge + ": larger than 8 MiB"},
      {doubling, "read " + doubling + ": its values expand to more than 16 MiB"},
  };
  for (const auto& c : cases) {
    auto r = LoadFrom(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_EQ(std::getenv("KUV_TEST_FROM_DOTENV"), nullptr) << c.path;
  }
}

// The environment after a large file holds every variable of it, the
// earlier environment unchanged, and setenv and unsetenv still work on it.
TEST_F(ConfigTest, LargeDotenvIsAppliedWhole) {
  const kuv::testing::TempDir tmp;
  std::string path = tmp / "large.env";
  constexpr int kLines = 100000;
  {
    std::ofstream f(path);
    // A line takes at most 33 bytes, so the file stays near 3.3 MB, well below the 8 MiB at which
    // it would be refused.
    for (int i = 0; i < kLines; ++i) f << "KUV_TEST_LARGE_" << i << "=value-" << i << "\n";
    f << "KUV_NATS_URL=nats://from-file:4222\nKUV_TEST_FROM_DOTENV=yes\n";
  }
  // Must come before the environ pointer is saved: setenv may move the table, and the last check
  // expects this value in the restored one.
  setenv("KUV_NATS_URL", "nats://from-env:4222", 1);
  // Removing 100,000 variables one by one takes minutes: the environment
  // from before is put back whole at the end instead.
  char** const before = environ;
  auto c = LoadFrom(path);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->NATSURL, "nats://from-env:4222");
  EXPECT_STREQ(std::getenv("KUV_TEST_FROM_DOTENV"), "yes");
  for (int i : {0, 1, 4242, kLines - 1}) {
    const std::string name = "KUV_TEST_LARGE_" + std::to_string(i);
    EXPECT_EQ(std::getenv(name.c_str()), "value-" + std::to_string(i));
  }
  // environ now points at a table built by ApplyDotenv and not by the C library, so changing and
  // removing entries is tried on it too.
  setenv("KUV_TEST_LARGE_7", "changed", 1);
  EXPECT_STREQ(std::getenv("KUV_TEST_LARGE_7"), "changed");
  unsetenv("KUV_TEST_LARGE_8");
  EXPECT_EQ(std::getenv("KUV_TEST_LARGE_8"), nullptr);
  // The neighbour of the removed entry must still be found.
  EXPECT_STREQ(std::getenv("KUV_TEST_LARGE_9"), "value-9");
  // ApplyDotenv built a new table and left the old array as it was, so resetting the pointer drops
  // all the file's variables at once.
  environ = before;
  EXPECT_EQ(std::getenv("KUV_TEST_LARGE_0"), nullptr);
  EXPECT_STREQ(std::getenv("KUV_NATS_URL"), "nats://from-env:4222");
}

// Zero and negative counts fall back to 8, but counts above 256 are refused, even one too long for
// 64 bits. Leading zeros do not mean octal: "0300" is 300 and refused, where octal would give 192
// and pass.
TEST_F(ConfigTest, WorkerSettingsAreChecked) {
  struct Case {
    const char* var;
    std::string value;
    std::string error;  // empty: accepted
    // Rows that leave this out expect the default count.
    int64_t concurrency = 8;
  } cases[] = {
      {"KUV_WORKER_CONCURRENCY", "256", "", 256},
      {"KUV_WORKER_CONCURRENCY", "1", "", 1},
      {"KUV_WORKER_CONCURRENCY", "000", "", 8},
      {"KUV_WORKER_CONCURRENCY", "-5", "", 8},
      {"KUV_WORKER_CONCURRENCY", "257", "KUV_WORKER_CONCURRENCY must be at most 256, got \"257\""},
      {"KUV_WORKER_CONCURRENCY", "3000", "KUV_WORKER_CONCURRENCY must be at most 256, got \"3000\""},
      {"KUV_WORKER_CONCURRENCY", "0300", "KUV_WORKER_CONCURRENCY must be at most 256, got \"0300\""},
      {"KUV_WORKER_CONCURRENCY", "99999999999999999999999",
       "KUV_WORKER_CONCURRENCY must be at most 256, got \"99999999999999999999999\""},
      {"KUV_WORKER_CAPABILITIES", "default,gpu,\xc3\xa9t\xc3\xa9", ""},
      {"KUV_WORKER_CAPABILITIES", "default,\xff\xfe", "KUV_WORKER_CAPABILITIES must be UTF-8 text"},
  };
  for (const auto& c : cases) {
    SetUp();
    setenv(c.var, c.value.c_str(), 1);
    auto r = LoadNoFile();
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.var << "=" << c.value << ": " << r.error().Message();
      EXPECT_EQ(r->WorkerConcurrency, c.concurrency) << c.value;
    } else {
      ASSERT_FALSE(r) << c.var << "=" << c.value;
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

// A huge bad value is named in its error, but cut.
TEST_F(ConfigTest, ErrorsShowLongValuesCut) {
  // 1 << 20 sevens make the 1048576 bytes named in the message, of which only the first 64 are
  // shown. A value of digits alone is refused by all four variables, so one string serves every
  // row.
  const std::string long_value(1 << 20, '7');
  const std::string shown = "\"" + std::string(64, '7') + "\"... (1048576 bytes)";
  struct Case {
    const char* var;
    std::string error;
  } cases[] = {
      {"KUV_CONTEXT_WARN_PERCENT", "KUV_CONTEXT_WARN_PERCENT must be a whole number from 1 to 100, got " + shown},
      {"KUV_APPROVAL_TTL", "KUV_APPROVAL_TTL is not a duration (try 30m, 24h): time: invalid duration " + shown},
      {"KUV_WORKER_CONCURRENCY", "KUV_WORKER_CONCURRENCY must be at most 256, got " + shown},
      {"KUV_ALLOWED_ORIGINS", "KUV_ALLOWED_ORIGINS entry " + shown + " is not an origin (scheme://host[:port])"},
  };
  for (const auto& c : cases) {
    SetUp();
    setenv(c.var, long_value.c_str(), 1);
    EXPECT_EQ(LoadError(), c.error);
  }
}

// A plain TEST, as the function takes its input as an argument and needs no cleared environment.
// An address without a host gets localhost, and a given host is kept.
TEST(DeriveBaseURL, FromListenAddress) {
  EXPECT_EQ(DeriveBaseURL(":8080"), "http://localhost:8080");
  EXPECT_EQ(DeriveBaseURL("127.0.0.1:9000"), "http://127.0.0.1:9000");
}

}  // namespace
}  // namespace kuv::config
