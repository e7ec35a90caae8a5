// The usage dashboard, GET /v1/dashboard.
#pragma once

#include "api/router.h"
#include "app/dashboards.h"

namespace kuv::api::dashboard {

void MountDashboard(const Router& guarded, app::Dashboards& boards);

}  // namespace kuv::api::dashboard
