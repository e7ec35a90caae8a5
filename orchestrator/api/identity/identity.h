// The sign-in routes, the people, groups, roles and permissions of a
// workspace, every workspace of the installation, and how far the
// installation is set up.
#pragma once

#include <cstdint>
#include <vector>

#include "api/router.h"
#include "app/app.h"
#include "base/json.h"
#include "model/identity.h"

namespace kuv::api::identity {

// Sign-in, refresh, sign-out and the caller's own record.
void MountAuth(Router& v1, const Router& guarded, app::App& a);
void MountSetup(const Router& guarded, app::App& a);
// People, groups, roles and permissions: each route behind its own
// permission key.
void MountIdentity(const Router& guarded, app::App& a);
void MountWorkspaces(const Router& guarded, app::App& a);

// A person as the API answers them, with the given workspace ids.
base::Json UserBody(const model::User& u, const std::vector<int64_t>& workspaces);

}  // namespace kuv::api::identity
