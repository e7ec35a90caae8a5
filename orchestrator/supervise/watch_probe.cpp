// A stand-in for the server, for the watcher's tests: it starts `sleep`
// either under a Supervisor with the watcher armed ("supervise") or
// registered without arming it ("unarmed"), prints the sleeper's process
// id on a line of its own and then waits to be killed.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "supervise/process.h"
#include "supervise/supervisor.h"
#include "supervise/watch.h"

using namespace kuv;

namespace {

supervise::Command Sleeper() {
  supervise::Command cmd;
  cmd.Path = access("/usr/bin/sleep", X_OK) == 0 ? "/usr/bin/sleep" : "/bin/sleep";
  cmd.Args = {"1000"};
  cmd.Env = supervise::BaseEnvironment();
  cmd.SignalGroup = true;
  return cmd;
}

void Announce(int pid) {
  std::printf("%d\n", pid);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (supervise::IsWatcherStart(argc, argv)) return supervise::RunWatcher();
  if (argc != 2) return 2;
  const std::string mode = argv[1];

  // As in the server: the stop signals are blocked everywhere.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  if (mode == "supervise") {
    // A watch that failed to arm also shows in the test as a child that
    // outlives the probe.
    if (auto armed = supervise::EndChildrenOnExit(logging::New("info", "json")); !armed)
      std::fprintf(stderr, "the watch did not arm: %s\n", armed.error().Message().c_str());
    supervise::Supervisor sup(logging::New("info", "json"), supervise::kDefaultIntensity);
    // Announced once ready, which is after the supervisor registered it.
    static int sleeper = 0;
    sup.Add(supervise::Child{
        .Name = "sleeper",
        .Start = [](const base::Context&) -> base::Result<std::unique_ptr<supervise::Process>> {
          auto started = supervise::Start(Sleeper());
          if (!started) return base::Fail(started.error());
          sleeper = (*started)->Pid();
          return std::unique_ptr<supervise::Process>(std::move(*started));
        },
        .Ready = [](const base::Context&) -> base::Result<> {
          Announce(sleeper);
          return {};
        },
    });
    // The probe is killed while Run waits; an end of Run is a failure the
    // exit status reports.
    if (auto ran = sup.Run(base::Context::Background()); !ran)
      std::fprintf(stderr, "the supervisor ended: %s\n", ran.error().Message().c_str());
    return 1;
  }
  if (mode == "unarmed") {
    auto started = supervise::Start(Sleeper());
    if (!started) return 1;
    auto reg = supervise::EndOnExit((*started)->Pid(), true, SIGTERM, std::chrono::seconds(1));
    if (reg.Err) return 1;
    Announce((*started)->Pid());
    for (;;) pause();
  }
  return 2;
}
