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

namespace kuv::sqlstore {

std::unique_ptr<store::WorkspaceStore> NewWorkspaceStore(sqldb::DB& db, const base::Clock& clock = base::SystemClock());
std::unique_ptr<store::UserStore> NewUserStore(sqldb::DB& db, const base::Clock& clock = base::SystemClock());
std::unique_ptr<store::SessionStore> NewSessionStore(sqldb::DB& db, const base::Clock& clock = base::SystemClock());
std::unique_ptr<store::SettingStore> NewSettingStore(sqldb::DB& db, const base::Clock& clock = base::SystemClock());
std::unique_ptr<store::GroupStore> NewGroupStore(sqldb::DB& db);
std::unique_ptr<store::RoleStore> NewRoleStore(sqldb::DB& db);
std::unique_ptr<store::OAuthStore> NewOAuthStore(sqldb::DB& db, const base::Clock& clock = base::SystemClock());

std::unique_ptr<store::ToolStore> NewToolStore(sqldb::DB& db, const base::Clock& clock = base::SystemClock());
std::unique_ptr<store::AgentConfigStore> NewAgentConfigStore(sqldb::DB& db,
                                                             const base::Clock& clock = base::SystemClock());
std::unique_ptr<store::WorkflowStore> NewWorkflowStore(sqldb::DB& db, const base::Clock& clock = base::SystemClock());
std::unique_ptr<store::VendorStore> NewVendorStore(sqldb::DB& db, const base::Clock& clock = base::SystemClock());
std::unique_ptr<store::AIModelStore> NewAIModelStore(sqldb::DB& db, const base::Clock& clock = base::SystemClock());
std::unique_ptr<store::MCPServerStore> NewMCPServerStore(sqldb::DB& db, const base::Clock& clock = base::SystemClock());

std::unique_ptr<store::NodeStore> NewNodeStore(sqldb::DB& db, const base::Clock& clock = base::SystemClock());
std::unique_ptr<store::NodeJoinStore> NewNodeJoinStore(sqldb::DB& db);
std::unique_ptr<store::NodeAuthorityStore> NewNodeAuthorityStore(sqldb::DB& db,
                                                                 const base::Clock& clock = base::SystemClock());

}  // namespace kuv::sqlstore
