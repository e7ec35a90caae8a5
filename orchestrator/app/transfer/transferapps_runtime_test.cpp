// Apps through bundles on a real apps runtime: the app templates, SQLite
// databases and app folders, with a published build laid out as the
// publisher lays it out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "app/app.h"
#include "app/app_test_util.h"
#include "app/apps.h"
#include "app/apps_test_fixture.h"
#include "app/appversions.h"
#include "app/customtools.h"
#include "app/knowledge.h"
#include "app/mcpservers.h"
#include "app/transfer/transfer_test_util.h"
#include "app/transfer/transferapps.h"
#include "app/transfer/transferapps_test_util.h"
#include "app/vendors.h"
#include "apprunner/programs.h"
#include "apprunner/publish.h"
#include "apprunner/runner.h"
#include "dbserver/dbserver.h"
#include "dbserver/mariadb.h"
#include "dbserver/myconn.h"
#include "dbserver/postgres.h"
#include "store/store.h"
#include "testing/result.h"
#include "workshop/cage.h"
#include "workshop/cagestart.h"
#include "workshop/carried.h"
#include "workshop/history.h"
#include "workshop/project.h"
#include "workshop/scaffold.h"

namespace kuv::app::transfer {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Takes apps from one workspace to another on a real apps runtime, on SQLite first and then on
// MariaDB and PostgreSQL. The fixture wraps the runtime in a seam and gives that seam to
// Transfers: listings and exports go through Transfers, while previews and imports call the seam
// directly with an index read afresh each time. A case usually makes an app in `from`, publishes
// it, exports it, reads the carried app back and previews or imports it into `to`. Databases,
// folders and change marks are then checked for leftovers. The engine sits in one member that must
// be set before the App is built.
[[maybe_unused]] const bool kCaged = workshop::testing::kCageStarted;

constexpr std::string_view kPass = "eight chars";

using testapps::WriteFile;

// The cases here run on SQLite. A derived fixture changes `engine` in Configure and reuses the
// helpers, which read that member at each call.
class TransferAppsTest : public testutil::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // Returning from the base SetUp does not end this one, so it has to ask before going on.
    if (SetUpEnded()) return;
    // The skip returns at once and leaves `apps` null, which TearDown allows for.
    if (auto why = workshop::CageUnavailable(); !why.empty()) GTEST_SKIP() << why;
    cfg.AppsDir = dir + "/apps";
    cfg.AppTemplatesDir = KUV_APP_TEMPLATES;
    cfg.HTTPAddr = "127.0.0.1:18080";
    // A fatal assertion inside Configure leaves only Configure. The wrapper ends SetUp as well, so
    // no App is built from half a configuration.
    ASSERT_NO_FATAL_FAILURE(Configure());
    ASSERT_NO_FATAL_FAILURE(Build());
    ASSERT_NE(a->Apps, nullptr);
    apps = a->Apps.get();
    ASSERT_EQ(apps->Unusable(), "");
    // The order is fixed: the seam refers to the runtime and the store, and Transfers is given the
    // seam, so each must exist before the next.
    seam = RuntimeApps(*apps, *st, a->Log);
    transfers = std::make_unique<Transfers>(testutil::DepsOf(*a, *st, *seam));
    from = MakeWorkspace("from").ID;
    to = MakeWorkspace("to").ID;
    owner = MakeUser("ada@example.com", "pw", {from, to});
    actor = {owner.ID, "Ada"};
  }
  // `apps` is still null when SetUp skipped or failed early. Otherwise the runtime is stopped
  // before the base class takes down what it was built on.
  void TearDown() override {
    if (apps != nullptr) apps->Stop();
    AppTest::TearDown();
  }

  // More of the configuration, before the App is built.
  virtual void Configure() {}

  // The folder goes by the handle, not the name or the origin. An imported copy of "Orders" with
  // the handle orders_2 therefore has a folder of its own beside the first.
  std::string Folder(const model::Artifact& app) const { return cfg.AppsDir + "/" + app.Handle; }
  // Expects the runtime to have a server for `engine`, as the result is dereferenced at once.
  dbserver::Server& Db() { return *apps->ServerFor(engine); }

  // An app of the workspace made from the templates, with a table of
  // orders its records already have.
  model::Artifact Made(int64_t ws, const std::string& name, const std::string& origin = "") {
    return testapps::MadeOrders(*apps, *st, ctx, ws, owner.ID, name, engine, origin);
  }
  // Lays out the published build of the app's present source as version
  // 1, with a program for each platform but the one left out.
  void Publish(const model::Artifact& app, std::string_view without = "") {
    // An empty `without` leaves no platform out.
    testapps::LayOutPublished(*apps, *st, ctx, app, without);
  }
  // Runs a statement on the app's records as its account; the first cell
  // of a query.
  std::string On(const model::Artifact& app, const std::string& sql) {
    return testapps::OnRecords(*apps, ctx, app, sql);
  }
  // The databases of the engine whose name begins so, as the engine lists
  // them.
  std::vector<std::string> Databases(std::string_view prefix) {
    // For SQLite the names are read from the disk, since each database has a folder of its own.
    // Servers are asked for their list. Both are then cut down to the prefix.
    std::vector<std::string> all;
    if (engine == "sqlite") {
      // "app_x" need not exist: only the parent of its path is used, the folder that holds all the
      // SQLite databases.
      const std::string state = fs::path(Db().Folder("app_x")).parent_path();
      for (const auto& e : fs::directory_iterator(state)) all.push_back(e.path().filename());
    } else {
      all = Column(engine == "mariadb" ? "SELECT SCHEMA_NAME FROM information_schema.SCHEMATA"
                                       : "SELECT datname FROM pg_database");
    }
    std::erase_if(all, [&](const std::string& name) { return !name.starts_with(prefix); });
    return all;
  }
  // The first column of a query as the engine's administrator.
  std::vector<std::string> Column(const std::string& sql) {
    // Uses EXPECT with an early return because ASSERT cannot be used in a function that returns a
    // value. A failure gives an empty list and marks the test failed. A null cell comes back as
    // the text NULL.
    std::vector<std::string> out;
    if (auto* maria = dynamic_cast<dbserver::MariaDBServer*>(&Db())) {
      auto admin = maria->Admin();
      EXPECT_OK(admin);
      if (!admin) return out;
      auto rows = (*admin)->QueryText(sql);
      EXPECT_TRUE(rows) << sql << ": " << rows.error().Message();
      if (rows) {
        for (const auto& row : *rows) out.push_back(row[0].value_or("NULL"));
      }
    } else if (auto* pg = dynamic_cast<dbserver::PostgresServer*>(&Db())) {
      auto admin = pg->Admin("postgres");
      EXPECT_OK(admin);
      if (!admin) return out;
      auto rows = (*admin)->Query(ctx, sql);
      EXPECT_TRUE(rows) << sql << ": " << rows.error().Message();
      if (rows) {
        for (const auto& row : *rows) out.push_back(row[0].value_or("NULL"));
      }
    } else {
      // SQLite has no server to ask, so calling this there is a mistake in the test and is
      // reported as one.
      ADD_FAILURE() << "no administrator on " << engine;
    }
    return out;
  }
  // Finds the app by its name in bundles, which is its origin, and not by its title. A missing app
  // fails the test and gives an empty item.
  TransferItem Item(int64_t ws, const std::string& name) {
    auto c = transfers->Catalogue(ctx, ws, {std::string(kApp)});
    EXPECT_OK(c);
    for (const TransferItem& item : c->Kinds.at(std::string(kApp)).value()) {
      if (item.Name == name) return item;
    }
    ADD_FAILURE() << "no app " << name;
    return {};
  }
  // Selects by origin, so the app passed in only has to have the right origin. The callback agrees
  // to whatever it is asked.
  base::Result<std::string> Export(int64_t ws, const model::Artifact& app, bool source, bool records) {
    TransferSelection s;
    s.Apps = {AppOrigin(app)};
    s.AppSource = source;
    s.AppRecords = records;
    return transfers->Export(ctx, ws, kPass, s, [](std::string_view) { return true; });
  }
  // The app of a bundle exported as asked.
  CarriedApp Carried(const base::Result<std::string>& file) {
    // A failed export is recorded as a failure here and gives an empty app, so a test that expects
    // a refusal looks at the result of Export itself.
    EXPECT_OK(file);
    if (!file) return {};
    auto b = ReadBundle(ctx, *file, kPass);
    EXPECT_OK(b);
    EXPECT_EQ(b->Apps.size(), 1u);
    return b->Apps.front();
  }
  // Passes an empty map of brought tools, so a tool the app uses would have to be in the workspace
  // already. `trial` decides whether the records are restored on trial.
  TransferPreviewItem Preview(int64_t ws, const CarriedApp& app, bool trial) {
    auto ix = transfers->Index(ctx, ws);
    EXPECT_OK(ix);
    auto item = seam->Preview(ctx, ws, app, *ix, {}, trial);
    EXPECT_OK(item);
    return item ? *item : TransferPreviewItem{};
  }
  // Looks for an app of the same origin in the workspace. Null means a new app is made; otherwise
  // the one found is replaced. The pointer leads into `ix`, which lives until the import returns.
  base::Result<void> Import(int64_t ws, const CarriedApp& app) {
    auto ix = transfers->Index(ctx, ws);
    EXPECT_OK(ix);
    auto here = ix->Apps.find(app.Record.Name);
    return seam->Import(ctx, ws, app, here == ix->Apps.end() ? nullptr : &here->second, *ix, actor);
  }
  // Reads the record from the store again, so it shows what an import wrote and not an earlier
  // copy.
  model::Artifact Only(int64_t ws) {
    auto list = st->Artifacts().InWorkspace(ctx, ws);
    EXPECT_OK(list);
    EXPECT_EQ(list->size(), 1u);
    return list->empty() ? model::Artifact{} : list->front();
  }

  std::string engine = "sqlite";
  // Owned by the App; null until SetUp has built it.
  AppsRuntime* apps = nullptr;
  // Declared before `transfers`, which refers to it. Members are destroyed in reverse order, so
  // the seam goes last.
  std::unique_ptr<AppSeam> seam;
  std::unique_ptr<Transfers> transfers;
  int64_t from = 0, to = 0;
  model::User owner;
  model::Actor actor;
};

// Goes through the refusals one after another on a single app. Each step builds on the state the
// last one left, so their order matters.
TEST_F(TransferAppsTest, AnAppGoesOnlyWhenPublishedForEveryPlatformAndSaysWhyNot) {
  model::Artifact app = Made(from, "Orders");
  const std::string origin = AppOrigin(app);
  EXPECT_EQ(Item(from, origin).Cannot, "It has not been published yet. Publish it first.");
  // Only the last platform lacks its program, which is enough to hold the app back.
  const workshop::Platform& left_out = workshop::BuildPlatforms().back();
  ASSERT_NO_FATAL_FAILURE(Publish(app, workshop::PlatformName(left_out)));
  EXPECT_EQ(Item(from, origin).Cannot,
            "The version in use was published before an app could go to another computer. Publish it again first.");
  // Completes the set of platforms. The content is no real program, so the listing is satisfied by
  // the file being there.
  WriteFile(apprunner::ProgramOf(Folder(app) + "/" + std::string(apprunner::kPublished), left_out), "bin");
  const TransferItem item = Item(from, origin);
  EXPECT_EQ(item.Cannot, "");
  EXPECT_EQ(item.Label, "Orders");

  // With everything: the record, its build, source and records, and no
  // files for an empty data folder.
  CarriedApp carried = Carried(Export(from, app, true, true));
  EXPECT_EQ(carried.Record.Name, origin);
  EXPECT_EQ(carried.Record.Title, "Orders");
  EXPECT_EQ(carried.Record.Brief, "A list of orders.");
  EXPECT_TRUE(carried.Record.Tools.empty());
  EXPECT_TRUE(carried.Record.Source);
  EXPECT_TRUE(carried.Record.Records);
  EXPECT_FALSE(carried.Record.Files);
  EXPECT_TRUE(carried.Files.empty());
  EXPECT_FALSE(carried.Records.empty());
  auto build = workshop::ReadCarried(carried.Build);
  ASSERT_OK(build);
  EXPECT_EQ(build->Version, 1);

  // A kept file goes as files.zip.
  WriteFile(Folder(app) + "/data/receipt.txt", "paid");
  // The same app now has something in its data folder, and Files turns from false to true. Source
  // is not asked for this time, so it must be absent.
  carried = Carried(Export(from, app, false, true));
  EXPECT_TRUE(carried.Record.Files);
  EXPECT_FALSE(carried.Files.empty());
  EXPECT_FALSE(carried.Record.Source);

  // While it changes version it does not go.
  ASSERT_TRUE(apps->Changing().Take(app.ID));
  auto busy = Export(from, app, false, false);
  apps->Changing().Give(app.ID);
  ASSERT_FALSE(busy);
  EXPECT_THAT(busy.error().Message(), HasSubstr("it is changing version right now. Export it once that has finished"));
  // Take succeeds only if nobody holds the mark, so this shows that no export kept it. The next
  // line frees it for the exports below.
  EXPECT_TRUE(apps->Changing().Take(app.ID)) << "the export gave its mark back";
  apps->Changing().Give(app.ID);

  // Records of another structure than the build in use stay.
  WriteFile(Folder(app) + "/server/migrations/0003_paid.sql", "ALTER TABLE orders ADD COLUMN paid INTEGER;\n");
  ASSERT_OK(workshop::NoteApplied(Folder(app), Folder(app) + "/server/migrations"));
  auto ahead = Export(from, app, false, true);
  ASSERT_FALSE(ahead);
  EXPECT_THAT(ahead.error().Message(), HasSubstr(": its records have changed structure since the version in use"));
  // The structure matters only to records, so the same app still goes without them.
  EXPECT_OK(Export(from, app, false, false));
  // Now the other way round: the published build has a migration numbered 4, while the records are
  // noted only up to 3. The content is a copy, as the file is never run here.
  fs::copy(Folder(app) + "/server/migrations/0003_paid.sql",
           Folder(app) + "/" + std::string(apprunner::kPublished) + "/server/migrations/0004_more.sql");
  auto behind = Export(from, app, false, true);
  ASSERT_FALSE(behind);
  EXPECT_THAT(behind.error().Message(), HasSubstr(": its records do not have the structure of the version in use"));

  // A build-only app goes without its source only, and two apps of one
  // origin not at all.
  model::Artifact copy = app;
  // Only the stored record changes. The folder still has its source, so the refusal comes from the
  // flag.
  copy.BuildOnly = true;
  ASSERT_OK(st->Artifacts().Replace(ctx, copy));
  auto sourced = Export(from, copy, true, false);
  ASSERT_FALSE(sourced);
  EXPECT_THAT(sourced.error().Message(),
              HasSubstr("it came here with its build and not its source, so it goes as its build only"));
  // The twin takes the origin of the first app, so one bundle name now stands for two apps and
  // neither can be chosen.
  Made(from, "Twin", origin);
  EXPECT_EQ(Item(from, origin).Cannot, "Two apps here came from the same app. Delete one of them to export the other.");
}

// Follows one app into two workspaces: with its source into `to`, where it can be developed, and
// as a build only into a third, where a second import replaces the first.
TEST_F(TransferAppsTest, AnAppComesWithItsSourceAndRecordsAndABuildOnlyOneIsReplaced) {
  model::Artifact app = Made(from, "Orders");
  ASSERT_NO_FATAL_FAILURE(Publish(app));
  On(app, "INSERT INTO orders (item) VALUES ('tea')");

  // With its source it becomes an app developed here.
  CarriedApp full = Carried(Export(from, app, true, true));
  TransferPreviewItem item = Preview(to, full, true);
  EXPECT_EQ(item.Status, "new");
  EXPECT_EQ(item.Reason, "");
  EXPECT_EQ(item.Notes, (std::vector<std::string>{"With its source: it can be developed here.", "With its records."}));
  EXPECT_TRUE(Databases("app_trying_").empty());
  // A tool it uses must be here or come with it.
  CarriedApp with_tool = full;
  // Changed on a copy, so that `full` can still be imported further down.
  with_tool.Record.Tools = {"weather"};
  auto ix = transfers->Index(ctx, to);
  ASSERT_OK(ix);
  // `brought` maps a tool in the file to whether it can be imported. Absent, false and true give
  // two different refusals and then no reason at all.
  struct ToolCase {
    std::map<std::string, bool> brought;
    std::string reason;
  };
  for (const ToolCase& c : {ToolCase{{}, "It uses the tool \"weather\", which is neither here nor in the file."},
                            ToolCase{{{"weather", false}}, "It uses the tool \"weather\", which cannot be imported."},
                            ToolCase{{{"weather", true}}, ""}}) {
    auto p = seam->Preview(ctx, to, with_tool, *ix, c.brought, false);
    ASSERT_OK(p);
    EXPECT_EQ(p->Reason, c.reason);
  }
  // The import checks the tools itself and does not rely on an earlier preview.
  auto without_tool = Import(to, with_tool);
  ASSERT_FALSE(without_tool);
  EXPECT_EQ(without_tool.error().Message(), "it uses the tool \"weather\", which is not here");
  auto imported = Import(to, full);
  ASSERT_TRUE(imported) << logs.Text();
  model::Artifact made = Only(to);
  EXPECT_EQ(made.Handle, "orders_2") << "the handle of the app it came from is taken";
  EXPECT_EQ(made.Origin, AppOrigin(app));
  EXPECT_FALSE(made.BuildOnly);
  EXPECT_TRUE(made.SessionID.has_value());
  EXPECT_EQ(On(made, "SELECT item FROM orders"), "tea");
  auto tags = workshop::Publications(Folder(made));
  ASSERT_OK(tags);
  EXPECT_EQ(tags->size(), 1u);
  auto published = apprunner::ReadPublished(Folder(made));
  ASSERT_OK(published);
  ASSERT_TRUE(published->has_value());
  // The published build carries the number of the only publication in the new app's history, so
  // the two agree.
  EXPECT_EQ((*published)->Version, tags->begin()->first);
  // Its version reads as one published here: in use, published with the
  // words of the import, and one development may go back to.
  auto versions = apps->Publishing().VersionChoices(ctx, made);
  ASSERT_OK(versions);
  ASSERT_EQ(versions->size(), 1u);
  const VersionChoice& version = versions->front();
  EXPECT_EQ(version.Version.Number, (*published)->Version);
  EXPECT_EQ(version.Version.Note, "Imported from Orders");
  // The app's records have two migrations, and the imported version reports the same structure.
  EXPECT_EQ(version.Version.SchemaVersion, 2);
  EXPECT_EQ(version.Version.CreatedBy, owner.ID);
  EXPECT_TRUE(version.Latest);
  EXPECT_TRUE(version.InUse);
  ASSERT_TRUE(version.Published.has_value());
  EXPECT_EQ(version.Published->Words, "Imported from Orders");
  EXPECT_EQ(version.Cannot, "");
  auto offer = apps->Publishing().PublishOffer(ctx, made);
  ASSERT_OK(offer);
  EXPECT_EQ(offer->Number, version.Version.Number + 1);
  // An app developed here is not replaced by a file.
  EXPECT_EQ(Preview(to, full, true).Reason, "This app is developed in this workspace, so a file does not replace it.");

  // Its build only, twice into a third workspace: the second replaces the
  // first and keeps its handle, port and secrets.
  const int64_t third = MakeWorkspace("third").ID;
  ASSERT_OK(st->Workspaces().SetMembers(ctx, owner.ID, {from, to, third}));
  CarriedApp bare = Carried(Export(from, app, false, true));
  // No source was asked for, so the first note says the app is used here and developed elsewhere.
  EXPECT_EQ(Preview(third, bare, false).Notes,
            (std::vector<std::string>{"Its build only: it is used here and developed where it came from.",
                                      "With its records."}));
  ASSERT_OK(Import(third, bare));
  const model::Artifact first = Only(third);
  EXPECT_TRUE(first.BuildOnly);
  EXPECT_FALSE(first.SessionID.has_value());
  // The two sides now differ: the imported app has tea and "only here", the original has tea and
  // cake. Finding "tea,cake" after the second import proves that records are replaced, not merged.
  On(first, "INSERT INTO orders (item) VALUES ('only here')");
  On(app, "INSERT INTO orders (item) VALUES ('cake')");
  // A carried app is a snapshot, so it is exported again to include the cake.
  bare = Carried(Export(from, app, false, true));
  EXPECT_EQ(Preview(third, bare, true).Notes.back(), "Replacing it replaces the app here and its records.");
  ASSERT_OK(Import(third, bare));
  const model::Artifact second = Only(third);
  // The same ID shows that the existing record was updated rather than deleted and made anew.
  EXPECT_EQ(second.ID, first.ID);
  EXPECT_EQ(second.Handle, first.Handle);
  EXPECT_EQ(second.Port, first.Port);
  EXPECT_EQ(second.SecretsEnc, first.SecretsEnc);
  EXPECT_EQ(On(second, "SELECT group_concat(item, ',') FROM orders"), "tea,cake");
  // Replacing sets databases and folders aside under these names while it works. None may remain
  // once it has succeeded.
  EXPECT_TRUE(Databases("app_replaced_").empty());
  EXPECT_TRUE(Databases("app_trying_").empty());
  EXPECT_FALSE(fs::exists(Folder(second) + ".replaced"));
  EXPECT_FALSE(fs::exists(Folder(second) + ".importing"));
}

// Uses one damaged carried app for a preview, a first import and an import over an existing app.
// The good copy, `bare`, supplies the existing app.
TEST_F(TransferAppsTest, RecordsThatWillNotRestoreLeaveNothingNewAndTheOldRecordsInPlace) {
  model::Artifact app = Made(from, "Orders");
  ASSERT_NO_FATAL_FAILURE(Publish(app));
  On(app, "INSERT INTO orders (item) VALUES ('tea')");
  CarriedApp bare = Carried(Export(from, app, false, true));
  CarriedApp damaged = bare;
  // Begins like a SQLite file, but a real header has a zero byte after the 3 where this has a
  // comma, and no pages follow.
  damaged.Records = "SQLite format 3, it says";

  // The trial runs only for those who may manage apps there.
  TransferPreviewItem tried = Preview(to, damaged, true);
  EXPECT_EQ(tried.Status, "blocked");
  EXPECT_EQ(tried.Reason, "Its records could not be restored here.");
  EXPECT_TRUE(Databases("app_trying_").empty());
  EXPECT_THAT(logs.Text(), HasSubstr("an app's records in a file could not be restored"));
  // Without a trial the damage goes unseen and the app counts as new.
  EXPECT_EQ(Preview(to, damaged, false).Status, "new");
  // While a trial runs on the server another preview makes none, and does
  // not wait for it.
  auto trials = std::make_shared<std::mutex>();
  // Shares its mutex with the test, which can then play the part of a running trial.
  std::unique_ptr<AppSeam> gated = RuntimeApps(*apps, *st, a->Log, trials);
  auto ix = transfers->Index(ctx, to);
  ASSERT_OK(ix);
  {
    std::unique_lock running(*trials);
    // Runs on another thread because a thread must not try a std::mutex it already holds, and
    // because the wait can then be given a limit.
    auto during = std::async(std::launch::async, [&] { return gated->Preview(ctx, to, damaged, *ix, {}, true); });
    ASSERT_EQ(during.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "it waited for the trial";
    auto skipped = during.get();
    ASSERT_OK(skipped);
    EXPECT_EQ(skipped->Status, "new");
  }
  // With the mutex free again the trial does run and finds the damage, so the earlier "new" came
  // from skipping it.
  auto after = gated->Preview(ctx, to, damaged, *ix, {}, true);
  ASSERT_OK(after);
  EXPECT_EQ(after->Reason, "Its records could not be restored here.");

  // A new app whose records fail leaves no folder, database or record.
  auto failed = Import(to, damaged);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "it could not restore its records");
  EXPECT_FALSE(fs::exists(cfg.AppsDir + "/orders_2"));
  EXPECT_FALSE(fs::exists(Db().Folder("app_orders_2")));
  auto none = st->Artifacts().InWorkspace(ctx, to);
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());

  // Over an imported app, its old records stay readable and its record
  // as it was.
  ASSERT_OK(Import(to, bare));
  model::Artifact here = Only(to);
  On(here, "INSERT INTO orders (item) VALUES ('only here')");
  // A changed title would show if the record were written before the records were restored. The
  // name is checked below and must still be "Orders".
  damaged.Record.Title = "Renamed";
  auto over = Import(to, damaged);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "it could not restore its records");
  // Both rows are still there, including the one added after the import, so the old database was
  // kept and not rebuilt from a bundle.
  EXPECT_EQ(On(here, "SELECT group_concat(item, ',') FROM orders"), "tea,only here");
  EXPECT_EQ(Only(to).Name, "Orders");
  EXPECT_TRUE(Databases("app_trying_").empty());
  EXPECT_TRUE(fs::exists(Folder(here) + "/.kuv/published/version"));
  EXPECT_FALSE(fs::exists(Folder(here) + ".importing"));
  EXPECT_TRUE(apps->Changing().Take(here.ID)) << "the import gave its mark back";
  apps->Changing().Give(here.ID);
}

// The engines that run as servers of their own, each started for its case
// as the apps runtime starts it.
class TransferAppsOnEngine : public TransferAppsTest, public ::testing::WithParamInterface<std::string> {
 protected:
  // One bundle serves all the cases of the suite and is deleted after the last.
  static void SetUpTestSuite() { bundle_ = new app::testutil::PersonalBundle(); }
  static void TearDownTestSuite() { delete bundle_; }
  // SetUp calls this before the App is built, so the engine and its bundle folder are in place
  // when the runtime starts.
  void Configure() override {
    engine = GetParam();
    if (engine == "mariadb") {
      ASSERT_FALSE(bundle_->Failed) << *bundle_->Failed;
      cfg.PersonalBundleDir = bundle_->Dir.Path();
      return;
    }
    std::error_code ec;
    // With an error code a missing folder gives an empty loop instead of an exception, and the
    // assertion below reports it. When several versions are installed, the last one listed is
    // used.
    for (const auto& d : fs::directory_iterator("/usr/lib/postgresql", ec)) {
      if (fs::exists(d.path() / "bin" / "initdb")) cfg.PostgresBundleDir = d.path();
    }
    ASSERT_NE(cfg.PostgresBundleDir, "") << "no PostgreSQL on this computer";
    // The server runs as nobody when the tests run as root, and must reach
    // its folder.
    fs::create_directories(cfg.AppsDir + "/.servers", ec);
    // Mode 0711 lets another account pass through a folder without listing it. Each level of the
    // path needs it, or the server could not reach its own folder.
    for (const std::string& d : {dir, cfg.AppsDir, cfg.AppsDir + "/.servers"}) ::chmod(d.c_str(), 0711);
  }
  // The database rights that name a database the engine does not have.
  std::vector<std::string> RightsOnNoDatabase() {
    if (engine != "mariadb") return {};
    // MariaDB keeps the database name in a grant as a pattern, in which an underscore may be
    // escaped. The backslashes are removed before comparing, so app\_orders matches app_orders.
    // The four in the source are one by the time SQL has read them.
    return Column(
        "SELECT Db FROM mysql.db WHERE REPLACE(Db, '\\\\', '') NOT IN (SELECT SCHEMA_NAME FROM "
        "information_schema.SCHEMATA)");
  }
  // Records in the engine's own form that fail only as they are replayed.
  std::string Damaged() const {
    // Well-formed JSON whose entry is named t while its statement creates t2, so it is not refused
    // merely as unreadable.
    if (engine == "mariadb") {
      return R"json({"format":1,"from":"app_orders","tables":[{"name":"t","create":"CREATE TABLE `t2` (a INT)"}]})json";
    }
    // PostgreSQL's custom archives begin with PGDMP; what follows here is no archive.
    return "PGDMP, it says";
  }

  static inline app::testutil::PersonalBundle* bundle_ = nullptr;
};

// Repeats failure, first import, replacement and failed replacement on a real server, where
// leftover databases and rights are counted too.
TEST_P(TransferAppsOnEngine, RecordsComeReplaceAndFailInTheEngine) {
  model::Artifact app = Made(from, "Orders");
  ASSERT_NO_FATAL_FAILURE(Publish(app));
  // The ids are given outright so that later queries can pick rows by number.
  On(app, "INSERT INTO orders (id, item) VALUES (1, 'tea')");
  CarriedApp bare = Carried(Export(from, app, false, true));
  CarriedApp damaged = bare;
  damaged.Records = Damaged();

  EXPECT_EQ(Preview(to, damaged, true).Reason, "Its records could not be restored here.");
  auto failed = Import(to, damaged);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "it could not restore its records");
  // Neither the trial nor the failed import left a database: only that of the original app
  // remains.
  EXPECT_THAT(Databases("app_"), ElementsAre("app_orders"));
  EXPECT_THAT(RightsOnNoDatabase(), IsEmpty());

  ASSERT_TRUE(Import(to, bare)) << logs.Text();
  const model::Artifact here = Only(to);
  EXPECT_EQ(On(here, "SELECT item FROM orders WHERE id = 1"), "tea");
  On(app, "INSERT INTO orders (id, item) VALUES (2, 'cake')");
  ASSERT_TRUE(Import(to, Carried(Export(from, app, false, true)))) << logs.Text();
  // `here` was read before the replacement and still reaches the records, as the app keeps its
  // handle.
  EXPECT_EQ(On(here, "SELECT item FROM orders WHERE id = 2"), "cake");
  EXPECT_EQ(Only(to).Origin, AppOrigin(app));
  On(here, "INSERT INTO orders (id, item) VALUES (3, 'only here')");
  EXPECT_THAT(RightsOnNoDatabase(), IsEmpty()) << "the trial's rights outlived it";

  auto over = Import(to, damaged);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "it could not restore its records");
  // Tea, cake and "only here" make three; a lost or replaced database would give another count.
  EXPECT_EQ(On(here, "SELECT COUNT(*) FROM orders"), "3");
  // Databases for trials or set aside would begin with app_ too, so this also rules them out. The
  // order the engine lists them in does not matter.
  EXPECT_THAT(Databases("app_"), UnorderedElementsAre("app_orders", "app_orders_2"));
  EXPECT_THAT(RightsOnNoDatabase(), IsEmpty());
}

// The engine's name becomes the end of the test name, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Engines, TransferAppsOnEngine, ::testing::Values("mariadb", "postgres"),
                         [](const auto& engine) { return engine.param; });

}  // namespace
}  // namespace kuv::app::transfer
