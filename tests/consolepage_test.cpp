// The console in real Chromium, driven by Playwright (tests/e2e/
// consolepage.mjs), against a fresh team server on the test MariaDB whose
// vendor is the vendor fixture: the first hour of an administrator, the
// field errors of the forms beside their inputs, and what people with few
// or no console keys see, workflows, sealed tokens and join tokens; and, on
// a server of its own, many loads of the console and the chat page in one
// browser, each answered in a few seconds; on servers of their own the
// outside MCP fixture, runbooks, transfers, OAuth clients, brains, skills
// and a crawl of every screen (consolepage_areas.mjs), and apps on the
// personal edition (consolepage_apps.mjs). The screenshots of each screen
// stay in the build folder (tests/artefacts/consolepage/<script>).
#include <gtest/gtest.h>
#include <signal.h>

#include <iostream>
#include <map>
#include <string>

#include "browser.h"
#include "mcp_fixture.h"
#include "process.h"
#include "testing/mysql.h"
#include "testing/peer.h"
#include "testing/tempdir.h"
#include "vendor_fixture.h"

namespace kuv {
namespace {

using namespace std::chrono_literals;

// Runs `script` against a fresh team server with the workspace "acme" and
// its administrator, the vendor fixture listing by default the clock model
// and the one that calls the database tool it is given.
// `extra` is handed to the script as well; `models` are what the vendor
// lists.
void RunOnATeamServer(const std::string& node, const std::string& chromium, const std::string& script,
                      const std::map<std::string, std::string>& extra = {},
                      const std::vector<std::pair<std::string, std::string>>& models = {
                          {"claude-clock", "Claude Clock"}, {"claude-custom", "Claude Custom"}}) {
  KUV_MIGRATED_DATABASE(db);
  vendorfixture::Server vendor(browser::Listing(models));
  const int port = testproc::FreePort();
  const testing::TempDir home("kuv-consolepage-");
  std::map<std::string, std::string> env = browser::TeamServerEnv(db.Dsn(), port);
  // The address outside services send people back to after a sign-in.
  env["KUV_BASE_URL"] = "http://127.0.0.1:" + std::to_string(port);
  // The kept databases go into a folder of the test's own.
  env["KUV_UPLOAD_DIR"] = home.Path() + "/uploads";
  auto made = browser::BootstrapAcme(env);
  ASSERT_EQ(made.status, 0) << made.err;
  testproc::Child server({KUV_BINARY, "server"}, env);
  ASSERT_TRUE(server.WaitForErr("http server listening", 60s));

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
}

TEST(ConsolePage, AnAdministratorSetsUpATeamServerInTheConsole) {
  KUV_REQUIRE_BROWSER(node, chromium, "console");
  RunOnATeamServer(node, chromium, "consolepage.mjs");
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
