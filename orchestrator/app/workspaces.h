// Every workspace of the installation as its administrators keep them:
// listed, made and furnished for their maker, changed and removed. A
// workspace suspended or removed ends the sessions opened in it, and the
// hub's sockets of those sessions close at once.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "app/seams.h"
#include "base/context.h"
#include "base/error.h"
#include "logging/logging.h"
#include "model/identity.h"

namespace kuv::store {
class Store;
class WorkspaceStore;
}  // namespace kuv::store

namespace kuv::app {

class Seeding;

class Workspaces {
 public:
  // `sockets` may be null; `personal` furnishes a new workspace with the
  // personal edition's Gateway too.
  Workspaces(store::Store& st, Seeding& seeds, bool personal, std::shared_ptr<HubSockets> sockets, logging::Logger log);
  Workspaces(const Workspaces&) = delete;
  Workspaces& operator=(const Workspaces&) = delete;

  // Suspended ones included, by id; and one of them.
  base::Result<std::vector<model::Workspace>> WorkspaceList(const base::Context& ctx);
  base::Result<model::Workspace> WorkspaceByID(const base::Context& ctx, int64_t id);
  // A workspace made (the store's rules and errors: a slug taken is its
  // conflict), without members yet.
  base::Result<> AddWorkspace(const base::Context& ctx, model::Workspace& ws, const model::Actor& actor);
  // Gives a workspace just made its first member, the maker, as its
  // administrator, with the installation's tools (and, in the personal
  // edition, its Gateway); the store's error of the first step that fails.
  base::Result<> Furnish(const base::Context& ctx, int64_t workspace_id, int64_t maker, const model::Actor& actor);
  // The workspace changed; one no longer active has its sockets checked
  // again.
  base::Result<> ChangeWorkspace(const base::Context& ctx, model::Workspace& ws, const model::Actor& actor);
  // The workspace removed, and its sockets checked again.
  base::Result<> RemoveWorkspace(const base::Context& ctx, int64_t id);

  const logging::Logger& Log() const { return log_; }

 private:
  store::WorkspaceStore& workspaces_;
  Seeding& seeds_;
  bool personal_;
  std::shared_ptr<HubSockets> sockets_;
  logging::Logger log_;
};

}  // namespace kuv::app
