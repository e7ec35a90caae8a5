// The people of the installation and what they belong to: their records,
// workspaces, groups, roles, sessions and personal settings, as the console
// and the sign-in routes read and change them, and the furnishing of a
// workspace someone has just made.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "app/seams.h"
#include "app/seeding.h"
#include "base/context.h"
#include "base/error.h"
#include "logging/logging.h"
#include "model/identity.h"
#include "store/identity.h"

namespace kuv::app {

class People {
 public:
  People(store::UserStore& users, store::WorkspaceStore& workspaces, store::GroupStore& groups, store::RoleStore& roles,
         store::SessionStore& sessions, store::SettingStore& settings, Seeding& seeds, bool personal,
         logging::Logger log)
      : users_(users),
        workspaces_(workspaces),
        groups_(groups),
        roles_(roles),
        sessions_(sessions),
        settings_(settings),
        seeds_(seeds),
        personal_(personal),
        log_(std::move(log)) {}
  People(const People&) = delete;
  People& operator=(const People&) = delete;

  // Gives a workspace just made its first member, the maker, as its
  // administrator, with the installation's tools (and, in the personal
  // edition, its Gateway); the store's error of the first step that fails.
  base::Result<> Furnish(const base::Context& ctx, int64_t workspace_id, int64_t maker, const model::Actor& actor);

  // The records themselves, read and written as the routes edit them.
  store::UserStore& Users() { return users_; }
  store::WorkspaceStore& Workspaces() { return workspaces_; }
  store::GroupStore& Groups() { return groups_; }
  store::RoleStore& Roles() { return roles_; }
  store::SessionStore& Sessions() { return sessions_; }
  store::SettingStore& Settings() { return settings_; }
  const logging::Logger& Log() const { return log_; }

  // The hub whose sockets end with the sessions they were opened with.
  void UseSockets(std::shared_ptr<HubSockets> sockets) { sockets_ = std::move(sockets); }
  // A change that may have ended sessions of the person (0: of anybody):
  // signed out everywhere, disabled, removed from a workspace, deleted, or
  // a workspace suspended or deleted. The sockets those sessions hold close
  // now, not at the hub's next periodic check.
  void SessionsMayHaveEnded(const base::Context& ctx, int64_t user_id) const;

 private:
  store::UserStore& users_;
  store::WorkspaceStore& workspaces_;
  store::GroupStore& groups_;
  store::RoleStore& roles_;
  store::SessionStore& sessions_;
  store::SettingStore& settings_;
  Seeding& seeds_;
  bool personal_;
  logging::Logger log_;
  std::shared_ptr<HubSockets> sockets_;
};

}  // namespace kuv::app
