#include "agent/testkit.h"

#include <cstdlib>

#include "testing/service.h"

namespace kuv::agent::testkit {
namespace {

// The gateway's reads, from the store.
class StoreModels final : public provider::ModelLookup {
 public:
  explicit StoreModels(store::Store& s) : store_(s) {}
  base::Result<model::AIModel> AIModel(const base::Context& ctx, int64_t ws, int64_t id) override {
    return store_.AIModels().GetByID(ctx, ws, id);
  }
  base::Result<model::AIVendor> Vendor(const base::Context& ctx, int64_t ws, int64_t id) override {
    return store_.Vendors().GetByID(ctx, ws, id);
  }

 private:
  store::Store& store_;
};

class NoCredentials final : public provider::CredentialOpener {
 public:
  base::Result<std::string> VendorCredentials(const base::Context&, int64_t, int64_t) override { return ""; }
};

}  // namespace

base::Result<void> FrameLog::Write(const chat::Frame& frame) {
  std::lock_guard lock(mu_);
  frames_.push_back(frame);
  return {};
}

std::vector<chat::Frame> FrameLog::Frames() const {
  std::lock_guard lock(mu_);
  return frames_;
}

std::vector<std::string> FrameLog::Types() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& f : frames_) out.push_back(f.Type);
  return out;
}

std::vector<chat::Frame> FrameLog::OfType(std::string_view type) const {
  std::lock_guard lock(mu_);
  std::vector<chat::Frame> out;
  for (const auto& f : frames_) {
    if (f.Type == type) out.push_back(f);
  }
  return out;
}

void RuntimeTest::SetUp() {
  std::string server = kuv::testing::ServiceAddress("KUV_TEST_MYSQL_DSN");
  if (server.empty()) {
    if (std::getenv("CI") != nullptr) FAIL() << "KUV_TEST_MYSQL_DSN is not set under CI";
    GTEST_SKIP() << "KUV_TEST_MYSQL_DSN is not set: start the services with scripts/services";
  }
  auto made = kuv::testing::TestDatabase::CreateMigrated(server);
  ASSERT_TRUE(made.has_value()) << "test database: " << made.error().Message();
  tdb = std::move(*made);
  auto opened = sqlstore::Open(ctx, tdb->Dsn());
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  store = std::move(*opened);

  auto& db = store->DB();
  auto ws = db.Exec(ctx,
                    "INSERT INTO workspaces (slug, name, created_at, updated_at) "
                    "VALUES ('runtime', 'Runtime', UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))");
  ASSERT_TRUE(ws.has_value()) << ws.error().Message();
  workspace_id = static_cast<int64_t>(ws->last_insert_id);
  auto user = db.Exec(ctx,
                      "INSERT INTO users (email, name, password_hash, created_at, updated_at) "
                      "VALUES ('person@example.com', 'Person', 'x', UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))");
  ASSERT_TRUE(user.has_value()) << user.error().Message();
  user_id = static_cast<int64_t>(user->last_insert_id);
  auto vendor = db.Exec(ctx,
                        "INSERT INTO ai_vendors (workspace_id, vendor_key, name, status, created_at, updated_at) "
                        "VALUES (?, 'anthropic', 'Anthropic', 'active', UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))",
                        workspace_id);
  ASSERT_TRUE(vendor.has_value()) << vendor.error().Message();
  vendor_id = static_cast<int64_t>(vendor->last_insert_id);
  auto m = db.Exec(ctx,
                   "INSERT INTO ai_models (workspace_id, vendor_id, model_key, context_window, status, created_at, "
                   "updated_at) VALUES (?, ?, 'claude-test', 200000, 'active', UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))",
                   workspace_id, vendor_id);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  model_id = static_cast<int64_t>(m->last_insert_id);
  provider = std::make_shared<ScriptedProvider>(std::vector<ScriptedStep>{});
}

void RuntimeTest::TearDown() {
  if (store) (void)store->Close();
  store.reset();
  tdb.reset();
}

std::shared_ptr<Runner> RuntimeTest::MakeRunner(RunnerOptions options) {
  auto gateway =
      std::make_shared<provider::Gateway>(std::make_shared<StoreModels>(*store), std::make_shared<NoCredentials>());
  gateway->UseProviderBuilder([p = provider](const model::AIVendor&, const std::string&) {
    return base::Result<std::shared_ptr<provider::Provider>>(p);
  });
  if (!options.Models) options.Models = ResolverOf(gateway);
  if (options.CardSecret.empty()) options.CardSecret = secret;
  auto runner = Runner::New(*store, std::move(options));
  EXPECT_TRUE(runner.has_value()) << runner.error().Message();
  return runner ? *runner : nullptr;
}

int64_t RuntimeTest::MakeSession() {
  model::AgentSession s;
  s.WorkspaceID = workspace_id;
  s.UserID = user_id;
  s.Channel = "chat";
  auto r = store->Agent().CreateSession(ctx, s);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return s.ID;
}

Turn RuntimeTest::NewTurn(int64_t session_id, std::string prompt, tool::Loadout tools) {
  Turn t;
  t.WorkspaceID = workspace_id;
  t.UserID = user_id;
  t.SessionID = session_id;
  t.ModelID = model_id;
  t.Prompt = std::move(prompt);
  t.Tools = std::move(tools);
  t.Zone = "Europe/Berlin";
  return t;
}

int64_t RuntimeTest::CountArgs(const std::string& sql, const sqldb::Args& args) {
  int64_t n = -1;
  auto r = store->DB().QueryRowArgs(ctx, sqldb::Statement(sql), args).Scan(n);
  EXPECT_TRUE(r.has_value()) << sql << ": " << r.error().Message();
  return n;
}

std::string RuntimeTest::TextArgs(const std::string& sql, const sqldb::Args& args) {
  std::optional<std::string> s;
  auto r = store->DB().QueryRowArgs(ctx, sqldb::Statement(sql), args).Scan(s);
  EXPECT_TRUE(r.has_value()) << sql << ": " << r.error().Message();
  return s.value_or("");
}

void RuntimeTest::ExecArgs(const std::string& sql, const sqldb::Args& args) {
  auto r = store->DB().ExecArgs(ctx, sqldb::Statement(sql), args);
  ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().Message();
}

}  // namespace kuv::agent::testkit
