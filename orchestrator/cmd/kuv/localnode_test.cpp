// The local inference node: which program runs, on which port, with what
// environment, and a launch of a stand-in node program under supervision.
#include "cmd/kuv/localnode.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "app/app.h"
#include "app/fleet.h"
#include "cmd/kuv/firstrun.h"
#include "cmd/kuv/test_util.h"
#include "crypto/keyring.h"
#include "migrations/migrations.h"
#include "store/modellibrary/modellibrary.h"
#include "store/sqlstore/sqlstore.h"
#include "supervise/process.h"
#include "testing/mysql.h"

namespace kuv::cmd::kuv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::LogCapture;
using testutil::ModeOf;
using testutil::ReadText;
using testutil::TempDir;
using testutil::WriteText;

// The body is plain shell text; the first line and mode 0755 added here are what let the
// supervisor run it as a program.
void Script(const std::string& path, const std::string& body) { WriteText(path, "#!/bin/sh\n" + body, 0755); }

// Waits until the file holds `needle` (or anything, when empty).
bool AwaitFile(const std::string& path, const std::string& needle = "", std::chrono::seconds limit = 15s) {
  // The steady clock keeps the limit right even if the system time is changed during the wait.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = ReadText(path);
    // Searching for an empty needle succeeds at position 0 even in empty text, so the emptiness
    // test is what keeps the wait going in that case.
    if (!text.empty() && text.find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  // A timeout is returned rather than reported here, so the caller's assertion can add its own log
  // output.
  return false;
}

// Besides cutting to the last n lines, the cases cover fewer lines than asked for and empty text,
// where no separator may appear.
TEST(LastLines, KeepsTheEndJoined) {
  struct Case {
    std::string text;
    size_t n;
    std::string want;
  } cases[] = {
      {"a\nb\nc\nd\n\n", 3, "b | c | d"},
      {"only", 3, "only"},
      {"a\nb", 3, "a | b"},
      {"", 3, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LastLines(c.text, c.n), c.want) << c.text;
}

// Each case builds a folder of its own with the programs it names and compares the choice and its
// reason. The cases "macOS, both" and "Linux, graphics only" have a check that would fail, so
// picking the graphics build there shows that its result did not count.
TEST(ChooseNode, PicksTheBuildThisComputerCanRun) {
  struct Case {
    std::string name, os;
    bool graphics, processor;
    std::string check;  // the graphics build's "check": its exit status and output
    std::string want_binary;
    bool accelerated;
    std::string reason;
    bool checked;
  } cases[] = {
      {"macOS, both", "darwin", true, true, "exit 1", "kuv-inference", true, "running on the graphics processor",
       false},
      {"macOS, processor only", "darwin", false, true, "", "kuv-inference-cpu", false, "running on the processor",
       false},
      {"Linux, no graphics build", "linux", false, true, "", "kuv-inference-cpu", false,
       "this installation has no graphics build", false},
      {"Linux, check fails", "linux", true, true, "printf 'a\\nb\\nc\\nd\\n'; exit 3", "kuv-inference-cpu", false,
       "no usable NVIDIA driver was found, so models run on the processor", true},
      {"Linux, check passes", "linux", true, true, "exit 0", "kuv-inference", true, "running on the graphics processor",
       true},
      {"Linux, graphics only", "linux", true, false, "exit 1", "kuv-inference", true,
       "running on the graphics processor", false},
      {"Windows names", "windows", true, true, "exit 0", "kuv-inference.exe", true, "running on the graphics processor",
       true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    LogCapture logs;
    // This mirrors the suffix rule of ChooseNode. The programs are still shell scripts, so the
    // Windows case tests the names only.
    const std::string suffix = c.os == "windows" ? ".exe" : "";
    if (c.graphics)
      Script(dir / ("kuv-inference" + suffix), "echo ran > \"$(dirname \"$0\")/checked\"\n" + c.check + "\n");
    if (c.processor) Script(dir / ("kuv-inference-cpu" + suffix), "exit 0\n");
    // The os argument comes from the case, which lets one machine go through the branches of the
    // other systems.
    auto choice = ChooseNode(base::Context::Background(), dir.Path(), c.os, logs.Log());
    ASSERT_TRUE(choice.has_value()) << c.name << ": " << choice.error().Message();
    EXPECT_EQ(choice->Path, dir / c.want_binary) << c.name;
    EXPECT_EQ(choice->Accelerated, c.accelerated) << c.name;
    EXPECT_EQ(choice->Reason, c.reason) << c.name;
    // The graphics script leaves the file "checked" beside itself when it runs, so this tells a
    // check that passed from one that was skipped.
    EXPECT_EQ(fs::exists(dir / "checked"), c.checked) << c.name;
    if (c.name == "Linux, check fails") {
      // The script prints four lines and the log keeps the last three, so "a" is missing.
      EXPECT_TRUE(logs.Has(R"("output":"b | c | d")")) << logs.Text();
      EXPECT_TRUE(logs.Has("the graphics build did not run on this machine"));
    }
  }

  TempDir empty;
  fs::create_directories(empty / "kuv-inference");  // a folder is no program
  LogCapture logs;
  // With the folder not counted as a program, neither build is present, and the call fails before
  // it looks at the operating system.
  auto none = ChooseNode(base::Context::Background(), empty.Path(), "linux", logs.Log());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "no inference node was installed in " + empty.Path());
}

// Follows one state folder through its life: a first port is chosen and recorded, the same port is
// reused once it is free, and then recorded values that cannot be used are replaced one after
// another.
TEST(NodeAddress, KeepsAFreePortAndReplacesAnyOther) {
  TempDir dir;
  auto first = NodeAddress(dir.Path());
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ASSERT_TRUE(first->Address.starts_with("127.0.0.1:"));
  const std::string port = first->Address.substr(10);
  EXPECT_EQ(ReadText(dir / "inference.port"), port);
  EXPECT_EQ(ModeOf(dir / "inference.port"), 0600u);
  // The node binds it only once started: until then no port the system
  // hands out by itself, and claimed.
  EXPECT_LT(std::stoi(port), base::FirstEphemeralPort());
  EXPECT_EQ(first->Held.Port(), std::stoi(port));
  EXPECT_FALSE(base::PortClaim::Take(std::stoi(port))) << "the port is not claimed";
  // Without the release the next call would find the port still claimed and choose another, and
  // the reuse below could not be tested.
  first->Held.Release();

  // The space and the newline are there on purpose: they have to be trimmed before parsing, and
  // finding them again below shows that the reuse path did not write the file.
  WriteText(dir / "inference.port", " " + port + "\n", 0600);
  auto again = NodeAddress(dir.Path());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Address, first->Address);
  EXPECT_EQ(ReadText(dir / "inference.port"), " " + port + "\n") << "a port still free is not rewritten";

  // A port somebody else listens on.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind lets the system choose a free one; getsockname then tells which it
  // was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string taken = std::to_string(ntohs(addr.sin_port));
  // Checks the premise of the `taken` case below: a port with a listener on it is refused.
  EXPECT_FALSE(base::ClaimPortIfFree(ntohs(addr.sin_port)));

  // The last one: a port whose claim another start still holds (`again`).
  for (const std::string& stale : {std::string("0"), std::string("text"), taken, std::string("70000"), port}) {
    // The values fail at different points: "text" does not parse, "0" is not positive, and 70000,
    // the listener's port and the claimed port are numbers that ClaimPortIfFree has to refuse.
    WriteText(dir / "inference.port", stale, 0600);
    auto fresh = NodeAddress(dir.Path());
    ASSERT_TRUE(fresh.has_value());
    EXPECT_NE(fresh->Address.substr(10), stale);
    // The replacement has to be recorded too, or the next start would read the stale value again.
    EXPECT_EQ(ReadText(dir / "inference.port"), fresh->Address.substr(10)) << stale;
  }
  ::close(fd);
}

TEST(NodeEnvironment, LaterEntriesWinAndTheServersSecretsStayBehind) {
  // KUV_URL is in both lists: the old entry goes, and the new one stands where extra was appended,
  // after B=2.
  EXPECT_EQ(MergeEnvironment({"A=1", "B=2", "KUV_URL=old"}, {"KUV_URL=new", "C=3"}),
            (std::vector<std::string>{"A=1", "B=2", "KUV_URL=new", "C=3"}));
  ::setenv("KUV_ENCRYPTION_KEYS", "1:secret", 1);
  ::setenv("KUV_NODE_EXTRA", "kept", 1);
  // The result holds copies of the entries, so both variables can be unset before the checks.
  auto env = NodeBaseEnvironment();
  ::unsetenv("KUV_ENCRYPTION_KEYS");
  ::unsetenv("KUV_NODE_EXTRA");
  // A count of exactly one shows that an ordinary variable passes through and is not doubled.
  EXPECT_EQ(std::count(env.begin(), env.end(), "KUV_NODE_EXTRA=kept"), 1);
  for (const auto& e : env) EXPECT_FALSE(e.starts_with("KUV_ENCRYPTION_KEYS=")) << e;
}

// Gives each test a seeded store, a personal configuration with folders of its own, and an App
// built on both. The node folder starts without programs, so a test that wants a node has to put
// one there before launching.
class LocalNodeTest : public testutil::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Returning from the base SetUp does not mean that it succeeded, and the steps below need its
    // store.
    if (SetUpEnded()) return;
    // The node's log is opened under run, a folder that LaunchLocalNode does not create itself.
    fs::create_directories(state / "run");
    cfg.PersonalStateDir = state.Path();
    // Only the parent of this path matters to these tests: it is where the node programs are
    // looked for.
    cfg.PersonalBundleDir = node / "mariadb";
    cfg.HTTPAddr = "127.0.0.1:8123";
    cfg.EncryptionKeys = "1:" + std::string(64, 'f');
    cfg.UploadDir = state / "uploads";
    cfg.SessionSecret = std::string(32, 's');
    LogCapture quiet;
    // Seeding has to come before a launch, which looks the owner up by kOwnerEmail and fails
    // without one.
    ASSERT_TRUE(SeedFirstRun(ctx, cfg, *st, quiet.Log()).has_value()) << quiet.Text();
    auto built = app::App::New(cfg, *st, logging::Logger());
    ASSERT_TRUE(built.has_value());
    core = std::move(*built);
  }
  void TearDown() override {
    // The App was built on the store, so it has to go before the base class takes the store down.
    core.reset();
    StoreTest::TearDown();
  }

  // A node program that records its environment and process id, says so in
  // its log, and waits to be stopped.
  void StandIn() {
    // $$ is the shell's process id, so each start writes an environment file of its own. The exec
    // keeps that id for sleep, which makes the number in "pids" the process that the supervisor
    // started and that a test can kill. The environment is written before the id, so it is
    // complete once the id shows up.
    Script(node / "kuv-inference-cpu", "env > \"" + (state / "env") +
                                           ".$$\"\n"
                                           "echo $$ >> \"" +
                                           (state / "pids") +
                                           "\"\n"
                                           "echo \"node started with $1\"\n"
                                           "exec sleep 600\n");
  }

  std::map<std::string, std::string> EnvOf(int pid) {
    std::map<std::string, std::string> env;
    std::istringstream in(ReadText(state / ("env." + std::to_string(pid))));
    for (std::string line; std::getline(in, line);) {
      // Only the first '=' splits, so a value that contains one stays whole. A line without '=' is
      // skipped.
      auto eq = line.find('=');
      if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return env;
  }

  std::vector<int> Pids() {
    // Each start appends its id, so the order is the order of starts: index 0 is the first node
    // and index 1 its replacement.
    std::vector<int> pids;
    std::istringstream in(ReadText(state / "pids"));
    for (int pid; in >> pid;) pids.push_back(pid);
    return pids;
  }

  // The state folder takes what the server and the node write; the node folder holds the programs.
  TempDir state, node;
  config::Config cfg;
  std::unique_ptr<app::App> core;
};

TEST_F(LocalNodeTest, RunsTheNodeWithItsAddressTokenAndModelsAndRestartsIt) {
  StandIn();
  // A credential this server cannot open: the node starts without it.
  auto other = crypto::ParseKeyring("9:" + std::string(64, '9'), "9").value();
  // The credential is sealed under key id 9, while the fixture's configuration has only key 1.
  ASSERT_TRUE(store::modellibrary::Of(*st).Set(ctx, other.Seal("hub").value(), 0).has_value());
  ::setenv("KUV_SESSION_SECRET", "must not reach the node", 1);

  LogCapture logs;
  // A context of its own for the launch can be cancelled below while ctx goes on serving the store
  // calls.
  auto [root, cancel_root] = base::WithCancel(ctx);
  auto stop = LaunchLocalNode(root, core->Store.Users(), *core->Fleet, cfg, logs.Log());
  ASSERT_TRUE(stop.has_value()) << stop.error().Message();
  // The wait has to come before the variable is unset: the environment is read when the node
  // starts, so unsetting it earlier could make the check for a leaked secret pass without proving
  // anything.
  ASSERT_TRUE(AwaitFile(state / "pids")) << logs.Text();
  ::unsetenv("KUV_SESSION_SECRET");
  const int first = Pids().at(0);
  ASSERT_TRUE(AwaitFile(state / ("env." + std::to_string(first)), "KUV_JOIN_TOKEN"));

  auto env = EnvOf(first);
  const std::string port = ReadText(state / "inference.port");
  EXPECT_EQ(env["KUV_NODE_ADDR"], "127.0.0.1:" + port);
  EXPECT_EQ(env["KUV_NODE_ADVERTISE"], "127.0.0.1:" + port);
  EXPECT_EQ(env["KUV_NODE_DATA"], state / "models");
  EXPECT_EQ(env["KUV_NODE_NAME"], "This computer");
  EXPECT_EQ(env["KUV_URL"], "http://127.0.0.1:8123");
  // The credential could not be opened, so the variable has to be absent rather than empty.
  EXPECT_EQ(env.count("KUV_NODE_HUB_TOKEN"), 0u);
  EXPECT_EQ(env.count("KUV_SESSION_SECRET"), 0u);
  EXPECT_EQ(ModeOf(state / "models"), 0700u);
  auto live = st->NodeJoin().Live(ctx, std::chrono::system_clock::now()).value();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].UserID, st->Users().GetByEmail(ctx, kOwnerEmail).value().ID);
  // The store keeps the token sealed, so it is opened with the server's keyring before it is
  // compared with the one the node received.
  EXPECT_EQ(core->Keyring.Open(live[0].Sealed).value(), env["KUV_JOIN_TOKEN"]);
  // StandIn writes only the processor build, so the choice is made without a check.
  EXPECT_TRUE(logs.Has(R"("accelerated":false,"binary":"kuv-inference-cpu")")) << logs.Text();
  EXPECT_TRUE(logs.Has("this installation has no graphics build"));

  // The root context ending does not stop the node; its end does restart it.
  cancel_root();
  // SIGKILL cannot be caught, so the node ends without the supervisor having asked for it, which
  // is the case that has to lead to a restart.
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (Pids().size() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(Pids().size(), 2u) << logs.Text();
  const int second = Pids()[1];
  ASSERT_TRUE(AwaitFile(state / ("env." + std::to_string(second)), "KUV_JOIN_TOKEN"));
  // The token and the address are put together once, outside the Start callback, so a restarted
  // node gets the same values.
  EXPECT_EQ(EnvOf(second)["KUV_JOIN_TOKEN"], env["KUV_JOIN_TOKEN"]) << "one token per launch of the server";
  EXPECT_EQ(EnvOf(second)["KUV_NODE_ADDR"], env["KUV_NODE_ADDR"]);
  // Two lines show that each start was given "serve" as its argument and that the restart added to
  // the log instead of emptying it.
  ASSERT_TRUE(AwaitFile(state / "run/inference.log", "node started with serve\nnode started with serve\n"))
      << ReadText(state / "run/inference.log");
  EXPECT_EQ(ModeOf(state / "run/inference.log"), 0600u);
  EXPECT_TRUE(logs.Has("the model library credential could not be read"));

  (*stop)();
  // The process has to be gone by the time the stop function returns, not some time later.
  EXPECT_FALSE(supervise::Running(second)) << "stopped with the stop function";
  EXPECT_FALSE(logs.Has("the inference node did not stop cleanly")) << logs.Text();
}

TEST_F(LocalNodeTest, HandsTheNodeTheModelLibraryCredential) {
  StandIn();
  // This time the credential is sealed with the server's own keyring, so it can be opened and has
  // to reach the node in plain form.
  ASSERT_TRUE(store::modellibrary::Of(*st).Set(ctx, core->Keyring.Seal("hub-credential").value(), 0).has_value());
  LogCapture logs;
  auto stop = LaunchLocalNode(ctx, core->Store.Users(), *core->Fleet, cfg, logs.Log());
  ASSERT_TRUE(stop.has_value()) << stop.error().Message();
  ASSERT_TRUE(AwaitFile(state / "pids"));
  const int pid = Pids().at(0);
  ASSERT_TRUE(AwaitFile(state / ("env." + std::to_string(pid)), "KUV_JOIN_TOKEN"));
  EXPECT_EQ(EnvOf(pid)["KUV_NODE_HUB_TOKEN"], "hub-credential");
  (*stop)();
}

TEST_F(LocalNodeTest, WithoutANodeProgramLocalModelsAreSimplyUnavailable) {
  LogCapture logs;
  auto stop = StartLocalNode(ctx, core->Store.Users(), *core->Fleet, cfg, logs.Log());
  // The function returned after a failed launch has to be callable like a real one.
  stop();
  EXPECT_TRUE(logs.Has(R"("message":"local models are not available on this computer")")) << logs.Text();
  // The warning has to carry the cause, here the message from ChooseNode with the folder it
  // searched.
  EXPECT_TRUE(logs.Has("no inference node was installed in " + node.Path())) << logs.Text();
}

TEST_F(LocalNodeTest, ANodeThatCannotStartIsReportedWhenStopped) {
  // ChooseNode only asks whether the file is there, so it accepts this one although it cannot be
  // run. The launch therefore succeeds, and the error arises in the Start callback.
  WriteText(node / "kuv-inference-cpu", "not a program", 0644);
  LogCapture logs;
  auto stop = StartLocalNode(ctx, core->Store.Users(), *core->Fleet, cfg, logs.Log());
  stop();
  EXPECT_FALSE(logs.Has("local models are not available on this computer")) << logs.Text();
  // The start error reaches the log through the supervisor's result, which the stop function
  // reports because it is not a cancellation.
  EXPECT_TRUE(logs.Has(R"("message":"the inference node did not stop cleanly")")) << logs.Text();
  EXPECT_TRUE(logs.Has("start the inference node: ")) << logs.Text();
}

}  // namespace
}  // namespace kuv::cmd::kuv
