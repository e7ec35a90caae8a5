// The hub's WebSocket, which signs itself in with its first message.
#pragma once

#include <memory>

#include "api/router.h"
#include "app/seams.h"

namespace kuv::api::hub {

void MountHub(Router& v1, std::shared_ptr<app::Hub> hub, std::shared_ptr<app::HubSockets> sockets);

}  // namespace kuv::api::hub
