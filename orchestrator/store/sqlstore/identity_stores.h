// Makers of the identity and configuration stores over the shared handle.
// SQLStore builds one of each; tests build them directly with a fake clock.
// The handle and the clock must outlive the stores.
#pragma once

#include <memory>

#include "base/clock.h"
#include "store/config.h"
#include "store/identity.h"
#include "store/machines.h"
#include "store/sqldb/sqldb.h"

namespace kuv::store::sqlstore {

// The caller becomes the sole owner of the store, but not of the handle or the clock. Passing a
// clock lets a test fix the times that are written: the workspace test compares CreatedAt with its
// fake clock for exact equality.
std::unique_ptr<store::WorkspaceStore> NewWorkspaceStore(store::sqldb::DB& db,
                                                         const base::Clock& clock = base::SystemClock());
std::unique_ptr<store::UserStore> NewUserStore(store::sqldb::DB& db, const base::Clock& clock = base::SystemClock());
std::unique_ptr<store::SessionStore> NewSessionStore(store::sqldb::DB& db,
                                                     const base::Clock& clock = base::SystemClock());
std::unique_ptr<store::SettingStore> NewSettingStore(store::sqldb::DB& db,
                                                     const base::Clock& clock = base::SystemClock());
// Takes no clock, so a caller with a fake one has no way to pass it on. The fixture gives this
// maker and the role maker only the handle.
std::unique_ptr<store::GroupStore> NewGroupStore(store::sqldb::DB& db);
std::unique_ptr<store::RoleStore> NewRoleStore(store::sqldb::DB& db);
std::unique_ptr<store::OAuthStore> NewOAuthStore(store::sqldb::DB& db, const base::Clock& clock = base::SystemClock());

// These stores can share one handle with the identity stores above, as they do in the fixture, so
// they all work on the same database.
std::unique_ptr<store::ToolStore> NewToolStore(store::sqldb::DB& db, const base::Clock& clock = base::SystemClock());
std::unique_ptr<store::AgentConfigStore> NewAgentConfigStore(store::sqldb::DB& db,
                                                             const base::Clock& clock = base::SystemClock());
std::unique_ptr<store::WorkflowStore> NewWorkflowStore(store::sqldb::DB& db,
                                                       const base::Clock& clock = base::SystemClock());
std::unique_ptr<store::VendorStore> NewVendorStore(store::sqldb::DB& db,
                                                   const base::Clock& clock = base::SystemClock());
std::unique_ptr<store::AIModelStore> NewAIModelStore(store::sqldb::DB& db,
                                                     const base::Clock& clock = base::SystemClock());
std::unique_ptr<store::MCPServerStore> NewMCPServerStore(store::sqldb::DB& db,
                                                         const base::Clock& clock = base::SystemClock());

// Leaving out the clock is not an error: the store then runs on the system clock, so a test that
// wants fixed times has to pass its own.
std::unique_ptr<store::NodeStore> NewNodeStore(store::sqldb::DB& db, const base::Clock& clock = base::SystemClock());
// Has no clock parameter, unlike the node and authority makers on either side of it.
std::unique_ptr<store::NodeJoinStore> NewNodeJoinStore(store::sqldb::DB& db);
std::unique_ptr<store::NodeAuthorityStore> NewNodeAuthorityStore(store::sqldb::DB& db,
                                                                 const base::Clock& clock = base::SystemClock());

}  // namespace kuv::store::sqlstore
