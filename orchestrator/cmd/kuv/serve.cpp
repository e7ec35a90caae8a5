#include "cmd/kuv/serve.h"

#include <functional>
#include <memory>

#include "agent/runner.h"
#include "api/serve/serve.h"
#include "app/app.h"
#include "app/background.h"
#include "app/fleet.h"
#include "app/fleets.h"
#include "app/hub.h"
#include "app/livepeers.h"
#include "app/root/root.h"
#include "app/seeding.h"
#include "base/taskgroup.h"
#include "cmd/kuv/lease.h"
#include "cmd/kuv/localnode.h"
#include "queue/inprocess.h"
#include "queue/natsqueue.h"
#include "run/manager.h"
#include "worker/worker.h"

namespace kuv::cmd::kuv {
namespace {

using base::Errorf;
using base::Fail;
using base::Result;

// Steps arranged for the way out of Serve, run in reverse order whatever
// the result.
class OnTheWayOut {
 public:
  void Arrange(std::function<void()> step) { steps_.push_back(std::move(step)); }
  ~OnTheWayOut() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  }

 private:
  std::vector<std::function<void()>> steps_;
};

// The worker pool, running the model pulls of `machines` and the fleet
// members' jobs of `fleets`.
Result<> RunWorker(const base::Context& ctx, const config::Config& cfg, app::InferenceMachines& machines,
                   app::Fleets& fleets, store::Store& st, queue::Queue* q, const logging::Logger& log) {
  worker::Services svc{.config = &cfg, .store = &st, .queue = q, .log = log};
  svc.handlers.emplace(worker::kModelPull, [&machines](const base::Context& c, const model::Job& job) {
    return machines.RunModelPullJob(c, job);
  });
  svc.handlers.emplace(worker::kAgentRun, [&fleets](const base::Context& c, const model::Job& job) {
    return fleets.RunMemberJob(c, job);
  });
  svc.handlers.emplace(worker::kAgentResume, [&fleets](const base::Context& c, const model::Job& job) {
    return fleets.RunResumeJob(c, job);
  });
  svc.fleet_ops = [&fleets](const base::Context& c) { fleets.RunOps(c); };
  return worker::Run(ctx, svc);
}

// The API and the worker pool side by side: the first to return stops the
// other; the first error wins.
Result<> ServeBoth(const base::Context& root, const std::function<Result<>(const base::Context&)>& api,
                   const std::function<Result<>(const base::Context&)>& pool) {
  base::TaskGroup both(root);
  for (const auto* side : {&api, &pool}) {
    both.Go([&both, side](const base::Context& ctx) {
      auto r = (*side)(ctx);
      both.Cancel();
      return r;
    });
  }
  return both.Wait();
}

}  // namespace

Result<> Serve(const base::Context& root, const config::Config& cfg, store::sqlstore::SQLStore& st,
               const std::string& sub, const logging::Logger& log, std::optional<api::Listener> bound) {
  if (auto r = st.CheckPacket(root); !r) return r;
  auto built = app::App::New(cfg, st, log);
  if (!built) return Fail(built.error());
  app::App& a = **built;
  std::unique_ptr<ProcessLease> lease;
  OnTheWayOut out;  // after what it closes, so it runs before they are gone
  // The lease ends after everything stopped, so that nobody takes over
  // work this process is still winding down.
  out.Arrange([&lease] { lease.reset(); });
  out.Arrange([&a] { a.Shutdown(); });

  if (sub == "personal") {
    a.Queue.Attach(std::make_unique<queue::InProcess>());
  } else if (auto connected = a.ConnectQueue(root); !connected) {
    if (sub == "worker") return Fail(Errorf("worker mode needs the queue: {}", connected.error()));
    log.Warn().Err(connected.error()).Msg("no queue: work that runs on workers is not available");
  }
  if (a.Queue) {
    out.Arrange([&a, &log] {
      if (auto closed = a.Queue->Close(); !closed) log.Warn().Err(closed.error()).Msg("close the queue");
    });
  }

  if (auto r = a.Seeds->SyncAllTools(root); !r) return r;
  if (cfg.Personal) {
    if (auto r = a.Seeds->SeedPersonalGateways(root); !r) return r;
  }

  // The server modes recover what processes whose lease lapsed left, at
  // start and while they serve; never a live process's work.
  auto begun = ProcessLease::Begin(root, *a.Background, st, sub, sub == "server" || sub == "personal", log);
  if (!begun) return Fail(begun.error());
  lease = std::move(*begun);

  // Serving processes show one another what they run as it happens.
  if (sub != "worker" && sub != "personal") {
    if (auto shared = app::root::ShareLive(root, a); !shared) {
      log.Warn().Err(shared.error()).Msg("live streams and the hub reach only this process's clients");
    }
    out.Arrange([&a] {
      if (a.Peers) a.Peers->Stop();
    });
  }

  // Every mode runs turns (the worker its background agents), so every
  // mode distills what they leave for memory.
  a.Agent->RunMemory(root);

  if (sub == "personal") {
    auto stop_node = StartLocalNode(root, a.Store.Users(), *a.Fleet, cfg, log);
    out.Arrange(std::move(stop_node));  // arranged last, so it stops first
  }

  if (sub == "server") return api::serve::Serve(root, a, std::move(bound));
  if (sub == "worker") return RunWorker(root, cfg, *a.Fleet, *a.FleetRuns, st, a.Queue.get(), log);
  return ServeBoth(
      root, [&](const base::Context& ctx) { return api::serve::Serve(ctx, a, std::move(bound)); },
      [&](const base::Context& ctx) { return RunWorker(ctx, cfg, *a.Fleet, *a.FleetRuns, st, a.Queue.get(), log); });
}

}  // namespace kuv::cmd::kuv
