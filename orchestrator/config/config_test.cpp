#include "config/config.h"

#include <cstdlib>
#include <fstream>
#include <regex>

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
                             "KUV_TEST_FROM_DOTENV"};

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) unsetenv(v);
  }
  base::Result<Config> LoadNoFile() { return LoadFrom("/nonexistent/.env"); }
  std::string LoadError() {
    auto r = LoadNoFile();
    return r ? std::string("<loaded>") : r.error().Message();
  }
};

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
  EXPECT_EQ(c->SessionSecret.size(), 32u);
  EXPECT_TRUE(c->SessionSecretGenerated);
  EXPECT_TRUE(c->EncryptionKeysGenerated);
  EXPECT_TRUE(std::regex_match(c->EncryptionKeys, std::regex("1:[0-9a-f]{64}")));
  EXPECT_FALSE(c->Local());

  setenv("KUV_ENCRYPTION_PRIMARY_KEY_ID", "7", 1);
  EXPECT_TRUE(LoadNoFile()->EncryptionKeys.starts_with("7:"));
}

constexpr char kHex62[] = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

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
  static_assert(sizeof(kHex62) == 63);
  for (const auto& c : cases) {
    SetUp();
    setenv(c.var, c.value, 1);
    std::string got = LoadError();
    EXPECT_EQ(got, *c.error ? c.error : "<loaded>") << c.var << "=" << c.value;
  }
}

TEST_F(ConfigTest, LenientNumbersFlagsAndOrigins) {
  setenv("KUV_WORKER_CONCURRENCY", "many", 1);
  setenv("KUV_DATABASE_MAX_MB", "0", 1);
  setenv("KUV_VERBOSE_EVENTS", "false", 1);
  setenv("KUV_ALLOWED_ORIGINS", " https://a.example , ,http://b.example:8080/ ", 1);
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
  std::string path = ::testing::TempDir() + "/kuv-config-test.env";
  {
    std::ofstream f(path);
    f << "KUV_HTTP_ADDR=:9999\nKUV_NATS_URL=nats://from-file:4222\nKUV_TEST_FROM_DOTENV=yes\n";
  }
  setenv("KUV_NATS_URL", "nats://from-env:4222", 1);
  auto c = LoadFrom(path);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->HTTPAddr, ":9999");
  EXPECT_EQ(c->NATSURL, "nats://from-env:4222");
}

TEST_F(ConfigTest, MalformedDotenvAppliesNothing) {
  std::string path = ::testing::TempDir() + "/kuv-config-bad.env";
  {
    std::ofstream f(path);
    f << "KUV_HTTP_ADDR=:9999\nBAD-NAME=1\n";
  }
  auto c = LoadFrom(path);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->HTTPAddr, ":8080");
}

TEST(DeriveBaseURL, FromListenAddress) {
  EXPECT_EQ(DeriveBaseURL(":8080"), "http://localhost:8080");
  EXPECT_EQ(DeriveBaseURL("127.0.0.1:9000"), "http://127.0.0.1:9000");
}

}  // namespace
}  // namespace kuv::config
