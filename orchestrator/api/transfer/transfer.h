// The transfer routes under /v1/transfer: what the workspace can export,
// the locked download, the preview and import of an uploaded bundle, and
// the copy of a selection into another workspace of the caller's. Each
// handler checks the caller's rights per kind of item itself.
#pragma once

#include "api/router.h"
#include "app/permissions.h"
#include "app/transfer/transfer.h"
#include "logging/logging.h"

namespace kuv::api::transfer {

struct Deps {
  app::transfer::Transfers& Transfers;
  app::Permissions& Rights;
  logging::Logger Log;
};

void MountTransfer(const Router& guarded, Deps d);

}  // namespace kuv::api::transfer
