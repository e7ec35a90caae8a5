// The desktop program's first "Ready" beside a bare `kuv personal` start on
// the same data folder, measured in the same run: what the program adds to
// the server's own start (at most 1.1 times the bare start and one 300 ms
// poll pause). Needs Xvfb and dbus-daemon (scripts/install-deps).
//
//   desktop_start_bench PATH/TO/kuv-personal
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "personal/core/records.h"
#include "personal/core/supervise.h"
#include "spawn.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using kuv::bench::Spawn;
using kuv::bench::Stop;

// Reads the whole file again on each call, which suits a log that is still growing. A file that
// can't be opened counts as not holding the text, so a caller may start polling before it exists.
bool Contains(const fs::path& file, const std::string& text) {
  FILE* f = std::fopen(file.c_str(), "r");
  if (f == nullptr) return false;
  std::string all;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) all.append(buf, n);
  std::fclose(f);
  return all.find(text) != std::string::npos;
}

// Signal 0 delivers nothing and only asks whether the process can be signalled. The loop ends at
// the first failure and has no time limit of its own.
void WaitGone(uint32_t pid) {
  while (::kill(static_cast<pid_t>(pid), 0) == 0) std::this_thread::sleep_for(20ms);
}

// A bare start: spawn to the first healthy probe, polled every 10 ms.
double BareStart(const fs::path& kuv, const fs::path& data, const fs::path& resources, const fs::path& work) {
  auto port = kuv::personal::ChoosePort(kuv::personal::kFirstPort, kuv::personal::kLastPort).value();
  auto env = kuv::personal::GatewayEnvironment(resources, data, port);
  // The port and environment are worked out before the clock starts, so only the spawn and the
  // wait for health are timed.
  auto start = Clock::now();
  pid_t pid = Spawn({kuv.string(), "personal"}, env, work / "bare.err");
  while (!kuv::personal::ProbeHealth(port)) std::this_thread::sleep_for(10ms);
  // Taken before Stop, so the shutdown isn't part of the figure.
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  Stop(pid);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: desktop_start_bench PATH/TO/kuv-personal\n");
    return 2;
  }
  const fs::path program = fs::absolute(argv[1]);
  // The server binary is expected in a resources folder beside the given program, and the bare
  // starts run that same copy.
  const fs::path resources = program.parent_path() / "resources";
  std::string pattern = (fs::temp_directory_path() / "kuv-desktop-bench-XXXXXX").string();
  const fs::path work = ::mkdtemp(pattern.data());
  // Lies under the HOME that the desktop program is given below, so both kinds of start work on
  // one data folder.
  const fs::path data = work / "home/.config/KUV Personal";
  fs::create_directories(data);
  fs::create_directories(work / "runtime");
  // The XDG base directory specification asks for a runtime folder that only its owner can access.
  fs::permissions(work / "runtime", fs::perms::owner_all);

  // The first start lays out the database; both measured starts come after.
  (void)BareStart(resources / "kuv", data, resources, work);

  // Gives a display from :500 to :799, away from the low numbers that desktops use. Process id
  // 1234 gives 1234 % 300 = 34, so :534.
  const std::string display = fmt::format(":{}", 500 + ::getpid() % 300);
  pid_t xvfb = Spawn({"Xvfb", display, "-screen", "0", "1400x1000x24", "-nolisten", "tcp"}, {}, work / "xvfb.err");
  const std::string bus = fmt::format("unix:path={}", (work / "bus").string());
  pid_t dbus = Spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", fmt::format("--address={}", bus)}, {},
                     work / "dbus.err");
  // Both sockets must exist before the first desktop start, or its time would include waiting for
  // the helpers. Display ":534" loses its colon here and becomes X534.
  while (!fs::exists(fmt::format("/tmp/.X11-unix/X{}", display.substr(1))) || !fs::exists(work / "bus")) {
    std::this_thread::sleep_for(10ms);
  }

  std::vector<double> bare;
  std::vector<double> desktop;
  for (int round = 0; round < 3; ++round) {
    // Bare and desktop starts alternate, so a slow drift in the machine's load touches both.
    bare.push_back(BareStart(resources / "kuv", data, resources, work));
    std::vector<std::string> env{fmt::format("HOME={}", (work / "home").string()), fmt::format("DISPLAY={}", display),
                                 fmt::format("DBUS_SESSION_BUS_ADDRESS={}", bus),
                                 fmt::format("XDG_RUNTIME_DIR={}", (work / "runtime").string()), "NO_AT_BRIDGE=1"};
    // The log of the previous round already holds a Ready line, which would end this round's wait
    // at once. In the first round there is nothing to remove, and that isn't an error.
    fs::remove(work / "desktop.err");
    auto start = Clock::now();
    pid_t app = Spawn({program.string()}, env, work / "desktop.err");
    while (!Contains(work / "desktop.err", "gateway: 100% Ready")) std::this_thread::sleep_for(5ms);
    desktop.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // Read while the program is still running, because the process id in it is needed after the
    // stop.
    auto record = kuv::personal::ReadGatewayRecord(data);
    Stop(app);
    // The next bare start uses the same data folder, so the loop first waits for the recorded
    // process to be gone.
    if (record) WaitGone(record->pid);
  }
  Stop(dbus);
  Stop(xvfb);
  std::error_code ec;
  fs::remove_all(work, ec);

  std::sort(bare.begin(), bare.end());
  std::sort(desktop.begin(), desktop.end());
  // Index 1 of three sorted values is the median; changing the number of rounds means changing
  // these indexes too.
  const double floor = bare[1];
  const double measured = desktop[1];
  // With a bare median of 1000 ms and a desktop median of 1430 ms, the ratio is 1430 / 1300 =
  // 1.10, just at the limit. The limit is only printed and doesn't affect the exit status.
  std::printf(
      "desktop program's first Ready: %.0f ms; bare kuv personal start: %.0f ms; ratio %.2f of the bare start plus "
      "one 300 ms poll pause (at most 1.1)\n",
      measured, floor, measured / (floor + 300.0));
  return 0;
}
