// The app tools of a turn on a real app made from the templates: the
// conversation that builds it gets the app-building tools last and loses the
// computer's file-writing tools, other conversations get none, and the
// tools reach the app's files through its checked door.
#include "app/appworkshop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/apps_test_fixture.h"
#include "testing/result.h"
#include "tool/result.h"
#include "workshop/actions.h"

namespace kuv::app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testutil::AppsTest;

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

// A browser that answers each step as told, echoing the address it opened.
struct Browser {
  std::vector<base::Json> steps;
  base::Json console = {{"messages", base::Json::array()}};
  base::Json network = {{"requests", base::Json::array()}};
  std::string fails;  // the action that fails, with the address in its words

  tool::Handler Handler() {
    return [this](const base::Context&, const tool::Call& call) -> base::Result<tool::Result> {
      base::Json args = base::Json::parse(call.Args);
      steps.push_back(args);
      const std::string action = args["action"];
      if (action == fails) return tool::Failed("could not reach " + steps.front()["url"].get<std::string>());
      if (action == "navigate") {
        return tool::Success({{"title", "Notes"}, {"snapshot", "link " + args["url"].get<std::string>()}});
      }
      if (action == "wait_for") return tool::Success({{"snapshot", nullptr}});
      if (action == "console_messages") return tool::Success(console);
      return tool::Success(network);
    };
  }
};

TEST(LookThrough, AnswersWhatFailedAndNeverThePass) {
  const std::string pass = "s3cretpass";
  const std::string url = "http://127.0.0.1:9/apps/notes/~" + pass + "/#/";
  const base::Context ctx = base::Context::Background();
  const tool::Call call{.UserID = 3, .DeviceID = "d1", .Name = "app_look", .Args = R"({"screen":"/"})"};

  Browser quiet;
  auto calm = LookThrough(ctx, quiet.Handler(), url, pass, "/", call);
  ASSERT_OK(calm);
  EXPECT_EQ(base::Json::parse(*calm),
            (base::Json{{"screen", "/"},
                        {"title", "Notes"},
                        {"snapshot", "link http://127.0.0.1:9/apps/notes/~\u2026/#/"},
                        {"errors", base::Json::array()},
                        {"failed", base::Json::array()},
                        {"note",
                         "Nothing went wrong loading it. The browser stays on this screen: the browser tool "
                         "can press and fill what the snapshot lists."}}));
  ASSERT_EQ(quiet.steps.size(), 4u);
  EXPECT_EQ(quiet.steps[0], (base::Json{{"action", "navigate"}, {"url", url}}));
  EXPECT_EQ(quiet.steps[1], (base::Json{{"action", "wait_for"}, {"time", 1}}));

  Browser broken;
  broken.console["messages"] = {{{"text", "boom at " + url}, {"level", "error"}}, {{"text", 7}}};
  broken.network["requests"] = {
      {{"method", "GET"}, {"url", "/apps/notes/~" + pass + "/api/notes"}, {"status", 404}, {"failed", nullptr}},
      {{"method", "GET"}, {"url", "/ok"}, {"status", 200}, {"failed", nullptr}},
      {{"method", "POST"}, {"url", "/gone"}, {"status", nullptr}, {"failed", "net::ERR_FAILED"}}};
  auto seen = LookThrough(ctx, broken.Handler(), url, pass, "/", call);
  ASSERT_OK(seen);
  EXPECT_EQ(seen->find(pass), std::string::npos) << *seen;
  auto answer = base::Json::parse(*seen);
  EXPECT_FALSE(answer.contains("note"));
  EXPECT_EQ(answer["errors"], (base::Json{"boom at http://127.0.0.1:9/apps/notes/~\u2026/#/"}));
  ASSERT_EQ(answer["failed"].size(), 2u);
  EXPECT_EQ(answer["failed"][0]["status"], 404);
  EXPECT_EQ(answer["failed"][1]["failed"], "net::ERR_FAILED");

  for (const char* step : {"navigate", "network_requests"}) {
    Browser failing;
    failing.fails = step;
    auto failed = LookThrough(ctx, failing.Handler(), url, pass, "/", call);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Message().find(pass), std::string::npos) << failed.error().Message();
    EXPECT_THAT(failed.error().Message(), HasSubstr("could not reach http://127.0.0.1:9/apps/notes/~\u2026/#/"));
  }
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
  ASSERT_TRUE(loadout.Schema("apps"));
  EXPECT_TRUE(loadout.Schema("apps")->Dispatches);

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
  auto listed = plain->second.Handlers.at("apps")(ctx, tool::Call{.Args = R"({"operation":"apps"})"});
  ASSERT_OK(listed);
  EXPECT_EQ(base::Json::parse(listed->Content)["apps"][0]["handle"], app.Handle);

  // The actions kept in the app's folder serve while it is not running; a
  // call of one before the app was published says so.
  ASSERT_OK(workshop::SaveActions(apps->Root() + "/" + app.Handle,
                                  {{"add", "Add a note", "Adds a note.", "", true, "Notes"},
                                   {std::string(64, 'x'), "Long", "Too long a name.", "", false, "Notes"}}));
  auto kept = a->Resolve(ctx, {.WorkspaceID = ws.ID, .UserID = owner.ID});
  ASSERT_OK(kept);
  const std::string add = "app_" + app.Handle + "__add";
  auto offered = kept->second.Schema(add);
  ASSERT_TRUE(offered);
  EXPECT_EQ(offered->Risk, "internal_write");
  EXPECT_FALSE(std::ranges::any_of(kept->second.Schemas, [&](const tool::Schema& s) { return s.Name == add; }));
  auto counted = kept->second.Handlers.at("apps")(ctx, tool::Call{.Args = R"({"operation":"apps"})"});
  ASSERT_OK(counted);
  EXPECT_EQ(base::Json::parse(counted->Content)["apps"][0]["actions"], 1);
  auto early = kept->second.Handlers.at(add)(ctx, tool::Call{.WorkspaceID = ws.ID, .UserID = owner.ID, .Args = "{}"});
  ASSERT_OK(early);
  EXPECT_EQ(base::Json::parse(early->Content)["error"],
            "the app has not been published yet: it can be used once its owner publishes a version");

  // A person without apps gets no app tool at all.
  model::User bob = MakeUser("bob@example.com", "pw", {ws.ID});
  auto bobs = a->Resolve(ctx, {.WorkspaceID = ws.ID, .UserID = bob.ID});
  ASSERT_OK(bobs);
  EXPECT_FALSE(bobs->second.Schema("apps"));
  EXPECT_FALSE(bobs->second.Handlers.contains("apps"));
  EXPECT_THAT(plain->first.SystemPrompt, Not(HasSubstr("The app this conversation builds")));
}

}  // namespace
}  // namespace kuv::app
