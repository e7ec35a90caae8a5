/*
 * Makes the conversation stores over the base fixture's handle and inserts the workspaces, people
 * and apps that conversations refer to. No fake clock is involved: the direct inserts take the
 * database's time, so tests cannot set exact times. MakeSession goes through the agent store and
 * works only once SetUp has made it, while the other makers need just the handle.
 */
#include "store/sqlstore/conversation_store_test_util.h"

#include <fmt/format.h>

#include "store/sqlstore/conversation_stores.h"

namespace kuv::store::sqlstore::testutil {

void ConversationStoreTest::SetUp() {
  StoreTest::SetUp();
  if (HasFatalFailure() || IsSkipped()) return;

  agent = NewAgentStore(*db);
  parks = store::parks::NewSQL(*db, base::SystemClock());
  delegations = store::delegations::NewSQL(*db, base::SystemClock());
  runs = NewRunStore(*db);
  jobs = NewJobStore(*db);
  memory = NewMemoryStore(*db);
}

void ConversationStoreTest::TearDown() {
  // Dropped while the database handle still exists, which the stores require.
  delegations.reset();
  parks.reset();
  agent.reset();
  runs.reset();
  jobs.reset();
  memory.reset();
  StoreTest::TearDown();
}

int64_t ConversationStoreTest::MakeWorkspace() {
  // One counter numbers workspaces and people alike, so in OneConversationTest the workspace is
  // "ws-1" and the user "Person 2".
  int n = ++next_;
  auto r = db->Exec(ctx,
                    "INSERT INTO workspaces (slug, name, created_at, updated_at) "
                    "VALUES (?, ?, UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))",
                    fmt::format("ws-{}", n), fmt::format("Workspace {}", n));
  // The message is evaluated only when the check fails, so error() is not called on a good result.
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r ? static_cast<int64_t>(r->last_insert_id) : 0;
}

int64_t ConversationStoreTest::MakeUser() {
  int n = ++next_;
  auto r = db->Exec(ctx,
                    "INSERT INTO users (email, name, password_hash, created_at, updated_at) "
                    "VALUES (?, ?, 'x', UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))",
                    fmt::format("person{}@example.com", n), fmt::format("Person {}", n));
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r ? static_cast<int64_t>(r->last_insert_id) : 0;
}

// The uid doubles as handle and name.
int64_t ConversationStoreTest::MakeApp(int64_t workspace_id, int64_t user_id, const std::string& uid) {
  auto r = db->Exec(ctx,
                    "INSERT INTO artifacts (uid, workspace_id, user_id, handle, name, description, brief, server, "
                    "database_engine, look, secrets_enc, created_at, updated_at) "
                    "VALUES (?, ?, ?, ?, ?, '', '', 'none', 'none', 'plain', '', UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))",
                    uid, workspace_id, user_id, uid, uid);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r ? static_cast<int64_t>(r->last_insert_id) : 0;
}

model::AgentSession ConversationStoreTest::MakeSession(int64_t workspace_id, int64_t user_id,
                                                       const std::string& title) {
  model::AgentSession s;
  s.WorkspaceID = workspace_id;
  s.UserID = user_id;
  s.Channel = "chat";
  s.Title = title;
  // CreateSession fills in the id, uid, status and start time on s, so the returned record carries
  // them.
  auto r = agent->CreateSession(ctx, s);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return s;
}

void OneConversationTest::SetUp() {
  ConversationStoreTest::SetUp();
  // The parent SetUp may have returned before making the agent store that MakeSession calls.
  if (IsSkipped() || HasFatalFailure()) return;
  ws = MakeWorkspace();
  user = MakeUser();
  session = MakeSession(ws, user);
}

}  // namespace kuv::store::sqlstore::testutil
