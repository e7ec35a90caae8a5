// The inference machines: joining, their models and downloads, and the
// workspace's view of machine models under /v1/models.
#pragma once

#include "api/router.h"
#include "app/fleet.h"
#include "app/permissions.h"

namespace kuv::api::nodes {

// The machines, their models and downloads.
void MountNodes(const Router& guarded, app::InferenceMachines& fleet, app::Permissions& rights);
// POST /v1/nodes/join, without sign-in.
void MountMachineJoin(Router& v1, app::InferenceMachines& fleet);

}  // namespace kuv::api::nodes
