// A warm start of `kuv personal` (spawned to the first 200 of /healthz)
// beside a bare start of the MariaDB server it runs, with the very command
// line kuv gives it, on the same data folder (spawned to the server's first
// greeting on its socket), alternately in one run. The target is at most
// 1.5 times the bare start.
//
// Build with the release preset; the bench lays out its own MariaDB folder
// from this machine's packages (scripts/personal-bundle) and keeps its state
// in a folder of its own. With KUV_START_BENCH_OTHER naming another kuv
// binary (an older build, say), its starts are measured in the same rounds
// too, on the same state, so that two builds compare under the same load.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "measure.h"
#include "spawn.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 15;

using kuv::bench::Spawn;
using kuv::bench::Stop;

// Whether GET /healthz on the port answers 200.
bool Healthy(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET /healthz HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[64] = {};
      ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
      ok = n > 12 && std::string_view(buf, static_cast<size_t>(n)).substr(9, 3) == "200";
    }
  }
  ::close(fd);
  return ok;
}

// Whether the server on the socket sends its greeting.
bool Greets(const std::string& socket_path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    char buf[16];
    ok = ::recv(fd, buf, sizeof buf, 0) > 4;
  }
  ::close(fd);
  return ok;
}

double Millis(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

template <typename F>
bool WaitFor(F&& done, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The command line of the MariaDB server `parent` runs, read from /proc.
std::optional<std::vector<std::string>> ChildCommand(pid_t parent) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != parent) continue;
    std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(arg);
    if (!args.empty() && args[0].ends_with("mariadbd")) return args;
  }
  return std::nullopt;
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "kuv-personal-start-XXXXXX").string();
  const fs::path work = ::mkdtemp(pattern.data());
  const fs::path bundle = work / "bundle";
  const std::string lay_out =
      fmt::format("{}/scripts/personal-bundle '{}' >/dev/null", KUV_SOURCE_DIR, bundle.string());
  if (std::system(lay_out.c_str()) != 0) {
    std::fprintf(stderr, "personal_start_bench: scripts/personal-bundle failed (install mariadb-server)\n");
    return 1;
  }
  fs::create_directories(work / "home");
  const uint16_t port = static_cast<uint16_t>(20000 + ::getpid() % 20000);
  const std::vector<std::string> env{
      "HOME=" + (work / "home").string(), "PATH=/usr/bin:/bin", "KUV_PERSONAL_STATE=" + (work / "state").string(),
      "KUV_PERSONAL_BUNDLE=" + bundle.string(), fmt::format("KUV_HTTP_ADDR=127.0.0.1:{}", port)};
  const fs::path log = work / "kuv.err";

  // The first start lays the installation out and shows the server's
  // command line; every measured start comes after it.
  pid_t first = Spawn({KUV_BINARY, "personal"}, env, log, false);
  if (!WaitFor([&] { return Healthy(port); }, 120s)) {
    std::fprintf(stderr, "personal_start_bench: kuv personal did not start; see %s\n", log.c_str());
    Stop(first);
    return 1;
  }
  auto command = ChildCommand(first);
  Stop(first);
  if (!command) {
    std::fprintf(stderr, "personal_start_bench: the MariaDB server kuv runs was not found\n");
    return 1;
  }
  std::string socket_path;
  for (const auto& a : *command) {
    if (a.starts_with("--socket=")) socket_path = a.substr(9);
  }

  // The other binary keeps an installation of its own, so that what one
  // build leaves at its stop is never what the other finds at its start.
  const char* other_binary = std::getenv("KUV_START_BENCH_OTHER");
  std::vector<std::string> other_env = env;
  for (auto& v : other_env) {
    if (v.starts_with("KUV_PERSONAL_STATE=")) v = "KUV_PERSONAL_STATE=" + (work / "state-other").string();
  }
  // One warm start of `binary` to its first healthy answer, in ms.
  auto start_of = [&](const std::string& binary, const std::vector<std::string>& with) -> std::optional<double> {
    const auto start = Clock::now();
    pid_t pid = Spawn({binary, "personal"}, with, log, false);
    if (!WaitFor([&] { return Healthy(port); }, 60s)) {
      std::fprintf(stderr, "personal_start_bench: a start of %s did not answer; see %s\n", binary.c_str(), log.c_str());
      Stop(pid);
      return std::nullopt;
    }
    const double ms = Millis(start);
    Stop(pid);
    return ms;
  };
  std::vector<double> kuv_ms, other_ms, bare_ms;
  // The other's first start lays its installation out.
  if (other_binary != nullptr && !start_of(other_binary, other_env)) return 1;
  for (int round = 0; round < kRounds; ++round) {
    auto ms = start_of(KUV_BINARY, env);
    if (!ms) return 1;
    kuv_ms.push_back(*ms);
    if (other_binary != nullptr) {
      ms = start_of(other_binary, other_env);
      if (!ms) return 1;
      other_ms.push_back(*ms);
    }

    auto start = Clock::now();
    pid_t pid = Spawn(*command, {"PATH=/usr/bin:/bin"}, work / "mariadbd.err", false);
    if (!WaitFor([&] { return Greets(socket_path); }, 60s)) {
      std::fprintf(stderr, "personal_start_bench: the bare server did not answer; see %s\n",
                   (work / "mariadbd.err").c_str());
      Stop(pid);
      return 1;
    }
    bare_ms.push_back(Millis(start));
    Stop(pid);
  }
  const double kuv = kuv::bench::Median(kuv_ms), bare = kuv::bench::Median(bare_ms);
  std::printf("kuv personal, warm start to its first healthy answer: median %.1f ms of %d\n", kuv, kRounds);
  std::printf("its MariaDB server alone, same command and data folder, to its greeting: median %.1f ms of %d\n", bare,
              kRounds);
  std::printf("ratio %.2f (target <= 1.50)\n", kuv / bare);
  if (other_binary != nullptr) {
    const double other = kuv::bench::Median(other_ms);
    std::printf("%s, the same rounds: median %.1f ms, ratio %.2f\n", other_binary, other, other / bare);
  }
  fs::remove_all(work);
  return 0;
}
