// A workspace's live figures on the console: who is connected with the chat
// page, how many turns run and how many approval cards wait. Events on the
// bus mark a workspace as changed; once a period every changed workspace
// gets one snapshot, pushed to its sockets that watch "dashboard". A burst
// of events in one workspace costs one snapshot per period at most, and a
// publisher never waits for the dashboard.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "app/seams.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "logging/logging.h"

namespace kuv::events {
class Bus;
}  // namespace kuv::events

namespace kuv::app {

inline constexpr std::string_view kDashboardTopic = "dashboard";

// {"connected", "sessions", "running", "waiting_approval"}.
struct LiveFigures {
  int64_t Connected = 0;  // people with a chat page open
  int64_t Sessions = 0;   // their chat pages
  int64_t Running = 0;    // runs not done
  int64_t WaitingApproval = 0;
};
base::Json ToJson(const LiveFigures& f);

class LiveDashboard {
 public:
  static constexpr size_t kMarks = 1024;

  // Where the figures come from and where they go; the dashboard knows
  // neither the hub, nor the runs, nor the store.
  struct Sources {
    std::function<Presence(int64_t workspace_id)> Connected;
    std::function<int64_t(int64_t workspace_id)> Running;
    std::function<base::Result<int64_t>(const base::Context&, int64_t workspace_id)> Waiting;
    std::function<void(int64_t workspace_id, std::string_view topic, base::Json payload)> Broadcast;
  };

  LiveDashboard(logging::Logger log, Sources sources) : log_(std::move(log)), from_(std::move(sources)) {}
  LiveDashboard(const LiveDashboard&) = delete;
  LiveDashboard& operator=(const LiveDashboard&) = delete;

  // Marks the workspace of every turn started or ended, approval pending or
  // resolved and presence change; the returned call stops listening.
  std::function<void()> Listen(events::Bus& bus);
  // Marks a workspace as changed without waiting; a mark beyond kMarks
  // pending is dropped.
  void Touch(int64_t workspace_id);
  // The pushes, once a period, until the context ends.
  void Run(const base::Context& ctx);
  base::Result<LiveFigures> Snapshot(const base::Context& ctx, int64_t workspace_id);

  std::chrono::nanoseconds Period = std::chrono::seconds(1);

 private:
  void Push(const base::Context& ctx, int64_t workspace_id);

  logging::Logger log_;
  Sources from_;
  base::Channel<int64_t> touch_{kMarks};
};

}  // namespace kuv::app
