// The fixture of the identity and configuration store tests: a fresh
// database with the schema migrated up, every store of that family over it
// on a fake clock, and makers of the rows the tests hang off.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "store/config.h"
#include "store/identity.h"
#include "store/machines.h"
#include "store/modellibrary/modellibrary.h"
#include "store/sqldb/sqldb.h"
#include "store/sqlstore/store_test_util.h"

namespace kuv::store::sqlstore::testutil {

class IdentityStoreTest : public StoreTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Rows made through the stores.
  int64_t MakeWorkspace(const std::string& slug);
  int64_t MakeUser(const std::string& email);
  void Join(int64_t workspace_id, int64_t user_id);
  int64_t MakeGroup(int64_t workspace_id, const std::string& name);
  int64_t MakeRole(int64_t workspace_id, const std::string& name, std::vector<std::string> keys);
  // Rows of tables other stores own, written directly.
  int64_t MakeSkill(int64_t workspace_id, const std::string& name);
  int64_t MakeBrain(int64_t workspace_id, const std::string& name);

  // Whether the one value the query selects is NULL.
  bool IsNull(const std::string& sql, const store::sqldb::Args& args = {});

  base::FakeClock clock{base::Time(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1)) + std::chrono::hours(10)};
  model::Actor admin;  // a person, set up in SetUp
  model::Actor agent_actor{0, "Gateway"};

  std::unique_ptr<store::WorkspaceStore> workspaces;
  std::unique_ptr<store::UserStore> users;
  std::unique_ptr<store::SessionStore> sessions;
  std::unique_ptr<store::SettingStore> settings;
  std::unique_ptr<store::GroupStore> groups;
  std::unique_ptr<store::RoleStore> roles;
  std::unique_ptr<store::OAuthStore> oauth;
  std::unique_ptr<store::ToolStore> tools;
  std::unique_ptr<store::AgentConfigStore> agents;
  std::unique_ptr<store::WorkflowStore> workflows;
  std::unique_ptr<store::VendorStore> vendors;
  std::unique_ptr<store::AIModelStore> models;
  std::unique_ptr<store::MCPServerStore> mcp;
  std::unique_ptr<store::NodeStore> nodes;
  std::unique_ptr<store::NodeJoinStore> join_tokens;
  std::unique_ptr<store::NodeAuthorityStore> authority;
  std::shared_ptr<store::modellibrary::CredentialStore> library;
};

}  // namespace kuv::store::sqlstore::testutil
