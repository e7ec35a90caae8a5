// The people of the installation as the console and the sign-in routes
// read and change them: their records, the workspaces they belong to, their
// sign-in sessions and their personal settings. Their groups and roles are
// in app/groups.h, the workspaces themselves in app/workspaces.h.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "app/seams.h"
#include "base/context.h"
#include "base/error.h"
#include "logging/logging.h"
#include "model/identity.h"

namespace kuv::store {
class SessionStore;
class SettingStore;
class Store;
class UserStore;
class WorkspaceStore;
}  // namespace kuv::store

namespace kuv::app {

class People {
 public:
  // `sockets` is the hub whose sockets end with the sessions they were
  // opened with; it may be null.
  People(store::Store& st, std::shared_ptr<HubSockets> sockets, logging::Logger log);
  People(const People&) = delete;
  People& operator=(const People&) = delete;

  // Everyone of the installation, and, by person, the ids of every
  // workspace each belongs to (suspended ones included; people without any
  // are absent).
  base::Result<std::vector<model::User>> Everyone(const base::Context& ctx);
  base::Result<std::map<int64_t, std::vector<int64_t>>> AllMemberships(const base::Context& ctx);
  // A person by id; Member gives them only when they are a member of the
  // active workspace, and answers anyone else with the store's not-found.
  base::Result<model::User> Person(const base::Context& ctx, int64_t id);
  base::Result<model::User> Member(const base::Context& ctx, int64_t workspace_id, int64_t id);
  // The ids of every workspace the person belongs to, suspended ones
  // included, ascending; and the person's active workspaces, by id.
  base::Result<std::vector<int64_t>> MembershipsOf(const base::Context& ctx, int64_t user_id);
  base::Result<std::vector<model::Workspace>> WorkspacesOf(const base::Context& ctx, int64_t user_id);
  // Replaces the person's memberships whole; on failure the old ones stay.
  base::Result<> SetMemberships(const base::Context& ctx, int64_t user_id, const std::vector<int64_t>& workspace_ids);

  // A person made and changed (never their password), as the store keeps
  // them: its rules and errors.
  base::Result<> AddPerson(const base::Context& ctx, model::User& user, const model::Actor& actor);
  base::Result<> ChangePerson(const base::Context& ctx, model::User& user, const model::Actor& actor);
  // A new password, and the person signed out everywhere; the store's
  // error of the first step that fails.
  base::Result<> ChangePassword(const base::Context& ctx, int64_t user_id, std::string_view password_hash,
                                const model::Actor& actor);
  // The person removed, and their sessions ended; the same errors.
  base::Result<> RemovePerson(const base::Context& ctx, int64_t user_id);
  // Ends every session of the person.
  base::Result<> EndSessions(const base::Context& ctx, int64_t user_id);
  // A change that may have ended sessions of the person (0: of anybody):
  // signed out everywhere, disabled, removed from a workspace, deleted, or
  // a workspace suspended or deleted. The sockets those sessions hold close
  // now, not at the hub's next periodic check.
  void SessionsMayHaveEnded(const base::Context& ctx, int64_t user_id) const;

  // The person's own settings, ordered by key; one set, and one removed (a
  // missing key is no error).
  base::Result<std::vector<model::UserSetting>> SettingsOf(const base::Context& ctx, int64_t user_id);
  base::Result<> SetSetting(const base::Context& ctx, int64_t user_id, std::string_view key, std::string_view value);
  base::Result<> RemoveSetting(const base::Context& ctx, int64_t user_id, std::string_view key);

  const logging::Logger& Log() const { return log_; }

 private:
  store::UserStore& users_;
  store::WorkspaceStore& workspaces_;
  store::SessionStore& sessions_;
  store::SettingStore& settings_;
  std::shared_ptr<HubSockets> sockets_;
  logging::Logger log_;
};

// Answers a change that may have ended sessions (People::SessionsMayHaveEnded)
// on the hub's sockets, when there is a hub.
void RecheckSockets(const base::Context& ctx, const std::shared_ptr<HubSockets>& sockets, int64_t user_id);

}  // namespace kuv::app
