// The apps runtime's tests share one set-up: an App with an apps folder on
// the real templates, a workspace with its owner, and helpers that make
// apps, run their migrations and put the runner's small app in place of the
// templates' sources.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "app/app_test_util.h"
#include "app/appmaking.h"
#include "app/apps.h"
#include "app/seeding.h"
#include "app/turninputs.h"
#include "app/vendors.h"
#include "apprunner/runner.h"
#include "dbserver/dbserver.h"
#include "store/config.h"
#include "store/content.h"
#include "store/identity.h"
#include "supervise/process.h"
#include "testing/result.h"
#include "testing/tempdir.h"
#include "workshop/cage.h"
#include "workshop/cagestart.h"
#include "workshop/pending.h"
#include "workshop/project.h"
#include "workshop/recipe.h"

namespace kuv::app::testutil {

namespace fs = std::filesystem;

// The runners start app processes through this test program itself.
[[maybe_unused]] inline const bool kCageStarted = workshop::testing::kCageStarted;

// Runs statements on the app's own database, as its account.
inline void OnRecordsOf(AppsRuntime& apps, const base::Context& ctx, const model::Artifact& app,
                        const std::vector<std::string>& statements) {
  auto secrets = apps.OpenSecrets(app);
  ASSERT_OK(secrets);
  const std::string name = "app_" + app.Handle;
  dbserver::Server* server = apps.ServerFor(app.Database);
  ASSERT_OK(server->Ensure(ctx));
  auto handle = server->Open(name, name, secrets->DatabasePassword);
  ASSERT_OK(handle);
  for (const std::string& statement : statements) {
    auto done = (*handle)->Exec(ctx, statement);
    ASSERT_TRUE(done) << statement << ": " << done.error().Message();
  }
}

// Runs the app's pending migrations on its records, as its server would
// at its start, and records them as applied.
inline void RunPendingOf(AppsRuntime& apps, const base::Context& ctx, const std::string& apps_dir,
                         const model::Artifact& app) {
  const std::string root = apps_dir + "/" + app.Handle;
  auto pending = workshop::Pending(root);
  ASSERT_OK(pending);
  std::vector<std::string> statements;
  for (const auto& m : *pending) {
    for (auto& statement : workshop::SplitStatements(m.SQL)) statements.push_back(std::move(statement));
  }
  ASSERT_NO_FATAL_FAILURE(OnRecordsOf(apps, ctx, app, statements));
  ASSERT_OK(workshop::NoteApplied(root, root + "/server/migrations"));
}

// The runner's small test app in place of the templates' sources, which
// builds in seconds. Its recipes name another contract than the
// templates', so that bringing KUV's files up to date leaves it alone.
inline void UseSmallApp(const std::string& root) {
  for (const char* part : {"server", "web"}) {
    fs::remove_all(root + "/" + part);
    fs::copy(fmt::format("{}/orchestrator/apprunner/testdata/app/{}", KUV_SOURCE_DIR, part), root + "/" + part,
             fs::copy_options::recursive);
  }
  workshop::Recipe server;
  server.Key = "go";
  server.Name = "Go";
  server.Requires = {{"go", "Go", {"version"}, "", ""}};
  server.Build = {{.Label = "Building the server", .Run = {"go", "build", "-o", "bin/server", "./cmd/server"}}};
  server.Start = {"bin/server"};
  server.Outputs = {"bin"};
  server.Contract = 2;
  workshop::Recipe screens;
  screens.Key = "web";
  screens.Name = "Web";
  screens.Requires = {{"node", "Node.js", {"--version"}, "", ""}};
  screens.Develop = {"node", "dev.js"};
  screens.Outputs = {"dist", "node_modules"};
  screens.Contract = 2;
  std::ofstream(root + "/.kuv/server.json", std::ios::trunc) << workshop::RecipeText(server);
  std::ofstream(root + "/.kuv/screens.json", std::ios::trunc) << workshop::RecipeText(screens);
}

// The workspace's personal Gateway and an OpenAI-compatible vendor at
// `base_url` (the vendor fixture's); the vendor's id.
inline int64_t FixtureVendor(App& a, const base::Context& ctx, int64_t workspace_id, const std::string& base_url) {
  EXPECT_OK(a.Seeds->SeedPersonalGateway(ctx, workspace_id));
  model::AIVendor v;
  v.WorkspaceID = workspace_id;
  v.VendorKey = "openai-compatible";
  v.Name = "Fixture";
  v.BaseURL = base_url + "/v1";
  v.Credentials = a.AI->SealCredentials("sk-fixture").value();
  v.Status = "active";
  EXPECT_OK(a.Store.Vendors().Create(ctx, v, {}));
  return v.ID;
}

// A chat model of the vendor, named by the fixture's script, for the
// workspace's Gateway.
inline void UseGatewayModel(App& a, const base::Context& ctx, int64_t workspace_id, int64_t vendor_id,
                            const std::string& key) {
  model::AIModel m;
  m.WorkspaceID = workspace_id;
  m.VendorID = vendor_id;
  m.ModelKey = key;
  m.Type = "chat";
  m.ContextWindow = 200000;
  m.Status = "active";
  ASSERT_OK(a.Store.AIModels().Create(ctx, m, {}));
  auto gateway = a.Store.Agents().GetByKey(ctx, workspace_id, std::string(kGatewayKey));
  ASSERT_OK(gateway);
  gateway->ModelID = m.ID;
  ASSERT_OK(a.Store.Agents().Update(ctx, *gateway, {}));
}

class AppsTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (auto why = workshop::CageUnavailable(); !why.empty()) GTEST_SKIP() << why;
    cfg.AppsDir = dir + "/apps";
    cfg.AppTemplatesDir = std::string(KUV_SOURCE_DIR) + "/app-templates";
    cfg.HTTPAddr = "127.0.0.1:18080";
    ws = MakeWorkspace("apps");
    owner = MakeUser("ada@example.com", "pw", {ws.ID});
  }
  void BuildApps() {
    hub = std::make_shared<testutil::RecordingHub>();
    stand_ins.WS = hub;
    ASSERT_NO_FATAL_FAILURE(Build());
    ASSERT_NE(a->Apps, nullptr);
    apps = a->Apps.get();
  }
  NewApp Request(std::string name, std::string database = "sqlite") {
    return {.Name = std::move(name),
            .Description = "Notes the team keeps.",
            .Database = std::move(database),
            .Look = apps->Catalog()->Looks.front().Key,
            .Plan = "A list of notes."};
  }
  std::string DatabaseFolder(const std::string& handle) { return apps->ServerFor("sqlite")->Folder("app_" + handle); }
  // A new app. Its first start runs in the background until apps->Stop()
  // gives it up, which the tests call once they made their apps.
  model::Artifact Made(const std::string& name, std::string database = "sqlite") {
    auto made = apps->Making().Create(ctx, ws.ID, owner.ID, Request(name, std::move(database)));
    EXPECT_TRUE(made) << made.error().Message();
    return made ? *made : model::Artifact{};
  }
  // A group of the workspace holding a role with these permissions, with
  // the person in it.
  model::Group GroupWith(const std::string& name, const std::vector<std::string>& permissions, int64_t user_id) {
    model::Role role;
    role.WorkspaceID = ws.ID;
    role.Name = name;
    role.Permissions = permissions;
    EXPECT_OK(st->Roles().Create(ctx, role, {}));
    model::Group group;
    group.WorkspaceID = ws.ID;
    group.Name = name;
    EXPECT_OK(st->Groups().Create(ctx, group, {}));
    EXPECT_OK(st->Groups().AssignRole(ctx, ws.ID, group.ID, role.ID));
    EXPECT_OK(st->Groups().AddMember(ctx, ws.ID, group.ID, user_id));
    return group;
  }
  void RunPending(const model::Artifact& app) { ASSERT_NO_FATAL_FAILURE(RunPendingOf(*apps, ctx, cfg.AppsDir, app)); }
  void OnRecords(const model::Artifact& app, const std::vector<std::string>& statements) {
    ASSERT_NO_FATAL_FAILURE(OnRecordsOf(*apps, ctx, app, statements));
  }
  void UseSmallApp(const std::string& root) { testutil::UseSmallApp(root); }

  model::Workspace ws;
  model::User owner;
  std::shared_ptr<testutil::RecordingHub> hub;
  AppsRuntime* apps = nullptr;
};

// This machine's MariaDB files laid out as the apps' MariaDB server takes
// them, by the script people use; the script's output when it failed.
struct PersonalBundle {
  kuv::testing::TempDir Dir{"kuv-bundle-"};
  std::optional<std::string> Failed;
  PersonalBundle() {
    supervise::Command cmd;
    cmd.Path = "/bin/bash";
    cmd.Args = {std::string(KUV_SOURCE_DIR) + "/scripts/personal-bundle", Dir.Path()};
    cmd.Env = supervise::BaseEnvironment();
    auto out = supervise::RunCollecting(base::Context::Background(), cmd, "");
    if (out.Err) Failed = out.Output;
  }
};

// The apps' MariaDB server, laid out from this machine's MariaDB files.
class AppsOnMariaDB : public AppsTest {
 protected:
  static void SetUpTestSuite() { bundle_ = new PersonalBundle(); }
  static void TearDownTestSuite() { delete bundle_; }
  void SetUp() override {
    AppsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(bundle_->Failed) << *bundle_->Failed;
    cfg.PersonalBundleDir = bundle_->Dir.Path();
  }

  static inline PersonalBundle* bundle_ = nullptr;
};

}  // namespace kuv::app::testutil
