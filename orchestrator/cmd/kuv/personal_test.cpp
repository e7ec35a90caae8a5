// The personal start-up's steps that need no database server: the listen
// address check, the state folder, the key files, the stop watchers and the
// marks of a first run.
#include "cmd/kuv/personal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "cmd/kuv/test_util.h"
#include "testing/eventually.h"
#include "testing/mysql.h"
#include "testing/scopedenv.h"

namespace kuv::cmd::kuv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::kuv::testing::ScopedEnv;
using testutil::LogCapture;
using testutil::ModeOf;
using testutil::ReadText;
using testutil::TempDir;
using testutil::WriteText;

TEST(RequireLoopback, AcceptsOnlyAddressesNothingElseCanReach) {
  struct Case {
    std::string addr;
    std::string error;  // empty: accepted
  } cases[] = {
      {"127.0.0.1:8080", ""},
      {"127.3.2.1:9", ""},
      {"[::1]:8080", ""},
      {"localhost:8080", ""},
      {"LocalHost:8080", ""},
      {"0.0.0.0:8080",
       "desktop mode will not listen on 0.0.0.0, which other machines can reach. It signs in without a password: use "
       "127.0.0.1:<port>"},
      {"192.168.1.20:8080",
       "desktop mode will not listen on 192.168.1.20, which other machines can reach. It signs in without a "
       "password: use 127.0.0.1:<port>"},
      {"[::]:8080",
       "desktop mode will not listen on ::, which other machines can reach. It signs in without a password: use "
       "127.0.0.1:<port>"},
      {":8080",
       "desktop mode will not listen on \":8080\", which is every address on this machine. It signs in without a "
       "password, so it must only be reachable from here: use 127.0.0.1:<port>"},
      {"example.com:8080",
       "desktop mode will not listen on \"example.com\", because it cannot tell that only this machine can reach "
       "it: use 127.0.0.1:<port>"},
      {"localhost.example.com:80",
       "desktop mode will not listen on \"localhost.example.com\", because it cannot tell that only this machine "
       "can reach it: use 127.0.0.1:<port>"},
      {"127.0.0.1",
       "desktop mode cannot understand the address \"127.0.0.1\": address 127.0.0.1: missing port in address"},
      {"::1:8080",
       "desktop mode cannot understand the address \"::1:8080\": address ::1:8080: too many colons in "
       "address"},
  };
  for (const auto& c : cases) {
    auto r = RequireLoopback(c.addr);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so r.error() is not
      // touched for an accepted address.
      EXPECT_TRUE(r.has_value()) << c.addr << ": " << r.error().Message();
    } else {
      // ASSERT, because the next line reads an error that an accepted address does not have.
      ASSERT_FALSE(r.has_value()) << c.addr;
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

TEST(PersonalStateDir, LiesInTheUsersConfigurationFolder) {
  TempDir home;
  // HOME points into a temporary folder, so the fallback below can be checked without depending on
  // the account that runs the test.
  ScopedEnv h("HOME", home.Path().c_str());
  {
    ScopedEnv x("XDG_CONFIG_HOME", (home / "xdg").c_str());
    // An absolute XDG_CONFIG_HOME wins over HOME, and the folder name is appended to it.
    EXPECT_EQ(PersonalStateDir({}).value(), home / "xdg/KUV Personal");
  }
  {
    // A relative XDG path is not a place to resolve against the working folder.
    ScopedEnv x("XDG_CONFIG_HOME", "relative/config");
    EXPECT_EQ(PersonalStateDir({}).value(), home / ".config/KUV Personal");
  }
  config::Config given;
  // A configured folder is returned exactly as given: neither the environment nor the "KUV
  // Personal" suffix plays a part.
  given.PersonalStateDir = "/somewhere/chosen";
  EXPECT_EQ(PersonalStateDir(given).value(), "/somewhere/chosen");
}

// Goes through three situations: only the earlier folder exists, both exist, and neither does. The
// call succeeds in all three, but moves something only in the first.
TEST(PersonalStateDir, TakesOverTheEarlierFolderOnlyWhenTheNewOneIsMissing) {
  TempDir config;
  fs::create_directories(config / "Varnel KUV");
  WriteText(config / "Varnel KUV/session.key", "old");
  ASSERT_TRUE(AdoptEarlierDataDir(config.Path(), config / "KUV Personal").has_value());
  EXPECT_EQ(ReadText(config / "KUV Personal/session.key"), "old");
  // The folder is moved, not copied; a leftover would bring about the "both present" case at the
  // next start.
  EXPECT_FALSE(fs::exists(config / "Varnel KUV"));

  // The earlier folder comes back empty beside the new one. Had it been taken over again,
  // session.key would no longer read "old" below.
  fs::create_directories(config / "Varnel KUV");
  ASSERT_TRUE(AdoptEarlierDataDir(config.Path(), config / "KUV Personal").has_value());
  EXPECT_TRUE(fs::exists(config / "Varnel KUV")) << "with both present, the earlier one is left alone";
  EXPECT_EQ(ReadText(config / "KUV Personal/session.key"), "old");

  TempDir empty;
  // With nothing to take over, the call succeeds and does not create the new folder.
  ASSERT_TRUE(AdoptEarlierDataDir(empty.Path(), empty / "KUV Personal").has_value());
  EXPECT_FALSE(fs::exists(empty / "KUV Personal"));
}

// One folder goes through the states a key file can be in: missing, blank, filled with other text,
// and unreadable. Where KeepSecret generates a secret, the text it returns is also exactly what
// the file holds.
TEST(KeepSecret, UsesWhatIsThereAndFillsWhatIsNot) {
  TempDir dir;
  // Missing: 32 fresh bytes in hex, owner-only.
  auto made = KeepSecret(dir / "session.key", 32);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  // Two hexadecimal digits for each byte: 32 bytes give 64 characters.
  EXPECT_EQ(made->size(), 64u);
  EXPECT_EQ(made->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(ReadText(dir / "session.key"), *made);
  EXPECT_EQ(ModeOf(dir / "session.key"), 0600u);
  // A second call must read the file back; generating again would give a different value.
  EXPECT_EQ(KeepSecret(dir / "session.key", 32).value(), *made) << "kept across starts";

  // Blank: filled.
  WriteText(dir / "blank.key", " \n\t\n");
  // Spaces, tabs and newlines alone count as no secret, so the file is overwritten with a
  // generated one.
  auto filled = KeepSecret(dir / "blank.key", 32);
  ASSERT_TRUE(filled.has_value());
  EXPECT_EQ(filled->size(), 64u);
  EXPECT_EQ(ReadText(dir / "blank.key"), *filled);

  // Any other text: used trimmed, the file left as it was.
  WriteText(dir / "typed.key", "  not hex at all \n");
  // KeepSecret does not check that the text is hexadecimal. That shows up later, when
  // LoadPersonalSecrets decodes it.
  EXPECT_EQ(KeepSecret(dir / "typed.key", 32).value(), "not hex at all");
  EXPECT_EQ(ReadText(dir / "typed.key"), "  not hex at all \n");

  // Unreadable: the error names the file.
  fs::create_directories(dir / "folder.key");
  // A folder under the key's name makes the read fail for every user, including root, whom file
  // permissions would not stop.
  auto unreadable = KeepSecret(dir / "folder.key", 32);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().Message().starts_with("read folder.key: ")) << unreadable.error().Message();

  // Nothing half-written is left beside the keys.
  for (const auto& entry : fs::directory_iterator(dir.Path())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

// The configuration starts with secrets marked as generated. Loading must replace the values and
// also clear both marks, since the secrets now come from files that last across starts.
TEST(LoadPersonalSecrets, KeyFilesReplaceWhatTheEnvironmentSaid) {
  TempDir dir;
  config::Config cfg;
  cfg.SessionSecret = "from the environment";
  cfg.SessionSecretGenerated = true;
  // The format is the key's id, a colon and 64 hexadecimal digits. Id 7 differs from the id 1
  // expected afterwards, so a value left in place would be noticed.
  cfg.EncryptionKeys = "7:" + std::string(64, 'b');
  cfg.EncryptionPrimaryKeyID = "7";
  cfg.EncryptionKeysGenerated = true;
  WriteText(dir / "session.key", std::string(64, 'a') + "\n");
  ASSERT_TRUE(LoadPersonalSecrets(cfg, dir.Path()).has_value());
  // The session key is trimmed and decoded: 64 digits "a" become 32 bytes of value 0xaa.
  EXPECT_EQ(cfg.SessionSecret, std::string(32, '\xaa'));
  EXPECT_FALSE(cfg.SessionSecretGenerated);
  // No encryption.key was written beforehand, so the call made it. Unlike the session key it stays
  // in hexadecimal, with the id 1 in front.
  EXPECT_EQ(cfg.EncryptionKeys, "1:" + ReadText(dir / "encryption.key"));
  EXPECT_EQ(cfg.EncryptionPrimaryKeyID, "1");
  EXPECT_FALSE(cfg.EncryptionKeysGenerated);

  // KeepSecret accepts this text as it is not blank, so the failure comes from decoding it.
  WriteText(dir / "session.key", "zz");
  auto bad = LoadPersonalSecrets(cfg, dir.Path());
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("the session key is unreadable: ")) << bad.error().Message();
}

TEST(StopWatchers, AStopFileWrittenDuringTheRunStopsIt) {
  TempDir dir;
  LogCapture logs;
  // One left from before is cleared at start and stops nothing.
  WriteText(dir / "stop", "");
  ASSERT_TRUE(ClearStopRequest(dir.Path()).has_value());
  EXPECT_FALSE(fs::exists(dir / "stop"));
  ASSERT_TRUE(ClearStopRequest(dir.Path()).has_value()) << "a missing stop file is fine";

  // Atomic, because the callback counts on another thread while this one sleeps.
  std::atomic<int> stops{0};
  auto watch = WatchForStopRequest(
      dir.Path(), [&] { ++stops; }, logs.Log(), 20ms);
  // About fifteen ticks of 20 ms, enough for a watch that fires without a request to show itself.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(stops.load(), 0);
  WriteText(dir / "stop", "anything");
  EXPECT_TRUE(testing::Eventually([&] { return stops.load() > 0; }, 5s));
  // Checked without waiting, so the file has to be gone before the stop callback runs.
  EXPECT_FALSE(fs::exists(dir / "stop")) << "the server removes the request";
  WriteText(dir / "stop", "again");
  // About ten more ticks: a watch still running would remove the second file and count again.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(stops.load(), 1) << "the watch ends once it has stopped the run";
  EXPECT_TRUE(fs::exists(dir / "stop"));
  EXPECT_TRUE(logs.Has("the application asked this installation to close"));
}

TEST(StopWatchers, EndQuietlyWithTheirTicker) {
  TempDir dir;
  LogCapture logs;
  // Declared outside the block, together with the logs, so that both outlive the watchers that use
  // them.
  std::atomic<int> stops{0};
  {
    auto watch = WatchForStopRequest(
        dir.Path(), [&] { ++stops; }, logs.Log(), 20ms);
    auto going = WatchForTheApplicationGoing([] { return 4242; }, [&] { ++stops; }, logs.Log(), 20ms);
    // Makes sure a watch really ran; otherwise the quiet ending below would prove nothing.
    ASSERT_NE(going, nullptr);
  }
  // Written after the block has destroyed both handles, so nothing may react to it.
  WriteText(dir / "stop", "anything");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(stops.load(), 0);
}

TEST(StopWatchers, TheParentGoingStopsTheRunAndNoParentMeansNoWatch) {
  LogCapture logs;
  std::atomic<int> stops{0};

  // Adopted by the system's first process already: nothing to watch.
  EXPECT_EQ(WatchForTheApplicationGoing([] { return 1; }, [&] { ++stops; }, logs.Log()), nullptr);

  // The watch asks for the parent's id again at each tick, so the test can change the answer: 4242
  // at first, then 1 once the parent has gone.
  std::atomic<int> parent{4242};
  auto going = WatchForTheApplicationGoing([&] { return parent.load(); }, [&] { ++stops; }, logs.Log(), 20ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(stops.load(), 0);
  parent = 1;
  EXPECT_TRUE(testing::Eventually([&] { return stops.load() > 0; }, 5s));
  // Another change of parent must not count again, because the watch ended with its first stop.
  parent = 77;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(stops.load(), 1);
  EXPECT_TRUE(logs.Has("the application that started this gateway has gone, so it is closing"));
}

// A run is unfinished when the database folder exists without the mark. A new folder has neither,
// so it is not finished, yet there is nothing to discard.
TEST(FirstRunMarks, OnlyAnUnfinishedRunLosesItsDatabase) {
  struct Case {
    std::string name;
    bool database, mark;
    bool discarded;
  } cases[] = {
      {"new", false, false, false},
      {"unfinished", true, false, true},
      {"set up", true, true, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    LogCapture logs;
    WriteText(dir / "owner.key", "kept");
    if (c.database) {
      fs::create_directories(dir / "database/kuv");
      // A file two levels down, so discarding has to remove a whole tree.
      WriteText(dir / "database/kuv/users.ibd", "rows");
    }
    if (c.mark) {
      ASSERT_TRUE(MarkFirstRunFinished(dir.Path()).has_value());
    }
    EXPECT_EQ(FirstRunFinished(dir.Path()), c.mark) << c.name;
    EXPECT_EQ(UnfinishedFirstRun(dir.Path()), c.discarded) << c.name;

    // Called in every case, since it must decide by itself whether there is anything to discard.
    ASSERT_TRUE(DiscardUnfinishedFirstRun(dir.Path(), logs.Log()).has_value()) << c.name;
    // For "unfinished" this expects true && !true, so the folder is gone; for "set up", true &&
    // !false, so it stays.
    EXPECT_EQ(fs::exists(dir / "database"), c.database && !c.discarded) << c.name;
    EXPECT_EQ(logs.Has("the previous setup did not finish, starting it again from the beginning"), c.discarded)
        << c.name;
    EXPECT_EQ(ReadText(dir / "owner.key"), "kept") << c.name << ": the keys survive";
  }
}

TEST(FirstRunMarks, TheMarkIsWrittenWholeAndItsFailureIsAnError) {
  TempDir dir;
  ASSERT_TRUE(MarkFirstRunFinished(dir.Path()).has_value());
  EXPECT_EQ(ReadText(dir / "setup-complete"), "1\n");
  EXPECT_EQ(ModeOf(dir / "setup-complete"), 0600u);

  TempDir broken;
  // A file cannot take the place of a folder that has something in it, so writing the mark must
  // fail.
  fs::create_directories(broken / "setup-complete/in-the-way");
  auto failed = MarkFirstRunFinished(broken.Path());
  EXPECT_FALSE(failed.has_value()) << "a working installation must not be taken for an unfinished one later";
}

TEST(PreparePersonal, RefusesAnAddressOtherMachinesCanReach) {
  TempDir dir;
  LogCapture logs;
  ScopedEnv addr("KUV_HTTP_ADDR", "0.0.0.0:8080");
  config::Config cfg;
  cfg.HTTPAddr = "0.0.0.0:8080";
  cfg.PersonalStateDir = dir / "state";
  auto [root, cancel] = base::WithCancel(base::Context::Background());
  auto run = PreparePersonal(
      cfg, root, [] {}, logs.Log());
  // Cancelled before the assertions, since a failing ASSERT returns from the test at once.
  cancel();
  ASSERT_FALSE(run.has_value());
  EXPECT_TRUE(logs.Has(R"("message":"refusing to start")")) << logs.Text();
  EXPECT_FALSE(fs::exists(dir / "state")) << "nothing is made before the address is accepted";
}

TEST(PreparePersonal, ListensOnLoopbackByDefaultAndKeepsEverythingInTheStateFolder) {
  TempDir dir;
  LogCapture logs;
  // Clears both variables so that settings of the surrounding shell cannot change the address and
  // URL expected below.
  ScopedEnv addr("KUV_HTTP_ADDR", nullptr);
  ScopedEnv base_url("KUV_BASE_URL", nullptr);
  config::Config cfg;
  cfg.PersonalStateDir = dir / "deep/state";
  // A value that must be replaced: uploads belong in the state folder whatever was configured.
  cfg.UploadDir = "/elsewhere";
  cfg.PersonalBundleDir = dir / "no-bundle";  // the database cannot start: the steps before it are what counts
  auto [root, cancel] = base::WithCancel(base::Context::Background());
  auto run = PreparePersonal(
      cfg, root, [] {}, logs.Log());
  cancel();
  ASSERT_FALSE(run.has_value());
  EXPECT_TRUE(logs.Has(R"("message":"the local database could not be started")")) << logs.Text();
  // PreparePersonal changes the caller's configuration in place, so its earlier steps can be
  // checked although the run itself failed.
  EXPECT_TRUE(cfg.Personal);
  EXPECT_EQ(cfg.HTTPAddr, "127.0.0.1:8080");
  EXPECT_EQ(cfg.BaseURL, "http://127.0.0.1:8080");
  EXPECT_EQ(cfg.UploadDir, dir / "deep/state/uploads");
  EXPECT_EQ(cfg.AppsDir, dir / "deep/state/apps");
  // The missing parent is created too, and is as private as the state folder.
  EXPECT_EQ(ModeOf(dir / "deep"), 0700u);
  EXPECT_EQ(ModeOf(dir / "deep/state"), 0700u);
  EXPECT_EQ(ReadText(dir / "deep/state/session.key").size(), 64u);
  EXPECT_EQ(ModeOf(dir / "deep/state/encryption.key"), 0600u);
}

TEST(AwaitDatabase, ReportsASupervisorThatGaveUp) {
  LogCapture logs;
  auto sup = std::make_unique<supervise::Supervisor>(logs.Log(), supervise::kDefaultIntensity);
  supervise::Child child;
  child.Name = "database";
  child.Start = [](const base::Context&) -> base::Result<std::unique_ptr<supervise::Process>> {
    return base::Fail(base::Error("no such program"));
  };
  sup->Add(std::move(child));
  auto root = base::Context::Background();
  BackgroundSupervisor running(root, std::move(sup));
  // This probe never succeeds, so AwaitDatabase can only end through the supervisor or the
  // context.
  auto never = [](const base::Context&) -> base::Result<> { return base::Fail(base::Error("refused")); };
  auto r = AwaitDatabase(root, never, running);
  ASSERT_FALSE(r.has_value());
  // The supervisor's reason is reported, not the probe's "refused", which would hide why the
  // database is missing.
  EXPECT_EQ(r.error().Message(), "the local database could not be started: supervise: start database: no such program");

  auto [ended, cancel] = base::WithCancel(root);
  cancel();
  // The supervisor has given up and the context is cancelled as well. Cancellation wins, so an
  // ordinary stop is not reported as a database failure.
  auto stopped = AwaitDatabase(ended, never, running);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(base::Is(stopped.error(), base::ErrCanceled));
}

TEST(HoldsAnAccount, TellsAnEmptyDatabaseFromOneWithPeople) {
  KUV_TEST_DATABASE(tdb);
  auto ctx = base::Context::Background();
  // A missing users table means no account, not an error.
  EXPECT_EQ(HoldsAnAccount(ctx, tdb.Dsn()).value(), false) << "no schema yet";
  ASSERT_TRUE(tdb.DB().Exec(ctx, "CREATE TABLE users (id BIGINT PRIMARY KEY, email VARCHAR(255))").has_value());
  // The table alone is not enough: it takes a row to make the answer true.
  EXPECT_EQ(HoldsAnAccount(ctx, tdb.Dsn()).value(), false);
  ASSERT_TRUE(tdb.DB().Exec(ctx, "INSERT INTO users VALUES (1, 'owner@kuv.local')").has_value());
  EXPECT_EQ(HoldsAnAccount(ctx, tdb.Dsn()).value(), true);
}

}  // namespace
}  // namespace kuv::cmd::kuv
