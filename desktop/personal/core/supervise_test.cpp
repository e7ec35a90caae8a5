/*
 * Checks the gateway supervisor with real child processes, loopback listeners and temporary
 * folders. The test process often plays the gateway or another instance itself: its own pid goes
 * into a record or a lock, and its own executable is compared with the expected program. Full runs
 * go through SupervisorRun, which collects what SuperviseGateway reports, under the short limits
 * of Short. The checks after a run look at those reports and at what is left on disk.
 */
#include "personal/core/supervise.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "personal/core/places.h"
#include "personal/core/testlistener.h"
#include "testing/tempdir.h"

namespace kuv::personal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

constexpr const char* kHealthy = "HTTP/1.1 200 OK\r\n\r\n{\"status\":\"ok\"}";

// Gives the permission bits alone, without the file type. The struct starts zeroed, so a path that
// cannot be read gives 0 and fails the comparison with 0700 or 0600.
unsigned SuperviseMode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Sets the access and modification times to the nanosecond. The time is split into whole seconds
// and the rest because timespec keeps them apart; the case of 180 s and 1 ns would be lost if only
// seconds were written.
void SetModified(const fs::path& p, std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = secs.count();
  ts[0].tv_nsec = ts[1].tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

// A process id that answered once and is gone now.
uint32_t GonePid() {
  // The child ends at once and is reaped here. Without the waitpid it would stay a zombie, whose
  // pid still answers a signal probe and would look alive.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return static_cast<uint32_t>(child);
}

TEST(StartLockTest, StaleWhenItsOwnerIsGoneOrItIsOlderThan180Seconds) {
  TempDir dir;
  const fs::path lock = dir / "starting.lock";
  const auto now = std::chrono::system_clock::now();
  struct Case {
    std::optional<std::string> pid;
    std::chrono::system_clock::duration age;
    bool stale;
    const char* why;
  };
  const std::string live = fmt::format("{}", ::getpid());
  // Each age is counted back from one fixed now, so the limits can be hit exactly: 180 s is fresh
  // and 1 ns more is stale. A negative age puts the folder in the future; 1 s lies within the 2 s
  // of kLockClockSlack and 5 s does not.
  const Case cases[] = {
      {live, 0s, false, "fresh, live owner"},
      {live, 180s, false, "exactly 180 s is still fresh"},
      {live, 180s + 1ns, true, "any fraction past 180 s"},
      {fmt::format(" +{}\n", ::getpid()), 10s, false, "a '+' and blanks around the pid"},
      {fmt::format("{}", GonePid()), 0s, true, "a pid that no longer answers, whatever its age"},
      {std::nullopt, 10s, false, "no pid file: the age decides"},
      {"garbage", 181s, true, "no number: the age decides"},
      {live, -5s, true, "modified in the future"},
      {live, -1s, false, "made by a racer just after this one read the clock"},
  };
  for (const auto& c : cases) {
    fs::remove_all(lock);
    fs::create_directory(lock);
    if (c.pid) std::ofstream(lock / "pid") << *c.pid;
    // Set last: creating the pid file changes the folder's modification time, which would wipe out
    // the age of the case.
    SetModified(lock, now - c.age);
    EXPECT_EQ(LockIsStale(lock, now), c.stale) << c.why;
  }
  fs::remove_all(lock);
  EXPECT_TRUE(LockIsStale(lock, now)) << "a lock whose time cannot be read";
}

TEST(StartLockTest, TakenOnceAndTakenOverWhenStale) {
  TempDir dir;
  // Taking the lock creates the folder alone; the pid file is written by whoever took it, which
  // the test does itself.
  EXPECT_EQ(TakeStartLock(dir.Path(), std::chrono::system_clock::now()), LockState::kTaken);
  EXPECT_EQ(SuperviseMode(dir / "starting.lock"), 0700u);
  std::ofstream(dir / "starting.lock/pid") << ::getpid();
  EXPECT_EQ(TakeStartLock(dir.Path(), std::chrono::system_clock::now()), LockState::kHeldElsewhere)
      << "a live holder keeps it";
  // The folder is only moments old, so the takeover rests on the pid that no longer answers and
  // not on the age.
  std::ofstream(dir / "starting.lock/pid", std::ios::trunc) << GonePid();
  EXPECT_EQ(TakeStartLock(dir.Path(), std::chrono::system_clock::now()), LockState::kTaken)
      << "a gone holder's lock is taken over";
  EXPECT_FALSE(fs::exists(dir / "starting.lock/pid")) << "the stale lock went with everything in it";
  ReleaseStartLock(dir.Path());
  EXPECT_FALSE(fs::exists(dir / "starting.lock"));
}

TEST(StartLockTest, OfManyRacingInstancesExactlyOneTakesIt) {
  TempDir dir;
  std::atomic<int> taken{0};
  std::vector<std::thread> racers;
  // The winner writes the live pid of this process, so later racers find a held lock. Before that
  // write the folder has no pid and its age decides; a racer that read its clock before the folder
  // was made sees it slightly in the future, which kLockClockSlack allows for. Were either taken
  // as stale, a second racer could win too.
  for (int i = 0; i < 8; ++i) {
    racers.emplace_back([&] {
      if (TakeStartLock(dir.Path(), std::chrono::system_clock::now()) == LockState::kTaken) {
        std::ofstream(dir / "starting.lock/pid") << ::getpid();
        ++taken;
      }
    });
  }
  for (auto& t : racers) t.join();
  EXPECT_EQ(taken.load(), 1);
}

TEST(AdoptionTest, OnlyThisBundlesProgramOnAHealthyPort) {
  TestListener healthy(kHealthy);
  TestListener failing(std::string("HTTP/1.1 503 Service Unavailable\r\n\r\n{\"status\":\"down\"}"));
  // The running test binary serves as the bundle's program: its resolved path and its own pid make
  // a record that passes the check of the process.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const auto me = static_cast<uint32_t>(::getpid());
  struct Case {
    std::optional<GatewayRecord> record;
    fs::path program;
    bool adopted;
    const char* why;
  };
  const Case cases[] = {
      {GatewayRecord{healthy.Port(), me}, self, true, "this bundle's program, healthy"},
      {GatewayRecord{healthy.Port(), me}, "/bin/sh", false, "a healthy listener that is some other program"},
      {GatewayRecord{failing.Port(), me}, self, false, "this bundle's program answering 503"},
      {GatewayRecord{healthy.Port(), GonePid()}, self, false, "a recorded process that is gone"},
      {std::nullopt, self, false, "no record"},
  };
  for (const auto& c : cases) EXPECT_EQ(Adoptable(c.record, c.program), c.adopted) << c.why;
}

TEST(PortTest, SkipsPortsSomethingAnswersOn) {
  TestListener busy(std::string{});
  auto port = ChoosePort(busy.Port(), busy.Port());
  EXPECT_FALSE(port.has_value()) << "a port that answers a connect is skipped";
  // The next free port above a busy one is taken.
  auto free_port = ChoosePort(static_cast<uint16_t>(busy.Port() + 1), static_cast<uint16_t>(busy.Port() + 20));
  ASSERT_TRUE(free_port.has_value());
  EXPECT_GT(*free_port, busy.Port());
}

TEST(PortTest, KuvHttpAddrNamesOneLoopbackPort) {
  const std::string refused =
      "; this application listens on this computer alone: name a port as 127.0.0.1:8080 or :8080";
  struct Case {
    const char* value;
    std::expected<std::optional<uint16_t>, std::string> want;
  };
  // Blanks around the address are dropped, and the port must be digits alone from 1 to 65535:
  // 65536 is one too many for 16 bits, 80x has a letter after its digits and 9123 lacks the colon.
  // An unset value is no error but an absent port.
  const Case cases[] = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"127.0.0.1:9123", 9123},
      {"localhost:9124", 9124},
      {":9125", 9125},
      {" 127.0.0.1:9126\n", 9126},
      {"0.0.0.0:9123", std::unexpected("KUV_HTTP_ADDR names \"0.0.0.0:9123\"" + refused)},
      {"192.168.1.5:9123", std::unexpected("KUV_HTTP_ADDR names \"192.168.1.5:9123\"" + refused)},
      {"9123", std::unexpected("KUV_HTTP_ADDR names \"9123\"" + refused)},
      {"127.0.0.1:", std::unexpected("KUV_HTTP_ADDR names \"127.0.0.1:\"" + refused)},
      {"127.0.0.1:0", std::unexpected("KUV_HTTP_ADDR names \"127.0.0.1:0\"" + refused)},
      {"127.0.0.1:65536", std::unexpected("KUV_HTTP_ADDR names \"127.0.0.1:65536\"" + refused)},
      {"127.0.0.1:80x", std::unexpected("KUV_HTTP_ADDR names \"127.0.0.1:80x\"" + refused)},
      {"127.0.0.1:-1", std::unexpected("KUV_HTTP_ADDR names \"127.0.0.1:-1\"" + refused)},
  };
  for (const auto& c : cases) EXPECT_EQ(NamedPort(c.value), c.want) << (c.value ? c.value : "unset");
}

// A supervisor run with a short readiness limit, its reports collected.
struct SupervisorRun {
  std::mutex mu;
  std::vector<Progress> progress;
  std::vector<std::string> failures;
  std::vector<uint16_t> ready;

  // SuperviseGateway returns only when it has finished, so the tests read the lists afterwards
  // without taking the mutex.
  void Go(const fs::path& data, const fs::path& resources, SuperviseLimits limits) {
    SupervisorView view{[&](const Progress& p) {
                          std::lock_guard l(mu);
                          progress.push_back(p);
                        },
                        [&](const std::string& f) {
                          std::lock_guard l(mu);
                          failures.push_back(f);
                        },
                        [&](uint16_t port) {
                          std::lock_guard l(mu);
                          ready.push_back(port);
                        }};
    SuperviseGateway(data, resources, view, limits);
  }
};

SuperviseLimits Short() {
  SuperviseLimits l;
  l.ready = 1500ms;
  l.poll = 50ms;
  // High ports, away from the range the real program and other tests use.
  l.first_port = 47180;
  l.last_port = 47219;
  return l;
}

TEST(SuperviseTest, AForeignHealthyListenerOnTheRecordedPortIsNotAdopted) {
  TempDir home;
  const fs::path data = home / "data";
  const fs::path resources = home / "resources";
  fs::create_directories(resources);
  // A "kuv" that writes its environment to the log and ends: it never
  // becomes healthy, so the run ends in the time-out.
  std::ofstream(resources / "kuv") << "#!/bin/sh\necho \"args $*\"; env | grep ^KUV_ | sort\n";
  // No execute bit is set, so the start works only if the supervisor adds it.
  fs::permissions(resources / "kuv", fs::perms::owner_read | fs::perms::owner_write);
  TestListener foreign(kHealthy);
  MakePrivateFolders(data).value();
  // The record pairs a live process with a healthy port, so the probe alone would accept it; what
  // refuses it is that this process does not run resources/kuv.
  WriteGatewayRecord(data, static_cast<uint32_t>(::getpid()), foreign.Port()).value();

  SupervisorRun run;
  run.Go(data, resources, Short());
  EXPECT_TRUE(run.ready.empty()) << "adopted a listener that is not this bundle's gateway";
  ASSERT_EQ(run.failures.size(), 1u);
  EXPECT_EQ(run.failures[0], "the gateway did not start. Its log is in the application data folder.");
  EXPECT_FALSE(fs::exists(data / "gateway.json")) << "the record of the child that never answered is deleted";
  EXPECT_FALSE(fs::exists(data / "starting.lock"));
  EXPECT_EQ(SuperviseMode(data), 0700u);
  EXPECT_EQ(SuperviseMode(data / "run"), 0700u);
  EXPECT_EQ(SuperviseMode(data / "run/gateway.log"), 0600u);
  EXPECT_EQ(SuperviseMode(resources / "kuv") & 0755, 0755u) << "made executable before the start";
  std::string log = ReadText(data / "run/gateway.log").value();
  EXPECT_NE(log.find("args personal"), std::string::npos) << log;
  EXPECT_NE(log.find(fmt::format("KUV_PERSONAL_STATE={}", data.string())), std::string::npos) << log;
  // The text stops after 4718, so it matches any port from 47180 to 47189, whichever of them was
  // free.
  EXPECT_NE(log.find("KUV_HTTP_ADDR=127.0.0.1:4718"), std::string::npos) << log;
  EXPECT_NE(log.find("KUV_SHUTDOWN_GRACE=60s"), std::string::npos) << log;
  ASSERT_FALSE(run.progress.empty());
  EXPECT_EQ(run.progress.back().percent, 8) << "a log without database lines is progress 8";
}

TEST(SuperviseTest, FailuresEndAsOneSentenceAndReleaseTheLock) {
  TempDir home;
  const fs::path resources = home / "resources";
  fs::create_directories(resources);
  {
    // There is no kuv in the resources folder, so the start of the process itself fails. The lock
    // must be gone afterwards, also because the next cases use the same data folder and could end
    // up waiting for its holder.
    SupervisorRun run;
    run.Go(home / "data", resources, Short());
    ASSERT_EQ(run.failures.size(), 1u);
    EXPECT_TRUE(run.failures[0].starts_with("the gateway could not be started: ")) << run.failures[0];
    EXPECT_FALSE(fs::exists(home / "data/starting.lock"));
  }
  {
    TestListener busy(std::string{});
    SuperviseLimits l = Short();
    l.first_port = l.last_port = busy.Port();
    SupervisorRun run;
    run.Go(home / "data", resources, l);
    ASSERT_EQ(run.failures.size(), 1u);
    EXPECT_EQ(run.failures[0],
              fmt::format("every address this application can be reached on is in use (ports {}-{}). Close whatever "
                          "is using them and start it again.",
                          busy.Port(), busy.Port()));
    EXPECT_FALSE(fs::exists(home / "data/starting.lock"));
  }
  {
    TestListener busy(std::string{});
    SuperviseLimits l = Short();
    l.first_port = l.last_port = busy.Port();
    l.port_named = true;
    SupervisorRun run;
    run.Go(home / "data", resources, l);
    EXPECT_EQ(run.failures, std::vector<std::string>{fmt::format(
                                "127.0.0.1:{}, the address KUV_HTTP_ADDR names, is in use. Close whatever is using it "
                                "or name another, and start it again.",
                                busy.Port())});
    EXPECT_FALSE(fs::exists(home / "data/starting.lock"));
  }
  {
    // A plain file stands where a parent folder is needed, so the data folder cannot be made and
    // the run fails before it gets to a lock.
    std::ofstream(home / "file") << "x";
    SupervisorRun run;
    run.Go(home / "file/data", resources, Short());
    ASSERT_EQ(run.failures.size(), 1u);
    EXPECT_TRUE(run.failures[0].starts_with(fmt::format("cannot create {}: ", (home / "file/data"))));
  }
}

TEST(SuperviseTest, WaitsForAnotherInstanceHoldingTheLock) {
  TempDir home;
  const fs::path data = home / "data";
  // Makes the data folder and a lock in it that is fresh and, with the pid below, has a live
  // owner, so it must not be taken over.
  MakePrivateFolders(data / "starting.lock").value();
  std::ofstream(data / "starting.lock/pid") << ::getpid();
  SupervisorRun run;
  SuperviseLimits l = Short();
  l.ready = 400ms;
  run.Go(data, home / "resources", l);
  EXPECT_EQ(run.failures, std::vector<std::string>{"another window is still starting the gateway"});
  EXPECT_TRUE(fs::exists(data / "starting.lock")) << "the other instance's lock is left alone";
}

TEST(StopTest, StopsOnlyThisBundlesProgramAndDeletesTheRecord) {
  TempDir dir;
  // The child is a fork without exec, so /proc shows the test binary as its program.
  pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  WriteGatewayRecord(dir.Path(), static_cast<uint32_t>(child), 8080).value();
  StopRecordedGateway(dir.Path(), "/nonexistent/resources");
  EXPECT_FALSE(fs::exists(dir / "gateway.json"));
  // Gives a signal sent by mistake time to end the child, as waitpid below returns 0 only while it
  // still runs.
  std::this_thread::sleep_for(100ms);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "a process that is not this bundle's kuv was signalled";

  WriteGatewayRecord(dir.Path(), static_cast<uint32_t>(child), 8080).value();
  fs::create_directories(dir / "resources");
  // The link makes resources/kuv the test binary once it is resolved, so the child now counts as
  // the gateway.
  fs::create_symlink(fs::read_symlink("/proc/self/exe"), dir / "resources/kuv");
  StopRecordedGateway(dir.Path(), dir / "resources");
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

}  // namespace
}  // namespace kuv::personal
