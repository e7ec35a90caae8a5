// Who acts and what they may do: the check of a request's access token against its live
// session, and the permission keys a person holds in a workspace, kept
// while the workspace's grants stay at the version they were read at.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/seams.h"
#include "auth/tokens.h"
#include "base/context.h"
#include "base/error.h"
#include "logging/logging.h"
#include "model/identity.h"
#include "store/identity.h"

namespace kuv::app {

// Refusals of an access token, compared by identity.
extern const base::Error ErrAccessTokenInvalid;  // "invalid or expired token"
extern const base::Error ErrSessionEnded;        // "this session is no longer valid"

// An access token that names a live session, and whom it admits, read
// once for the whole of a request.
struct Admitted {
  auth::Claims Claims;
  int64_t Version = 0;  // of the token workspace's grants, read with the session
  // The person, without a password hash, and the workspace, read with the session.
  model::User Person;
  model::Workspace Workspace;
  // The person's permission keys in the workspace at Version, sorted.
  std::shared_ptr<const std::vector<std::string>> Keys;

  Access Who() const { return Access{Claims.UserID, Claims.WorkspaceID, Version}; }
  // Whether the keys hold the permission (or "*").
  bool Holds(std::string_view permission) const;
  // The person, for created-by and updated-by stamps.
  model::Actor Actor() const { return model::Actor{Person.ID, Person.Name}; }
};

class Permissions {
 public:
  Permissions(store::UserStore& users, store::SessionStore& sessions, const auth::TokenService& tokens,
              logging::Logger log)
      : users_(users), sessions_(sessions), tokens_(tokens), log_(std::move(log)) {}
  Permissions(const Permissions&) = delete;
  Permissions& operator=(const Permissions&) = delete;

  // The token's claims when it parses as an access token and its session
  // is still valid for its user and workspace, with the person, the
  // workspace and the person's keys there: ErrAccessTokenInvalid,
  // ErrSessionEnded, or the store's error when the session or the keys
  // cannot be read.
  base::Result<Admitted> Admit(const base::Context& ctx, std::string_view token);
  // Whether the person holds the permission (or "*") in that workspace.
  base::Result<bool> Authorize(const base::Context& ctx, const Access& who, std::string_view permission);
  // The person's permission keys in the workspace, sorted. With a version
  // (a request's session check read it) the keys read at that version are
  // kept and reused until a request sees another one; without, they are
  // read afresh.
  base::Result<std::shared_ptr<const std::vector<std::string>>> PermissionKeys(const base::Context& ctx,
                                                                               const Access& who);
  // The id and name of the acting user, for created-by and updated-by stamps.
  base::Result<model::Actor> Acting(const base::Context& ctx, int64_t user_id) const;
  // The token parses as an access (or link) token and the session it names
  // is still valid for its user and workspace; checked within 5 s.
  HubAccess CheckAccessToken(std::string_view token) const;
  LinkAccess CheckLinkToken(std::string_view token) const;
  const logging::Logger& Log() const { return log_; }

 private:
  store::UserStore& users_;
  store::SessionStore& sessions_;
  const auth::TokenService& tokens_;
  logging::Logger log_;
  // Permission keys by workspace and person, each with the version of the
  // workspace's grants it was read at.
  struct HeldKeys {
    int64_t Version = 0;
    std::shared_ptr<const std::vector<std::string>> Keys;
  };
  std::mutex held_mu_;
  std::map<std::pair<int64_t, int64_t>, HeldKeys> held_;
};

}  // namespace kuv::app
