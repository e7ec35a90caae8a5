// The chat page in real Chromium, driven by Playwright (tests/e2e/
// chatpage.mjs), against a fresh `kuv personal` that serves the page built
// beside it and whose vendor is the vendor fixture. The screenshots of each
// step stay in the build folder (tests/artefacts/chatpage/<script>), with the
// page's first-paint and script-size figures beside an empty Vite page's.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <string>
#include <utility>

#include "browser.h"
#include "process.h"
#include "testing/mysql.h"
#include "testing/peer.h"
#include "testing/tempdir.h"
#include "vendor_fixture.h"

namespace kuv {
namespace {

using namespace std::chrono_literals;

using browser::RunPageScript;

// The vendor lists the clock model the first-run steps choose, the
// slow-dripping one the reload is tried on, the one that hands work to
// other agents, a plain text one for long conversations, the one that
// calls the tool its prompt names, one that transcribes recordings, and
// one that writes an app's plan.
vendorfixture::Server::Options ClockAndDrip() {
  return browser::Listing({{"claude-clock", "Claude Clock"},
                           {"claude-drip", "Claude Drip"},
                           {"claude-delegate", "Claude Delegate"},
                           {"claude-text", "Claude Text"},
                           {"claude-call", "Claude Call"},
                           {"whisper-1", "Whisper"},
                           {"gpt-plan", "GPT Plan"}});
}

// A `kuv personal` whose state and MariaDB bundle are in `dir`, listening
// on loopback `port`.
std::map<std::string, std::string> PersonalEnv(const std::string& dir, int port) {
  return {{"KUV_PERSONAL_STATE", dir + "/state"},
          {"KUV_PERSONAL_BUNDLE", dir + "/bundle"},
          {"KUV_HTTP_ADDR", "127.0.0.1:" + std::to_string(port)},
          {"KUV_LOG_FORMAT", "json"}};
}

std::string URL(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// Runs the page script against a team server over the database `dsn`
// (the workspace acme and its administrator made first, its vendor the
// vendor fixture), signed in as that administrator; `env` adds to the
// script's environment.
void RunOnTeamServer(const std::string& node, const std::string& chromium, const std::string& dsn,
                     const std::string& script, std::map<std::string, std::string> env = {}) {
  vendorfixture::Server vendor(ClockAndDrip());
  const int port = testproc::FreePort();
  const std::map<std::string, std::string> server_env = browser::TeamServerEnv(dsn, port);
  auto made = browser::BootstrapAcme(server_env);
  ASSERT_EQ(made.status, 0) << made.err;
  testproc::Child server({KUV_BINARY, "server"}, server_env);
  ASSERT_TRUE(server.WaitForErr("http server listening", 60s)) << server.Err();
  env.insert({{"KUV_URL", URL(port)},
              {"KUV_VENDOR_URL", vendor.BaseURL()},
              {"KUV_CHROMIUM", chromium},
              {"KUV_EMAIL", "ada@example.com"},
              {"KUV_PASSWORD", "ada password"}});
  testproc::Outcome o = RunPageScript(node, script, env);
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(30s).status, 0);
}

TEST(ChatPage, FromFirstPaintToAnswersInARealBrowser) {
  KUV_REQUIRE_BROWSER(node, chromium, "chat");
  const testing::TempDir tmp("kuv-chatpage-");
  const std::string& dir = tmp.Path();
  if (!testproc::MakePersonalBundle(dir + "/bundle")) KUV_PEER_MISSING() << testproc::kNoPersonalBundle;

  vendorfixture::Server vendor(ClockAndDrip());

  const int port = testproc::FreePort();
  testproc::Child kuv({KUV_BINARY, "personal"}, PersonalEnv(dir, port));
  ASSERT_TRUE(kuv.WaitForErr("\"message\":\"http server listening\"", 240s)) << kuv.Wait(1s).err;

  testproc::Outcome o = RunPageScript(node, "chatpage.mjs",
                                      {{"KUV_URL", URL(port)},
                                       {"KUV_VENDOR_URL", vendor.BaseURL()},
                                       {"KUV_CHROMIUM", chromium},
                                       {"KUV_EMPTY_PAGE", KUV_WEB_EMPTY},
                                       {"HOME", dir}});
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  // The file the page uploaded reached the model with its message.
  bool read = false;
  for (const auto& r : vendor.Requests()) {
    read = read || (r.Target.starts_with("/v1/messages") &&
                    r.Body.find("the words uploaded from the page") != std::string::npos);
  }
  EXPECT_TRUE(read) << "the model was never given the uploaded file";

  kuv.Signal(SIGTERM);
  const testproc::Outcome server = kuv.Wait(60s);
  EXPECT_EQ(server.status, 0);
  if (HasFailure()) {
    std::cout << "--- what the vendor was asked\n";
    for (const auto& r : vendor.Requests()) std::cout << r.Method << " " << r.Target << " " << r.Status << "\n";
    std::cout << "--- the server's log\n" << server.err;
  }
}

// Apps in the chat page on the personal edition, the one with the apps
// runtime: an app made from the templates (Debian's Go, the app screens'
// npm cache) shown on the Apps page, developed beside its conversation with
// the preview, published, opened in a frame, pinned, talked about and
// removed.
TEST(ChatPage, AppsAreDevelopedOpenedAndPinnedInTheChatPage) {
  KUV_REQUIRE_BROWSER(node, chromium, "chat");
  const testing::TempDir tmp("kuv-chatpage-apps-");
  const std::string& dir = tmp.Path();
  if (!testproc::MakePersonalBundle(dir + "/bundle")) KUV_PEER_MISSING() << testproc::kNoPersonalBundle;
  testproc::SeedAppNpmCache(dir + "/state", KUV_APP_NPM_CACHE);
  vendorfixture::Server vendor(ClockAndDrip());
  const int port = testproc::FreePort();
  testproc::Child kuv({KUV_BINARY, "personal"}, PersonalEnv(dir, port));
  ASSERT_TRUE(kuv.WaitForErr("\"message\":\"http server listening\"", 240s)) << kuv.Wait(1s).err;
  testproc::Outcome o =
      RunPageScript(node, "chatpage_apps.mjs",
                    {{"KUV_URL", URL(port)}, {"KUV_VENDOR_URL", vendor.BaseURL()}, {"KUV_CHROMIUM", chromium}});
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  kuv.Signal(SIGTERM);
  const testproc::Outcome server = kuv.Wait(60s);
  EXPECT_EQ(server.status, 0);
  if (HasFailure()) std::cout << "--- the server's log\n" << server.err;
}

TEST(ChatPage, ATeamMemberSignsInAndChats) {
  KUV_REQUIRE_BROWSER(node, chromium, "chat");
  KUV_MIGRATED_DATABASE(db);
  RunOnTeamServer(node, chromium, db.Dsn(), "chatpage_team.mjs");
}

// The page's phone screens with the desktop's remote-access service
// (kuv-remote-host) behind its bridge, the relay of tests/e2e and phones
// written from the public Noise framework, against a team server: the
// pairing code is read back from the page's picture with zbarimg.
TEST(ChatPage, APhoneIsPairedOnThePageThroughTheRelay) {
  KUV_REQUIRE_BROWSER(node, chromium, "chat");
  for (const auto& [program, package] : {std::pair{"zbarimg", "zbar-tools"}, std::pair{"openssl", "openssl"}}) {
    if (browser::OnPath(program).empty())
      KUV_PEER_MISSING() << program << " (the " << package << " package) is missing";
  }
  KUV_MIGRATED_DATABASE(db);
  const testing::TempDir scratch("kuv-chatpage-phones-");
  RunOnTeamServer(node, chromium, db.Dsn(), "chatpage_phones.mjs",
                  {{"KUV_REMOTE_HOST", KUV_REMOTE_HOST_PROGRAM}, {"KUV_SCRATCH", scratch.Path()}});
}

}  // namespace
}  // namespace kuv
