/*
 * Hands each request about a person to the store that keeps the data concerned, and puts the steps
 * in order where one change touches two stores. Plain reads and writes return the store's answer
 * as it came. A password change or a removal writes the user first, then revokes the sessions,
 * then has the hub recheck that person's sockets. EndSessions stops after the revoke, so a caller
 * that wants the sockets rechecked at once calls SessionsMayHaveEnded after it.
 */
#include "app/people.h"

#include "base/executor.h"
#include "store/errors/errors.h"
#include "store/store.h"

namespace kuv::app {

using base::Context;
using base::Result;

void RecheckSockets(const Context& ctx, const std::shared_ptr<HubSockets>& sockets, int64_t user_id) {
  if (!sockets) return;
  // The task captures its own shared_ptr, so the hub outlives the call even if the People that
  // started it is gone by the time the task runs.
  base::Go(ctx, [hub = sockets, user_id] { hub->Recheck(user_id); });
}

People::People(store::Store& st, std::shared_ptr<HubSockets> sockets, logging::Logger log)
    : users_(st.Users()),
      workspaces_(st.Workspaces()),
      sessions_(st.Sessions()),
      settings_(st.Settings()),
      sockets_(std::move(sockets)),
      log_(std::move(log)) {}

Result<std::vector<model::User>> People::Everyone(const Context& ctx) { return users_.List(ctx); }

Result<std::map<int64_t, std::vector<int64_t>>> People::AllMemberships(const Context& ctx) {
  return workspaces_.AllMemberships(ctx);
}

Result<model::User> People::Person(const Context& ctx, int64_t id) { return users_.GetByID(ctx, id); }

Result<model::User> People::Member(const Context& ctx, int64_t workspace_id, int64_t id) {
  auto user = users_.GetByID(ctx, id);
  if (!user) return user;
  auto member = workspaces_.IsMember(ctx, workspace_id, user->ID);
  if (!member) return base::Fail(member.error());
  // A person outside the workspace gets the same error as an unknown id, so the answer does not
  // reveal that the id exists elsewhere.
  if (!*member) return base::Fail(store::ErrNotFound);
  return user;
}

Result<std::vector<int64_t>> People::MembershipsOf(const Context& ctx, int64_t user_id) {
  return workspaces_.Memberships(ctx, user_id);
}

Result<std::vector<model::Workspace>> People::WorkspacesOf(const Context& ctx, int64_t user_id) {
  return workspaces_.ListForUser(ctx, user_id);
}

Result<> People::SetMemberships(const Context& ctx, int64_t user_id, const std::vector<int64_t>& workspace_ids) {
  return workspaces_.SetMembers(ctx, user_id, workspace_ids);
}

Result<> People::AddPerson(const Context& ctx, model::User& user, const model::Actor& actor) {
  return users_.Create(ctx, user, actor);
}

Result<> People::ChangePerson(const Context& ctx, model::User& user, const model::Actor& actor) {
  return users_.Update(ctx, user, actor);
}

Result<> People::ChangePassword(const Context& ctx, int64_t user_id, std::string_view password_hash,
                                const model::Actor& actor) {
  // The steps stop at the first failure and nothing here undoes an earlier one: an error from the
  // revoke comes back with the new hash already stored.
  if (auto r = users_.UpdatePassword(ctx, user_id, password_hash, actor); !r) return r;
  if (auto r = sessions_.RevokeAllForUser(ctx, user_id); !r) return r;
  SessionsMayHaveEnded(ctx, user_id);
  return {};
}

Result<> People::RemovePerson(const Context& ctx, int64_t user_id) {
  if (auto r = users_.Delete(ctx, user_id); !r) return r;
  if (auto r = sessions_.RevokeAllForUser(ctx, user_id); !r) return r;
  // Comes after the revoke because a recheck made earlier would still find the sessions live.
  SessionsMayHaveEnded(ctx, user_id);
  return {};
}

Result<> People::EndSessions(const Context& ctx, int64_t user_id) { return sessions_.RevokeAllForUser(ctx, user_id); }

void People::SessionsMayHaveEnded(const Context& ctx, int64_t user_id) const { RecheckSockets(ctx, sockets_, user_id); }

Result<std::vector<model::UserSetting>> People::SettingsOf(const Context& ctx, int64_t user_id) {
  return settings_.All(ctx, user_id);
}

Result<> People::SetSetting(const Context& ctx, int64_t user_id, std::string_view key, std::string_view value) {
  return settings_.Set(ctx, user_id, key, value);
}

Result<> People::RemoveSetting(const Context& ctx, int64_t user_id, std::string_view key) {
  return settings_.Delete(ctx, user_id, key);
}

}  // namespace kuv::app
