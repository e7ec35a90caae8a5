// Versions, publishing and copies of apps, on the apps runtime's shared
// set-up. What is built is the runner's small app, which builds in seconds;
// the templates' own sources are only copied and recorded, never built.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/turn.h"
#include "app/app_test_util.h"
#include "app/appconsole.h"
#include "app/appcopies.h"
#include "app/appmaking.h"
#include "app/apprunning.h"
#include "app/apps.h"
#include "app/apps_test_fixture.h"
#include "app/appstructure.h"
#include "app/appversions.h"
#include "apprunner/runner.h"
#include "run/manager.h"
#include "store/config.h"
#include "store/content.h"
#include "store/errors/errors.h"
#include "supervise/process.h"
#include "testing/result.h"
#include "workshop/history.h"
#include "workshop/pending.h"
#include "workshop/project.h"

namespace kuv::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::AppsTest;

// A file that is missing or cannot be opened reads as an empty string, not as an error, so a
// comparison with expected text is what shows it. The binary mode keeps the bytes as they are on
// disk.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What the git program prints for the app's history.
std::string Git(const std::string& root, std::vector<std::string> args) {
  supervise::Command cmd;
  cmd.Path = "/usr/bin/git";
  // With -C, git works as if it had been started in the app's folder, so the tests never change
  // their own working directory. The output comes back whatever the exit was: a failed command
  // shows as text that does not match, and a line that git prints keeps its newline, hence the
  // "\n" in the expected texts.
  cmd.Args = {"-C", root};
  cmd.Args.insert(cmd.Args.end(), args.begin(), args.end());
  cmd.Env = supervise::BaseEnvironment();
  auto out = supervise::RunCollecting(base::Context::Background(), cmd, "");
  return out.Output;
}

// Asks every 20 ms for up to 15 seconds. The condition is tried before the deadline is looked at,
// so it runs at least once, and a timeout gives false instead of failing, which lets the caller
// add the logs to its message.
bool Eventually(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Set-up for apps whose source the tests change on disk. SetUp only completes cfg; each test calls
// BuildApps itself, so it can first change what the runtime will find, as the test without an
// apps' folder does. The helpers that touch the source work on root, so SmallApp has to run before
// them.
class AppVersionsTest : public AppsTest {
 protected:
  void SetUp() override {
    AppsTest::SetUp();
    cfg.AppTemplatesDir = KUV_APP_TEMPLATES;
  }
  // An app of the runner's small source whose records went through its
  // migrations.
  model::Artifact SmallApp(const std::string& name) {
    model::Artifact app = Made(name);
    // The server starts again, once the app's first start has ended.
    a.reset();
    BuildApps();
    // The handle is the name in the form used for folders: "Field log" lives in field_log.
    root = cfg.AppsDir + "/" + app.Handle;
    UseSmallApp(root);
    RunPending(app);
    // Read again from the store, so the test holds the record as it stands after the migrations
    // and not as it was when the app was made.
    return *st->Artifacts().ByID(ctx, app.ID);
  }
  std::string Main() const { return root + "/server/cmd/server/main.go"; }
  // The small app's server made to stop as it starts.
  void StopsAtStart() const {
    // Puts the constant "exit" where the server reads its mode from the environment, so it takes
    // that branch however it is started. The source still compiles, which matters: the tests need
    // a build that succeeds and a start that fails. The assertion stops the helper if the small
    // app no longer has this line; it ends only this method, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    std::string text = Read(Main());
    const std::string from = "switch os.Getenv(\"FIXTURE_MODE\") {";
    ASSERT_NE(text.find(from), std::string::npos);
    text.replace(text.find(from), from.size(), "switch \"exit\" {");
    std::ofstream(Main(), std::ios::trunc) << text;
  }
  // A conversation held with a turn waiting in it, as while the agent works.
  run::Release Busy(const model::Artifact& app) {
    // The hold comes before the turn is scheduled, so the turn finds the conversation taken and
    // waits instead of running. The checks are EXPECT and not ASSERT because a method that returns
    // a value cannot use ASSERT; if the hold fails, the caller gets an empty release. The caller
    // has to keep the returned release for as long as the app should count as busy.
    auto held = a->Runs->Hold(ctx, *app.SessionID);
    EXPECT_OK(held);
    agent::Turn turn;
    turn.WorkspaceID = app.WorkspaceID;
    turn.UserID = app.UserID;
    turn.SessionID = *app.SessionID;
    turn.Prompt = "Add a due date.";
    a->Runs->Schedule(turn);
    EXPECT_TRUE(a->Runs->Busy(*app.SessionID));
    return held ? *held : run::Release{};
  }

  // The folder of the app under test. It is empty until SmallApp sets it, or the test does when it
  // uses a template's app.
  std::string root;
};

TEST_F(AppVersionsTest, ListsVersionsAndRefusesToGoBackWhereItWouldBreak) {
  ASSERT_NO_FATAL_FAILURE(BuildApps());
  model::Artifact app = SmallApp("Field log");

  // The note and the commit's subject part ways here: the version keeps the empty note, while the
  // commit gets "Published" as its subject.
  auto first = apps->Publishing().RecordVersion(ctx, app, "");
  ASSERT_OK(first);
  EXPECT_EQ(first->Number, 1);
  EXPECT_EQ(first->Note, "") << "empty words stay empty";
  EXPECT_EQ(first->SchemaVersion, 2);
  EXPECT_EQ(first->CreatedByName, "ada");
  EXPECT_EQ(Git(root, {"log", "-1", "--format=%s"}), "Published\n");

  std::ofstream(root + "/server/notes.txt") << "more\n";
  auto second = apps->Publishing().RecordVersion(ctx, app, "Notes have due dates.");
  ASSERT_OK(second);
  EXPECT_EQ(second->Number, 2);
  EXPECT_EQ(Git(root, {"log", "-1", "--format=%s"}), "Notes have due dates.\n");
  // Published again with nothing changed, it still is a version of its own.
  auto third = apps->Publishing().RecordVersion(ctx, app, "Again.");
  ASSERT_OK(third);
  EXPECT_EQ(third->Number, 3);
  EXPECT_NE(third->CommitHash, second->CommitHash);

  auto versions = apps->Publishing().AppVersions(ctx, app);
  ASSERT_OK(versions);
  ASSERT_EQ(versions->size(), 3u);
  // Versions come newest first, and the choices further down follow the same order: index 0 is
  // version 3, index 1 is version 2.
  EXPECT_EQ(versions->front().Number, 3);

  // A migration runs after version 3: no version knows the records now.
  std::ofstream(root + "/server/migrations/0003_due.sql") << "ALTER TABLE notes ADD COLUMN due TEXT;\n";
  ASSERT_NO_FATAL_FAILURE(RunPending(app));
  // Removing the file does not undo the migration: the records keep the new column while the
  // source is back to two migrations. All three versions were recorded before the third migration
  // ran, so none of them matches the records.
  std::filesystem::remove(root + "/server/migrations/0003_due.sql");
  // The tag is set by hand, without a publication. Its name and words differ from those of the
  // recorded version ("Ada" against "ada", "Due dates" against "Notes have due dates."), so the
  // checks below show that Published is read from the tag and not from the version's record.
  ASSERT_OK(workshop::TagPublished(root, second->CommitHash, 2, "Ada", "Due dates"));
  auto choices = apps->Publishing().VersionChoices(ctx, app);
  ASSERT_OK(choices);
  ASSERT_EQ(choices->size(), 3u);
  const std::string moved =
      "The app's records have changed structure since this version: fields or kinds of records were added, changed "
      "or removed. This version does not know them, so going back to it would break the app.";
  EXPECT_TRUE((*choices)[0].Latest);
  EXPECT_FALSE((*choices)[1].Latest);
  for (const VersionChoice& c : *choices) EXPECT_EQ(c.Cannot, moved) << c.Version.Number;
  EXPECT_FALSE((*choices)[0].Published);
  ASSERT_TRUE((*choices)[1].Published);
  EXPECT_EQ((*choices)[1].Published->By, "Ada");
  EXPECT_EQ((*choices)[1].Published->Words, "Due dates");

  // The cases also fix the order of the checks. Version 3 fails the structure check too, as the
  // loop above showed, yet GoBack answers that development is at version 3 already; only version 2
  // gets as far as the answer about the records.
  const struct {
    int64_t number;
    std::string refusal;
  } refused[] = {
      {7, "This app has no version 7."},
      {3, "The app in development is version 3 already."},
      {2, moved},
  };
  for (const auto& c : refused) {
    auto back = apps->Publishing().GoBack(ctx, app, c.number);
    ASSERT_FALSE(back) << c.number;
    EXPECT_EQ(AsCannotGoBack(back.error()), c.refusal) << c.number;
  }
  // Take marks the app as being changed, as a running publication or return would. Version 2 would
  // be refused for its structure as well, so this answer shows that the mark is looked at first.
  // Without the Give below, the next call would get this same answer.
  ASSERT_TRUE(apps->Changing().Take(app.ID));
  auto busy = apps->Publishing().GoBack(ctx, app, 2);
  ASSERT_FALSE(busy);
  EXPECT_EQ(AsCannotGoBack(busy.error()), "The app is changing version already.");
  apps->Changing().Give(app.ID);

  run::Release release = Busy(app);
  auto agent = apps->Publishing().GoBack(ctx, app, 2);
  ASSERT_FALSE(agent);
  EXPECT_EQ(AsCannotGoBack(agent.error()), "The agent is changing the app right now. Go back once it has finished.");
  // A refusal must not leave the app marked as changing, or later publications, returns and copies
  // of it would be refused too.
  EXPECT_FALSE(apps->Changing().Held(app.ID));
}

// Version 1 works and version 2 stops as it starts. Development begins on the source of version 2,
// goes back to 1, and then tries 2 again, which must fail and leave the source of version 1 in
// place and running.
TEST_F(AppVersionsTest, GoesBackAndPutsTheSourceBackWhenTheVersionDoesNotStart) {
  ASSERT_NO_FATAL_FAILURE(BuildApps());
  model::Artifact app = SmallApp("Field log");
  const std::string working = Read(Main());
  ASSERT_OK(apps->Publishing().RecordVersion(ctx, app, "Works."));
  ASSERT_NO_FATAL_FAILURE(StopsAtStart());
  ASSERT_OK(apps->Publishing().RecordVersion(ctx, app, "Stops."));
  const std::string stopping = Read(Main());

  // A link that a build step could leave where the version writes a file.
  const std::string outside = dir + "/outside.mod";
  std::ofstream(outside) << "keep\n";
  const std::string go_mod = Read(root + "/server/go.mod");
  fs::remove(root + "/server/go.mod");
  // Writing through this path would follow the link and change outside.mod. GoBack has to replace
  // the link itself with a regular file, which the checks on both files show. The link is also the
  // only change to the source since version 2 was recorded.
  fs::create_symlink(outside, root + "/server/go.mod");

  auto back = apps->Publishing().GoBack(ctx, app, 1);
  ASSERT_TRUE(back) << back.error().Message() << apprunner::BuildLog(root, 30);
  EXPECT_EQ(*back, 1);
  EXPECT_EQ(Read(Main()), working);
  EXPECT_EQ(Read(outside), "keep\n") << "a write went out of the app through a link";
  EXPECT_FALSE(fs::is_symlink(root + "/server/go.mod"));
  EXPECT_EQ(Read(root + "/server/go.mod"), go_mod);
  EXPECT_EQ(apps->Running().DevState(app.ID).Status, apprunner::kRunning);
  // This is the newest commit, so what development held was committed before the files were
  // replaced, and going back added no commit after it.
  EXPECT_EQ(Git(root, {"log", "-1", "--format=%s"}), "Development before going back to version 1\n")
      << "what development held is kept";
  EXPECT_FALSE(apps->Changing().Held(app.ID));

  // A higher number is allowed as well: what counts is whether the version is the one in
  // development, not whether it is older.
  auto broken = apps->Publishing().GoBack(ctx, app, 2);
  ASSERT_FALSE(broken);
  // AsCannotGoBack gives a value only for a refusal meant for the owner. Any other error leaves it
  // empty, and the assertion then prints the plain message. Only the start of the sentence is
  // compared, because the cause follows it.
  auto said = AsCannotGoBack(broken.error());
  ASSERT_TRUE(said) << broken.error().Message();
  EXPECT_THAT(*said, StartsWith("Version 2 could not be started, so the app is as it was: "));
  EXPECT_EQ(Read(Main()), working) << "the source of version 2 stayed";
  EXPECT_NE(Read(Main()), stopping);
  EXPECT_EQ(apps->Running().DevState(app.ID).Status, apprunner::kRunning) << "the app was not started again";
  apps->Stop();
}

TEST_F(AppVersionsTest, RefusesToPublishWhatCannotBePublishedNowAndBuildsNothing) {
  ASSERT_NO_FATAL_FAILURE(BuildApps());
  model::Artifact app = Made("Team notes");
  apps->Stop();
  // Set by hand because this test does not use SmallApp. The template's own source is enough here,
  // since each refusal has to come before anything is built.
  root = cfg.AppsDir + "/team_notes";
  // Asks twice in the same state: for the offer, and for the publication itself. Both answers are
  // returned so each case can compare them. A publication that went through gives "published", and
  // an error that is no refusal gives "failed", so neither can pass for an expected sentence.
  auto refused = [&] {
    auto offer = apps->Publishing().PublishOffer(ctx, app);
    EXPECT_OK(offer);
    auto published = apps->Publishing().PublishApp(ctx, app, owner.ID, "First.");
    EXPECT_FALSE(published);
    EXPECT_FALSE(fs::exists(root + "/.kuv/staged")) << "something was built";
    return std::pair{offer ? *offer : PublishingOffer{},
                     published ? std::string("published") : AsCannotPublish(published.error()).value_or("failed")};
  };

  auto [never_ran, never_said] = refused();
  EXPECT_EQ(never_ran.Number, 1);
  EXPECT_EQ(never_ran.Cannot, "The app has not run yet. Start the version in development, then publish.");
  EXPECT_EQ(never_said, never_ran.Cannot);

  ASSERT_NO_FATAL_FAILURE(RunPending(app));
  // Written after RunPending, so this migration is not applied and counts as waiting. It is
  // removed again below, or the later cases would still have it waiting.
  std::ofstream(root + "/server/migrations/0002_notes.sql") << "CREATE TABLE notes (id INTEGER PRIMARY KEY);\n";
  auto [waits, waits_said] = refused();
  EXPECT_EQ(waits.Cannot,
            "A change to how the app keeps its records waits for your approval in its conversation. Publish once it "
            "is made.");
  EXPECT_EQ(waits_said, waits.Cannot);
  fs::remove(root + "/server/migrations/0002_notes.sql");

  ASSERT_TRUE(apps->Changing().Take(app.ID));
  auto [changing, changing_said] = refused();
  // No number is offered while another change is under way, whereas the app that had not run yet
  // was still offered number 1.
  EXPECT_EQ(changing.Number, 0);
  EXPECT_EQ(changing.Cannot, "The app is changing version already. Publish once that has finished.");
  EXPECT_EQ(changing_said, changing.Cannot);
  apps->Changing().Give(app.ID);

  {
    run::Release release = Busy(app);
    auto [agent, agent_said] = refused();
    EXPECT_EQ(agent.Cannot, "The agent is changing the app right now. Publish once it has finished.");
    // Here the offer and the publication give different reasons, the waiting turn and the held
    // conversation, so each text is checked on its own instead of one against the other.
    EXPECT_EQ(agent_said, "The app's conversation is being compacted. Publish once that has finished.");
    EXPECT_FALSE(apps->Changing().Held(app.ID));
    EXPECT_TRUE(a->Runs->Holding(*app.SessionID)) << "the publication let go of a hold it did not take";
  }

  model::Artifact carried = app;
  // Set only on this copy in memory and not stored, which is enough because the publishing calls
  // judge by the record they are given. The same app without the flag got other answers above.
  carried.BuildOnly = true;
  auto offer = apps->Publishing().PublishOffer(ctx, carried);
  ASSERT_OK(offer);
  EXPECT_EQ(offer->Number, 0);
  const std::string elsewhere =
      "This app came here with its build and not its source, so it is used here and developed where it came from.";
  EXPECT_EQ(offer->Cannot, elsewhere);
  auto published = apps->Publishing().PublishApp(ctx, carried, owner.ID, "");
  ASSERT_FALSE(published);
  EXPECT_EQ(AsCannotPublish(published.error()), elsewhere);
  auto versions = apps->Publishing().AppVersions(ctx, app);
  ASSERT_OK(versions);
  EXPECT_TRUE(versions->empty());
}

// Three publications fail at three stages: a build step, the comparison of the source after the
// build, and the trial start. Each cause is taken away before the next, so that each publication
// reaches the stage it is meant for, and the end checks that none of them left a version, a mark
// or a published build.
TEST_F(AppVersionsTest, PublishesOnlyABuildThatIsOfTheSourceAndStarts) {
  ASSERT_NO_FATAL_FAILURE(BuildApps());
  model::Artifact app = SmallApp("Field log");
  auto publish = [&] { return apps->Publishing().PublishApp(ctx, app, owner.ID, "First."); };

  // A step that does not work.
  auto server = workshop::ReadRecipe(root + "/.kuv/server.json");
  ASSERT_OK(server);
  workshop::Recipe failing = *server;
  // The folder does not exist, so go vet fails whatever the app holds. The step's label opens the
  // refusal, which is how the owner learns which step it was.
  failing.Build.push_back({.Label = "Checking the notes", .Run = {"go", "vet", "./nowhere"}});
  std::ofstream(root + "/.kuv/server.json", std::ios::trunc) << workshop::RecipeText(failing);
  auto step = publish();
  ASSERT_FALSE(step);
  EXPECT_THAT(AsCannotPublish(step.error()).value_or(step.error().Message()),
              StartsWith("Checking the notes did not work, so it was not published."));
  std::ofstream(root + "/.kuv/server.json", std::ios::trunc) << workshop::RecipeText(*server);

  // A file changed while the build runs.
  apps->Publishing().OnPublishStep([&](std::string_view) { std::ofstream(root + "/server/later.txt") << "late\n"; });
  auto changed = publish();
  ASSERT_FALSE(changed);
  EXPECT_EQ(AsCannotPublish(changed.error()),
            "The app changed while it was being built, so it was not published. Publish again.");
  EXPECT_FALSE(fs::exists(root + "/.kuv/built")) << "the next publication would take the old build as of this source";
  apps->Publishing().OnPublishStep(nullptr);

  // A server that stops as it starts.
  const std::string working = Read(Main());
  ASSERT_NO_FATAL_FAILURE(StopsAtStart());
  auto stops = publish();
  ASSERT_FALSE(stops);
  EXPECT_EQ(AsCannotPublish(stops.error()),
            "The app stops as it starts, so it was not published. Ask in its conversation to fix it, then publish.")
      << stops.error().Message();
  // The trial start happens in a runner of its own, apart from the one that runs development and
  // the published app. It must be stopped afterwards even though the start failed.
  EXPECT_EQ(apps->Checks().State(app.ID).Status, apprunner::kStopped) << "the checks runner holds the app";
  std::ofstream(Main(), std::ios::trunc) << working;

  auto versions = apps->Publishing().AppVersions(ctx, app);
  ASSERT_OK(versions);
  EXPECT_TRUE(versions->empty()) << "a refused publication recorded a version";
  EXPECT_FALSE(apps->Changing().Held(app.ID));
  // There are two layers to the answer: an error if it could not be found out, and an empty value
  // if nothing is published. The first check covers the error, the second the empty value.
  auto none = apps->Publishing().PublishedBuild(app);
  ASSERT_OK(none);
  EXPECT_FALSE(*none);
}

TEST_F(AppVersionsTest, PublishesAVersionAndKeepsTheOldBuildWhenTheSwapFails) {
  ASSERT_NO_FATAL_FAILURE(BuildApps());
  model::Artifact app = SmallApp("Field log");

  // A second publication while the first builds is refused.
  std::optional<base::Result<int64_t>> second;
  // The second publication is called from within a step of the first, so the overlap is certain
  // and needs no threads or timing. The result is empty until the hook has run, which limits it to
  // one try and lets the assertion below tell "never called" from "refused".
  apps->Publishing().OnPublishStep([&](std::string_view) {
    if (!second) second = apps->Publishing().PublishApp(ctx, app, owner.ID, "Twice.");
  });
  auto offer = apps->Publishing().PublishOffer(ctx, app);
  ASSERT_OK(offer);
  EXPECT_EQ(offer->Number, 1);
  EXPECT_FALSE(offer->InUse);
  EXPECT_EQ(offer->Cannot, "");
  auto first = apps->Publishing().PublishApp(ctx, app, owner.ID, "The first notes.");
  ASSERT_TRUE(first) << first.error().Message() << apprunner::BuildLog(root, 30);
  EXPECT_EQ(*first, 1);
  ASSERT_TRUE(second);
  ASSERT_FALSE(*second);
  EXPECT_EQ(AsCannotPublish(second->error()), "The app is changing version already. Publish once that has finished.");
  apps->Publishing().OnPublishStep(nullptr);

  auto versions = apps->Publishing().AppVersions(ctx, app);
  ASSERT_OK(versions);
  ASSERT_EQ(versions->size(), 1u);
  auto choices = apps->Publishing().VersionChoices(ctx, app);
  ASSERT_OK(choices);
  ASSERT_EQ(choices->size(), 1u);
  EXPECT_TRUE(choices->front().InUse);
  ASSERT_TRUE(choices->front().Published);
  EXPECT_EQ(choices->front().Published->By, "ada");
  EXPECT_EQ(choices->front().Cannot, "");
  auto next = apps->Publishing().PublishOffer(ctx, app);
  ASSERT_OK(next);
  EXPECT_EQ(next->Number, 2);
  ASSERT_TRUE(next->InUse);
  EXPECT_EQ(next->InUse->Version, 1);
  EXPECT_EQ(versions->front().Note, "The first notes.");
  // With -n9, git prints up to nine lines of the tag's message, so this shows that the
  // publication's words are kept in the tag itself.
  EXPECT_THAT(Git(root, {"tag", "-n9", "published-1"}), HasSubstr("The first notes."));
  auto in_use = apps->Publishing().PublishedBuild(app);
  ASSERT_OK(in_use);
  ASSERT_TRUE(*in_use);
  EXPECT_EQ((*in_use)->Version, 1);
  EXPECT_TRUE(Eventually([&] { return apps->Running().AppState(app.ID).Status == apprunner::kRunning; }))
      << "the published build did not start: " << logs.Text();
  // This Version is not the app's version number but one that grows when the app is started again.
  // It is kept because the status alone cannot show a restart: an app that was never stopped would
  // be running too.
  const int64_t launches = apps->Running().AppState(app.ID).Version;

  // The swap fails: no tag, and the build that ran runs again.
  apps->Publishing().SwapStagedWith(
      [](const std::string&, int64_t) -> base::Result<> { return base::Fail("the disk is full"); });
  std::ofstream(root + "/server/notes.txt") << "more\n";
  auto failed = apps->Publishing().PublishApp(ctx, app, owner.ID, "Second.");
  ASSERT_FALSE(failed);
  // An error on this path is no refusal for the owner, so its message is compared directly, with
  // the step that failed put in front of the cause.
  EXPECT_EQ(failed.error().Message(), "publish version 2: the disk is full");
  EXPECT_EQ(Git(root, {"tag", "--list", "published-2"}), "");
  EXPECT_EQ(Git(root, {"tag", "--list", "published-1"}), "published-1\n");
  EXPECT_EQ(apps->Running().AppState(app.ID).Status, apprunner::kRunning);
  EXPECT_GT(apps->Running().AppState(app.ID).Version, launches) << "the old build was not started again";
  EXPECT_EQ((*apps->Publishing().PublishedBuild(app))->Version, 1);
  // The count shows the order of a publication: the version is recorded before the swap and the
  // tag comes after it. So a failed swap leaves version 2 in the list without the tag that would
  // call it published.
  EXPECT_EQ(apps->Publishing().AppVersions(ctx, app)->size(), 2u) << "the recorded version stays, untagged";
  apps->Stop();
}

TEST_F(AppVersionsTest, StartsTheAppsThatStartWithTheServer) {
  ASSERT_NO_FATAL_FAILURE(BuildApps());
  model::Artifact never = Made("Never published");
  model::Artifact app = SmallApp("Field log");
  ASSERT_OK(st->Artifacts().SetStartsWithKUV(ctx, app.ID, true));
  ASSERT_OK(st->Artifacts().SetStartsWithKUV(ctx, never.ID, true));
  // A build from before publishing was counted: built, never published.
  apprunner::UpResult dev = apps->Running().DevelopApp(ctx, app);
  ASSERT_FALSE(dev.Err) << dev.Err->Message();
  apps->Running().StopApp(app.ID, true);

  // The server starts again.
  a.reset();
  ASSERT_NO_FATAL_FAILURE(BuildApps());
  apps->Publishing().StartApps(ctx);
  EXPECT_TRUE(Eventually([&] { return apps->Running().AppState(app.ID).Status == apprunner::kRunning; }))
      << logs.Text();
  const std::string mark = cfg.AppsDir + "/.publishing";
  EXPECT_EQ(Read(mark), "Apps here are published by their owners.\n");
  EXPECT_EQ(fs::status(mark).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto in_use = apps->Publishing().PublishedBuild(app);
  ASSERT_OK(in_use);
  ASSERT_TRUE(*in_use);
  // Zero stands for a build taken over without a recorded version; the first real publication gets
  // number 1.
  EXPECT_EQ((*in_use)->Version, 0);
  apps->Stop();
  EXPECT_THAT(logs.Text(), ::testing::Not(HasSubstr("an app that starts with KUV did not start")));
  EXPECT_THAT(logs.Text(), ::testing::Not(HasSubstr("could not be published")));

  // Once noted, the builds from before are left alone: the other app now
  // has a build of its own, yet stays unpublished.
  const std::string other = cfg.AppsDir + "/never_published";
  for (const char* part : {"server", "web", ".kuv/server.json", ".kuv/screens.json"}) {
    // Removed first, because copying onto a file that exists is an error without an overwrite
    // option.
    fs::remove_all(other + "/" + part);
    fs::copy(cfg.AppsDir + "/field_log/" + part, other + "/" + part, fs::copy_options::recursive);
  }
  a.reset();
  ASSERT_NO_FATAL_FAILURE(BuildApps());
  apps->Publishing().StartApps(ctx);
  EXPECT_TRUE(Eventually([&] { return apps->Running().AppState(app.ID).Status == apprunner::kRunning; }))
      << logs.Text();
  apps->Stop();
  EXPECT_FALSE(fs::exists(other + "/.kuv/published"));
  EXPECT_THAT(logs.Text(), ::testing::Not(HasSubstr("an app that starts with KUV did not start")));
}

// A new installation has no apps' folder: its first start makes it and
// notes there is nothing from before, without a warning.
TEST_F(AppVersionsTest, AFirstStartWithoutAnAppsFolderNotesItQuietly) {
  // Taken away before BuildApps, so the runtime comes up without it. The mark is waited for below
  // instead of being checked once, since it need not be there yet when StartApps returns.
  fs::remove_all(cfg.AppsDir);
  ASSERT_NO_FATAL_FAILURE(BuildApps());
  apps->Publishing().StartApps(ctx);
  const std::string mark = cfg.AppsDir + "/.publishing";
  EXPECT_TRUE(Eventually([&] { return fs::exists(mark); })) << logs.Text();
  apps->Stop();
  EXPECT_EQ(fs::status(cfg.AppsDir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_THAT(logs.Text(), ::testing::Not(HasSubstr("could not be noted")));
}

class AppCopyTest : public AppVersionsTest {
 protected:
  // An API tool anybody in the workspace may give an app.
  model::Tool Tool(const std::string& name) {
    model::Tool t;
    t.WorkspaceID = ws.ID;
    t.Kind = "custom";
    t.Template = "api";
    t.Name = name;
    t.FriendlyName = name;
    t.Description = "Reads the CRM.";
    t.Risk = "read_only";
    t.Status = "active";
    EXPECT_OK(st->Tools().CreateCustom(ctx, t, {owner.ID, owner.Name}));
    return t;
  }
  // Brings the three outcomes into one map: a copy that was made gives its handle, a refusal gives
  // its messages by field, and any other error gives its text. A single comparison then covers
  // them all, and a mismatch prints what happened.
  std::map<std::string, std::string> Problems(const base::Result<model::Artifact>& copied) {
    if (copied) return {{"copied", copied->Handle}};
    if (auto refusal = AppChangeOf(copied.error())) return refusal->Fields;
    return {{"error", copied.error().Message()}};
  }
};

TEST_F(AppCopyTest, RefusesWhatCannotBeCopiedAndLeavesNothingBehind) {
  ASSERT_NO_FATAL_FAILURE(BuildApps());
  model::Artifact app = Made("Team notes");
  // This user is in the same workspace, so the refusal of their app below rests on who owns it and
  // not on where it is.
  model::User other = MakeUser("bo@example.com", "pw", {ws.ID});
  model::Artifact theirs;
  {
    auto made = apps->Making().Create(ctx, ws.ID, other.ID, Request("Bo's list"));
    ASSERT_OK(made);
    theirs = *made;
  }
  model::Artifact carried = Made("Carried");
  carried.BuildOnly = true;
  // Stored this time, because CopyApp is given only the UID and has to look the app up itself.
  ASSERT_OK(st->Artifacts().Replace(ctx, carried));
  apps->Stop();

  using Problems = std::map<std::string, std::string>;
  const std::string valid = "A copy.";
  const struct {
    std::string from, name, description;
    Problems problems;
  } cases[] = {
      {theirs.UID, "Mine", valid, {{"from", "is not one of your apps"}}},
      {carried.UID, "Mine", valid, {{"from", "came here with its build and not its source, so it cannot be copied"}}},
      {app.UID,
       "  ",
       std::string(70000, 'd'),
       {{"name", "is required"}, {"description", "is longer than can be kept: shorten it a little"}}},
  };
  // The last case has two things wrong, a name of blanks only and a description of 70000
  // characters, and expects both in one answer: the check does not end at the first problem.
  for (const auto& c : cases)
    EXPECT_EQ(this->Problems(apps->Copies().CopyApp(ctx, ws.ID, owner.ID, c.from, c.name, c.description, false)),
              c.problems)
        << c.from;
  // The same reason as a whole sentence, without trying a copy. An empty string means the app can
  // be copied.
  EXPECT_EQ(apps->Copies().CannotCopy(carried),
            "It came here with its build and not its source, so it cannot be copied.");
  EXPECT_EQ(apps->Copies().CannotCopy(app), "");

  {
    run::Release release = Busy(app);
    EXPECT_EQ(this->Problems(apps->Copies().CopyApp(ctx, ws.ID, owner.ID, app.UID, "Copy", valid, true)),
              (Problems{{"from", "is busy with its conversation right now: copy it once that has finished"}}));
  }
  ASSERT_TRUE(apps->Changing().Take(app.ID));
  EXPECT_EQ(this->Problems(apps->Copies().CopyApp(ctx, ws.ID, owner.ID, app.UID, "Copy", valid, true)),
            (Problems{{"from", "is changing version right now: copy it once that has finished"}}));
  apps->Changing().Give(app.ID);
  // A copy named "Copy" would have the handle "copy". The folder, the database and the handle are
  // looked at separately, as each could be left over without the others.
  EXPECT_FALSE(fs::exists(cfg.AppsDir + "/copy"));
  EXPECT_FALSE(fs::exists(DatabaseFolder("copy")));
  EXPECT_FALSE(*st->Artifacts().HandleTaken(ctx, "copy"));
}

TEST_F(AppCopyTest, CopiesAnAppWithOrWithoutItsRecords) {
  ASSERT_NO_FATAL_FAILURE(BuildApps());
  model::Artifact app = Made("Team notes");
  apps->Stop();
  const std::string source = cfg.AppsDir + "/team_notes";
  ASSERT_NO_FATAL_FAILURE(RunPending(app));
  ASSERT_NO_FATAL_FAILURE(OnRecords(app, {"INSERT INTO users (id, name) VALUES (1, 'a'), (2, 'b')"}));
  ASSERT_OK(st->Artifacts().SetIcon(ctx, app.ID, R"({"shapes":[]})", "teal", model::Bytes("PNG")));
  ASSERT_OK(st->Artifacts().SetDataAccess(ctx, app.ID, "read", "users: name", true));
  model::Tool crm = Tool("crm");
  ASSERT_OK(st->Artifacts().SetTools(ctx, app.ID, {crm.ID}));
  auto brain = st->Brains().AppBrain(ctx, app.ID);
  ASSERT_OK(brain);
  const model::Actor actor{owner.ID, owner.Name};
  model::BrainCategory decided;
  decided.BrainID = brain->ID;
  decided.Name = "Decisions";
  ASSERT_OK(st->Brains().CreateCategory(ctx, ws.ID, decided, actor));
  model::BrainDocument why;
  why.BrainID = brain->ID;
  why.CategoryID = decided.ID;
  why.Title = "Why SQLite";
  why.Content = "Small team.";
  // Saved before the second document, which needs its ID for the link between the two.
  ASSERT_OK(st->Brains().SaveDocument(ctx, ws.ID, why, {}, actor));
  model::BrainDocument how;
  how.BrainID = brain->ID;
  how.CategoryID = decided.ID;
  how.Title = "How notes sort";
  how.Content = "Newest first.";
  ASSERT_OK(st->Brains().SaveDocument(ctx, ws.ID, how, {why.ID}, actor));

  dbserver::Server& sqlite = *apps->ServerFor("sqlite");
  // The copies get different names, so the second is made while the first still exists and the two
  // cannot share a folder or a database.
  for (bool records : {false, true}) {
    SCOPED_TRACE(records ? "with records" : "without records");
    const std::string name = records ? "Notes with records" : "Notes";
    auto copied =
        apps->Copies().CopyApp(ctx, ws.ID, owner.ID, app.UID, " " + name + " ", "The team's notes again.", records);
    // Stopped before anything is looked at, so that no running copy changes its files or records
    // between the checks.
    apps->Stop();
    ASSERT_TRUE(copied) << copied.error().Message();
    const std::string handle = records ? "notes_with_records" : "notes";
    EXPECT_EQ(copied->Handle, handle);
    EXPECT_EQ(copied->Name, name);
    const std::string copy = cfg.AppsDir + "/" + handle;
    // One commit is the whole history: the copy starts a new one and does not take over the
    // commits of the source.
    EXPECT_EQ(Git(copy, {"log", "--format=%s"}), "Copied from Team notes\n");
    EXPECT_TRUE(apps->Publishing().AppVersions(ctx, *copied)->empty());
    EXPECT_FALSE(*apps->Publishing().PublishedBuild(*copied));

    auto count = sqlite.Count(ctx, "app_" + handle, "users", "");
    // The list of applied migrations has to fit the records. Copied records already have their
    // tables, so nothing may be pending; an empty database still needs all its migrations, so they
    // must be. The wrong list would run migrations twice, or never.
    if (records) {
      ASSERT_OK(count);
      EXPECT_EQ(*count, 2);
      auto pending = workshop::Pending(copy);
      ASSERT_OK(pending);
      EXPECT_TRUE(pending->empty()) << "the copy's records would wait for a structure change";
      EXPECT_OK(apps->Structure().MayChangeStructure(ctx, *copied, sqlite, "", ""));
      EXPECT_EQ(fs::status(copy + "/.kuv/applied.json").permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
    } else {
      EXPECT_FALSE(count) << "the copy without records has a table";
      auto shape = sqlite.Shape(ctx, "app_" + handle);
      ASSERT_OK(shape);
      EXPECT_TRUE(shape->empty());
      auto pending = workshop::Pending(copy);
      ASSERT_OK(pending);
      EXPECT_FALSE(pending->empty());
    }

    auto stored = st->Artifacts().ByID(ctx, copied->ID);
    ASSERT_OK(stored);
    EXPECT_EQ(stored->Icon, R"({"shapes":[]})");
    EXPECT_EQ(stored->IconTone, "teal");
    EXPECT_EQ(*st->Artifacts().IconImage(ctx, copied->ID), model::Bytes("PNG"));
    EXPECT_EQ(stored->DataAccess, "read");
    EXPECT_EQ(stored->DataPolicy, "users: name");
    EXPECT_TRUE(stored->DataCallRoutines);
    EXPECT_EQ(*st->Artifacts().Tools(ctx, copied->ID), std::vector<int64_t>{crm.ID});
    ASSERT_TRUE(stored->SessionID);
    // Settings are copied, but the conversation and the secrets have to be the copy's own, or the
    // two apps would share them.
    EXPECT_NE(stored->SessionID, app.SessionID);
    EXPECT_NE(stored->SecretsEnc, app.SecretsEnc);

    auto notes = st->Brains().AppBrain(ctx, copied->ID);
    ASSERT_OK(notes);
    EXPECT_THAT(notes->Description, HasSubstr(name)) << "the copy's brain took the source's description";
    auto categories = st->Brains().Categories(ctx, ws.ID, notes->ID);
    ASSERT_OK(categories);
    ASSERT_EQ(categories->size(), 1u);
    EXPECT_EQ(categories->front().Name, "Decisions");
    auto docs = st->Brains().Documents(ctx, ws.ID, categories->front().ID);
    ASSERT_OK(docs);
    ASSERT_EQ(docs->size(), 2u);
    // The document is found by title and then read by its ID, since the content and the links are
    // checked on the full document. The link has to have come along with both documents.
    auto sorts = st->Brains().DocumentByTitle(ctx, ws.ID, categories->front().ID, "How notes sort");
    ASSERT_OK(sorts);
    auto full = st->Brains().Document(ctx, ws.ID, sorts->ID);
    ASSERT_OK(full);
    EXPECT_EQ(full->Content, "Newest first.");
    ASSERT_EQ(full->Related.size(), 1u);
    EXPECT_EQ(full->Related.front().Title, "Why SQLite");
  }
  // The source is as it was.
  EXPECT_EQ(*sqlite.Count(ctx, "app_team_notes", "users", ""), 2);
  EXPECT_EQ(Git(source, {"log", "--format=%s"}).find("Copied"), std::string::npos);
}

// The same templates on a server where each app has an account of its own, so that the rights to
// copied records can be tested.
class CopyOnMariaDB : public testutil::AppsOnMariaDB {
 protected:
  void SetUp() override {
    AppsOnMariaDB::SetUp();
    cfg.AppTemplatesDir = KUV_APP_TEMPLATES;
  }
};

TEST_F(CopyOnMariaDB, TheCopyOwnsItsCopiedRecords) {
  ASSERT_NO_FATAL_FAILURE(BuildApps());
  model::Artifact app = Made("Stock list", "mariadb");
  apps->Stop();
  ASSERT_NO_FATAL_FAILURE(RunPending(app));
  ASSERT_NO_FATAL_FAILURE(OnRecords(app, {"INSERT INTO users (id, name, email) VALUES (1, 'a', 'a@x'), (2, 'b', '')"}));

  auto copied = apps->Copies().CopyApp(ctx, ws.ID, owner.ID, app.UID, "Stock copy", "The stock again.", true);
  ASSERT_TRUE(copied) << copied.error().Message();
  dbserver::Server& maria = *apps->ServerFor("mariadb");
  auto secrets = apps->OpenSecrets(*copied);
  ASSERT_OK(secrets);
  // Opened with the copy's own account and password, so the count shows that this account can read
  // the copied rows and not merely that they exist.
  auto handle = maria.Open("app_stock_copy", "app_stock_copy", secrets->DatabasePassword);
  ASSERT_OK(handle);
  auto rows = (*handle)->QueryText(ctx, "SELECT COUNT(*) FROM users");
  ASSERT_OK(rows);
  EXPECT_EQ(*rows, "2");
  auto pending = workshop::Pending(cfg.AppsDir + "/stock_copy");
  ASSERT_OK(pending);
  EXPECT_TRUE(pending->empty());
  EXPECT_OK(apps->Structure().MayChangeStructure(ctx, *copied, maria, "", ""));
  // The first name is the account and the second the database: the copy's account, with its
  // correct password, must be turned away from the source's database.
  EXPECT_FALSE(maria.Open("app_stock_copy", "app_stock_list", secrets->DatabasePassword))
      << "the copy's account reaches the source's records";
}

}  // namespace
}  // namespace kuv::app
