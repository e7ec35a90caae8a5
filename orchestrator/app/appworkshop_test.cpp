// The app tools of a turn on a real app made from the templates: the
// conversation that builds it gets the app-building tools last and loses the
// computer's file-writing tools, other conversations get none, and the
// tools reach the app's files through its checked door.
#include "app/appworkshop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/apps_test_util.h"
#include "testing/result.h"
#include "tool/result.h"

namespace kuv::app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::vector<std::string> Names(const std::vector<tool::Schema>& schemas) {
  std::vector<std::string> names;
  for (const auto& s : schemas) names.push_back(s.Name);
  return names;
}

tool::Schema Named(std::string name) {
  tool::Schema s;
  s.Name = std::move(name);
  return s;
}

TEST(WithoutTools, TakesTheToolsOutEverywhereAndKeepsTheOrderOfTheRest) {
  tool::Loadout l;
  for (const char* n : {"read_file", "terminal", "web", "write_file", "find_files"}) {
    l.Schemas.push_back(Named(n));
    l.Handlers[n] = tool::Handler([](const base::Context&, const tool::Call&) { return tool::Success(nullptr); });
  }
  l.OnDemand = {Named("edit_file"), Named("crm_find")};
  WithoutTools(l, {"terminal", "write_file", "edit_file"});
  EXPECT_EQ(Names(l.Schemas), (std::vector<std::string>{"read_file", "web", "find_files"}));
  EXPECT_EQ(Names(l.OnDemand), std::vector<std::string>{"crm_find"});
  EXPECT_EQ(l.Handlers.size(), 3u);
  EXPECT_FALSE(l.Handlers.contains("terminal"));
}

class AppWorkshopTest : public AppsTest {};

TEST_F(AppWorkshopTest, OnlyTheConversationThatBuildsTheAppGetsItsToolsLast) {
  ASSERT_NO_FATAL_FAILURE(BuildApps());
  GroupWith("builders", {"apps:build"}, owner.ID);
  model::Artifact app = Made("Team notes");
  apps->Stop();
  ASSERT_TRUE(app.SessionID);

  auto resolved = a->Resolve(ctx, {.WorkspaceID = ws.ID, .UserID = owner.ID, .SessionID = *app.SessionID});
  ASSERT_OK(resolved);
  const auto& [profile, loadout] = *resolved;
  // The templates give a blueprint and a guide; no computer offers a browser.
  const std::vector<std::string> building = {
      "app_files",       "app_read_file", "app_write_file",       "app_edit_file",
      "app_delete_file", "app_run",       "app_change_structure", "app_logs",
      "app_overview",    "app_new_kind",  "app_kind_grid",        "app_guide",
      "app_call",        "app_icon"};
  auto names = Names(loadout.Schemas);
  ASSERT_GE(names.size(), building.size());
  EXPECT_EQ(std::vector<std::string>(names.end() - static_cast<std::ptrdiff_t>(building.size()), names.end()),
            building);
  for (const char* gone : {"terminal", "write_file", "edit_file"}) {
    EXPECT_FALSE(loadout.Schema(gone)) << gone;
    EXPECT_FALSE(loadout.Handlers.contains(gone)) << gone;
  }
  EXPECT_TRUE(loadout.Validators.contains("app_change_structure"));
  EXPECT_TRUE(loadout.Cards.contains("app_change_structure"));
  EXPECT_THAT(profile.SystemPrompt, HasSubstr("The app this conversation builds"));

  // The tools work on the app's own folder through its door.
  auto use = [&](const std::string& name, const std::string& args) {
    auto r = loadout.Handlers.at(name)(
        ctx, tool::Call{.WorkspaceID = ws.ID, .UserID = owner.ID, .Name = name, .Args = args});
    EXPECT_TRUE(r) << name;
    return r ? *r : tool::Result{};
  };
  auto broken = use("app_write_file", R"({"path":"server/internal/api/x.go","content":"package app\n"})");
  EXPECT_EQ(broken.Err, "bad_arguments");
  EXPECT_THAT(broken.Content, HasSubstr("topic_id app_write_file/rules."));
  EXPECT_FALSE(std::filesystem::exists(apps->Root() + "/" + app.Handle + "/server/internal/api/x.go"));
  auto kuv_file = use("app_write_file", R"({"path":"CONTRACT.md","content":"mine"})");
  EXPECT_EQ(kuv_file.Err, "bad_arguments");
  auto overview = base::Json::parse(use("app_overview", "").Content);
  EXPECT_TRUE(overview["kinds"].is_array());
  EXPECT_TRUE(overview["tools"].is_array());
  auto guide = base::Json::parse(use("app_guide", "").Content);
  EXPECT_FALSE(guide["topics"].empty());

  // Another conversation of the owner has no app-building tool.
  auto plain = a->Resolve(ctx, {.WorkspaceID = ws.ID, .UserID = owner.ID});
  ASSERT_OK(plain);
  for (const auto& name : building) EXPECT_FALSE(plain->second.Schema(name)) << name;
  EXPECT_THAT(plain->first.SystemPrompt, Not(HasSubstr("The app this conversation builds")));
}

}  // namespace
}  // namespace kuv::app
