// The brains and skills of a workspace: their screens, documents, packages
// and versions.
#pragma once

#include "api/router.h"
#include "app/knowledge.h"
#include "app/permissions.h"

namespace kuv::api::knowledge {

void MountBrains(const Router& guarded, app::Knowledge& library, app::Permissions& rights);
void MountSkills(const Router& guarded, app::Knowledge& library, app::Permissions& rights);

}  // namespace kuv::api::knowledge
