// The API's app tests share one set-up: the whole route tree over an App
// with an apps folder on the real templates as they are put beside kuv, a
// workspace and an owner who may build apps, signed in.
#pragma once

#include <string>

#include "api/api_test_util.h"
#include "app/apps.h"
#include "apprunner/runner.h"
#include "testing/result.h"
#include "workshop/cage.h"

namespace kuv::api::testutil {

class AppsAPITest : public APITest {
 protected:
  void Configure() override {
    if (auto why = workshop::CageUnavailable(); !why.empty()) GTEST_SKIP() << why;
    cfg.AppsDir = dir + "/apps";
    cfg.AppTemplatesDir = KUV_APP_TEMPLATES;
    cfg.HTTPAddr = "127.0.0.1:18080";
  }
  void SetUp() override {
    APITest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NE(a->Apps, nullptr);
    ws = MakeWorkspace("apps");
    owner = MakeUser("ada@example.com", "pw-ada-1", {ws.ID});
    Grant(ws.ID, owner.ID, {"apps:build"});
    owner_token = SignIn("ada@example.com", "pw-ada-1").first;
  }
  void TearDown() override {
    if (a && a->Apps) a->Apps->Stop();
    APITest::TearDown();
  }
  // An app record of the owner alone, with no folder, database or processes.
  model::Artifact Record(const std::string& handle, bool build_only = false) {
    model::Artifact r;
    r.WorkspaceID = ws.ID;
    r.UserID = owner.ID;
    r.Handle = handle;
    r.Name = handle;
    r.Description = "Orders of the shop.";
    r.Brief = "A list of orders.";
    r.Database = "sqlite";
    r.Look = a->Apps->Catalog()->Looks.front().Key;
    r.BuildOnly = build_only;
    EXPECT_OK(st->Artifacts().Create(ctx, r));
    return r;
  }

  model::Workspace ws;
  model::User owner;
  std::string owner_token;
};

}  // namespace kuv::api::testutil
