/*
 * Turns a token into the person, workspace and permission keys behind it, and answers whether
 * those keys grant a permission. Admit parses the token, reads the live session, then gets the
 * keys through PermissionKeys, which Authorize uses as well. The keys are shared between requests
 * in one map behind a mutex, each entry tagged with the grants version it was read for. The two
 * Check methods skip the keys and report whether the token's session still stands.
 */
#include "app/permissions.h"

#include <algorithm>

namespace kuv::app {

namespace {

constexpr auto kTokenCheckDeadline = std::chrono::seconds(5);

}  // namespace

using base::Context;
using base::Errorf;
using base::Fail;
using base::Result;

const base::Error ErrAccessTokenInvalid = base::Error::Sentinel("invalid or expired token");
const base::Error ErrSessionEnded = base::Error::Sentinel("this session is no longer valid");

Result<model::Actor> Permissions::Acting(const Context& ctx, int64_t user_id) const {
  auto user = users_.GetByID(ctx, user_id);
  if (!user) return Fail(Errorf("read who is acting: {}", user.error()));
  return model::Actor{user->ID, user->Name};
}

bool Admitted::Holds(std::string_view permission) const {
  // Keys is null until Admit fills it in, and until then nothing is granted.
  if (!Keys) return false;
  return std::any_of(Keys->begin(), Keys->end(),
                     [&](const std::string& key) { return key == "*" || key == permission; });
}

Result<Admitted> Permissions::Admit(const Context& ctx, std::string_view token) {
  auto claims = tokens_.ParseAccessToken(token);
  if (!claims) return Fail(ErrAccessTokenInvalid);
  auto admission = sessions_.Admit(ctx, claims->SessionID, claims->UserID, claims->WorkspaceID);
  if (!admission) return Fail(admission.error());
  // An error above means the session could not be read; an empty answer without an error means it
  // was read and no longer admits anyone.
  if (!admission->has_value()) return Fail(ErrSessionEnded);
  Admitted out{std::move(*claims), (*admission)->Version, std::move((*admission)->Person),
               std::move((*admission)->Workspace), nullptr};
  auto keys = PermissionKeys(ctx, out.Who());
  if (!keys) return Fail(Errorf("resolve permissions: {}", keys.error()));
  out.Keys = std::move(*keys);
  return out;
}

Result<std::shared_ptr<const std::vector<std::string>>> Permissions::PermissionKeys(const Context& ctx,
                                                                                    const Access& who) {
  const std::pair key{who.WorkspaceID, who.UserID};
  // A version of 0 still counts as one; just an absent version bypasses the map. If version 7 is
  // held and a request brings 8, the lookup misses and the fresh keys replace the entry.
  if (who.Version) {
    std::lock_guard lock(held_mu_);
    auto kept = held_.find(key);
    if (kept != held_.end() && kept->second.Version == *who.Version) return kept->second.Keys;
  }
  // Read without the lock, so a slow store does not hold up other requests; two requests that miss
  // together both read.
  auto read = users_.EffectivePermissions(ctx, who.WorkspaceID, who.UserID);
  if (!read) return Fail(read.error());
  auto keys = std::make_shared<const std::vector<std::string>>(std::move(*read));
  // Read after the version was: keys newer than their version are only
  // read again once more, never older keys kept under a newer version.
  if (who.Version) {
    std::lock_guard lock(held_mu_);
    held_[key] = HeldKeys{*who.Version, keys};
  }
  return keys;
}

Result<bool> Permissions::Authorize(const Context& ctx, const Access& who, std::string_view permission) {
  auto held = PermissionKeys(ctx, who);
  if (!held) return Fail(Errorf("resolve permissions: {}", held.error()));
  for (const auto& key : **held) {
    if (key == "*" || key == permission) return true;
  }
  return false;
}

// A bad token, an ended session, a store error and a timeout all give the same default HubAccess.
HubAccess Permissions::CheckAccessToken(std::string_view token) const {
  auto claims = tokens_.ParseAccessToken(token);
  if (!claims) return {};
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), kTokenCheckDeadline);
  auto valid = sessions_.ValidateAccess(ctx, claims->SessionID, claims->UserID, claims->WorkspaceID);
  cancel();
  if (!valid || !valid->has_value()) return {};
  return HubAccess{claims->UserID, claims->WorkspaceID, true};
}

LinkAccess Permissions::CheckLinkToken(std::string_view token) const {
  auto claims = tokens_.ParseLinkToken(token);
  if (!claims) return {};
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), kTokenCheckDeadline);
  auto valid = sessions_.ValidateAccess(ctx, claims->SessionID, claims->UserID, claims->WorkspaceID);
  cancel();
  if (!valid || !valid->has_value()) return {};
  return LinkAccess{claims->UserID, claims->WorkspaceID, claims->DeviceID, claims->ExpiresAt, true};
}

}  // namespace kuv::app
