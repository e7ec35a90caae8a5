// New and its wiring, the token checks of the hub and the link registry,
// permissions, the start-up seeding and the small services, on the test
// MariaDB server.
#include "app/app.h"
#include "app/inputs.h"
#include "app/uploads.h"
#include "app/zones.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/turn.h"
#include "app/app_test_util.h"
#include "app/permissions.h"
#include "app/said.h"
#include "app/seeding.h"
#include "app/signin.h"
#include "app/slot.h"
#include "app/vendors.h"
#include "auth/tokens.h"
#include "datasource/datasource.h"
#include "datasource/query/template.h"
#include "model/ids.h"
#include "oauth/service.h"
#include "sqlguard/analyzer.h"
#include "state/memory.h"

namespace kuv::app {
namespace {

using namespace std::chrono_literals;
using testutil::AppTest;

TEST(OriginHosts, HostAndPortOfEachOriginThatNamesAHost) {
  struct Case {
    std::vector<std::string> origins;
    std::vector<std::string> hosts;
  } cases[] = {
      {{}, {}},
      {{"https://console.example.com:8443/app/?x=1"}, {"console.example.com:8443"}},
      {{"http://localhost:5173", "https://a.example.com"}, {"localhost:5173", "a.example.com"}},
      {{"http://[::1]:8080"}, {"[::1]:8080"}},
      {{"file:///tmp/page.html", "http://ok.example"}, {"ok.example"}},
      {{"http://bad host", "not a url", "localhost:3000", "https://x.example"}, {"x.example"}},
  };
  for (const auto& c : cases) EXPECT_EQ(OriginHosts(c.origins), c.hosts) << ::testing::PrintToString(c.origins);
}

TEST(DefaultTools, TheThreeEveryProfileStartsFrom) {
  EXPECT_EQ(DefaultTools(), (std::vector<std::string>{"current_time", "list_models", "set_model_status"}));
}

// Every copy of a slot hands over what was attached to it; using it before
// anything was, attaching twice, or reaching through one attached to none
// ends the process naming the slot.
TEST(Slot, HandsOverWhatWasAttachedOnceToEveryCopy) {
  // As a service built before the numbers holds their slot.
  struct Holder {
    // A copy held by value: it sees a later Attach only if the copies of a slot share what is
    // attached.
    Slot<int> Numbers;
  };
  const Slot<int> numbers("numbers");
  const Holder held{numbers};
  EXPECT_FALSE(held.Numbers);
  // EXPECT_DEATH runs the call in a child process and matches what it prints to stderr, so this
  // process goes on with the slot still unattached.
  EXPECT_DEATH(held.Numbers.get(), "the numbers slot was used before it was attached");
  int seven = 7;
  numbers.Attach(&seven);
  ASSERT_TRUE(held.Numbers);
  EXPECT_EQ(*held.Numbers, 7);
  EXPECT_DEATH(held.Numbers.Attach(&seven), "the numbers slot was attached twice");

  const Slot<int> none("apps");
  // Attaching null is a state of its own: get() then answers null, where it ended the process on
  // an unattached slot, and only following the pointer with * is still fatal.
  none.Attach(nullptr);
  EXPECT_FALSE(none);
  EXPECT_EQ(none.get(), nullptr);
  EXPECT_DEATH(*none, "the apps slot was used where this server has none");
}

TEST_F(AppTest, NewWiresAWorkingApp) {
  if (SetUpEnded()) return;
  // New reads these flags from the configuration, so they are set before Build(); each accounts
  // for one of the two warnings expected below.
  cfg.SessionSecretGenerated = true;
  cfg.EncryptionKeysGenerated = true;
  // Two origins go in and one host comes out: "no host" has a space and does not parse, and the
  // path "/x" is dropped. The hub and the link registry must both end up with that same list.
  cfg.AllowedOrigins = {"https://console.example.com:8443/x", "no host"};
  ASSERT_NO_FATAL_FAILURE(Build());

  std::vector<std::string> warnings;
  for (const auto& line : logs.All()) {
    if (line.find("\"level\":\"warn\"") != std::string::npos) warnings.push_back(line);
  }
  ASSERT_EQ(warnings.size(), 2u) << logs.Text();
  EXPECT_NE(warnings[0].find("KUV_SESSION_SECRET not set; using a per-boot secret (sessions reset on restart)"),
            std::string::npos);
  EXPECT_NE(warnings[1].find("KUV_ENCRYPTION_KEYS not set; using a per-boot key (stored credentials become "
                             "unreadable after a restart)"),
            std::string::npos);

  EXPECT_EQ(a->OAuth->Issuer(), "https://kuv.example.com");
  EXPECT_EQ(a->WS->OriginHosts(), std::vector<std::string>{"console.example.com:8443"});
  EXPECT_EQ(a->Link->OriginHosts(), std::vector<std::string>{"console.example.com:8443"});
  struct stat uploads {
  }, databases{};
  ASSERT_EQ(::stat((dir + "/uploads").c_str(), &uploads), 0);
  ASSERT_EQ(::stat((dir + "/uploads/databases").c_str(), &databases), 0);
  EXPECT_EQ(uploads.st_mode & 0777, 0700u);
  EXPECT_EQ(databases.st_mode & 0777, 0700u);
  EXPECT_EQ(a->Queue, nullptr) << "attached later";

  // The pieces work together: a sealed secret opens, and what is said
  // reaches the run manager's source.
  auto sealed = a->AI->SealCredentials("sk-123");
  ASSERT_TRUE(sealed.has_value());
  // Sealed through AI and opened through Keyring, which works only if both use the same keys.
  EXPECT_EQ(a->Keyring.Open(*sealed).value(), "sk-123");
  ASSERT_TRUE(a->Said->Add(ctx, 5, "also this", {}).has_value());
  EXPECT_EQ(a->Said->Take(ctx, 5).size(), 1u);
  a->Shutdown();
}

TEST_F(AppTest, ShutdownStopsTheAddedServicesInOrder) {
  if (SetUpEnded()) return;
  ASSERT_NO_FATAL_FAILURE(Build());
  struct Service final : Stoppable {
    Service(std::vector<std::string>& to, std::string as) : log(to), name(std::move(as)) {}
    void Stop() override { log.push_back(name); }
    // A reference, so both services write to one list and its order is the order of the Stop
    // calls.
    std::vector<std::string>& log;
    std::string name;
  };
  std::vector<std::string> stopped;
  a->AddStoppable(std::make_shared<Service>(stopped, "connections"));
  a->AddStoppable(std::make_shared<Service>(stopped, "apps"));
  a->Shutdown();
  EXPECT_EQ(stopped, (std::vector<std::string>{"connections", "apps"}));
}

TEST_F(AppTest, ShutdownClosesTheSSHTools) {
  if (SetUpEnded()) return;
  ASSERT_NO_FATAL_FAILURE(Build());
  auto ssh = a->Templates->Get("ssh");
  ASSERT_NE(ssh, nullptr);
  // Bound while the App still runs, so the call after Shutdown goes through a tool that a turn
  // could already be holding. That call must then return an answer with Err set, not a failed
  // Result.
  auto bound =
      ssh->Bind(R"({"host":"127.0.0.1","port":1,"username":"u","auth":{"password":"p"},"policy":{"mode":"denylist"}})",
                "agent:1");
  ASSERT_TRUE(bound.has_value()) << bound.error().Message();
  a->Shutdown();
  auto answer = (*bound)(ctx, tool::Call{.WorkspaceID = 7, .UserID = 1, .Args = R"({"command":"uptime"})"});
  ASSERT_TRUE(answer.has_value()) << answer.error().Message();
  EXPECT_EQ(answer->Err, "transient");
  EXPECT_NE(answer->Content.find("the gateway is restarting"), std::string::npos) << answer->Content;
}

TEST_F(AppTest, NewKnowsTheDatabaseToolsAndWhatTheyNeed) {
  if (SetUpEnded()) return;
  ASSERT_NO_FATAL_FAILURE(Build());
  auto query = a->Templates->Get("query");
  ASSERT_NE(query, nullptr);
  EXPECT_EQ(query->Title(), "Query Database");
  EXPECT_NE(dynamic_cast<const tool::Displayed*>(query.get()), nullptr);
  // Two separate lookups: datasource must know all five drivers, while the SQL analyzer is
  // asserted for MySQL, Postgres and SQLite only.
  for (std::string_view key : {"mysql", "postgres", "sqlserver", "oracle", "sqlite"}) {
    EXPECT_NE(datasource::Get(key), nullptr) << key;
  }
  for (std::string_view key : {sqlguard::kMySQL, sqlguard::kPostgres, sqlguard::kSQLite}) {
    EXPECT_TRUE(sqlguard::Supports(key)) << key;
  }

  // A kept SQLite file of the workspace is what a query tool opens.
  auto kept = a->Databases.Path(7, "f1");
  ASSERT_TRUE(kept.has_value()) << kept.error().Message();
  // The folders are made here, and writing an empty string is enough to create the file.
  std::filesystem::create_directories(std::filesystem::path(*kept).parent_path());
  std::ofstream(*kept) << "";
  auto tmpl = std::dynamic_pointer_cast<const datasource::query::QueryTemplate>(query);
  ASSERT_NE(tmpl, nullptr);
  auto opened = tmpl->Opened(7, datasource::Config{.Driver = "sqlite", .Database = "f1"});
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  // The configuration names the file only as "f1"; Opened must replace that with the full path for
  // workspace 7, the same one Path gave above.
  EXPECT_EQ(opened->Database, *kept);

  // A database reached through the person's chat application: the form
  // offers it, the tool binds, and while no computer is linked a call
  // answers so to the model instead of failing the tool.
  auto fields = query->Fields("mysql");
  ASSERT_TRUE(fields.has_value()) << fields.error().Message();
  bool offered = false;
  for (const auto& f : fields->front().Fields) offered = offered || f.Key == "reach.chat";
  EXPECT_TRUE(offered);
  auto bound = query->Bind(R"({"driver":"mysql","host":"10.1.2.3","database":"d","access":"read","reach.chat":"1"})",
                           "query_office");
  ASSERT_TRUE(bound.has_value()) << bound.error().Message();
  auto answer =
      (*bound)(ctx, tool::Call{.WorkspaceID = 7, .UserID = 1, .DeviceID = "laptop", .Args = R"({"sql":"SELECT 1"})"});
  ASSERT_TRUE(answer.has_value()) << answer.error().Message();
  EXPECT_TRUE(answer->Failed());
  EXPECT_NE(answer->Content.find("the chat application is not connected on this computer"), std::string::npos)
      << answer->Content;
  a->Shutdown();
}

TEST_F(AppTest, NewRefusesWhatItCannotBuildOn) {
  if (SetUpEnded()) return;
  struct Case {
    std::string name;
    std::function<void(config::Config&)> change;
    std::string error;
  } cases[] = {
      {"no upload folder", [](auto& c) { c.UploadDir = ""; }, "upload directory: filestore: no directory configured"},
      {"primary key missing", [](auto& c) { c.EncryptionPrimaryKeyID = "9"; },
       "encryption keys: crypto: primary key id \"9\" is not in the keyring"},
      {"key not hex", [](auto& c) { c.EncryptionKeys = "1:zz"; },
       "encryption keys: crypto: key \"1\" is not valid hex"},
  };
  for (const auto& c : cases) {
    // Each case changes its own copy of the good configuration, so one case's fault cannot cause
    // the next one's error.
    config::Config bad = cfg;
    c.change(bad);
    auto built = App::New(bad, *st, logging::Logger());
    ASSERT_FALSE(built.has_value()) << c.name;
    // Only the start is compared. Its first words, "encryption keys: " or "upload directory: ",
    // tell which step of New refused, and what follows is the reason from the keyring or the file
    // store.
    EXPECT_TRUE(built.error().Message().starts_with(c.error)) << c.name << ": " << built.error().Message();
  }
  // A file where the upload folder should be.
  std::ofstream(dir + "/file") << "x";
  config::Config blocked = cfg;
  // The path is set but names an ordinary file, so the error is about creating the folder and not,
  // as in the first case, about none being configured.
  blocked.UploadDir = dir + "/file";
  auto built = App::New(blocked, *st, logging::Logger());
  ASSERT_FALSE(built.has_value());
  EXPECT_TRUE(built.error().Message().starts_with("upload directory: filestore: create")) << built.error().Message();
}

TEST_F(AppTest, HubAndLinkRegistryAcceptOnlyTheirOwnTokensOfLiveSessions) {
  if (SetUpEnded()) return;
  ASSERT_NO_FATAL_FAILURE(Build());
  auto ws = MakeWorkspace("acme");
  auto user = MakeUser("ada@example.com", "pw", {ws.ID});
  auto signed_in = a->Accounts->Login(ctx, "ada@example.com", "pw", "ua", "127.0.0.1");
  ASSERT_TRUE(signed_in.has_value()) << signed_in.error().Message();
  const int64_t sid = st->Sessions().GetByHash(ctx, auth::HashRefreshToken(signed_in->RefreshToken)).value().ID;
  const std::string access = signed_in->AccessToken;
  // Issued for the same person, workspace and session as the access token, so when each is refused
  // on the other's side, only the kind of token can be the reason.
  const std::string link = a->Tokens.IssueLinkToken(user.ID, ws.ID, sid, "dev-1").value().Token;

  HubAccess hub = a->WS->Authenticate(access);
  EXPECT_TRUE(hub.Accepted);
  EXPECT_EQ(hub.UserID, user.ID);
  EXPECT_EQ(hub.WorkspaceID, ws.ID);
  LinkAccess linked = a->Link->Authenticate(link);
  EXPECT_TRUE(linked.Accepted);
  EXPECT_EQ(linked.DeviceID, "dev-1");
  EXPECT_GT(linked.ExpiresAt, std::chrono::system_clock::now() + 59min);

  // It signs with a secret of its own, so its token names the right person, workspace and session,
  // and only the signature gives it away.
  auth::TokenService stranger(std::string(32, 'x'));
  struct Case {
    std::string name;
    std::string token;
    bool link;
  } refused[] = {
      {"link token at the hub", link, false},
      {"access token at the link registry", access, true},
      {"another server's token", stranger.IssueAccessToken(user.ID, ws.ID, sid).value().Token, false},
      {"a session that does not exist", a->Tokens.IssueAccessToken(user.ID, ws.ID, sid + 1000).value().Token, false},
      {"a session of another person", a->Tokens.IssueAccessToken(user.ID + 1, ws.ID, sid).value().Token, false},
  };
  // The last two tokens are signed by this server, so the signature alone would let them in. One
  // names the session sid + 1000, which has no row, and the other names user.ID + 1 for a session
  // that belongs to user.ID. Refusing them takes a look at the stored session. A refused result
  // must also carry no identity, so its ids stay 0.
  for (const auto& c : refused) {
    if (c.link) {
      LinkAccess r = a->Link->Authenticate(c.token);
      EXPECT_FALSE(r.Accepted) << c.name;
      EXPECT_EQ(r.UserID, 0) << c.name;
    } else {
      HubAccess r = a->WS->Authenticate(c.token);
      EXPECT_FALSE(r.Accepted) << c.name;
      EXPECT_EQ(r.UserID, 0) << c.name;
      EXPECT_EQ(r.WorkspaceID, 0) << c.name;
    }
  }

  // Signing out revokes the row: the token is still well signed and
  // unexpired, and refused from then on by both.
  ASSERT_TRUE(a->Accounts->Logout(ctx, signed_in->RefreshToken).has_value());
  // Parsing alone does not notice the logout, so code that has to know whether the session still
  // lives must go through Authenticate.
  EXPECT_TRUE(a->Tokens.ParseAccessToken(access).has_value());
  EXPECT_FALSE(a->WS->Authenticate(access).Accepted);
  EXPECT_FALSE(a->Link->Authenticate(link).Accepted);
}

TEST_F(AppTest, AuthorizeIsPerWorkspace) {
  if (SetUpEnded()) return;
  ASSERT_NO_FATAL_FAILURE(Build());
  auto one = MakeWorkspace("one"), two = MakeWorkspace("two");
  auto admin = MakeUser("admin@example.com", "pw", {one.ID, two.ID});
  auto viewer = MakeUser("viewer@example.com", "pw", {one.ID, two.ID});
  // A permission reaches a person in steps: the role holds the keys, the group is given the role,
  // and the person joins the group, all inside one workspace. An ASSERT in here leaves only the
  // lambda, which is why the calls below are wrapped in ASSERT_NO_FATAL_FAILURE.
  auto grant = [&](const model::Workspace& ws, const model::User& u, std::vector<std::string> keys) {
    model::Role role;
    role.WorkspaceID = ws.ID;
    role.Name = "role of " + u.Email;
    role.Permissions = std::move(keys);
    ASSERT_TRUE(st->Roles().Create(ctx, role, {}).has_value());
    model::Group group;
    group.WorkspaceID = ws.ID;
    group.Name = "group of " + u.Email;
    ASSERT_TRUE(st->Groups().Create(ctx, group, {}).has_value());
    ASSERT_TRUE(st->Groups().AssignRole(ctx, ws.ID, group.ID, role.ID).has_value());
    ASSERT_TRUE(st->Groups().AddMember(ctx, ws.ID, group.ID, u.ID).has_value());
  };
  ASSERT_NO_FATAL_FAILURE(grant(one, admin, {"*"}));
  ASSERT_NO_FATAL_FAILURE(grant(one, viewer, {"tools:view", "agents:view"}));

  struct Case {
    const model::User* user;
    const model::Workspace* ws;
    std::string key;
    bool allowed;
  } cases[] = {
      {&admin, &one, "tools:view", true},   {&admin, &one, "anything:at-all", true},
      {&admin, &two, "tools:view", false},  {&viewer, &one, "tools:view", true},
      {&viewer, &one, "agents:view", true}, {&viewer, &one, "Tools:View", false},
      {&viewer, &one, "tools:edit", false}, {&viewer, &one, "tools", false},
      {&viewer, &two, "tools:view", false},
  };
  // "*" covers even "anything:at-all", but only in the workspace of its role, so the admin is
  // refused "tools:view" in the second one. The viewer's keys must match whole and in the same
  // case: "tools:view" passes, while "Tools:View", "tools" and "tools:edit" do not. A refusal is
  // the value false, not an error.
  for (const auto& c : cases) {
    auto r = a->Rights->Authorize(ctx, {c.user->ID, c.ws->ID, std::nullopt}, c.key);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(*r, c.allowed) << c.user->Email << " in " << c.ws->Slug << ": " << c.key;
  }
}

TEST_F(AppTest, PersonalGatewayIsSeededOnceWithItsWorkingMemory) {
  if (SetUpEnded()) return;
  ASSERT_NO_FATAL_FAILURE(Build());
  // Four starting points: an empty workspace, one made with "suspended", one that already has a
  // working memory and one that already has a "default" agent. The first two must end up alike,
  // the third keeps its brain and gains the agent, and the fourth gains neither.
  auto fresh = MakeWorkspace("fresh");
  auto archived = MakeWorkspace("archived", "suspended");
  auto has_brain = MakeWorkspace("has-brain");
  auto has_agent = MakeWorkspace("has-agent");
  model::Brain existing;
  existing.WorkspaceID = has_brain.ID;
  existing.Name = "Kept notes";
  existing.Slug = "working-memory";
  ASSERT_TRUE(st->Brains().CreateBrain(ctx, existing, {}).has_value());
  model::Agent mine;
  mine.WorkspaceID = has_agent.ID;
  // "default" is the key the seeded Gateway is stored under, so an agent already there holds its
  // place and is left as it is.
  mine.Key = "default";
  mine.Name = "My own";
  ASSERT_TRUE(st->Agents().Create(ctx, mine, {}).has_value());

  // As at start: the tool lists are written before the Gateway is seeded.
  ASSERT_TRUE(a->Seeds->SyncAllTools(ctx).has_value());
  ASSERT_TRUE(a->Seeds->SeedPersonalGateways(ctx).has_value());
  ASSERT_TRUE(a->Seeds->SeedPersonalGateways(ctx).has_value()) << "a second start changes nothing";

  for (const auto* ws : {&fresh, &archived}) {
    auto brains = st->Brains().Brains(ctx, ws->ID).value();
    // The seeding has run twice by now, so a count of one also shows that the second run added
    // nothing.
    ASSERT_EQ(brains.size(), 1u) << ws->Slug;
    EXPECT_EQ(brains[0].Name, "Working memory");
    EXPECT_EQ(brains[0].Slug, "working-memory");
    EXPECT_EQ(brains[0].Description, "What the agent has learned and should remember between conversations.");
    auto agents = st->Agents().List(ctx, ws->ID).value();
    ASSERT_EQ(agents.size(), 1u) << ws->Slug;
    auto gateway = st->Agents().GetByKey(ctx, ws->ID, "default").value();
    EXPECT_EQ(gateway.Name, "Gateway");
    EXPECT_EQ(gateway.Status, "active");
    EXPECT_TRUE(gateway.Reasoning);
    EXPECT_EQ(gateway.Settings, (model::Settings{{"reasoning_effort", "max"}}));
    EXPECT_EQ(gateway.Brains, std::vector<int64_t>{brains[0].ID});
    EXPECT_EQ(gateway.MemoryBrainID, brains[0].ID);
    EXPECT_EQ(gateway.CreatedByName, "Gateway");
    // Fourteen names in alphabetical order, two fewer than SyncAllTools writes: list_models and
    // set_model_status are left out, although DefaultTools() has both.
    EXPECT_EQ(gateway.Tools,
              std::optional<std::vector<std::string>>(std::vector<std::string>{
                  "brain", "brain_write", "browser", "current_time", "edit_file", "find_files", "http_request",
                  "machine_info", "read_file", "read_image", "search_files", "terminal", "write_file", "write_skill"}))
        << "the built-in tools that are not hidden, the computer's among them (a turn keeps those its device offers)";
  }
  auto pointed = st->Agents().GetByKey(ctx, has_brain.ID, "default").value();
  EXPECT_EQ(pointed.MemoryBrainID, existing.ID) << "the existing working memory is reused";
  EXPECT_EQ(st->Brains().Brains(ctx, has_brain.ID).value().size(), 1u);
  EXPECT_EQ(st->Agents().GetByKey(ctx, has_agent.ID, "default").value().Name, "My own");
  EXPECT_TRUE(st->Brains().Brains(ctx, has_agent.ID).value().empty()) << "no working memory for a kept agent";
}

TEST_F(AppTest, SyncAllToolsWritesTheRegisteredToolsOnce) {
  if (SetUpEnded()) return;
  ASSERT_NO_FATAL_FAILURE(Build());
  auto ws = MakeWorkspace("acme");
  ASSERT_TRUE(a->Seeds->SyncAllTools(ctx).has_value());
  ASSERT_TRUE(a->Seeds->SyncAllTools(ctx).has_value()) << "a second start changes nothing";
  // Read back after the second sync, so a tool written twice would show up as a repeated name.
  auto rows = st->Tools().List(ctx, ws.ID);
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  std::vector<std::string> names;
  for (const auto& t : *rows) names.push_back(t.Name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"brain", "brain_write", "browser", "current_time", "edit_file", "find_files",
                                      "http_request", "list_models", "machine_info", "read_file", "read_image",
                                      "search_files", "set_model_status", "terminal", "write_file", "write_skill"}))
      << "internal tools are never listed";
  // The 16 equals the number of names listed above, and the 1 is the workspace made here. The raw
  // log text is searched, so the order of the two fields matters as well.
  EXPECT_TRUE(logs.Has(R"("workspaces":1,"tools":16,)")) << logs.Text();
  EXPECT_TRUE(logs.Has(R"("message":"tools synced")")) << logs.Text();
}

TEST_F(AppTest, WhatIsSaidDuringATurnIsTakenOnceInOrder) {
  if (SetUpEnded()) return;
  ASSERT_NO_FATAL_FAILURE(Build());
  ASSERT_TRUE(a->Said->Add(ctx, 9, "first", {}).has_value());
  ASSERT_TRUE(a->Said->Add(ctx, 9, "second", {"at_1", "at_2"}).has_value());
  ASSERT_TRUE(a->Said->Add(ctx, 10, "elsewhere", {}).has_value());
  // What is said waits in State under "chat:said:" and the id, as one JSON array. An entry without
  // attachments leaves that field out instead of writing an empty list.
  EXPECT_EQ(a->State->Get(ctx, "chat:said:9").value().value(),
            R"([{"text":"first"},{"text":"second","attachments":["at_1","at_2"]}])");
  auto taken = a->Said->Take(ctx, 9);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].Text, "first");
  EXPECT_EQ(taken[1].Text, "second");
  EXPECT_EQ(taken[1].Attachments, (std::vector<std::string>{"at_1", "at_2"}));
  EXPECT_TRUE(a->Said->Take(ctx, 9).empty());
  EXPECT_EQ(a->Said->Take(ctx, 10).size(), 1u);

  // An entry that does not decode fails the add and is taken as nothing.
  ASSERT_TRUE(a->State->Set(ctx, "chat:said:11", "{", 0s).has_value());
  EXPECT_FALSE(a->Said->Add(ctx, 11, "x", {}).has_value());
  EXPECT_TRUE(a->Said->Take(ctx, 11).empty());

  // Many writers at once lose nothing.
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    // The number i is captured by value because the loop goes on changing it while the threads
    // run. The rest is shared by reference, and the joins below keep it alive long enough.
    writers.emplace_back([&, i] { ASSERT_TRUE(a->Said->Add(ctx, 12, std::to_string(i), {}).has_value()); });
  }
  for (auto& w : writers) w.join();
  // The eight entries share one stored array. If two Adds could extend the same earlier state of
  // it, the later write would drop the other's entry and fewer than 8 would come out.
  EXPECT_EQ(a->Said->Take(ctx, 12).size(), 8u);
}

TEST_F(AppTest, TheZoneOfAPersonIsKeptWhenThisMachineKnowsIt) {
  if (SetUpEnded()) return;
  ASSERT_NO_FATAL_FAILURE(Build());
  auto ws = MakeWorkspace("acme");
  auto u = MakeUser("ada@example.com", "pw", {ws.ID});
  EXPECT_EQ(a->Zones->PersonZone(ctx, u.ID), "");
  EXPECT_EQ(a->Zones->PersonZone(ctx, 0), "");
  EXPECT_FALSE(logs.Has("time zone"));

  a->Zones->RememberZone(ctx, u.ID, "Europe/Lisbon");
  EXPECT_EQ(a->Zones->PersonZone(ctx, u.ID), "Europe/Lisbon");
  a->Zones->RememberZone(ctx, u.ID, "Mars/Olympus_Mons");
  EXPECT_TRUE(logs.Has(R"("level":"debug","zone":"Mars/Olympus_Mons")")) << logs.Text();
  EXPECT_TRUE(logs.Has("a chat said a time zone this machine does not know")) << logs.Text();
  // This call and the next two must leave the stored zone alone: a name of 65 characters, an empty
  // name, and the person id 0. The last one names a real zone, so a mix-up of ids would show as
  // "Asia/Tokyo" in the check after them.
  a->Zones->RememberZone(ctx, u.ID, std::string(65, 'A'));
  a->Zones->RememberZone(ctx, u.ID, "");
  a->Zones->RememberZone(ctx, 0, "Asia/Tokyo");
  EXPECT_EQ(a->Zones->PersonZone(ctx, u.ID), "Europe/Lisbon");
  a->Zones->RememberZone(ctx, u.ID, "Asia/Tokyo");
  EXPECT_EQ(a->Zones->PersonZone(ctx, u.ID), "Asia/Tokyo");

  auto acting = a->Rights->Acting(ctx, u.ID);
  ASSERT_TRUE(acting.has_value());
  EXPECT_EQ(acting->UserID, u.ID);
  EXPECT_EQ(acting->Name, "ada");
  auto nobody = a->Rights->Acting(ctx, u.ID + 1000);
  ASSERT_FALSE(nobody.has_value());
  EXPECT_EQ(nobody.error().Message(), "read who is acting: store: not found");
}

TEST_F(AppTest, UploadsAreHandedOnOnlyToTheirOwnerWhileKept) {
  if (SetUpEnded()) return;
  ASSERT_NO_FATAL_FAILURE(Build());
  auto ws = MakeWorkspace("acme");
  auto ada = MakeUser("ada@example.com", "pw", {ws.ID});
  auto bo = MakeUser("bo@example.com", "pw", {ws.ID});
  // Makes both halves of an upload, the row in the store and the bytes in Files. PublicID ties
  // them together, so it is set before either is written. SizeBytes is 5, the length of "hello".
  auto upload = [&](const model::User& u, const std::string& name, const std::string& type) {
    model::Attachment at;
    at.WorkspaceID = ws.ID;
    at.UserID = u.ID;
    at.FileName = name;
    at.FileType = type;
    at.SizeBytes = 5;
    at.PublicID = model::NewUID(model::kAttachmentPrefix).value();
    // EXPECT and not ASSERT, because a failed ASSERT returns without a value and this lambda has
    // to return the attachment.
    EXPECT_TRUE(st->Attachments().Create(ctx, at).has_value());
    std::istringstream bytes("hello");
    EXPECT_TRUE(a->Files.Write(ws.ID, at.PublicID, bytes, 100).has_value());
    return at;
  };
  auto report = upload(ada, "Report.PDF", "pdf");
  auto loud = upload(ada, "x.PDF", "PDF");
  auto theirs = upload(bo, "b.txt", "txt");

  auto got = a->Uploads->UploadOf(ctx, ws.ID, ada.ID, report.PublicID);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Name, "Report.PDF");
  EXPECT_EQ(got->MediaType, "application/pdf");
  EXPECT_EQ(got->Size, 5);
  // Open is called twice on one result, and each handle must give all 5 bytes from the start, so
  // one reader does not use up the upload.
  for (int i = 0; i < 2; ++i) {
    auto f = got->Open();
    ASSERT_TRUE(f.has_value());
    char buf[16];
    EXPECT_EQ(f->Read(buf, sizeof buf).value(), 5u);
  }
  EXPECT_EQ(a->Uploads->UploadOf(ctx, ws.ID, ada.ID, loud.PublicID).value().MediaType, "") << "types match exactly";

  auto other = a->Uploads->UploadOf(ctx, ws.ID, ada.ID, theirs.PublicID);
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(base::Is(other.error(), ErrNoSuchUpload));
  // Only the bytes are removed and the row stays, which gives ErrUploadGone. The file of another
  // person, whose bytes are still there, gave ErrNoSuchUpload instead, so a caller can tell the
  // two apart.
  ASSERT_TRUE(a->Files.Remove(ws.ID, report.PublicID).has_value());
  auto gone = a->Uploads->UploadOf(ctx, ws.ID, ada.ID, report.PublicID);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(base::Is(gone.error(), ErrUploadGone));
}

// The lookup wants the bare file type, in lower case and without the dot, and in the spelling it
// knows: "jpg" is found and "jpeg" is not. A miss is an empty string and not an error.
TEST(MediaTypeOf, ExactFileTypesOnly) {
  EXPECT_EQ(MediaTypeOf("md"), "text/plain");
  EXPECT_EQ(MediaTypeOf("jpg"), "image/jpeg");
  EXPECT_EQ(MediaTypeOf("xlsx"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_EQ(MediaTypeOf("PDF"), "");
  EXPECT_EQ(MediaTypeOf(".pdf"), "");
  EXPECT_EQ(MediaTypeOf("jpeg"), "");
}

}  // namespace
}  // namespace kuv::app
