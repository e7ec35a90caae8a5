/*
 * Runs workspace apps through their whole life: making, starting, changing their records'
 * structure, sharing, talking about and deleting them. The first tests check plain helpers by
 * table; the rest build an App from the fixture's cfg through BuildApps, so a test that needs
 * other settings changes cfg before that call. Create leaves a first start running in the
 * background, which is why many tests call apps->Stop() before they touch an app's folder, records
 * or port. From there they edit files or rows, call Running, Structure or Chats, and compare the
 * returned state, the stored record and the messages the hub collected.
 */
#include "app/apps.h"
#include "app/appchats.h"
#include "app/appmaking.h"
#include "app/apprunning.h"
#include "app/appstructure.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "app/app_test_util.h"
#include "app/apps_test_fixture.h"
#include "base/clock.h"
#include "base/portclaim.h"
#include "dbserver/dbserver.h"
#include "store/content.h"
#include "store/conversations.h"
#include "store/errors/errors.h"
#include "store/identity.h"
#include "supervise/process.h"
#include "testing/eventually.h"
#include "testing/result.h"
#include "testing/tempdir.h"
#include "workshop/cage.h"
#include "workshop/cagestart.h"
#include "workshop/passes.h"
#include "workshop/pending.h"
#include "workshop/project.h"
#include "workshop/recipe.h"

namespace kuv::app {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::AppsOnMariaDB;
using testutil::AppsTest;

// The rows fix how the rules combine. Letters are lower-cased, a run of other characters becomes
// one underscore, underscores at the ends go, a leading digit gets "app_" in front, and a name
// with nothing usable becomes "app". Lower-casing comes before the test for plain letters, since
// the Kelvin sign survives as k while É is dropped.
TEST(HandleFor, MakesAHandleOfAnyName) {
  // Forty letters are eight over the limit of 32 bytes, so the expected handle is simply the first
  // 32.
  const std::string forty(40, 'x');
  const struct {
    std::string name;
    std::string handle;
  } cases[] = {
      {"Hello, World!", "hello_world"},
      {"\xC3\x89lan vital", "lan_vital"},  // É separates like a space
      {"2024 Budget", "app_2024_budget"},
      {"!!!", "app"},
      {"", "app"},
      {forty, std::string(32, 'x')},
      {"team__notes  2", "team_notes_2"},
      {"\xE2\x84\xAA"
       "elvin",
       "kelvin"},  // KELVIN SIGN lower-cases to k
      // 31 letters, a space and more: the cut leaves no "_" at the end.
      {std::string(31, 'a') + " bcd", std::string(31, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(HandleFor(c.name), c.handle) << c.name;
}

// A mark works like a lock for one app id that refuses instead of blocking: Take returns false
// while the mark is held, and a caller that got true has to call Give once.
TEST(ChangingApps, AMarkIsTakenOnceUntilItIsGivenBack) {
  ChangingApps marks;
  EXPECT_FALSE(marks.Held(7));
  EXPECT_TRUE(marks.Take(7));
  EXPECT_FALSE(marks.Take(7)) << "a second change of the same app waits for the first";
  EXPECT_TRUE(marks.Take(8)) << "another app is not held up";
  EXPECT_TRUE(marks.Held(7));
  // One Give must be enough even after the refused Take above. If refused attempts were counted, 7
  // would still be held on the next line.
  marks.Give(7);
  EXPECT_FALSE(marks.Held(7));
  EXPECT_TRUE(marks.Take(7));
}

// Risk follows from what is lost, not from the kind of effect alone: removing a field no record
// has a value in is harmless, while 3 filled records of 4 make it risky. Adding records is
// harmless too, but removing, changing or replacing them is not.
TEST(DescribeEffects, SaysWhatAChangeDoesAndWhetherItLosesValues) {
  using dbserver::Effect;
  // Effects name only the members that matter to their kind. A Count left out reads as 0, which
  // gives "0 of its 3 records" for a changed field, and a Total left out makes an added field's
  // sentence skip the records altogether.
  const struct {
    Effect effect;
    std::string sentence;
    bool risky;
  } cases[] = {
      {{.Kind = "adds_table", .Table = "notes"}, "Add the kind of record \"notes\".", false},
      {{.Kind = "adds_field", .Table = "notes", .Field = "due"}, "Add the field \"due\" to \"notes\".", false},
      {{.Kind = "adds_field", .Table = "notes", .Field = "due", .Count = 1, .Total = 1},
       "Add the field \"due\" to \"notes\", with a value for 1 of its 1 record.",
       false},
      {{.Kind = "adds_field", .Table = "notes", .Field = "due", .Count = 2, .Total = 5},
       "Add the field \"due\" to \"notes\", with a value for 2 of its 5 records.",
       false},
      {{.Kind = "changes_field", .Table = "notes", .Field = "n", .From = "TEXT", .To = "INTEGER", .Total = 3},
       "Change the field \"n\" of \"notes\" from TEXT to INTEGER, which 0 of its 3 records have a value in.",
       false},
      {{.Kind = "changes_field",
        .Table = "notes",
        .Field = "n",
        .From = "TEXT",
        .To = "INTEGER",
        .Count = 1,
        .Total = 1},
       "Change the field \"n\" of \"notes\" from TEXT to INTEGER, which 1 of its 1 record have a value in.",
       true},
      {{.Kind = "removes_field", .Table = "notes", .Field = "n", .Total = 4},
       "Remove the field \"n\" from \"notes\", which no record has a value in.",
       false},
      {{.Kind = "removes_field", .Table = "notes", .Field = "n", .Count = 3, .Total = 4},
       "Remove the field \"n\" from \"notes\", losing the value 3 of its 4 records have in it.",
       true},
      {{.Kind = "removes_table", .Table = "notes"},
       "Remove the kind of record \"notes\", which has no records.",
       false},
      {{.Kind = "removes_table", .Table = "notes", .Count = 1},
       "Remove the kind of record \"notes\" and its 1 record.",
       true},
      {{.Kind = "removes_table", .Table = "say \"hi\"\n", .Count = 7},
       "Remove the kind of record \"say \\\"hi\\\"\\n\" and its 7 records.",
       true},
      {{.Kind = "changes_records", .Count = 2, .Verb = "INSERT"}, "Add 2 records.", false},
      {{.Kind = "changes_records", .Count = 1, .Verb = "DELETE"}, "Remove 1 record.", true},
      {{.Kind = "changes_records", .Count = 3, .Verb = "UPDATE"}, "Change 3 records.", true},
      {{.Kind = "changes_records", .Count = 3, .Verb = "REPLACE"}, "Replace 3 records.", true},
      {{.Kind = "changes_records", .Count = 3, .Verb = "MERGE"}, "Replace 3 records.", true},
  };
  // Each effect goes in alone, so a wrong sentence or flag points to one kind; how effects combine
  // is checked after the loop.
  for (const auto& c : cases) {
    DescribedEffects got = DescribeEffects({c.effect});
    EXPECT_EQ(got.Sentences, std::vector<std::string>{c.sentence}) << c.sentence;
    EXPECT_EQ(got.Risky, c.risky) << c.sentence;
  }
  // One risky effect makes the whole change risky; order is kept.
  DescribedEffects both = DescribeEffects({{.Kind = "adds_table", .Table = "a"},
                                           {.Kind = "removes_table", .Table = "b", .Count = 2},
                                           {.Kind = "adds_index", .Table = "a"}});
  // Three effects give two sentences: the index has none of its own and is passed over once
  // another effect has something to say.
  EXPECT_EQ(both.Sentences, (std::vector<std::string>{"Add the kind of record \"a\".",
                                                      "Remove the kind of record \"b\" and its 2 records."}));
  EXPECT_TRUE(both.Risky);
  // Only an index, or nothing at all, reads as the one sentence.
  for (const auto& effects : {std::vector<Effect>{{.Kind = "adds_index", .Table = "a"}}, std::vector<Effect>{}}) {
    DescribedEffects none = DescribeEffects(effects);
    // The list of sentences does not stay empty: an index alone and an empty vector both end in
    // this one fallback, so there is text to show in either case.
    EXPECT_EQ(none.Sentences, std::vector<std::string>{"Change nothing the records hold, or what they are made of (it "
                                                       "adds or removes an index, or a rule on them)."});
    EXPECT_FALSE(none.Risky);
  }
}

// Missing settings take away as little as they can. No apps folder leaves no Apps object,
// unreadable templates leave one that refuses to make apps, and an engine without programs is just
// absent from ServerFor.
TEST_F(AppsTest, SetsUpWhatTheConfigurationAllows) {
  {
    // The folder is cleared on a copy, because BuildApps below still needs the one in cfg.
    config::Config none = cfg;
    none.AppsDir.clear();
    auto built = App::New(none, *st, logs.Log());
    ASSERT_OK(built);
    // App::New succeeds without an apps folder, so code that goes through this pointer has to
    // expect null.
    EXPECT_EQ((*built)->Apps, nullptr);
  }
  cfg.AppTemplatesDir = dir + "/no-templates";
  cfg.PostgresBundleDir = dir + "/postgres";
  ASSERT_NO_FATAL_FAILURE(BuildApps());
  // Unusable gives the same reason that Options reports further down, while the log adds the path
  // that could not be read.
  EXPECT_EQ(apps->Unusable(), kNoTemplates);
  EXPECT_EQ(apps->SampleDir(), "");
  EXPECT_THAT(logs.Text(), HasSubstr("the app templates could not be read"));
  EXPECT_THAT(logs.Text(), HasSubstr(dir + "/no-templates"));
  EXPECT_NE(apps->ServerFor("sqlite"), nullptr);
  EXPECT_NE(apps->ServerFor("postgres"), nullptr);
  EXPECT_EQ(apps->ServerFor("mariadb"), nullptr);  // no MariaDB programs configured
  // Apps reach the server on a loopback port of their own.
  EXPECT_GT(apps->KuvPort(), 0);
  EXPECT_NE(apps->KuvPort(), 18080);
  EXPECT_EQ(apps->KuvURL(), fmt::format("http://127.0.0.1:{}", apps->KuvPort()));

  // An empty request also breaks the rules for single fields, so getting ErrAppsUnavailable shows
  // that availability is decided before the fields are looked at.
  auto made = apps->Making().Create(ctx, ws.ID, owner.ID, {});
  ASSERT_FALSE(made);
  EXPECT_TRUE(base::Is(made.error(), ErrAppsUnavailable));
  AppOptions options = apps->Making().Options(ctx, ws.ID, owner.ID);
  EXPECT_FALSE(options.Available);
  EXPECT_EQ(options.Reason, kNoTemplates);
  // Shutdown stops the apps as well, which makes the Stop below the second one.
  a->Shutdown();
  apps->Stop();  // a second stop does nothing
}

// A result of 0 stands for no usable number: no colon, a service name in place of digits, or
// nothing after the colon. The bracketed address shows that splitting at the first colon would be
// wrong, since in "[::1]:443" that one is inside the address.
TEST_F(AppsTest, MainPortReadsTheListeningAddress) {
  const struct {
    std::string addr;
    int port;
  } cases[] = {{":8080", 8080}, {"127.0.0.1:9", 9}, {"[::1]:443", 443}, {"localhost", 0}, {":http", 0}, {":", 0}};
  for (const auto& c : cases) {
    cfg.HTTPAddr = c.addr;
    // The App of the previous case goes away before the next is built, so that two of them do not
    // work on the same store and folders at once.
    a.reset();
    ASSERT_NO_FATAL_FAILURE(BuildApps());
    EXPECT_EQ(apps->MainPort(), c.port) << c.addr;
  }
}

// Check returns a map from field to problem, and an empty map means the request is sound. The
// limits are inclusive, hence the pairs of cases one step apart, such as 65535 and 65536 bytes.
TEST_F(AppsTest, ChecksANewAppFieldByField) {
  ASSERT_NO_FATAL_FAILURE(BuildApps());
  // Each case starts from the same sound request and changes one field, so an entry under another
  // field counts as a failure.
  auto with = [&](auto change) {
    NewApp req = Request("Team notes");
    change(req);
    return apps->Making().Check(ctx, ws.ID, owner.ID, req);
  };
  using Problems = std::map<std::string, std::string>;
  // Name and plan are measured in characters, the description in bytes. The name of 120 characters
  // is 119 letters and one é, 121 bytes, with spaces around it: counting bytes, or counting before
  // the spaces are trimmed, would refuse it.
  const struct {
    std::string what;
    std::function<void(NewApp&)> change;
    Problems problems;
  } cases[] = {
      {"sound", [](NewApp&) {}, {}},
      {"120 characters", [](NewApp& r) { r.Name = "  " + std::string(119, 'n') + "\xC3\xA9  "; }, {}},
      {"121 characters", [](NewApp& r) { r.Name = std::string(121, 'n'); }, {{"name", "is at most 120 characters"}}},
      {"only spaces", [](NewApp& r) { r.Name = "   "; }, {{"name", "is required"}}},
      {"65535 bytes", [](NewApp& r) { r.Description = std::string(65535, 'd'); }, {}},
      {"65536 bytes",
       [](NewApp& r) { r.Description = std::string(65536, 'd'); },
       {{"description", "is longer than can be kept: shorten it a little"}}},
      {"empty description", [](NewApp& r) { r.Description = "\n"; }, {{"description", "is required"}}},
      {"20000 characters",
       [](NewApp& r) {
         // 10000 letters of one byte and 10000 of two make 20000 characters in 30000 bytes,
         // exactly at the limit. A count of bytes would turn this plan down.
         r.Plan = std::string(10000, 'p');
         for (int i = 0; i < 10000; ++i) r.Plan += "\xC3\xA9";
       },
       {}},
      {"empty plan", [](NewApp& r) { r.Plan.clear(); }, {}},
      {"20001 characters",
       [](NewApp& r) { r.Plan = std::string(20001, 'p'); },
       {{"plan", "is at most 20000 characters"}}},
      {"engine not here",
       [](NewApp& r) { r.Database = "postgres"; },
       {{"database", "is not one this computer can run"}}},
      {"unknown engine", [](NewApp& r) { r.Database = "oracle"; }, {{"database", "is not one this computer can run"}}},
      {"unknown look", [](NewApp& r) { r.Look = "neon"; }, {{"look", "is not one of the looks"}}},
      {"a tool that is no choice",
       [](NewApp& r) { r.Tools = {424242}; },
       {{"tools", "can only be API and database tools that may be given to this app"}}},
  };
  for (const auto& c : cases) {
    Problems got = with(c.change);
    // The toolchain of this computer may lack what builds apps: that is told
    // under "database" alone, and the other fields still checked.
    if (got.contains("database") && got["database"].starts_with("Building apps needs")) {
      got.erase("database");
      Problems want = c.problems;
      want.erase("database");
      // Without the toolchain, problems with the look and the tools are not expected either, so
      // the cases about them come down to an empty map here.
      want.erase("look");
      want.erase("tools");
      EXPECT_EQ(got, want) << c.what;
      continue;
    }
    EXPECT_EQ(got, c.problems) << c.what;
  }
}

// A handle is free only when neither a stored record nor anything in the apps folder has it. Each
// source gets a case of its own, so dropping one of the two checks fails the test.
TEST_F(AppsTest, FreeHandleSkipsRecordsAndFolders) {
  ASSERT_NO_FATAL_FAILURE(BuildApps());
  model::Artifact taken;
  taken.WorkspaceID = ws.ID;
  taken.UserID = owner.ID;
  taken.Handle = "team_notes";
  taken.Name = "Team notes";
  taken.Database = "sqlite";
  // Only the record is made, with no folder, which catches a search that looks at the disk alone.
  ASSERT_OK(st->Artifacts().Create(ctx, taken));
  fs::create_directories(cfg.AppsDir + "/folder_only");
  // There is no room left for a suffix. Cutting to 30 bytes to fit "_2" leaves 29 letters and an
  // underscore; that underscore is dropped as well, so the answer is 29 letters and "_2", 31
  // bytes, and not a double underscore.
  const std::string long_handle = std::string(29, 'a') + "_bc";  // 32 bytes
  fs::create_directories(cfg.AppsDir + "/" + long_handle);
  // A plain file blocks the name too, since a folder could not be made over it.
  std::ofstream(cfg.AppsDir + "/a_file") << "x";

  const struct {
    std::string handle;
    std::string free;
  } cases[] = {
      {"team_notes", "team_notes_2"},
      {"folder_only", "folder_only_2"},
      {"a_file", "a_file_2"},
      {long_handle, std::string(29, 'a') + "_2"},
      {"fresh", "fresh"},
  };
  for (const auto& c : cases) {
    auto got = apps->Making().FreeHandle(ctx, c.handle);
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.free) << c.handle;
  }
}

// Create returns once the record, secrets, folder, database, conversation and brain are there, and
// leaves only the first start to the background. The checks up to the wait for the hub can
// therefore run at once.
TEST_F(AppsTest, CreatesAnAppAndStartsItInTheBackground) {
  ASSERT_NO_FATAL_FAILURE(BuildApps());
  // Another brain holds the slug the app's brain would take first.
  model::Brain other;
  other.WorkspaceID = ws.ID;
  other.Name = "Other";
  other.Slug = "app-team-notes";
  // With this slug gone, the app's brain has to fall back to one that ends in the app's id, which
  // the check on brain->Slug expects below.
  ASSERT_OK(st->Brains().CreateBrain(ctx, other, {owner.ID, owner.Name}));

  auto made = apps->Making().Create(ctx, ws.ID, owner.ID, Request("  Team notes  "));
  ASSERT_OK(made);
  const model::Artifact& app = *made;
  EXPECT_EQ(app.Handle, "team_notes");
  EXPECT_EQ(app.Name, "Team notes");
  EXPECT_EQ(app.Brief, "A list of notes.");
  EXPECT_THAT(app.UID, StartsWith("app_"));
  EXPECT_GT(app.Port, 0);
  ASSERT_TRUE(app.SessionID);

  auto secrets = apps->OpenSecrets(app);
  ASSERT_OK(secrets);
  // 48 hex digits stand for 24 bytes, and hex needs no escaping when the password is placed in a
  // database address.
  EXPECT_THAT(secrets->DatabasePassword, ::testing::MatchesRegex("[0-9a-f]{48}"));
  EXPECT_EQ(secrets->IdentityKey.size(), 64u);
  EXPECT_EQ(secrets->PassKey.size(), 32u);
  // The stored form must not show the password in plain text; OpenSecrets is the way to read it.
  EXPECT_THAT(app.SecretsEnc, ::testing::Not(HasSubstr(secrets->DatabasePassword)));

  EXPECT_TRUE(fs::is_regular_file(cfg.AppsDir + "/team_notes/.kuv/server.json"));
  // A folder ending in ".making" belongs to an app that is still being made, so none may be left
  // once Create has returned.
  EXPECT_FALSE(fs::exists(cfg.AppsDir + "/team_notes.making"));
  EXPECT_TRUE(fs::is_directory(DatabaseFolder("team_notes")));
  auto stored = st->Artifacts().ByID(ctx, app.ID);
  ASSERT_OK(stored);
  EXPECT_EQ(stored->SessionID, app.SessionID);
  auto brain = st->Brains().AppBrain(ctx, app.ID);
  ASSERT_OK(brain);
  EXPECT_EQ(brain->Slug, fmt::format("app-team-notes-{}", app.ID));
  EXPECT_EQ(brain->Name, "Team notes");
  auto session = st->Agent().GetSession(ctx, ws.ID, *app.SessionID);
  ASSERT_OK(session);
  EXPECT_EQ(session->Title, "Team notes");
  auto about = st->Artifacts().AppOfConversation(ctx, *app.SessionID);
  ASSERT_OK(about);
  EXPECT_EQ(about->App.ID, app.ID);
  EXPECT_EQ(about->Mode, "develop");

  // The first start runs in the background and tells the owner's pages.
  ASSERT_TRUE(testing::Eventually([&] { return !hub->OfType("app").empty(); }, std::chrono::seconds(15)));
  // The start runs on its own time, so the 15 seconds above are an upper bound and not a delay.
  // More messages may follow, which is why only the first one is looked at.
  auto pushed = hub->OfType("app");
  EXPECT_EQ(pushed.front().UserID, owner.ID);
  EXPECT_EQ(pushed.front().Value["payload"]["id"], app.UID);
  // "dev" marks a message about the state of the development run. Messages about the app itself
  // carry "changed" instead, as the tests of deletion and conversations show.
  EXPECT_TRUE(pushed.front().Value["payload"].contains("dev"));

  // The brain is made once, also when asked again.
  auto again = apps->Chats().BrainOf(ctx, app, owner.ID);
  ASSERT_OK(again);
  EXPECT_EQ(again->ID, brain->ID);

  // A second app of the same name takes the next handle.
  auto second = apps->Making().Create(ctx, ws.ID, owner.ID, Request("Team notes"));
  ASSERT_OK(second);
  EXPECT_EQ(second->Handle, "team_notes_2");
  apps->Stop();
}

// Creation fails in two ways here, by a refused tool and while the folder is being filled. Either
// way the folder, its ".making" form, the database folder and the record must be gone.
TEST_F(AppsTest, AFailedStepLeavesNothingBehind) {
  // A copy of the templates whose look loses its stylesheet once read.
  const std::string templates = dir + "/templates";
  // Copying keeps the configured templates whole, since a stylesheet is deleted from this folder
  // later.
  fs::copy(cfg.AppTemplatesDir, templates, fs::copy_options::recursive);
  cfg.AppTemplatesDir = templates;
  ASSERT_NO_FATAL_FAILURE(BuildApps());

  auto no_tool = Request("No tool");
  no_tool.Tools = {424242};
  auto refused = apps->Making().Create(ctx, ws.ID, owner.ID, no_tool);
  ASSERT_FALSE(refused);
  // The error reads as one sentence: the name of the field, then the text Check gives for it.
  EXPECT_EQ(refused.error().Message(), "tools can only be API and database tools that may be given to this app");

  // This has to come after BuildApps. The catalog is already read by then, so the look is still on
  // offer and the failure comes only when the app's folder is made.
  fs::remove(apps->Catalog()->Looks.front().Dir + "/theme.css");
  auto no_folder = apps->Making().Create(ctx, ws.ID, owner.ID, Request("No folder"));
  ASSERT_FALSE(no_folder);
  EXPECT_THAT(no_folder.error().Message(), StartsWith("make the app's folder: "));

  // These are the handles of "No tool" and "No folder". One left behind would not only waste
  // space: the next app of that name would get "_2" at the end.
  for (const std::string handle : {"no_tool", "no_folder"}) {
    EXPECT_FALSE(fs::exists(cfg.AppsDir + "/" + handle)) << handle;
    EXPECT_FALSE(fs::exists(cfg.AppsDir + "/" + handle + ".making")) << handle;
    EXPECT_FALSE(fs::exists(DatabaseFolder(handle))) << handle;
    auto taken = st->Artifacts().HandleTaken(ctx, handle);
    ASSERT_OK(taken);
    EXPECT_FALSE(*taken) << handle;
  }
}

// MayChangeStructure is the gate before migrations run. It opens while the database is still
// empty, when nothing is pending, or when it is given the Change of the very migrations that wait;
// otherwise it answers ErrStructureWaits. TryStructure runs the pending migrations without keeping
// the outcome, and describes what they would do.
TEST_F(AppsTest, AChangeToKeptRecordsWaitsForItsOwner) {
  ASSERT_NO_FATAL_FAILURE(BuildApps());
  model::Artifact app = Made("Team notes");
  // No start may go on in the background while the test rewrites migrations and records.
  apps->Stop();
  const std::string root = cfg.AppsDir + "/team_notes";
  dbserver::Server& sqlite = *apps->ServerFor("sqlite");

  // The first migrations of a new app run unasked: its database is empty.
  auto first = workshop::Pending(root);
  ASSERT_OK(first);
  // Were nothing pending, the next check would pass for that reason and say nothing about an empty
  // database.
  ASSERT_FALSE(first->empty());
  EXPECT_OK(apps->Structure().MayChangeStructure(ctx, app, sqlite, "", ""));

  // Once they ran, the records are the app's own.
  ASSERT_NO_FATAL_FAILURE(RunPending(app));
  // Three rows, so that dropping the table later has a loss to report: "its 3 records".
  ASSERT_NO_FATAL_FAILURE(OnRecords(app, {"INSERT INTO users (id, name) VALUES (1, 'a'), (2, 'b'), (3, 'c')"}));
  auto none = apps->Structure().TryStructure(ctx, app);
  ASSERT_OK(none);
  // A good result with nothing inside means there was nothing to try. An error is kept for a trial
  // that could not be made at all.
  EXPECT_FALSE(*none) << "nothing is pending";
  EXPECT_OK(apps->Structure().MayChangeStructure(ctx, app, sqlite, "", ""));

  // A safe change: tried, described, and allowed once approved.
  const std::string migration = root + "/server/migrations/0002_notes.sql";
  std::ofstream(migration) << "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT);\n";
  auto waits = apps->Structure().MayChangeStructure(ctx, app, sqlite, "", "");
  ASSERT_FALSE(waits);
  // The change is harmless, yet it is refused: the gate asks for an approval and does not open for
  // a change just because it is not risky.
  EXPECT_TRUE(base::Is(waits.error(), ErrStructureWaits));
  auto safe = apps->Structure().TryStructure(ctx, app);
  ASSERT_OK(safe);
  ASSERT_TRUE(*safe);
  EXPECT_EQ((*safe)->Failed, "");
  EXPECT_EQ((*safe)->Effects, std::vector<std::string>{"Add the kind of record \"notes\"."});
  EXPECT_FALSE((*safe)->Risky);
  EXPECT_EQ((*safe)->Title, "Change how Team notes keeps its records");
  EXPECT_EQ((*safe)->Prompt,
            "KUV tried it first, keeping nothing. It would:\n\u2022 Add the kind of record \"notes\".");
  // The approval is the Change of the trial itself, so it covers these migrations as they were
  // tried. A value that matches nothing pending is refused on the next line.
  EXPECT_OK(apps->Structure().MayChangeStructure(ctx, app, sqlite, "", (*safe)->Change));
  EXPECT_FALSE(apps->Structure().MayChangeStructure(ctx, app, sqlite, "", "0123456789abcdef"));
  auto shape = sqlite.Shape(ctx, "app_team_notes");
  ASSERT_OK(shape);
  EXPECT_FALSE(shape->contains("notes")) << "the trial kept what it did";
  // TryStructure also leaves its outcome behind under the app's ID, where TriedChange finds it.
  ASSERT_TRUE(apps->Structure().TriedChange(app.ID));
  EXPECT_EQ(apps->Structure().TriedChange(app.ID)->Change, (*safe)->Change);

  // A risky change: the owner is asked, the agent's start fails with it.
  std::ofstream(migration, std::ios::trunc) << "DROP TABLE users;\n";
  // Err stays empty when a change waits for the owner, so code that checks Err alone would take
  // this for a good start. Status and Problem carry the answer.
  apprunner::UpResult dev = apps->Running().DevelopApp(ctx, app);
  EXPECT_FALSE(dev.Err) << dev.Err->Message();
  EXPECT_EQ(dev.State.Status, apprunner::kFailed);
  EXPECT_EQ(dev.State.Problem, kStructureWaitsForYou);
  apprunner::UpResult run = apps->Running().RunApp(ctx, app, "");
  ASSERT_TRUE(run.Err);
  // AsStructureWaiting takes the described change back out of a general error. It has to be tested
  // before use, because an error of another kind yields nothing.
  auto asked = workshop::AsStructureWaiting(*run.Err);
  ASSERT_TRUE(asked) << run.Err->Message();
  EXPECT_TRUE(asked->Risky);
  EXPECT_EQ(asked->Effects, std::vector<std::string>{"Remove the kind of record \"users\" and its 3 records."});
  EXPECT_EQ(asked->Prompt,
            "KUV tried it first, keeping nothing. It would:\n\u2022 Remove the kind of record \"users\" and its 3 "
            "records.");
  // The file kept its name and only its text changed, so Change has to depend on what the
  // migrations say and not just on which files are pending.
  EXPECT_NE(asked->Change, (*safe)->Change);

  // Once a version is published, its owner is told it runs on these records.
  fs::create_directories(root + "/.kuv/published");
  // This file alone makes the app count as published for the prompt, so no real version has to be
  // built.
  std::ofstream(root + "/.kuv/published/version") << "1";
  auto published = apps->Structure().TryStructure(ctx, app);
  ASSERT_OK(published);
  EXPECT_THAT((*published)->Prompt,
              ::testing::EndsWith("3 records.\n\nThe version in use runs on these same records, and may not work with "
                                  "what is removed or changed until you publish this."));

  // Approving what the owner saw before the edit starts nothing.
  const int64_t version = apps->Running().DevState(app.ID).Version;
  // The approval passed here belongs to the CREATE TABLE, while a DROP TABLE is pending now.
  // ApplyStructure has to compare it with the files as they are and hand back the new change to
  // ask about, or the owner would lose records by a yes given to something else.
  apprunner::UpResult applied = apps->Structure().ApplyStructure(ctx, app, (*safe)->Change);
  ASSERT_TRUE(applied.Err);
  auto again = workshop::AsStructureWaiting(*applied.Err);
  ASSERT_TRUE(again) << applied.Err->Message();
  EXPECT_EQ(again->Change, asked->Change);
  EXPECT_NE(applied.State.Status, apprunner::kRunning);
  // Version grows when an app is started anew, so the same number shows that the runner was left
  // alone.
  EXPECT_EQ(apps->Running().DevState(app.ID).Version, version);

  // A change that does not work on the records is no error, and waits too.
  std::ofstream(migration, std::ios::trunc) << "ALTER TABLE missing ADD COLUMN x TEXT;\n";
  auto failing = apps->Structure().TryStructure(ctx, app);
  ASSERT_OK(failing);
  // The trial itself succeeded in finding out that the migration fails, so the reason is in Failed
  // and the result is good. There are no effects then and no prompt, hence no question to put to
  // the owner.
  EXPECT_NE((*failing)->Failed, "");
  EXPECT_TRUE((*failing)->Effects.empty());
  EXPECT_EQ((*failing)->Prompt, "");
  dev = apps->Running().DevelopApp(ctx, app);
  EXPECT_FALSE(dev.Err);
  EXPECT_EQ(dev.State.Problem, kStructureWaitsForYou);
}

// Using an app takes an active account and membership of the workspace, and on top of that a grant
// by name, a grant through a group, or being an owner who may build apps. Each person here lacks
// or has one of these.
TEST_F(AppsTest, FindsTheAppsAPersonMayUse) {
  ASSERT_NO_FATAL_FAILURE(BuildApps());
  // The owner's use of their own app rests on this permission, which is taken away near the end of
  // the test.
  GroupWith("builders", {"apps:build"}, owner.ID);
  model::User granted = MakeUser("grace@example.com", "pw", {ws.ID});
  model::User through = MakeUser("gus@example.com", "pw", {ws.ID});
  model::User other = MakeUser("otto@example.com", "pw", {ws.ID});
  model::User left = MakeUser("lena@example.com", "pw", {ws.ID});
  model::User off = MakeUser("olga@example.com", "pw", {ws.ID});
  // The group has no permissions, so what its member may do comes from the grant alone.
  model::Group readers = GroupWith("readers", {}, through.ID);

  model::Artifact older = Made("Older one");
  model::Artifact app = Made("Stock list");
  apps->Stop();
  // Two of the people granted here lose their membership or their active status right after, which
  // shows that a grant alone is not enough.
  ASSERT_OK(st->Artifacts().SetGrants(ctx, app.ID, {{granted.ID, left.ID, off.ID}, {readers.ID}}));
  ASSERT_OK(st->Workspaces().SetMembers(ctx, left.ID, {}));
  off.Status = "disabled";
  ASSERT_OK(st->Users().Update(ctx, off, {}));

  const struct {
    std::string who;
    model::User person;
    bool may;
  } cases[] = {{"the owner, a builder", owner, true},      {"granted by name", granted, true},
               {"granted through a group", through, true}, {"not granted", other, false},
               {"no longer a member", left, false},        {"disabled", off, false}};
  for (const auto& c : cases) {
    // The person is read again because membership and status changed after MakeUser returned its
    // copy.
    auto person = st->Users().GetByID(ctx, c.person.ID);
    ASSERT_OK(person);
    auto may = apps->Running().MayUseApp(ctx, app, *person);
    // This only rules out an error; whether the person may use the app is the value inside,
    // compared on the next line.
    ASSERT_TRUE(may) << c.who;
    EXPECT_EQ(*may, c.may) << c.who;
    auto usable = apps->Running().UsableApp(ctx, ws.ID, c.person.ID, app.UID);
    EXPECT_EQ(usable.has_value(), c.may) << c.who;
    if (!c.may) {
      // Someone without access gets the same answer as for an app that does not exist, so the
      // error does not reveal that it does.
      EXPECT_TRUE(base::Is(usable.error(), store::ErrNotFound)) << c.who;
    }
  }

  auto mine = apps->Running().Apps(ctx, ws.ID, owner.ID);
  ASSERT_OK(mine);
  ASSERT_EQ(mine->size(), 2u);
  EXPECT_EQ((*mine)[0].ID, app.ID) << "newest first";
  EXPECT_EQ((*mine)[1].ID, older.ID);
  auto theirs = apps->Running().Apps(ctx, ws.ID, granted.ID);
  ASSERT_OK(theirs);
  ASSERT_EQ(theirs->size(), 1u);
  EXPECT_EQ(theirs->front().ID, app.ID);

  // Only the owner has the app as their own.
  EXPECT_OK(apps->Running().AppByUID(ctx, ws.ID, owner.ID, app.UID));
  EXPECT_FALSE(apps->Running().AppByUID(ctx, ws.ID, granted.ID, app.UID));

  // An owner who may not build apps uses their own app only when granted.
  ASSERT_OK(st->Groups().SetForUser(ctx, ws.ID, owner.ID, {}));
  // The owner passed in is the same object as before, yet the answer is now no: MayUseApp goes by
  // the groups as stored, not by what the caller holds.
  EXPECT_FALSE(*apps->Running().MayUseApp(ctx, app, owner));
  ASSERT_OK(st->Artifacts().SetGrants(ctx, app.ID, {{owner.ID}, {}}));
  EXPECT_TRUE(*apps->Running().MayUseApp(ctx, app, owner));

  auto groups = apps->Running().GroupNames(ctx, ws.ID, through.ID);
  ASSERT_OK(groups);
  EXPECT_EQ(*groups, std::vector<std::string>{"readers"});

  AppRunning::PartNames names = apps->Running().AppPartNames(app);
  EXPECT_EQ(names.Database, "SQLite");
  EXPECT_EQ(names.Look, apps->Catalog()->Looks.front().Name);
  model::Artifact strange = app;
  strange.Database = "oracle";
  strange.Look = "neon";
  // An engine or look that is not known falls back to its raw id, so an app that names one can
  // still be shown.
  names = apps->Running().AppPartNames(strange);
  EXPECT_EQ(names.Database, "oracle");
  EXPECT_EQ(names.Look, "neon");
}

// DeleteApp has to clear four places: the running processes, the app's folder, its database folder
// and its record. After that it tells the workspace's members.
TEST_F(AppsTest, StartsOnlyWhatThereIsAndDeletesAllOfAnApp) {
  ASSERT_NO_FATAL_FAILURE(BuildApps());
  // This member has no grant for the app and is still told of its deletion, since the message goes
  // to the workspace and not just to those who may use the app.
  model::User member = MakeUser("mia@example.com", "pw", {ws.ID});
  model::Workspace elsewhere = MakeWorkspace("elsewhere");
  model::User outsider = MakeUser("oscar@example.com", "pw", {elsewhere.ID});
  model::Artifact app = Made("Field log");
  apps->Stop();

  apprunner::UpResult started = apps->Running().StartApp(ctx, app);
  ASSERT_TRUE(started.Err);
  EXPECT_EQ(started.Err->Message(), "this app has not been published yet");
  EXPECT_EQ(started.State.Status, apprunner::kStopped);

  model::Artifact built = app;
  // The flag is set on a copy and not stored, so DevelopApp has to judge the record it is given.
  built.BuildOnly = true;
  EXPECT_TRUE(base::Is(*apps->Running().DevelopApp(ctx, built).Err, ErrBuildOnly));

  const std::string folder = cfg.AppsDir + "/field_log";
  const std::string data = DatabaseFolder("field_log");
  ASSERT_TRUE(fs::is_directory(data));
  // The hub still holds the messages from the app's creation. This count marks where those of the
  // deletion begin.
  const std::size_t before = hub->OfType("app").size();
  ASSERT_OK(apps->Running().DeleteApp(ctx, app));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(fs::exists(data));
  auto gone = st->Artifacts().ByID(ctx, app.ID);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), store::ErrNotFound));

  // Beside the runners' last states for the owner, each member is told
  // once that the app changed.
  auto told = hub->OfType("app");
  told.erase(told.begin(), told.begin() + static_cast<std::ptrdiff_t>(before));
  // A multiset keeps repeats, so a member who was told twice makes the comparison fail; a plain
  // set would hide that.
  std::multiset<int64_t> people;
  for (const auto& sent : told) {
    // Messages about the runners' states have the same type but no "changed", and how many of them
    // arrive is left open.
    if (!sent.Value["payload"].contains("changed")) continue;
    EXPECT_EQ(sent.WorkspaceID, ws.ID);
    EXPECT_EQ(sent.Value["payload"], (base::Json{{"id", app.UID}, {"changed", true}}));
    people.insert(sent.UserID);
  }
  EXPECT_EQ(people, (std::multiset<int64_t>{owner.ID, member.ID}));
  EXPECT_FALSE(people.contains(outsider.ID));
}

// An app's SessionID names its one current conversation. Starting or continuing another only moves
// that value, and the ones left behind stay listed. AppsFor compares a turn's conversation with
// it: the current one gives Builds, an older development one Develops, and one about using the app
// Uses.
TEST_F(AppsTest, SwitchesAnAppsConversationAndTellsATurnWhichAppsItIsAbout) {
  ASSERT_NO_FATAL_FAILURE(BuildApps());
  // Without this permission the owner could not use their own apps, and Usable would be empty
  // further down.
  GroupWith("builders", {"apps:build"}, owner.ID);
  model::Artifact app = Made("Team notes");
  model::Artifact other = Made("Other app");
  apps->Stop();
  ASSERT_TRUE(app.SessionID);
  const int64_t first = *app.SessionID;
  auto first_session = st->Agent().GetSession(ctx, ws.ID, first);
  ASSERT_OK(first_session);

  // A new conversation becomes the current one and the owner is told.
  const std::size_t before = hub->OfType("app").size();
  auto fresh = apps->Chats().NewAppConversation(ctx, app);
  ASSERT_OK(fresh);
  ASSERT_TRUE(fresh->SessionID);
  EXPECT_NE(*fresh->SessionID, first);
  EXPECT_EQ(st->Artifacts().ByID(ctx, app.ID)->SessionID, fresh->SessionID);
  auto told = hub->OfType("app");
  ASSERT_EQ(told.size(), before + 1);
  EXPECT_EQ(told.back().Value["payload"]["changed"], true);
  EXPECT_EQ(told.back().Value["payload"]["id"], app.UID);

  // A use conversation of the same app.
  model::AgentSession use = *first_session;
  // With ID and UID cleared, the copy is stored as a session of its own. CreateSession fills both
  // in, and the checks below rely on them.
  use.ID = 0;
  use.UID.clear();
  use.ArtifactID = app.ID;
  use.ArtifactMode = "use";
  ASSERT_OK(st->Agent().CreateSession(ctx, use));

  // The first and third conversations exist but are of the wrong mode or of another app, while the
  // second is not found at all and gets a different sentence.
  const struct {
    std::string uid;
    std::string refusal;
  } refused[] = {{use.UID, "That conversation is not one about developing this app."},
                 {"conv_nothing", "That conversation is not one about this app."},
                 {*other.SessionID ? st->Agent().GetSession(ctx, ws.ID, *other.SessionID)->UID : "",
                  "That conversation is not one about developing this app."}};
  for (const auto& c : refused) {
    auto got = apps->Chats().ContinueAppConversation(ctx, *fresh, c.uid);
    ASSERT_FALSE(got) << c.uid;
    EXPECT_EQ(AsAppConversationError(got.error()), c.refusal) << c.uid;
  }

  // Going back to the current one changes nothing and tells nobody.
  const std::size_t quiet = hub->OfType("app").size();
  auto fresh_uid = st->Agent().GetSession(ctx, ws.ID, *fresh->SessionID)->UID;
  auto same = apps->Chats().ContinueAppConversation(ctx, *fresh, fresh_uid);
  ASSERT_OK(same);
  EXPECT_EQ(same->SessionID, fresh->SessionID);
  EXPECT_EQ(hub->OfType("app").size(), quiet);
  // The call is given *fresh and not app, because app still has the first conversation as its
  // current one and the step back would not look like a change.
  auto back = apps->Chats().ContinueAppConversation(ctx, *fresh, first_session->UID);
  ASSERT_OK(back);
  EXPECT_EQ(back->SessionID, first);
  EXPECT_EQ(st->Artifacts().ByID(ctx, app.ID)->SessionID, first);
  EXPECT_EQ(hub->OfType("app").size(), quiet + 1);

  auto develops = apps->Chats().AppConversations(ctx, app, owner.ID, "develop");
  ASSERT_OK(develops);
  // The first and the new conversation. The one for use is left out here and is the only entry in
  // the other list.
  EXPECT_EQ(develops->size(), 2u);
  auto uses = apps->Chats().AppConversations(ctx, app, owner.ID, "use");
  ASSERT_OK(uses);
  ASSERT_EQ(uses->size(), 1u);
  EXPECT_EQ(uses->front().SessionID, use.ID);

  // Which apps a turn is about, by the conversation it runs in.
  auto current = apps->Chats().AppsFor(ctx, ws.ID, owner.ID, first);
  ASSERT_OK(current);
  // Which apps are usable does not hang on the conversation: the same two come back for
  // conversation 0 at the end.
  EXPECT_EQ(current->Usable.size(), 2u);
  ASSERT_TRUE(current->Builds);
  EXPECT_EQ(current->Builds->ID, app.ID);
  // The app's brain comes along with its current development conversation; the older one checked
  // next gets none.
  ASSERT_TRUE(current->Brain);
  EXPECT_EQ(current->Brain->ArtifactID, app.ID);
  EXPECT_EQ(current->Brain->Slug, "app-team-notes");
  EXPECT_EQ(current->Brain->App, "Team notes");
  EXPECT_FALSE(current->Develops);
  EXPECT_FALSE(current->Uses);

  // After the step back, the conversation made last is the one left behind: what counts as older
  // is decided by SessionID and not by age.
  auto older = apps->Chats().AppsFor(ctx, ws.ID, owner.ID, *fresh->SessionID);
  ASSERT_OK(older);
  EXPECT_FALSE(older->Builds);
  EXPECT_FALSE(older->Brain);
  ASSERT_TRUE(older->Develops);
  EXPECT_EQ(older->Develops->ID, app.ID);
  EXPECT_FALSE(older->Uses);

  auto used = apps->Chats().AppsFor(ctx, ws.ID, owner.ID, use.ID);
  ASSERT_OK(used);
  EXPECT_FALSE(used->Builds);
  EXPECT_FALSE(used->Develops);
  ASSERT_TRUE(used->Uses);
  EXPECT_EQ(used->Uses->ID, app.ID);

  auto plain = apps->Chats().AppsFor(ctx, ws.ID, owner.ID, 0);
  ASSERT_OK(plain);
  EXPECT_EQ(plain->Usable.size(), 2u);
  EXPECT_FALSE(plain->Builds || plain->Develops || plain->Uses);
}

// BrainOf makes the brain when there is none. Two callers can both find none and both try to make
// it, and the one that comes second has to return the brain of the first instead of an error or
// another brain.
TEST_F(AppsTest, TwoRequestsMakeOneBrain) {
  ASSERT_NO_FATAL_FAILURE(BuildApps());
  model::Artifact app = Made("Team notes");
  apps->Stop();
  // A single round may happen to run one call after the other, so three give the two threads more
  // chances to meet.
  for (int round = 0; round < 3; ++round) {
    // The app already has a brain from its creation or the round before. Without this both calls
    // would just find it and nothing would be put to the test.
    ASSERT_OK(st->Brains().DeleteBrain(ctx, ws.ID, st->Brains().AppBrain(ctx, app.ID)->ID));
    // Each thread writes only its own result, and both are read after the joins, so no lock is
    // needed.
    std::optional<base::Result<model::Brain>> one, two;
    std::thread a_side([&] { one = apps->Chats().BrainOf(ctx, app, owner.ID); });
    std::thread b_side([&] { two = apps->Chats().BrainOf(ctx, app, owner.ID); });
    a_side.join();
    b_side.join();
    ASSERT_OK(*one);
    ASSERT_OK(*two);
    EXPECT_EQ((*one)->ID, (*two)->ID);
    // A taken slug leads to one with the app's id at the end, so the plain slug shows that no
    // second brain was squeezed in beside the first.
    EXPECT_EQ((*one)->Slug, "app-team-notes");
  }
}

// Follows one app through its development starts: fresh, repeated, close to the end of its pass,
// stopped, and with a harmless change pending. What decides between keeping and restarting is how
// long the screens are still valid.
TEST_F(AppsTest, DevelopsAtOnceWhileItsScreensStayValid) {
  ASSERT_NO_FATAL_FAILURE(BuildApps());
  model::Artifact app = Made("Field log");
  apps->Stop();
  const std::string root = cfg.AppsDir + "/field_log";
  ASSERT_NO_FATAL_FAILURE(UseSmallApp(root));

  apprunner::UpResult first = apps->Running().DevelopApp(ctx, app);
  ASSERT_FALSE(first.Err) << first.Err->Message() << apprunner::BuildLog(root, 30);
  ASSERT_EQ(first.State.Status, apprunner::kRunning);
  ASSERT_TRUE(first.State.Screens);
  // Eleven hours is a lower bound for a fresh pass. It only has to lie far from the 30 minutes
  // that lead to a renewal below.
  EXPECT_GT(first.State.Screens->Expires, base::SystemClock().Now() + std::chrono::hours(11));
  // Ports the server and the screens bind only once built: none the system
  // hands out by itself, and claimed for as long as they serve there.
  for (int port : {first.State.Port, first.State.Screens->Port}) {
    EXPECT_LT(port, base::FirstEphemeralPort()) << port;
    EXPECT_FALSE(base::PortClaim::Take(port)) << port << " is not claimed while the app runs";
  }

  // Screens valid for hours more: nothing restarts.
  apprunner::UpResult again = apps->Running().DevelopApp(ctx, app);
  EXPECT_FALSE(again.Err);
  // The whole state is compared, Version included, so a quick restart on the same port would be
  // noticed too.
  EXPECT_EQ(again.State, first.State);

  // With 30 minutes left the app starts again with screens of a new pass.
  model::Artifact current = *st->Artifacts().ByID(ctx, app.ID);
  // A launch points into these recipes, its Target.Server being the address of recipes.first, so
  // they have to live as long as the launch is in use.
  AppRunning::Recipes recipes;
  auto launch = apps->Running().LaunchIn(ctx, current, "", recipes);
  ASSERT_OK(launch);
  EXPECT_EQ(launch->Screens, first.State.Screens) << "screens valid for hours more are kept";
  // Moving the expiry by hand and bringing the launch up directly puts the runner where it would
  // otherwise be only after hours.
  launch->Screens->Expires = base::SystemClock().Now() + std::chrono::minutes(30);
  apprunner::UpResult ending = apps->Dev().Up(ctx, *launch);
  ASSERT_FALSE(ending.Err) << ending.Err->Message();
  apprunner::UpResult renewed = apps->Running().DevelopApp(ctx, current);
  ASSERT_FALSE(renewed.Err) << renewed.Err->Message();
  EXPECT_EQ(renewed.State.Status, apprunner::kRunning);
  // Compared with the state after the shortened launch, because that launch may itself have raised
  // the number since the first start.
  EXPECT_GT(renewed.State.Version, ending.State.Version);
  ASSERT_TRUE(renewed.State.Screens);
  // The pass is part of Base, so a new pass shows up as a different address for the screens.
  EXPECT_NE(renewed.State.Screens->Base, first.State.Screens->Base);
  EXPECT_GT(renewed.State.Screens->Expires, base::SystemClock().Now() + std::chrono::hours(11));

  // The agent's start of an app of this contract is not smoke-tested.
  apprunner::UpResult run = apps->Running().RunApp(ctx, current, "");
  EXPECT_FALSE(run.Err) << run.Err->Message();
  EXPECT_EQ(run.State.Status, apprunner::kRunning);

  apps->Running().StopApp(app.ID, true);
  EXPECT_EQ(apps->Running().DevState(app.ID).Status, apprunner::kStopped);
  EXPECT_TRUE(base::PortClaim::Take(run.State.Port)) << "the port is still claimed once the app stopped";

  // Records kept, and a safe change pending: tried, then started with.
  ASSERT_NO_FATAL_FAILURE(OnRecords(
      app, {"CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)", "INSERT INTO notes (body) VALUES ('one')"}));
  // A new column that starts without values loses nothing, so this change is not risky and the
  // owner need not be asked.
  std::ofstream(root + "/server/migrations/0003_due.sql") << "ALTER TABLE notes ADD COLUMN due TEXT;\n";
  // The gate still refuses without an approval. DevelopApp below therefore has to make the trial
  // first and may go on only because of its outcome.
  ASSERT_TRUE(base::Is(apps->Structure().MayChangeStructure(ctx, current, *apps->ServerFor("sqlite"), "", "").error(),
                       ErrStructureWaits));
  apprunner::UpResult changed = apps->Running().DevelopApp(ctx, current);
  ASSERT_FALSE(changed.Err) << changed.Err->Message();
  EXPECT_EQ(changed.State.Status, apprunner::kRunning);
  // No trial was asked for in this test, so the one found here was made by DevelopApp.
  ASSERT_TRUE(apps->Structure().TriedChange(app.ID));
  EXPECT_EQ(apps->Structure().TriedChange(app.ID)->Effects,
            std::vector<std::string>{"Add the field \"due\" to \"notes\"."});
  auto left = workshop::Pending(root);
  ASSERT_OK(left);
  EXPECT_TRUE(left->empty()) << "the change was not recorded as applied";
}

// A loopback listener holding a port.
class Holder {
 public:
  // The constructor does not throw: when the port is in use already, the object exists but holds
  // nothing. A test has to check Bound before it relies on the port being taken.
  explicit Holder(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // listen runs only when bind worked, and both must succeed for bound_ to be true. No
    // connection is ever accepted, as the open socket is enough to keep the port.
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 1) == 0;
  }
  // Closing the socket gives the port back, so a Holder must live for as long as the port has to
  // look taken.
  ~Holder() { ::close(fd_); }
  bool Bound() const { return bound_; }

 private:
  int fd_;
  bool bound_ = false;
};

// LaunchIn turns a stored app into all that a start needs. A launch with an empty folder is for
// development: it has screens and may move the app to another port. One with the published folder
// does neither.
TEST_F(AppsTest, LaunchesCarryTheAppsEnvironmentAndPorts) {
  ASSERT_NO_FATAL_FAILURE(BuildApps());
  auto made = apps->Making().Create(ctx, ws.ID, owner.ID, Request("Field log"));
  ASSERT_OK(made);
  apps->Stop();  // waits for the first start; launches are still made
  model::Artifact app = *made;

  Holder taken(static_cast<int>(app.Port));
  ASSERT_TRUE(taken.Bound());
  // Kept aside because LaunchIn changes app.Port in place, along with the stored record, when the
  // old port is taken.
  const int64_t stored_port = app.Port;
  AppRunning::Recipes recipes;
  auto dev = apps->Running().LaunchIn(ctx, app, "", recipes);
  ASSERT_OK(dev);
  EXPECT_NE(dev->Port, stored_port);
  EXPECT_EQ(app.Port, dev->Port);
  EXPECT_EQ(st->Artifacts().ByID(ctx, app.ID)->Port, dev->Port);
  EXPECT_THAT(dev->Env, Contains("APP_HANDLE=field_log"));
  EXPECT_THAT(dev->Env, Contains(fmt::format("APP_KUV_URL=http://127.0.0.1:{}", apps->KuvPort())));
  // The database's address, with its password, goes in a file, never in the
  // environment.
  EXPECT_THAT(dev->Env, ::testing::Not(Contains(StartsWith("APP_DATABASE_URL"))));
  ASSERT_EQ(dev->Secrets.size(), 1u);
  EXPECT_EQ(dev->Secrets[0].first, "APP_DATABASE_URL");
  // 43 characters and one "=" are the base64 form of 32 bytes. IdentityKey in the secrets has 64,
  // so the app is not given that key whole.
  EXPECT_THAT(dev->Env, Contains(::testing::MatchesRegex("APP_IDENTITY_KEY=[A-Za-z0-9+/]{43}=")));
  EXPECT_THAT(dev->Connect, Contains(apps->KuvPort()));
  EXPECT_THAT(dev->Connect, ::testing::Not(Contains(18080)));  // never the main port
  EXPECT_THAT(dev->Write, Contains(DatabaseFolder("field_log")));
  EXPECT_EQ(dev->Target.Server, &recipes.first);
  ASSERT_TRUE(dev->Screens);
  // The screens' socket uses the main port, although the app's own Connect list must not contain
  // it.
  EXPECT_EQ(dev->Screens->SocketPort, 18080);
  const std::string prefix = "/apps/field_log/~";
  ASSERT_THAT(dev->Screens->Base, StartsWith(prefix));
  std::string pass = dev->Screens->Base.substr(prefix.size());
  // Base ends with one more character after the pass, which has to go before the pass can be read.
  pass.pop_back();
  auto secrets = apps->OpenSecrets(app);
  ASSERT_OK(secrets);
  // The pass is read with this app's key and ID and the present time, so success means it was made
  // for this app and is still valid.
  auto holder = workshop::ReadPass(secrets->PassKey, app.ID, pass, base::SystemClock().Now());
  ASSERT_OK(holder);
  EXPECT_EQ(holder->UserID, owner.ID);
  EXPECT_TRUE(holder->Development);

  // A published launch takes any port and stores none.
  Holder again(static_cast<int>(app.Port));
  const int64_t before = app.Port;
  // The stored port is taken again, so a launch that wanted it would have to move the app and
  // write the new number. The published one must leave both the record in hand and the stored one
  // as they were.
  auto published = apps->Running().LaunchIn(ctx, app, cfg.AppsDir + "/field_log/.kuv/published", recipes);
  ASSERT_OK(published);
  EXPECT_FALSE(published->Screens);
  EXPECT_EQ(app.Port, before);
  EXPECT_EQ(st->Artifacts().ByID(ctx, app.ID)->Port, before);

  // An engine this server has not.
  model::Artifact postgres = app;
  // Only the engine differs from the working app, so the refusal can come from nothing else.
  postgres.Database = "postgres";
  auto missing = apps->Running().LaunchIn(ctx, postgres, "", recipes);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "postgres is not available here");
}

// The contract is read from the recipe in the app's folder, so rewriting that file is enough to
// make a new app look like an old one. Both kinds of start have to refuse it, with an error for
// the caller and a Problem in the state.
TEST_F(AppsTest, RefusesAnAppOfAnEarlierContract) {
  ASSERT_NO_FATAL_FAILURE(BuildApps());
  auto made = apps->Making().Create(ctx, ws.ID, owner.ID, Request("Old one"));
  ASSERT_OK(made);
  apps->Stop();
  const std::string recipe = cfg.AppsDir + "/old_one/.kuv/server.json";
  auto server = workshop::ReadRecipe(recipe);
  ASSERT_OK(server);
  server->Contract = 1;
  std::ofstream(recipe, std::ios::trunc) << workshop::RecipeText(*server);
  fs::create_directories(cfg.AppsDir + "/old_one/.kuv/published");
  // Without this mark, the published start could fail because nothing is published and never get
  // as far as the contract.
  std::ofstream(cfg.AppsDir + "/old_one/.kuv/published/version") << "1";

  for (bool development : {true, false}) {
    auto up = apps->Running().Up(ctx, *made, development);
    ASSERT_TRUE(up.Err) << development;
    EXPECT_TRUE(base::Is(*up.Err, ErrEarlierVersion)) << development;
    EXPECT_EQ(up.State.Problem, kMadeEarlier) << development;
  }
}

TEST_F(AppsOnMariaDB, MakesTheDatabaseAndDropsItWhenCreationFails) {
  ASSERT_NO_FATAL_FAILURE(BuildApps());
  dbserver::Server* maria = apps->ServerFor("mariadb");
  ASSERT_NE(maria, nullptr);

  auto made = apps->Making().Create(ctx, ws.ID, owner.ID, Request("Stock list", "mariadb"));
  ASSERT_OK(made);
  auto secrets = apps->OpenSecrets(*made);
  ASSERT_OK(secrets);
  // Logging in as the app, with the password from its secrets, shows that the account was made
  // along with the database and that the two passwords agree.
  auto handle = maria->Open("app_stock_list", "app_stock_list", secrets->DatabasePassword);
  ASSERT_OK(handle);
  auto one = (*handle)->QueryText(ctx, "SELECT 1");
  ASSERT_OK(one);
  EXPECT_EQ(*one, "1");

  // The same name again would get the handle "stock_list_2", so a leftover database would be the
  // "app_stock_list_2" looked for below.
  auto no_tool = Request("Stock list", "mariadb");
  no_tool.Tools = {424242};
  ASSERT_FALSE(apps->Making().Create(ctx, ws.ID, owner.ID, no_tool));
  // Count serves as a probe: it cannot answer for a database that is gone, so an error is the
  // wanted outcome.
  auto count = maria->Count(ctx, "app_stock_list_2", "app_db_version", "");
  EXPECT_FALSE(count) << "the database of the failed creation is still there";
  apps->Stop();
}

// A trial on this engine works on a copy of the records. Trials of one app have to take turns with
// it, and it must not touch a real app whose name happens to match.
TEST_F(AppsOnMariaDB, TriesAChangeOnACopyOneTrialAtATime) {
  ASSERT_NO_FATAL_FAILURE(BuildApps());
  model::Artifact app = Made("Stock list", "mariadb");
  // An app whose name gives the handle a trial's copy was once named by.
  model::Artifact namesake = Made(fmt::format("Trial {}", app.ID), "mariadb");
  // Guards the set-up: the namesake is of use only if its name really turns into the handle
  // "trial_" and the app's ID.
  ASSERT_EQ(namesake.Handle, fmt::format("trial_{}", app.ID));
  apps->Stop();
  const std::string root = cfg.AppsDir + "/stock_list";
  ASSERT_NO_FATAL_FAILURE(RunPending(app));
  // The second email is empty text and not null, and it still counts as a value. That is why the
  // sentence below speaks of 2 of its 2 records.
  ASSERT_NO_FATAL_FAILURE(OnRecords(app, {"INSERT INTO users (id, name, email) VALUES (1, 'a', 'a@x'), (2, 'b', '')"}));
  std::ofstream(root + "/server/migrations/0002_no_email.sql") << "ALTER TABLE users DROP COLUMN email;\n";
  ASSERT_NO_FATAL_FAILURE(OnRecords(namesake, {"CREATE TABLE kept (v INT)", "INSERT INTO kept VALUES (1)"}));

  // Both trials work on the same copy of the records, one after the other.
  std::optional<base::Result<std::optional<workshop::StructureChange>>> one, two;
  std::thread a_side([&] { one = apps->Structure().TryStructure(ctx, app); });
  std::thread b_side([&] { two = apps->Structure().TryStructure(ctx, app); });
  a_side.join();
  b_side.join();
  // Here got points to a result that holds an optional change, so *got is the result and **got the
  // change, if there is one. Both trials must report the same full outcome, which one that ran
  // into the other's copy could not.
  for (const auto* got : {&*one, &*two}) {
    ASSERT_OK(*got);
    ASSERT_TRUE(**got);
    EXPECT_EQ((**got)->Failed, "");
    EXPECT_TRUE((**got)->Risky);
    EXPECT_EQ((**got)->Effects,
              std::vector<std::string>{"Remove the field \"email\" from \"users\", losing the value 2 of its 2 records "
                                       "have in it."});
  }
  auto shape = apps->ServerFor("mariadb")->Shape(ctx, "app_stock_list");
  ASSERT_OK(shape);
  EXPECT_TRUE((*shape)["users"].contains("email")) << "the trial changed the app's own records";
  // The app named like the copy once was keeps its account and records.
  auto secrets = apps->OpenSecrets(namesake);
  ASSERT_OK(secrets);
  // Opening with the namesake's stored password would fail if a trial had made or dropped an
  // account of that name.
  auto own =
      apps->ServerFor("mariadb")->Open("app_" + namesake.Handle, "app_" + namesake.Handle, secrets->DatabasePassword);
  ASSERT_OK(own);
  auto kept = (*own)->QueryText(ctx, "SELECT COUNT(*) FROM kept");
  ASSERT_OK(kept);
  EXPECT_EQ(*kept, "1");
  // Two finished trials approve nothing by themselves: without the Change passed in, the gate
  // stays shut.
  auto waits = apps->Structure().MayChangeStructure(ctx, app, *apps->ServerFor("mariadb"), "", "");
  ASSERT_FALSE(waits);
  EXPECT_TRUE(base::Is(waits.error(), ErrStructureWaits));
}

}  // namespace
}  // namespace kuv::app
