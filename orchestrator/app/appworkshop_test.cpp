// The app tools of a turn on a real app made from the templates: the
// conversation that builds it gets the app-building tools last and loses the
// computer's file-writing tools, other conversations get none, and the
// tools reach the app's files through its checked door.
#include "app/appworkshop.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/approval.h"
#include "agent/turn.h"
#include "api/serve/serve.h"
#include "app/appdata.h"
#include "app/apprunning.h"
#include "app/apps_test_fixture.h"
#include "app/appstructure.h"
#include "app/conversations.h"
#include "app/inputs.h"
#include "app/seeding.h"
#include "app/vendors.h"
#include "apprunner/runner.h"
#include "dbserver/sqlite.h"
#include "run/manager.h"
#include "store/parks/parks.h"
#include "supervise/process.h"
#include "testing/eventually.h"
#include "testing/result.h"
#include "tool/result.h"
#include "tools/machine/machines.h"
#include "vendor_fixture.h"
#include "workshop/actions.h"

namespace kuv::app {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::AppsTest;

// The order of the schemas is kept, and so are repeats, so tests can check where a tool stands in
// the list as well as that it is there.
std::vector<std::string> Names(const std::vector<tool::Schema>& schemas) {
  std::vector<std::string> names;
  for (const auto& s : schemas) names.push_back(s.Name);
  return names;
}

// Fills in the name and leaves the rest at its defaults, which is enough where tools are picked by
// name.
tool::Schema Named(std::string name) {
  tool::Schema s;
  s.Name = std::move(name);
  return s;
}

// The three names to take out are spread over the loadout: terminal and write_file have a schema
// and a handler, while edit_file is among the on-demand schemas.
TEST(WithoutTools, TakesTheToolsOutEverywhereAndKeepsTheOrderOfTheRest) {
  tool::Loadout l;
  for (const char* n : {"read_file", "terminal", "web", "write_file", "find_files"}) {
    l.Schemas.push_back(Named(n));
    // This handler is not called here; its key in the map is what the test looks at.
    l.Handlers[n] = tool::Handler([](const base::Context&, const tool::Call&) { return tool::Success(nullptr); });
  }
  // Neither of these has a handler, so taking out edit_file also covers a name that the handler
  // map does not hold.
  l.OnDemand = {Named("edit_file"), Named("crm_find")};
  WithoutTools(l, {"terminal", "write_file", "edit_file"});
  EXPECT_EQ(Names(l.Schemas), (std::vector<std::string>{"read_file", "web", "find_files"}));
  EXPECT_EQ(Names(l.OnDemand), std::vector<std::string>{"crm_find"});
  // Five handlers less those of terminal and write_file leave three; edit_file had none to lose.
  EXPECT_EQ(l.Handlers.size(), 3u);
  EXPECT_FALSE(l.Handlers.contains("terminal"));
}

// A browser that answers each step as told, echoing the address it opened.
struct Browser {
  // The parsed arguments of each call, in the order they came. The first one is expected to be the
  // navigate step, since the failure text takes its address from there.
  std::vector<base::Json> steps;
  base::Json console = {{"messages", base::Json::array()}};
  base::Json network = {{"requests", base::Json::array()}};
  std::string fails;  // the action that fails, with the address in its words

  // The handler keeps a pointer to this object, so the Browser must stay alive and in place for as
  // long as the handler is used.
  tool::Handler Handler() {
    return [this](const base::Context&, const tool::Call& call) -> base::Result<tool::Result> {
      base::Json args = base::Json::parse(call.Args);
      // Recorded before the check for failure, so steps.front() exists even when the very first
      // step is the one that fails.
      steps.push_back(args);
      const std::string action = args["action"];
      // The later steps carry no url of their own. Taking it from the first step puts the pass
      // into the failure text whichever step fails.
      if (action == fails) return tool::Failed("could not reach " + steps.front()["url"].get<std::string>());
      if (action == "navigate") {
        // The address is echoed in the snapshot, so a successful answer holds the pass too until
        // LookThrough replaces it.
        return tool::Success({{"title", "Notes"}, {"snapshot", "link " + args["url"].get<std::string>()}});
      }
      // The null snapshot must not displace the one that navigate gave; the expected answer in the
      // test below still holds the link.
      if (action == "wait_for") return tool::Success({{"snapshot", nullptr}});
      if (action == "console_messages") return tool::Success(console);
      // Any other action is answered as the question for network requests, so a misspelt action
      // would not be noticed here but in the steps or the answer.
      return tool::Success(network);
    };
  }
};

// Three kinds of browser are tried: one where all goes well, one whose page reports errors and
// failed requests, and one where a step itself fails. The pass has to be gone from the outcome of
// each.
TEST(LookThrough, AnswersWhatFailedAndNeverThePass) {
  const std::string pass = "s3cretpass";
  const std::string url = "http://127.0.0.1:9/apps/notes/~" + pass + "/#/";
  const base::Context ctx = base::Context::Background();
  const tool::Call call{.UserID = 3, .DeviceID = "d1", .Name = "app_look", .Args = R"({"screen":"/"})"};

  Browser quiet;
  auto calm = LookThrough(ctx, quiet.Handler(), url, pass, "/", call);
  ASSERT_OK(calm);
  // The whole answer is compared, so an added field fails here as well. With nothing to report,
  // errors and failed are present as empty arrays, and the note is there.
  EXPECT_EQ(base::Json::parse(*calm),
            (base::Json{{"screen", "/"},
                        {"title", "Notes"},
                        {"snapshot", "link http://127.0.0.1:9/apps/notes/~\u2026/#/"},
                        {"errors", base::Json::array()},
                        {"failed", base::Json::array()},
                        {"note",
                         "Nothing went wrong loading it. The browser stays on this screen: the browser tool "
                         "can press and fill what the snapshot lists."}}));
  // Navigate, wait, then one read of the console and one of the network. The order of the two
  // reads is left open; the first two steps are checked below.
  ASSERT_EQ(quiet.steps.size(), 4u);
  EXPECT_EQ(quiet.steps[0], (base::Json{{"action", "navigate"}, {"url", url}}));
  EXPECT_EQ(quiet.steps[1], (base::Json{{"action", "wait_for"}, {"time", 1}}));

  Browser broken;
  // The second message has a number where its text should be. It is expected to be passed over
  // without failing the look, which leaves one error.
  broken.console["messages"] = {{{"text", "boom at " + url}, {"level", "error"}}, {{"text", 7}}};
  // The first request counts as failed by its status of 404 although its failure text is null, the
  // third by its failure text although it has no status. The 200 is left out, so two of the three
  // are reported.
  broken.network["requests"] = {
      {{"method", "GET"}, {"url", "/apps/notes/~" + pass + "/api/notes"}, {"status", 404}, {"failed", nullptr}},
      {{"method", "GET"}, {"url", "/ok"}, {"status", 200}, {"failed", nullptr}},
      {{"method", "POST"}, {"url", "/gone"}, {"status", nullptr}, {"failed", "net::ERR_FAILED"}}};
  auto seen = LookThrough(ctx, broken.Handler(), url, pass, "/", call);
  ASSERT_OK(seen);
  // The search runs over the encoded answer as a whole, so it covers the addresses of failed
  // requests as well as the error texts.
  EXPECT_EQ(seen->find(pass), std::string::npos) << *seen;
  auto answer = base::Json::parse(*seen);
  EXPECT_FALSE(answer.contains("note"));
  EXPECT_EQ(answer["errors"], (base::Json{"boom at http://127.0.0.1:9/apps/notes/~\u2026/#/"}));
  ASSERT_EQ(answer["failed"].size(), 2u);
  EXPECT_EQ(answer["failed"][0]["status"], 404);
  EXPECT_EQ(answer["failed"][1]["failed"], "net::ERR_FAILED");

  // One failure at the first step and one at a later step, after the page has already opened: both
  // must end the look with an error, not with a partial answer, and the error must still say what
  // could not be reached.
  for (const char* step : {"navigate", "network_requests"}) {
    Browser failing;
    failing.fails = step;
    auto failed = LookThrough(ctx, failing.Handler(), url, pass, "/", call);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Message().find(pass), std::string::npos) << failed.error().Message();
    EXPECT_THAT(failed.error().Message(), HasSubstr("could not reach http://127.0.0.1:9/apps/notes/~\u2026/#/"));
  }
}

// Adds nothing to AppsTest; it gives these tests a suite name of their own and AppTurnTest a class
// to build on.
class AppWorkshopTest : public AppsTest {};

// One app is looked at from four sides: its building conversation, another conversation of its
// owner, the same after actions were saved in its folder, and a person who has no apps.
TEST_F(AppWorkshopTest, OnlyTheConversationThatBuildsTheAppGetsItsToolsLast) {
  ASSERT_NO_FATAL_FAILURE(BuildApps());
  GroupWith("builders", {"apps:build"}, owner.ID);
  model::Artifact app = Made("Team notes");
  apps->Stop();
  // The session is optional and is dereferenced in the next call, so the test has to stop here
  // when the app came without a conversation.
  ASSERT_TRUE(app.SessionID);

  auto resolved = a->Inputs->Resolve(ctx, {.WorkspaceID = ws.ID, .UserID = owner.ID, .SessionID = *app.SessionID});
  ASSERT_OK(resolved);
  // Both names refer into resolved, which therefore has to outlive every use of them, the use
  // lambda below included.
  const auto& [profile, loadout] = *resolved;
  // The templates give a blueprint and a guide; no computer offers a browser.
  const std::vector<std::string> building = {
      "app_files",       "app_read_file", "app_write_file",       "app_edit_file",
      "app_delete_file", "app_run",       "app_change_structure", "app_logs",
      "app_overview",    "app_new_kind",  "app_kind_grid",        "app_guide",
      "app_call",        "app_icon"};
  auto names = Names(loadout.Schemas);
  // Without this check the iterator below could step back past the beginning: it starts 14 names
  // before the end.
  ASSERT_GE(names.size(), building.size());
  // Comparing the tail as a whole checks three things at once: that the tools are there, their
  // order, and that no other tool follows them.
  EXPECT_EQ(std::vector<std::string>(names.end() - static_cast<std::ptrdiff_t>(building.size()), names.end()),
            building);
  // The schema and the handler are checked apart, since a tool gone from the list could still have
  // a handler that answers its name.
  for (const char* gone : {"terminal", "write_file", "edit_file"}) {
    EXPECT_FALSE(loadout.Schema(gone)) << gone;
    EXPECT_FALSE(loadout.Handlers.contains(gone)) << gone;
  }
  // The validator and the card belong to the one tool here that may have to ask a person: the turn
  // tests below see it refuse an outdated change before asking, and ask with the words of the
  // trial.
  EXPECT_TRUE(loadout.Validators.contains("app_change_structure"));
  EXPECT_TRUE(loadout.Cards.contains("app_change_structure"));
  EXPECT_THAT(profile.SystemPrompt, HasSubstr("The app this conversation builds"));
  ASSERT_TRUE(loadout.Schema("apps"));
  // A call of a dispatching tool stands for a call of the tool it names; the turn tests below show
  // such a call recorded under that other name.
  EXPECT_TRUE(loadout.Schema("apps")->Dispatches);

  // The tools work on the app's own folder through its door.
  auto use = [&](const std::string& name, const std::string& args) {
    // A name without a handler makes at() throw, which ends the test at once.
    auto r = loadout.Handlers.at(name)(
        ctx, tool::Call{.WorkspaceID = ws.ID, .UserID = owner.ID, .Name = name, .Args = args});
    // A refusal by the tool does not trip this check: it arrives as a result with Err set, as the
    // two refused writes below show.
    EXPECT_TRUE(r) << name;
    return r ? *r : tool::Result{};
  };
  // The refused content must not reach the disk, which the check for the file below proves. The
  // answer also names the guide topic where the model can read the rule it broke.
  auto broken = use("app_write_file", R"({"path":"server/internal/api/x.go","content":"package app\n"})");
  EXPECT_EQ(broken.Err, "bad_arguments");
  EXPECT_THAT(broken.Content, HasSubstr("topic_id app_write_file/rules."));
  EXPECT_FALSE(std::filesystem::exists(apps->Root() + "/" + app.Handle + "/server/internal/api/x.go"));
  // The app's CONTRACT.md cannot be written through this tool, even from the conversation that
  // builds the app.
  auto kuv_file = use("app_write_file", R"({"path":"CONTRACT.md","content":"mine"})");
  EXPECT_EQ(kuv_file.Err, "bad_arguments");
  // Empty argument text is accepted as no arguments, here and for app_guide.
  auto overview = base::Json::parse(use("app_overview", "").Content);
  EXPECT_TRUE(overview["kinds"].is_array());
  EXPECT_TRUE(overview["tools"].is_array());
  auto guide = base::Json::parse(use("app_guide", "").Content);
  EXPECT_FALSE(guide["topics"].empty());

  // Another conversation of the owner has no app-building tool.
  auto plain = a->Inputs->Resolve(ctx, {.WorkspaceID = ws.ID, .UserID = owner.ID});
  ASSERT_OK(plain);
  for (const auto& name : building) EXPECT_FALSE(plain->second.Schema(name)) << name;
  // The call carries neither workspace nor user, yet the owner's app is listed: the handler goes
  // by the person the turn was resolved for.
  auto listed = plain->second.Handlers.at("apps")(ctx, tool::Call{.Args = R"({"operation":"apps"})"});
  ASSERT_OK(listed);
  EXPECT_EQ(base::Json::parse(listed->Content)["apps"][0]["handle"], app.Handle);

  // The actions kept in the app's folder serve while it is not running; a
  // call of one before the app was published says so.
  ASSERT_OK(workshop::SaveActions(apps->Root() + "/" + app.Handle,
                                  {{"add", "Add a note", "Adds a note.", "", true, "Notes"},
                                   {std::string(64, 'x'), "Long", "Too long a name.", "", false, "Notes"}}));
  // Resolved again because the earlier loadout was made before the actions were saved.
  auto kept = a->Inputs->Resolve(ctx, {.WorkspaceID = ws.ID, .UserID = owner.ID});
  ASSERT_OK(kept);
  // The tool name is app_, the handle, two underscores and the action's name, so for the handle
  // team_notes it is app_team_notes__add.
  const std::string add = "app_" + app.Handle + "__add";
  auto offered = kept->second.Schema(add);
  ASSERT_TRUE(offered);
  EXPECT_EQ(offered->Risk, "internal_write");
  // Schema() finds the action but the listed schemas lack it: it is on demand, reached by way of
  // the apps tool, and does not lengthen the list the model gets up front.
  EXPECT_FALSE(std::ranges::any_of(kept->second.Schemas, [&](const tool::Schema& s) { return s.Name == add; }));
  auto counted = kept->second.Handlers.at("apps")(ctx, tool::Call{.Args = R"({"operation":"apps"})"});
  ASSERT_OK(counted);
  // Two actions were saved and one is counted. The name of the other is 64 characters by itself
  // and longer still with its prefix, and the count follows what is offered, not what the folder
  // keeps.
  EXPECT_EQ(base::Json::parse(counted->Content)["apps"][0]["actions"], 1);
  // The call itself succeeds and the error is in its content, so the model can read the reason and
  // tell the person.
  auto early = kept->second.Handlers.at(add)(ctx, tool::Call{.WorkspaceID = ws.ID, .UserID = owner.ID, .Args = "{}"});
  ASSERT_OK(early);
  EXPECT_EQ(base::Json::parse(early->Content)["error"],
            "the app has not been published yet: it can be used once its owner publishes a version");

  // A person without apps gets no app tool at all.
  model::User bob = MakeUser("bob@example.com", "pw", {ws.ID});
  // The same workspace but another person, which shows that the tools go by the person's apps and
  // not by those of the workspace.
  auto bobs = a->Inputs->Resolve(ctx, {.WorkspaceID = ws.ID, .UserID = bob.ID});
  ASSERT_OK(bobs);
  for (const char* tool : {"apps", "app_data"}) {
    EXPECT_FALSE(bobs->second.Schema(tool)) << tool;
    EXPECT_FALSE(bobs->second.Handlers.contains(tool)) << tool;
  }
  // Belongs to the owner's other conversation: there the prompt must not speak of an app being
  // built, just as the tools are missing.
  EXPECT_THAT(plain->first.SystemPrompt, Not(HasSubstr("The app this conversation builds")));
}

// Each case gives the stored settings and the reach they must lead to. A policy that cannot be
// read closes the app to other conversations rather than opening it, while the building
// conversation is not held back by either setting.
TEST(AppDataReach, TheBuildingAppIsReachedWholeAndOthersAsTheirSettingsSay) {
  struct Case {
    std::string what;
    bool builds;
    // The two settings as they are stored with the app: the word for its access and the policy as
    // JSON text.
    std::string access, policy;
    std::optional<std::string> reached;  // the access; none: out of reach
    // The table rule expected in the reach; not looked at when the app is out of reach.
    std::string mode, tables;
  };
  // A denylist gets app_db_version added on a line of its own: "payments\n" and "payments" both
  // become "payments\napp_db_version", with no blank line between. An allowlist stays as it is,
  // since a table it does not name is already out. An empty access word counts as records, and an
  // absent table_mode as a denylist.
  const Case cases[] = {
      {"the building app, whatever it says", true, "none", "not json", "records", "denylist", "app_db_version"},
      {"no access", false, "none", "", std::nullopt, "", ""},
      {"a policy that cannot be read", false, "records", "{not json", std::nullopt, "", ""},
      {"a policy of the wrong shape", false, "records", R"({"tables":7})", std::nullopt, "", ""},
      {"read only, no policy", false, "read", "", "read", "denylist", "app_db_version"},
      {"an unknown word", false, "", "", "records", "denylist", "app_db_version"},
      {"a denylist", false, "records", R"({"table_mode":"denylist","tables":"payments\n"})", "records", "denylist",
       "payments\napp_db_version"},
      {"no rule", false, "records", R"({"tables":"payments"})", "records", "denylist", "payments\napp_db_version"},
      {"an allowlist", false, "records", R"({"table_mode":"allowlist","tables":"notes"})", "records", "allowlist",
       "notes"},
  };
  for (const auto& c : cases) {
    model::Artifact app;
    app.Handle = "crm";
    app.DataAccess = c.access;
    app.DataPolicy = c.policy;
    // Set in every case, so that the check of Calls below depends on builds alone.
    app.DataCallRoutines = true;
    auto reach = AppDataReach(app, c.builds);
    // Stops at a mismatch, because the lines after it read the reach whenever there is one and
    // compare it with an access that must then exist.
    ASSERT_EQ(reach.has_value(), c.reached.has_value()) << c.what;
    if (!reach) continue;
    EXPECT_EQ(reach->Access, *c.reached) << c.what;
    EXPECT_EQ(reach->Policy.TableMode, c.mode) << c.what;
    EXPECT_EQ(reach->Policy.Tables, c.tables) << c.what;
    // The building conversation gets no calls of stored routines even though the app's setting
    // allows them.
    EXPECT_EQ(reach->Calls, !c.builds) << c.what;
  }
}

// The configuration is compared whole for each engine, so a field too many is caught as well as a
// missing one.
TEST(AppQueryConfig, ReachesTheAppsOwnDatabaseAsItsOwnAccount) {
  model::Artifact app;
  app.Handle = "crm";
  // The field rule is left empty on purpose: the expected policy below has no entry for it, so
  // empty parts are dropped rather than written as empty strings.
  const AppReach reach{.Access = "read",
                       .Policy = {.TableMode = "denylist", .Tables = "app_db_version", .FieldMode = {}, .Fields = {}},
                       .Calls = true};
  const base::Json policy = {{"table_mode", "denylist"}, {"tables", "app_db_version"}};
  app.Database = "sqlite";
  // SQLite needs just the file. The port and the password are passed all the same and must not
  // show up in the result. The allowance is the string "true", not a JSON boolean.
  EXPECT_EQ(AppQueryConfig(app, 0, "pw", "/apps/.servers/sqlite/app_crm/app_crm.db", reach),
            (base::Json{{"driver", "sqlite"},
                        {"database", "/apps/.servers/sqlite/app_crm/app_crm.db"},
                        {"access", "read"},
                        {"policy", policy},
                        {"allow", {{"call_routines", "true"}}}}));
  // MariaDB goes by the mysql driver. For both servers the database and the account share one
  // name, app_ and the handle, which confines the connection to the app's own account.
  for (const auto& [engine, driver] : {std::pair{"mariadb", "mysql"}, std::pair{"postgres", "postgres"}}) {
    app.Database = engine;
    // With no rule and no calls, policy and allow are still present as empty objects. The file
    // path is empty because a server engine has no use for it.
    EXPECT_EQ(AppQueryConfig(app, 3307, "ab12", "", {.Access = "records", .Policy = {}, .Calls = false}),
              (base::Json{{"driver", driver},
                          {"host", "127.0.0.1"},
                          {"port", 3307},
                          {"database", "app_crm"},
                          {"username", "app_crm"},
                          {"password", "ab12"},
                          {"tls", {{"mode", "disable"}}},
                          {"access", "records"},
                          {"policy", base::Json::object()},
                          {"allow", base::Json::object()}}))
        << engine;
  }
  app.Database = "sqlite";
  // The name app_crm serves twice, as the folder under the server's root and as the file in it.
  EXPECT_EQ(AppDatabaseFile(dbserver::SQLiteServer("/apps/.servers/sqlite"), app),
            "/apps/.servers/sqlite/app_crm/app_crm.db");
}

// What app_data answered a call, as JSON.
base::Json Said(const tool::Loadout& loadout, const base::Context& ctx, const tool::Call& call) {
  // Every way a call can go comes back as one JSON value: a missing handler and an error as plain
  // strings, an answer as its parsed content. A failed comparison then prints the reason.
  auto handler = loadout.Handlers.find("app_data");
  if (handler == loadout.Handlers.end()) return "no app_data";
  auto r = handler->second(ctx, call);
  if (!r) return r.error().Message();
  // Parsed without exceptions, so content that is not JSON gives a discarded value and a failed
  // comparison instead of ending the test with a throw.
  base::Json said = base::Json::parse(r->Content, nullptr, false);
  // The kind of a refusal is kept beside the content in the result; it is put into the object so
  // that one value shows both. Other JSON values have no place for a key.
  if (!r->Err.empty() && said.is_object()) said["kind"] = r->Err;
  return said;
}

// The same two apps are used throughout while their access settings change. A turn's tools and
// prompt are resolved anew after each change to see what it does.
TEST_F(AppWorkshopTest, AppDataReachesEachAppAsFarAsItsSettingsAllow) {
  ASSERT_NO_FATAL_FAILURE(BuildApps());
  GroupWith("builders", {"apps:build"}, owner.ID);
  model::Artifact notes = Made("Team notes");
  model::Artifact shop = Made("Shop list");
  apps->Stop();
  // Both apps start with the same table and the same single row, so differences in the answers
  // below come from their settings.
  for (const auto* app : {&notes, &shop}) {
    ASSERT_NO_FATAL_FAILURE(RunPending(*app));
    ASSERT_NO_FATAL_FAILURE(OnRecords(*app, {"CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT NOT NULL)",
                                             "INSERT INTO notes (id, body) VALUES (1, 'first')"}));
  }
  // Read access, no policy, and calls of routines allowed; the prompt has to put all of this into
  // words further down.
  ASSERT_OK(st->Artifacts().SetDataAccess(ctx, shop.ID, "read", "", true));

  auto plain = a->Inputs->Resolve(ctx, {.WorkspaceID = ws.ID, .UserID = owner.ID});
  ASSERT_OK(plain);
  const tool::Loadout& l = plain->second;
  const auto schema = l.Schema("app_data");
  ASSERT_TRUE(schema);
  const base::Json input = base::Json::parse(schema->InputSchema);
  EXPECT_EQ(input["properties"]["app"]["enum"], (base::Json{"shop_list", "team_notes"}));
  // With two apps in reach the call must say which one it means. Compare the building conversation
  // below, where sql alone is required.
  EXPECT_EQ(input["required"], (base::Json{"app", "sql"}));
  // The pattern does not cross a line break, so the words about the records must stand on the line
  // of the app they belong to.
  EXPECT_THAT(plain->first.SystemPrompt,
              ContainsRegex("shop_list: Shop list[^\n]* Its records: read only. Its stored procedures and functions "
                            "may be called."));
  EXPECT_THAT(plain->first.SystemPrompt, ContainsRegex("team_notes: Team notes[^\n]* Its records: read and change."));

  auto call = [&](const tool::Loadout& in, const std::string& args) {
    return Said(in, ctx, tool::Call{.WorkspaceID = ws.ID, .UserID = owner.ID, .Name = "app_data", .Args = args});
  };
  // Leaving out the app does not fall back on one of them: the answer names the choices, and where
  // to read how it is done.
  EXPECT_EQ(call(l, R"({"sql":"SELECT 1"})")["error"],
            "name the app in app: one of shop_list, team_notes How to do it: tool_guide with topic_id "
            "app_data/overview.");
  // The raw string needs the delimiter j because the statement itself holds a closing parenthesis
  // followed by a quote, which would end a plain one. The parameters fill the question marks in
  // order: 2 is the id and "x" the body.
  auto added = call(l, R"j({"app":"team_notes","sql":"INSERT INTO notes (id, body) VALUES (?, ?)","params":[2,"x"]})j");
  EXPECT_EQ(added["rows_affected"], 1) << added;
  // Ids 1 and 2 are both above 0, so the row made during the set-up and the one just added come
  // back, each as an array of its columns.
  auto read = call(l, R"({"app":"team_notes","sql":"SELECT body FROM notes WHERE id > ? ORDER BY id","params":[0]})");
  EXPECT_EQ(read["rows"], (base::Json{{"first"}, {"x"}})) << read;
  // How the app keeps its records is never reached from here.
  for (const char* sql : {"SELECT name FROM app_db_version", "CREATE TABLE more (id INTEGER)"}) {
    // The doubled braces come out of the formatting as single ones, and the pair in the middle
    // takes the statement. That works because neither statement holds a double quote, which would
    // break the JSON.
    auto refused = call(l, fmt::format(R"({{"app":"team_notes","sql":"{}"}})", sql));
    EXPECT_EQ(refused["kind"], "bad_arguments") << sql << ": " << refused;
  }
  auto structure = call(l, R"j({"app":"team_notes","sql":"CREATE TABLE more (id INTEGER)"})j");
  EXPECT_THAT(structure["error"].get<std::string>(), HasSubstr("changes records, never how they are kept"));
  // Deleting rows is a change of records and not of structure, so it is the app's read access that
  // refuses it, with words of its own.
  auto read_only = call(l, R"({"app":"shop_list","sql":"DELETE FROM notes"})");
  EXPECT_THAT(read_only["error"].get<std::string>(), HasSubstr("this tool is read-only")) << read_only;
  // Reading is still allowed, and the count of 1 shows that the refused delete took nothing away.
  EXPECT_EQ(call(l, R"({"app":"shop_list","sql":"SELECT COUNT(*) FROM notes"})")["rows"], (base::Json{{1}}));

  // An app of no access is not offered; in its own building conversation
  // its records are reached whole, without naming it.
  ASSERT_OK(st->Artifacts().SetDataAccess(ctx, notes.ID, "none", "", false));
  auto after = a->Inputs->Resolve(ctx, {.WorkspaceID = ws.ID, .UserID = owner.ID});
  ASSERT_OK(after);
  EXPECT_EQ(base::Json::parse(after->second.Schema("app_data")->InputSchema)["properties"]["app"]["enum"],
            base::Json{"shop_list"});
  // An app out of reach stays in the prompt, so the model can still speak of it and knows why it
  // cannot read its records.
  EXPECT_THAT(after->first.SystemPrompt, ContainsRegex("team_notes: Team notes[^\n]* Its records: out of reach."));
  // The handler checks the app again: leaving it out of the schema's choices would not stop a
  // model that names it anyway.
  EXPECT_EQ(call(after->second, R"({"app":"team_notes","sql":"SELECT 1"})")["kind"], "bad_arguments");
  // The app's access is none at this point, so it is the conversation that opens the records and
  // not the setting.
  auto building = a->Inputs->Resolve(ctx, {.WorkspaceID = ws.ID, .UserID = owner.ID, .SessionID = *notes.SessionID});
  ASSERT_OK(building);
  // Here the app is settled by the conversation, and naming it is no longer required.
  EXPECT_EQ(base::Json::parse(building->second.Schema("app_data")->InputSchema)["required"], base::Json{"sql"});
  EXPECT_EQ(
      call(building->second, R"({"sql":"UPDATE notes SET body = ? WHERE id = 1","params":["new"]})")["rows_affected"],
      1);

  ASSERT_OK(st->Artifacts().SetDataAccess(ctx, shop.ID, "none", "", false));
  auto none = a->Inputs->Resolve(ctx, {.WorkspaceID = ws.ID, .UserID = owner.ID});
  ASSERT_OK(none);
  // With no app in reach the tool is gone altogether, rather than offered with an empty list of
  // choices.
  EXPECT_FALSE(none->second.Schema("app_data"));
  EXPECT_FALSE(none->second.Handlers.contains("app_data"));
}

// The first node on the search path; empty when there is none.
std::string NodeProgram() {
  // An unset PATH is a null pointer, from which a string_view must not be made; it is treated like
  // an empty one and gives no program.
  const char* path = std::getenv("PATH");
  std::string_view rest = path == nullptr ? "" : path;
  // Takes one folder per round: "/usr/bin:/bin" tries /usr/bin/node, then /bin/node. The last
  // entry has no colon, so the rest becomes empty and the loop ends.
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / "node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
  }
  return "";
}

// The screens of the app that app_look opens: a page whose script names
// the screen it was opened at in its title, and that asks for a script
// that is not there.
constexpr std::string_view kLookedAtScreens = R"(const http = require('http');
const base = process.env.APP_SCREENS_BASE;
http.createServer((req, res) => {
  if (req.url === base + 'screen.js') {
    res.writeHead(200, {'Content-Type': 'text/javascript'});
    res.end('document.title = "Notes " + location.hash;');
    return;
  }
  if (!req.url.startsWith(base) || req.url.includes('missing')) {
    res.writeHead(404);
    res.end('not here');
    return;
  }
  res.writeHead(200, {'Content-Type': 'text/html'});
  res.end('<!doctype html><title>Notes</title><h1>Notes</h1>' +
          '<script src="screen.js"></script><script src="missing.js"></script>');
}).listen(Number(process.env.APP_SCREENS_PORT), '127.0.0.1');
)";

// Whole turns on the vendor fixture's model that calls what the person's
// words name.
class AppTurnTest : public AppWorkshopTest {
 protected:
  void SetUp() override {
    AppWorkshopTest::SetUp();
    // A skip or a fatal failure in the base class returns from its SetUp alone, so it has to be
    // asked for here before building on what may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    // A port of its own, where a person's browser opens the app's door.
    auto port = apprunner::FreePort(0);
    ASSERT_OK(port);
    // Set before the apps are built. The browser test later reads the port back through MainPort
    // and has its browser sign in there.
    cfg.HTTPAddr = fmt::format("127.0.0.1:{}", *port);
    ASSERT_NO_FATAL_FAILURE(BuildApps());
    GroupWith("builders", {"apps:build"}, owner.ID);
    // The tool rows made here are the ones the approval test lists and changes.
    ASSERT_OK(a->Seeds->SyncTools(ctx, ws.ID));
    ASSERT_OK(a->Seeds->SeedPersonalGateway(ctx, ws.ID));
    model::AIVendor v;
    v.WorkspaceID = ws.ID;
    v.VendorKey = "anthropic";
    v.Name = "Fixture";
    // The address of the fixture's own server, so the model requests of these turns go there and
    // can be read back from it.
    v.BaseURL = server.BaseURL();
    v.Credentials = a->AI->SealCredentials("sk-fixture").value();
    v.Status = "active";
    ASSERT_OK(st->Vendors().Create(ctx, v, {owner.ID, "Ada"}));
    model::AIModel m;
    m.WorkspaceID = ws.ID;
    // Creating the vendor has filled in its id, so the vendor has to come before its model.
    m.VendorID = v.ID;
    m.ModelKey = "claude-call";
    m.Type = "chat";
    m.ContextWindow = 200000;
    m.Status = "active";
    ASSERT_OK(st->AIModels().Create(ctx, m, {owner.ID, "Ada"}));
    model_id = m.ID;
  }

  int64_t NewChat() {
    // A chat of no app, in contrast to app.SessionID, the conversation that builds one. The id is
    // filled in when the session is created.
    model::AgentSession chat;
    chat.WorkspaceID = ws.ID;
    chat.UserID = owner.ID;
    chat.Channel = "chat";
    EXPECT_OK(st->Agent().CreateSession(ctx, chat));
    return chat.ID;
  }

  // A turn of the owner in the chat in which the model calls the tool with
  // the arguments (a resumed turn goes on from the call it resumes); the
  // run once it has stopped.
  std::shared_ptr<run::Run> Turn(int64_t chat, const base::Json& called, std::optional<agent::Resume> resume = {}) {
    // Resolved for every turn, so a change of settings, actions or linked computer made between
    // two turns is seen by the next.
    auto resolved =
        a->Inputs->Resolve(ctx, {.WorkspaceID = ws.ID, .UserID = owner.ID, .DeviceID = device, .SessionID = chat});
    EXPECT_OK(resolved);
    if (!resolved) return nullptr;
    agent::Turn t;
    t.WorkspaceID = ws.ID;
    t.UserID = owner.ID;
    t.SessionID = chat;
    // Moves the loadout out of resolved, which must not be asked for its tools after this line.
    Conversations::Apply(t, resolved->first, std::move(resolved->second));
    t.DeviceID = device;
    t.ModelID = model_id;
    // A resumed turn gets no prompt, so callers that resume pass an empty value for the call.
    if (resume) {
      t.Resume = std::move(*resume);
    } else {
      t.Prompt = called.dump();
    }
    auto started = a->Runs->Start(ctx, t);
    EXPECT_OK(started);
    // Starting returns before the turn has ended. Waiting until no run is live lets callers read a
    // finished transcript; since it counts all live runs, the tests have to make their turns one
    // after another.
    EXPECT_TRUE(kuv::testing::Eventually([&] { return a->Runs->Live() == 0; }, std::chrono::seconds(60)));
    return started ? *started : nullptr;
  }

  // The chat's tool calls, in order.
  std::vector<model::ToolCall> CallsOf(int64_t chat) {
    std::vector<model::ToolCall> calls;
    auto steps = st->Agent().Transcript(ctx, chat);
    EXPECT_OK(steps);
    if (!steps) return calls;
    // A step may hold several tool calls; they are joined in the order of the steps and then of
    // the calls within each.
    for (const auto& step : *steps) calls.insert(calls.end(), step.ToolCalls.begin(), step.ToolCalls.end());
    return calls;
  }

  vendorfixture::Server server;
  int64_t model_id = 0;
  std::string device;  // the person's linked computer in the turns; none when empty
};

// Going through the apps tool must not be a way round a tool's approval: the rule of the named
// tool counts, and the call is recorded as that tool's.
TEST_F(AppTurnTest, AnAppsCallRunsTheToolItNamesUnderTheTurnsOwnApprovalRules) {
  model::Artifact app = Made("Team notes");
  apps->Stop();
  ASSERT_OK(workshop::SaveActions(apps->Root() + "/" + app.Handle,
                                  {{"add", "Add a note", "Adds a note.", "", true, "Notes"}}));
  // The clock asks a person first in this workspace.
  auto rows = st->Tools().List(ctx, ws.ID);
  ASSERT_OK(rows);
  // Each row is a copy, so the change takes effect through Update. It has to be stored before the
  // turns below, which resolve their tools when they start.
  for (auto row : *rows) {
    if (row.Name != "current_time") continue;
    row.RequiresApproval = true;
    ASSERT_OK(st->Tools().Update(ctx, row, {}));
  }

  const int64_t chat = NewChat();
  Turn(chat, {{"name", "apps"},
              {"arguments", {{"operation", "call"}, {"tool", "current_time"}, {"arguments", base::Json::object()}}}});
  auto asked = CallsOf(chat);
  ASSERT_EQ(asked.size(), 1u);
  // The transcript names the tool that was meant, not apps, and the card a person would see does
  // the same.
  EXPECT_EQ(asked[0].ToolName, "current_time");
  EXPECT_EQ(asked[0].Status, "approval_required");
  auto cards = store::parks::Of(*st).OpenParks(ctx, chat);
  ASSERT_OK(cards);
  ASSERT_EQ(cards->size(), 1u);
  EXPECT_EQ(cards->front().ToolName, "current_time");
  EXPECT_EQ(st->Agent().GetSession(ctx, ws.ID, chat)->Status, "waiting_approval");

  // An action is one of the turn's tools on demand: the call reaches its
  // handler, never the apps tool's own.
  const std::string add = "app_" + app.Handle + "__add";
  // A chat of its own, because the first one is still waiting for an answer to its card.
  const int64_t other = NewChat();
  Turn(other,
       {{"name", "apps"}, {"arguments", {{"operation", "call"}, {"tool", add}, {"arguments", {{"body", "x"}}}}}});
  auto acted = CallsOf(other);
  ASSERT_EQ(acted.size(), 1u);
  EXPECT_EQ(acted[0].ToolName, add);
  // The handler gets just the inner arguments; the operation and the tool name have been taken
  // off.
  EXPECT_EQ(acted[0].Args, R"({"body":"x"})");
  EXPECT_THAT(std::string(acted[0].Result), HasSubstr("the app has not been published yet"));
  EXPECT_THAT(std::string(acted[0].Result), Not(HasSubstr("cannot run an action by itself")));
}

// Follows one change through its whole course: app_run tries it, app_change_structure asks, the
// approval makes it. A second change, edited after its trial, must then be refused without asking.
TEST_F(AppTurnTest, ARiskyChangeOfKeptRecordsIsAskedOnItsTrialsCardAndRunsOnceApproved) {
  model::Artifact app = Made("Team notes");
  apps->Stop();
  const std::string root = cfg.AppsDir + "/" + app.Handle;
  ASSERT_NO_FATAL_FAILURE(UseSmallApp(root));
  ASSERT_NO_FATAL_FAILURE(RunPending(app));
  // Stops the app on every way out of the test, a failed assertion included, because the turns
  // below leave it running.
  struct Stopping {
    AppsRuntime* apps;
    int64_t id;
    ~Stopping() { apps->Running().StopApp(id, true); }
  } stopping{apps, app.ID};
  // A row that the next migration would take away, which is what puts kept records at stake.
  ASSERT_NO_FATAL_FAILURE(OnRecords(app, {"INSERT INTO notes (body) VALUES ('one')"}));
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before the turn reads it.
  std::ofstream(root + "/server/migrations/0003_gone.sql") << "DROP TABLE notes;\n";
  // The app-building tools exist only in this conversation; a new chat would have no app_run.
  const int64_t chat = *app.SessionID;

  Turn(chat, {{"name", "app_run"}, {"arguments", base::Json::object()}});
  auto tried = apps->Structure().TriedChange(app.ID);
  ASSERT_TRUE(tried);
  EXPECT_TRUE(tried->Risky);
  ASSERT_FALSE(CallsOf(chat).empty());
  // The name of the change must be in the answer of app_run, because app_change_structure has to
  // be called with it.
  EXPECT_THAT(CallsOf(chat).back().Result, HasSubstr(tried->Change));

  // Asked: the card is the trial's.
  auto asking = Turn(chat, {{"name", "app_change_structure"}, {"arguments", {{"change", tried->Change}}}});
  ASSERT_NE(asking, nullptr);
  std::optional<base::Json> card;
  // Not every frame has a message, and if there were several requests for confirmation the last
  // would be kept.
  for (const auto& f : asking->Frames()) {
    if (f.Type == "confirm_request" && f.Message) card = *f.Message;
  }
  ASSERT_TRUE(card);
  EXPECT_EQ((*card)["title"], tried->Title) << *card;
  // The prompt is compared in its encoded form, since quotes or line breaks in it are escaped
  // inside the dumped card.
  EXPECT_THAT(card->dump(), HasSubstr(base::Json(tried->Prompt).dump())) << *card;
  auto parks = store::parks::Of(*st).OpenParks(ctx, chat);
  ASSERT_OK(parks);
  ASSERT_EQ(parks->size(), 1u);
  EXPECT_EQ(parks->front().ToolName, "app_change_structure");
  // Asks the database itself, not the runtime's record of it, whether the table is still there.
  auto shape = apps->ServerFor("sqlite")->Shape(ctx, "app_" + app.Handle);
  ASSERT_OK(shape);
  EXPECT_TRUE(shape->contains("notes")) << "nothing changed before the approval";

  // Approved: made, and the app runs with it.
  const std::string token = (*card)["token"];
  // The park is looked up by the hash of the card's token. The claimed park and the token itself
  // both go into the resumed turn.
  auto claimed = store::parks::Of(*st).ClaimPark(ctx, agent::HashToken(token), "approved", ws.ID, owner.ID);
  ASSERT_OK(claimed);
  Turn(chat, {}, agent::Resume{*claimed, true, token});
  const model::ToolCall made = CallsOf(chat).back();
  EXPECT_EQ(made.ToolName, "app_change_structure");
  EXPECT_EQ(made.Status, "completed") << made.Result;
  EXPECT_EQ(base::Json::parse(made.Result, nullptr, false)["running"], true) << made.Result;
  EXPECT_EQ(apps->Running().DevState(app.ID).Status, apprunner::kRunning);
  // Had the migration not been recorded, it would still be pending and the next app_run would take
  // it up again.
  auto left = workshop::Pending(root);
  ASSERT_OK(left);
  EXPECT_TRUE(left->empty()) << "the change is not recorded as made";

  // A migration edited after app_run named its change is refused at the
  // check, and nobody is asked.
  std::ofstream(root + "/server/migrations/0004_again.sql") << "DROP TABLE notes;\n";
  Turn(chat, {{"name", "app_run"}, {"arguments", base::Json::object()}});
  auto second = apps->Structure().TriedChange(app.ID);
  ASSERT_TRUE(second);
  // The second trial must give a name of its own; otherwise the approved change could be confused
  // with this one.
  ASSERT_NE(second->Change, tried->Change);
  // Written over after the trial, so the name the model holds stands for contents that are no
  // longer in the folder.
  std::ofstream(root + "/server/migrations/0004_again.sql", std::ios::trunc) << "DROP TABLE notes;\nSELECT 1;\n";
  Turn(chat, {{"name", "app_change_structure"}, {"arguments", {{"change", second->Change}}}});
  const model::ToolCall refused = CallsOf(chat).back();
  EXPECT_EQ(refused.ToolName, "app_change_structure");
  EXPECT_NE(refused.Status, "approval_required");
  EXPECT_THAT(refused.Result, HasSubstr("are not the ones that change named any more"));
  parks = store::parks::Of(*st).OpenParks(ctx, chat);
  ASSERT_OK(parks);
  // The first card was claimed by the approval and the refused call made none, so nothing is left
  // open.
  EXPECT_TRUE(parks->empty());
}

// Runs the real chain: the app's screens, the server with its door, and a browser program linked
// as the owner's computer. Parts of the chain run in processes or threads of their own, so the
// order of starting and stopping matters.
TEST_F(AppTurnTest, LookOpensTheScreenInThePersonsBrowserAndNeverShowsThePass) {
  const std::string node = NodeProgram();
  const std::string peers = std::string(KUV_SOURCE_DIR) + "/tests/e2e";
  if (node.empty() || !std::filesystem::exists(peers + "/node_modules/playwright-core/package.json")) {
    // Under CI a missing browser set-up is a failure, so the test cannot drop out there unnoticed;
    // elsewhere it is skipped.
    if (std::getenv("CI") != nullptr) FAIL() << "node or the e2e peers are not installed under CI";
    GTEST_SKIP() << "node or the e2e peers (npm ci in tests/e2e) are not installed";
  }
  const int port = apps->MainPort();
  ASSERT_GT(port, 0);
  model::Artifact app = Made("Team notes");
  apps->Stop();
  const std::string root = cfg.AppsDir + "/" + app.Handle;
  ASSERT_NO_FATAL_FAILURE(UseSmallApp(root));
  // Replaces the screens of the small app and has to come before DevelopApp, which starts them.
  std::ofstream(root + "/web/dev.js", std::ios::trunc) << kLookedAtScreens;
  apprunner::UpResult up = apps->Running().DevelopApp(ctx, app);
  ASSERT_FALSE(up.Err) << up.Err->Message() << apprunner::BuildLog(root, 30);
  ASSERT_TRUE(up.State.Screens);
  const std::string base = up.State.Screens->Base;
  // Cuts out what lies between the tilde and the final slash. For "/a/~abc/" the tilde is at 3 and
  // the size is 8, so it takes 8 - 3 - 2 = 3 characters from position 4: "abc".
  const std::string pass = base.substr(base.find('~') + 1, base.size() - base.find('~') - 2);
  // Long enough that a match in the searches below is no accident, and a check that the cut above
  // found the right part.
  ASSERT_GE(pass.size(), 16u) << base;

  // The pair is the context the server runs under and the function that cancels it.
  auto served = base::WithCancel(base::Context::Background());
  std::thread serving([&] { (void)api::serve::Serve(served.first, *a); });
  std::unique_ptr<supervise::Program> peer;
  // On every way out: the browser, the app and the server stop.
  struct Ending {
    // Declared after the thread and the peer, so it runs before they are destroyed. A thread still
    // joinable at its destruction would end the whole test program.
    std::function<void()> end;
    ~Ending() { end(); }
  } ending{[&] {
    if (peer) {
      (void)peer->Stop();
      (void)peer->Wait();
    }
    apps->Running().StopApp(app.ID, true);
    // Cancelling has to come before the join: the server runs until its context ends, and the join
    // would otherwise wait for it without end.
    served.second();
    serving.join();
  }};
  const std::string log = dir + "/browser.log";
  const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The device name here must match the one waited for and resolved below. HOME lies in the test's
  // own folder, so the browser program does not use that of the person running the tests.
  supervise::Command cmd{.Path = node,
                         .Args = {peers + "/peers/browser_computer.mjs"},
                         .Env = {fmt::format("KUV_URL=http://127.0.0.1:{}", port), "KUV_EMAIL=ada@example.com",
                                 "KUV_PASSWORD=pw", "KUV_DEVICE=laptop", "HOME=" + dir},
                         .Stderr = err};
  // The child has its own copy of the log's descriptor once it is started, so the test closes its
  // own whether or not the start succeeded.
  auto started = supervise::Start(cmd);
  ::close(err);
  ASSERT_OK(started);
  peer = std::move(*started);
  auto read_log = [&] {
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // The browser program links itself some time after it starts. Resolving sooner could give a
  // loadout without app_look, because that tool depends on a computer that offers a browser.
  EXPECT_TRUE(kuv::testing::Eventually(
      [&] { return tools::machine::Speaks(a->Computers.get(), owner.ID, "laptop", "browser"); },
      std::chrono::seconds(20)))
      << read_log();

  auto resolved = a->Inputs->Resolve(
      ctx, {.WorkspaceID = ws.ID, .UserID = owner.ID, .DeviceID = "laptop", .SessionID = *app.SessionID});
  ASSERT_OK(resolved);
  ASSERT_EQ(resolved->second.Schemas.back().Name, "app_look");

  // In a turn of the building conversation. What is stored, what the turn
  // streamed and what the model is sent never hold the pass.
  device = "laptop";
  // The blanks around the slash are deliberate; the answer and the event below hold the bare "/".
  auto run = Turn(*app.SessionID, {{"name", "app_look"}, {"arguments", {{"screen", " / "}}}});
  ASSERT_NE(run, nullptr);
  auto steps = st->Agent().Transcript(ctx, *app.SessionID);
  ASSERT_OK(steps);
  std::optional<model::ToolCall> looked;
  for (const auto& step : *steps) {
    EXPECT_EQ(step.Text.find(pass), std::string::npos) << step.Text;
    for (const auto& c : step.ToolCalls) {
      if (c.ToolName == "app_look") looked = c;
      EXPECT_EQ(c.Args.find(pass), std::string::npos) << c.Args;
      EXPECT_EQ(c.Result.find(pass), std::string::npos) << c.Result;
    }
  }
  for (const auto& f : run->Frames()) {
    const std::string streamed = f.Message ? f.Message->dump() : "";
    EXPECT_EQ(streamed.find(pass), std::string::npos) << streamed;
  }
  // The bodies the fixture received are what the model was sent, so this covers the prompt and the
  // tool results passed back to it.
  for (const auto& sent : server.Requests()) EXPECT_EQ(sent.Body.find(pass), std::string::npos);

  ASSERT_TRUE(looked);
  EXPECT_EQ(looked->Status, "completed") << looked->Result << read_log();
  const base::Json answer = base::Json::parse(looked->Result, nullptr, false);
  EXPECT_EQ(answer["screen"], "/");
  // The page itself is titled "Notes"; its script adds the hash. The title therefore shows that
  // the script was loaded through the door and that the browser opened the screen asked for.
  EXPECT_EQ(answer["title"], "Notes #/");
  // The page asks for two scripts. screen.js is served and missing.js gets a 404, so exactly one
  // failure is expected.
  ASSERT_EQ(answer["failed"].size(), 1u) << answer;
  EXPECT_EQ(answer["failed"][0]["status"], 404);
  EXPECT_EQ(answer["failed"][0]["url"],
            fmt::format("http://127.0.0.1:{}/apps/{}/~\u2026/missing.js", port, app.Handle));
  EXPECT_FALSE(answer.contains("note"));
  auto screens = hub->OfType("app");
  ASSERT_FALSE(screens.empty());
  // The event names the app by its UID and gives the trimmed screen, not the address, so it holds
  // no pass.
  EXPECT_EQ(screens.back().Value["payload"], (base::Json{{"id", app.UID}, {"screen", "/"}}));
}

// Every engine the apps keep their records on: the apps' MariaDB server
// and this machine's PostgreSQL installation, besides SQLite.
class AppDataOnEveryEngine : public testutil::AppsOnMariaDB {
 protected:
  void SetUp() override {
    AppsOnMariaDB::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::error_code ec;
    // With the error code given, a missing folder makes an empty walk instead of a throw, and the
    // assertion below reports it. If several installations have initdb, the last one visited is
    // used.
    for (const auto& d : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
      if (std::filesystem::exists(d.path() / "bin" / "initdb")) cfg.PostgresBundleDir = d.path().string();
    }
    ASSERT_FALSE(cfg.PostgresBundleDir.empty()) << "no PostgreSQL installation under /usr/lib/postgresql";
    // PostgreSQL runs as nobody when the tests run as root.
    ::chmod(dir.c_str(), 0711);
  }
};

// The same steps run on each engine: add a row, read it back, and be refused the table that
// records the app's version.
TEST_F(AppDataOnEveryEngine, ReadsAndChangesRecordsWithTheEnginesOwnPlaceholders) {
  ASSERT_NO_FATAL_FAILURE(BuildApps());
  GroupWith("builders", {"apps:build"}, owner.ID);
  // The key chooses the engine when the app is made, and the label is how the tool's description
  // names it. The statements differ because PostgreSQL numbers its placeholders.
  struct Engine {
    std::string key, label, insert, select;
    model::Artifact app;
  };
  std::vector<Engine> engines = {
      {"sqlite", "SQLite", "INSERT INTO notes (id, body) VALUES (?, ?)", "SELECT body FROM notes WHERE id = ?", {}},
      {"mariadb", "MariaDB", "INSERT INTO notes (id, body) VALUES (?, ?)", "SELECT body FROM notes WHERE id = ?", {}},
      {"postgres",
       "PostgreSQL",
       "INSERT INTO notes (id, body) VALUES ($1, $2)",
       "SELECT body FROM notes WHERE id = $1",
       {}},
  };
  for (auto& e : engines) e.app = Made(fmt::format("Notes on {}", e.label), e.key);
  apps->Stop();
  for (auto& e : engines) {
    ASSERT_FALSE(e.app.Handle.empty()) << e.key;
    ASSERT_NO_FATAL_FAILURE(RunPending(e.app));
    ASSERT_NO_FATAL_FAILURE(OnRecords(e.app, {"CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT NOT NULL)"}));
  }
  // One resolve serves all three apps: a single app_data tool reaches each through its own engine.
  auto resolved = a->Inputs->Resolve(ctx, {.WorkspaceID = ws.ID, .UserID = owner.ID});
  ASSERT_OK(resolved);
  const auto schema = resolved->second.Schema("app_data");
  ASSERT_TRUE(schema);
  // The engine stands in brackets after the app's title, which lets the model choose the right
  // placeholders before it writes a statement.
  const std::string which = base::Json::parse(schema->InputSchema)["properties"]["app"]["description"];
  for (const auto& e : engines) {
    SCOPED_TRACE(e.key);
    EXPECT_THAT(which, HasSubstr(fmt::format("{}: Notes on {} ({})", e.app.Handle, e.label, e.label)));
    auto call = [&](const std::string& sql, const base::Json& params) {
      base::Json args = {{"app", e.app.Handle}, {"sql", sql}, {"params", params}};
      return Said(resolved->second, ctx,
                  tool::Call{.WorkspaceID = ws.ID, .UserID = owner.ID, .Name = "app_data", .Args = args.dump()});
    };
    // The text holds both kinds of quotes and must come back unchanged, which shows that values
    // are bound and not pasted into the statement.
    auto added = call(e.insert, {7, "it's \"quoted\""});
    EXPECT_EQ(added["rows_affected"], 1) << added;
    auto read = call(e.select, {7});
    EXPECT_EQ(read["rows"], (base::Json{{"it's \"quoted\""}})) << read;
    // An empty list of parameters goes with a statement that has no placeholders. The refusal must
    // be the same on each engine, since the table is denied by the default rule and not by a
    // feature of one database.
    auto hidden = call("SELECT * FROM app_db_version", base::Json::array());
    EXPECT_EQ(hidden["kind"], "bad_arguments") << hidden;
  }
}

}  // namespace
}  // namespace kuv::app
