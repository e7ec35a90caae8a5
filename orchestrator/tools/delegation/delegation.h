// delegate and delegate_fleet: how the main agent is told it can hand a task
// to one agent of its workspace, or to several at once. Their calls are
// carried out by the runner, not by a handler; the agents it may name
// follow the workspace's roster.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "base/context.h"
#include "tool/tool.h"
#include "tools/delegation/backgroundwork.h"
#include "tools/source.h"

namespace kuv::tools::delegation {

// The agent choices are the roster's keys, in roster order; "mode" is
// offered only when some agent lets the model choose.
tool::Schema DelegateSchema(const std::vector<Delegate>& roster);
// Only agents not pinned to run inline may be in a fleet; a limit below 1
// is 20.
tool::Schema FleetSchema(const std::vector<Delegate>& roster, int limit);

tool::Schema BackgroundStatusSchema();
tool::Schema CancelBackgroundSchema();
// The two tools over that work, in this order: background_status,
// cancel_background_task.
std::vector<std::pair<tool::Schema, tool::Handler>> BackgroundTools(std::function<BackgroundWork*()> work);

// In kMainAgent: delegate when the roster is not empty, with the
// background tools when there is background work; then delegate_fleet
// when the server has a job queue.
std::shared_ptr<Source> NewSource(std::function<BackgroundWork*()> work = {});

}  // namespace kuv::tools::delegation
