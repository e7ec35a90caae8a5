// The snapshot action of the browser tool on a page served on loopback,
// beside its floor measured in the same run on the same connection and
// page: the two Runtime.evaluate calls the action makes (is the automation
// object there, then the snapshot script), sent bare.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "measure.h"
#include "shared/browser/live.h"
#include "shared/browser/supervise.h"
#include "shared/shell/services.h"
#include "shared/tools/browser/browser.h"
#include "testing/httpserver.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

using kuv::bench::Die;
using kuv::bench::Median;

// Each round adds one sample to the floor and one to the action, so both medians rest on 300
// timings.
constexpr int kRounds = 300;

}  // namespace

int main() {
  using namespace kuv::desktop;
  // The process id in the name keeps two benches running at once out of each other's state.
  const fs::path state = fs::temp_directory_path() / fmt::format("kuv-browser-tool-bench-{}", ::getpid());
  fs::create_directories(state);
  SetStateDir(state);
  tools::InstallBrowserTool();
  // The handler ignores the request, so any path gets the same page: 40 list items, each with a
  // link and a button, which gives the snapshot 80 controls to describe.
  kuv::testing::LoopbackServer site([](const kuv::testing::HTTPRequest&, kuv::testing::HTTPResponse& res) {
    res.set(boost::beast::http::field::content_type, "text/html");
    std::string body = "<title>Bench</title><main><h1>Orders</h1><ul>";
    for (int i = 0; i < 40; ++i)
      body += fmt::format("<li><a href='/o/{0}'>Order {0}</a> <button>Open</button></li>", i);
    res.body() = body + "</ul></main>";
  });
  const Json snapshot{{"action", "snapshot"}, {"conversation", 1}};
  // Must come before the tab lookup below: it opens the page in conversation 1, the number that
  // the snapshot and close calls also carry to reach that page.
  auto went = tools::RunBrowserTool(Json{{"action", "navigate"}, {"url", site.URL("/")}, {"conversation", 1}});
  if (!went.Ok) Die(went.Message);
  auto tabs = browser::PageRegistry::Process().ConversationTabs(1);
  // With exactly one page, the bare calls and the tool's action are bound to measure the same one.
  if (tabs.Pages.size() != 1) Die("the conversation has no page");
  const browser::PageHandle page = tabs.Pages[0];
  const Json check{{"expression", "typeof window.__kuvInjected"}, {"returnByValue", true}, {"awaitPromise", true}};
  // The async function answers a promise, so awaitPromise is needed to get its text. It also needs
  // window.__kuvInjected to be on the page already; without it, or without a body, no text comes
  // back and the check in the loop ends the bench.
  const Json run{{"expression",
                  "(async (s) => { const el = document.body; return el ? s.ariaSnapshot(el, {\"mode\":\"ai\"}) : "
                  "null; })(window.__kuvInjected)"},
                 {"returnByValue", true},
                 {"awaitPromise", true}};

  std::vector<double> actions;
  std::vector<double> floors;
  // Floor and action alternate, so a slow spell of the machine weighs on both medians alike.
  for (int i = 0; i < kRounds; ++i) {
    auto start = Clock::now();
    auto a = browser::CdpCallTimed(page.Connection, "Runtime.evaluate", check, page.SessionId);
    auto b = browser::CdpCallTimed(page.Connection, "Runtime.evaluate", run, page.SessionId);
    floors.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    // Checked after the clock is read, so the validation adds nothing to the floor.
    if (!a || !b || !(*b)["result"]["value"].is_string()) Die("the bare snapshot did not answer a text");
    start = Clock::now();
    auto answer = tools::RunBrowserTool(snapshot);
    actions.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!answer.Ok) Die(answer.Message);
  }
  (void)tools::RunBrowserTool(Json{{"action", "close"}, {"conversation", 1}});
  // The browser is stopped before its state folder is removed, as a live one could still be using
  // files there.
  browser::BrowserSupervisor::Process().StopAtExit();
  std::error_code ec;
  fs::remove_all(state, ec);
  const double action = Median(actions);
  const double floor = Median(floors);
  std::printf("snapshot action through the browser tool: median %.1f us\n", action);
  std::printf("floor (its two Runtime.evaluate calls sent bare on the same connection): median %.1f us\n", floor);
  std::printf("ratio: %.2f\n", action / floor);
  return 0;
}
