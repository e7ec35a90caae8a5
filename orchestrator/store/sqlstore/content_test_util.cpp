/*
 * Runs the base fixture first, then puts the stores over its handle and adds one workspace with
 * two members, and takes the stores down again before the base does. Most makers send a plain
 * INSERT and return the new row's id, so tests chain them, a workspace id going into a group, a
 * session or a tool. A failed insert marks the test as failed without stopping it. Timestamps the
 * makers write come from the same fake clock that the stores with a clock use, so both lie on one
 * timeline.
 */
#include "store/sqlstore/content_test_util.h"

#include <cstdlib>

#include "model/ids.h"
#include "store/sqlstore/content_stores.h"

namespace kuv::store::sqlstore::contenttest {

void ContentStoreTest::SetUp() {
  StoreTest::SetUp();
  // A skip or fatal failure in the base SetUp only leaves that function, so it has to be checked
  // here before db is dereferenced.
  if (HasFatalFailure() || IsSkipped()) return;

  apps = NewArtifactStore(*db, clock);
  attachments = NewAttachmentStore(*db, clock);
  brains = NewBrainStore(*db, clock);
  skills = NewSkillStore(*db, clock);
  runbooks = NewRunbookStore(*db, clock);
  stats = NewStatsStore(*db);

  ws = MakeWorkspace("acme");
  ada = MakeUser("Ada");
  bob = MakeUser("Bob");
  Join(ws, ada);
  Join(ws, bob);
  // Comes after MakeUser because it copies the id; ActorID would turn an id of 0 into NULL.
  ada_actor = {ada, "Ada"};
}

void ContentStoreTest::TearDown() {
  // The stores go before the base fixture, since the handle they work on must outlive them.
  // Resetting an empty pointer does nothing, so this also holds when SetUp returned early.
  apps.reset();
  attachments.reset();
  brains.reset();
  skills.reset();
  runbooks.reset();
  stats.reset();
  StoreTest::TearDown();
}

namespace {
// Gives the auto-increment id of the inserted row, or 0 on failure. The check is an EXPECT because
// a fatal ASSERT cannot be used in a function that returns a value; the caller therefore carries
// on with 0.
int64_t Inserted(store::sqldb::DB& db, const base::Context& ctx, const std::string& sql,
                 const store::sqldb::Args& args) {
  auto r = db.ExecArgs(ctx, sql, args);
  EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().Message());
  return r ? static_cast<int64_t>(r->last_insert_id) : 0;
}
}  // namespace

int64_t ContentStoreTest::MakeWorkspace(const std::string& name) {
  // SetUp already takes number 1, giving "acme-1", so a test that asks for another "acme" gets
  // "acme-2".
  std::string slug = name + "-" + std::to_string(++workspaces_made_);
  return Inserted(*db, ctx, "INSERT INTO workspaces (slug, name, created_at, updated_at) VALUES (?, ?, ?, ?)",
                  store::sqldb::MakeArgs(slug, name, clock.Now(), clock.Now()));
}

// The email is built from the name without a counter, so users of one test need different names to
// get different emails.
int64_t ContentStoreTest::MakeUser(const std::string& name) {
  return Inserted(*db, ctx,
                  "INSERT INTO users (email, name, password_hash, created_at, updated_at) VALUES (?, ?, '', ?, ?)",
                  store::sqldb::MakeArgs(name + "@example.org", name, clock.Now(), clock.Now()));
}

void ContentStoreTest::Join(int64_t workspace_id, int64_t user_id) {
  Exec("INSERT INTO workspace_members (workspace_id, user_id, created_at) VALUES (?, ?, ?)",
       store::sqldb::MakeArgs(workspace_id, user_id, clock.Now()));
}

int64_t ContentStoreTest::MakeGroup(int64_t workspace_id, const std::string& name) {
  return Inserted(*db, ctx, "INSERT INTO user_groups_def (workspace_id, name) VALUES (?, ?)",
                  store::sqldb::MakeArgs(workspace_id, name));
}

void ContentStoreTest::AddToGroup(int64_t group_id, int64_t user_id) {
  Exec("INSERT INTO user_group_members (user_id, group_id) VALUES (?, ?)", store::sqldb::MakeArgs(user_id, group_id));
}

// A missing app and an empty mode or title are stored as NULL, not as empty text. The status is
// fixed at 'running'.
int64_t ContentStoreTest::MakeSession(int64_t workspace_id, int64_t user_id, std::optional<int64_t> artifact_id,
                                      const std::string& mode, const std::string& title) {
  auto uid = model::NewUID(model::kConversationPrefix);
  EXPECT_TRUE(uid.has_value());
  std::optional<std::string> mode_or_null, title_or_null;
  if (!mode.empty()) mode_or_null = mode;
  if (!title.empty()) title_or_null = title;
  return Inserted(*db, ctx,
                  "INSERT INTO agent_sessions (workspace_id, user_id, artifact_id, artifact_mode, channel, title, "
                  "status, started_at, uid) VALUES (?, ?, ?, ?, 'web', ?, 'running', ?, ?)",
                  store::sqldb::MakeArgs(workspace_id, user_id, artifact_id, mode_or_null, title_or_null, clock.Now(),
                                         uid.value_or("")));
}

// The name is used for the friendly name as well.
int64_t ContentStoreTest::MakeTool(int64_t workspace_id, const std::string& name, const std::string& kind) {
  return Inserted(*db, ctx,
                  "INSERT INTO tools (workspace_id, name, kind, friendly_name, description, risk) "
                  "VALUES (?, ?, ?, ?, '', 'read_only')",
                  store::sqldb::MakeArgs(workspace_id, name, kind, name));
}

int64_t ContentStoreTest::MakeAgent(int64_t workspace_id, const std::string& key, const std::string& name) {
  return Inserted(*db, ctx,
                  "INSERT INTO agents (workspace_id, agent_key, name, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
                  store::sqldb::MakeArgs(workspace_id, key, name, clock.Now(), clock.Now()));
}

int64_t ContentStoreTest::MakeModel(int64_t workspace_id, const std::string& vendor, const std::string& model) {
  // The vendor goes in first because the model row needs its id. Each call inserts a new vendor
  // row, and the argument sets only its name, as the key is fixed.
  int64_t vendor_id = Inserted(*db, ctx,
                               "INSERT INTO ai_vendors (workspace_id, vendor_key, name, created_at, updated_at) "
                               "VALUES (?, 'openai', ?, ?, ?)",
                               store::sqldb::MakeArgs(workspace_id, vendor, clock.Now(), clock.Now()));
  return Inserted(*db, ctx,
                  "INSERT INTO ai_models (workspace_id, vendor_id, model_key, created_at, updated_at) "
                  "VALUES (?, ?, ?, ?, ?)",
                  store::sqldb::MakeArgs(workspace_id, vendor_id, model, clock.Now(), clock.Now()));
}

model::Artifact ContentStoreTest::MakeApp(int64_t workspace_id, int64_t user_id, const std::string& handle) {
  model::Artifact a;
  a.WorkspaceID = workspace_id;
  a.UserID = user_id;
  a.Handle = handle;
  a.Name = handle + " app";
  a.Server = "node";
  a.Database = "mariadb";
  a.Look = "plain";
  // The length is given by hand: two control bytes and six letters make 8.
  a.SecretsEnc = std::string("\x01\x02sealed", 8);
  // The check does not end the test, so the record comes back even when Create fails.
  auto r = apps->Create(ctx, a);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
  return a;
}

}  // namespace kuv::store::sqlstore::contenttest
