// The usage dashboard, GET /v1/dashboard.
#pragma once

#include "api/router.h"
#include "app/app.h"

namespace kuv::api::dashboard {

void mountDashboard(const Router& guarded, app::App& a);

}  // namespace kuv::api::dashboard
