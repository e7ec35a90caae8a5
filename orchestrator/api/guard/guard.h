// The guards of protected routes and what a handler behind them reads of
// its caller: the claims of the access token, whom the request acts for,
// and the rights held in the token's workspace or in others.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "api/router.h"
#include "app/permissions.h"
#include "auth/tokens.h"
#include "base/error.h"
#include "model/identity.h"

namespace kuv::api::guard {

// Answers 401 unless the bearer token is a valid access token of a live
// session; then the claims and the grants' version are on the request.
Middleware RequireAuth(app::Permissions& rights);
// Answers 403 unless the caller holds the key in the token's workspace.
Middleware RequirePermission(app::Permissions& rights, std::string key);
// The caller's claims, when the request passed RequireAuth.
const std::optional<auth::Claims>& ClaimsFrom(const Request& req);
// Whom a request behind RequireAuth acts for, with the grants' version its
// session check read.
app::Access AccessFrom(const Request& req);
// The person, the workspace and the keys RequireAuth read for the request;
// null for a request that did not pass it.
const app::Admitted* CallerOf(const Request& req);
// Whether the caller holds the key in each of the workspaces (true for none):
// a change whose effect reaches past the token's workspace needs the right
// wherever it lands.
base::Result<bool> HoldsEverywhere(app::Permissions& rights, const Request& req, const std::vector<int64_t>& workspaces,
                                   std::string_view key);

// The view of `r` whose routes need `key`.
Router Need(const Router& r, app::Permissions& rights, std::string key);
// The caller's workspace; RequireAuth has put the claims there.
int64_t WorkspaceOf(const Request& req);
// `Acting` for the caller; on failure it has answered and gives nothing.
std::optional<model::Actor> ActingOr(app::Permissions& rights, const Request& req, Response& res);

// Mounts one method of a handler value, shared by its routes, behind
// RequirePermission with `key`.
template <typename H>
void Permitted(const Router& guarded, app::Permissions& rights, const std::shared_ptr<H>& h, std::string_view method,
               std::string_view pattern, std::string key, void (H::*fn)(Request&, Response&)) {
  guarded.With(RequirePermission(rights, std::move(key))).Handle(method, pattern, [h, fn](Request& req, Response& res) {
    ((*h).*fn)(req, res);
  });
}

}  // namespace kuv::api::guard
