// The hub's WebSocket, which signs itself in with its first message.
#pragma once

#include "api/router.h"
#include "app/app.h"

namespace kuv::api::hub {

void mountHub(Router& v1, app::App& a);

}  // namespace kuv::api::hub
