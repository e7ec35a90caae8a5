// Runtime.evaluate of "1" on a page of the real headless Chromium through
// the DevTools connection (CdpCallTimed), beside its floor measured in the
// same run: the same command written with blocking calls on a bare socket
// pair to a second browser started the same way, and its answer read back.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "measure.h"
#include "shared/browser/binary.h"
#include "shared/browser/cdp.h"
#include "shared/browser/supervise.h"

// POSIX leaves this declaration to the program; it is passed to posix_spawn so the bare browser
// gets the bench's own environment.
extern char** environ;

namespace fs = std::filesystem;
using kuv::desktop::browser::Json;
using Clock = std::chrono::steady_clock;

namespace {

using kuv::bench::Die;
using kuv::bench::Median;

constexpr int kRounds = 2000;

}  // namespace

int main() {
  using namespace kuv::desktop::browser;
  // The bare browser's profile is made inside this folder, so one remove_all at the end clears
  // both.
  fs::path profile = fs::temp_directory_path() / fmt::format("kuv-cdp-bench-{}", ::getpid());
  BrowserSupervisor::Options options;
  options.Log = [](const std::string&) {};
  BrowserSupervisor supervisor(options);
  auto connection = supervisor.Supervise(kSystemBrowserProgram, profile);
  if (!connection) Die(connection.error().Message());
  // The order is fixed: createTarget gives the target id that attachToTarget needs, and that gives
  // the session id which addresses the page. With flatten, the page's commands travel on this same
  // connection, told apart by their session id.
  auto target = CdpCallTimed(*connection, "Target.createTarget", Json{{"url", "about:blank"}});
  if (!target) Die(target.error().Message());
  const std::string target_id = (*target)["targetId"];
  auto attached = CdpCallTimed(*connection, "Target.attachToTarget", Json{{"flatten", true}, {"targetId", target_id}});
  if (!attached) Die(attached.error().Message());
  const std::string session = (*attached)["sessionId"];

  // The bare socket pair, to a browser of its own on the same flags.
  int pair[2];
  // Close-on-exec keeps the browser from inheriting the pair's original descriptors; it gets only
  // the copies made below. Otherwise it would also hold the bench's end and could not notice that
  // end closing.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) Die("no socket pair");
  fs::path bare_profile = profile / "bare";
  fs::create_directories(bare_profile);
  std::vector<std::string> args = BrowserArguments(bare_profile, ::geteuid() == 0);
  std::string program = kSystemBrowserProgram;
  // These pointers lead into program and args, so neither may change or go away before the spawn.
  std::vector<char*> argv{program.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Output and error text of the browser is dropped, so it does not mix with the printed figures.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Chromium's debugging pipe reads commands on descriptor 3 and writes answers on 4. A socket
  // carries both directions, so one end serves as both.
  posix_spawn_file_actions_adddup2(&actions, pair[1], 3);
  posix_spawn_file_actions_adddup2(&actions, pair[1], 4);
  pid_t bare_pid = 0;
  if (::posix_spawn(&bare_pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) Die("no bare browser");
  posix_spawn_file_actions_destroy(&actions);
  ::close(pair[1]);
  const int bare = pair[0];
  uint64_t id = 0;
  std::string pending;
  // Sends one command and blocks until its answer arrives, so at most one command is in flight. An
  // empty `on` leaves out sessionId and addresses the browser itself, as in
  // {"id":1,"method":"Target.createTarget","params":{"url":"about:blank"}}.
  auto bare_call = [&](const std::string& method, const Json& params, const std::string& on) {
    ++id;
    std::string text = fmt::format(R"({{"id":{},"method":"{}","params":{}{}}})", id, method, params.dump(),
                                   on.empty() ? "" : fmt::format(R"(,"sessionId":"{}")", on));
    // A zero byte ends each message on the pipe, in both directions; without it the browser would
    // go on waiting for the rest.
    text.push_back('\0');
    // A write may take only part of the message, so the loop goes on from the first unsent byte.
    for (size_t sent = 0; sent < text.size();) {
      ssize_t n = ::write(bare, text.data() + sent, text.size() - sent);
      if (n <= 0) Die("the bare browser's pipe closed");
      sent += static_cast<size_t>(n);
    }
    for (;;) {
      // One read may bring half a message or several. `pending` lives outside the lambda, so bytes
      // beyond the answer are kept for the next call.
      size_t end = pending.find('\0');
      if (end == std::string::npos) {
        char chunk[65536];
        ssize_t n = ::read(bare, chunk, sizeof chunk);
        if (n <= 0) Die("the bare browser's pipe closed");
        pending.append(chunk, static_cast<size_t>(n));
        continue;
      }
      Json m = Json::parse(pending.substr(0, end));
      pending.erase(0, end + 1);
      // Events carry no id and are passed over here until the message with this command's number
      // comes.
      if (m.contains("id") && m["id"] == id) return m;
    }
  };
  Json bare_target = bare_call("Target.createTarget", Json{{"url", "about:blank"}}, "");
  const std::string bare_target_id = bare_target["result"]["targetId"];
  Json bare_attached = bare_call("Target.attachToTarget", Json{{"flatten", true}, {"targetId", bare_target_id}}, "");
  const std::string bare_session = bare_attached["result"]["sessionId"];
  const Json evaluate{{"expression", "1"}};

  std::vector<double> calls;
  std::vector<double> floors;
  // Both sides run in every round, one after the other, so drift in the machine's load reaches
  // both medians.
  for (int i = 0; i < kRounds; ++i) {
    auto start = Clock::now();
    Json answer = bare_call("Runtime.evaluate", evaluate, bare_session);
    floors.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    // The bare answer is the whole message, so the value lies one "result" deeper than in what
    // CdpCallTimed returns, which is checked below.
    if (answer["result"]["result"]["value"] != 1) Die("the bare socket's answer is not 1");
    start = Clock::now();
    auto got = CdpCallTimed(*connection, "Runtime.evaluate", evaluate, session);
    calls.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!got || (*got)["result"]["value"] != 1) Die("the connection's answer is not 1");
  }
  ::close(bare);
  ::kill(bare_pid, SIGKILL);
  ::waitpid(bare_pid, nullptr, 0);
  // By now the bare browser has been killed and waited for; with the supervised one stopped too,
  // the shared profile folder can be removed.
  supervisor.StopAtExit();
  std::error_code ec;
  fs::remove_all(profile, ec);
  double call = Median(calls);
  double floor = Median(floors);
  std::printf("Runtime.evaluate through the DevTools connection: median %.1f us\n", call);
  std::printf("floor (the same command on a bare socket pair to a browser's page): median %.1f us\n", floor);
  // A ratio of 1.25, say 100 us over 80 us, means the connection adds a quarter to the bare
  // exchange.
  std::printf("ratio: %.2f\n", call / floor);
  return 0;
}
