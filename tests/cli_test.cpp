// The `kuv` program as a whole: subcommands, exit statuses, configuration
// failures, log lines and the stop on a signal.
#include <signal.h>

#include <gtest/gtest.h>

#include "process.h"
#include "testing/mysql.h"
#include "testing/service.h"

namespace kuv {
namespace {

using namespace std::chrono_literals;
using testproc::Outcome;

const std::string kKuv = KUV_BINARY;
const std::string kUsage =
    "usage: kuv <server|dev|worker|personal|migrate [up|down|status|version]|schema [--dump-sql|--update]|bootstrap|"
    "join-token|version>\n";
const std::string kKeys = std::string(64, 'a');

std::map<std::string, std::string> ServerEnv(const std::string& dsn) {
  return {{"KUV_DB_DSN", dsn},
          {"KUV_ENCRYPTION_KEYS", "1:" + kKeys},
          {"KUV_SESSION_SECRET", kKeys},
          {"KUV_LOG_FORMAT", "json"}};
}

TEST(Cli, UsageVersionAndPlatformsNeedNoConfiguration) {
  Outcome none = testproc::Run({kKuv}, {});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err, kUsage);

  std::map<std::string, std::string> broken = {{"KUV_APPROVAL_TTL", "soon"}, {"KUV_DB_DSN", "nonsense"}};
  Outcome version = testproc::Run({kKuv, "version"}, broken);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "0.1.62+680a8258\n");

  Outcome platforms = testproc::Run({kKuv, "platforms"}, broken);
  EXPECT_EQ(platforms.status, 0);
  EXPECT_EQ(platforms.out, "darwin/arm64\ndarwin/amd64\nwindows/amd64\n");
}

TEST(Cli, RefusesToStartOnBadConfiguration) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string want_in_err;
  } cases[] = {
      {{"server"}, {{"KUV_APPROVAL_TTL", "59s"}}, "invalid configuration"},
      {{"server"}, {{"KUV_APPROVAL_TTL", "59s"}}, "KUV_APPROVAL_TTL must be between 1m0s and 168h0m0s"},
      {{"dev"},
       {{"KUV_DEV_SIGN_IN_EMAIL", "a@b.c"}},
       "dev mode needs KUV_DEV_SIGN_IN_EMAIL and KUV_DEV_SIGN_IN_PASSWORD"},
      {{"server"}, {}, "KUV_ENCRYPTION_KEYS and KUV_SESSION_SECRET must be set"},
      {{"worker"}, {{"KUV_ENCRYPTION_KEYS", "1:" + kKeys}}, "KUV_ENCRYPTION_KEYS and KUV_SESSION_SECRET must be set"},
  };
  for (const auto& c : cases) {
    Outcome o = testproc::Run({kKuv, c.args[0]}, c.env);
    EXPECT_EQ(o.status, 1) << c.want_in_err;
    EXPECT_NE(o.err.find(c.want_in_err), std::string::npos) << o.err;
  }
}

TEST(Cli, UnreachableDatabaseFailsAfterConfiguration) {
  auto env = ServerEnv("kuv:x@tcp(127.0.0.1:1)/kuv?timeout=2s");
  Outcome o = testproc::Run({kKuv, "server"}, env);
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("\"message\":\"database connection failed\""), std::string::npos) << o.err;
  Outcome unknown = testproc::Run({kKuv, "frobnicate"}, env);
  EXPECT_EQ(unknown.status, 1) << "an unknown subcommand is only recognised once the store is open";
}

TEST(Cli, ServerStopsCleanlyOnTermAndLogsModeAndVersion) {
  KUV_MIGRATED_DATABASE(db);
  auto env = ServerEnv(db.Dsn());
  env["KUV_HTTP_ADDR"] = "127.0.0.1:" + std::to_string(testproc::FreePort());
  testproc::Child server({kKuv, "server"}, env);
  ASSERT_TRUE(server.WaitForErr("http server listening", 20s));
  server.Signal(SIGTERM);
  server.Signal(SIGTERM);
  Outcome o = server.Wait(20s);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find(R"({"level":"info","mode":"server","version":"0.1.62+680a8258","time":)"), std::string::npos)
      << o.err;
  EXPECT_NE(o.err.find("\"message\":\"shutdown complete\""), std::string::npos) << o.err;
}

TEST(Cli, UnknownSubcommandWithDatabaseAndMigrateWords) {
  KUV_TEST_DATABASE(db);
  auto env = ServerEnv(db.Dsn());
  Outcome unknown = testproc::Run({kKuv, "frobnicate"}, env);
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find(kUsage), std::string::npos);

  Outcome upper = testproc::Run({kKuv, "migrate", "UP"}, env);
  EXPECT_EQ(upper.status, 1);
  EXPECT_NE(upper.err.find(R"(unknown migrate command \"UP\" (use up|down|status|version))"), std::string::npos)
      << upper.err;
}

}  // namespace
}  // namespace kuv
