/*
 * Checks the rules shared by the engines without running any database: names, passwords, the key
 * file and the supervision of a server process. The first two tests run tables of cases through
 * the check functions, and the key test works in a fresh folder under /tmp. The supervision tests
 * put a shell's `sleep` where an engine's server would be: Sleeper supplies the prepare and child
 * callbacks and counts their runs, while each test brings its own `ready`. Counters and process
 * ids then tell a new start from a reused server.
 */
#include "dbserver/dbserver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "dbserver/testfiles.h"
#include "supervise/process.h"

namespace kuv::dbserver {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

using testfiles::Mode;
using testfiles::ReadFile;

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/dbserver-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// The longest accepted name has 48 characters after the prefix, one letter and 47 more; one
// further is refused.
TEST(Names, TheRuleOfDatabaseAndAccountNames) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"app_a", true},
      {"app_" + std::string(48, 'b'), true},  // 52 characters
      {"app_n0tes_2", true},
      {"app_", false},
      {"app_1notes", false},
      {"app_Notes", false},
      {"app_no-tes", false},
      {"app_" + std::string(49, 'b'), false},  // 53 characters
      {"App_notes", false},
      {"app_notes\n", false},
      {"app_a`; DROP DATABASE kuv", false},
      {"", false},
  };
  for (const Case& c : cases) {
    auto r = CheckName(c.name);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!c.ok && !r) {
      EXPECT_THAT(r.error().Message(), HasSubstr(" is not a name this makes")) << c.name;
    }
  }
  EXPECT_EQ(CheckName("app_").error().Message(), "dbserver: \"app_\" is not a name this makes");
}

// Both ends of the length range are tried beside the lengths just outside, 31 and 129; the other
// refused cases have 32 characters, with a capital, a g or a quote among them.
TEST(Passwords, TheRuleOfPasswordsAndNewOnes) {
  struct Case {
    std::string password;
    bool ok;
  } cases[] = {
      {std::string(32, 'a'), true},        {std::string(128, 'f'), true}, {std::string(31, 'a'), false},
      {std::string(129, 'a'), false},      {std::string(32, 'A'), false}, {std::string(31, 'a') + "g", false},
      {std::string(31, 'a') + "'", false},
  };
  for (const Case& c : cases) {
    auto r = CheckPassword(c.password);
    EXPECT_EQ(r.has_value(), c.ok) << c.password;
    if (!r) {
      EXPECT_EQ(r.error().Message(), "dbserver: a password is generated hex");
    }
  }
  auto a = NewPassword(), b = NewPassword();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 48u);
  EXPECT_TRUE(CheckPassword(*a));
  EXPECT_NE(*a, *b);
}

TEST(KeyFile, KeptMadeOnWhiteSpaceAndWrittenPrivately) {
  TempDir dir;
  std::string path = dir.path + "/keys/admin.key";
  auto made = KeyIn(path);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_FALSE(made->WriteError);
  EXPECT_EQ(made->Value.size(), 48u);
  EXPECT_EQ(ReadFile(path), made->Value);  // no newline
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(dir.path + "/keys"), 0700u);

  auto again = KeyIn(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Value, made->Value);

  // A key found in the file is trimmed and is not held to the hex rule.
  std::ofstream(path, std::ios::trunc) << "  sesame\n";
  EXPECT_EQ(KeyIn(path)->Value, "sesame");

  std::ofstream(path, std::ios::trunc) << " \n\t ";
  auto fresh = KeyIn(path);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->Value.size(), 48u);
  EXPECT_EQ(ReadFile(path), fresh->Value);

  // A key file that cannot be read is not replaced by a new key.
  fs::create_directory(dir.path + "/folder.key");
  EXPECT_FALSE(KeyIn(dir.path + "/folder.key"));

  // A link planted where the key belongs is neither read nor written
  // through: the file it names keeps what it held.
  std::ofstream(dir.path + "/other") << "not a key";
  fs::create_symlink(dir.path + "/other", dir.path + "/keys/planted.key");
  EXPECT_FALSE(KeyIn(dir.path + "/keys/planted.key"));
  fs::create_symlink(dir.path + "/missing", dir.path + "/keys/dangling.key");
  auto through = KeyIn(dir.path + "/keys/dangling.key");
  // Two outcomes pass: a refusal, or a key that comes back with WriteError set.
  EXPECT_FALSE(through && !through->WriteError) << "a dangling link was written through";
  EXPECT_EQ(ReadFile(dir.path + "/other"), "not a key");
  EXPECT_FALSE(fs::exists(dir.path + "/missing"));
}

// A server stand-in: `sleep`, ready once started, counting its starts.
// While `dead` exists a started one exits at once.
struct Sleeper {
  TempDir dir;
  // Atomic, since a test's thread may read the counters while Ensure is still starting the child.
  std::atomic<int> starts{0};
  std::atomic<int> prepares{0};
  std::atomic<int> last_pid{0};
  std::string Dead() const { return dir.path + "/dead"; }

  supervise::Child Child() {
    supervise::Child c;
    c.Name = "sleeper";
    c.Shutdown = 2s;
    c.Start = [this](const base::Context&) -> base::Result<std::unique_ptr<supervise::Process>> {
      supervise::Command cmd;
      cmd.Path = "/bin/sh";
      // If the dead file exists, `test` succeeds and the shell ends at once. Otherwise `exec`
      // turns the shell into the sleep, so the pid noted below is the sleep's own.
      cmd.Args = {"-c", "test -e '" + Dead() + "' || exec sleep 600"};
      auto p = supervise::Start(cmd);
      if (!p) return base::Fail(p.error());
      ++starts;
      last_pid = (*p)->Pid();
      return std::unique_ptr<supervise::Process>(std::move(*p));
    };
    return c;
  }
  base::Result<> Prepare(const base::Context&) {
    ++prepares;
    return {};
  }
};

TEST(Supervision, StartsOnceAndAgainAfterTheSupervisorGaveUp) {
  Sleeper s;
  Supervised sup(logging::Logger(), "Sleeper");
  auto prepare = [&](const base::Context& c) { return s.Prepare(c); };
  auto child = [&] { return s.Child(); };
  auto ready = [&](const base::Context&) -> base::Result<> {
    if (s.last_pid == 0 || !supervise::Running(s.last_pid)) return base::Fail("not yet");
    return {};
  };
  auto ctx = base::Context::Background();
  ASSERT_TRUE(sup.Ensure(ctx, prepare, child, ready));
  // The supervisor still runs, so neither `prepare` nor `child` is called again.
  ASSERT_TRUE(sup.Ensure(ctx, prepare, child, ready));
  EXPECT_EQ(s.starts, 1);
  EXPECT_EQ(s.prepares, 1);
  int first = s.last_pid;
  EXPECT_TRUE(supervise::Running(first));

  // Every restart now exits at once: the supervisor gives up after five.
  std::ofstream(s.Dead()) << "";
  ASSERT_TRUE(supervise::EndByID(first));
  // The first start and five restarts make 6; the loop waits at most 200 x 50 ms = 10 s for them.
  for (int i = 0; i < 200 && s.starts < 6; ++i) std::this_thread::sleep_for(50ms);
  // Leaves the supervisor time to notice the last exit and give up before Ensure is called again.
  std::this_thread::sleep_for(500ms);
  int gave_up_after = s.starts;
  EXPECT_GE(gave_up_after, 6);

  fs::remove(s.Dead());
  ASSERT_TRUE(sup.Ensure(ctx, prepare, child, ready));
  EXPECT_EQ(s.prepares, 2);
  // Counted from what was seen above, so exactly one new start is required whatever that number
  // was.
  EXPECT_EQ(s.starts, gave_up_after + 1);
  int second = s.last_pid;
  EXPECT_TRUE(supervise::Running(second));

  sup.Halt();
  // No waiting loop is needed, because Halt returns after the supervisor has ended.
  EXPECT_FALSE(supervise::Running(second));
  ASSERT_TRUE(sup.Ensure(ctx, prepare, child, ready));
  EXPECT_EQ(s.starts, gave_up_after + 2);
}

TEST(Supervision, CallerGivingUpStopsWhatWasStarted) {
  Sleeper s;
  Supervised sup(logging::Logger(), "Sleeper");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancels 300 ms after the first start is seen, while Ensure is still asking a `ready` that
  // refuses every time.
  std::thread giver([&, c = cancel] {
    for (int i = 0; i < 200 && s.starts == 0; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);
    c();
  });
  auto r = sup.Ensure(
      ctx, [&](const base::Context& c) { return s.Prepare(c); }, [&] { return s.Child(); },
      [](const base::Context&) -> base::Result<> { return base::Fail("connection refused"); });
  giver.join();
  ASSERT_FALSE(r);
  // The caller's cancellation has to be reported, not the last refusal of `ready`.
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().Message();
  EXPECT_EQ(s.starts, 1);
  EXPECT_FALSE(supervise::Running(s.last_pid));
}

TEST(Supervision, AFailedPreparationAndAServerThatEndsBeforeAnswering) {
  Sleeper s;
  Supervised sup(logging::Logger(), "Sleeper");
  auto ctx = base::Context::Background();
  auto r = sup.Ensure(
      ctx, [](const base::Context&) -> base::Result<> { return base::Fail("no data folder"); },
      [&] { return s.Child(); }, [](const base::Context&) -> base::Result<> { return {}; });
  ASSERT_FALSE(r);
  // The failure of `prepare` comes back unchanged, and no child is started after it.
  EXPECT_EQ(r.error().Message(), "no data folder");
  EXPECT_EQ(s.starts, 0);

  // The context has no deadline and `ready` keeps failing, so Ensure can end here just because the
  // supervisor gives up on a child that exits each time.
  std::ofstream(s.Dead()) << "";
  r = sup.Ensure(
      ctx, [&](const base::Context& c) { return s.Prepare(c); }, [&] { return s.Child(); },
      [](const base::Context&) -> base::Result<> { return base::Fail("connection refused"); });
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("the Sleeper for apps could not be started: "));
}

}  // namespace
}  // namespace kuv::dbserver
