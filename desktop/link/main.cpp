// kuv-link: the desktop program's link without its window. The page's
// commands arrive on standard input, one per line ("link_start TOKEN",
// "link_stop", "link_up"); the page's events and the answers leave on
// standard output ("link://state true", "link://needs-token", "link_up
// false"). The token travels only on standard input: never in the
// arguments, a log line or a file.
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "shared/link/link.h"
#include "shared/shell/services.h"

namespace {

std::mutex out_mu;

void Emit(std::string_view line) {
  std::lock_guard lock(out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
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
  kuv::desktop::SetStateDir(state_dir);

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
  return 0;
}
