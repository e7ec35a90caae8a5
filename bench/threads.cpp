// How many threads the runtime holds: idle (a run manager over the turn
// runner, nothing running) and with 64 turns live at once, each inside a
// tool call that sends heartbeats. Prints the counts; asserts nothing about
// them, it is a measurement.
//
//   ./scripts/services start DIR && source DIR/env && build/dev/bench/threads_bench
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "agent/scripted.h"
#include "agent/testkit.h"
#include "run/manager.h"
#include "tool/result.h"

namespace kuv {
namespace {

using namespace std::chrono_literals;

int ThreadsNow() {
  int n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (dirent* e = readdir(dir)) n += e->d_name[0] == '.' ? 0 : 1;
  closedir(dir);
  return n;
}

class ThreadCount : public agent::testkit::RuntimeTest {};

TEST_F(ThreadCount, IdleAndWithSixtyFourLiveTurns) {
  constexpr int kTurns = 64;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool open = false;

  tool::Loadout tools;
  tool::Schema wait;
  wait.Name = "wait_here";
  wait.InputSchema = R"({"type":"object"})";
  wait.Kind = std::string(tool::kBuiltin);
  wait.Risk = std::string(tool::kReadOnly);
  tools.Schemas = {wait};
  tools.Handlers["wait_here"] = [&](const base::Context&, const tool::Call&) {
    std::unique_lock lock(mu);
    ++inside;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    return tool::Success(base::Json{{"waited", true}});
  };
  for (int i = 0; i < kTurns; ++i) provider->Add(agent::Calls({{"c" + std::to_string(i), "wait_here", "{}"}}));
  for (int i = 0; i < kTurns; ++i) provider->Add(agent::Says({"Done ", "waiting."}));

  agent::RunnerOptions options;
  options.Timing.Heartbeat = 50ms;
  options.Timing.Checkpoint = 50ms;
  auto runner = MakeRunner(std::move(options));
  run::Manager manager(*store, runner, nullptr, logging::Logger());
  std::vector<int64_t> sessions;
  for (int i = 0; i < kTurns; ++i) sessions.push_back(MakeSession());
  std::this_thread::sleep_for(200ms);
  const int idle = ThreadsNow();

  std::vector<std::shared_ptr<run::Run>> runs;
  for (int i = 0; i < kTurns; ++i) {
    auto r = manager.Start(ctx, NewTurn(sessions[static_cast<size_t>(i)], "Wait.", tools));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    runs.push_back(*r);
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return inside == kTurns; }));
  }
  std::this_thread::sleep_for(300ms);  // a few heartbeats
  const int live = ThreadsNow();
  {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  for (auto& r : runs) {
    for (int i = 0; i < 6000 && !r->Done(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(r->Done());
  }
  std::printf("threads: idle %d, with %d live turns %d\n", idle, kTurns, live);
}

}  // namespace
}  // namespace kuv
