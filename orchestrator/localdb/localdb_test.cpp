#include "localdb/localdb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "base/portclaim.h"
#include "store/sqldb/sqldb.h"
#include "supervise/process.h"
#include "supervise/supervisor.h"

namespace kuv::localdb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

unsigned Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string MakeTempDir(const std::string& prefix) {
  std::string tmpl = fs::temp_directory_path().string() + "/" + prefix + "XXXXXX";
  char* made = ::mkdtemp(tmpl.data());
  EXPECT_NE(made, nullptr);
  return tmpl;
}

// A MariaDB folder laid out from this machine's packages by the project's
// own script.
std::string MakeBundle() {
  std::string dir = MakeTempDir("kuv-bundle-");
  supervise::Command cmd;
  cmd.Path = "/bin/bash";
  cmd.Args = {std::string(KUV_SOURCE_DIR) + "/scripts/personal-bundle", dir};
  cmd.Env = supervise::BaseEnvironment();
  auto out = supervise::RunCollecting(base::Context::Background(), cmd, "");
  EXPECT_FALSE(out.Err) << out.Output;
  return dir;
}

base::Result<> PingAs(const std::string& dsn) {
  auto db = store::sqldb::DB::Open(dsn);
  if (!db) return base::Fail(db.error());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  auto pinged = (*db)->Ping(ctx);
  cancel();
  (void)(*db)->Close();
  return pinged;
}

int64_t QueryInt(const std::string& dsn, const std::string& sql) {
  auto db = store::sqldb::DB::Open(dsn);
  EXPECT_TRUE(db);
  if (!db) return -1;
  int64_t v = -1;
  auto r = (*db)->QueryRow(base::Context::Background(), sql).Scan(v);
  EXPECT_TRUE(r) << (r ? "" : r.error().Message());
  (void)(*db)->Close();
  return v;
}

bool AwaitPing(const DB& db, std::chrono::seconds limit = 60s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
    bool ok = db.Ping(ctx).has_value();
    cancel();
    if (ok) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// The server under a supervisor of its own, as the personal start-up runs
// it, until Stop.
class Supervised {
 public:
  explicit Supervised(const DB& db)
      : sup_(std::make_shared<supervise::Supervisor>(logging::Logger(), supervise::kDefaultIntensity)) {
    sup_->Add(db.Child());
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    result_ = std::async(std::launch::async, [sup = sup_, ctx = ctx] { return sup->Run(ctx); });
  }
  ~Supervised() { static_cast<void>(Stop()); }  // a test that cares called Stop itself
  base::Result<> Stop() {
    if (!result_.valid()) return stopped_;
    cancel_();
    stopped_ = result_.get();
    return stopped_;
  }
  bool Done() { return result_.valid() && result_.wait_for(0s) == std::future_status::ready; }

 private:
  std::shared_ptr<supervise::Supervisor> sup_;
  base::CancelFunc cancel_;
  std::future<base::Result<>> result_;
  base::Result<> stopped_;
};

class LocalDB : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bundle_ = new std::string(MakeBundle()); }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(*bundle_, ec);
    delete bundle_;
  }
  void SetUp() override { state_ = MakeTempDir("kuv-localdb-"); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(state_, ec);
  }

  DB Make(Config cfg = {}) {
    if (cfg.BundleDir.empty()) cfg.BundleDir = *bundle_;
    if (cfg.StateDir.empty()) cfg.StateDir = state_;
    auto db = DB::New(cfg);
    EXPECT_TRUE(db);
    return *db;
  }

  DB Prepared(Config cfg = {}) {
    DB db = Make(cfg);
    auto prepared = db.Prepare(base::Context::Background());
    EXPECT_TRUE(prepared) << (prepared ? "" : prepared.error().Message()) << "\n"
                          << ReadFile(state_ + "/run/kuv-database.log");
    return db;
  }

  static std::string* bundle_;
  std::string state_;
};

std::string* LocalDB::bundle_ = nullptr;

TEST(New, RequiresBothFolders) {
  for (const Config& cfg : {Config{.BundleDir = "", .StateDir = "/s"}, Config{.BundleDir = "/b", .StateDir = ""}}) {
    auto db = DB::New(cfg);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().Message(), "localdb: BundleDir and StateDir are required");
  }
}

TEST_F(LocalDB, PreparesStartsAnswersAndKeepsItsData) {
  DB db = Prepared({.MaxPacket = 524288000});
  EXPECT_EQ(Mode(state_), 0700u);
  EXPECT_EQ(Mode(state_ + "/database"), 0700u);
  EXPECT_EQ(Mode(state_ + "/run"), 0700u);
  EXPECT_EQ(Mode(state_ + "/database.key"), 0600u);
  EXPECT_EQ(ReadFile(state_ + "/database/.initialised"), "1\n");
  const std::string password = ReadFile(state_ + "/database.key");
  EXPECT_TRUE(std::regex_match(password, std::regex("[0-9a-f]{48}"))) << password;
  EXPECT_EQ(db.Password(), password);
  EXPECT_EQ(db.Port(), 0);
  const std::string socket = state_ + "/run/kuv.sock";
  EXPECT_EQ(db.DSN(), "kuv:" + password + "@unix(" + socket + ")/kuv?parseTime=true&loc=UTC");

  {
    Supervised running(db);
    ASSERT_TRUE(AwaitPing(db)) << ReadFile(state_ + "/run/kuv-database.log");
    EXPECT_EQ(Mode(state_ + "/run/kuv-database.log"), 0600u);
    EXPECT_EQ(QueryInt(db.DSN(), "SELECT @@max_connections"), 32);
    EXPECT_EQ(QueryInt(db.DSN(), "SELECT @@max_allowed_packet"), 524288000);

    // Nobody gets in without the password: not root, not an anonymous
    // account, not `kuv` with another one.
    for (const std::string& dsn : {"root@unix(" + socket + ")/", "root:@unix(" + socket + ")/mysql",
                                   "somebody@unix(" + socket + ")/", "kuv:wrong@unix(" + socket + ")/kuv"}) {
      auto refused = PingAs(dsn);
      ASSERT_FALSE(refused) << dsn;
      EXPECT_TRUE(store::sqldb::HasErrorNumber(refused.error(), 1045) ||
                  store::sqldb::HasErrorNumber(refused.error(), 1698))
          << dsn << ": " << refused.error().Message();
    }
    EXPECT_TRUE(PingAs(db.DSN()));
    {
      auto stopped = running.Stop();
      EXPECT_TRUE(stopped) << stopped.error().Message();
    }
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 2s);
  EXPECT_FALSE(db.Ping(ctx)) << "stopped with its supervisor";
  cancel();

  // A second start finds the data folder complete and leaves it alone.
  WriteFile(state_ + "/database/keep-me", "x");
  DB again = Prepared();
  EXPECT_TRUE(fs::exists(state_ + "/database/keep-me"));
  EXPECT_EQ(again.Password(), password);
  Supervised running(again);
  EXPECT_TRUE(AwaitPing(again)) << ReadFile(state_ + "/run/kuv-database.log");
}

// A data folder is never thrown away for lacking the ready mark: a
// database copied back without its hidden files is taken over with its
// data, files that are no database are left alone with an error, and only
// a bootstrap of this package's own that never finished is started again.
TEST_F(LocalDB, ADataFolderThatHoldsDataIsNeverCleared) {
  DB db = Prepared();
  {
    Supervised running(db);
    ASSERT_TRUE(AwaitPing(db)) << ReadFile(state_ + "/run/kuv-database.log");
    auto conn = store::sqldb::DB::Open(db.DSN());
    ASSERT_TRUE(conn);
    const auto ctx = base::Context::Background();
    ASSERT_TRUE((*conn)->Exec(ctx, "CREATE TABLE kept (v INT)"));
    ASSERT_TRUE((*conn)->Exec(ctx, "INSERT INTO kept VALUES (42)"));
    (void)(*conn)->Close();
    {
      auto stopped = running.Stop();
      ASSERT_TRUE(stopped) << stopped.error().Message();
    }
  }

  // As a restore with `cp database/* ...` leaves it.
  fs::remove(state_ + "/database/.initialised");
  DB restored = Prepared();
  EXPECT_EQ(ReadFile(state_ + "/database/.initialised"), "1\n");
  {
    Supervised running(restored);
    ASSERT_TRUE(AwaitPing(restored)) << ReadFile(state_ + "/run/kuv-database.log");
    EXPECT_EQ(QueryInt(restored.DSN(), "SELECT v FROM kept"), 42);
  }

  const std::string other = MakeTempDir("kuv-localdb-other-");
  fs::create_directories(other + "/database");
  WriteFile(other + "/database/notes.txt", "mine");
  auto refused = Make({.StateDir = other}).Prepare(base::Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "localdb: " + other +
                                           "/database holds files but no database; move them away to start with a "
                                           "new database");
  EXPECT_EQ(ReadFile(other + "/database/notes.txt"), "mine");

  // What a bootstrap cut short leaves behind: its mark and some files.
  fs::remove(other + "/database/notes.txt");
  WriteFile(other + "/database/.bootstrapping", "1\n");
  WriteFile(other + "/database/aria_log_control", "partial");
  DB fresh = Make({.StateDir = other});
  auto prepared = fresh.Prepare(base::Context::Background());
  ASSERT_TRUE(prepared) << prepared.error().Message();
  EXPECT_EQ(ReadFile(other + "/database/.initialised"), "1\n");
  EXPECT_FALSE(fs::exists(other + "/database/.bootstrapping"));
  {
    Supervised running(fresh);
    EXPECT_TRUE(AwaitPing(fresh)) << ReadFile(other + "/run/kuv-database.log");
  }
  std::error_code ec;
  fs::remove_all(other, ec);
}

TEST_F(LocalDB, EndsTheServerOfAnEarlierRun) {
  DB db = Prepared();
  auto started = db.Child().Start(base::Context::Background());
  ASSERT_TRUE(started);
  std::unique_ptr<supervise::Process> earlier = std::move(*started);
  ASSERT_TRUE(AwaitPing(db)) << ReadFile(state_ + "/run/kuv-database.log");
  ASSERT_TRUE(fs::exists(state_ + "/run/kuv.pid"));
  const int pid = earlier->Ending().PID;

  DB next = Prepared();
  EXPECT_FALSE(supervise::Running(pid));
  EXPECT_FALSE(fs::exists(state_ + "/run/kuv.pid"));
  (void)earlier->Wait();
  Supervised running(next);
  EXPECT_TRUE(AwaitPing(next));
}

TEST_F(LocalDB, PidFileNamingAnotherProgramIsNotSignalled) {
  // A blank key file is filled with a fresh password.
  fs::create_directories(state_);
  WriteFile(state_ + "/database.key", "  \n");
  DB db = Prepared();
  EXPECT_TRUE(std::regex_match(db.Password(), std::regex("[0-9a-f]{48}")));
  EXPECT_EQ(ReadFile(state_ + "/database.key"), db.Password());

  // Another program, even one started with the server's very arguments,
  // and texts that name no process at all.
  const std::string pid_file = state_ + "/run/kuv.pid";
  supervise::Command cmd;
  cmd.Path = "/bin/sh";
  cmd.Args = {"-c", "sleep 1000; :", "--pid-file=" + pid_file};
  cmd.SignalGroup = true;  // its sleep goes with it
  auto other = supervise::Start(cmd);
  ASSERT_TRUE(other);
  for (const std::string& content : {std::to_string((*other)->Pid()), std::string("not a number"), std::string("")}) {
    WriteFile(pid_file, content + "\n");
    DB next = Prepared();
    EXPECT_TRUE(supervise::Running((*other)->Pid())) << content;
    EXPECT_FALSE(fs::exists(pid_file)) << content;
  }
  ASSERT_TRUE((*other)->Kill());
  (void)(*other)->Wait();
}

TEST_F(LocalDB, DeepStateFolderListensOnLoopbackTCP) {
  std::string deep = state_;
  while ((deep + "/run/kuv.sock").size() <= 100) deep += "/deeper-and-deeper";
  DB db = Prepared({.StateDir = deep});
  ASSERT_GT(db.Port(), 0);
  EXPECT_EQ(ReadFile(deep + "/database.port"), std::to_string(db.Port()));
  EXPECT_EQ(db.DSN(), fmt::format("kuv:{}@tcp(127.0.0.1:{})/kuv?parseTime=true&loc=UTC", db.Password(), db.Port()));

  // The socket moves to a folder of this user alone, named from the state
  // folder.
  std::string socket_dir;
  {
    Supervised running(db);
    ASSERT_TRUE(AwaitPing(db)) << ReadFile(deep + "/run/kuv-database.log");
    auto refused = PingAs(fmt::format("root@tcp(127.0.0.1:{})/", db.Port()));
    EXPECT_FALSE(refused);
    std::string log = ReadFile(deep + "/run/kuv-database.log");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, std::regex("socket: '([^']+)'"))) << log;
    std::string sock = m[1];
    EXPECT_TRUE(std::regex_match(sock, std::regex(".*/kuv-[0-9a-f]{12}/kuv\\.sock"))) << sock;
    EXPECT_EQ(Mode(fs::path(sock).parent_path().string()), 0700u);
    socket_dir = fs::path(sock).parent_path().string();
  }
  std::error_code ec;
  fs::remove_all(socket_dir, ec);
}

TEST_F(LocalDB, RememberedPortIsKeptUnlessTaken) {
  int remembered = 0;
  {
    DB first = Prepared({.TCP = true});
    remembered = first.Port();
    ASSERT_GT(remembered, 0);
    // The server binds it only once it has started: until then none the
    // system hands out by itself, and claimed for as long as the DB lives.
    EXPECT_LT(remembered, base::FirstEphemeralPort());
    EXPECT_FALSE(base::PortClaim::Take(remembered));
  }
  {
    // Free: used again, the file untouched.
    DB same = Prepared({.TCP = true});
    EXPECT_EQ(same.Port(), remembered);
  }

  // Taken by another program: replaced, and the new one remembered.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(remembered));
  // The closed connections of the servers before may still linger on the
  // port; another program may also have taken it meanwhile, which leaves it
  // taken all the same.
  const int one = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ASSERT_EQ(::listen(holder, 1), 0);
  } else {
    ASSERT_EQ(errno, EADDRINUSE);
  }
  DB moved = Prepared({.TCP = true});
  ::close(holder);
  EXPECT_NE(moved.Port(), remembered);
  EXPECT_EQ(ReadFile(state_ + "/database.port"), std::to_string(moved.Port()));
}

TEST_F(LocalDB, BootstrapFailuresLeaveNoDataFolder) {
  std::string broken = MakeBundle();
  const std::string sql_dir = broken + "/share/bootstrap";
  for (const auto& e : fs::directory_iterator(sql_dir)) fs::remove(e.path());

  DB empty = Make({.BundleDir = broken});
  auto none = empty.Prepare(base::Context::Background());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "localdb: no bootstrap SQL in " + sql_dir);

  WriteFile(sql_dir + "/10-bad.sql", "THIS IS NOT SQL;\n");
  DB bad = Make({.BundleDir = broken});
  auto failed = bad.Prepare(base::Context::Background());
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), StartsWith("localdb: bootstrap: exit status 1: "));
  EXPECT_THAT(failed.error().Message(), HasSubstr("ERROR"));
  EXPECT_FALSE(fs::exists(state_ + "/database"));
  std::error_code ec;
  fs::remove_all(broken, ec);

  // The server reads its temporary folder as a list split at colons: the
  // error names the file it could not make, not the "Aborting" after it.
  auto split = Make({.StateDir = state_ + "/a:b"}).Prepare(base::Context::Background());
  ASSERT_FALSE(split);
  EXPECT_THAT(split.error().Message(), HasSubstr("Can't create/write to file"));
  EXPECT_THAT(split.error().Message(), Not(HasSubstr("Aborting")));
}

}  // namespace
}  // namespace kuv::localdb
