// The brains and skills of a workspace: their screens, documents, packages
// and versions.
#pragma once

#include "api/router.h"
#include "app/app.h"

namespace kuv::api::knowledge {

void mountBrains(const Router& guarded, app::App& a);
void mountSkills(const Router& guarded, app::App& a);

}  // namespace kuv::api::knowledge
