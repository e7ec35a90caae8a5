// The guards of protected routes: the caller's session, and the rights
// they hold in the token's workspace or in others a change reaches.
#include "api/guard/guard.h"

#include "api/conventions.h"
#include "api/middleware.h"

namespace kuv::api::guard {

// The reference points into `req`, so it must not outlive the request. The optional is empty until
// RequireAuth fills it.
const std::optional<auth::Claims>& ClaimsFrom(const Request& req) { return req.Claims; }

// Dereferences the claims unchecked, so it may run only once they are set: a caller that cannot
// count on RequireAuth tests ClaimsFrom first, as RequirePermission does.
app::Access AccessFrom(const Request& req) {
  const auth::Claims& c = *req.Claims;
  return app::Access{c.UserID, c.WorkspaceID, req.AccessVersion};
}

// `Caller` is stored without its type, so this cast is right only while RequireAuth, which puts a
// `const app::Admitted` there, is what fills it. The pointer is borrowed from the request, and an
// empty `Caller` gives null.
const app::Admitted* CallerOf(const Request& req) { return static_cast<const app::Admitted*>(req.Caller.get()); }

// Stops at the first workspace that refuses or fails, so a later error stays unseen after a
// refusal. With a token of workspace 1 and the list {1, 4}, workspace 1 is answered from the keys
// already on the request and 4 through Authorize. The claims must be set even for an empty list,
// as they are read before the loop.
base::Result<bool> HoldsEverywhere(app::Permissions& rights, const Request& req, const std::vector<int64_t>& workspaces,
                                   std::string_view key) {
  const int64_t user_id = ClaimsFrom(req)->UserID;
  for (int64_t ws : workspaces) {
    // Grants of another workspace than the token's have no version read
    // with the session, so they are read afresh.
    app::Access who = ws == ClaimsFrom(req)->WorkspaceID ? AccessFrom(req) : app::Access{user_id, ws, std::nullopt};
    const app::Admitted* caller = CallerOf(req);
    if (caller != nullptr && ws == caller->Claims.WorkspaceID) {
      if (!caller->Holds(key)) return false;
      continue;
    }
    auto held = rights.Authorize(req.Ctx, who, key);
    if (!held) return base::Fail(held.error());
    if (!*held) return false;
  }
  return true;
}

Middleware RequireAuth(app::Permissions& rights) {
  // `rights` is held by reference in the middleware and in the handlers it makes, so it must
  // outlive the router.
  return [&rights](Handler next) -> Handler {
    return [&rights, next = std::move(next)](Request& req, Response& res) {
      std::string token = BearerToken(req);
      if (token.empty()) return WriteError(res, http::status::unauthorized, "unauthorized", "missing bearer token");
      auto admitted = rights.Admit(req.Ctx, token);
      if (!admitted) {
        if (base::Is(admitted.error(), app::ErrAccessTokenInvalid)) {
          return WriteError(res, http::status::unauthorized, "unauthorized", "invalid or expired token");
        }
        if (base::Is(admitted.error(), app::ErrSessionEnded)) {
          return WriteError(res, http::status::unauthorized, "unauthorized", "this session is no longer valid");
        }
        return WriteError(res, http::status::internal_server_error, "server_error", "could not verify the session");
      }
      // Claims and version are copied before the next statement moves the whole value into
      // `Caller`; read after that move, they could be empty.
      req.Claims = admitted->Claims;
      req.AccessVersion = admitted->Version;
      req.Caller = std::make_shared<const app::Admitted>(std::move(*admitted));
      next(req, res);
    };
  };
}

Middleware RequirePermission(app::Permissions& rights, std::string key) {
  return [&rights, key = std::move(key)](Handler next) -> Handler {
    // The key is copied, not moved, because one middleware may wrap several handlers.
    return [&rights, key, next = std::move(next)](Request& req, Response& res) {
      const auto& claims = ClaimsFrom(req);
      if (!claims) return WriteError(res, http::status::unauthorized, "unauthorized", "missing bearer token");
      // Roles are given per workspace: only those of the token's workspace
      // count, as RequireAuth read them for this request.
      if (const app::Admitted* caller = CallerOf(req)) {
        if (!caller->Holds(key)) return WriteError(res, http::status::forbidden, "forbidden", "permission denied");
        return next(req, res);
      }
      // Reached when claims are set but no admitted caller is. A failed lookup answers 500 and is
      // logged, so it is not mistaken for a refusal.
      auto held = rights.Authorize(req.Ctx, AccessFrom(req), key);
      if (!held) {
        rights.Log().Error().Err(held.error()).Msg("authorize");
        return WriteError(res, http::status::internal_server_error, "server_error", "temporary failure");
      }
      if (!*held) return WriteError(res, http::status::forbidden, "forbidden", "permission denied");
      next(req, res);
    };
  };
}

Router Need(const Router& r, app::Permissions& rights, std::string key) {
  return r.With(RequirePermission(rights, std::move(key)));
}

int64_t WorkspaceOf(const Request& req) { return ClaimsFrom(req)->WorkspaceID; }

std::optional<model::Actor> ActingOr(app::Permissions& rights, const Request& req, Response& res) {
  // The admitted caller already names the actor, so the lookup below is left for requests without
  // one.
  if (const app::Admitted* caller = CallerOf(req)) return caller->Actor();
  auto actor = rights.Acting(req.Ctx, ClaimsFrom(req)->UserID);
  if (!actor) {
    WriteStoreError(res, rights.Log(), actor.error());
    return std::nullopt;
  }
  return std::move(*actor);
}

}  // namespace kuv::api::guard
