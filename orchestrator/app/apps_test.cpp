#include "app/apps.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/apps_test_util.h"
#include "base/clock.h"
#include "dbserver/dbserver.h"
#include "store/content.h"
#include "store/conversations.h"
#include "supervise/process.h"
#include "testing/result.h"
#include "testing/tempdir.h"
#include "workshop/cage.h"
#include "workshop/passes.h"
#include "workshop/recipe.h"

namespace kuv::app {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(HandleFor, MakesAHandleOfAnyName) {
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

TEST_F(AppsTest, SetsUpWhatTheConfigurationAllows) {
  {
    config::Config none = cfg;
    none.AppsDir.clear();
    auto built = App::New(none, *st, logs.Log());
    ASSERT_OK(built);
    EXPECT_EQ((*built)->Apps, nullptr);
  }
  cfg.AppTemplatesDir = dir + "/no-templates";
  cfg.PostgresBundleDir = dir + "/postgres";
  ASSERT_NO_FATAL_FAILURE(BuildApps());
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

  auto made = apps->Create(ctx, ws.ID, owner.ID, {});
  ASSERT_FALSE(made);
  EXPECT_TRUE(base::Is(made.error(), ErrAppsUnavailable));
  AppOptions options = apps->Options(ctx, ws.ID, owner.ID);
  EXPECT_FALSE(options.Available);
  EXPECT_EQ(options.Reason, kNoTemplates);
  a->Shutdown();
  apps->Stop();  // a second stop does nothing
}

TEST_F(AppsTest, MainPortReadsTheListeningAddress) {
  const struct {
    std::string addr;
    int port;
  } cases[] = {{":8080", 8080}, {"127.0.0.1:9", 9}, {"[::1]:443", 443}, {"localhost", 0}, {":http", 0}, {":", 0}};
  for (const auto& c : cases) {
    cfg.HTTPAddr = c.addr;
    a.reset();
    ASSERT_NO_FATAL_FAILURE(BuildApps());
    EXPECT_EQ(apps->MainPort(), c.port) << c.addr;
  }
}

TEST_F(AppsTest, ChecksANewAppFieldByField) {
  ASSERT_NO_FATAL_FAILURE(BuildApps());
  auto with = [&](auto change) {
    NewApp req = Request("Team notes");
    change(req);
    return apps->Check(ctx, ws.ID, owner.ID, req);
  };
  using Problems = std::map<std::string, std::string>;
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
      want.erase("look");
      want.erase("tools");
      EXPECT_EQ(got, want) << c.what;
      continue;
    }
    EXPECT_EQ(got, c.problems) << c.what;
  }
}

TEST_F(AppsTest, FreeHandleSkipsRecordsAndFolders) {
  ASSERT_NO_FATAL_FAILURE(BuildApps());
  model::Artifact taken;
  taken.WorkspaceID = ws.ID;
  taken.UserID = owner.ID;
  taken.Handle = "team_notes";
  taken.Name = "Team notes";
  taken.Database = "sqlite";
  ASSERT_OK(st->Artifacts().Create(ctx, taken));
  fs::create_directories(cfg.AppsDir + "/folder_only");
  const std::string long_handle = std::string(29, 'a') + "_bc";  // 32 bytes
  fs::create_directories(cfg.AppsDir + "/" + long_handle);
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
    auto got = apps->FreeHandle(ctx, c.handle);
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.free) << c.handle;
  }
}

TEST_F(AppsTest, CreatesAnAppAndStartsItInTheBackground) {
  ASSERT_NO_FATAL_FAILURE(BuildApps());
  // Another brain holds the slug the app's brain would take first.
  model::Brain other;
  other.WorkspaceID = ws.ID;
  other.Name = "Other";
  other.Slug = "app-team-notes";
  ASSERT_OK(st->Brains().CreateBrain(ctx, other, {owner.ID, owner.Name}));

  auto made = apps->Create(ctx, ws.ID, owner.ID, Request("  Team notes  "));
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
  EXPECT_THAT(secrets->DatabasePassword, ::testing::MatchesRegex("[0-9a-f]{48}"));
  EXPECT_EQ(secrets->IdentityKey.size(), 64u);
  EXPECT_EQ(secrets->PassKey.size(), 32u);
  EXPECT_THAT(app.SecretsEnc, ::testing::Not(HasSubstr(secrets->DatabasePassword)));

  EXPECT_TRUE(fs::is_regular_file(cfg.AppsDir + "/team_notes/.kuv/server.json"));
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
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (hub->OfType("app").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto pushed = hub->OfType("app");
  ASSERT_FALSE(pushed.empty());
  EXPECT_EQ(pushed.front().UserID, owner.ID);
  EXPECT_EQ(pushed.front().Value["payload"]["id"], app.UID);
  EXPECT_TRUE(pushed.front().Value["payload"].contains("dev"));

  // The brain is made once, also when asked again.
  auto again = apps->BrainOf(ctx, app, owner.ID);
  ASSERT_OK(again);
  EXPECT_EQ(again->ID, brain->ID);

  // A second app of the same name takes the next handle.
  auto second = apps->Create(ctx, ws.ID, owner.ID, Request("Team notes"));
  ASSERT_OK(second);
  EXPECT_EQ(second->Handle, "team_notes_2");
  apps->Stop();
}

TEST_F(AppsTest, AFailedStepLeavesNothingBehind) {
  // A copy of the templates whose look loses its stylesheet once read.
  const std::string templates = dir + "/templates";
  fs::copy(cfg.AppTemplatesDir, templates, fs::copy_options::recursive);
  cfg.AppTemplatesDir = templates;
  ASSERT_NO_FATAL_FAILURE(BuildApps());

  auto no_tool = Request("No tool");
  no_tool.Tools = {424242};
  auto refused = apps->Create(ctx, ws.ID, owner.ID, no_tool);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "tools can only be API and database tools that may be given to this app");

  fs::remove(apps->Catalog()->Looks.front().Dir + "/theme.css");
  auto no_folder = apps->Create(ctx, ws.ID, owner.ID, Request("No folder"));
  ASSERT_FALSE(no_folder);
  EXPECT_THAT(no_folder.error().Message(), StartsWith("make the app's folder: "));

  for (const std::string handle : {"no_tool", "no_folder"}) {
    EXPECT_FALSE(fs::exists(cfg.AppsDir + "/" + handle)) << handle;
    EXPECT_FALSE(fs::exists(cfg.AppsDir + "/" + handle + ".making")) << handle;
    EXPECT_FALSE(fs::exists(DatabaseFolder(handle))) << handle;
    auto taken = st->Artifacts().HandleTaken(ctx, handle);
    ASSERT_OK(taken);
    EXPECT_FALSE(*taken) << handle;
  }
}

// A loopback listener holding a port.
class Holder {
 public:
  explicit Holder(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 1) == 0;
  }
  ~Holder() { ::close(fd_); }
  bool Bound() const { return bound_; }

 private:
  int fd_;
  bool bound_ = false;
};

TEST_F(AppsTest, LaunchesCarryTheAppsEnvironmentAndPorts) {
  ASSERT_NO_FATAL_FAILURE(BuildApps());
  auto made = apps->Create(ctx, ws.ID, owner.ID, Request("Field log"));
  ASSERT_OK(made);
  apps->Stop();  // waits for the first start; launches are still made
  model::Artifact app = *made;

  Holder taken(static_cast<int>(app.Port));
  ASSERT_TRUE(taken.Bound());
  const int64_t stored_port = app.Port;
  AppsRuntime::Recipes recipes;
  auto dev = apps->LaunchIn(ctx, app, "", recipes);
  ASSERT_OK(dev);
  EXPECT_NE(dev->Port, stored_port);
  EXPECT_EQ(app.Port, dev->Port);
  EXPECT_EQ(st->Artifacts().ByID(ctx, app.ID)->Port, dev->Port);
  EXPECT_THAT(dev->Env, Contains("APP_HANDLE=field_log"));
  EXPECT_THAT(dev->Env, Contains(fmt::format("APP_KUV_URL=http://127.0.0.1:{}", apps->KuvPort())));
  EXPECT_THAT(dev->Env, Contains(StartsWith("APP_DATABASE_URL=")));
  EXPECT_THAT(dev->Env, Contains(::testing::MatchesRegex("APP_IDENTITY_KEY=[A-Za-z0-9+/]{43}=")));
  EXPECT_THAT(dev->Connect, Contains(apps->KuvPort()));
  EXPECT_THAT(dev->Connect, ::testing::Not(Contains(18080)));  // never the main port
  EXPECT_THAT(dev->Write, Contains(DatabaseFolder("field_log")));
  EXPECT_EQ(dev->Target.Server, &recipes.first);
  ASSERT_TRUE(dev->Screens);
  EXPECT_EQ(dev->Screens->SocketPort, 18080);
  const std::string prefix = "/apps/field_log/~";
  ASSERT_THAT(dev->Screens->Base, StartsWith(prefix));
  std::string pass = dev->Screens->Base.substr(prefix.size());
  pass.pop_back();
  auto secrets = apps->OpenSecrets(app);
  ASSERT_OK(secrets);
  auto holder = workshop::ReadPass(secrets->PassKey, app.ID, pass, base::SystemClock().Now());
  ASSERT_OK(holder);
  EXPECT_EQ(holder->UserID, owner.ID);
  EXPECT_TRUE(holder->Development);

  // A published launch takes any port and stores none.
  Holder again(static_cast<int>(app.Port));
  const int64_t before = app.Port;
  auto published = apps->LaunchIn(ctx, app, cfg.AppsDir + "/field_log/.kuv/published", recipes);
  ASSERT_OK(published);
  EXPECT_FALSE(published->Screens);
  EXPECT_EQ(app.Port, before);
  EXPECT_EQ(st->Artifacts().ByID(ctx, app.ID)->Port, before);

  // An engine this server has not.
  model::Artifact postgres = app;
  postgres.Database = "postgres";
  auto missing = apps->LaunchIn(ctx, postgres, "", recipes);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "postgres is not available here");
}

TEST_F(AppsTest, RefusesAnAppOfAnEarlierContract) {
  ASSERT_NO_FATAL_FAILURE(BuildApps());
  auto made = apps->Create(ctx, ws.ID, owner.ID, Request("Old one"));
  ASSERT_OK(made);
  apps->Stop();
  const std::string recipe = cfg.AppsDir + "/old_one/.kuv/server.json";
  auto server = workshop::ReadRecipe(recipe);
  ASSERT_OK(server);
  server->Contract = 1;
  std::ofstream(recipe, std::ios::trunc) << workshop::RecipeText(*server);

  for (bool development : {true, false}) {
    auto up = apps->Up(ctx, *made, development);
    ASSERT_TRUE(up.Err) << development;
    EXPECT_TRUE(base::Is(*up.Err, ErrEarlierVersion)) << development;
    EXPECT_EQ(up.State.Problem, kMadeEarlier) << development;
  }
}

// The apps' MariaDB server, laid out from this machine's MariaDB files.
class AppsOnMariaDB : public AppsTest {
 protected:
  static void SetUpTestSuite() {
    bundle_ = new kuv::testing::TempDir("kuv-bundle-");
    supervise::Command cmd;
    cmd.Path = "/bin/bash";
    cmd.Args = {std::string(KUV_SOURCE_DIR) + "/scripts/personal-bundle", bundle_->Path()};
    cmd.Env = supervise::BaseEnvironment();
    auto out = supervise::RunCollecting(base::Context::Background(), cmd, "");
    if (out.Err) {
      failed_ = new std::string(out.Output);
    }
  }
  static void TearDownTestSuite() {
    delete bundle_;
    delete failed_;
  }
  void SetUp() override {
    AppsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(failed_, nullptr) << *failed_;
    cfg.PersonalBundleDir = bundle_->Path();
  }

  static inline kuv::testing::TempDir* bundle_ = nullptr;
  static inline std::string* failed_ = nullptr;
};

TEST_F(AppsOnMariaDB, MakesTheDatabaseAndDropsItWhenCreationFails) {
  ASSERT_NO_FATAL_FAILURE(BuildApps());
  dbserver::Server* maria = apps->ServerFor("mariadb");
  ASSERT_NE(maria, nullptr);

  auto made = apps->Create(ctx, ws.ID, owner.ID, Request("Stock list", "mariadb"));
  ASSERT_OK(made);
  auto secrets = apps->OpenSecrets(*made);
  ASSERT_OK(secrets);
  auto handle = maria->Open("app_stock_list", "app_stock_list", secrets->DatabasePassword);
  ASSERT_OK(handle);
  auto one = (*handle)->QueryText(ctx, "SELECT 1");
  ASSERT_OK(one);
  EXPECT_EQ(*one, "1");

  auto no_tool = Request("Stock list", "mariadb");
  no_tool.Tools = {424242};
  ASSERT_FALSE(apps->Create(ctx, ws.ID, owner.ID, no_tool));
  auto count = maria->Count(ctx, "app_stock_list_2", "app_db_version", "");
  EXPECT_FALSE(count) << "the database of the failed creation is still there";
  apps->Stop();
}

}  // namespace
}  // namespace kuv::app
