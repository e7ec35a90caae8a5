// The apps runtime of a test: an App with an apps folder on the real
// templates, a workspace and its owner, and a hub that records.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "app/app.h"
#include "app/app_test_util.h"
#include "app/apps.h"
#include "dbserver/dbserver.h"
#include "workshop/cage.h"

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

  model::Workspace ws;
  model::User owner;
  std::shared_ptr<testutil::RecordingHub> hub;
  AppsRuntime* apps = nullptr;
};

}  // namespace kuv::app
