/*
 * Runs a Supervisor from start to stop and checks the order of events, the number of starts and
 * the error Run returns. Fake processes write their starts, stops and kills into a shared Journal,
 * and a process "exits" when a context it owns is cancelled. Tests whose Run must be cancelled
 * from outside put it on a second thread, wait for a sign that the children are up, cancel and
 * then read the result. Where the children fail by themselves, Run is called directly. The last
 * test starts a real program to check that the process is really gone.
 */
#include "supervise/supervisor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <future>
#include <thread>

namespace kuv::supervise {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// What happened to the children, in order.
class Journal {
 public:
  // Locked because the supervisor's side writes entries while the test thread may be polling in
  // WaitFor.
  void Add(std::string entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> Entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }
  int Count(const std::string& entry) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(entries_.begin(), entries_.end(), entry));
  }
  // Polls through Count, which takes the lock only for the look itself, so writers are not held up
  // during the sleep. The limit matters only when the entry never comes.
  bool WaitFor(const std::string& entry, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Count(entry) > 0) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> entries_;
};

// A process that lives until stopped (unless it ignores Stop), killed, or
// told to exit at once.
class FakeProcess : public Process {
 public:
  FakeProcess(std::string name, Journal& journal, bool ignore_stop, bool exit_at_once)
      : name_(std::move(name)), journal_(journal), ignore_stop_(ignore_stop) {
    // Exiting is modelled as cancelling this context: exit_ cancels it and Wait blocks on it. With
    // exit_at_once it is cancelled before the supervisor ever sees the process, so the first Wait
    // returns immediately.
    std::tie(exited_, exit_) = base::WithCancel(base::Context::Background());
    if (exit_at_once) exit_();
  }
  supervise::Ending Ending() const override { return {0, false, SIGTERM}; }
  base::Result<> Stop() override {
    // Written before exit_ releases Wait, so the entry is in place before anyone can see the exit.
    // The other way round, another child's entry could slip in ahead of it.
    journal_.Add("stop " + name_);
    if (!ignore_stop_) exit_();
    return {};
  }
  base::Result<> Kill() override {
    journal_.Add("kill " + name_);
    exit_();
    return {};
  }
  base::Result<> Wait() override {
    exited_.Wait();
    // An error however the process ended, after a requested stop too. Tests that cancel and expect
    // success therefore also check that Run does not report such an exit as a failure.
    return base::Fail("exit status 1");
  }

 private:
  std::string name_;
  Journal& journal_;
  bool ignore_stop_;
  base::Context exited_ = base::Context::Background();
  base::CancelFunc exit_;
};

// start_fails_after_first works only together with a starts counter; without one MakeChild takes
// each start for the first.
struct FakeChild {
  std::string name;
  bool ignore_stop = false;
  bool exit_at_once = false;
  bool start_fails_after_first = false;
};

// The Start function keeps its own copy of `f` but only refers to `journal` and `starts`, so both
// must outlive the supervisor's run.
Child MakeChild(const FakeChild& f, Journal& journal, std::atomic<int>* starts = nullptr) {
  Child c;
  c.Name = f.name;
  c.Shutdown = 100ms;
  c.Start = [f, &journal, starts](const base::Context&) -> base::Result<std::unique_ptr<Process>> {
    // Counted before the failure check, so failed starts count although they leave no journal
    // entry: "broken" below reaches 3 starts with a single "start broken".
    int n = starts != nullptr ? ++*starts : 1;
    if (f.start_fails_after_first && n > 1) return base::Fail("no such program");
    journal.Add("start " + f.name);
    return std::make_unique<FakeProcess>(f.name, journal, f.ignore_stop, f.exit_at_once);
  };
  return c;
}

logging::Logger Quiet() { return logging::Logger(); }

TEST(Supervisor, StartsInOrderWhenReadyAndStopsInReverse) {
  Journal journal;
  Supervisor sup(Quiet(), kDefaultIntensity);
  Child a = MakeChild({.name = "a"}, journal);
  std::atomic<int> probes = 0;
  a.Ready = [&](const base::Context&) -> base::Result<> {
    // Probes 1 and 2 fail and the third succeeds. Had b not waited for a, "start b" would come
    // before "ready a" in the journal.
    if (++probes < 3) return base::Fail("not yet");
    journal.Add("ready a");
    return {};
  };
  sup.Add(a);
  sup.Add(MakeChild({.name = "b", .ignore_stop = true}, journal));

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Forced onto its own thread: a deferred call would not begin until get(), and the wait for
  // "start b" would run out.
  auto run = std::async(std::launch::async, [&, ctx = ctx] { return sup.Run(ctx); });
  ASSERT_TRUE(journal.WaitFor("start b"));
  cancel();
  auto result = run.get();
  EXPECT_TRUE(result) << result.error().Message();
  // b ignores the ask and is killed after its grace, before a is asked.
  EXPECT_THAT(journal.Entries(), ElementsAre("start a", "ready a", "start b", "stop b", "kill b", "stop a"));
}

TEST(Supervisor, ChildNeverReadyEndsRunNamingIt) {
  Journal journal;
  Supervisor sup(Quiet(), kDefaultIntensity);
  sup.Add(MakeChild({.name = "a"}, journal));
  Child b = MakeChild({.name = "b"}, journal);
  b.ReadyTimeout = 300ms;
  b.Ready = [](const base::Context&) -> base::Result<> { return base::Fail("still booting"); };
  sup.Add(b);
  sup.Add(MakeChild({.name = "c"}, journal));

  auto result = sup.Run(base::Context::Background());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "supervise: start b: not ready after 300ms: still booting");
  // b is stopped although it never became ready, and c, which comes after it, is never started.
  EXPECT_THAT(journal.Entries(), ElementsAre("start a", "start b", "stop b", "stop a"));
}

// A child that ends while it is being probed (its port taken, a setting it
// refuses) fails the start at once with how it ended, not after the whole
// limit with the last probe's error.
TEST(Supervisor, AChildThatExitsBeforeItIsReadyFailsItsStartAtOnce) {
  Journal journal;
  Supervisor sup(Quiet(), kDefaultIntensity);
  Child b = MakeChild({.name = "b", .exit_at_once = true}, journal);
  // Far longer than a test should take, so only noticing the exit itself lets Run return promptly.
  b.ReadyTimeout = 10min;
  b.Ready = [](const base::Context&) -> base::Result<> { return base::Fail("connection refused"); };
  sup.Add(b);

  auto result = sup.Run(base::Context::Background());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "supervise: start b: exited before it was ready: exit status 1");
  // An exit before readiness fails the start and is not answered with a restart, even for a
  // permanent child.
  EXPECT_EQ(journal.Count("start b"), 1);
}

TEST(Supervisor, GivesUpOnAChildThatKeepsExiting) {
  struct Case {
    std::string name;
    FakeChild child;
    Intensity intensity;
    int want_starts;
    std::string want;
  } cases[] = {
      {"exits at once",
       {.name = "flaky", .exit_at_once = true},
       kDefaultIntensity,
       6,
       "supervise: restarted too often, giving up: flaky failed 6 times in 1m0s"},
      // A program that cannot be started again is retried until the limit.
      {"cannot restart",
       {.name = "broken", .exit_at_once = true, .start_fails_after_first = true},
       {2, 60s},
       3,
       "supervise: restarted too often, giving up: broken failed 3 times in 1m0s"},
  };
  // The first start is not a restart, so a limit of 5 allows 6 starts and the sixth failure ends
  // Run. With a limit of 2, "broken" starts and exits once, then fails to start twice: 3 failures.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Journal journal;
    std::atomic<int> starts = 0;
    Supervisor sup(Quiet(), c.intensity);
    sup.Add(MakeChild({.name = "steady"}, journal));
    sup.Add(MakeChild(c.child, journal, &starts));
    auto result = sup.Run(base::Context::Background());
    ASSERT_FALSE(result);
    EXPECT_TRUE(base::Is(result.error(), ErrRestartedTooOften));
    EXPECT_EQ(result.error().Message(), c.want);
    EXPECT_EQ(starts.load(), c.want_starts);
    EXPECT_EQ(journal.Count("stop steady"), 1) << "the other children are stopped";
  }
}

TEST(Supervisor, RestartWindowSlides) {
  struct Case {
    std::string name;
    std::chrono::seconds between_exits;
    Intensity intensity;
    bool gives_up;
  } cases[] = {
      {"exits further apart than the window", 61s, {1, 60s}, false},
      {"an exit exactly a window old still counts", 60s, {1, 60s}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock(base::Time{} + 1000h);
    Journal journal;
    std::atomic<int> starts = 0;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    Supervisor sup(Quiet(), c.intensity, &clock);
    Child child = MakeChild({.name = "flaky", .exit_at_once = true}, journal);
    // Copied out first, because the wrapper below replaces child.Start and would otherwise call
    // itself.
    auto start = child.Start;
    child.Start = [&, start, cancel = cancel](const base::Context& sctx) {
      if (++starts == 10) cancel();
      // The fake clock moves only here, so successive exits lie exactly between_exits apart. At
      // 60s the first exit still counts when the second comes, making 2 against a limit of 1; at
      // 61s it has dropped out each time, and only the cancel at the tenth start ends Run.
      clock.Advance(c.between_exits);
      return start(sctx);
    };
    sup.Add(child);
    auto result = sup.Run(ctx);
    EXPECT_EQ(!result, c.gives_up);
    if (c.gives_up) {
      EXPECT_EQ(starts.load(), 2);
    } else {
      EXPECT_EQ(starts.load(), 10);
    }
  }
}

TEST(Supervisor, TemporaryChildIsNotRestarted) {
  Journal journal;
  std::atomic<int> starts = 0;
  Supervisor sup(Quiet(), kDefaultIntensity);
  Child once = MakeChild({.name = "once", .exit_at_once = true}, journal, &starts);
  once.Restart = kTemporary;
  sup.Add(MakeChild({.name = "steady"}, journal));
  sup.Add(once);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto run = std::async(std::launch::async, [&, ctx = ctx] { return sup.Run(ctx); });
  // A timeout is the wanted outcome: Run is still blocked although "once" has exited.
  EXPECT_EQ(run.wait_for(300ms), std::future_status::timeout) << "Run goes on with the others";
  cancel();
  EXPECT_TRUE(run.get());
  EXPECT_EQ(starts.load(), 1);
  // Its exited process is still asked at the end, and being gone already
  // is not killed.
  EXPECT_THAT(journal.Entries(), ElementsAre("start steady", "start once", "stop once", "stop steady"));
}

// Cancelled once it runs, or while it is still starting (not yet ready):
// either way the program is stopped and the stop is no failure.
TEST(Supervisor, RealProgramIsStoppedOnCancel) {
  for (const bool ready : {true, false}) {
    SCOPED_TRACE(ready ? "running" : "starting");
    Supervisor sup(Quiet(), kDefaultIntensity);
    std::atomic<int> pid = 0;
    Child child{
        .Name = "sleeper",
        .Start = [&](const base::Context&) -> base::Result<std::unique_ptr<Process>> {
          Command cmd;
          cmd.Path = "/bin/sh";
          // With exec the shell becomes sleep under the same process id, so the id checked below
          // is that of the sleeping program itself.
          cmd.Args = {"-c", "exec sleep 1000"};
          cmd.Env = BaseEnvironment();
          auto started = Start(cmd);
          if (!started) return base::Fail(started.error());
          // Read before the move below, which leaves *started empty.
          pid = (*started)->Pid();
          return std::unique_ptr<Process>(std::move(*started));
        },
    };
    if (!ready) {
      child.Ready = [](const base::Context& c) -> base::Result<> {
        // Holds the child in its starting phase until the context ends, so the cancel arrives
        // before it is ready.
        c.Wait();
        return base::Fail(c.Err().value_or(base::ErrCanceled));
      };
    }
    sup.Add(child);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto run = std::async(std::launch::async, [&, ctx = ctx] { return sup.Run(ctx); });
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (pid == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    // Shows the program was up before the cancel; otherwise the final check could pass without
    // anything having been stopped.
    ASSERT_TRUE(Running(pid));
    cancel();
    auto result = run.get();
    EXPECT_TRUE(result) << result.error().Message();
    EXPECT_FALSE(Running(pid));
  }
}

}  // namespace
}  // namespace kuv::supervise
