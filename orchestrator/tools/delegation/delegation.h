// delegate and delegate_fleet: how the main agent is told it can hand a task
// to one agent of its workspace, or to several at once. Their calls are
// carried out by the runner, not by a handler; the agents it may name
// follow the workspace's roster.
#pragma once

#include <memory>
#include <vector>

#include "tool/tool.h"
#include "tools/source.h"

namespace kuv::tools::delegation {

// The agent choices are the roster's keys, in roster order; "mode" is
// offered only when some agent lets the model choose.
tool::Schema DelegateSchema(const std::vector<Delegate>& roster);
// Only agents not pinned to run inline may be in a fleet; a limit below 1
// is 20.
tool::Schema FleetSchema(const std::vector<Delegate>& roster, int limit);

// In kMainAgent: delegate when the roster is not empty, then
// delegate_fleet when the server has a job queue.
std::shared_ptr<Source> NewSource();

}  // namespace kuv::tools::delegation
