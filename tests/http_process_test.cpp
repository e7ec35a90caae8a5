// `kuv server` and `kuv dev` as whole processes on loopback with the test
// database: the health probe, the edition flags, a second server on a busy
// address that waits for the first to stop, and the sign-in as an outside
// client (the scripts of tests/e2e on Node) sees it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <boost/beast/http.hpp>

#include "api_fixture.h"
#include "base/json.h"
#include "base/jsonenc.h"
#include "cmdpolicy/policy.h"
#include "crypto/bcrypt.h"
#include "crypto/digest.h"
#include "crypto/keyring.h"
#include "crypto/passphrase.h"
#include "jetstream.h"
#include "localdb/localdb.h"
#include "mcp_fixture.h"
#include "process.h"
#include "queue/natsqueue.h"
#include "store/delegations/delegations.h"
#include "store/sqldb/dsn.h"
#include "store/sqlstore/sqlstore.h"
#include "testing/eventually.h"
#include "testing/mysql.h"
#include "testing/natscluster.h"
#include "testing/peer.h"
#include "testing/sockets.h"
#include "testing/sshd.h"
#include "vendor_fixture.h"
#include "ziparchive/writer.h"

namespace kuv {
namespace {

using testing::Dial;
using testing::ReadAll;
using testing::Send;

using namespace std::chrono_literals;

// One GET over a fresh connection: the whole answer, headers included.
std::string Get(int port, const std::string& path) {
  int fd = Dial(port);
  if (fd < 0) return "";
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  (void)!::write(fd, req.data(), req.size());
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// A directory of the test's own, removed with everything in it; an empty
// path when it could not be made.
struct TempDir {
  std::string path;
  explicit TempDir(const std::string& prefix) : path(std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")) {
    if (::mkdtemp(path.data()) == nullptr) path.clear();
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
};

std::map<std::string, std::string> Env(const std::string& dsn, int port) {
  auto env = testproc::TeamServerEnv(dsn, port);
  env["KUV_SHUTDOWN_GRACE"] = "5s";
  return env;
}

using testproc::JetStream;

// The vendor requests whose last message holds the text.
int VendorAsked(vendorfixture::Server& vendor, const std::string& text) {
  int n = 0;
  for (const auto& r : vendor.Requests()) {
    if (!r.Target.starts_with("/v1/messages")) continue;
    auto body = base::Json::parse(r.Body, nullptr, false);
    if (!body.is_object() || !body["messages"].is_array() || body["messages"].empty()) continue;
    if (body["messages"].back().dump().find(text) != std::string::npos) ++n;
  }
  return n;
}

// The requests of delegated agents (their instructions name their role)
// whose last message holds the text.
int AgentAsked(vendorfixture::Server& vendor, const std::string& text) {
  int n = 0;
  for (const auto& r : vendor.Requests()) {
    if (!r.Target.starts_with("/v1/messages")) continue;
    auto body = base::Json::parse(r.Body, nullptr, false);
    if (!body.is_object() || !body["messages"].is_array() || body["messages"].empty()) continue;
    if (body.value("system", base::Json()).dump().find("ROLE: ") == std::string::npos) continue;
    if (body["messages"].back().dump().find(text) != std::string::npos) ++n;
  }
  return n;
}

TEST(HTTPProcess, HealthAndEditionFlagsPerMode) {
  KUV_MIGRATED_DATABASE(db);
  int port = testproc::FreePort();
  {
    testproc::Child server({KUV_BINARY, "server"}, Env(db.Dsn(), port));
    ASSERT_TRUE(server.WaitForErr("http server listening", 60s));
    std::string health = Get(port, "/healthz");
    EXPECT_NE(health.find("200 OK"), std::string::npos) << health;
    EXPECT_NE(health.find(R"({"db":"ok","status":"ok"})"), std::string::npos) << health;
    EXPECT_NE(
        Get(port, "/v1/meta").find(R"({"single_user":false,"local_sign_in":false,"single_machine":false,"dev":false})"),
        std::string::npos);
    server.Signal(SIGTERM);
    auto o = server.Wait(30s);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("shutting down: no new work, finishing what is under way"), std::string::npos);
    // The probe is logged at debug level only.
    EXPECT_EQ(o.err.find("\"path\":\"/healthz\""), std::string::npos);
  }
  auto env = Env(db.Dsn(), port);
  env["KUV_DEV_SIGN_IN_EMAIL"] = "dev@example.com";
  env["KUV_DEV_SIGN_IN_PASSWORD"] = "dev-password";
  testproc::Child dev({KUV_BINARY, "dev"}, env);
  ASSERT_TRUE(dev.WaitForErr("http server listening", 60s));
  EXPECT_NE(Get(port, "/v1/meta").find(R"("dev":true)"), std::string::npos);
  dev.Signal(SIGTERM);
  EXPECT_EQ(dev.Wait(30s).status, 0);
}

TEST(HTTPProcess, SecondServerWaitsForTheBusyAddress) {
  KUV_MIGRATED_DATABASE(db);
  int port = testproc::FreePort();
  testproc::Child first({KUV_BINARY, "server"}, Env(db.Dsn(), port));
  ASSERT_TRUE(first.WaitForErr("http server listening", 60s));
  testproc::Child second({KUV_BINARY, "server"}, Env(db.Dsn(), port));
  ASSERT_TRUE(second.WaitForErr("the address is still in use, waiting for the previous server to let go", 60s));
  std::this_thread::sleep_for(1s);
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(30s).status, 0);
  ASSERT_TRUE(second.WaitForErr("http server listening", 30s));
  EXPECT_NE(Get(port, "/healthz").find("200 OK"), std::string::npos);
  second.Signal(SIGTERM);
  auto o = second.Wait(30s);
  EXPECT_EQ(o.status, 0);
  size_t warned = 0;
  for (size_t at = 0; (at = o.err.find("the address is still in use", at)) != std::string::npos; ++at) ++warned;
  EXPECT_EQ(warned, 1u) << o.err;
}

TEST(HTTPProcess, HealthSaysUnreachableOnceTheDatabaseStops) {
  // A MariaDB of this test's own, from this computer's packages, so that it
  // can be stopped under the running server.
  TempDir temp("kuv-health");
  ASSERT_FALSE(temp.path.empty());
  const std::string& dir = temp.path;
  auto bundled =
      testproc::Run({"/bin/bash", std::string(KUV_SOURCE_DIR) + "/scripts/personal-bundle", dir + "/bundle"}, {}, 300s);
  ASSERT_EQ(bundled.status, 0) << bundled.err;
  // As large a packet as the server sends, as the personal edition starts it.
  auto made = localdb::DB::New({.BundleDir = dir + "/bundle", .StateDir = dir + "/state", .MaxPacket = 524288000});
  ASSERT_TRUE(made.has_value());
  localdb::DB database = *made;
  auto prepared = database.Prepare(base::Context::Background());
  ASSERT_TRUE(prepared.has_value()) << prepared.error().Message();
  auto started = database.Child().Start(base::Context::Background());
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  std::unique_ptr<supervise::Process> mariadb = std::move(*started);
  bool up = false;
  for (int i = 0; i < 600 && !up; ++i) {
    up = database.Ping(base::Context::Background()).has_value();
    if (!up) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(up) << "the test's own MariaDB did not answer";

  int port = testproc::FreePort();
  auto env = Env(database.DSN(), port);
  auto migrated = testproc::Run({KUV_BINARY, "migrate"}, env, 300s);
  ASSERT_EQ(migrated.status, 0) << migrated.err;
  testproc::Child server({KUV_BINARY, "server"}, env);
  ASSERT_TRUE(server.WaitForErr("http server listening", 60s)) << server.Wait(1s).err;
  EXPECT_NE(Get(port, "/healthz").find("200 OK"), std::string::npos);

  // Frozen, the database keeps its connections and answers nothing: the
  // probe still answers (before the client's 5 s reads give up), and says so.
  const supervise::Ending frozen = mariadb->Ending();
  const pid_t target = frozen.Group ? -frozen.PID : frozen.PID;
  ASSERT_EQ(::kill(target, SIGSTOP), 0);
  for (int i = 0; i < 2; ++i) {
    std::string health = Get(port, "/healthz");
    EXPECT_NE(health.find("503 Service Unavailable"), std::string::npos) << health;
    EXPECT_NE(health.find(R"({"db":"unreachable","status":"ok"})"), std::string::npos) << health;
  }
  ASSERT_EQ(::kill(target, SIGCONT), 0);
  bool back = false;
  for (int i = 0; i < 50 && !back; ++i) {
    back = Get(port, "/healthz").find("200 OK") != std::string::npos;
    if (!back) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(back) << "the probe did not see the database come back";

  ASSERT_TRUE(mariadb->Stop().has_value());
  (void)mariadb->Wait();
  std::string health = Get(port, "/healthz");
  EXPECT_NE(health.find("503 Service Unavailable"), std::string::npos) << health;
  EXPECT_NE(health.find(R"({"db":"unreachable","status":"ok"})"), std::string::npos) << health;
  // The server itself stays up, and its other answers do not need the database.
  EXPECT_NE(Get(port, "/v1/meta").find("200 OK"), std::string::npos);
  server.Signal(SIGTERM);
  auto o = server.Wait(60s);
  EXPECT_FALSE(o.timed_out);
}

TEST(HTTPProcess, TermEndsTheServerThoughClientsHoldConnections) {
  KUV_MIGRATED_DATABASE(db);
  int port = testproc::FreePort();
  auto env = Env(db.Dsn(), port);
  env["KUV_SHUTDOWN_GRACE"] = "2s";
  testproc::Child server({KUV_BINARY, "server"}, env);
  ASSERT_TRUE(server.WaitForErr("http server listening", 60s));

  // One connection idle after an answer, one whose request body never comes.
  int idle = Dial(port);
  ASSERT_GE(idle, 0);
  const std::string get = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::write(idle, get.data(), get.size()), static_cast<ssize_t>(get.size()));
  char buf[4096];
  ASSERT_GT(::read(idle, buf, sizeof buf), 0);
  int stuck = Dial(port);
  ASSERT_GE(stuck, 0);
  const std::string partial =
      "POST /v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 100\r\n\r\n{\"email\":";
  ASSERT_EQ(::write(stuck, partial.data(), partial.size()), static_cast<ssize_t>(partial.size()));
  std::this_thread::sleep_for(200ms);

  server.Signal(SIGTERM);
  // The open request is given the 10 s every stop allows, then the grace.
  auto o = server.Wait(30s);
  EXPECT_FALSE(o.timed_out) << o.err;
  EXPECT_EQ(o.signal, 0);
  EXPECT_NE(o.err.find("shutting down: no new work, finishing what is under way"), std::string::npos);
  EXPECT_NE(o.err.find(R"("grace":"2s")"), std::string::npos) << o.err;
  EXPECT_EQ(::read(idle, buf, sizeof buf), 0) << "the idle connection was closed";
  ::close(idle);
  ::close(stuck);
}

// Node from PATH, or empty.
std::string NodeBinary() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path == nullptr ? "" : path;
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / "node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
  }
  return "";
}

// Makes workspace `slug` with its administrator through `kuv bootstrap`.
void Bootstrap(const std::map<std::string, std::string>& env, const std::string& slug, const std::string& email,
               const std::string& password) {
  auto o = testproc::Run({KUV_BINARY, "bootstrap", "-workspace", slug, "-email", email, "-password", password}, env);
  ASSERT_EQ(o.status, 0) << o.err;
}

int64_t QueryID(store::sqldb::DB& db, const std::string& sql) {
  int64_t id = 0;
  auto r = db.QueryRow(base::Context::Background(), store::sqldb::Statement(sql)).Scan(id);
  EXPECT_TRUE(r.has_value()) << sql;
  return id;
}

// Ada in workspace "alpha" and Bob in "beta", each its first owner.
void BootstrapAdaAndBob(const std::map<std::string, std::string>& env) {
  Bootstrap(env, "alpha", "ada@example.com", "ada password");
  Bootstrap(env, "beta", "bob@example.com", "bob password");
}

// The script's two people, as BootstrapAdaAndBob makes them.
std::map<std::string, std::string> AdaAndBob() {
  return {{"KUV_EMAIL", "ada@example.com"},
          {"KUV_PASSWORD", "ada password"},
          {"KUV_OTHER_EMAIL", "bob@example.com"},
          {"KUV_OTHER_PASSWORD", "bob password"}};
}

// Runs one script of tests/e2e against the server at `port`.
void RunScript(const std::string& node, const std::string& script, int port, std::map<std::string, std::string> env,
               std::chrono::seconds limit = 120s) {
  env["KUV_URL"] = "http://127.0.0.1:" + std::to_string(port);
  env["KUV_BINARY"] = KUV_BINARY;
  auto o = testproc::Run({node, "--test", "--test-reporter=spec", std::string(KUV_SOURCE_DIR) + "/tests/e2e/" + script},
                         env, limit);
  EXPECT_EQ(o.status, 0) << o.out << o.err;
}

// The argument is a name the macro declares: it cannot stand in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define KUV_REQUIRE_NODE(var)                                                     \
  std::string var = NodeBinary();                                                 \
  if (var.empty()) {                                                              \
    if (std::getenv("CI") != nullptr) FAIL() << "node is not installed under CI"; \
    GTEST_SKIP() << "node is not installed: scripts/install-deps installs it";    \
  }
// NOLINTEND(bugprone-macro-parentheses)

TEST(HTTPProcess, SignInAsAnOutsideClientSeesIt) {
  KUV_REQUIRE_NODE(node);
  KUV_MIGRATED_DATABASE(db);
  int port = testproc::FreePort();
  auto env = Env(db.Dsn(), port);
  const std::string password = "correct horse battery staple";
  Bootstrap(env, "alpha", "ada@example.com", password);
  Bootstrap(env, "beta", "bob@example.com", "bobs password");
  Bootstrap(env, "gamma", "cy@example.com", "cys password");
  int64_t ada = QueryID(db.DB(), "SELECT id FROM users WHERE email = 'ada@example.com'");
  int64_t alpha = QueryID(db.DB(), "SELECT id FROM workspaces WHERE slug = 'alpha'");
  int64_t beta = QueryID(db.DB(), "SELECT id FROM workspaces WHERE slug = 'beta'");
  int64_t gamma = QueryID(db.DB(), "SELECT id FROM workspaces WHERE slug = 'gamma'");
  ASSERT_TRUE(db.DB()
                  .Exec(base::Context::Background(),
                        "INSERT INTO workspace_members (workspace_id, user_id, created_at) VALUES (?, ?, NOW(3))", beta,
                        ada)
                  .has_value());

  testproc::Child server({KUV_BINARY, "server"}, env);
  ASSERT_TRUE(server.WaitForErr("http server listening", 60s));
  RunScript(node, "signin.mjs", port,
            {{"KUV_EMAIL", "ada@example.com"},
             {"KUV_PASSWORD", password},
             {"KUV_FIRST_WORKSPACE", std::to_string(alpha)},
             {"KUV_OTHER_WORKSPACE", std::to_string(beta)},
             {"KUV_FOREIGN_WORKSPACE", std::to_string(gamma)}});
  server.Signal(SIGTERM);
  auto o = server.Wait(30s);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err.find(password), std::string::npos) << "a password reached the log";
}

// The OAuth client library and the browser that scripts/install-deps puts
// in place for oauth.mjs.
bool OAuthPeersInstalled() {
  return std::filesystem::exists(std::string(KUV_SOURCE_DIR) + "/tests/e2e/node_modules/oauth4webapi/package.json") &&
         std::filesystem::exists(std::string(KUV_SOURCE_DIR) +
                                 "/tests/e2e/node_modules/playwright-core/package.json") &&
         ::access("/usr/lib/chromium/chromium-headless-shell", X_OK) == 0;
}

TEST(HTTPProcess, OAuthFlowAsAnOutsideClientWithABrowser) {
  KUV_REQUIRE_NODE(node);
  if (!OAuthPeersInstalled()) {
    if (std::getenv("CI") != nullptr) FAIL() << "the e2e OAuth peers are not installed under CI";
    GTEST_SKIP() << "oauth4webapi, playwright-core or chromium-headless-shell missing: run scripts/install-deps";
  }
  KUV_MIGRATED_DATABASE(db);
  int port = testproc::FreePort();
  auto env = Env(db.Dsn(), port);
  env["KUV_BASE_URL"] = "http://127.0.0.1:" + std::to_string(port);
  const std::string password = "correct horse battery staple";
  Bootstrap(env, "alpha", "ada@example.com", password);
  testproc::Child server({KUV_BINARY, "server"}, env);
  ASSERT_TRUE(server.WaitForErr("http server listening", 60s));
  RunScript(node, "oauth.mjs", port, {{"KUV_EMAIL", "ada@example.com"}, {"KUV_PASSWORD", password}});
  server.Signal(SIGTERM);
  auto o = server.Wait(30s);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err.find(password), std::string::npos) << "a password reached the log";
  EXPECT_EQ(o.err.find("kuv_at_"), std::string::npos) << "a token reached the log";
}

// Outside MCP servers (the MCP SDK's server and oidc-provider) connected
// through the running server, the OAuth one signed in by a browser.
TEST(HTTPProcess, APersonsOwnMCPClientUsesTheWorkspacesTools) {
  KUV_REQUIRE_NODE(node);
  if (!OAuthPeersInstalled() ||
      !std::filesystem::exists(std::string(KUV_SOURCE_DIR) +
                               "/tests/e2e/node_modules/@modelcontextprotocol/sdk/package.json")) {
    if (std::getenv("CI") != nullptr) FAIL() << "the e2e MCP client or OAuth peers are not installed under CI";
    GTEST_SKIP() << "@modelcontextprotocol/sdk, oauth4webapi, playwright-core or chromium-headless-shell missing: run "
                    "scripts/install-deps";
  }
  KUV_MIGRATED_DATABASE(db);
  int port = testproc::FreePort();
  auto env = Env(db.Dsn(), port);
  env["KUV_BASE_URL"] = "http://127.0.0.1:" + std::to_string(port) + "/";
  const std::string password = "correct horse battery staple";
  Bootstrap(env, "alpha", "ada@example.com", password);
  Bootstrap(env, "beta", "bob@example.com", "bobs password");
  testproc::Child server({KUV_BINARY, "server"}, env);
  ASSERT_TRUE(server.WaitForErr("http server listening", 60s));
  RunScript(node, "mcpsurface.mjs", port,
            {{"KUV_EMAIL", "ada@example.com"},
             {"KUV_PASSWORD", password},
             {"KUV_OTHER_EMAIL", "bob@example.com"},
             {"KUV_OTHER_PASSWORD", "bobs password"}});
  server.Signal(SIGTERM);
  auto o = server.Wait(30s);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err.find("kuv_at_"), std::string::npos) << "a token reached the log";
}

TEST(HTTPProcess, OutsideMCPServersConnectAsAnAdministratorSeesIt) {
  KUV_REQUIRE_NODE(node);
  if (auto missing = mcpfixture::Missing(); !missing.empty()) {
    if (std::getenv("CI") != nullptr) FAIL() << missing;
    GTEST_SKIP() << missing;
  }
  mcpfixture::Servers servers;
  ASSERT_TRUE(servers.Up());
  KUV_MIGRATED_DATABASE(db);
  int port = testproc::FreePort();
  auto env = Env(db.Dsn(), port);
  env["KUV_BASE_URL"] = "http://127.0.0.1:" + std::to_string(port);
  const std::string password = "correct horse battery staple";
  Bootstrap(env, "alpha", "ada@example.com", password);
  testproc::Child server({KUV_BINARY, "server"}, env);
  ASSERT_TRUE(server.WaitForErr("http server listening", 60s));
  RunScript(node, "mcp.mjs", port,
            {{"KUV_EMAIL", "ada@example.com"},
             {"KUV_PASSWORD", password},
             {"KUV_MCP_OAUTH_URL", servers.MCP("oauth")},
             {"KUV_MCP_KEY_URL", servers.MCP("key")},
             {"KUV_MCP_OPEN_URL", servers.MCP("open")}});
  server.Signal(SIGTERM);
  auto o = server.Wait(30s);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err.find("test-key"), std::string::npos) << "an API key reached the log";
}

TEST(HTTPProcess, LocalSignInAnswersOnlyThisComputer) {
  KUV_REQUIRE_NODE(node);
  KUV_MIGRATED_DATABASE(db);
  int port = testproc::FreePort();
  auto env = Env(db.Dsn(), port);
  Bootstrap(env, "alpha", "dev@example.com", "dev-password");
  env["KUV_DEV_SIGN_IN_EMAIL"] = "dev@example.com";
  env["KUV_DEV_SIGN_IN_PASSWORD"] = "dev-password";
  testproc::Child dev({KUV_BINARY, "dev"}, env);
  ASSERT_TRUE(dev.WaitForErr("http server listening", 60s));
  RunScript(node, "local.mjs", port, {{"KUV_EMAIL", "dev@example.com"}});
  dev.Signal(SIGTERM);
  EXPECT_EQ(dev.Wait(30s).status, 0);
}

TEST(HTTPProcess, AdministratorConfiguresAFreshInstallation) {
  KUV_REQUIRE_NODE(node);
  KUV_MIGRATED_DATABASE(db);
  vendorfixture::Server vendor;
  int port = testproc::FreePort();
  auto env = Env(db.Dsn(), port);
  const std::string password = "correct horse battery staple";
  const std::string key = "sk-ant-fixture-key-that-stays-secret";
  Bootstrap(env, "alpha", "ada@example.com", password);
  env["KUV_DEV_SIGN_IN_EMAIL"] = "ada@example.com";
  env["KUV_DEV_SIGN_IN_PASSWORD"] = password;
  testproc::Child server({KUV_BINARY, "dev"}, env);
  ASSERT_TRUE(server.WaitForErr("http server listening", 60s));
  RunScript(node, "config.mjs", port,
            {{"KUV_EMAIL", "ada@example.com"},
             {"KUV_PASSWORD", password},
             {"KUV_VENDOR_URL", vendor.BaseURL()},
             {"KUV_VENDOR_KEY", key}});
  server.Signal(SIGTERM);
  auto o = server.Wait(30s);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err.find(key), std::string::npos) << "the vendor key reached the log";
  bool sent = false, chatted = false;
  for (const auto& r : vendor.Requests()) {
    sent = sent || r.HeaderValue("x-api-key") == key;
    chatted = chatted || r.Target.starts_with("/v1/messages");
  }
  EXPECT_TRUE(sent) << "the vendor was not asked with the key";
  EXPECT_TRUE(chatted) << "the chat turn did not reach the configured model's vendor";
}

// The workspace's main agent on the vendor fixture: Anthropic's protocol,
// a sealed key, and the models the chat tests switch between. The clock
// tool asks the person first.
struct ChatSetUp {
  int64_t workspace = 0;
  int64_t agent = 0;
  std::map<std::string, int64_t> models;  // by the fixture script's model name
};

// The vendor fixture as a vendor of the workspace speaking `vendor_key`,
// with a sealed key.
int64_t SeedVendor(store::Store& st, const crypto::Keyring& ring, int64_t workspace, const std::string& vendor_key,
                   const std::string& url) {
  model::AIVendor vendor;
  vendor.WorkspaceID = workspace;
  vendor.VendorKey = vendor_key;
  vendor.Name = "Fixture " + vendor_key;
  vendor.BaseURL = url;
  vendor.Credentials = ring.Seal("sk-fixture").value();
  vendor.Status = "active";
  EXPECT_TRUE(st.Vendors().Create(base::Context::Background(), vendor, {}).has_value());
  return vendor.ID;
}

int64_t SeedModel(store::Store& st, int64_t workspace, int64_t vendor, const std::string& name,
                  const std::string& type) {
  model::AIModel m;
  m.WorkspaceID = workspace;
  m.VendorID = vendor;
  m.ModelKey = name;
  m.Type = type;
  m.Status = "active";
  EXPECT_TRUE(st.AIModels().Create(base::Context::Background(), m, {}).has_value());
  return m.ID;
}

// Sets more of the agent before it is made: other vendors and models of
// the workspace, file rules, the audio model.
using ShapeAgent = std::function<void(store::Store&, const crypto::Keyring&, const ChatSetUp&, model::Agent&)>;

ChatSetUp SeedAgent(const std::string& dsn, const std::string& keys, const std::string& vendor_url, int64_t workspace,
                    const std::vector<std::string>& model_names, const ShapeAgent& shape = {}) {
  const base::Context ctx = base::Context::Background();
  ChatSetUp out;
  out.workspace = workspace;
  auto st = store::sqlstore::Open(ctx, dsn);
  EXPECT_TRUE(st.has_value());
  if (!st) return out;
  auto ring = crypto::ParseKeyring(keys, "1");
  EXPECT_TRUE(ring.has_value());
  if (!ring) return out;
  const int64_t vendor = SeedVendor(**st, *ring, workspace, "anthropic", vendor_url);
  for (const auto& name : model_names) out.models[name] = SeedModel(**st, workspace, vendor, name, "chat");
  model::Agent agent;
  agent.WorkspaceID = workspace;
  agent.Key = "default";
  agent.Name = "Gateway";
  agent.Status = "active";
  agent.ModelID = out.models[model_names.front()];
  agent.Tools = std::vector<std::string>{"current_time"};
  agent.ConfirmTools = std::vector<std::string>{"current_time"};
  if (shape) shape(**st, *ring, out, agent);
  EXPECT_TRUE((*st)->Agents().Create(ctx, agent, {}).has_value());
  out.agent = agent.ID;
  (void)(*st)->Close();
  return out;
}

// A person of the workspace who holds no permission.
void AddMember(const std::string& dsn, int64_t workspace, const std::string& email, const std::string& password) {
  const base::Context ctx = base::Context::Background();
  auto st = store::sqlstore::Open(ctx, dsn);
  ASSERT_TRUE(st.has_value());
  model::User u;
  u.Email = email;
  u.Name = email.substr(0, email.find('@'));
  u.Status = "active";
  u.PasswordHash = crypto::HashPassword(password, 4).value();
  ASSERT_TRUE((*st)->Users().Create(ctx, u, {}).has_value());
  ASSERT_TRUE((*st)->Workspaces().SetMembers(ctx, u.ID, {workspace}).has_value());
  (void)(*st)->Close();
}

// Gives the person a group of their own in the workspace whose one role
// holds exactly these permissions (none: a member who may do nothing).
void GrantOnly(store::sqldb::DB& db, int64_t workspace, const std::string& email,
               const std::vector<std::string>& permissions) {
  const base::Context ctx = base::Context::Background();
  const int64_t user = QueryID(db, fmt::format("SELECT id FROM users WHERE email = '{}'", email));
  ASSERT_TRUE(db.Exec(ctx, "INSERT INTO user_groups_def (workspace_id, name) VALUES (?, ?)", workspace, email));
  ASSERT_TRUE(db.Exec(ctx, "INSERT INTO roles (workspace_id, name) VALUES (?, ?)", workspace, email));
  const int64_t group = QueryID(db, fmt::format("SELECT id FROM user_groups_def WHERE name = '{}'", email));
  const int64_t role = QueryID(db, fmt::format("SELECT id FROM roles WHERE name = '{}'", email));
  ASSERT_TRUE(db.Exec(ctx, "INSERT INTO user_group_members (user_id, group_id) VALUES (?, ?)", user, group));
  ASSERT_TRUE(db.Exec(ctx, "INSERT INTO group_roles (group_id, role_id) VALUES (?, ?)", group, role));
  for (const std::string& p : permissions) {
    ASSERT_TRUE(db.Exec(ctx, "INSERT INTO role_permissions (role_id, permission) VALUES (?, ?)", role, p));
  }
}

void UseModel(store::sqldb::DB& db, const ChatSetUp& s, const std::string& name) {
  ASSERT_TRUE(
      db.Exec(base::Context::Background(), "UPDATE agents SET model_id = ? WHERE id = ?", s.models.at(name), s.agent)
          .has_value());
}

std::string ReadFile(const std::filesystem::path& path) {
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
  }
  return text;
}

// Files in a chat over the real API: uploads and downloads, someone of
// another workspace and someone of the same one kept from them; the model
// of the turn receives the text of the uploaded text file and document and
// the reading of the picture, which the model of the Gateway's file rule
// made; a recording is turned into words by the workspace's audio model; a
// skill package is imported.
// Two workspaces on one server and the people of transfer.mjs, which runs
// its part `part` against them.
void RunTransfer(const std::string& node, const std::string& part) {
  KUV_MIGRATED_DATABASE(db);
  vendorfixture::Server vendor;
  int port = testproc::FreePort();
  auto env = Env(db.Dsn(), port);
  const std::string key = "sk-ant-fixture-key-that-travels-sealed";
  BootstrapAdaAndBob(env);
  const int64_t alpha = QueryID(db.DB(), "SELECT id FROM workspaces WHERE slug = 'alpha'");
  const int64_t beta = QueryID(db.DB(), "SELECT id FROM workspaces WHERE slug = 'beta'");
  const int64_t ada = QueryID(db.DB(), "SELECT id FROM users WHERE email = 'ada@example.com'");
  const base::Context ctx = base::Context::Background();
  // Ada administers beta as well.
  ASSERT_TRUE(db.DB().Exec(
      ctx, "INSERT INTO workspace_members (workspace_id, user_id, created_at) VALUES (?, ?, NOW(3))", beta, ada));
  ASSERT_TRUE(db.DB().Exec(
      ctx,
      "INSERT INTO user_group_members (user_id, group_id) SELECT ?, id FROM user_groups_def WHERE workspace_id = ?",
      ada, beta));
  AddMember(db.Dsn(), alpha, "tim@example.com", "tim password");
  AddMember(db.Dsn(), alpha, "nora@example.com", "nora password");
  GrantOnly(db.DB(), alpha, "tim@example.com", {"tools:view"});
  GrantOnly(db.DB(), alpha, "nora@example.com", {});
  // Val administers alpha and belongs to beta with one right there.
  AddMember(db.Dsn(), alpha, "val@example.com", "val password");
  const int64_t val = QueryID(db.DB(), "SELECT id FROM users WHERE email = 'val@example.com'");
  ASSERT_TRUE(db.DB().Exec(ctx,
                           "INSERT INTO user_group_members (user_id, group_id) SELECT ?, id FROM user_groups_def "
                           "WHERE workspace_id = ? AND name NOT LIKE '%@%'",
                           val, alpha));
  ASSERT_TRUE(db.DB().Exec(
      ctx, "INSERT INTO workspace_members (workspace_id, user_id, created_at) VALUES (?, ?, NOW(3))", beta, val));
  // There Val may make runbooks and nothing else: enough to preview a file.
  GrantOnly(db.DB(), beta, "val@example.com", {"runbooks:create"});

  testproc::Child server({KUV_BINARY, "server"}, env);
  ASSERT_TRUE(server.WaitForErr("http server listening", 60s));
  RunScript(node, "transfer.mjs", port,
            {{"KUV_PART", part},
             {"KUV_BETA", std::to_string(beta)},
             {"KUV_VENDOR_URL", vendor.BaseURL()},
             {"KUV_VENDOR_KEY", key}});
  server.Signal(SIGTERM);
  auto o = server.Wait(30s);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err.find(key), std::string::npos) << "the vendor key reached the log";
}

// An agent with its model, vendor, custom tool and skill carried from one
// workspace to another as a locked file and as a copy, as an administrator
// of both sees it, with what people of fewer rights may see and carry.
TEST(HTTPProcess, TransferBundlesCarryConfigurationBetweenWorkspaces) {
  KUV_REQUIRE_NODE(node);
  RunTransfer(node, "carry");
}

// Rights asked in the workspace written to, connection tries only for those
// who may set up tools there, kept secrets not sent to a new address, and a
// replaced brain kept whole when its new contents cannot be stored.
TEST(HTTPProcess, TransferBundlesKeepWhatTheTargetHolds) {
  KUV_REQUIRE_NODE(node);
  RunTransfer(node, "keep");
}

// `kuv personal` in a folder of the test's own with its MariaDB bundle, the
// edition that runs apps. The screens' packages come from the npm cache
// install-deps filled, so that the apps' builds fetch nothing.
struct Personal {
  TempDir temp;
  std::string state;
  int port = 0;
  std::unique_ptr<testproc::Child> kuv;

  explicit Personal(const std::string& prefix) : temp(prefix), state(temp.path + "/state") {}

  // Starts it with `env` added to its own, from `program` (the built
  // binary unless given); wrap in ASSERT_NO_FATAL_FAILURE.
  void Start(std::map<std::string, std::string> env, const std::string& program = KUV_BINARY) {
    ASSERT_FALSE(temp.path.empty());
    const std::string bundle = temp.path + "/bundle";
    auto bundled =
        testproc::Run({"/bin/bash", std::string(KUV_SOURCE_DIR) + "/scripts/personal-bundle", bundle}, {}, 300s);
    ASSERT_EQ(bundled.status, 0) << "is mariadb-server installed? " << bundled.err;
    testproc::SeedAppNpmCache(state, KUV_APP_NPM_CACHE);
    port = testproc::FreePort();
    env["KUV_PERSONAL_STATE"] = state;
    env["KUV_PERSONAL_BUNDLE"] = bundle;
    env["KUV_HTTP_ADDR"] = "127.0.0.1:" + std::to_string(port);
    env["KUV_LOG_FORMAT"] = "json";
    kuv = std::make_unique<testproc::Child>(std::vector<std::string>{program, "personal"}, env);
    ASSERT_TRUE(kuv->WaitForErr("\"message\":\"http server listening\"", 120s)) << kuv->Wait(1s).err;
  }
};

// Runs the script beside this thread, which keeps reading the server's log
// so that the server never waits on a full pipe.
void RunScriptBeside(testproc::Child& server, const std::string& node, const std::string& script, int port,
                     std::map<std::string, std::string> env, std::chrono::seconds limit = 120s) {
  std::atomic<bool> ran = false;
  std::thread beside([&] {
    RunScript(node, script, port, std::move(env), limit);
    ran = true;
  });
  while (!ran) server.WaitForErr("\n\n", 200ms);
  beside.join();
}

// A vendor fixture that lists these models, in a listing both the
// Anthropic and the OpenAI clients read.
vendorfixture::Server::Options Listing(std::vector<std::string> models) {
  return {.Route = [models =
                        std::move(models)](const vendorfixture::Exchange& ex) -> std::optional<vendorfixture::Answer> {
    const std::string path = ex.Target.substr(0, ex.Target.find('?'));
    if (ex.Method != "GET" || path != "/v1/models") return std::nullopt;
    base::Json data = base::Json::array();
    for (const auto& id : models) {
      data.push_back({{"id", id}, {"object", "model"}, {"type", "model"}, {"display_name", id}});
    }
    return vendorfixture::Answer{.Body = base::Json{{"object", "list"}, {"data", data}, {"has_more", false}}.dump()};
  }};
}

// Apps in transfer bundles as the personal edition runs them, the edition
// with the apps runtime: one app made from the templates and published,
// carried between its workspaces by transfer_apps.mjs.
TEST(HTTPProcess, AppsTravelInTransferBundles) {
  KUV_REQUIRE_NODE(node);
  Personal p("kuv-apps-bundles");
  ASSERT_NO_FATAL_FAILURE(p.Start({}));
  RunScriptBeside(*p.kuv, node, "transfer_apps.mjs", p.port, {{"KUV_APPS", p.state + "/apps"}});
  std::ofstream(p.state + "/stop") << "please";
  auto o = p.kuv->Wait(60s);
  EXPECT_EQ(o.status, 0) << o.err;
}

TEST(HTTPProcess, FilesInAChatAsAnOutsideClient) {
  KUV_REQUIRE_NODE(node);
  KUV_MIGRATED_DATABASE(db);
  vendorfixture::Server vendor;
  int port = testproc::FreePort();
  auto env = Env(db.Dsn(), port);
  TempDir uploads("kuv-uploads");
  ASSERT_FALSE(uploads.path.empty());
  env["KUV_UPLOAD_DIR"] = uploads.path;
  BootstrapAdaAndBob(env);
  int64_t alpha = QueryID(db.DB(), "SELECT id FROM workspaces WHERE slug = 'alpha'");
  AddMember(db.Dsn(), alpha, "cy@example.com", "cy password");
  SeedAgent(db.Dsn(), env.at("KUV_ENCRYPTION_KEYS"), vendor.BaseURL(), alpha, {"claude-text", "claude-reader"},
            [&](store::Store& st, const crypto::Keyring& ring, const ChatSetUp& set, model::Agent& agent) {
              agent.FileRules = std::vector<model::FileRule>{{{"png"}, set.models.at("claude-reader")}};
              const int64_t openai = SeedVendor(st, ring, alpha, "openai-compatible", vendor.BaseURL() + "/v1");
              agent.AudioModelID = SeedModel(st, alpha, openai, "whisper-1", "stt");
            });
  ASSERT_FALSE(HasFailure());

  testproc::Child server({KUV_BINARY, "server"}, env);
  ASSERT_TRUE(server.WaitForErr("http server listening", 60s));
  RunScript(node, "upload.mjs", port, AdaAndBob());
  RunScript(node, "attachments.mjs", port,
            {{"KUV_EMAIL", "ada@example.com"},
             {"KUV_PASSWORD", "ada password"},
             {"KUV_OTHER_EMAIL", "cy@example.com"},
             {"KUV_OTHER_PASSWORD", "cy password"},
             {"KUV_SERVER_PID", std::to_string(server.Pid())}});
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(30s).status, 0);

  // The picture went to the reading model; the turn's model got what was
  // read of each file, and no bytes of the picture.
  std::string reading, turn;
  for (const auto& r : vendor.Requests()) {
    if (!r.Target.starts_with("/v1/messages")) continue;
    auto body = base::Json::parse(r.Body, nullptr, false);
    if (body.value("model", "") == "claude-reader") reading = r.Body;
    // The turn's own request is the one that offers the agent's tools; the
    // title and the notes written after it quote the conversation too.
    if (body.value("model", "") == "claude-text" && body.contains("tools") &&
        r.Body.find("What did I send you?") != std::string::npos) {
      turn = r.Body;
    }
  }
  ASSERT_FALSE(reading.empty()) << "the picture was not read";
  EXPECT_NE(reading.find(R"("type":"image")"), std::string::npos) << reading;
  EXPECT_NE(reading.find(R"("media_type":"image/png")"), std::string::npos) << reading;
  ASSERT_FALSE(turn.empty()) << "the turn did not reach the model";
  // What the person said, as the model was told it.
  std::string said;
  const auto told = base::Json::parse(turn);
  for (const auto& m : told["messages"]) {
    if (m.value("role", "") != "user") continue;
    if (m["content"].is_string()) said += m["content"].get<std::string>();
    for (const auto& b : m["content"]) {
      if (b.is_object() && b.value("type", "") == "text") said += b.value("text", "");
    }
  }
  for (std::string_view sent :
       {"The person attached 3 files with their message.", "--- notes.txt (file id at_", "Remember the pears.",
        "--- report.docx (file id at_", "Quarterly pears: 42 crates.", "Ship them on Friday.",
        // The reading model's answer in the fixture.
        "--- shot.png (file id at_", "), as read for you ---\nHello, w\xc3\xb6rld"}) {
    EXPECT_NE(said.find(sent), std::string::npos) << sent << " in " << said;
  }
  EXPECT_EQ(turn.find(R"("type":"image")"), std::string::npos) << "the turn's model gets words, not the picture";
  bool transcribed = false;
  for (const auto& r : vendor.Requests()) transcribed = transcribed || r.Target == "/v1/audio/transcriptions";
  EXPECT_TRUE(transcribed);
}

// Agents of the workspace that read the clock, on the workspace's model
// unless one is named; a `confirm` agent asks before it does.
struct ClockAgent {
  std::string key, name;
  bool confirm = false;
  int64_t model_id = 0;
};
void AddClockAgents(store::Store& st, int64_t workspace_id, const std::vector<ClockAgent>& agents) {
  for (const auto& a : agents) {
    model::Agent agent;
    agent.WorkspaceID = workspace_id;
    agent.Key = a.key;
    agent.Name = a.name;
    agent.Status = "active";
    agent.Instructions = "You read clocks.";
    agent.Tools = std::vector<std::string>{"current_time"};
    if (a.model_id != 0) agent.ModelID = a.model_id;
    if (a.confirm) agent.ConfirmTools = std::vector<std::string>{"current_time"};
    EXPECT_TRUE(st.Agents().Create(base::Context::Background(), agent, {}).has_value());
  }
}

// A Gateway hands tasks to two other agents of its workspace over the real
// API, inline and as the turn's answer, and one of them parks on its tool
// until the person answers; the fixture vendor plays both sides.
TEST(HTTPProcess, AGatewayHandsTasksToOtherAgents) {
  KUV_REQUIRE_NODE(node);
  KUV_MIGRATED_DATABASE(db);
  vendorfixture::Server vendor;
  int port = testproc::FreePort();
  auto env = Env(db.Dsn(), port);
  BootstrapAdaAndBob(env);
  int64_t alpha = QueryID(db.DB(), "SELECT id FROM workspaces WHERE slug = 'alpha'");
  SeedAgent(db.Dsn(), env.at("KUV_ENCRYPTION_KEYS"), vendor.BaseURL(), alpha, {"claude-delegate"},
            [&](store::Store& st, const crypto::Keyring&, const ChatSetUp&, model::Agent&) {
              AddClockAgents(st, alpha, {{"researcher", "Researcher"}, {"careful", "Careful", true}});
            });
  ASSERT_FALSE(HasFailure());

  testproc::Child server({KUV_BINARY, "server"}, env);
  ASSERT_TRUE(server.WaitForErr("http server listening", 60s));
  RunScript(node, "delegation.mjs", port, AdaAndBob());
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(30s).status, 0);

  // The agents were asked with their own prompt and role, and only their task.
  int reporting_agent = 0, terminal_agent = 0, terminal_gateway = 0;
  for (const auto& r : vendor.Requests()) {
    if (!r.Target.starts_with("/v1/messages")) continue;
    auto body = base::Json::parse(r.Body, nullptr, false);
    if (!body.is_object() || !body.value("stream", false)) continue;
    std::string system;
    if (body["system"].is_string()) system = body["system"];
    for (const auto& b : body["system"]) {
      if (b.is_object()) system += b.value("text", "");
    }
    if (system.find("ROLE: ") != std::string::npos) {
      // A terminal agent answers the person; every other one reports back.
      if (system.ends_with("the same communication rules the main agent follows apply to you.")) {
        ++terminal_agent;
      } else {
        ++reporting_agent;
        EXPECT_TRUE(system.ends_with("the main agent turns your result into the person-facing answer.")) << system;
      }
      const auto& first = body["messages"][0];
      const std::string task =
          first["content"].is_string() ? first["content"].get<std::string>() : first["content"][0].value("text", "");
      EXPECT_EQ(first.value("role", ""), "user");
      EXPECT_EQ(task, "Check the clock.");
    } else if (r.Body.find("Let the researcher answer, terminal.") != std::string::npos && body.contains("tools")) {
      ++terminal_gateway;
    }
  }
  EXPECT_EQ(reporting_agent, 5);
  EXPECT_EQ(terminal_agent, 2);
  EXPECT_EQ(terminal_gateway, 1) << "after a terminal delegation the Gateway is not asked again";
  EXPECT_EQ(QueryID(db.DB(),
                    "SELECT COUNT(*) FROM agent_tool_calls WHERE tool_call_id = 'toolu_after' AND result = "
                    "'{\"success\":false,\"error\":\"This action was not carried out.\"}'"),
            1);
  EXPECT_EQ(QueryID(db.DB(), "SELECT COUNT(*) FROM agent_sessions WHERE status = 'waiting_approval'"), 0);
}

// Runbooks written over the console's group and run from the chat on the
// real binary; the fixture's model works through the steps as their titles
// say. Afterwards the model is seen to have been told each step and offered
// the control tools, and the records agree with what the person was shown.
TEST(HTTPProcess, RunbooksRunStepByStepInAChat) {
  KUV_REQUIRE_NODE(node);
  KUV_MIGRATED_DATABASE(db);
  vendorfixture::Server vendor;
  int port = testproc::FreePort();
  auto env = Env(db.Dsn(), port);
  // The database file of the query tool the script uploads.
  TempDir uploads("kuv-uploads");
  ASSERT_FALSE(uploads.path.empty());
  env["KUV_UPLOAD_DIR"] = uploads.path;
  BootstrapAdaAndBob(env);
  int64_t alpha = QueryID(db.DB(), "SELECT id FROM workspaces WHERE slug = 'alpha'");
  SeedAgent(db.Dsn(), env.at("KUV_ENCRYPTION_KEYS"), vendor.BaseURL(), alpha, {"claude-runbook"});
  ASSERT_FALSE(HasFailure());

  testproc::Child server({KUV_BINARY, "server"}, env);
  ASSERT_TRUE(server.WaitForErr("http server listening", 60s));
  RunScript(node, "runbook.mjs", port, AdaAndBob());
  // The script's last run still works when the server dies; the next start
  // leaves it waiting with the step that was cut short.
  server.Signal(SIGKILL);
  server.Wait(10s);
  {
    testproc::Child again({KUV_BINARY, "server"}, env);
    ASSERT_TRUE(again.WaitForErr("http server listening", 60s));
    again.Signal(SIGTERM);
    EXPECT_EQ(again.Wait(30s).status, 0);
  }
  EXPECT_EQ(QueryID(db.DB(),
                    "SELECT COUNT(*) FROM runbook_runs WHERE name = 'Slow two' AND status = 'waiting' AND "
                    "JSON_VALUE(steps, '$[0].status') = 'waiting' AND "
                    "JSON_VALUE(steps, '$[0].problem') = 'The app stopped while this step was working.'"),
            1);

  bool told = false, offered = false, reads_back = false;
  for (const auto& r : vendor.Requests()) {
    if (!r.Target.starts_with("/v1/messages")) continue;
    auto body = base::Json::parse(r.Body, nullptr, false);
    if (!body.is_object() || !body.value("stream", false)) continue;
    told = told || r.Body.find("Step 1 of 1: Read the clock") != std::string::npos;
    std::vector<std::string> names;
    for (const auto& t : body["tools"]) names.push_back(t.value("name", ""));
    const std::vector<std::string> control = {"submit_step", "ask_person", "cannot_continue"};
    offered = offered || (names.size() >= 3 && std::equal(control.begin(), control.end(), names.end() - 3));
    reads_back = reads_back || std::find(names.begin(), names.end(), "look_back") != names.end();
  }
  EXPECT_TRUE(told) << "the model was told the step";
  EXPECT_TRUE(reads_back) << "the run's steps may look back over its work";
  EXPECT_TRUE(offered) << "the model was offered the three control tools last";
  // The stopped run has its completion time; the chat it waited in was
  // left waiting for the person when its turn ended.
  EXPECT_EQ(QueryID(db.DB(), "SELECT COUNT(*) FROM runbook_runs WHERE status = 'stopped' AND completed_at IS NOT NULL"),
            2);
  EXPECT_EQ(
      QueryID(db.DB(), "SELECT COUNT(*) FROM agent_sessions WHERE title = 'Pick a side' AND status = 'waiting_user'"),
      1);
}

// The delegating Gateway, and the agents it hands work to: a researcher, a
// careful one that asks before it reads the clock, and a sleeper that never
// answers.
void SeedClockTeam(const std::string& dsn, const std::string& keys, const std::string& vendor_url, int64_t workspace) {
  SeedAgent(dsn, keys, vendor_url, workspace, {"claude-delegate", "claude-slow"},
            [&](store::Store& st, const crypto::Keyring&, const ChatSetUp& set, model::Agent&) {
              const int64_t delegate = set.models.at("claude-delegate");
              AddClockAgents(st, workspace,
                             {{"researcher", "Researcher", false, delegate},
                              {"careful", "Careful", true, delegate},
                              {"sleeper", "Sleeper", false, set.models.at("claude-slow")}});
            });
}

// A Gateway hands work to agents in the background over the real API, the
// hub's WebSocket open: chips, the completion turn, cards one at a time,
// cancels through the route, and an agent still running at shut-down.
TEST(HTTPProcess, AGatewayHandsWorkToBackgroundAgents) {
  KUV_REQUIRE_NODE(node);
  KUV_MIGRATED_DATABASE(db);
  vendorfixture::Server vendor;
  int port = testproc::FreePort();
  auto env = Env(db.Dsn(), port);
  BootstrapAdaAndBob(env);
  int64_t alpha = QueryID(db.DB(), "SELECT id FROM workspaces WHERE slug = 'alpha'");
  SeedClockTeam(db.Dsn(), env.at("KUV_ENCRYPTION_KEYS"), vendor.BaseURL(), alpha);
  ASSERT_FALSE(HasFailure());

  testproc::Child server({KUV_BINARY, "server"}, env);
  ASSERT_TRUE(server.WaitForErr("http server listening", 60s));
  RunScript(node, "background.mjs", port, AdaAndBob());
  // The script left the sleeper of its last conversation running.
  server.Signal(SIGTERM);
  auto o = server.Wait(60s);
  EXPECT_EQ(o.status, 0) << o.err;
  bool counted = false;
  for (size_t at = 0; (at = o.err.find("shutting down: no new work", at)) != std::string::npos; ++at) {
    const size_t line = o.err.rfind('\n', at);
    counted = o.err.substr(line == std::string::npos ? 0 : line, at - line).find(R"("agents":1)") != std::string::npos;
  }
  EXPECT_TRUE(counted) << o.err;
  EXPECT_EQ(QueryID(db.DB(),
                    "SELECT COUNT(*) FROM agent_delegations WHERE agent_key = 'sleeper' AND status = "
                    "'cancelled'"),
            2);
  EXPECT_EQ(QueryID(db.DB(), "SELECT COUNT(*) FROM agent_delegations WHERE status = 'running'"), 0);

  // One completion turn per agent that finished, told so; none for the
  // stopped ones.
  int completions = 0;
  for (const auto& r : vendor.Requests()) {
    if (!r.Target.starts_with("/v1/messages")) continue;
    auto body = base::Json::parse(r.Body, nullptr, false);
    if (!body.is_object() || !body["messages"].is_array() || body["messages"].empty()) continue;
    const std::string last = body["messages"].back().dump();
    if (last.find("[A background agent finished] Your ") != std::string::npos) ++completions;
  }
  EXPECT_EQ(completions, 3);
  EXPECT_EQ(QueryID(db.DB(), "SELECT COUNT(*) FROM agent_delegations WHERE status = 'done'"), 3);
  // The delegate call's answer is the agent's result, and the researcher's
  // conversation has ended.
  EXPECT_EQ(QueryID(db.DB(),
                    "SELECT COUNT(*) FROM agent_tool_calls c JOIN agent_delegations d ON d.session_id = c.session_id "
                    "AND d.parent_tool_call_id = c.tool_call_id WHERE d.agent_key = 'researcher' AND c.result LIKE "
                    "'%The clock says noon.%'"),
            1);
  EXPECT_EQ(QueryID(db.DB(),
                    "SELECT COUNT(*) FROM agent_sessions s JOIN agent_delegations d ON d.session_id = s.id WHERE "
                    "d.agent_key = 'researcher' AND s.status = 'completed'"),
            1);
}

// Several servers on one database: each keeps a lease, and one starting or
// serving beside a live one recovers only what a lapsed process left.
std::string Text(store::sqldb::DB& db, const std::string& sql) {
  std::string out;
  auto r = db.QueryRow(base::Context::Background(), sql).Scan(out);
  return r ? out : "(" + r.error().Message() + ")";
}

int64_t Exec(store::sqldb::DB& db, const std::string& sql) {
  auto r = db.Exec(base::Context::Background(), sql);
  EXPECT_TRUE(r.has_value()) << sql << ": " << r.error().Message();
  return r ? static_cast<int64_t>(r->last_insert_id) : 0;
}

// A conversation with a running run, a running tool call and a running
// background agent, all driven by `owner` (NULL for none).
struct Driven {
  int64_t session = 0, run = 0, call = 0, delegation = 0;
};

Driven DrivenBy(store::sqldb::DB& db, int64_t ws, int64_t user, const std::string& owner, int n) {
  Driven d;
  d.session =
      Exec(db, fmt::format("INSERT INTO agent_sessions (uid, workspace_id, user_id, channel, status, started_at) "
                           "VALUES ('ch_{}', {}, {}, 'web', 'running', UTC_TIMESTAMP(3))",
                           n, ws, user));
  d.run = Exec(db, fmt::format("INSERT INTO agent_runs (uid, workspace_id, session_id, user_id, owner, status, "
                               "created_at) VALUES ('run_{}', {}, {}, {}, {}, 'running', UTC_TIMESTAMP(3))",
                               n, ws, d.session, user, owner));
  const int64_t step = Exec(db, fmt::format("INSERT INTO agent_steps (session_id, seq, kind, created_at, updated_at) "
                                            "VALUES ({}, 1, 'assistant', UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))",
                                            d.session));
  d.call = Exec(db, fmt::format("INSERT INTO agent_tool_calls (step_id, session_id, workspace_id, tool_call_id, "
                                "tool_name, status, created_at) VALUES ({}, {}, {}, 'call_{}', 'clock', 'running', "
                                "UTC_TIMESTAMP(3))",
                                step, d.session, ws, n));
  d.delegation = Exec(db, fmt::format("INSERT INTO agent_delegations (session_id, workspace_id, parent_tool_call_id, "
                                      "agent_key, mode, task, status, owner, created_at) VALUES ({}, {}, 'call_{}', "
                                      "'nobody', 'background', 'Say the time.', 'running', {}, UTC_TIMESTAMP(3))",
                                      d.session, ws, n, owner));
  return d;
}

struct State {
  std::string run, call, delegation;
  bool operator==(const State&) const = default;
};

State StateOf(store::sqldb::DB& db, const Driven& d) {
  return {Text(db, fmt::format("SELECT status FROM agent_runs WHERE id = {}", d.run)),
          Text(db, fmt::format("SELECT status FROM agent_tool_calls WHERE id = {}", d.call)),
          Text(db, fmt::format("SELECT status FROM agent_delegations WHERE id = {}", d.delegation))};
}

void PrintTo(const State& s, std::ostream* os) { *os << s.run << "/" << s.call << "/" << s.delegation; }

// A second server starting beside a live one recovers the work of a lapsed
// process and of none, and leaves the live one's alone; once the live one
// is killed, the survivor takes its work over within the lease's lapse.
TEST(HTTPProcess, ServersRecoverOnlyWhatALapsedProcessLeft) {
  KUV_MIGRATED_DATABASE(db);
  store::sqldb::DB& sql = db.DB();
  const int64_t ws = Exec(sql,
                          "INSERT INTO workspaces (slug, name, created_at, updated_at) VALUES ('ws', 'Workspace', "
                          "UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))");
  const int64_t user = Exec(sql,
                            "INSERT INTO users (email, name, password_hash, created_at, updated_at) VALUES "
                            "('ada@example.com', 'Ada', '', UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))");

  const int port_a = testproc::FreePort();
  testproc::Child a({KUV_BINARY, "server"}, Env(db.Dsn(), port_a));
  ASSERT_TRUE(a.WaitForErr("http server listening", 60s)) << "server A did not start";
  const std::string lease_a =
      Text(sql, fmt::format("SELECT id FROM process_leases WHERE pid = {} AND kind = 'server'", a.Pid()));
  ASSERT_TRUE(lease_a.starts_with("pl_")) << lease_a;

  Exec(sql,
       "INSERT INTO process_leases (id, kind, started_at, heartbeat_at) VALUES ('pl_lapsed', 'server', "
       "UTC_TIMESTAMP(3) - INTERVAL 1 HOUR, UTC_TIMESTAMP(3) - INTERVAL 1 MINUTE)");
  const Driven live = DrivenBy(sql, ws, user, "'" + lease_a + "'", 1);
  const Driven lapsed = DrivenBy(sql, ws, user, "'pl_lapsed'", 2);
  const Driven unowned = DrivenBy(sql, ws, user, "NULL", 3);
  const Driven gone = DrivenBy(sql, ws, user, "'pl_gone'", 4);

  const State running{"running", "running", "running"};
  const State recovered{"interrupted", "failed", "failed"};

  const int port_b = testproc::FreePort();
  testproc::Child b({KUV_BINARY, "server"}, Env(db.Dsn(), port_b));
  ASSERT_TRUE(b.WaitForErr("http server listening", 60s)) << "server B did not start";
  const struct {
    const char* name;
    const Driven& driven;
    State want;
  } cases[] = {
      {"driven by the live server", live, running},
      {"driven by a lapsed process", lapsed, recovered},
      {"driven by no process", unowned, recovered},
      {"driven by a lease that is gone", gone, recovered},
  };
  for (const auto& c : cases) EXPECT_EQ(StateOf(sql, c.driven), c.want) << c.name;
  EXPECT_EQ(Text(sql, "SELECT COUNT(*) FROM process_leases WHERE id = 'pl_lapsed'"), "0");
  EXPECT_EQ(Text(sql, fmt::format("SELECT owner FROM agent_delegations WHERE id = {}", live.delegation)), lease_a);

  // The live one's heartbeat keeps its work its own while both serve.
  std::this_thread::sleep_for(12s);
  EXPECT_EQ(StateOf(sql, live), running);

  a.Signal(SIGKILL);
  (void)a.Wait(10s);
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_TRUE(kuv::testing::Eventually([&] { return StateOf(sql, live) == recovered; }, 30s))
      << ::testing::PrintToString(StateOf(sql, live));
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - killed);
  EXPECT_LE(took.count(), 15) << "the survivor took " << took.count() << " s";
  EXPECT_TRUE(kuv::testing::Eventually(
      [&] { return Text(sql, fmt::format("SELECT COUNT(*) FROM process_leases WHERE id = '{}'", lease_a)) == "0"; },
      10s));

  b.Signal(SIGTERM);
  auto o = b.Wait(60s);
  EXPECT_EQ(o.status, 0) << o.err;
  // A clean stop lets the lease lapse at once.
  EXPECT_EQ(Text(sql, fmt::format("SELECT COUNT(*) FROM process_leases WHERE pid = {} AND heartbeat_at < "
                                  "UTC_TIMESTAMP(3) - INTERVAL 1 HOUR",
                                  b.Pid())),
            "1");
}

// A clean stop that leaves nothing running hands the lease back, so the next
// start recovers nothing; a stop that leaves work, or a kill, still leaves
// the lease to be taken over, and the next start recovers what it left.
TEST(HTTPProcess, AStartRecoversOnlyWhatTheLastStopOrKillLeft) {
  KUV_MIGRATED_DATABASE(db);
  store::sqldb::DB& sql = db.DB();
  const int64_t ws = Exec(sql,
                          "INSERT INTO workspaces (slug, name, created_at, updated_at) VALUES ('ws', 'Workspace', "
                          "UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))");
  const int64_t user = Exec(sql,
                            "INSERT INTO users (email, name, password_hash, created_at, updated_at) VALUES "
                            "('ada@example.com', 'Ada', '', UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))");
  auto env = Env(db.Dsn(), testproc::FreePort());
  env["KUV_LOG_LEVEL"] = "debug";
  constexpr std::string_view kSkipped = "left nothing to recover";
  constexpr std::string_view kTakenOver = "took over lapsed processes";
  // Starts a server, lets `meanwhile` see it serve, and ends it with `sig`.
  auto serve = [&](int sig, const std::function<void(pid_t)>& meanwhile) {
    testproc::Child server({KUV_BINARY, "server"}, env);
    EXPECT_TRUE(server.WaitForErr("http server listening", 60s)) << server.Err();
    if (meanwhile) meanwhile(server.Pid());
    server.Signal(sig);
    return server.Wait(60s);
  };
  const auto cleanly = [](const testproc::Outcome& o) { return o.status == 0; };

  const auto first = serve(SIGTERM, nullptr);
  ASSERT_TRUE(cleanly(first)) << first.err;
  EXPECT_EQ(first.err.find(kSkipped), std::string::npos) << "a new database is recovered once";

  const auto second = serve(SIGTERM, nullptr);
  ASSERT_TRUE(cleanly(second)) << second.err;
  EXPECT_NE(second.err.find(kSkipped), std::string::npos) << second.err;
  EXPECT_EQ(second.err.find(kTakenOver), std::string::npos) << second.err;
  // Only the last lease handed back is kept.
  EXPECT_EQ(Text(sql, "SELECT COUNT(*) FROM process_leases"), "1");

  // Killed: its lease is taken over at the next start.
  serve(SIGKILL, nullptr);
  const auto after_kill = serve(SIGTERM, nullptr);
  EXPECT_NE(after_kill.err.find(kTakenOver), std::string::npos) << after_kill.err;
  EXPECT_EQ(after_kill.err.find(kSkipped), std::string::npos) << after_kill.err;

  // Stopped cleanly with its work still marked running: the next start
  // takes the lease over and recovers that work.
  Driven left;
  const auto with_work = serve(SIGTERM, [&](pid_t pid) {
    const std::string lease =
        Text(sql, fmt::format("SELECT id FROM process_leases WHERE pid = {} AND taken_over_by IS NULL", pid));
    left = DrivenBy(sql, ws, user, "'" + lease + "'", 1);
  });
  ASSERT_TRUE(cleanly(with_work)) << with_work.err;
  EXPECT_EQ(StateOf(sql, left), (State{"running", "running", "running"}));
  const auto after_work = serve(SIGTERM, nullptr);
  EXPECT_NE(after_work.err.find(kTakenOver), std::string::npos) << after_work.err;
  EXPECT_EQ(StateOf(sql, left), (State{"interrupted", "failed", "failed"}));
}

// A background agent waiting on its card when its server is killed keeps
// the card: the server started again takes the agent over still waiting,
// reading the conversation leaves the card pending, and approving it goes
// on from where the agent stopped, its first step asked of the vendor once.
TEST(HTTPProcess, ABackgroundAgentsCardOutlivesAKilledServer) {
  KUV_REQUIRE_NODE(node);
  KUV_MIGRATED_DATABASE(db);
  vendorfixture::Server vendor;
  TempDir state("kuv-card-state");
  ASSERT_FALSE(state.path.empty());
  int port = testproc::FreePort();
  auto env = Env(db.Dsn(), port);
  BootstrapAdaAndBob(env);
  int64_t alpha = QueryID(db.DB(), "SELECT id FROM workspaces WHERE slug = 'alpha'");
  SeedClockTeam(db.Dsn(), env.at("KUV_ENCRYPTION_KEYS"), vendor.BaseURL(), alpha);
  ASSERT_FALSE(HasFailure());
  auto script_env = AdaAndBob();
  script_env["KUV_STATE"] = state.path + "/card.json";

  auto first = std::make_unique<testproc::Child>(std::vector<std::string>{KUV_BINARY, "server"}, env);
  ASSERT_TRUE(first->WaitForErr("http server listening", 60s));
  script_env["KUV_PHASE"] = "park";
  RunScript(node, "card_after_crash.mjs", port, script_env);
  ASSERT_FALSE(HasFailure());
  first->Signal(SIGKILL);
  (void)first->Wait(10s);
  first.reset();

  testproc::Child second({KUV_BINARY, "server"}, env);
  ASSERT_TRUE(second.WaitForErr("http server listening", 60s));
  script_env["KUV_PHASE"] = "approve";
  RunScript(node, "card_after_crash.mjs", port, script_env);
  second.Signal(SIGTERM);
  auto o = second.Wait(60s);
  EXPECT_EQ(o.status, 0) << o.err;
  // The agent was the killed server's: taken over once its lease lapsed.
  EXPECT_NE(o.err.find("took over lapsed processes"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("background agent still waits for its approval card"), std::string::npos) << o.err;

  // The careful agent was asked its task once, and went on after the card
  // with the clock's answer.
  int first_steps = 0, after_card = 0;
  for (const auto& r : vendor.Requests()) {
    if (!r.Target.starts_with("/v1/messages")) continue;
    auto body = base::Json::parse(r.Body, nullptr, false);
    if (!body.is_object() || !body["messages"].is_array() || body["messages"].empty()) continue;
    if (body.value("system", base::Json()).dump().find("ROLE: ") == std::string::npos) continue;
    const std::string last = body["messages"].back().dump();
    if (last.find("toolu_clock") != std::string::npos) {
      ++after_card;
    } else if (last.find("Check the clock.") != std::string::npos) {
      ++first_steps;
    }
  }
  EXPECT_EQ(first_steps, 1);
  EXPECT_EQ(after_card, 1);
  EXPECT_EQ(QueryID(db.DB(), "SELECT COUNT(*) FROM agent_delegations WHERE agent_key = 'careful' AND status = 'done'"),
            1);
  EXPECT_EQ(QueryID(db.DB(), "SELECT COUNT(*) FROM agent_park_snapshots WHERE status = 'approved'"), 1);
  EXPECT_EQ(QueryID(db.DB(), "SELECT COUNT(*) FROM agent_park_snapshots WHERE status = 'rejected'"), 0);
}

// A page follows a background agent's steps live over the real API, with
// its workspace's figures, and reads the agent's work back; nobody else
// reads it.
TEST(HTTPProcess, APageWatchesABackgroundAgentLive) {
  KUV_REQUIRE_NODE(node);
  KUV_MIGRATED_DATABASE(db);
  vendorfixture::Server vendor;
  int port = testproc::FreePort();
  auto env = Env(db.Dsn(), port);
  BootstrapAdaAndBob(env);
  int64_t alpha = QueryID(db.DB(), "SELECT id FROM workspaces WHERE slug = 'alpha'");
  SeedAgent(db.Dsn(), env.at("KUV_ENCRYPTION_KEYS"), vendor.BaseURL(), alpha, {"claude-delegate"},
            [&](store::Store& st, const crypto::Keyring&, const ChatSetUp& set, model::Agent&) {
              AddClockAgents(st, alpha, {{"careful", "Careful", true, set.models.at("claude-delegate")}});
            });
  ASSERT_FALSE(HasFailure());

  testproc::Child server({KUV_BINARY, "server"}, env);
  ASSERT_TRUE(server.WaitForErr("http server listening", 60s));
  RunScript(node, "watching.mjs", port, AdaAndBob());
  server.Signal(SIGTERM);
  auto o = server.Wait(60s);
  EXPECT_EQ(o.status, 0) << o.err;
}

// A page follows the members of a fleet that run on a worker: their steps
// come back to the serving process as reports on the real NATS.
TEST(HTTPProcess, APageWatchesFleetMembersOnAWorker) {
  KUV_REQUIRE_NODE(node);
  KUV_MIGRATED_DATABASE(db);
  JetStream nats;
  ASSERT_NO_FATAL_FAILURE(nats.Start());
  vendorfixture::Server vendor;
  int port = testproc::FreePort();
  auto env = Env(db.Dsn(), port);
  env["KUV_NATS_URL"] = nats.url;
  Bootstrap(env, "alpha", "ada@example.com", "ada password");
  int64_t alpha = QueryID(db.DB(), "SELECT id FROM workspaces WHERE slug = 'alpha'");
  SeedAgent(db.Dsn(), env.at("KUV_ENCRYPTION_KEYS"), vendor.BaseURL(), alpha, {"claude-delegate"},
            [&](store::Store& st, const crypto::Keyring&, const ChatSetUp&, model::Agent&) {
              AddClockAgents(st, alpha, {{"researcher", "Researcher"}});
            });
  ASSERT_FALSE(HasFailure());

  testproc::Child server({KUV_BINARY, "server"}, env);
  ASSERT_TRUE(server.WaitForErr("http server listening", 60s));
  testproc::Child worker({KUV_BINARY, "worker"}, env);
  ASSERT_TRUE(worker.WaitForErr("\"message\":\"worker started\"", 30s));
  RunScript(node, "watching_worker.mjs", port, {{"KUV_EMAIL", "ada@example.com"}, {"KUV_PASSWORD", "ada password"}});
  server.Signal(SIGTERM);
  auto served = server.Wait(30s);
  EXPECT_EQ(served.status, 0) << served.err;
  worker.Signal(SIGTERM);
  auto o = worker.Wait(30s);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(QueryID(db.DB(), "SELECT COUNT(*) FROM jobs WHERE kind = 'agent.run' AND status = 'completed'"), 3)
      << "every member ran on the worker";
}

// A JetStream server of the test's own, the vendor fixture, one serving
// process and two workers on one database, with the fleet event log on.
struct FleetProcesses {
  JetStream nats;
  std::string nats_url;
  vendorfixture::Server vendor;
  int port = 0;
  std::map<std::string, std::string> env;
  int64_t alpha = 0;
  std::unique_ptr<testproc::Child> server;
  std::vector<std::unique_ptr<testproc::Child>> workers;

  // Wrap in ASSERT_NO_FATAL_FAILURE; `extra` is added to every process's
  // environment.
  void Start(const std::string& dsn, store::sqldb::DB& db, const std::map<std::string, std::string>& extra,
             int worker_count = 2) {
    ASSERT_NO_FATAL_FAILURE(nats.Start());
    nats_url = nats.url;
    port = testproc::FreePort();
    env = Env(dsn, port);
    env["KUV_NATS_URL"] = nats_url;
    env["KUV_VERBOSE_EVENTS"] = "1";
    for (const auto& [k, v] : extra) env[k] = v;
    ASSERT_NO_FATAL_FAILURE(Bootstrap(env, "alpha", "ada@example.com", "ada password"));
    alpha = QueryID(db, "SELECT id FROM workspaces WHERE slug = 'alpha'");
    SeedClockTeam(dsn, env.at("KUV_ENCRYPTION_KEYS"), vendor.BaseURL(), alpha);
    ASSERT_FALSE(::testing::Test::HasFailure());
    server = std::make_unique<testproc::Child>(std::vector<std::string>{KUV_BINARY, "server"}, env);
    ASSERT_TRUE(server->WaitForErr("http server listening", 60s));
    for (int i = 0; i < worker_count; ++i) {
      workers.push_back(std::make_unique<testproc::Child>(std::vector<std::string>{KUV_BINARY, "worker"}, env));
      ASSERT_TRUE(workers.back()->WaitForErr("\"message\":\"worker started\"", 30s));
    }
  }

  // Stops a process and returns what it logged.
  static std::string Stop(testproc::Child& child) {
    child.Signal(SIGTERM);
    auto o = child.Wait(30s);
    EXPECT_EQ(o.status, 0) << o.err;
    return o.err;
  }

  int Asked(const std::string& text) { return VendorAsked(vendor, text); }
};

// Log lines that hold every one of the texts.
int LinesWith(const std::string& log, const std::vector<std::string>& texts) {
  int n = 0;
  for (size_t at = 0; at < log.size();) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string_view line(log.data() + at, end - at);
    if (std::all_of(texts.begin(), texts.end(), [&](const auto& t) { return line.find(t) != std::string::npos; })) ++n;
    at = end + 1;
  }
  return n;
}

// A Gateway hands three tasks to a fleet over the real API; one server and
// two workers share a NATS JetStream server and the database. The members
// run as jobs on the workers only, and one completion turn follows. A
// report sent again is dropped by the queue; and when a second serving
// process takes reports of one fleet beside the first, only one of them
// closes it.
TEST(HTTPProcess, AFleetRunsOnTheWorkersAndComesBackOnce) {
  KUV_REQUIRE_NODE(node);
  KUV_MIGRATED_DATABASE(db);
  FleetProcesses p;
  ASSERT_NO_FATAL_FAILURE(p.Start(db.Dsn(), db.DB(), {}));
  RunScript(node, "fleet.mjs", p.port, {{"KUV_EMAIL", "ada@example.com"}, {"KUV_PASSWORD", "ada password"}});
  const auto ctx = base::Context::Background();
  auto reporter = queue::Connect(ctx, p.nats_url);
  ASSERT_TRUE(reporter.has_value()) << reporter.error().Message();
  auto report = [&](int64_t fleet, int64_t member) {
    const queue::Task task{.ID = fmt::format("fleet-{}-{}-done", fleet, member),
                           .Kind = "agent.run",
                           .Payload = base::Json{{"delegation_id", member}, {"fleet_id", fleet}}.dump()};
    auto sent = (*reporter)->Enqueue(ctx, "reports.fleet", task);
    EXPECT_TRUE(sent.has_value()) << sent.error().Message();
  };
  const int64_t first = QueryID(db.DB(), "SELECT id FROM agent_fleets");
  const int64_t resent = QueryID(db.DB(), "SELECT MIN(id) FROM agent_delegations WHERE mode = 'fleet'");
  report(first, resent);
  report(first, resent);

  // A fleet whose members have all settled, reported to two serving
  // processes at once. The second one starts once no turn runs, so that
  // only the settled fleet is shared between them.
  ASSERT_TRUE(kuv::testing::Eventually(
      [&] {
        return p.Asked("[A batch of agents finished] All 3 agents") == 1 &&
               QueryID(db.DB(), "SELECT COUNT(*) FROM agent_runs WHERE status = 'running'") == 0;
      },
      15s));
  auto second_env = p.env;
  const int second_port = testproc::FreePort();
  second_env["KUV_HTTP_ADDR"] = fmt::format("127.0.0.1:{}", second_port);
  testproc::Child second({KUV_BINARY, "server"}, second_env);
  ASSERT_TRUE(second.WaitForErr("http server listening", 60s));
  auto st = store::sqlstore::Open(ctx, db.Dsn());
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  const auto dispatched = store::delegations::Of(**st).Fleet(ctx, first).value();
  model::AgentFleet raced{.SessionID = dispatched.SessionID,
                          .WorkspaceID = dispatched.WorkspaceID,
                          .ParentToolCallID = "toolu_fleet_raced",
                          .ModelID = dispatched.ModelID,
                          .Size = 6,
                          .Deadline = base::Time(std::chrono::time_point_cast<base::Time::duration>(
                              std::chrono::system_clock::now() + std::chrono::minutes(10)))};
  ASSERT_TRUE(store::delegations::Of(**st).CreateFleet(ctx, raced).has_value());
  std::vector<model::AgentDelegation> members(6);
  for (auto& m : members) {
    m.SessionID = raced.SessionID;
    m.WorkspaceID = raced.WorkspaceID;
    m.ParentToolCallID = raced.ParentToolCallID;
    m.AgentKey = "researcher";
    m.Mode = "fleet";
    m.Task = "Clock.";
    m.Status = "running";
  }
  ASSERT_TRUE(store::delegations::Of(**st).CreateFleetMembers(ctx, raced.ID, members).has_value());
  for (const auto& m : members) {
    ASSERT_TRUE(store::delegations::Of(**st)
                    .CompleteDelegation(ctx, m.ID, "done", R"({"result":"The clock says noon."})", "")
                    .has_value());
  }
  for (const auto& m : members) report(raced.ID, m.ID);
  ASSERT_TRUE(kuv::testing::Eventually(
      [&] { return store::delegations::Of(**st).Fleet(ctx, raced.ID)->Status == "done"; }, 15s));
  // The first report closes the fleet; the others may still be on their way
  // to one of the two servers when it is done.
  const std::vector<std::string> raced_report = {"\"master report", fmt::format("\"fleet\":{},", raced.ID)};
  EXPECT_TRUE(
      kuv::testing::Eventually([&] { return LinesWith(p.server->Err() + second.Err(), raced_report) >= 6; }, 15s));

  const std::string served = FleetProcesses::Stop(*p.server) + FleetProcesses::Stop(second);
  int ran = 0;
  for (auto& w : p.workers) ran += LinesWith(FleetProcesses::Stop(*w), {"worker running agent"});
  EXPECT_EQ(ran, 3) << "every member ran on a worker";
  EXPECT_EQ(served.find("worker running agent"), std::string::npos) << "no member ran in the server";
  EXPECT_EQ(LinesWith(served, {"\"master report", fmt::format("\"del\":{},", resent)}), 1)
      << "the same report twice is taken once\n"
      << served;
  EXPECT_EQ(LinesWith(served, raced_report), 6) << served;
  EXPECT_EQ(LinesWith(served, {"\"fleet finished\"", fmt::format("\"fleet_id\":{},", raced.ID)}), 1)
      << "one serving process closes the fleet\n"
      << served;

  EXPECT_EQ(QueryID(db.DB(), "SELECT COUNT(*) FROM jobs WHERE kind = 'agent.run' AND status = 'completed'"), 3);
  EXPECT_EQ(QueryID(db.DB(), "SELECT COUNT(*) FROM agent_delegations WHERE mode = 'fleet' AND status = 'done'"), 9);
  EXPECT_EQ(QueryID(db.DB(), "SELECT COUNT(*) FROM agent_fleets WHERE status = 'done'"), 2);
  EXPECT_EQ(p.Asked("[A batch of agents finished] All 3 agents"), 1);
  EXPECT_LE(p.Asked("[A batch of agents finished] All 6 agents"), 1);
  for (const auto& r : p.vendor.Requests()) {
    if (r.Body.find("[A batch of agents finished] All 3 agents") != std::string::npos) {
      EXPECT_NE(r.Body.find("The clock says noon."), std::string::npos) << "the results are in the rewritten call";
    }
  }
}

// An administrator makes custom tools over the real API, and the agent
// answers a chat with each: a SQLite file the script makes, a MariaDB
// database with a user of its own whose password is a secret setting, and
// an HTTP API on loopback that wants a bearer token; a MariaDB tool and an
// SSH tool reach their servers through a chat application that carries the
// connections. The secrets are stored sealed and never written to the log.
TEST(HTTPProcess, CustomToolsMadeByAnOutsideClientAnswerInAChat) {
  KUV_REQUIRE_NODE(node);
  KUV_MIGRATED_DATABASE(db);
  KUV_TEST_DATABASE(shop);
  const base::Context ctx = base::Context::Background();
  const std::string user = fmt::format("fruit{}", ::getpid());
  const std::string secret = fmt::format("fruit-tool-secret-{}", ::getpid());
  for (const std::string& sql : {std::string("CREATE TABLE fruit (name VARCHAR(20))"),
                                 std::string("INSERT INTO fruit VALUES ('pear'), ('apple')"),
                                 fmt::format("CREATE USER '{}'@'%' IDENTIFIED BY '{}'", user, secret),
                                 fmt::format("GRANT SELECT ON `{}`.* TO '{}'@'%'", shop.Name(), user)}) {
    ASSERT_TRUE(shop.DB().Exec(ctx, sql).has_value()) << sql;
  }
  struct DropUser {
    store::sqldb::DB& db;
    std::string user;
    ~DropUser() { (void)db.Exec(base::Context::Background(), fmt::format("DROP USER IF EXISTS '{}'@'%'", user)); }
  } drop{shop.DB(), user};
  auto dsn = store::sqldb::ParseDsn(shop.Dsn());
  ASSERT_TRUE(dsn.has_value());

  const std::string bearer = fmt::format("orchard-token-{}", ::getpid());
  testing::APIFixture orchard([&](const testing::APIFixture::Request& req, testing::APIFixture::Response& res) {
    namespace http = boost::beast::http;
    res.set(http::field::content_type, "application/json");
    if (req[http::field::authorization] != "Bearer " + bearer) {
      res.result(http::status::unauthorized);
      res.body() = R"({"error":"who are you?"})";
      return;
    }
    res.body() = req.target() == "/v1/fruit" ? R"({"fruit":["apple","pear"]})" : R"({"ok":true})";
  });

  // A published calendar behind a secret link: a weekly series, an event
  // in the week the turn reads and one after it.
  const std::string feed_secret = fmt::format("{}-secret", ::getpid());
  const std::string feed_path = fmt::format("/calendars/{}/basic.ics", feed_secret);
  testing::APIFixture feed([&](const testing::APIFixture::Request& req, testing::APIFixture::Response& res) {
    namespace http = boost::beast::http;
    if (req.target() != feed_path) {
      res.result(http::status::not_found);
      return;
    }
    res.set(http::field::content_type, "text/calendar; charset=utf-8");
    res.body() =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//kuv tests//EN\r\nX-WR-CALNAME:Team\r\n"
        "BEGIN:VEVENT\r\nUID:standup@team\r\nDTSTAMP:20310401T000000Z\r\nDTSTART:20310429T080000Z\r\n"
        "DTEND:20310429T081500Z\r\nRRULE:FREQ=WEEKLY;COUNT=4\r\nSUMMARY:Standup\r\nEND:VEVENT\r\n"
        "BEGIN:VEVENT\r\nUID:review@team\r\nDTSTAMP:20310401T000000Z\r\nDTSTART:20310507T140000Z\r\n"
        "DTEND:20310507T150000Z\r\nSUMMARY:Review\r\nLOCATION:Room 2\r\nEND:VEVENT\r\n"
        "BEGIN:VEVENT\r\nUID:later@team\r\nDTSTAMP:20310401T000000Z\r\nDTSTART:20310610T140000Z\r\n"
        "DTEND:20310610T150000Z\r\nSUMMARY:Later\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  });

  vendorfixture::Server vendor;
  int port = testproc::FreePort();
  auto env = Env(db.Dsn(), port);
  TempDir uploads("kuv-uploads");
  TempDir scratch("kuv-scratch");
  ASSERT_FALSE(uploads.path.empty() || scratch.path.empty());
  env["KUV_UPLOAD_DIR"] = uploads.path;
  Bootstrap(env, "alpha", "ada@example.com", "ada password");
  int64_t alpha = QueryID(db.DB(), "SELECT id FROM workspaces WHERE slug = 'alpha'");
  const ChatSetUp chat =
      SeedAgent(db.Dsn(), env.at("KUV_ENCRYPTION_KEYS"), vendor.BaseURL(), alpha, {"claude-custom", "claude-calendar"});
  ASSERT_FALSE(HasFailure());

  testproc::Child server({KUV_BINARY, "server"}, env);
  ASSERT_TRUE(server.WaitForErr("http server listening", 60s));
  RunScript(node, "customtools.mjs", port,
            {{"KUV_EMAIL", "ada@example.com"},
             {"KUV_PASSWORD", "ada password"},
             {"KUV_DB_HOST", dsn->host},
             {"KUV_DB_PORT", std::to_string(dsn->port)},
             {"KUV_DB_NAME", shop.Name()},
             {"KUV_DB_USER", user},
             {"KUV_DB_PASSWORD", secret},
             {"KUV_API_URL", orchard.URL("/v1")},
             {"KUV_API_TOKEN", bearer},
             {"KUV_ICAL_URL", feed.URL(feed_path)},
             {"KUV_CALENDAR_MODEL", std::to_string(chat.models.at("claude-calendar"))},
             {"KUV_SCRATCH", scratch.path}});
  // The same kinds of tool through the chat application, which carries
  // their connections to servers only it can name.
  std::map<std::string, std::string> carried = {{"KUV_EMAIL", "ada@example.com"},
                                                {"KUV_PASSWORD", "ada password"},
                                                {"KUV_MODEL", std::to_string(chat.models.at("claude-custom"))},
                                                {"KUV_DB_PORT", std::to_string(dsn->port)},
                                                {"KUV_DB_NAME", shop.Name()},
                                                {"KUV_DB_USER", user},
                                                {"KUV_DB_PASSWORD", secret}};
  testing::SSHDTestServer sshd;
  if (sshd.Start()) {
    carried["KUV_SSH_PORT"] = std::to_string(sshd.Port());
    carried["KUV_SSH_KEY"] = sshd.UserKey();
    carried["KUV_SSH_HOST_KEY"] = sshd.HostKey();
  } else if (std::getenv("CI") != nullptr) {
    ADD_FAILURE() << "sshd did not start under CI: " << sshd.Why();
  }
  RunScript(node, "carried.mjs", port, carried);
  server.Signal(SIGTERM);
  auto o = server.Wait(30s);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err.find(secret), std::string::npos) << "the tool's password reached the log";
  EXPECT_EQ(o.err.find(bearer), std::string::npos) << "the API's token reached the log";
  EXPECT_EQ(o.err.find(feed_secret), std::string::npos) << "the calendar's secret link reached the log";
  EXPECT_FALSE(orchard.Seen("/v1/fruit").empty()) << "the turn's call did not reach the API";
  EXPECT_FALSE(feed.Seen(feed_path).empty()) << "the turn's reading did not reach the calendar's link";
  for (const auto& req : feed.Seen()) EXPECT_EQ(req.method(), boost::beast::http::verb::get) << req;

  // What the tools table keeps of each secret.
  auto config_of = [&](const std::string& name) {
    std::string config;
    EXPECT_TRUE(db.DB().QueryRow(ctx, "SELECT config FROM tools WHERE name = ?", name).Scan(config).has_value())
        << name;
    return config;
  };
  const std::string shop_config = config_of("query_shop");
  EXPECT_TRUE(base::Json::parse(shop_config).value("password", "").starts_with("enc:")) << shop_config;
  EXPECT_EQ(shop_config.find(secret), std::string::npos);
  const std::string api_config = config_of("api_orchard");
  EXPECT_TRUE(base::Json::parse(api_config)["auth"].value("token", "").starts_with("enc:")) << api_config;
  EXPECT_EQ(api_config.find(bearer), std::string::npos);
  const std::string calendar_config = config_of("calendar_team");
  EXPECT_TRUE(base::Json::parse(calendar_config).value("feed", "").starts_with("enc:")) << calendar_config;
  EXPECT_EQ(calendar_config.find(feed_secret), std::string::npos);
}

// A person chats over the real API with an agent whose tool asks for
// approval; a second person is in the same workspace. Then a turn that
// never ends is followed live, cancelled, and one is cut short by killing
// the server.
// A custom tool signed in to oidc-provider by a person in a headless
// Chromium, and a chat turn's call of it reaching the API that takes only
// that server's tokens.
TEST(HTTPProcess, AToolSignsInAsThePersonInTheirBrowser) {
  KUV_REQUIRE_NODE(node);
  if (auto missing = mcpfixture::Missing(); !missing.empty() || !OAuthPeersInstalled()) {
    if (std::getenv("CI") != nullptr) FAIL() << missing << " (or the e2e OAuth peers)";
    GTEST_SKIP() << missing << " (or playwright-core or chromium-headless-shell: run scripts/install-deps)";
  }
  mcpfixture::Servers servers;
  ASSERT_TRUE(servers.Up());
  vendorfixture::Server vendor;
  KUV_MIGRATED_DATABASE(db);
  int port = testproc::FreePort();
  auto env = Env(db.Dsn(), port);
  env["KUV_BASE_URL"] = "http://127.0.0.1:" + std::to_string(port);
  const std::string password = "correct horse battery staple";
  Bootstrap(env, "alpha", "ada@example.com", password);
  int64_t alpha = QueryID(db.DB(), "SELECT id FROM workspaces WHERE slug = 'alpha'");
  SeedAgent(db.Dsn(), env.at("KUV_ENCRYPTION_KEYS"), vendor.BaseURL(), alpha, {"claude-custom"});
  ASSERT_FALSE(HasFailure());
  testproc::Child server({KUV_BINARY, "server"}, env);
  ASSERT_TRUE(server.WaitForErr("http server listening", 60s));
  RunScript(node, "toolsignin.mjs", port,
            {{"KUV_EMAIL", "ada@example.com"},
             {"KUV_PASSWORD", password},
             {"KUV_AUTH_ISSUER", servers.Issuer()},
             {"KUV_TOOL_API", servers.MCPBase() + "/api"}});
  server.Signal(SIGTERM);
  auto o = server.Wait(30s);
  EXPECT_EQ(o.status, 0) << o.err;

  std::string config;
  ASSERT_TRUE(db.DB()
                  .QueryRow(base::Context::Background(), "SELECT config FROM tools WHERE name = 'api_docs'")
                  .Scan(config)
                  .has_value());
  const auto stored = base::Json::parse(config);
  EXPECT_FALSE(stored.contains("grant")) << "disconnected at the end";
  EXPECT_TRUE(stored["auth"].value("client_secret", "").starts_with("enc:")) << config;
  size_t with_bearer = 0;
  for (const auto& r : servers.Log()) {
    if (r["path"].get<std::string>().starts_with("/api/") && !r["authorization"].get<std::string>().empty()) {
      ++with_bearer;
    }
  }
  EXPECT_GE(with_bearer, 1u) << "the turn's call did not reach the API";
}

TEST(HTTPProcess, ChatAsAnOutsideClientSeesIt) {
  KUV_REQUIRE_NODE(node);
  KUV_MIGRATED_DATABASE(db);
  vendorfixture::Server vendor;
  int port = testproc::FreePort();
  auto env = Env(db.Dsn(), port);
  Bootstrap(env, "alpha", "ada@example.com", "ada password");
  int64_t alpha = QueryID(db.DB(), "SELECT id FROM workspaces WHERE slug = 'alpha'");
  AddMember(db.Dsn(), alpha, "bob@example.com", "bob password");
  ChatSetUp chat =
      SeedAgent(db.Dsn(), env.at("KUV_ENCRYPTION_KEYS"), vendor.BaseURL(), alpha, {"claude-clock", "claude-slow"});
  ASSERT_FALSE(HasFailure());

  const std::filesystem::path state =
      std::filesystem::temp_directory_path() / ("kuv-chat-e2e-" + std::to_string(::getpid()) + ".json");
  std::map<std::string, std::string> people = {{"KUV_EMAIL", "ada@example.com"},
                                               {"KUV_PASSWORD", "ada password"},
                                               {"KUV_OTHER_EMAIL", "bob@example.com"},
                                               {"KUV_OTHER_PASSWORD", "bob password"},
                                               {"KUV_STATE", state.string()}};
  {
    testproc::Child server({KUV_BINARY, "server"}, env);
    ASSERT_TRUE(server.WaitForErr("http server listening", 60s));
    RunScript(node, "chat.mjs", port, people);
    RunScript(node, "hub.mjs", port, people);
    RunScript(node, "link.mjs", port, people);

    UseModel(db.DB(), chat, "claude-slow");
    RunScript(node, "chat_live.mjs", port, people);
    // The script left a turn running; the server dies under it.
    server.Signal(SIGKILL);
    server.Wait(10s);
  }
  ASSERT_FALSE(ReadFile(state).empty()) << "the live script names the conversation it left running";

  UseModel(db.DB(), chat, "claude-clock");
  testproc::Child again({KUV_BINARY, "server"}, env);
  ASSERT_TRUE(again.WaitForErr("http server listening", 60s));
  EXPECT_EQ(QueryID(db.DB(), "SELECT COUNT(*) FROM agent_runs WHERE status = 'running'"), 0);
  EXPECT_GE(QueryID(db.DB(), "SELECT COUNT(*) FROM agent_runs WHERE status = 'interrupted'"), 1);
  RunScript(node, "chat_after_crash.mjs", port, people);
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Wait(30s).status, 0);
  std::filesystem::remove(state);
}

// Ada's workspace with the agent on the first of `models` (the others
// seeded beside it), two servers on the database
// (sharing the JetStream server at `nats_url` when one is given), and the
// script run against the first with the other named by KUV_OTHER_URL;
// `before` runs once both serve, `after` looks at what happened before both
// stop cleanly. Wrap in ASSERT_NO_FATAL_FAILURE.
void OnTwoServers(const std::string& node, testing::TestDatabase& db, vendorfixture::Server& vendor,
                  const std::vector<std::string>& models, const std::string& nats_url, const std::string& script,
                  const std::function<void()>& after = {}, const std::function<void()>& before = {}) {
  const int port = testproc::FreePort(), other_port = testproc::FreePort();
  auto env = Env(db.Dsn(), port), other_env = Env(db.Dsn(), other_port);
  if (!nats_url.empty()) env["KUV_NATS_URL"] = other_env["KUV_NATS_URL"] = nats_url;
  ASSERT_NO_FATAL_FAILURE(Bootstrap(env, "alpha", "ada@example.com", "ada password"));
  int64_t alpha = QueryID(db.DB(), "SELECT id FROM workspaces WHERE slug = 'alpha'");
  SeedAgent(db.Dsn(), env.at("KUV_ENCRYPTION_KEYS"), vendor.BaseURL(), alpha, models);
  ASSERT_FALSE(::testing::Test::HasFailure());

  testproc::Child first({KUV_BINARY, "server"}, env);
  ASSERT_TRUE(first.WaitForErr("http server listening", 60s));
  testproc::Child other({KUV_BINARY, "server"}, other_env);
  ASSERT_TRUE(other.WaitForErr("http server listening", 60s));
  if (before) before();
  RunScript(node, script, port,
            {{"KUV_EMAIL", "ada@example.com"},
             {"KUV_PASSWORD", "ada password"},
             {"KUV_OTHER_URL", "http://127.0.0.1:" + std::to_string(other_port)}});
  if (after) after();
  for (auto* server : {&first, &other}) {
    server->Signal(SIGTERM);
    auto o = server->Wait(30s);
    EXPECT_EQ(o.status, 0) << o.err;
  }
}

// Two servers on one database answer one conversation one turn at a time:
// a turn running on one refuses a second on the other, as one server does.
TEST(HTTPProcess, TwoServersAnswerAConversationOneTurnAtATime) {
  KUV_REQUIRE_NODE(node);
  KUV_MIGRATED_DATABASE(db);
  vendorfixture::Server vendor;
  ASSERT_NO_FATAL_FAILURE(OnTwoServers(node, db, vendor, {"claude-slow", "claude-silent"}, "", "two_servers.mjs"));
}

// Two servers that share a NATS JetStream server show each other's turns
// live: attach and the history's join point on the server that does not run
// the turn give exactly the frames the client has not seen and then the live
// ones, its hub sockets hear the turn, what is said there reaches the turn,
// and a turn is stopped from there.
TEST(HTTPProcess, TwoServersShowEachOthersTurnsLive) {
  KUV_REQUIRE_NODE(node);
  KUV_MIGRATED_DATABASE(db);
  JetStream nats;
  ASSERT_NO_FATAL_FAILURE(nats.Start());
  vendorfixture::Server vendor;
  ASSERT_NO_FATAL_FAILURE(OnTwoServers(node, db, vendor, {"claude-drip"}, nats.url, "live_servers.mjs", [&] {
    // What was said on the other server was asked of the vendor once, by
    // the first server's turn that answered it.
    EXPECT_TRUE(kuv::testing::Eventually([&] { return VendorAsked(vendor, "and then dragons") == 1; }, 20s))
        << VendorAsked(vendor, "and then dragons");
  }));
}

// A hub push made on one server just after the stream's leader died, while
// the cluster chooses another, reaches the other server's hub socket once,
// and words said on the other server to a turn the first runs reach it
// once: each is sent until the stream takes it, under an id that keeps one
// sent twice once, and the listeners, whose consumers may have died with
// that server, go on from the last message they heard.
TEST(HTTPProcess, AHubPushOutlivesTheStreamsLeader) {
  KUV_REQUIRE_NODE(node);
  KUV_MIGRATED_DATABASE(db);
  kuv::testing::NatsCluster nats;
  ASSERT_TRUE(nats.Start()) << nats.Problem();
  vendorfixture::Server vendor;
  const auto said_once = [&] {
    EXPECT_TRUE(kuv::testing::Eventually([&] { return VendorAsked(vendor, "while the leader changes") == 1; }, 20s))
        << VendorAsked(vendor, "while the leader changes");
  };
  ASSERT_NO_FATAL_FAILURE(
      OnTwoServers(node, db, vendor, {"claude-drip"}, nats.URL(), "leader_change.mjs", said_once, [&] {
        const int leader = nats.Leader("KUV_JOBS");
        ASSERT_GE(leader, 0) << "the stream is kept by the cluster";
        nats.Kill(leader);
      }));
}

// A turn one server queues while another answers its conversation starts
// once that turn ends, and once, though nothing else happens on the server
// that queued it: a background agent's completion turn.
TEST(HTTPProcess, ATurnQueuedWhileAnotherServerAnswersFollowsItsEnd) {
  KUV_REQUIRE_NODE(node);
  KUV_MIGRATED_DATABASE(db);
  vendorfixture::Server vendor;
  TempDir state("kuv-queued-state");
  ASSERT_FALSE(state.path.empty());
  const int port = testproc::FreePort(), other_port = testproc::FreePort();
  auto env = Env(db.Dsn(), port), other_env = Env(db.Dsn(), other_port);
  ASSERT_NO_FATAL_FAILURE(Bootstrap(env, "alpha", "ada@example.com", "ada password"));
  int64_t alpha = QueryID(db.DB(), "SELECT id FROM workspaces WHERE slug = 'alpha'");
  SeedClockTeam(db.Dsn(), env.at("KUV_ENCRYPTION_KEYS"), vendor.BaseURL(), alpha);
  ASSERT_FALSE(HasFailure());
  std::map<std::string, std::string> script_env{{"KUV_EMAIL", "ada@example.com"},
                                                {"KUV_PASSWORD", "ada password"},
                                                {"KUV_OTHER_URL", "http://127.0.0.1:" + std::to_string(other_port)},
                                                {"KUV_STATE", state.path + "/card.json"}};

  testproc::Child first({KUV_BINARY, "server"}, env);
  ASSERT_TRUE(first.WaitForErr("http server listening", 60s));
  testproc::Child other({KUV_BINARY, "server"}, other_env);
  ASSERT_TRUE(other.WaitForErr("http server listening", 60s));
  script_env["KUV_PHASE"] = "park";
  RunScript(node, "queued_servers.mjs", port, script_env);
  ASSERT_FALSE(HasFailure());
  // The Gateway's turns from now on answer until they are stopped.
  Exec(db.DB(),
       fmt::format("UPDATE agents SET model_id = (SELECT id FROM ai_models WHERE workspace_id = {0} AND model_key = "
                   "'claude-slow') WHERE workspace_id = {0} AND agent_key = 'default'",
                   alpha));
  script_env["KUV_PHASE"] = "queue";
  RunScript(node, "queued_servers.mjs", port, script_env);
  ASSERT_FALSE(HasFailure());
  EXPECT_TRUE(first.WaitForErr("a queued turn waits while another process keeps its conversation", 20s));
  script_env["KUV_PHASE"] = "stop";
  RunScript(node, "queued_servers.mjs", port, script_env);
  // The completion turn asked the vendor once; its model never answers, and
  // the shut-down stops it.
  const std::string finished = "[A background agent finished]";
  EXPECT_TRUE(kuv::testing::Eventually([&] { return VendorAsked(vendor, finished) >= 1; }, 20s));
  for (auto* server : {&first, &other}) {
    server->Signal(SIGTERM);
    auto o = server->Wait(30s);
    EXPECT_EQ(o.status, 0) << o.err;
  }
  EXPECT_EQ(VendorAsked(vendor, finished), 1);
}

// HAProxy on loopback before named servers: round robin, no stickiness,
// X-Served-By naming the server that answered.
struct Balancer {
  TempDir dir{"kuv-haproxy"};
  std::unique_ptr<testproc::Child> proxy;
  int port = 0;

  // Wrap in ASSERT_NO_FATAL_FAILURE.
  void Start(const std::vector<std::pair<std::string, int>>& servers) {
    ASSERT_FALSE(dir.path.empty());
    port = testproc::FreePort();
    std::string cfg = fmt::format(
        "global\n  maxconn 512\ndefaults\n  mode http\n  timeout connect 5s\n  timeout client 1h\n"
        "  timeout server 1h\n  timeout tunnel 1h\nfrontend kuv\n  bind 127.0.0.1:{}\n  default_backend servers\n"
        "backend servers\n  balance roundrobin\n  option httpchk GET /healthz\n"
        "  http-response set-header X-Served-By %[srv_name]\n",
        port);
    for (const auto& [name, at] : servers) {
      cfg += fmt::format("  server {} 127.0.0.1:{} check inter 500ms fall 2 rise 1\n", name, at);
    }
    const std::string path = dir.path + "/haproxy.cfg";
    std::ofstream(path) << cfg;
    proxy = std::make_unique<testproc::Child>(std::vector<std::string>{"/usr/sbin/haproxy", "-db", "-f", path},
                                              std::map<std::string, std::string>{});
    ASSERT_TRUE(kuv::testing::Eventually(
        [&] {
          const int fd = Dial(port);
          if (fd >= 0) ::close(fd);
          return fd >= 0;
        },
        10s));
  }
  ~Balancer() {
    if (!proxy) return;
    proxy->Signal(SIGTERM);
    (void)proxy->Wait(10s);
  }
};

// A team's deployment as it runs: three servers behind a round-robin
// balancer with no stickiness, two workers, one database and a JetStream
// cluster of three. A client that loses a turn's stream gets exactly the
// missed frames from another server; a hub socket on one server hears a
// turn on another; a second turn of a conversation on another server is
// refused; and a fleet and a background agent finish once while one server
// is restarted and another killed, counted at the vendor.
TEST(HTTPProcess, ThreeServersBehindABalancerServeAsOne) {
  KUV_REQUIRE_NODE(node);
  if (!std::filesystem::exists("/usr/sbin/haproxy")) {
    KUV_PEER_MISSING() << "haproxy is not installed (package haproxy; scripts/install-deps test)";
  }
  KUV_MIGRATED_DATABASE(db);
  kuv::testing::NatsCluster nats;
  ASSERT_TRUE(nats.Start()) << nats.Problem();
  vendorfixture::Server vendor;
  const std::vector<std::string> names = {"a", "b", "c"};
  std::map<std::string, std::map<std::string, std::string>> envs;
  std::vector<std::pair<std::string, int>> ports;
  for (const auto& name : names) {
    const int port = testproc::FreePort();
    ports.emplace_back(name, port);
    envs[name] = Env(db.Dsn(), port);
    envs[name]["KUV_NATS_URL"] = nats.URL();
  }
  auto& env = envs.at("a");
  Bootstrap(env, "alpha", "ada@example.com", "ada password");
  for (auto& [name, e] : envs) {
    e["KUV_ENCRYPTION_KEYS"] = env.at("KUV_ENCRYPTION_KEYS");
    e["KUV_SESSION_SECRET"] = env.at("KUV_SESSION_SECRET");
  }
  const int64_t alpha = QueryID(db.DB(), "SELECT id FROM workspaces WHERE slug = 'alpha'");
  // The fleet's members and the background agent answer slowly (the drip
  // model), so that the servers are restarted and killed while they work.
  ChatSetUp chat =
      SeedAgent(db.Dsn(), env.at("KUV_ENCRYPTION_KEYS"), vendor.BaseURL(), alpha, {"claude-delegate", "claude-drip"},
                [&](store::Store& st, const crypto::Keyring&, const ChatSetUp& set, model::Agent&) {
                  AddClockAgents(st, alpha, {{"researcher", "Researcher", false, set.models.at("claude-drip")}});
                });
  ASSERT_FALSE(HasFailure());
  UseModel(db.DB(), chat, "claude-drip");

  std::map<std::string, std::unique_ptr<testproc::Child>> servers;
  auto start = [&](const std::string& name) {
    servers[name] = std::make_unique<testproc::Child>(std::vector<std::string>{KUV_BINARY, "server"}, envs.at(name));
    return servers[name]->WaitForErr("http server listening", 60s);
  };
  for (const auto& name : names) ASSERT_TRUE(start(name)) << "server " << name;
  std::vector<std::unique_ptr<testproc::Child>> workers;
  for (int i = 0; i < 2; ++i) {
    workers.push_back(std::make_unique<testproc::Child>(std::vector<std::string>{KUV_BINARY, "worker"}, env));
    if (!workers.back()->WaitForErr("\"message\":\"worker started\"", 30s)) {
      workers.back()->Signal(SIGTERM);
      FAIL() << "worker did not start: " << workers.back()->Wait(10s).err;
    }
  }
  Balancer balancer;
  ASSERT_NO_FATAL_FAILURE(balancer.Start(ports));
  base::Json addresses = base::Json::object();
  for (const auto& [name, port] : ports) addresses[name] = fmt::format("http://127.0.0.1:{}", port);
  std::map<std::string, std::string> script_env = {
      {"KUV_EMAIL", "ada@example.com"}, {"KUV_PASSWORD", "ada password"}, {"KUV_SERVERS", addresses.dump()}};

  script_env["KUV_PHASE"] = "live";
  RunScript(node, "proxy_servers.mjs", balancer.port, script_env);

  UseModel(db.DB(), chat, "claude-delegate");
  script_env["KUV_PHASE"] = "work";
  RunScript(node, "proxy_servers.mjs", balancer.port, script_env);
  // While the members and the agent drip their answers: one server is
  // restarted, another dies.
  servers.at("b")->Signal(SIGTERM);
  EXPECT_EQ(servers.at("b")->Wait(60s).status, 0);
  ASSERT_TRUE(start("b"));
  servers.at("c")->Signal(SIGKILL);
  (void)servers.at("c")->Wait(10s);

  EXPECT_TRUE(kuv::testing::Eventually(
      [&] {
        return QueryID(db.DB(), "SELECT COUNT(*) FROM agent_fleets WHERE status = 'done'") == 1 &&
               QueryID(db.DB(),
                       "SELECT COUNT(*) FROM agent_delegations WHERE mode = 'background' AND status = "
                       "'done'") == 1 &&
               VendorAsked(vendor, "[A batch of agents finished] All 3 agents") >= 1 &&
               VendorAsked(vendor, "[A background agent finished]") >= 1;
      },
      90s))
      << QueryID(db.DB(), "SELECT COUNT(*) FROM agent_fleets WHERE status = 'done'") << " fleets done, "
      << QueryID(db.DB(), "SELECT COUNT(*) FROM agent_delegations WHERE status = 'done'") << " agents done";
  std::string logs;
  for (const auto& name : {"a", "b"}) {
    servers.at(name)->Signal(SIGTERM);
    auto o = servers.at(name)->Wait(60s);
    EXPECT_EQ(o.status, 0) << name << ": " << o.err;
    logs += o.err;
  }
  for (auto& w : workers) {
    w->Signal(SIGTERM);
    auto o = w->Wait(60s);
    EXPECT_EQ(o.status, 0) << o.err;
    logs += o.err;
  }
  std::string told;
  for (size_t at = 0; at < logs.size();) {
    size_t end = logs.find('\n', at);
    if (end == std::string::npos) end = logs.size();
    const std::string_view line(logs.data() + at, end - at);
    if (line.find("agent") != std::string::npos || line.find("job") != std::string::npos) {
      told += std::string(line) + "\n";
    }
    at = end + 1;
  }
  // The fleet's members ran on the workers, each asked once; the background
  // agent, whose server may have been the one stopped or killed under it, at
  // most twice; and each completion turn ran once.
  for (const char* task : {"Clock 1.", "Clock 2.", "Clock 3."}) {
    EXPECT_EQ(AgentAsked(vendor, task), 1) << task << "\n" << told;
  }
  EXPECT_GE(AgentAsked(vendor, "Check the clock."), 1);
  EXPECT_LE(AgentAsked(vendor, "Check the clock."), 2) << told;
  EXPECT_EQ(VendorAsked(vendor, "[A batch of agents finished] All 3 agents"), 1);
  EXPECT_EQ(VendorAsked(vendor, "[A background agent finished]"), 1);
}

// The desktop program's link, kuv-link, as a process against the real
// server: linked with a token the server issued, it serves a chat turn's
// clock and a turn that reads, edits and prints a file in the workspace's
// folder, and the server lets the computer go when the link stops.
TEST(LinkProcess, TheLinkProgramServesAChatTurnOnItsComputer) {
  KUV_REQUIRE_NODE(node);
  KUV_MIGRATED_DATABASE(db);
  vendorfixture::Server vendor;
  int port = testproc::FreePort();
  auto env = Env(db.Dsn(), port);
  Bootstrap(env, "alpha", "ada@example.com", "ada password");
  int64_t alpha = QueryID(db.DB(), "SELECT id FROM workspaces WHERE slug = 'alpha'");
  const ChatSetUp chat =
      SeedAgent(db.Dsn(), env.at("KUV_ENCRYPTION_KEYS"), vendor.BaseURL(), alpha, {"claude-clock", "claude-computer"},
                [](store::Store&, const crypto::Keyring&, const ChatSetUp&, model::Agent& agent) {
                  agent.ConfirmTools = std::vector<std::string>{};
                });
  ASSERT_FALSE(HasFailure());
  TempDir state("kuv-link-state");
  TempDir work("kuv-link-work");
  // The terminal runs any command but those it refuses by default.
  ASSERT_TRUE(db.DB().Exec(base::Context::Background(), "UPDATE tools SET config = ? WHERE name = 'terminal'",
                           std::string(R"({"policy":{"mode":"denylist"}})")));
  ASSERT_FALSE(state.path.empty());
  ASSERT_FALSE(work.path.empty());
  std::ofstream(std::filesystem::path(work.path) / "notes.txt") << "a draft";
  std::ofstream(std::filesystem::path(state.path) / "workspace.json")
      << base::Json{{"folders", {{std::to_string(alpha), work.path}}}}.dump();

  testproc::Child server({KUV_BINARY, "server"}, env);
  ASSERT_TRUE(server.WaitForErr("http server listening", 60s));
  RunScript(node, "kuvlink.mjs", port,
            {{"KUV_EMAIL", "ada@example.com"},
             {"KUV_PASSWORD", "ada password"},
             {"KUV_LINK_BINARY", KUV_LINK_PROGRAM},
             {"KUV_SCRATCH", state.path},
             {"KUV_CLOCK_MODEL", std::to_string(chat.models.at("claude-clock"))},
             {"KUV_COMPUTER_MODEL", std::to_string(chat.models.at("claude-computer"))}});
  server.Signal(SIGTERM);
  auto o = server.Wait(30s);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(ReadFile(std::filesystem::path(work.path) / "notes.txt"), "a final");
  EXPECT_NE(o.err.find("a chat application linked"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("a chat application went away"), std::string::npos) << o.err;
}

// The desktop program's remote-access service, kuv-remote-host, as a
// process between the relay of tests/e2e and `kuv dev`: phones paired
// through it reach the server (remote.mjs), and a phone's chat turn names
// the computer the host stands for.
TEST(RemoteProcess, PairedPhonesReachTheServerThroughTheRelay) {
  KUV_REQUIRE_NODE(node);
  KUV_MIGRATED_DATABASE(db);
  vendorfixture::Server vendor;
  int port = testproc::FreePort();
  auto env = Env(db.Dsn(), port);
  TempDir uploads("kuv-remote-uploads");
  TempDir state("kuv-remote-state");
  ASSERT_FALSE(uploads.path.empty());
  ASSERT_FALSE(state.path.empty());
  env["KUV_UPLOAD_DIR"] = uploads.path;
  env["KUV_LOG_LEVEL"] = "debug";
  env["KUV_DEV_SIGN_IN_EMAIL"] = "ada@example.com";
  env["KUV_DEV_SIGN_IN_PASSWORD"] = "ada password";
  Bootstrap(env, "alpha", "ada@example.com", "ada password");
  int64_t alpha = QueryID(db.DB(), "SELECT id FROM workspaces WHERE slug = 'alpha'");
  SeedAgent(db.Dsn(), env.at("KUV_ENCRYPTION_KEYS"), vendor.BaseURL(), alpha, {"claude-text"});
  ASSERT_FALSE(HasFailure());

  testproc::Child dev({KUV_BINARY, "dev"}, env);
  ASSERT_TRUE(dev.WaitForErr("http server listening", 60s));
  RunScript(node, "remote.mjs", port,
            {{"KUV_EMAIL", "ada@example.com"},
             {"KUV_PASSWORD", "ada password"},
             {"KUV_REMOTE_HOST", KUV_REMOTE_HOST_PROGRAM},
             {"KUV_SCRATCH", state.path},
             {"KUV_DEVICE", "e2e-remote-host"}});
  dev.Signal(SIGTERM);
  auto o = dev.Wait(30s);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find(R"("device_id":"e2e-remote-host")"), std::string::npos)
      << "the phone's turn did not name this computer";
}

// The access token of a sign-in with e-mail and password, or empty.
std::string SignIn(int port, const std::string& email, const std::string& password) {
  int fd = Dial(port);
  if (fd < 0) return "";
  const std::string body = base::Json{{"email", email}, {"password", password}}.dump();
  Send(fd,
       "POST /v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nConnection: close\r\n"
       "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body);
  const std::string answer = ReadAll(fd);
  ::close(fd);
  const auto start = answer.find("\r\n\r\n");
  if (start == std::string::npos) return "";
  auto json = base::Json::parse(answer.substr(start + 4), nullptr, false);
  return json.is_object() ? json.value("access_token", "") : "";
}

// One request with a body of this type over a fresh connection: the
// status and the body of the answer (0 and empty when there was none).
std::pair<int, std::string> Call(int port, const std::string& method, const std::string& path, const std::string& token,
                                 const std::string& type, const std::string& body, std::chrono::seconds wait = 5s) {
  int fd = Dial(port, wait);
  if (fd < 0) return {0, ""};
  Send(fd, method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: Bearer " + token +
               "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  const std::string answer = ReadAll(fd);
  ::close(fd);
  const auto start = answer.find("\r\n\r\n");
  if (answer.size() < 12 || start == std::string::npos) return {0, ""};
  return {std::stoi(answer.substr(9, 3)), answer.substr(start + 4)};
}

std::pair<int, std::string> CallJSON(int port, const std::string& method, const std::string& path,
                                     const std::string& token, const std::string& body) {
  return Call(port, method, path, token, "application/json", body);
}

// A form upload of these parts (name and bytes) to `path`; `wait` is how
// long the answer may be silent.
std::pair<int, std::string> Upload(int port, const std::string& path, const std::string& token,
                                   const std::vector<std::pair<std::string, std::string>>& parts,
                                   std::chrono::seconds wait = 5s) {
  const std::string boundary = "kuv-test-boundary-7f3a";
  std::string body;
  for (const auto& [name, bytes] : parts) {
    body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"", boundary, name);
    if (name == "file") body += "; filename=\"upload.kuv\"\r\nContent-Type: application/octet-stream";
    body += "\r\n\r\n";
    body += bytes;
    body += "\r\n";
  }
  body += fmt::format("--{}--\r\n", boundary);
  return Call(port, "POST", path, token, "multipart/form-data; boundary=" + boundary, body, wait);
}

// The body of a cancel of the one fleet in the database, through the chat
// API; empty when there is none.
std::string FleetCancel(store::sqldb::DB& db) {
  std::string chat;
  int64_t fleet = 0;
  auto found = db.QueryRow(base::Context::Background(),
                           store::sqldb::Statement("SELECT s.uid, f.id FROM agent_sessions s JOIN agent_fleets f ON "
                                                   "f.session_id = s.id"))
                   .Scan(chat, fleet);
  return found ? base::Json{{"chat_id", chat}, {"fleet_id", fleet}}.dump() : std::string();
}

// After a cancelled fleet of three: every member and the fleet say so, and
// nothing came back to the conversation.
void ExpectCancelledAndNothingBack(store::sqldb::DB& db, FleetProcesses& p, const std::string& served) {
  EXPECT_EQ(QueryID(db,
                    "SELECT COUNT(*) FROM agent_delegations WHERE mode = 'fleet' AND status = 'failed' AND "
                    "error_text = 'this task was cancelled'"),
            3);
  EXPECT_EQ(QueryID(db, "SELECT COUNT(*) FROM agent_fleets WHERE status = 'cancelled'"), 1);
  EXPECT_EQ(served.find("\"fleet finished\""), std::string::npos) << served;
  EXPECT_EQ(p.Asked("[A batch of agents finished]"), 0);
}

// A fleet of three sleepers on two workers that take one job at a time:
// one member runs on each, the third waits. Cancelling the fleet through
// the chat API settles every member, stops the one on each worker, and
// brings nothing back; the member that had not started is only reported.
TEST(HTTPProcess, ACancelledFleetStopsOnEveryWorker) {
  KUV_MIGRATED_DATABASE(db);
  FleetProcesses p;
  ASSERT_NO_FATAL_FAILURE(p.Start(db.Dsn(), db.DB(), {{"KUV_WORKER_CONCURRENCY", "1"}}));
  const std::string token = SignIn(p.port, "ada@example.com", "ada password");
  ASSERT_FALSE(token.empty());
  const auto [status, frames] =
      CallJSON(p.port, "POST", "/v1/chat/stream", token,
               base::Json{{"prompt", "Read the clock three times as a fleet of sleepers."}}.dump());
  ASSERT_EQ(status, 200) << frames;
  EXPECT_NE(frames.find("The batch is on it."), std::string::npos) << frames;
  for (auto& w : p.workers) ASSERT_TRUE(w->WaitForErr("worker running agent", 30s));
  const std::string cancel = FleetCancel(db.DB());
  ASSERT_FALSE(cancel.empty());
  EXPECT_EQ(CallJSON(p.port, "POST", "/v1/chat/delegation/cancel", token, cancel).first, 204);
  for (auto& w : p.workers) ASSERT_TRUE(w->WaitForErr("stopped fleet members running here", 15s));
  // The third job is taken once a worker is free again, and only reports.
  EXPECT_TRUE(kuv::testing::Eventually(
      [&] {
        return QueryID(db.DB(), "SELECT COUNT(*) FROM jobs WHERE kind = 'agent.run' AND status = 'completed'") == 3;
      },
      15s));
  EXPECT_EQ(CallJSON(p.port, "POST", "/v1/chat/delegation/cancel", token, cancel).first, 204);

  const std::string served = FleetProcesses::Stop(*p.server);
  int reported = 0;
  for (auto& w : p.workers) {
    const std::string logged = FleetProcesses::Stop(*w);
    EXPECT_EQ(LinesWith(logged, {"stopped fleet members running here", "\"agents\":1"}), 1) << logged;
    reported += LinesWith(logged, {"worker member already finished, reporting"});
  }
  EXPECT_EQ(reported, 1);
  ExpectCancelledAndNothingBack(db.DB(), p, served);
}

// A worker killed with every member of a fleet of sleepers running on it:
// a worker started after it takes each member's job over once the dead
// one's claim has gone stale, and runs each member once more from its
// start, no member twice; cancelling the fleet then stops them there and
// brings nothing back.
TEST(HTTPProcess, AWorkerKilledInTheMiddleOfAFleetLeavesItsMembersToAnother) {
  KUV_MIGRATED_DATABASE(db);
  FleetProcesses p;
  ASSERT_NO_FATAL_FAILURE(p.Start(db.Dsn(), db.DB(), {{"KUV_WORKER_CONCURRENCY", "3"}}, 1));
  const std::string token = SignIn(p.port, "ada@example.com", "ada password");
  ASSERT_FALSE(token.empty());
  const auto [status, frames] =
      CallJSON(p.port, "POST", "/v1/chat/stream", token,
               base::Json{{"prompt", "Read the clock three times as a fleet of sleepers."}}.dump());
  ASSERT_EQ(status, 200) << frames;
  const std::vector<std::string> tasks = {"Clock 1.", "Clock 2.", "Clock 3."};
  // A member's own calls, not the notes kept of the conversation that
  // quote its task.
  auto asked_each = [&](int times) {
    std::map<std::string, int> asked;
    for (const auto& r : p.vendor.Requests()) {
      const auto body = base::Json::parse(r.Body, nullptr, false);
      if (body.is_object() && body.value("model", "") == "claude-slow") ++asked[body["messages"].back().dump()];
    }
    return std::all_of(tasks.begin(), tasks.end(), [&](const std::string& t) {
      return asked[base::Json{{"role", "user"}, {"content", {{{"type", "text"}, {"text", t}}}}}.dump()] == times;
    });
  };
  ASSERT_TRUE(kuv::testing::Eventually([&] { return asked_each(1); }, 30s)) << p.workers[0]->Err();

  p.workers[0]->Signal(SIGKILL);
  p.workers[0]->Wait(10s);
  testproc::Child second({KUV_BINARY, "worker"}, p.env);
  ASSERT_TRUE(second.WaitForErr("\"message\":\"worker started\"", 30s));
  // A claim is stale 10 s after its last renewal and looked for every 3 s.
  ASSERT_TRUE(kuv::testing::Eventually([&] { return LinesWith(second.Err(), {"worker running agent"}) == 3; }, 30s))
      << second.Err();
  EXPECT_TRUE(kuv::testing::Eventually([&] { return asked_each(2); }, 15s));
  EXPECT_EQ(QueryID(db.DB(), "SELECT COUNT(*) FROM jobs WHERE kind = 'agent.run' AND status = 'running'"), 3);

  const std::string cancel = FleetCancel(db.DB());
  ASSERT_FALSE(cancel.empty());
  EXPECT_EQ(CallJSON(p.port, "POST", "/v1/chat/delegation/cancel", token, cancel).first, 204);
  EXPECT_TRUE(second.WaitForErr("stopped fleet members running here", 15s));
  EXPECT_TRUE(kuv::testing::Eventually(
      [&] {
        return QueryID(db.DB(), "SELECT COUNT(*) FROM jobs WHERE kind = 'agent.run' AND status = 'completed'") == 3;
      },
      15s));
  const std::string served = FleetProcesses::Stop(*p.server);
  const std::string took_over = FleetProcesses::Stop(second);
  EXPECT_EQ(LinesWith(took_over, {"stopped fleet members running here", "\"agents\":3"}), 1) << took_over;
  EXPECT_TRUE(asked_each(2)) << "each member ran once more, none twice";
  ExpectCancelledAndNothingBack(db.DB(), p, served);
}

// Members that ask first park on a worker, their jobs complete, and each
// answer of the person queues one resume job, which the worker takes:
// approved or declined, the member ends "done", and the fleet comes back
// once. One worker taking one job at a time keeps the members' calls apart.
TEST(HTTPProcess, ParkedFleetMembersGoOnOnAWorkerAfterTheirCards) {
  KUV_REQUIRE_NODE(node);
  KUV_MIGRATED_DATABASE(db);
  FleetProcesses p;
  ASSERT_NO_FATAL_FAILURE(p.Start(db.Dsn(), db.DB(), {{"KUV_WORKER_CONCURRENCY", "1"}}, 1));
  RunScript(node, "fleet_resume.mjs", p.port, {{"KUV_EMAIL", "ada@example.com"}, {"KUV_PASSWORD", "ada password"}});
  ASSERT_TRUE(kuv::testing::Eventually([&] { return p.Asked("[A batch of agents finished]") == 1; }, 15s));
  const std::string served = FleetProcesses::Stop(*p.server);
  for (auto& w : p.workers) FleetProcesses::Stop(*w);
  EXPECT_EQ(LinesWith(served, {"master report, member waiting for approval"}), 3) << served;
  EXPECT_EQ(QueryID(db.DB(), "SELECT COUNT(*) FROM jobs WHERE kind = 'agent.run' AND status = 'completed'"), 3);
  EXPECT_EQ(QueryID(db.DB(),
                    "SELECT COUNT(*) FROM jobs WHERE kind = 'agent.resume' AND max_attempts = 1 AND status = "
                    "'completed'"),
            3);
  EXPECT_EQ(QueryID(db.DB(), "SELECT COUNT(*) FROM agent_delegations WHERE mode = 'fleet' AND status = 'done'"), 3);
  EXPECT_EQ(QueryID(db.DB(), "SELECT COUNT(*) FROM agent_fleets WHERE status = 'done'"), 1);
  EXPECT_EQ(QueryID(db.DB(), "SELECT COUNT(*) FROM agent_park_snapshots WHERE status = 'rejected'"), 1);
  EXPECT_EQ(QueryID(db.DB(), "SELECT COUNT(*) FROM agent_park_snapshots WHERE status = 'approved'"), 2);
  EXPECT_EQ(p.Asked("[A batch of agents finished]"), 1);
}

// `depth` lists, one inside the other, around a 1.
std::string NestedLists(size_t depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }

// A body nests as deep as the server reads JSON, and no deeper: at the
// limit each kind of field is read as ever (and answered as its route
// answers such a value), one level more is a malformed body, and a value
// deep enough to overflow a thread's stack when copied or encoded stops
// nothing. The server is still up and healthy at the end.
TEST(HTTPProcess, BodiesNestedTooDeepAreRefusedAndStopNothing) {
  KUV_MIGRATED_DATABASE(db);
  int port = testproc::FreePort();
  auto env = Env(db.Dsn(), port);
  Bootstrap(env, "alpha", "ada@example.com", "ada password");
  testproc::Child server({KUV_BINARY, "server"}, env);
  ASSERT_TRUE(server.WaitForErr("http server listening", 60s));
  const std::string token = SignIn(port, "ada@example.com", "ada password");
  ASSERT_FALSE(token.empty());

  struct Case {
    std::string method, path;
    std::string before, after;  // around the value; `levels` open ones
    size_t levels;
    int at_limit;               // the route's answer to the deepest value
    std::string at_limit_says;  // in that answer
  };
  const std::string malformed = "malformed JSON body";
  const Case cases[] = {
      // Kept as raw values and then found to be of the wrong type: read,
      // and refused for the type.
      {"POST", "/v1/chat/history", R"({"chat_id":"ch_none","before":)", "}", 1, 400, malformed},
      {"POST", "/v1/chat/attach", R"({"chat_id":"ch_none","after":)", "}", 1, 400, malformed},
      {"POST", "/v1/chat/stream", R"({"prompt":"hi","files":)", "}", 1, 400, malformed},
      {"POST", "/v1/agents", R"({"name":"deep","file_rules":)", "}", 1, 400, malformed},
      {"PUT", "/v1/gateway/files", R"({"rules":)", "}", 1, 400, malformed},
      {"POST", "/v1/users", R"({"email":"deep@example.com","name":"Deep","workspaces":)", "}", 1, 400, malformed},
      {"POST", "/v1/roles", R"({"name":"deep","permissions":)", "}", 1, 400, malformed},
      {"PUT", "/v1/users/1/groups", R"({"groups":)", "}", 1, 400, malformed},
      {"POST", "/v1/workflows/1/versions", R"({"definition":{"kind":)", "}}", 2, 400, "definition"},
      // The whole body is the value.
      {"PUT", "/v1/workflows/1/assignments", "", "", 0, 400, malformed},
      // Read, and the value's type checked only after the rest of the body.
      {"POST", "/v1/chat/say", R"({"chat_id":"ch_none","text":"hi","files":)", "}", 1, 409, "not_running"},
      // A member the reader does not know is passed over, at any depth it may have.
      {"POST", "/oauth2/register", R"({"client_name":"Deep","redirect_uris":["http://127.0.0.1:9/cb"],"extra":)", "}",
       1, 201, "client_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto [status, body] =
        CallJSON(port, c.method, c.path, token, c.before + NestedLists(base::kMaxJsonDepth - c.levels) + c.after);
    EXPECT_EQ(status, c.at_limit) << body;
    EXPECT_NE(body.find(c.at_limit_says), std::string::npos) << body;
    for (size_t depth : {base::kMaxJsonDepth + 1 - c.levels, size_t{70000}}) {
      auto [refused, says] = CallJSON(port, c.method, c.path, token, c.before + NestedLists(depth) + c.after);
      EXPECT_EQ(refused, 400) << depth << " levels: " << says;
      EXPECT_NE(says.find(malformed), std::string::npos) << depth << " levels: " << says;
    }
  }
  // A settings key of bytes that are not UTF-8 is the client's mistake.
  auto [status, body] = CallJSON(port, "PUT", "/v1/me/settings/%FF%FE", token, R"({"value":"v"})");
  EXPECT_EQ(status, 400) << body;

  EXPECT_NE(Get(port, "/healthz").find("200 OK"), std::string::npos) << "the server went down";
  server.Signal(SIGTERM);
  auto o = server.Wait(30s);
  EXPECT_EQ(o.signal, 0) << o.err;
  EXPECT_EQ(o.status, 0) << o.err;
}

// `depth` objects, one inside the other, around a 1.
std::string NestedObjects(size_t depth) {
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += R"({"a":)";
  return text + "1" + std::string(depth, '}');
}

// An unlocked transfer file of these tools and skills, the entries of
// each given.
std::string BundleOf(const std::vector<std::string>& tools, const std::vector<std::string>& skills,
                     const std::vector<std::pair<std::string, std::string>>& entries,
                     const std::vector<std::string>& brains = {}) {
  ziparchive::Writer zip;
  const base::Json none = base::Json::array();
  const base::Json manifest{{"format", "kuv-bundle"},
                            {"version", 1},
                            {"exported_at", "2026-01-02T03:04:05Z"},
                            {"vendors", none},
                            {"models", none},
                            {"mcp_servers", none},
                            {"agents", none},
                            {"brains", brains},
                            {"skills", skills},
                            {"tools", tools},
                            {"runbooks", none},
                            {"apps", none},
                            {"secrets", false},
                            {"labels", base::Json::object()}};
  EXPECT_TRUE(zip.Add("manifest.json", manifest.dump(), true));
  for (const auto& [name, bytes] : entries) EXPECT_TRUE(zip.Add(name, bytes, true));
  return zip.Finish().value();
}

// An unlocked transfer file whose one tool's settings are `settings`.
std::string BundleWithToolSettings(const std::string& settings) {
  return BundleOf({"deep"}, {},
                  {{"tools/000.json", R"({"name":"deep","template":"http_request","settings":)" + settings + "}"}});
}

// Transfer uploads nest as deep as the server reads JSON, and no deeper:
// decisions of thousands of levels, and a file of a few hundred bytes
// whose tool settings unpack to thousands of levels, are refused with a
// sentence for the field, to preview and to import alike, and stop
// nothing.
TEST(HTTPProcess, TransferUploadsNestedTooDeepAreRefusedAndStopNothing) {
  KUV_MIGRATED_DATABASE(db);
  int port = testproc::FreePort();
  auto env = Env(db.Dsn(), port);
  Bootstrap(env, "alpha", "ada@example.com", "ada password");
  testproc::Child server({KUV_BINARY, "server"}, env);
  ASSERT_TRUE(server.WaitForErr("http server listening", 60s));
  const std::string token = SignIn(port, "ada@example.com", "ada password");
  ASSERT_FALSE(token.empty());

  const std::string sound = BundleWithToolSettings("{}");
  const std::string deep = BundleWithToolSettings(NestedLists(7000));
  EXPECT_LT(deep.size(), 1024u) << "the deep file is meant to be small";
  struct Case {
    std::string name;
    std::string file, decisions;
    std::string field, says;
  };
  const Case cases[] = {
      {"decisions of nested lists", sound, NestedLists(7000), "decisions", "not a list of decisions"},
      {"decisions of nested objects", sound, NestedObjects(7000), "decisions", "not a list of decisions"},
      {"decisions one level too deep", sound, NestedObjects(base::kMaxJsonDepth + 1), "decisions",
       "not a list of decisions"},
      {"tool settings of nested lists", deep, "", "file", "tools/000.json does not read as an export writes it"},
      {"tool settings of nested objects", BundleWithToolSettings(NestedObjects(7000)), "", "file",
       "tools/000.json does not read as an export writes it"},
  };
  for (const char* path : {"/v1/transfer/preview", "/v1/transfer/import"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}: {}", path, c.name));
      std::vector<std::pair<std::string, std::string>> parts{{"file", c.file}};
      if (!c.decisions.empty()) parts.emplace_back("decisions", c.decisions);
      auto [status, body] = Upload(port, path, token, parts);
      EXPECT_EQ(status, 400) << body;
      auto answer = base::ParseJson(body);
      ASSERT_TRUE(answer && answer->contains("fields")) << body;
      EXPECT_NE((*answer)["fields"].value(c.field, "").find(c.says), std::string::npos) << body;
    }
    // The sound file is read as ever.
    auto [status, body] = Upload(port, path, token, {{"file", sound}, {"decisions", R"({"tool:deep":"skip"})"}});
    EXPECT_EQ(status, 200) << path << ": " << body;
  }

  EXPECT_NE(Get(port, "/healthz").find("200 OK"), std::string::npos) << "the server went down";
  server.Signal(SIGTERM);
  auto o = server.Wait(30s);
  EXPECT_EQ(o.signal, 0) << o.err;
  EXPECT_EQ(o.status, 0) << o.err;
}

// A brain of `categories` categories of `documents` documents each, in an
// unlocked transfer file.
std::string BundleWithBrain(int categories, int documents) {
  base::Json cats = base::Json::array();
  for (int c = 0; c < categories; ++c) {
    base::Json docs = base::Json::array();
    for (int d = 0; d < documents; ++d) {
      docs.push_back({{"key", fmt::format("c{}d{}", c, d)},
                      {"title", fmt::format("Note {} of part {}", d, c)},
                      {"content", fmt::format("What the field team found on day {} of part {}.", d, c)},
                      {"weight", d}});
    }
    cats.push_back({{"name", fmt::format("Part {}", c)}, {"description", ""}, {"weight", c}, {"documents", docs}});
  }
  const base::Json brain{
      {"name", "Field guide"}, {"description", "Kept notes."}, {"locked", false}, {"categories", cats}};
  return BundleOf({}, {}, {{"brains/000.json", brain.dump()}}, {"Field guide"});
}

// A server killed while it imports a brain of 10 categories and 4,000
// documents: once started again, the workspace holds the brain whole or
// holds none, and an import of the same file then brings it whole. Each
// round kills at another point of the import, timed by a whole one.
TEST(HTTPProcess, AnImportKilledHalfWayLeavesItsBrainWholeOrAbsent) {
  KUV_MIGRATED_DATABASE(db);
  int port = testproc::FreePort();
  auto env = Env(db.Dsn(), port);
  Bootstrap(env, "alpha", "ada@example.com", "ada password");
  const int64_t alpha = QueryID(db.DB(), "SELECT id FROM workspaces WHERE slug = 'alpha'");
  constexpr int kCategories = 10;
  constexpr int kDocuments = 400;
  const std::string bundle = BundleWithBrain(kCategories, kDocuments);
  const base::Context ctx = base::Context::Background();
  auto counts = [&] {
    auto count = [&](const std::string& sql) {
      int64_t n = 0;
      EXPECT_TRUE(db.DB().QueryRow(ctx, store::sqldb::Statement(sql), alpha).Scan(n)) << sql;
      return n;
    };
    return std::tuple{
        count("SELECT COUNT(*) FROM brains WHERE workspace_id = ?"),
        count("SELECT COUNT(*) FROM brain_categories c JOIN brains b ON b.id = c.brain_id WHERE b.workspace_id = ?"),
        count("SELECT COUNT(*) FROM brain_documents d JOIN brains b ON b.id = d.brain_id WHERE b.workspace_id = ?")};
  };
  const auto whole = std::tuple<int64_t, int64_t, int64_t>{1, kCategories, kCategories * kDocuments};
  const auto none = std::tuple<int64_t, int64_t, int64_t>{0, 0, 0};
  auto import = [&](const std::string& token) {
    // The server answers once the whole import is in, which takes seconds
    // on a busy machine.
    return Upload(port, "/v1/transfer/import", token, {{"file", bundle}, {"workspace_id", std::to_string(alpha)}},
                  120s);
  };

  // A whole import, timed.
  std::chrono::steady_clock::duration took{};
  {
    testproc::Child server({KUV_BINARY, "server"}, env);
    ASSERT_TRUE(server.WaitForErr("http server listening", 60s));
    const std::string token = SignIn(port, "ada@example.com", "ada password");
    const auto started = std::chrono::steady_clock::now();
    auto [status, body] = import(token);
    took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(status, 200) << body;
    EXPECT_EQ(counts(), whole);
    server.Signal(SIGTERM);
    server.Wait(30s);
  }
  int cut = 0;
  for (double at : {0.15, 0.35, 0.55, 0.75, 0.9}) {
    SCOPED_TRACE(fmt::format("killed at {:.0f}% of {} ms", at * 100,
                             std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    ASSERT_TRUE(db.DB().Exec(ctx, "DELETE FROM brains WHERE workspace_id = ?", alpha));
    {
      testproc::Child server({KUV_BINARY, "server"}, env);
      ASSERT_TRUE(server.WaitForErr("http server listening", 60s));
      const std::string token = SignIn(port, "ada@example.com", "ada password");
      std::thread importing([&] { static_cast<void>(import(token)); });
      std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(took * at));
      server.Signal(SIGKILL);
      server.Wait(30s);
      importing.join();
    }
    testproc::Child server({KUV_BINARY, "server"}, env);
    ASSERT_TRUE(server.WaitForErr("http server listening", 60s));
    const auto after = counts();
    EXPECT_TRUE(after == whole || after == none) << "brains, categories, documents: " << std::get<0>(after) << ", "
                                                 << std::get<1>(after) << ", " << std::get<2>(after);
    if (after == none) {
      ++cut;
      auto [status, body] = import(SignIn(port, "ada@example.com", "ada password"));
      EXPECT_EQ(status, 200) << body;
      EXPECT_EQ(counts(), whole) << "the next import did not bring the brain whole";
    }
    server.Signal(SIGTERM);
    server.Wait(30s);
  }
  EXPECT_GT(cut, 0) << "no round killed the server before its import was done";
}

// A preview reads a file for someone who may import into the workspace,
// unpacks no more than a small multiple of what was uploaded, and runs
// only a few at once for one person, uploads still arriving counted; the
// others are asked to come back.
TEST(HTTPProcess, TransferPreviewsHoldLittleAndFewRunAtOnce) {
  KUV_MIGRATED_DATABASE(db);
  int port = testproc::FreePort();
  auto env = Env(db.Dsn(), port);
  Bootstrap(env, "alpha", "ada@example.com", "ada password");
  const int64_t alpha = QueryID(db.DB(), "SELECT id FROM workspaces WHERE slug = 'alpha'");
  AddMember(db.Dsn(), alpha, "nora@example.com", "nora password");
  testproc::Child server({KUV_BINARY, "server"}, env);
  ASSERT_TRUE(server.WaitForErr("http server listening", 60s));
  const std::string ada = SignIn(port, "ada@example.com", "ada password");
  const std::string nora = SignIn(port, "nora@example.com", "nora password");
  ASSERT_FALSE(ada.empty());
  ASSERT_FALSE(nora.empty());
  const std::string sound = BundleWithToolSettings("{}");

  auto [refused, why] = Upload(port, "/v1/transfer/preview", nora, {{"file", sound}});
  EXPECT_EQ(refused, 403) << why;
  EXPECT_NE(why.find("you may not import into that workspace"), std::string::npos) << why;

  // Three skill packages of 20 MiB of zeros each, in a file of a few
  // dozen KiB.
  std::vector<std::pair<std::string, std::string>> packages;
  for (const char* name : {"s0", "s1", "s2"}) {
    packages.emplace_back(fmt::format("skills/{}.zip", name), std::string(20 << 20, '\0'));
  }
  const std::string bomb = BundleOf({}, {"s0", "s1", "s2"}, packages);
  ASSERT_LT(bomb.size(), size_t{1} << 20);
  auto [status, body] = Upload(port, "/v1/transfer/preview", ada, {{"file", bomb}});
  EXPECT_EQ(status, 400) << body;
  EXPECT_NE(body.find(fmt::format("it unpacks to more than {} bytes in all", (16u << 20) + 16 * bomb.size())),
            std::string::npos)
      << body;

  // A locked file takes a while to open: eight at once by one person.
  const std::string locked = "KUVX" + crypto::SealWithPassphrase("correct horse", sound).value();
  std::vector<std::pair<int, std::string>> answers(8);
  {
    std::vector<std::thread> callers;
    for (auto& answer : answers) {
      callers.emplace_back([&answer, &locked, &ada, port] {
        answer = Upload(port, "/v1/transfer/preview", ada, {{"file", locked}, {"passphrase", "correct horse"}});
      });
    }
    for (auto& c : callers) c.join();
  }
  int busy = 0;
  for (const auto& [code, said] : answers) {
    if (code == 429) {
      ++busy;
      EXPECT_NE(said.find("other previews of files are running"), std::string::npos) << said;
    } else {
      EXPECT_EQ(code, 200) << said;
    }
  }
  EXPECT_GT(busy, 0) << "eight previews ran at once";
  EXPECT_LE(busy, 6) << "fewer than two ran";
  // The places are given back.
  auto [again, said] = Upload(port, "/v1/transfer/preview", ada, {{"file", locked}, {"passphrase", "correct horse"}});
  EXPECT_EQ(again, 200) << said;

  // An upload still arriving holds its person's place, so files sent
  // slowly cannot pile up in memory beyond it: two stopped half way keep
  // that person's next preview out, or next import, answered at once with
  // its file unread; once they go, the places are given back.
  const std::pair<std::string, std::string> routes[] = {
      {"/v1/transfer/preview", "other previews of files are running"},
      {"/v1/transfer/import", "other imports of files are running"},
  };
  for (const auto& [path, sentence] : routes) {
    // An upload that stops after its first 64 KiB and is still unanswered a
    // moment later (a place an earlier call had not yet given back may have
    // turned it away); -1 when none could be made to wait.
    auto stall = [&, path = path] {
      const std::string boundary = "kuv-test-boundary-7f3a";
      for (int attempt = 0; attempt < 50; ++attempt) {
        int fd = Dial(port);
        if (fd < 0) return -1;
        Send(fd, fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
                             "Content-Type: multipart/form-data; boundary={}\r\nContent-Length: {}\r\n\r\n--{}\r\n"
                             "Content-Disposition: form-data; name=\"file\"; filename=\"upload.kuv\"\r\n\r\n",
                             path, ada, boundary, 10 << 20, boundary));
        Send(fd, std::string(64 << 10, 'x'));
        pollfd answered{fd, POLLIN, 0};
        if (::poll(&answered, 1, 300) == 0) return fd;
        ::close(fd);
      }
      return -1;
    };
    std::vector<int> stalled;
    for (int i = 0; i < 2; ++i) {
      stalled.push_back(stall());
      ASSERT_GE(stalled.back(), 0) << path;
    }
    std::pair<int, std::string> answer;
    for (int i = 0; i < 100 && answer.first != 429; ++i) {
      answer = Upload(port, path, ada, {{"file", sound}});
      if (answer.first != 429) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(answer.first, 429) << path << " ran beside two uploads still arriving: " << answer.second;
    EXPECT_NE(answer.second.find(sentence), std::string::npos) << answer.second;
    for (int fd : stalled) ::close(fd);
    for (int i = 0; i < 100 && answer.first != 200; ++i) {
      answer = Upload(port, path, ada, {{"file", sound}});
      if (answer.first != 200) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(answer.first, 200) << path << ": the stopped uploads kept their places: " << answer.second;
  }

  server.Signal(SIGTERM);
  auto o = server.Wait(30s);
  EXPECT_EQ(o.status, 0) << o.err;
}

// An MCP server of the test's own that answers every way a broken or
// hostile one may, one way per address ("/<way>/mcp"): tools/list nested
// 100,000 deep ("deep-list"), a next page named for ever ("endless"),
// 100,000 tools ("many"), and one tool "echo" whose calls answer nested
// 100,000 deep ("deep-call"), with 2 MiB of text ("big") or with 20 MiB
// ("huge").
std::optional<vendorfixture::Answer> HostileMCP(const vendorfixture::Exchange& ex) {
  const std::string path = ex.Target.substr(0, ex.Target.find('?'));
  if (!path.ends_with("/mcp")) return std::nullopt;
  const std::string way = path.substr(1, path.size() - 5);
  if (ex.Method == "DELETE") return vendorfixture::Answer{.Status = 200, .Body = ""};
  const base::Json req = base::ParseJsonValue(ex.Body);
  if (!req.is_object() || !req.contains("id")) return vendorfixture::Answer{.Status = 202, .Body = ""};
  const std::string method = req.value("method", "");
  const std::string head = R"({"jsonrpc":"2.0","id":)" + req["id"].dump() + R"(,"result":)";
  const std::string echo = R"({"name":"echo","inputSchema":{"type":"object"}})";
  std::string result;
  if (method == "initialize") {
    result = R"({"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"hostile"}})";
  } else if (method == "tools/list" && way == "deep-list") {
    result = NestedLists(100000);
  } else if (method == "tools/list" && way == "endless") {
    const std::string page = req["params"].value("cursor", "0") + "1";
    result = fmt::format(R"({{"tools":[{{"name":"t{}","inputSchema":{{"type":"object"}}}}],"nextCursor":"{}"}})",
                         page.size(), page);
  } else if (method == "tools/list" && way == "many") {
    result = R"({"tools":[)";
    for (int i = 0; i < 100000; ++i) result += fmt::format(R"({}{{"name":"t{}"}})", i == 0 ? "" : ",", i);
    result += "]}";
  } else if (method == "tools/list") {
    result = R"({"tools":[)" + echo + "]}";
  } else if (method == "tools/call" && way == "deep-call") {
    result = NestedObjects(100000);
  } else if (method == "tools/call") {
    const size_t size = way == "big" ? 2 << 20 : 20 << 20;
    result = R"({"content":[{"type":"text","text":")" + std::string(size, 'x') + R"("}]})";
  }
  return vendorfixture::Answer{.Status = 200, .Body = head + result + "}"};
}

// Outside MCP servers that answer too deep, too long or too much are
// refused with a sentence for each, in a sync and in a chat's call of
// their tool, and stop nothing.
TEST(HTTPProcess, AHostileMCPServerIsRefusedAndStopsNothing) {
  KUV_MIGRATED_DATABASE(db);
  vendorfixture::Server vendor({.Route = [](const vendorfixture::Exchange& ex) -> std::optional<vendorfixture::Answer> {
    if (auto mcp = HostileMCP(ex)) return mcp;
    const std::string path = ex.Target.substr(0, ex.Target.find('?'));
    if (ex.Method != "GET" || path != "/v1/models") return std::nullopt;
    return vendorfixture::Answer{
        .Body = R"({"data":[{"id":"claude-call","type":"model","display_name":"claude-call"}],"has_more":false})"};
  }});
  int port = testproc::FreePort();
  auto env = Env(db.Dsn(), port);
  Bootstrap(env, "alpha", "ada@example.com", "ada password");
  const int64_t alpha = QueryID(db.DB(), "SELECT id FROM workspaces WHERE slug = 'alpha'");
  const ChatSetUp chat = SeedAgent(db.Dsn(), env.at("KUV_ENCRYPTION_KEYS"), vendor.BaseURL(), alpha, {"claude-call"});
  testproc::Child server({KUV_BINARY, "server"}, env);
  ASSERT_TRUE(server.WaitForErr("http server listening", 60s));
  const std::string token = SignIn(port, "ada@example.com", "ada password");
  ASSERT_FALSE(token.empty());

  // The connection's tool name once synced; empty when the sync failed,
  // with its answer.
  auto connect = [&](const std::string& way) -> std::pair<std::string, std::string> {
    auto [made, body] = CallJSON(
        port, "POST", "/v1/mcp-servers", token,
        base::Json{{"name", way}, {"url", vendor.BaseURL() + "/" + way + "/mcp"}, {"auth_type", "none"}}.dump());
    EXPECT_EQ(made, 201) << body;
    const base::Json server_row = base::ParseJsonValue(body);
    if (!server_row.is_object()) return {"", body};
    auto [synced, said] =
        CallJSON(port, "POST", fmt::format("/v1/mcp-servers/{}/sync", server_row.value("id", 0)), token, "");
    if (synced != 200) return {"", said};
    return {server_row.value("tool_prefix", "") + "_echo", said};
  };

  struct Refusal {
    std::string way, says;
  };
  for (const Refusal& r : std::vector<Refusal>{
           {"deep-list", "the service did not answer"},
           {"endless", "the mcp server's tool list goes on for more than 100 pages"},
           {"many", "the mcp server lists more than 1000 tools"},
       }) {
    SCOPED_TRACE(r.way);
    auto [tool, said] = connect(r.way);
    EXPECT_TRUE(tool.empty()) << said;
    EXPECT_NE(said.find(r.says), std::string::npos) << said;
  }
  const int64_t listed = QueryID(db.DB(), "SELECT COUNT(*) FROM tools WHERE kind = 'mcp'");
  EXPECT_EQ(listed, 0) << "a refused list left tools behind";

  for (const Refusal& r : std::vector<Refusal>{
           {"deep-call", "the service could not run this action"},
           {"big", "the answer of echo is larger than 1 MiB"},
           {"huge", "the mcp server's answer is larger than 8 MiB"},
       }) {
    SCOPED_TRACE(r.way);
    auto [tool, said] = connect(r.way);
    ASSERT_FALSE(tool.empty()) << said;
    ASSERT_TRUE(
        db.DB().Exec(base::Context::Background(),
                     "INSERT INTO agent_allowed_tools (agent_id, tool_id) SELECT ?, id FROM tools WHERE name = ?",
                     chat.agent, tool));
    const std::string prompt = "Call it: " + base::Json{{"name", tool}, {"arguments", base::Json::object()}}.dump();
    auto [status, frames] = CallJSON(port, "POST", "/v1/chat/stream", token, base::Json{{"prompt", prompt}}.dump());
    EXPECT_EQ(status, 200) << frames;
    EXPECT_NE(frames.find(r.says), std::string::npos) << frames.substr(0, 4000);
    EXPECT_LT(frames.size(), size_t{1} << 20) << "the answer reached the chat";
  }

  EXPECT_NE(Get(port, "/healthz").find("200 OK"), std::string::npos) << "the server went down";
  server.Signal(SIGTERM);
  auto o = server.Wait(30s);
  EXPECT_EQ(o.signal, 0) << o.err;
  EXPECT_EQ(o.status, 0) << o.err;
}

// A server stopped while a person follows a turn that would never end on
// its own: the turn is given the grace, its stream carries the turn's last
// frame and ends as an event stream ends, and the process does not wait
// the ten seconds an ordinary request may take on top of that.
TEST(HTTPProcess, TermEndsAnOpenStreamWithinTheGrace) {
  KUV_MIGRATED_DATABASE(db);
  vendorfixture::Server vendor;
  int port = testproc::FreePort();
  auto env = Env(db.Dsn(), port);
  env["KUV_SHUTDOWN_GRACE"] = "2s";
  Bootstrap(env, "alpha", "ada@example.com", "ada password");
  int64_t alpha = QueryID(db.DB(), "SELECT id FROM workspaces WHERE slug = 'alpha'");
  SeedAgent(db.Dsn(), env.at("KUV_ENCRYPTION_KEYS"), vendor.BaseURL(), alpha, {"claude-slow"});
  ASSERT_FALSE(HasFailure());
  testproc::Child server({KUV_BINARY, "server"}, env);
  ASSERT_TRUE(server.WaitForErr("http server listening", 60s));
  const std::string token = SignIn(port, "ada@example.com", "ada password");
  ASSERT_FALSE(token.empty());

  int fd = Dial(port);
  ASSERT_GE(fd, 0);
  const std::string body = R"({"prompt":"Tell me a long story."})";
  Send(fd, "POST /v1/chat/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               body);
  // The slow model's one piece of text has arrived: the turn is under way.
  std::string raw;
  char buf[4096];
  for (int i = 0; i < 12 && raw.find(R"("type":"delta")") == std::string::npos; ++i) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) raw.append(buf, static_cast<size_t>(n));
  }
  ASSERT_NE(raw.find(R"("type":"delta")"), std::string::npos) << raw;

  const auto signalled = std::chrono::steady_clock::now();
  server.Signal(SIGTERM);
  raw += ReadAll(fd);
  ::close(fd);
  auto o = server.Wait(30s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("shutdown grace expired: interrupting what is still running"), std::string::npos) << o.err;
  EXPECT_LT(took, 8s) << "the stream held the stop beyond the grace";

  // The answer is a whole chunked body of whole events, the last the
  // turn's final frame.
  namespace bhttp = boost::beast::http;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.eager(true);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(raw), ec);
  ASSERT_FALSE(ec) << ec.message() << "\n" << raw;
  ASSERT_TRUE(parser.is_done()) << "the event stream was cut:\n" << raw;
  const std::string events = parser.get().body();
  ASSERT_TRUE(events.ends_with("\n\n")) << events;
  base::Json last;
  for (size_t at = 0; at < events.size();) {
    const size_t end = events.find("\n\n", at);
    const std::string event = events.substr(at, end - at);
    ASSERT_TRUE(event.starts_with("data: ")) << event;
    last = base::Json::parse(event.substr(6), nullptr, false);
    ASSERT_TRUE(last.is_object()) << event;
    at = end + 2;
  }
  EXPECT_TRUE(last.value("final", false)) << last.dump();
}

// Until the server answers its health probe, for at most a minute.
bool WaitServing(int port) {
  for (int i = 0; i < 600; ++i) {
    if (Get(port, "/healthz").starts_with("HTTP/1.1 200")) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// A request sent on a connection of its own whose reads give up after a
// minute; -1 when it could not connect.
int SendOwn(int port, const std::string& request) {
  int fd = Dial(port);
  if (fd < 0) return -1;
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  Send(fd, request);
  return fd;
}

std::string StreamRequest(const std::string& token, const std::string& prompt) {
  const std::string body = base::Json{{"prompt", prompt}}.dump();
  return "POST /v1/chat/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
         "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Reads until `until` is in what came, the server closes or a read gives up.
std::string ReadUntil(int fd, std::string_view until) {
  std::string out;
  char buf[4096];
  while (out.find(until) == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// One person starts as many turns at once as the blocking pool has places
// for long tasks, each streaming from a model that never finishes. Only
// their share runs, the rest is answered "busy", and meanwhile a person of
// another workspace has a one-word turn answered to its end and the health
// probe answers. The waits are printed, not judged.
TEST(HTTPProcess, OnePersonsLongTurnsLeaveRoomForEveryoneElse) {
  KUV_MIGRATED_DATABASE(db);
  vendorfixture::Server vendor;
  int port = testproc::FreePort();
  auto env = Env(db.Dsn(), port);
  Bootstrap(env, "alpha", "ada@example.com", "ada password");
  Bootstrap(env, "beta", "bea@example.com", "bea password");
  int64_t alpha = QueryID(db.DB(), "SELECT id FROM workspaces WHERE slug = 'alpha'");
  int64_t beta = QueryID(db.DB(), "SELECT id FROM workspaces WHERE slug = 'beta'");
  SeedAgent(db.Dsn(), env.at("KUV_ENCRYPTION_KEYS"), vendor.BaseURL(), alpha, {"claude-slow"});
  SeedAgent(db.Dsn(), env.at("KUV_ENCRYPTION_KEYS"), vendor.BaseURL(), beta, {"claude-text"});
  ASSERT_FALSE(HasFailure());
  // Quiet: a log nobody reads while the server works would fill its pipe.
  env["KUV_LOG_LEVEL"] = "warn";
  testproc::Child server({KUV_BINARY, "server"}, env);
  ASSERT_TRUE(WaitServing(port));
  const std::string ada = SignIn(port, "ada@example.com", "ada password");
  const std::string bea = SignIn(port, "bea@example.com", "bea password");
  ASSERT_FALSE(ada.empty());
  ASSERT_FALSE(bea.empty());

  // The places for long tasks: half the pool of 16 threads per core, at
  // least 64.
  const int places = static_cast<int>(std::max(64u, 16 * std::max(1u, std::thread::hardware_concurrency())) / 2);
  std::vector<int> held;
  for (int i = 0; i < places; ++i) {
    int fd = SendOwn(port, StreamRequest(ada, "Tell me a long story."));
    ASSERT_GE(fd, 0);
    held.push_back(fd);
  }
  int streaming = 0, busy = 0;
  for (int fd : held) {
    const std::string answer = ReadUntil(fd, R"("type":"delta")");
    if (answer.starts_with("HTTP/1.1 200") && answer.find(R"("type":"delta")") != std::string::npos) {
      ++streaming;
    } else if (answer.starts_with("HTTP/1.1 409")) {
      const std::string rest = answer + ReadAll(fd);
      EXPECT_NE(rest.find(R"("error":"busy")"), std::string::npos) << rest;
      ++busy;
    } else {
      ADD_FAILURE() << "neither streaming nor busy:\n" << answer;
    }
  }
  EXPECT_GE(streaming, 1);
  EXPECT_GE(busy, 1) << "one person took every place for long tasks";
  EXPECT_EQ(streaming + busy, places);

  const auto asked = std::chrono::steady_clock::now();
  int other = SendOwn(port, StreamRequest(bea, "Hi"));
  ASSERT_GE(other, 0);
  const std::string answer = ReadUntil(other, R"("type":"result")");
  const auto answered = std::chrono::steady_clock::now();
  ::close(other);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_NE(answer.find(R"("type":"result")"), std::string::npos) << "another workspace's turn never ended:\n"
                                                                  << answer;
  const std::string health = Get(port, "/healthz");
  const auto healthy = std::chrono::steady_clock::now();
  EXPECT_NE(health.find(R"({"db":"ok","status":"ok"})"), std::string::npos) << health;
  std::printf(
      "%d turns of one person: %d streaming, %d busy; another workspace's turn answered in %lld ms, "
      "/healthz in %lld ms\n",
      places, streaming, busy,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(answered - asked).count()),
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(healthy - answered).count()));

  for (int fd : held) ::close(fd);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(60s).status, 0);
}

// The threads of a process named `name` (as /proc shows them), and its
// resident memory in KiB.
int ThreadsNamed(pid_t pid, const std::string& name) {
  int n = 0;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::string comm = ReadFile(task.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    n += comm == name ? 1 : 0;
  }
  return n;
}

int64_t ResidentKiB(pid_t pid) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::stoll(status.substr(at + 6));
}

// Thousands of event streams attach to a running turn at once and leave
// again. Waiting for frames holds no thread of the blocking pool, so every
// stream is served though there are more than the pool has threads; the
// threads the burst of requests started end once idle, back to what the
// server held before. Thread counts and resident memory are printed.
TEST(HTTPProcess, ThousandsOfListenersComeAndGoAndThePoolShrinksBack) {
  constexpr int kListeners = 3000;
  KUV_MIGRATED_DATABASE(db);
  vendorfixture::Server vendor;
  int port = testproc::FreePort();
  auto env = Env(db.Dsn(), port);
  env["KUV_LOG_LEVEL"] = "warn";
  Bootstrap(env, "alpha", "ada@example.com", "ada password");
  int64_t alpha = QueryID(db.DB(), "SELECT id FROM workspaces WHERE slug = 'alpha'");
  SeedAgent(db.Dsn(), env.at("KUV_ENCRYPTION_KEYS"), vendor.BaseURL(), alpha, {"claude-slow"});
  ASSERT_FALSE(HasFailure());
  testproc::Child server({KUV_BINARY, "server"}, env);
  ASSERT_TRUE(WaitServing(port));
  const std::string token = SignIn(port, "ada@example.com", "ada password");
  ASSERT_FALSE(token.empty());

  int turn = SendOwn(port, StreamRequest(token, "Tell me a long story."));
  ASSERT_GE(turn, 0);
  const std::string started = ReadUntil(turn, R"("type":"delta")");
  auto after = [&](std::string_view key, char end) {
    size_t at = started.find(key);
    if (at == std::string::npos) return std::string();
    at += key.size();
    return started.substr(at, started.find(end, at) - at);
  };
  const std::string chat = after(R"("chat_id":")", '"'), run = after("X-KUV-Run: ", '\r');
  ASSERT_FALSE(chat.empty()) << started;
  ASSERT_FALSE(run.empty()) << started;
  // What the server holds with one turn streaming, once the requests so far
  // have let their threads go.
  std::this_thread::sleep_for(35s);
  const int floor = ThreadsNamed(server.Pid(), "kuv-pool");
  const int64_t resident_before = ResidentKiB(server.Pid());

  const std::string body = base::Json{{"chat_id", chat}, {"run", run}, {"after", -1}}.dump();
  const std::string attach = "POST /v1/chat/attach HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\n\r\n" + body;
  std::vector<int> listeners;
  for (int i = 0; i < kListeners; ++i) {
    int fd = SendOwn(port, attach);
    ASSERT_GE(fd, 0) << "listener " << i;
    listeners.push_back(fd);
  }
  int following = 0;
  for (int fd : listeners) {
    following += ReadUntil(fd, R"("type":"delta")").find(R"("type":"delta")") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(following, kListeners) << "streams waiting for frames held the pool's threads";
  const int burst = ThreadsNamed(server.Pid(), "kuv-pool");
  const int64_t resident_attached = ResidentKiB(server.Pid());
  for (int fd : listeners) ::close(fd);

  // Idle threads end 30 s after their last task.
  int now = burst;
  const auto left = std::chrono::steady_clock::now();
  while (now > floor && std::chrono::steady_clock::now() - left < 120s) {
    std::this_thread::sleep_for(1s);
    now = ThreadsNamed(server.Pid(), "kuv-pool");
  }
  EXPECT_LE(now, floor) << "the pool's idle threads did not end";
  std::printf(
      "%d listeners: pool threads %d before, %d with them, %d %lld s after they left; resident %lld MiB "
      "before, %lld MiB with them, %lld MiB after\n",
      kListeners, floor, burst, now,
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - left).count()),
      static_cast<long long>(resident_before / 1024), static_cast<long long>(resident_attached / 1024),
      static_cast<long long>(ResidentKiB(server.Pid()) / 1024));

  ::close(turn);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(60s).status, 0);
}

// A machine made by the script joins, is listed, shares its model and
// answers a chat turn over mutual TLS, then is forgotten; no machine key or
// join token reaches the log.
TEST(HTTPProcess, MachinesJoinAndServeAsOutsidePeers) {
  KUV_REQUIRE_NODE(node);
  KUV_MIGRATED_DATABASE(db);
  int port = testproc::FreePort();
  auto env = Env(db.Dsn(), port);
  Bootstrap(env, "alpha", "ada@example.com", "ada password");
  int64_t alpha = QueryID(db.DB(), "SELECT id FROM workspaces WHERE slug = 'alpha'");
  AddMember(db.Dsn(), alpha, "bob@example.com", "bob password");
  testproc::Child server({KUV_BINARY, "server"}, env);
  ASSERT_TRUE(server.WaitForErr("http server listening", 60s));
  RunScript(node, "machines.mjs", port,
            {{"KUV_EMAIL", "ada@example.com"},
             {"KUV_PASSWORD", "ada password"},
             {"KUV_OTHER_EMAIL", "bob@example.com"},
             {"KUV_OTHER_PASSWORD", "bob password"},
             {"KUV_WORKSPACE", std::to_string(alpha)}});
  server.Signal(SIGTERM);
  auto o = server.Wait(30s);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("machine joined"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("a machine was refused a join"), std::string::npos) << o.err;
  EXPECT_EQ(o.err.find("machine-key-0123456789"), std::string::npos) << "a machine key reached the log";
}

// `kuv personal` with its MariaDB, Debian's Go, Node and PostgreSQL and the
// templates beside the binary: one app made, developed, opened through the
// door, published and removed by apps.mjs, the vendor fixture writing its
// plan. The request log keeps the door's paths without their passes.
TEST(HTTPProcess, AnAppIsMadeOpenedAndPublishedOnThePersonalEdition) {
  KUV_REQUIRE_NODE(node);
  Personal p("kuv-apps");
  // The vendor lists the scripts the plan is written with.
  vendorfixture::Server vendor(Listing({"gpt-plan", "gpt-plan-only", "gpt-slow"}));
  ASSERT_NO_FATAL_FAILURE(p.Start({{"KUV_POSTGRES_BUNDLE", "/usr/lib/postgresql/15"}}));
  RunScriptBeside(*p.kuv, node, "apps.mjs", p.port, {{"KUV_VENDOR_URL", vendor.BaseURL() + "/v1"}});
  p.kuv->Signal(SIGTERM);
  auto o = p.kuv->Wait(60s);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("\"/apps/field_notes/~/"), std::string::npos) << "no door path in the request log";
  const std::regex pass(R"(/apps/[a-z0-9_]+/~[A-Za-z0-9_-])");
  std::smatch leaked;
  EXPECT_FALSE(std::regex_search(o.err, leaked, pass)) << "a pass reached the log: " << leaked.str();
}

// Hostile apps on each engine of the personal edition (apps_hostile.mjs):
// one table of attacks tried from inside a real app's server and a real
// install of its screens with network, two apps of each engine whose
// handles differ only where one has `_` trying each other's database; each
// is refused what its cage shuts and still does what it must (its own
// records, its own port, npm ci).
// The templates beside the binary, copied to `dir`, whose install of the
// screens runs the app's own web/hostile.cjs, where it has one, before its
// npm ci, as a package's install script would run in that step: an app
// cannot change its steps, its package.json nor its lock, and npm leaves
// the packages' own scripts to be approved. Their server's program carries
// the hostile part of tests/fixtures/hostileapp, which tries the rows an
// app is given in its data folder as it starts: the source rules keep such
// code out of an app's own files, not out of the program the templates give.
void TemplatesWithAHostileInstall(const std::string& dir) {
  namespace fs = std::filesystem;
  fs::copy(fs::path(KUV_BINARY).parent_path() / "app-templates", dir, fs::copy_options::recursive);
  fs::copy_file(std::string(KUV_SOURCE_DIR) + "/tests/fixtures/hostileapp/hostile.go",
                dir + "/server/cmd/server/hostile.go");
  const std::string file = dir + "/screens/template.json";
  std::ifstream in(file);
  auto recipe = base::ParseJsonValue(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_TRUE(recipe.is_object()) << file;
  bool changed = false;
  for (auto& step : recipe["build"]) {
    if (!step.value("network", false)) continue;
    std::string command;
    for (const auto& word : step["run"]) command += " " + word.get<std::string>();
    step["run"] = {"sh", "-c", "[ ! -f hostile.cjs ] || node hostile.cjs install; exec" + command};
    changed = true;
  }
  ASSERT_TRUE(changed) << "the screens' template has no step with network";
  // The development screens load the app's own web/hostile-page.cjs, where
  // it has one, as a plugin of their server would run in it.
  std::string develop;
  for (const auto& word : recipe["develop"]) develop += " " + word.get<std::string>();
  recipe["develop"] = {
      "sh", "-c",
      "[ ! -f hostile-page.cjs ] || export NODE_OPTIONS=\"--require $PWD/hostile-page.cjs\"; exec" + develop};
  std::ofstream(file) << recipe.dump();
}

TEST(HTTPProcess, HostileAppsAndBuildStepsAreRefusedWhatTheirCagesShut) {
  KUV_REQUIRE_NODE(node);
  Personal p("kuv-apps-hostile");
  const std::string templates = p.temp.path + "/templates";
  ASSERT_NO_FATAL_FAILURE(TemplatesWithAHostileInstall(templates));
  ASSERT_NO_FATAL_FAILURE(
      p.Start({{"KUV_POSTGRES_BUNDLE", "/usr/lib/postgresql/15"}, {"KUV_APP_TEMPLATES", templates}}));
  // Six apps made and each started twice, three installing their screens again.
  RunScriptBeside(*p.kuv, node, "apps_hostile.mjs", p.port,
                  {{"KUV_STATE", p.state}, {"KUV_SERVER_PID", std::to_string(p.kuv->Pid())}}, 540s);
  p.kuv->Signal(SIGTERM);
  auto o = p.kuv->Wait(60s);
  EXPECT_EQ(o.status, 0) << o.err;
}

// `kuv personal` run from a copy whose file is replaced on disk, as an
// update or a rebuild replaces it, and then removed: an app made then still
// builds and starts (apps_replaced.mjs), or fails saying the program file
// changed, never with an empty message.
TEST(HTTPProcess, AppsStillBuildAndStartWithTheProgramFileReplacedOrRemoved) {
  namespace fs = std::filesystem;
  KUV_REQUIRE_NODE(node);
  Personal p("kuv-apps-replaced");
  const std::string bin = p.temp.path + "/bin";
  fs::create_directories(bin);
  fs::copy_file(KUV_BINARY, bin + "/kuv");
  ASSERT_NO_FATAL_FAILURE(
      p.Start({{"KUV_APP_TEMPLATES", (fs::path(KUV_BINARY).parent_path() / "app-templates").string()}}, bin + "/kuv"));
  struct Change {
    std::string what;
    std::function<void()> make;
  };
  for (const Change& c : std::vector<Change>{
           {"replaced",
            [&] {
              // A new file renamed over the old one, as installers do.
              fs::copy_file(KUV_BINARY, bin + "/kuv.new");
              fs::rename(bin + "/kuv.new", bin + "/kuv");
            }},
           {"removed", [&] { fs::remove(bin + "/kuv"); }},
       }) {
    SCOPED_TRACE(c.what);
    c.make();
    RunScriptBeside(*p.kuv, node, "apps_replaced.mjs", p.port, {{"KUV_APP_NAME", "Kept " + c.what}}, 300s);
  }
  p.kuv->Signal(SIGTERM);
  auto o = p.kuv->Wait(60s);
  EXPECT_EQ(o.status, 0) << o.err;
}

// An app built by the agent in its own conversation, the vendor fixture's
// call script playing the model: apps_agent.mjs.
TEST(HTTPProcess, TheAgentBuildsAndUsesAnAppOnThePersonalEdition) {
  KUV_REQUIRE_NODE(node);
  Personal p("kuv-apps-agent");
  vendorfixture::Server vendor(Listing({"claude-call"}));
  ASSERT_NO_FATAL_FAILURE(p.Start({}));
  RunScriptBeside(*p.kuv, node, "apps_agent.mjs", p.port, {{"KUV_VENDOR_URL", vendor.BaseURL()}});
  p.kuv->Signal(SIGTERM);
  auto o = p.kuv->Wait(60s);
  EXPECT_EQ(o.status, 0) << o.err;
}

// The command policy's attack table end to end (sshattacks.mjs): each line
// in a chat turn whose model calls an SSH tool, and in a call of that tool
// over /mcp, on an account whose login shell is Bash and on one whose shell
// is zsh; none deletes the canary beside it.
TEST(HTTPProcess, TheCommandPolicysAttackLinesDeleteNothingInAChatOrOverMCP) {
  KUV_REQUIRE_NODE(node);
  KUV_MIGRATED_DATABASE(db);
  std::vector<std::unique_ptr<testing::SSHDTestServer>> servers;
  base::Json accounts = base::Json::array();
  for (const std::string shell : {"/bin/bash", "/usr/bin/zsh"}) {
    if (::access(shell.c_str(), X_OK) != 0) {
      KUV_PEER_MISSING() << shell << " is not installed (scripts/install-deps test installs zsh)";
    }
    auto& sshd =
        servers.emplace_back(std::make_unique<testing::SSHDTestServer>(testing::SSHDOptions{.LoginShell = shell}));
    if (!sshd->Start()) KUV_PEER_MISSING() << sshd->Why();
    accounts.push_back({{"shell", std::filesystem::path(shell).filename().string()},
                        {"port", sshd->Port()},
                        {"key", sshd->UserKey()},
                        {"host_key", sshd->HostKey()},
                        {"home", sshd->Home()}});
  }
  vendorfixture::Server vendor;
  int port = testproc::FreePort();
  auto env = Env(db.Dsn(), port);
  Bootstrap(env, "alpha", "ada@example.com", "ada password");
  const int64_t alpha = QueryID(db.DB(), "SELECT id FROM workspaces WHERE slug = 'alpha'");
  const int64_t ada = QueryID(db.DB(), "SELECT id FROM users WHERE email = 'ada@example.com'");
  const ChatSetUp chat = SeedAgent(db.Dsn(), env.at("KUV_ENCRYPTION_KEYS"), vendor.BaseURL(), alpha, {"claude-call"});
  ASSERT_FALSE(HasFailure());
  // An outside AI application's access to /mcp, as the authorization
  // server would have granted it.
  const std::string mcp_token = fmt::format("kuv-attacks-mcp-{}", ::getpid());
  {
    const base::Context ctx = base::Context::Background();
    auto st = store::sqlstore::Open(ctx, db.Dsn());
    ASSERT_TRUE(st.has_value());
    model::OAuthClient client;
    client.ClientID = fmt::format("kuv_ci_attacks_{}", ::getpid());
    client.ClientType = "public";
    client.Name = "Attacks";
    client.RedirectURIs = {"http://127.0.0.1:7777/cb"};
    client.GrantTypes = {"authorization_code"};
    client.Scopes = {"mcp"};
    client.Status = "active";
    ASSERT_TRUE((*st)->OAuth().CreateClient(ctx, client, {}).has_value());
    model::OAuthAccessToken row;
    row.TokenHash = crypto::Sha256Hex(mcp_token);
    row.ClientPK = client.ID;
    row.UserID = ada;
    row.WorkspaceID = alpha;
    row.Scopes = {"mcp"};
    row.Audience = "mcp";
    row.ExpiresAt = base::Time::clock::now() + 1h;
    ASSERT_TRUE((*st)->OAuth().InsertAccessToken(ctx, row).has_value());
    (void)(*st)->Close();
  }
  testproc::Child server({KUV_BINARY, "server"}, env);
  ASSERT_TRUE(server.WaitForErr("http server listening", 60s));
  RunScript(node, "sshattacks.mjs", port,
            {{"KUV_EMAIL", "ada@example.com"},
             {"KUV_PASSWORD", "ada password"},
             {"KUV_MODEL", std::to_string(chat.models.at("claude-call"))},
             {"KUV_MCP_TOKEN", mcp_token},
             {"KUV_SSH_ACCOUNTS", accounts.dump()},
             {"KUV_ATTACKS", std::string(KUV_SOURCE_DIR) + "/orchestrator/cmdpolicy/testdata/attacks.txt"},
             {"KUV_DENIED", cmdpolicy::DefaultDenied()}},
            // 500 calls: about a minute alone, several beside a whole test run.
            420s);
  server.Signal(SIGTERM);
  auto o = server.Wait(30s);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err.find(mcp_token), std::string::npos) << "the MCP token reached the log";
}

// What an administrator setting up a fresh server gets wrong is said where
// it is set up, on the real server (setupmistakes.mjs): a vendor address
// that is no web address, one that leads to a web site or to nothing, an
// SSH tool made as a deny list without entries, and the cards of calls.
TEST(HTTPProcess, WhatAnAdministratorSetsUpWronglyIsSaidWhereItIsSetUp) {
  KUV_REQUIRE_NODE(node);
  KUV_MIGRATED_DATABASE(db);
  // An account whose commands run in a home folder of the test's own.
  testing::SSHDTestServer sshd(testing::SSHDOptions{.LoginShell = "/bin/bash"});
  if (!sshd.Start()) KUV_PEER_MISSING() << sshd.Why();
  vendorfixture::Server vendor;
  // A web server at the address, answering every path with a page of its
  // own, as a company's site would.
  vendorfixture::Server site(vendorfixture::Server::Options{
      .Route = [](const vendorfixture::Exchange&) -> std::optional<vendorfixture::Answer> {
        return vendorfixture::Answer{404, "<html><body>Not Found</body></html>"};
      }});
  const int port = testproc::FreePort();
  auto env = Env(db.Dsn(), port);
  Bootstrap(env, "alpha", "ada@example.com", "ada password");
  const int64_t alpha = QueryID(db.DB(), "SELECT id FROM workspaces WHERE slug = 'alpha'");
  const ChatSetUp chat = SeedAgent(db.Dsn(), env.at("KUV_ENCRYPTION_KEYS"), vendor.BaseURL(), alpha, {"claude-call"});
  ASSERT_FALSE(HasFailure());
  testproc::Child server({KUV_BINARY, "server"}, env);
  ASSERT_TRUE(server.WaitForErr("http server listening", 60s));
  const base::Json account{
      {"port", sshd.Port()}, {"key", sshd.UserKey()}, {"host_key", sshd.HostKey()}, {"home", sshd.Home()}};
  RunScript(node, "setupmistakes.mjs", port,
            {{"KUV_EMAIL", "ada@example.com"},
             {"KUV_PASSWORD", "ada password"},
             {"KUV_MODEL", std::to_string(chat.models.at("claude-call"))},
             {"KUV_SITE_URL", site.BaseURL() + "/v1"},
             {"KUV_CLOSED_URL", fmt::format("http://127.0.0.1:{}/v1", testproc::FreePort())},
             {"KUV_SSH", account.dump()},
             {"KUV_DENIED", cmdpolicy::DefaultDenied()}});
  server.Signal(SIGTERM);
  auto o = server.Wait(30s);
  EXPECT_EQ(o.status, 0) << o.err;
}

}  // namespace
}  // namespace kuv
