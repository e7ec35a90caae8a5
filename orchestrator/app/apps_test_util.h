// The apps runtime of a test: an App with an apps folder on the real
// templates, a workspace and its owner, and a hub that records.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/app_test_util.h"
#include "app/apps.h"
#include "dbserver/dbserver.h"
#include "testing/result.h"
#include "workshop/cage.h"
#include "workshop/pending.h"
#include "workshop/project.h"

namespace kuv::app {

class AppsTest : public testutil::AppTest {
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
    ASSERT_NO_FATAL_FAILURE(Build());
    hub = std::make_shared<testutil::RecordingHub>();
    a->WS = hub;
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
    auto made = apps->Create(ctx, ws.ID, owner.ID, Request(name, std::move(database)));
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
  // Runs the app's pending migrations on its records, as its server would
  // at its start, and records them as applied.
  void RunPending(const model::Artifact& app) {
    const std::string root = cfg.AppsDir + "/" + app.Handle;
    auto pending = workshop::Pending(root);
    ASSERT_OK(pending);
    std::vector<std::string> statements;
    for (const auto& m : *pending) {
      for (auto& statement : workshop::SplitStatements(m.SQL)) statements.push_back(std::move(statement));
    }
    ASSERT_NO_FATAL_FAILURE(OnRecords(app, statements));
    ASSERT_OK(workshop::NoteApplied(root, root + "/server/migrations"));
  }
  // Runs statements on the app's own database, as its account.
  void OnRecords(const model::Artifact& app, const std::vector<std::string>& statements) {
    auto secrets = apps->OpenSecrets(app);
    ASSERT_OK(secrets);
    const std::string name = "app_" + app.Handle;
    dbserver::Server* server = apps->ServerFor(app.Database);
    ASSERT_OK(server->Ensure(ctx));
    auto handle = server->Open(name, name, secrets->DatabasePassword);
    ASSERT_OK(handle);
    for (const std::string& statement : statements) {
      auto done = (*handle)->Exec(ctx, statement);
      ASSERT_TRUE(done) << statement << ": " << done.error().Message();
    }
  }

  model::Workspace ws;
  model::User owner;
  std::shared_ptr<testutil::RecordingHub> hub;
  AppsRuntime* apps = nullptr;
};

}  // namespace kuv::app
