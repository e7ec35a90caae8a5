/*
 * Builds the stores over the test database before each test and releases them afterwards, with
 * helpers that create the rows tests start from. The base fixture has to be set up first, because
 * the stores work on its handle. Most helpers write through the stores as the admin actor and
 * return the new id, while skills and brains are inserted with plain SQL.
 */
#include "store/sqlstore/identity_test_util.h"

#include <cstdlib>

#include "store/sqlstore/identity_stores.h"

namespace kuv::store::sqlstore::testutil {

void IdentityStoreTest::SetUp() {
  StoreTest::SetUp();
  // A fatal failure or a skip in the base SetUp returns only from that function, so without this
  // check the lines below would go on to use a handle that may not exist.
  if (HasFatalFailure() || IsSkipped()) return;

  workspaces = NewWorkspaceStore(*db, clock);
  users = NewUserStore(*db, clock);
  sessions = NewSessionStore(*db, clock);
  settings = NewSettingStore(*db, clock);
  groups = NewGroupStore(*db);
  roles = NewRoleStore(*db);
  oauth = NewOAuthStore(*db, clock);
  tools = NewToolStore(*db, clock);
  agents = NewAgentConfigStore(*db, clock);
  workflows = NewWorkflowStore(*db, clock);
  vendors = NewVendorStore(*db, clock);
  models = NewAIModelStore(*db, clock);
  mcp = NewMCPServerStore(*db, clock);
  nodes = NewNodeStore(*db, clock);
  join_tokens = NewNodeJoinStore(*db);
  authority = NewNodeAuthorityStore(*db, clock);
  library = store::modellibrary::NewSQL(*db, clock);

  // Needs the user store built above. The admin actor still has id 0 here, so this first person is
  // created under no user. The row stays in the database, and tests that list people must count
  // it.
  admin.UserID = MakeUser("admin@example.com");
  admin.Name = "Ada Admin";
}

void IdentityStoreTest::TearDown() {
  // The stores go before the base teardown because the handle must outlive them. GoogleTest also
  // calls TearDown after a failed or skipped SetUp, when resetting these empty pointers does
  // nothing.
  workspaces.reset();
  users.reset();
  sessions.reset();
  settings.reset();
  groups.reset();
  roles.reset();
  oauth.reset();
  tools.reset();
  agents.reset();
  workflows.reset();
  vendors.reset();
  models.reset();
  mcp.reset();
  nodes.reset();
  join_tokens.reset();
  authority.reset();
  library.reset();
  StoreTest::TearDown();
}

int64_t IdentityStoreTest::MakeWorkspace(const std::string& slug) {
  model::Workspace ws;
  ws.Slug = slug;
  ws.Name = "Workspace " + slug;
  auto r = workspaces->Create(ctx, ws, admin);
  // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a function
  // that returns one. The test goes on after a failure here.
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return ws.ID;
}

int64_t IdentityStoreTest::MakeUser(const std::string& email) {
  model::User u;
  u.Email = email;
  u.Name = "Person " + email;
  u.PasswordHash = "$2b$12$hash";
  auto r = users->Create(ctx, u, admin);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return u.ID;
}

void IdentityStoreTest::Join(int64_t workspace_id, int64_t user_id) {
  auto r = workspaces->AddMember(ctx, workspace_id, user_id);
  // ASSERT is possible because this returns nothing, but it ends only this helper, not the test
  // that called it.
  ASSERT_TRUE(r.has_value()) << r.error().Message();
}

int64_t IdentityStoreTest::MakeGroup(int64_t workspace_id, const std::string& name) {
  model::Group g;
  g.WorkspaceID = workspace_id;
  g.Name = name;
  auto r = groups->Create(ctx, g, admin);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return g.ID;
}

int64_t IdentityStoreTest::MakeRole(int64_t workspace_id, const std::string& name, std::vector<std::string> keys) {
  model::Role role;
  role.WorkspaceID = workspace_id;
  role.Name = name;
  role.Permissions = std::move(keys);
  auto r = roles->Create(ctx, role, admin);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return role.ID;
}

int64_t IdentityStoreTest::MakeSkill(int64_t workspace_id, const std::string& name) {
  // The times come from the database server, so advancing the fake clock does not affect them.
  auto r = db->Exec(ctx,
                    "INSERT INTO ai_skills (workspace_id, name, created_at, updated_at) "
                    "VALUES (?, ?, UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))",
                    workspace_id, name);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r ? static_cast<int64_t>(r->last_insert_id) : 0;
}

int64_t IdentityStoreTest::MakeBrain(int64_t workspace_id, const std::string& name) {
  // The name is written as the slug too, so it has to suit both columns.
  auto r = db->Exec(ctx,
                    "INSERT INTO brains (workspace_id, name, slug, created_at, updated_at) "
                    "VALUES (?, ?, ?, UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))",
                    workspace_id, name, name);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r ? static_cast<int64_t>(r->last_insert_id) : 0;
}

bool IdentityStoreTest::IsNull(const std::string& sql, const store::sqldb::Args& args) {
  auto row = db->QueryRowArgs(ctx, store::sqldb::Statement(sql), args).Get();
  EXPECT_TRUE(row.has_value()) << sql << ": " << row.error().Message();
  // A failed query or an absent row has already been recorded as a test failure and gives false,
  // so it is not mistaken for NULL.
  return row && row->IsNull(0);
}

}  // namespace kuv::store::sqlstore::testutil
