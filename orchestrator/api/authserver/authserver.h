// The authorization server for outside clients: its discovery documents,
// pages and endpoints, and the administration of its clients.
#pragma once

#include "api/router.h"
#include "app/oauthclients.h"
#include "app/permissions.h"
#include "app/signin.h"

namespace kuv::api::authserver {

// On the root router, outside /v1.
void MountOAuth(Router& root, app::OAuthClients& clients, app::SignIn& accounts);
// The registered clients, each route behind its own permission key.
void MountOAuthClients(const Router& guarded, app::OAuthClients& clients, app::Permissions& rights);

}  // namespace kuv::api::authserver
