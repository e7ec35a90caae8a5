/*
 * Carries the administrators' workspace operations to the workspace store and adds what lies
 * outside it: furnishing a new workspace through the seeding service, and having the hub's sockets
 * rechecked after a change or removal that the store has accepted. The store's errors go back to
 * the caller as they came.
 */
#include "app/workspaces.h"

#include <utility>

#include "app/people.h"
#include "app/seeding.h"
#include "store/store.h"

namespace kuv::app {

using base::Context;
using base::Result;

Workspaces::Workspaces(store::Store& st, Seeding& seeds, bool personal, std::shared_ptr<HubSockets> sockets,
                       logging::Logger log)
    : workspaces_(st.Workspaces()),
      seeds_(seeds),
      personal_(personal),
      sockets_(std::move(sockets)),
      log_(std::move(log)) {}

Result<std::vector<model::Workspace>> Workspaces::WorkspaceList(const Context& ctx) { return workspaces_.List(ctx); }

Result<model::Workspace> Workspaces::WorkspaceByID(const Context& ctx, int64_t id) {
  return workspaces_.GetByID(ctx, id);
}

Result<> Workspaces::AddWorkspace(const Context& ctx, model::Workspace& ws, const model::Actor& actor) {
  return workspaces_.Create(ctx, ws, actor);
}

Result<> Workspaces::Furnish(const Context& ctx, int64_t workspace_id, int64_t maker, const model::Actor& actor) {
  // The maker becomes a member before anything is seeded for them. A failing step returns at once,
  // and the steps before it are not undone here.
  if (auto r = workspaces_.AddMember(ctx, workspace_id, maker); !r) return r;
  if (auto r = seeds_.SeedOwner(ctx, workspace_id, maker, actor); !r) return r;
  if (auto r = seeds_.SyncTools(ctx, workspace_id); !r) return r;
  if (personal_) return seeds_.SeedPersonalGateway(ctx, workspace_id);
  return {};
}

Result<> Workspaces::ChangeWorkspace(const Context& ctx, model::Workspace& ws, const model::Actor& actor) {
  if (auto r = workspaces_.Update(ctx, ws, actor); !r) return r;
  // Comes after the store's update, so a refused change rechecks no socket; every status other
  // than "active" counts.
  if (ws.Status != "active") RecheckSockets(ctx, sockets_, 0);
  return {};
}

Result<> Workspaces::RemoveWorkspace(const Context& ctx, int64_t id) {
  if (auto r = workspaces_.Delete(ctx, id); !r) return r;
  RecheckSockets(ctx, sockets_, 0);
  return {};
}

}  // namespace kuv::app
