// The authorization server for outside clients: its discovery documents,
// pages and endpoints, and the administration of its clients.
#pragma once

#include "api/router.h"
#include "app/app.h"

namespace kuv::api::authserver {

// On the root router, outside /v1.
void MountOAuth(Router& root, app::App& a);
// The registered clients, each route behind its own permission key.
void MountOAuthClients(const Router& guarded, app::App& a);

}  // namespace kuv::api::authserver
