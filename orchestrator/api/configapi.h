// The configuration API: the route groups through which an administrator
// sets up a workspace (vendors and models, agents and the Gateway, tools,
// workflows, brains). Each group is mounted by one function into
// the signed-in part of /v1; every route sits behind exactly one permission,
// every store call is scoped to the caller's workspace, and a record of
// another workspace answers like a missing one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.h"
#include "api/conventions.h"
#include "app/app.h"
#include "model/config_records.h"

namespace kuv::api {

// The view of `r` whose routes need `key`.
Router Need(const Router& r, app::App& a, std::string key);
// The caller's workspace; requireAuth has put the claims there.
int64_t workspaceOf(const Request& req);
// `Acting` for the caller; on failure it has answered and gives nothing.
std::optional<model::Actor> actingOr(app::App& a, const Request& req, Response& res);
// The first value of a query parameter read as an id above 0; else 0.
int64_t queryID(const Request& req, std::string_view name);
// The query parameter "limit" from 1 to 50; else 20.
int64_t searchLimit(const Request& req);
// A whole base-10 number and nothing else.
std::optional<int64_t> ParseDecimal(std::string_view text);

// The answer body of one vendor: its credentials are told only as
// `has_credentials`.
base::Json vendorBody(const model::AIVendor& v);
// The answer body of one model; `machine` names the machine it is reached
// through, when it is.
base::Json modelBody(const model::AIModel& m, std::string_view machine = {});

// Binds a method of a handler record that lives as long as the routes.
template <typename H>
Handler bindTo(std::shared_ptr<H> h, void (H::*fn)(Request&, Response&)) {
  return [h = std::move(h), fn](Request& req, Response& res) { ((*h).*fn)(req, res); };
}

void mountAI(const Router& guarded, app::App& a);
void mountConfig(const Router& guarded, app::App& a);
void mountBrains(const Router& guarded, app::App& a);
// The inference machines, their models and downloads, and the workspace's
// view of machine models under /v1/models.
void mountNodes(const Router& guarded, app::App& a);
void mountSkills(const Router& guarded, app::App& a);

}  // namespace kuv::api
