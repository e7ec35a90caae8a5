// kuv-link: the desktop program's link without its window. The page's
// commands arrive on standard input, one per line ("link_start TOKEN",
// "link_stop", "link_up"); the page's events and the answers leave on
// standard output ("link://state true", "link://needs-token", "link_up
// false"). The token travels only on standard input: never in the
// arguments, a log line or a file.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/executor.h"
#include "shared/browser/supervise.h"
#include "shared/link/link.h"
#include "shared/shell/services.h"
#include "shared/tools/browser/browser.h"

namespace {

void Emit(std::string_view line) { kuv::desktop::WriteOutputLine(line); }

// SIGTERM and SIGINT are taken by one call on the process's executor, which
// stops the browser the tool started before the program ends as the signal
// asked. The signals are blocked before the executor makes its first thread,
// so that every one of its threads inherits the mask.
void StopBrowserOnSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  kuv::base::Executor::Process().Post([set] {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) return;
    kuv::desktop::browser::BrowserSupervisor::Process().StopAtExit();
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
  });
}

int Usage() {
  std::fputs("usage: kuv-link --server http://127.0.0.1:PORT --state DIR\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string server;
  std::string state_dir;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg(argv[i]);
    if (arg == "--server" && i + 1 < argc) {
      server = argv[++i];
    } else if (arg == "--state" && i + 1 < argc) {
      state_dir = argv[++i];
    } else {
      return Usage();
    }
  }
  if (state_dir.empty()) return Usage();
  // Before any other thread starts, so that every one inherits the mask.
  StopBrowserOnSignals();
  kuv::desktop::SetStateDir(state_dir);
  kuv::desktop::tools::SetGatewayAddress(server);
  kuv::desktop::tools::InstallBrowserTool();

  auto state = std::make_shared<kuv::desktop::LinkState>(kuv::desktop::LinkOptions{
      .RequestCredential = [] { Emit("link://needs-token"); },
      .OnLinkState = [](bool up) { Emit(fmt::format("link://state {}", up)); },
  });
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("link_start")) {
      std::string token = line.size() > 11 ? line.substr(11) : std::string();
      if (server.empty()) {
        Emit("link_start the gateway has not started yet");
        continue;
      }
      kuv::desktop::GiveLinkCredential(state, server, std::move(token));
    } else if (line == "link_stop") {
      kuv::desktop::StopLink(*state);
    } else if (line == "link_up") {
      Emit(fmt::format("link_up {}", state->Up()));
    }
  }
  kuv::desktop::StopLink(*state);
  kuv::desktop::browser::BrowserSupervisor::Process().StopAtExit();
  return 0;
}
