// The chat page in real Chromium, driven by Playwright (tests/e2e/
// chatpage.mjs), against a fresh `kuv personal` that serves the page built
// beside it and whose vendor is the vendor fixture. The screenshots of each
// step stay in the build folder (tests/artefacts/chatpage/<script>), with the
// page's first-paint and script-size figures beside an empty Vite page's.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>

#include "process.h"
#include "testing/mysql.h"
#include "testing/peer.h"
#include "testing/tempdir.h"
#include "vendor_fixture.h"

namespace kuv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path == nullptr ? "" : path;
  while (!rest.empty()) {
    auto colon = rest.find(':');
    fs::path candidate = fs::path(rest.substr(0, colon)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
  }
  return "";
}

// Debian's headless shell, else a Chromium on PATH.
std::string Chromium() {
  if (::access("/usr/lib/chromium/chromium-headless-shell", X_OK) == 0) {
    return "/usr/lib/chromium/chromium-headless-shell";
  }
  for (const char* name : {"chromium-headless-shell", "chromium"}) {
    if (auto found = OnPath(name); !found.empty()) return found;
  }
  return "";
}

// What the browser tests need; the sentence naming what is missing, or "".
std::string MissingPeer(const std::string& node, const std::string& chromium) {
  const bool driver = fs::exists(std::string(KUV_SOURCE_DIR) + "/tests/e2e/node_modules/playwright-core/package.json");
  const bool page = fs::exists(fs::path(KUV_BINARY).parent_path() / "web/chat/index.html");
  if (node.empty()) return "node (the nodejs package)";
  if (chromium.empty()) return "Chromium (the chromium-headless-shell package)";
  if (!driver) return "playwright-core in tests/e2e";
  if (!page) return "the built chat page (web/node_modules for the kuv_web target)";
  return "";
}

// The argument is a name the macro declares: it cannot stand in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define KUV_REQUIRE_BROWSER(node, chromium)                                                                      \
  const std::string node = OnPath("node");                                                                       \
  const std::string chromium = Chromium();                                                                       \
  if (auto missing = MissingPeer(node, chromium); !missing.empty()) {                                            \
    if (std::getenv("CI") != nullptr) FAIL() << missing << " is missing: scripts/install-deps test installs it"; \
    GTEST_SKIP() << missing << " is missing: scripts/install-deps test installs it";                             \
  }
// NOLINTEND(bugprone-macro-parentheses)

testproc::Outcome RunPageScript(const std::string& node, const std::string& script,
                                std::map<std::string, std::string> env) {
  // Each script's screenshots in a folder of their own, made afresh.
  const fs::path artefacts = fs::path(KUV_ARTEFACTS) / fs::path(script).stem();
  env["KUV_ARTEFACTS"] = artefacts.string();
  std::error_code ec;
  fs::remove_all(artefacts, ec);
  fs::create_directories(artefacts, ec);
  testproc::Outcome o = testproc::Run({node, "--test", "--test-reporter=spec", "--test-concurrency=1",
                                       std::string(KUV_SOURCE_DIR) + "/tests/e2e/" + script},
                                      env, 240s);
  std::cout << o.out;
  return o;
}

// The vendor lists the clock model the first-run steps choose, the
// slow-dripping one the reload is tried on, and the one that hands work to
// other agents.
vendorfixture::Server::Options ClockAndDrip() {
  vendorfixture::Server::Options opts;
  opts.Route = [](const vendorfixture::Exchange& ex) -> std::optional<vendorfixture::Answer> {
    if (ex.Method != "GET" || !ex.Target.starts_with("/v1/models")) return std::nullopt;
    return vendorfixture::Answer{200, R"({"data":[{"type":"model","id":"claude-clock","display_name":"Claude Clock"},)"
                                      R"({"type":"model","id":"claude-drip","display_name":"Claude Drip"},)"
                                      R"({"type":"model","id":"claude-delegate","display_name":"Claude Delegate"}],)"
                                      R"("has_more":false,"first_id":"claude-clock","last_id":"claude-delegate"})"};
  };
  return opts;
}

TEST(ChatPage, FromFirstPaintToAnswersInARealBrowser) {
  KUV_REQUIRE_BROWSER(node, chromium);
  const testing::TempDir tmp("kuv-chatpage-");
  const std::string& dir = tmp.Path();
  const std::string bundle = dir + "/bundle";
  if (!testproc::MakePersonalBundle(bundle)) KUV_PEER_MISSING() << testproc::kNoPersonalBundle;

  vendorfixture::Server vendor(ClockAndDrip());

  const int port = testproc::FreePort();
  testproc::Child kuv({KUV_BINARY, "personal"}, {{"KUV_PERSONAL_STATE", dir + "/state"},
                                                 {"KUV_PERSONAL_BUNDLE", bundle},
                                                 {"KUV_HTTP_ADDR", "127.0.0.1:" + std::to_string(port)},
                                                 {"KUV_LOG_FORMAT", "json"}});
  ASSERT_TRUE(kuv.WaitForErr("\"message\":\"http server listening\"", 240s)) << kuv.Wait(1s).err;

  testproc::Outcome o = RunPageScript(node, "chatpage.mjs",
                                      {{"KUV_URL", "http://127.0.0.1:" + std::to_string(port)},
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

TEST(ChatPage, ATeamMemberSignsInAndChats) {
  KUV_REQUIRE_BROWSER(node, chromium);
  KUV_MIGRATED_DATABASE(db);
  vendorfixture::Server vendor(ClockAndDrip());
  const int port = testproc::FreePort();
  const std::string keys(64, 'a');
  const std::map<std::string, std::string> env = {{"KUV_DB_DSN", db.Dsn()},
                                                  {"KUV_HTTP_ADDR", "127.0.0.1:" + std::to_string(port)},
                                                  {"KUV_ENCRYPTION_KEYS", "1:" + keys},
                                                  {"KUV_SESSION_SECRET", keys},
                                                  {"KUV_NATS_URL", "nats://127.0.0.1:1"},
                                                  {"KUV_LOG_FORMAT", "json"}};
  auto made = testproc::Run(
      {KUV_BINARY, "bootstrap", "-workspace", "acme", "-email", "ada@example.com", "-password", "ada password"}, env);
  ASSERT_EQ(made.status, 0) << made.err;
  testproc::Child server({KUV_BINARY, "server"}, env);
  ASSERT_TRUE(server.WaitForErr("http server listening", 60s));

  const testing::TempDir home("kuv-chatpage-team-");
  testproc::Outcome o = RunPageScript(node, "chatpage_team.mjs",
                                      {{"KUV_URL", "http://127.0.0.1:" + std::to_string(port)},
                                       {"KUV_VENDOR_URL", vendor.BaseURL()},
                                       {"KUV_CHROMIUM", chromium},
                                       {"KUV_EMAIL", "ada@example.com"},
                                       {"KUV_PASSWORD", "ada password"},
                                       {"HOME", home.Path()}});
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(30s).status, 0);
}

}  // namespace
}  // namespace kuv
