#include "api/serve/serve.h"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include "api/configapi/configapi.h"
#include "api/guard/guard.h"
#include "api/middleware.h"
#include "app/agentwork.h"
#include "app/apprunning.h"
#include "app/apps.h"
#include "app/apptoolbox.h"
#include "app/appversions.h"
#include "app/background.h"
#include "app/fleets.h"
#include "apprunner/runner.h"
#include "base/channel.h"
#include "base/executor.h"
#include "base/taskgroup.h"
#include "base/timefmt.h"
#include "events/bus.h"
#include "run/manager.h"

namespace kuv::api::serve {
namespace {

// The background loops end by being cancelled and report nothing then; one
// that failed on its own is told here, as nothing else waits for it.
void StopLoops(base::TaskGroup& loops, const logging::Logger& log) {
  if (auto ended = loops.Wait(); !ended) log.Warn().Err(ended.error()).Msg("a background loop of the server failed");
}

}  // namespace

bool PreviousServerHere(const std::optional<PortHolder>& holder) {
  if (!holder) return false;
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  const auto here = std::filesystem::current_path(ec);
  return !ec && holder->Program == self.string() && holder->Folder == here.string();
}

base::Result<Listener> Bind(const base::Context& ctx, const logging::Logger& log, std::string_view addr,
                            const std::function<bool(const std::optional<PortHolder>&)>& previous,
                            std::chrono::nanoseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  const size_t colon = addr.rfind(':');
  const int port = colon == std::string_view::npos ? 0 : std::atoi(std::string(addr.substr(colon + 1)).c_str());
  bool warned = false;
  for (;;) {
    auto l = BindTCP(addr);
    if (l || !base::Is(l.error(), ErrAddressInUse)) return l;
    if (!warned) {
      auto holder = FindPortHolder(port);
      if (!previous(holder)) {
        return base::Fail(
            base::Errorf("{} is already in use by {}: stop that, or give this server another address in KUV_HTTP_ADDR",
                         addr, Describe(holder)));
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::Fail(base::Errorf(
          "{} is still in use after {}: another server is running on it, and this one cannot start until that one "
          "stops",
          addr, base::FormatDuration(wait)));
    }
    if (!warned) {
      log.Warn().Str("addr", addr).Msg("the address is still in use, waiting for the previous server to let go");
      warned = true;
    }
    if (ctx.WaitFor(kListenRetry)) return base::Fail(*ctx.Err());
  }
}

base::Result<> Shutdown(app::App& a, HTTPServer& server) {
  const auto grace = a.Config.ShutdownGrace;
  a.Log.Info()
      .Int("turns", a.Runs->Live())
      .Int("agents", a.Background->Running())
      .Str("grace", base::FormatDuration(grace))
      .Msg("shutting down: no new work, finishing what is under way");
  a.Background->QuiesceWork();
  // Streams that follow a turn stay open: the turn has the grace, and its
  // stream shows it to the end.
  auto closed = server.Quiesce(kHTTPStopWait);
  bool drained = false;
  if (grace > std::chrono::nanoseconds::zero()) {
    // Background agents, turns and background compactions share the one
    // grace; all are drained in any case, and the server is drained only
    // when all are.
    auto [drain_ctx, cancel] = base::WithTimeout(base::Context::Background(), grace);
    drained = a.Background->DrainWork(drain_ctx);
    cancel();
  }
  if (drained) {
    a.Log.Info().Msg("all work finished");
  } else {
    a.Log.Warn()
        .Int("turns", a.Runs->Live())
        .Int("agents", a.Background->Running())
        .Msg("shutdown grace expired: interrupting what is still running");
    // Interrupted while their streams are still served, the turns end
    // those streams with their last frame instead of a cut connection.
    a.Runs->Shutdown();
  }
  if (auto stopped = server.Shutdown(kHTTPStopWait); !stopped) {
    a.Log.Warn().Err(stopped.error()).Msg("requests still under way were cut off when the http server closed");
  }
  return closed;
}

base::Result<> Serve(const base::Context& root, app::App& a, std::optional<Listener> bound) {
  base::TaskGroup loops(root);
  loops.Go([&a](const base::Context& ctx) -> base::Result<> {
    a.Bus->Run(ctx);
    return {};
  });
  // Background agents still running when serving ends are stopped and
  // recorded "cancelled".
  loops.Go([&a](const base::Context& ctx) -> base::Result<> {
    a.Background->Run(ctx);
    return {};
  });
  loops.Go([&a](const base::Context& ctx) -> base::Result<> {
    a.Background->ListenForCancels(ctx);
    return {};
  });
  // Agents' steps and the dashboard are pushed where the API is served;
  // from here on the agents of this process report on its bus.
  a.Watch->Watch();
  loops.Go([&a](const base::Context& ctx) -> base::Result<> {
    a.Watch->Run(ctx);
    return {};
  });
  loops.Go([&a](const base::Context& ctx) -> base::Result<> {
    a.RunLiveDashboard(ctx);
    return {};
  });
  // Fleets are joined where the API is served.
  loops.Go([&a](const base::Context& ctx) -> base::Result<> {
    a.FleetRuns->RunJoin(ctx);
    return {};
  });

  a.Sockets->Start();
  auto router = NewRouter(a);
  HTTPServer server(*router, a.Log);
  base::Result<Listener> listener =
      bound ? base::Result<Listener>(std::move(*bound)) : Bind(root, a.Log, a.Config.HTTPAddr, PreviousServerHere);
  if (listener) {
    if (auto started = listener->Start(); !started) listener = base::Fail(started.error());
  }
  if (!listener) {
    loops.Cancel();
    StopLoops(loops, a.Log);
    return base::Fail(listener.error());
  }

  // The port apps reach the server at answers their requests and nothing
  // else.
  Router app_calls;
  std::optional<HTTPServer> calls_server;
  std::optional<base::Task> calls_serving;
  if (a.Apps) {
    if (int fd = a.Apps->TakeCallbackListener(); fd >= 0) {
      app_calls.Use(RequestID());
      app_calls.Use(RequestLogger(a.Log));
      app_calls.Use(Recoverer(a.Log));
      configapi::MountAppCalls(app_calls, a.Apps->Toolbox(), a.Log);
      calls_server.emplace(app_calls, a.Log);
      calls_serving.emplace(
          [&calls_server, &a, fd] {
            Listener l(fd);
            a.Log.Info().Int("port", l.Port()).Msg("listening for apps");
            if (auto served = calls_server->Serve(std::move(l)); !served) {
              a.Log.Error().Err(served.error()).Msg("the port apps reach the server at stopped answering");
            }
          },
          base::Task::Kind::kLong);
    }
  }

  base::Channel<base::Result<>> served(1);
  base::Task serving([&] {
    a.Log.Info().Str("addr", a.Config.HTTPAddr).Msg("http server listening");
    // The channel has room for the one result.
    served.TrySend(server.Serve(std::move(*listener)));
  });

  // The apps that start with the server come up once it serves.
  if (a.Apps) a.Apps->Publishing().StartApps(root);

  base::Result<> result;
  auto early = served.Recv(root);
  if (early) {
    // Serving ended on its own before any stop was asked for.
    result = *early;
  } else {
    // Open pages are told at once; their sockets are not waited for.
    a.Sockets->Stop();
    result = Shutdown(a, server);
  }
  serving.Wait();
  if (calls_server) {
    if (auto stopped = calls_server->Shutdown(kHTTPStopWait); !stopped) {
      a.Log.Warn().Err(stopped.error()).Msg("requests of apps still under way were cut off");
    }
    calls_serving->Wait();
  }
  loops.Cancel();
  StopLoops(loops, a.Log);
  return result;
}

}  // namespace kuv::api::serve
