// The sign-in routes, the people, groups, roles and permissions of a
// workspace, every workspace of the installation, and how far the
// installation is set up.
#pragma once

#include <cstdint>
#include <vector>

#include "api/router.h"
#include "app/groups.h"
#include "app/people.h"
#include "app/permissions.h"
#include "app/setupstate.h"
#include "app/signin.h"
#include "app/workspaces.h"
#include "auth/tokens.h"
#include "base/json.h"
#include "config/config.h"
#include "model/identity.h"

namespace kuv::api::identity {

// What the sign-in routes stand on; every reference outlives the routes.
struct SignInServices {
  app::SignIn& Accounts;
  app::People& People;
  const config::Config& Config;
  bool RunsApps = false;
};

// Sign-in, refresh, sign-out and the caller's own record.
void MountAuth(Router& v1, const Router& guarded, const SignInServices& services);
// `link_tokens` is null when no desktop program links to this server.
void MountSetup(const Router& guarded, app::SetupState& setup, const auth::TokenService* link_tokens);
// People, groups, roles and permissions: each route behind its own
// permission key.
void MountIdentity(const Router& guarded, app::People& people, app::GroupsAndRoles& groups, app::Permissions& rights);
void MountWorkspaces(const Router& guarded, app::Workspaces& workspaces, app::Permissions& rights);

// A person as the API answers them, with the given workspace ids.
base::Json UserBody(const model::User& u, const std::vector<int64_t>& workspaces);

}  // namespace kuv::api::identity
