/*
 * Bus events become workspace ids on a bounded channel, which the ticker callback in Run drains,
 * folds into a set and pushes one by one. Push takes a Snapshot from the injected sources and
 * hands its JSON to Broadcast. Run blocks until its context ends, so it needs a thread of its own.
 */
#include "app/livedashboard.h"

#include <set>
#include <string>
#include <vector>

#include "base/executor.h"
#include "events/bus.h"
#include "events/event.h"

namespace kuv::app {

base::Json ToJson(const LiveFigures& f) {
  return base::Json{{"connected", f.Connected},
                    {"sessions", f.Sessions},
                    {"running", f.Running},
                    {"waiting_approval", f.WaitingApproval}};
}

std::function<void()> LiveDashboard::Listen(events::Bus& bus) {
  std::vector<std::function<void()>> stops;
  for (std::string_view kind : {events::TurnStarted::kKind, events::TurnEnded::kKind, events::ApprovalPending::kKind,
                                events::ApprovalResolved::kKind, events::PresenceChanged::kKind}) {
    stops.push_back(bus.Subscribe(std::string(kind), [this](const events::Event& ev) {
      if (auto ws = ev.Workspace()) Touch(*ws);
    }));
  }
  // The handlers capture this, so the returned call has to run before the dashboard is destroyed.
  return [stops = std::move(stops)] {
    for (const auto& stop : stops) {
      if (stop) stop();
    }
  };
}

void LiveDashboard::Touch(int64_t workspace_id) { touch_.TrySend(workspace_id); }

void LiveDashboard::Run(const base::Context& ctx) {
  // Only the tick reads the marks, and ticks never overlap.
  base::Ticker ticker(
      Period,
      [this, ctx] {
        // Marks of 1, 1 and 2 become {1, 2}; a mark that arrives after the drain waits for the
        // next tick.
        std::set<int64_t> changed;
        while (auto ws = touch_.TryRecv()) changed.insert(*ws);
        for (int64_t ws : changed) {
          if (ctx.Done()) break;
          Push(ctx, ws);
        }
        return !ctx.Done();
      },
      base::Ticker::Runs::kBlocking);
  ctx.Wait();
  ticker.Stop();
}

base::Result<LiveFigures> LiveDashboard::Snapshot(const base::Context& ctx, int64_t workspace_id) {
  const Presence people = from_.Connected(workspace_id);
  auto waiting = from_.Waiting(ctx, workspace_id);
  if (!waiting) return base::Fail(waiting.error());
  return LiveFigures{.Connected = people.Users,
                     .Sessions = people.Connections,
                     .Running = from_.Running(workspace_id),
                     .WaitingApproval = *waiting};
}

void LiveDashboard::Push(const base::Context& ctx, int64_t workspace_id) {
  // Workspaces are pushed in turn on the tick, so a slow read delays those after it; the limit
  // covers one snapshot.
  auto [read, cancel] = base::WithTimeout(ctx, std::chrono::seconds(10));
  auto figures = Snapshot(read, workspace_id);
  cancel();
  // A failed workspace is not marked again here: its figures wait for the next mark.
  if (!figures) {
    log_.Warn().Err(figures.error()).Int("workspace_id", workspace_id).Msg("live dashboard snapshot failed");
    return;
  }
  from_.Broadcast(workspace_id, kDashboardTopic, ToJson(*figures));
}

}  // namespace kuv::app
