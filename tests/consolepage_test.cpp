// The console in real Chromium, driven by Playwright (tests/e2e/
// consolepage.mjs), against a fresh team server on the test MariaDB whose
// vendor is the vendor fixture: the first hour of an administrator, SSH
// tools made and used against real sshd, the field errors of the forms
// beside their inputs, and what people with few or no console keys see,
// workflows, sealed tokens and join tokens; and, on a server of its own,
// many loads of the console and the chat page in one browser, each
// answered in a few seconds; on servers of their own the outside MCP
// fixture, runbooks, transfers, OAuth clients, brains, skills and a crawl
// of every screen (consolepage_areas.mjs), and apps on the personal
// edition (consolepage_apps.mjs). The screenshots of each screen stay in
// the build folder (tests/artefacts/consolepage/<script>).
#include <gtest/gtest.h>
#include <signal.h>

#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "browser.h"
#include "jetstream.h"
#include "mcp_fixture.h"
#include "node_fixture.h"
#include "process.h"
#include "testing/mysql.h"
#include "testing/peer.h"
#include "testing/sshd.h"
#include "testing/tempdir.h"
#include "vendor_fixture.h"

namespace kuv {
namespace {

using namespace std::chrono_literals;

using Listed = std::vector<std::pair<std::string, std::string>>;
// The clock model and the one that calls the custom tool it is given.
const Listed kClockAndCustom = {{"claude-clock", "Claude Clock"}, {"claude-custom", "Claude Custom"}};

// Runs `script` against a fresh team server with the workspace "acme" and
// its administrator, the vendor fixture listing by default the clock model
// and the one that calls the database tool it is given.
// `extra` is handed to the script as well; `models` are what the vendor
// lists; `server_extra` is added to the server's environment, and with a
// queue among it a worker beside the server takes the queued work.
void RunOnATeamServer(const std::string& node, const std::string& chromium, const std::string& script,
                      const std::map<std::string, std::string>& extra = {}, const Listed& models = kClockAndCustom,
                      const std::map<std::string, std::string>& server_extra = {}) {
  KUV_MIGRATED_DATABASE(db);
  vendorfixture::Server vendor(browser::Listing(models));
  const int port = testproc::FreePort();
  const testing::TempDir home("kuv-consolepage-");
  std::map<std::string, std::string> env = browser::TeamServerEnv(db.Dsn(), port);
  // The address outside services send people back to after a sign-in.
  env["KUV_BASE_URL"] = "http://127.0.0.1:" + std::to_string(port);
  // The kept databases go into a folder of the test's own.
  env["KUV_UPLOAD_DIR"] = home.Path() + "/uploads";
  for (const auto& [k, v] : server_extra) env[k] = v;
  auto made = browser::BootstrapAcme(env);
  ASSERT_EQ(made.status, 0) << made.err;
  testproc::Child server({KUV_BINARY, "server"}, env);
  ASSERT_TRUE(server.WaitForErr("http server listening", 60s));
  std::unique_ptr<testproc::Child> worker;
  if (server_extra.contains("KUV_NATS_URL")) {
    worker = std::make_unique<testproc::Child>(std::vector<std::string>{KUV_BINARY, "worker"}, env);
    ASSERT_TRUE(worker->WaitForErr("\"message\":\"worker started\"", 60s)) << worker->Wait(1s).err;
  }

  std::map<std::string, std::string> script_env{{"KUV_URL", "http://127.0.0.1:" + std::to_string(port)},
                                                {"KUV_VENDOR_URL", vendor.BaseURL()},
                                                {"KUV_CHROMIUM", chromium},
                                                {"KUV_EMAIL", "ada@example.com"},
                                                {"KUV_PASSWORD", "ada password"},
                                                {"KUV_SCRATCH", home.Path()}};
  script_env.insert(extra.begin(), extra.end());
  testproc::Outcome o = browser::RunPageScript(node, script, script_env);
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  server.Signal(SIGTERM);
  const testproc::Outcome stopped = server.Wait(30s);
  EXPECT_EQ(stopped.status, 0);
  if (::testing::Test::HasFailure()) std::cout << "--- the server's log\n" << stopped.err;
  if (worker) {
    worker->Signal(SIGTERM);
    const testproc::Outcome done = worker->Wait(30s);
    EXPECT_EQ(done.status, 0);
    if (::testing::Test::HasFailure()) std::cout << "--- the worker's log\n" << done.err;
  }
}

// The SSH tools sign in to two throwaway sshd: one by the account's key,
// one that asks for the password and then a time-based code; the machine
// is the machine fixture, added by its certificate.
TEST(ConsolePage, AnAdministratorSetsUpATeamServerInTheConsole) {
  KUV_REQUIRE_BROWSER(node, chromium, "console");
  testing::SSHDTestServer keys;
  if (!keys.Start()) KUV_PEER_MISSING() << keys.Why();
  testing::SSHDTestServer asks(testing::SSHDOptions{.Questions = true});
  if (!asks.Start()) KUV_PEER_MISSING() << asks.Why();
  // An inference machine that prints its own certificate, as its installer
  // does, and takes the key the console hands its installer.
  const nodefixture::SelfSignedCert own = nodefixture::SelfSigned("machine");
  nodefixture::Node machine({.CertPEM = own.CertPEM, .KeyPEM = own.KeyPEM, .TakesFirstKey = true});
  // The queue whose worker follows the machine's downloads.
  testproc::JetStream nats;
  ASSERT_NO_FATAL_FAILURE(nats.Start());
  RunOnATeamServer(node, chromium, "consolepage.mjs",
                   {{"KUV_MACHINE_CERT", own.CertPEM},
                    {"KUV_MACHINE_ADDRESS", "127.0.0.1:" + std::to_string(machine.Port())},
                    {"KUV_SSH_PORT", std::to_string(keys.Port())},
                    {"KUV_SSH_KEY", keys.UserKey()},
                    {"KUV_SSH_HOST_KEY", keys.HostKey()},
                    {"KUV_SSH_ASK_PORT", std::to_string(asks.Port())},
                    {"KUV_SSH_ASK_HOST_KEY", asks.HostKey()},
                    {"KUV_SSH_PASSWORD", testing::SSHDTestServer::kPassword},
                    {"KUV_SSH_CODE_SECRET", testing::SSHDTestServer::kCodeSecret}},
                   {{"claude-clock", "Claude Clock"}, {"claude-custom", "Claude Custom"}},
                   {{"KUV_NATS_URL", nats.url}});
}

// Some 600 requests, each logged by the server: a load that waits on
// anything that piled up before it (a full log pipe, a held thread or
// connection) shows as a load that does not come in time.
TEST(ConsolePage, TheConsoleAndTheChatPageLoadQuicklyTimeAfterTime) {
  KUV_REQUIRE_BROWSER(node, chromium, "console");
  RunOnATeamServer(node, chromium, "consolepage_reloads.mjs");
}

// The outside MCP fixture with its authorization server, a runbook, a
// transfer between two workspaces and a crawl of every screen.
TEST(ConsolePage, ConnectionsRunbooksTransfersAndEveryScreen) {
  KUV_REQUIRE_BROWSER(node, chromium, "console");
  if (auto missing = mcpfixture::Missing(); !missing.empty()) KUV_PEER_MISSING() << missing;
  mcpfixture::Servers mcp;
  ASSERT_TRUE(mcp.Up());
  // The model that calls the tool the person names, and the one that
  // carries out runbooks.
  RunOnATeamServer(node, chromium, "consolepage_areas.mjs",
                   {{"KUV_MCP_OAUTH_URL", mcp.MCP("oauth")}, {"KUV_MCP_BASE", mcp.MCPBase()}},
                   {{"claude-call", "Claude Call"}, {"claude-runbook", "Claude Runbook"}});
}

// The apps area of the personal edition, which runs apps: an app made and
// developed over the API is published twice and taken back a version in
// the console.
TEST(ConsolePage, AnAppIsPublishedAndTakenBackAVersionInThePersonalEdition) {
  KUV_REQUIRE_BROWSER(node, chromium, "console");
  const testing::TempDir tmp("kuv-consoleapps-");
  const std::string bundle = tmp.Path() + "/bundle";
  const std::string state = tmp.Path() + "/state";
  if (!testproc::MakePersonalBundle(bundle)) KUV_PEER_MISSING() << testproc::kNoPersonalBundle;
  testproc::SeedAppNpmCache(state, KUV_APP_NPM_CACHE);
  // The vendor lists the model that writes the app's plan.
  vendorfixture::Server vendor(browser::Listing({{"gpt-plan", "GPT Plan"}}));
  const int port = testproc::FreePort();
  testproc::Child kuv({KUV_BINARY, "personal"}, {{"KUV_PERSONAL_STATE", state},
                                                 {"KUV_PERSONAL_BUNDLE", bundle},
                                                 {"KUV_HTTP_ADDR", "127.0.0.1:" + std::to_string(port)},
                                                 {"KUV_LOG_FORMAT", "json"}});
  ASSERT_TRUE(kuv.WaitForErr("\"message\":\"http server listening\"", 240s)) << kuv.Wait(1s).err;
  testproc::Outcome o = browser::RunPageScript(node, "consolepage_apps.mjs",
                                               {{"KUV_URL", "http://127.0.0.1:" + std::to_string(port)},
                                                {"KUV_VENDOR_URL", vendor.BaseURL() + "/v1"},
                                                {"KUV_CHROMIUM", chromium}},
                                               480s);
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  kuv.Signal(SIGTERM);
  const testproc::Outcome stopped = kuv.Wait(60s);
  EXPECT_EQ(stopped.status, 0);
  if (HasFailure()) std::cout << "--- the server's log\n" << stopped.err;
}

}  // namespace
}  // namespace kuv
