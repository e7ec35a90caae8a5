#include "supervise/supervisor.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include "base/channel.h"
#include "base/executor.h"
#include "base/timefmt.h"
#include "supervise/watch.h"

namespace kuv::supervise {

using base::Context;
using base::Duration;
using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;
using namespace std::chrono_literals;

const Error ErrRestartedTooOften = Error::Sentinel("supervise: restarted too often, giving up");

namespace {

constexpr Duration kDefaultReadyTimeout = 30s;
constexpr Duration kDefaultShutdown = 10s;
constexpr Duration kReadyRetry = 100ms;
constexpr Duration kRelaunchRetry = 250ms;
// The watcher's grace for a child that is not ready yet: it has served
// nothing, and a server asked to stop that early may never get round to it
// (MariaDB hangs when SIGTERM arrives while it initialises).
constexpr Duration kStartingGrace = 5s;

Duration OrDefault(Duration d, Duration def) { return d > Duration::zero() ? d : def; }

// A one-shot event: set once, waited on by anyone.
class Event {
 public:
  Event() { std::tie(ctx_, set_) = base::WithCancel(Context::Background()); }
  void Set() const { set_(); }
  void Wait() const { ctx_.Wait(); }
  bool WaitFor(Duration d) const { return ctx_.WaitFor(d); }
  bool IsSet() const { return ctx_.Done(); }

 private:
  Context ctx_ = Context::Background();
  base::CancelFunc set_;
};

// A started process that tells the watcher to forget it once it has exited.
class EndsOnExit : public Process {
 public:
  EndsOnExit(std::shared_ptr<Process> inner, std::function<void()> forget)
      : inner_(std::move(inner)), forget_(std::move(forget)) {}
  supervise::Ending Ending() const override { return inner_->Ending(); }
  Result<> Kill() override { return inner_->Kill(); }
  Result<> Stop() override { return inner_->Stop(); }
  Result<> Wait() override {
    auto result = inner_->Wait();
    forget_();
    return result;
  }

 private:
  std::shared_ptr<Process> inner_;
  std::function<void()> forget_;
};

// Stop, give it the grace to exit, then Kill and wait for as long as it
// takes. Errors of Stop and Kill say no more than that it is gone already,
// so they are only worth a debug line.
void AskThenInsist(const logging::Logger& log, const std::string& name, Process& proc, const Event& done,
                   Duration grace) {
  if (auto asked = proc.Stop(); !asked) log.Debug().Str("child", name).Err(asked.error()).Msg("stop not delivered");
  if (done.WaitFor(OrDefault(grace, kDefaultShutdown))) return;
  if (auto killed = proc.Kill(); !killed) log.Debug().Str("child", name).Err(killed.error()).Msg("kill not delivered");
  done.Wait();
}

// The one wait for a started process's exit, from its start: before it is
// ready the exit ends the wait for readiness, after it the supervisor
// hears of it.
struct ExitWatch {
  std::mutex mu;
  std::optional<Result<>> ended;  // how the process ended, once it has
  bool serving = false;           // ready, so that its exit is the supervisor's to handle
  bool forgotten = false;         // the exit watcher was told to drop it
  bool registered_again = false;  // with its whole grace, once ready
  std::shared_ptr<Event> gone = std::make_shared<Event>();
};

// A child that exits before it is ready (its port taken, a setting it
// refuses) fails its start at once, saying how it ended, rather than after
// the whole limit with the last failed probe.
Result<> AwaitReady(const Context& ctx, const Child& spec, ExitWatch& watch) {
  if (!spec.Ready) return {};
  const Duration limit = OrDefault(spec.ReadyTimeout, kDefaultReadyTimeout);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto exited = [&]() -> std::optional<Error> {
    if (!watch.gone->IsSet()) return std::nullopt;
    std::lock_guard lock(watch.mu);
    if (watch.ended && !*watch.ended) return Errorf("exited before it was ready: {}", watch.ended->error());
    return Error("exited before it was ready");
  };
  for (;;) {
    Result<> ready = [&] {
      auto [attempt, cancel] = base::WithTimeout(ctx, limit);
      auto r = spec.Ready(attempt);
      cancel();
      return r;
    }();
    if (ready) return {};
    if (auto e = ctx.Err()) return Fail(*e);
    if (auto e = exited()) return Fail(*e);
    if (std::chrono::steady_clock::now() > deadline) {
      return Fail(Errorf("not ready after {}: {}", base::FormatDuration(limit), ready.error()));
    }
    if (ctx.WaitFor(kReadyRetry)) return Fail(*ctx.Err());
  }
}

}  // namespace

struct Supervisor::Supervised {
  explicit Supervised(Child c) : spec(std::move(c)) {}
  const Child spec;
  std::shared_ptr<Process> proc;
  std::shared_ptr<Event> done;
  std::deque<base::Time> history;
  bool stopped = false;
};

// Children whose process exited, waiting for Run's loop. Room for one per
// child: a child is on it at most once at a time.
struct Supervisor::Exits : base::Channel<std::shared_ptr<Supervised>> {
  using Channel::Channel;
};

Supervisor::Supervisor(logging::Logger log, Intensity intensity, const base::Clock* clock)
    : log_(std::move(log)), intensity_(intensity), clock_(clock) {}

void Supervisor::Add(Child child) {
  std::lock_guard lock(mu_);
  children_.push_back(std::make_shared<Supervised>(std::move(child)));
}

Result<> Supervisor::Run(const Context& parent) {
  // Run's own context ends with Run, releasing any helper task still trying
  // to hand in an exit; Run waits for those tasks before it returns.
  auto tasks = std::make_shared<base::Tracker>();
  auto [ctx, cancel] = base::WithCancel(base::Track(parent, tasks));
  std::vector<std::shared_ptr<Supervised>> children;
  {
    std::lock_guard lock(mu_);
    children = children_;
  }
  auto exits = std::make_shared<Exits>(children.size());
  auto finish = [&](Result<> result) {
    Shutdown(children);
    cancel();
    tasks->Wait();
    return result;
  };

  for (const auto& child : children) {
    if (auto launched = Launch(ctx, child, exits); !launched) {
      // A stop asked for while a child was starting is a stop like any
      // other; a child that could not start is still a failed start.
      if (auto stopped = parent.Err(); stopped && base::Is(launched.error(), *stopped)) return finish({});
      return finish(Fail(Errorf("supervise: start {}: {}", child->spec.Name, launched.error())));
    }
  }
  for (;;) {
    auto exited = exits->Recv(ctx);
    if (!exited) return finish({});
    if (auto handled = HandleExit(ctx, *exited, exits); !handled) return finish(handled);
  }
}

Result<> Supervisor::Launch(const Context& ctx, const std::shared_ptr<Supervised>& child,
                            const std::shared_ptr<Exits>& exits) {
  const Child& spec = child->spec;
  auto started = spec.Start(ctx);
  if (!started) return Fail(started.error());
  std::shared_ptr<Process> proc = std::move(*started);

  const supervise::Ending ending = proc->Ending();
  const Duration grace = OrDefault(spec.Shutdown, kDefaultShutdown);
  auto reg = EndOnExit(ending.PID, ending.Group, ending.Ask, std::min(grace, kStartingGrace));
  if (reg.Err) {
    log_.Warn().Str("child", spec.Name).Err(*reg.Err).Msg("it may outlive this program if this program is killed");
  }
  // Once ready it is registered again with its whole grace; each
  // registration is forgotten when it exits, and none is made after that.
  auto watch = std::make_shared<ExitWatch>();
  proc = std::make_shared<EndsOnExit>(std::move(proc), [forget = std::move(reg.Forget), watch] {
    std::lock_guard lock(watch->mu);
    watch->forgotten = true;
    forget();
    if (watch->registered_again) forget();
  });

  // Waiting for the exit is a blocking call of the pool, counted by Run.
  base::Go(ctx, [proc, watch, child, exits, ctx, log = log_] {
    auto result = proc->Wait();
    bool serving = false;
    {
      std::lock_guard lock(watch->mu);
      watch->ended = result;
      serving = watch->serving;
    }
    watch->gone->Set();
    auto event = log.Debug().Str("child", child->spec.Name);
    if (!result) event.Err(result.error());
    if (!serving) {
      // It never served: how it ended is worth a debug line at most.
      event.Msg("process that never got ready exited");
      return;
    }
    event.Msg("supervised process exited");
    // Fails only once Run's context ended, and then no exit is handled.
    if (auto sent = exits->Send(ctx, child); !sent)
      log.Debug().Str("child", child->spec.Name).Err(sent.error()).Msg("exit left unhandled as the supervisor ended");
  });

  if (auto ready = AwaitReady(ctx, spec, *watch); !ready) {
    AskThenInsist(log_, spec.Name, *proc, *watch->gone, spec.Shutdown);
    return ready;
  }

  {
    std::lock_guard lock(mu_);
    child->proc = proc;
    child->done = watch->gone;
    child->stopped = false;
  }
  // An exit between the last probe and now was not handed on by the
  // waiter: it is handed on here, as any later exit would be.
  bool exited_already = false;
  {
    std::lock_guard lock(watch->mu);
    if (grace > kStartingGrace && !reg.Err && !watch->forgotten)
      watch->registered_again = !EndOnExit(ending.PID, ending.Group, ending.Ask, grace).Err.has_value();
    watch->serving = true;
    exited_already = watch->ended.has_value();
  }
  if (exited_already) exits->TrySend(child);
  log_.Info().Str("child", spec.Name).Msg("supervised process ready");
  return {};
}

Result<> Supervisor::HandleExit(const Context& ctx, const std::shared_ptr<Supervised>& child,
                                const std::shared_ptr<Exits>& exits) {
  {
    std::lock_guard lock(mu_);
    if (child->stopped) return {};
  }
  if (ctx.Done()) return {};
  const Child& spec = child->spec;
  if (spec.Restart == kTemporary) {
    log_.Warn().Str("child", spec.Name).Msg("temporary child exited, not restarting");
    return {};
  }

  const base::Time now = clock_->Now();
  auto& history = child->history;
  history.push_back(now);
  while (!history.empty() && now - history.front() > intensity_.Period) history.pop_front();
  const auto restarts = static_cast<int64_t>(history.size());
  if (restarts > intensity_.MaxRestarts) {
    log_.Error()
        .Str("child", spec.Name)
        .Int("restarts", restarts)
        .Dur("within", intensity_.Period)
        .Msg("restarted too often, giving up");
    return Fail(Errorf("{}: {} failed {} times in {}", ErrRestartedTooOften, spec.Name, restarts,
                       base::FormatDuration(intensity_.Period)));
  }
  log_.Warn().Str("child", spec.Name).Int("restart", restarts).Msg("restarting");
  Relaunch(ctx, child, exits);
  return {};
}

void Supervisor::Relaunch(const Context& ctx, const std::shared_ptr<Supervised>& child,
                          const std::shared_ptr<Exits>& exits) {
  auto launched = Launch(ctx, child, exits);
  if (launched) return;
  log_.Error().Str("child", child->spec.Name).Err(launched.error()).Msg("restart failed");
  // Counted as another exit, so a program that cannot start at all runs
  // into the restart limit.
  // The exits queue has room for every child and this one is not on it.
  base::After(ctx, kRelaunchRetry, [child, exits] { exits->TrySend(child); });
}

void Supervisor::Shutdown(const std::vector<std::shared_ptr<Supervised>>& children) {
  for (auto it = children.rbegin(); it != children.rend(); ++it) {
    const auto& child = *it;
    std::shared_ptr<Process> proc;
    std::shared_ptr<Event> done;
    {
      std::lock_guard lock(mu_);
      proc = std::exchange(child->proc, nullptr);
      done = child->done;
      child->stopped = true;
    }
    if (!proc) continue;
    log_.Info().Str("child", child->spec.Name).Msg("stopping supervised process");
    AskThenInsist(log_, child->spec.Name, *proc, *done, child->spec.Shutdown);
  }
}

}  // namespace kuv::supervise
