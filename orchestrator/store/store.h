// The store: every piece of state that outlives a process, behind one
// interface per entity, so the application core, the HTTP API and the
// runtime never see SQL. `Store` hands out the entity stores, and the
// stores of the features' own modules (store/module.h).
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "store/config.h"
#include "store/content.h"
#include "store/conversations.h"
#include "store/errors/errors.h"
#include "store/identity.h"
#include "store/jobs.h"
#include "store/leases.h"
#include "store/machines.h"
#include "store/memory.h"
#include "store/module.h"
#include "store/runs.h"

namespace kuv::store {

class Store {
 public:
  virtual ~Store() = default;

  virtual AIModelStore& AIModels() = 0;
  // Conversations, steps, tool calls, summaries and model calls.
  virtual AgentStore& Agent() = 0;
  virtual AgentConfigStore& Agents() = 0;
  // Apps.
  virtual ArtifactStore& Artifacts() = 0;
  virtual AttachmentStore& Attachments() = 0;
  virtual BrainStore& Brains() = 0;
  // Closes the cached statements and the connections.
  virtual base::Result<> Close() = 0;
  virtual GroupStore& Groups() = 0;
  virtual JobStore& Jobs() = 0;
  // This process's lease and the takeover of lapsed ones.
  virtual LeaseStore& Leases() = 0;
  virtual MCPServerStore& MCPServers() = 0;
  virtual MemoryStore& Memory() = 0;
  virtual NodeAuthorityStore& NodeAuthority() = 0;
  virtual NodeJoinStore& NodeJoin() = 0;
  virtual NodeStore& Nodes() = 0;
  virtual OAuthStore& OAuth() = 0;
  // The database answers.
  virtual base::Result<> Ping(const base::Context& ctx) = 0;
  virtual RoleStore& Roles() = 0;
  virtual RunbookStore& Runbooks() = 0;
  virtual RunStore& Runs() = 0;
  virtual SessionStore& Sessions() = 0;
  virtual SettingStore& Settings() = 0;
  virtual SkillStore& Skills() = 0;
  virtual StatsStore& Stats() = 0;
  virtual ToolStore& Tools() = 0;
  virtual UserStore& Users() = 0;
  virtual VendorStore& Vendors() = 0;
  virtual WorkflowStore& Workflows() = 0;
  virtual WorkspaceStore& Workspaces() = 0;

  // The store of a feature's module (store/module.h), made on first use;
  // safe from many threads.
  template <typename T>
  T& Of(const Module<T>& module) {
    return *static_cast<T*>(Made(&module, &MakeModule<T>));
  }

 protected:
  // The module kept under that address, made with `make` the first time.
  virtual void* Made(const void* module, ModuleMaker make) = 0;
};

}  // namespace kuv::store
