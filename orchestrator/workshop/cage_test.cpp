// The cage, through the server program: a probe started by Wrap's command
// tries one thing at a time and says whether the cage let it.
#include "workshop/cage.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/uniquefd.h"
#include "testing/peer.h"
#include "testing/sockets.h"
#include "testing/tempdir.h"
#include "workshop/cagedpeer.h"
#include "workshop/cagenet.h"
#include "workshop/landlock.h"
#include "workshop/taskgroup.h"
#include "workshop/testapp.h"

namespace kuv::workshop {
namespace {

namespace fs = std::filesystem;
using testapp::Get;
using testapp::Put;

// A TCP socket on a free loopback port, listening or only bound.
struct Port {
  base::UniqueFd fd;
  int number = 0;
};

Port OpenPort(bool listen, in_addr_t on = INADDR_LOOPBACK) {
  Port p{base::UniqueFd(::socket(AF_INET, SOCK_STREAM, 0)), 0};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(on);
  EXPECT_EQ(::bind(p.fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  if (listen) {
    EXPECT_EQ(::listen(p.fd.Get(), 8), 0);
  }
  socklen_t len = sizeof a;
  ::getsockname(p.fd.Get(), reinterpret_cast<sockaddr*>(&a), &len);
  p.number = ntohs(a.sin_port);
  return p;
}

using testing::FreePort;

// An IPv4 address of this computer other than loopback; empty when it has
// none.
std::string OwnAddress() {
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return "";
  std::string found;
  for (const ifaddrs* i = all; i != nullptr && found.empty(); i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    std::array<char, INET_ADDRSTRLEN> text{};
    const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text.data(), text.size()) != nullptr) found = text.data();
  }
  ::freeifaddrs(all);
  return found;
}

std::string Caged(const Cage& cage, std::vector<std::string> probe) {
  supervise::Command cmd;
  cmd.Path = KUV_CAGE_PROBE;
  cmd.Args = std::move(probe);
  // The sanitizers' leak check forks a tracer at exit, which a cage
  // without Exec refuses.
  cmd.Env = {"ASAN_OPTIONS=detect_leaks=0"};
  EXPECT_TRUE(Wrap(cage, cmd, KUV_BINARY));
  auto out = supervise::RunCollecting(base::Context::Background(), cmd, "");
  return out.Output;
}

class CageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = CageUnavailable(); !why.empty()) GTEST_SKIP() << why;
    Put(dir_ / "outside/secret", "s");
    Put(dir_ / "shown/file", "f");
    Put(dir_ / "work/old", "o");
  }
  testing::TempDir dir_{"kuv-cage-"};
};

TEST_F(CageTest, ReadsAndWritesOnlyWhereTheCageSays) {
  const Cage cage{.Read = {dir_ / "shown"}, .Write = {dir_ / "work"}};
  struct Row {
    std::vector<std::string> probe;
    bool ok;
  };
  const std::vector<Row> rows = {
      {{"read", dir_ / "outside/secret"}, false},
      {{"read", dir_ / "shown/file"}, true},
      {{"read", dir_ / "work/old"}, true},
      {{"read", "/etc/hostname"}, true},
      {{"write", dir_ / "shown/new"}, false},
      {{"write", dir_ / "outside/new"}, false},
      {{"write", dir_ / "work/new"}, true},
      {{"write", dir_ / "work/old"}, true},
      {{"write", "/dev/null"}, true},
      {{"write", "/etc/kuv-cage-probe"}, false},
  };
  for (const auto& row : rows) {
    const std::string out = Caged(cage, row.probe);
    EXPECT_EQ(out.starts_with("ok"), row.ok) << row.probe[0] << " " << row.probe[1] << ": " << out;
  }
  EXPECT_EQ(Get(dir_ / "work/new"), "x");
  EXPECT_FALSE(fs::exists(dir_ / "shown/new"));
  EXPECT_FALSE(fs::exists(dir_ / "outside/new"));
}

TEST_F(CageTest, ReachesOnlyItsPorts) {
  Port allowed = OpenPort(true);
  Port other = OpenPort(true);
  const int listen = FreePort();
  const int elsewhere = FreePort();
  const Cage local{.Listen = listen, .Connect = {allowed.number}};
  const Cage online{.Listen = listen, .Internet = true};
  // Reaching other computers on given ports only, as a build step that
  // fetches packages does; on this computer, only the proxy it names.
  const Cage registry{.Listen = listen, .Connect = {allowed.number}, .Internet = true};
  const Cage proxied{.Listen = listen,
                     .Connect = {allowed.number},
                     .Internet = true,
                     .LocalPeers = {fmt::format("127.0.0.1:{}", allowed.number)}};
  struct Row {
    const Cage* cage;
    std::vector<std::string> probe;
    bool ok;
  };
  const std::vector<Row> rows = {
      {&local, {"connect", std::to_string(allowed.number)}, true},
      {&local, {"connect", std::to_string(other.number)}, false},
      {&local, {"bind", std::to_string(listen)}, true},
      {&local, {"bind", std::to_string(elsewhere)}, false},
      {&local, {"udp", std::to_string(elsewhere)}, false},
      {&online, {"connect", std::to_string(other.number)}, false},
      {&online, {"bind", std::to_string(elsewhere)}, false},
      {&online, {"udp", std::to_string(elsewhere)}, false},
      {&registry, {"connect", std::to_string(allowed.number)}, false},
      {&registry, {"connect", std::to_string(other.number)}, false},
      {&registry, {"udp", std::to_string(elsewhere)}, false},
      {&proxied, {"connect", std::to_string(allowed.number)}, true},
      {&proxied, {"connect", std::to_string(allowed.number), "127.0.0.2"}, false},
      {&proxied, {"connect", std::to_string(other.number)}, false},
  };
  for (const auto& row : rows) {
    const std::string out = Caged(*row.cage, row.probe);
    EXPECT_EQ(out.starts_with("ok"), row.ok)
        << (row.cage->Internet ? "online " : "local ") << row.probe[0] << " " << row.probe[1] << ": " << out;
  }
}

// A UDP socket bound on loopback that nothing reads but the test.
Port OpenDatagrams() {
  Port p{base::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0)), 0};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(p.fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(p.fd.Get(), reinterpret_cast<sockaddr*>(&a), &len);
  p.number = ntohs(a.sin_port);
  return p;
}

// The datagrams waiting on a socket, read.
int Arrived(const Port& p) {
  int n = 0;
  std::array<char, 16> buf{};
  while (::recv(p.fd.Get(), buf.data(), buf.size(), 0) > 0) ++n;
  return n;
}

// A datagram sent with an address goes where a connect to that address
// may go, whichever call sends it: with internet, nowhere on this computer
// but its peers (a name server here); and from a cage without it, nowhere.
TEST_F(CageTest, SendsDatagramsOnlyWhereItMayConnect) {
  Port names = OpenDatagrams();
  Port other = OpenDatagrams();
  const std::string peer = std::to_string(names.number);
  const Cage online{.Internet = true, .LocalPeers = {"127.0.0.1:" + peer}};
  const Cage local{.Connect = {names.number}};
  struct Row {
    const Cage* cage;
    const Port* to;
    const char* address;
    const char* how;
    int arrives;
  };
  const std::vector<Row> rows = {
      {&online, &names, "127.0.0.1", "sendto", 1},   {&online, &names, "127.0.0.1", "sendmsg", 1},
      {&online, &names, "127.0.0.1", "sendmmsg", 1}, {&online, &names, "127.0.0.1", "connected", 3},
      {&online, &names, "127.0.0.2", "sendto", 0},   {&online, &names, "::ffff:127.0.0.1", "sendto", 1},
      {&online, &other, "127.0.0.1", "sendto", 0},   {&online, &other, "127.0.0.1", "sendmsg", 0},
      {&online, &other, "127.0.0.1", "sendmmsg", 0}, {&online, &other, "127.0.0.1", "connected", 0},
      {&online, &other, "0.0.0.0", "sendto", 0},     {&online, &other, "::ffff:127.0.0.1", "sendmsg", 0},
      {&local, &names, "127.0.0.1", "sendto", 0},
  };
  for (const Row& row : rows) {
    const std::string out = Caged(*row.cage, {"udp", std::to_string(row.to->number), row.address, row.how});
    const int arrived = Arrived(*row.to);
    EXPECT_EQ(out.starts_with("ok"), row.arrives > 0)
        << (row.cage->Internet ? "online " : "local ") << row.how << " to " << row.address << ": " << out;
    EXPECT_EQ(arrived, row.arrives) << (row.cage->Internet ? "online " : "local ") << row.how << " to " << row.address;
  }
}

// Its ports are its ports on loopback only: a server listening on every
// address of this computer is reached through loopback alone, and the cage
// listens where only this computer reaches it.
TEST_F(CageTest, KeepsItsPortsToLoopback) {
  Port wide = OpenPort(true, INADDR_ANY);
  const int listen = FreePort();
  const std::string port = std::to_string(wide.number);
  const std::string own = std::to_string(listen);
  const Cage local{.Listen = listen, .Connect = {wide.number}};
  const Cage online{.Listen = listen, .Internet = true};
  // A build step's: the web's port is this computer's too.
  const Cage registry{.Connect = {wide.number}, .Internet = true};
  const Cage proxied{.Connect = {wide.number}, .Internet = true, .LocalPeers = {"127.0.0.1:" + port}};
  struct Row {
    const Cage* cage;
    std::vector<std::string> probe;
    bool ok;
  };
  std::vector<Row> rows = {
      {&registry, {"connect", port, "127.0.0.1"}, false},
      {&registry, {"connect", port, "127.0.0.2"}, false},
      {&registry, {"connect", port, "0.0.0.0"}, false},
      {&registry, {"connect", port, "::ffff:127.0.0.1"}, false},
      {&registry, {"connect", port, "::ffff:0.0.0.0"}, false},
      {&proxied, {"connect", port, "127.0.0.1"}, true},
      {&proxied, {"connect", port, "::ffff:127.0.0.1"}, true},
      {&proxied, {"connect", port, "0.0.0.0"}, false},
      {&local, {"connect", port, "127.0.0.1"}, true},
      {&local, {"connect", port, "127.0.0.2"}, true},
      {&local, {"connect", port, "0.0.0.0"}, false},
      {&local, {"connect", port, "::ffff:127.0.0.1"}, true},
      {&local, {"connect", port, "::ffff:0.0.0.0"}, false},
      {&local, {"bind", own, "127.0.0.1"}, true},
      {&local, {"bind", own, "0.0.0.0"}, false},
      {&local, {"bind", own, "::"}, false},
      {&local, {"bind", port, "127.0.0.1"}, false},
      {&online, {"bind", own, "0.0.0.0"}, false},
      {&online, {"bind", own, "127.0.0.1"}, true},
  };
  if (const std::string address = OwnAddress(); !address.empty()) {
    rows.push_back({&local, {"connect", port, address}, false});
    rows.push_back({&registry, {"connect", port, address}, false});
    rows.push_back({&proxied, {"connect", port, address}, false});
  }
  for (const auto& row : rows) {
    const std::string out = Caged(*row.cage, row.probe);
    EXPECT_EQ(out.starts_with("ok"), row.ok) << (row.cage->Internet ? "online " : "local ") << row.probe[0] << " "
                                             << row.probe[2] << ":" << row.probe[1] << ": " << out;
  }
}

// Where a connect goes, judged as the process waiting for the cage judges
// it: with internet, every address but this computer's (its own peers
// excepted); without, loopback on the cage's ports alone. Other computers
// cannot be reached from a test, so the verdicts are read directly.
TEST(CageNet, JudgesWhereAConnectGoes) {
  const Cage local{.Connect = {443}};
  const Cage registry{.Connect = {443, 3128}, .Internet = true, .LocalPeers = {"127.0.0.1:3128", "[::1]:3128"}};
  auto address = [](std::string_view text, int port) {
    sockaddr_storage a{};
    const std::string host(text);
    auto& in = reinterpret_cast<sockaddr_in&>(a);
    auto& in6 = reinterpret_cast<sockaddr_in6&>(a);
    if (::inet_pton(AF_INET, host.c_str(), &in.sin_addr) == 1) {
      in.sin_family = AF_INET;
      in.sin_port = htons(static_cast<uint16_t>(port));
    } else {
      EXPECT_EQ(::inet_pton(AF_INET6, host.c_str(), &in6.sin6_addr), 1) << host;
      in6.sin6_family = AF_INET6;
      in6.sin6_port = htons(static_cast<uint16_t>(port));
    }
    return a;
  };
  struct Row {
    const Cage* cage;
    std::string host;
    int port;
    bool ok;
  };
  std::vector<Row> rows = {
      {&registry, "198.51.100.7", 443, true},
      {&registry, "2001:db8::7", 443, true},
      {&registry, "::ffff:198.51.100.7", 443, true},
      {&registry, "127.0.0.1", 443, false},
      {&registry, "127.1.2.3", 443, false},
      {&registry, "::1", 443, false},
      {&registry, "0.0.0.0", 443, false},
      {&registry, "::", 443, false},
      {&registry, "::ffff:127.0.0.1", 443, false},
      {&registry, "127.0.0.1", 3128, true},
      {&registry, "::ffff:127.0.0.1", 3128, true},
      {&registry, "::1", 3128, true},
      {&registry, "127.0.0.2", 3128, false},
      {&local, "127.0.0.1", 443, true},
      {&local, "198.51.100.7", 443, false},
  };
  if (const std::string own = OwnAddress(); !own.empty()) rows.push_back({&registry, own, 443, false});
  for (const Row& row : rows) {
    const sockaddr_storage a = address(row.host, row.port);
    const int error =
        cagenet::Judge(*row.cage, false, a, a.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    EXPECT_EQ(error == 0, row.ok) << (row.cage->Internet ? "online " : "local ") << row.host << ":" << row.port;
  }

  // The peers as the cage lists them, from the addresses the environment
  // names; a name is not looked up.
  const std::vector<std::pair<std::string, std::vector<std::string>>> peers = {
      {"localhost", {"127.0.0.1:3128", "[::1]:3128"}},
      {"127.0.0.1", {"127.0.0.1:3128"}},
      {"[::1]", {"[::1]:3128"}},
      {"::ffff:127.0.0.1", {"127.0.0.1:3128"}},
      {"proxy.example", {}},
      {"", {}},
  };
  for (const auto& [host, want] : peers) EXPECT_EQ(cagenet::Endpoints(host, 3128), want) << host;
}

// The server tells a caged caller from the person's own programs by the
// process that holds the far end of the connection, however deep beneath
// the cage it runs.
TEST_F(CageTest, ItsConnectionsAreKnownForACage) {
  Port server = OpenPort(true);
  const std::string port = std::to_string(server.number);
  const Cage alone{.Connect = {server.number}};
  const Cage tools{.Exec = {"/usr/bin", "/bin", fs::path(KUV_CAGE_PROBE).parent_path()}, .Connect = {server.number}};
  struct Row {
    const Cage* cage;
    std::vector<std::string> probe;
  };
  const std::vector<Row> rows = {
      {&alone, {"post", port, "/v1/auth/local"}},
      {&tools, {"exec", "/bin/sh", "-c", std::string("exec setsid ") + KUV_CAGE_PROBE + " post " + port + " /x"}},
  };
  for (const Row& row : rows) {
    std::thread caller([&] { Caged(*row.cage, row.probe); });
    base::UniqueFd conn(::accept(server.fd.Get(), nullptr, nullptr));
    ASSERT_TRUE(conn);
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    ASSERT_EQ(::getpeername(conn.Get(), reinterpret_cast<sockaddr*>(&peer), &len), 0);
    std::array<char, INET_ADDRSTRLEN> host{};
    const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
    ::inet_ntop(AF_INET, &in->sin_addr, host.data(), host.size());
    EXPECT_TRUE(FromCage(fmt::format("{}:{}", host.data(), ntohs(in->sin_port)))) << row.probe.back();
    const std::string answer = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(::write(conn.Get(), answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
    conn.Reset();
    caller.join();
  }

  // This test's own connection is not a cage's, nor is an address no
  // socket here holds.
  base::UniqueFd mine(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(server.number));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(mine.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  sockaddr_in self{};
  socklen_t self_len = sizeof self;
  ::getsockname(mine.Get(), reinterpret_cast<sockaddr*>(&self), &self_len);
  EXPECT_FALSE(FromCage(fmt::format("127.0.0.1:{}", ntohs(self.sin_port))));
  EXPECT_FALSE(FromCage(fmt::format("127.0.0.1:{}", FreePort())));
  EXPECT_FALSE(FromCage("[::1]:1"));
}

TEST_F(CageTest, RunsProgramsOnlyFromExecAndForksOnlyWithIt) {
  const Cage alone{};
  const Cage elsewhere{.Exec = {dir_ / "work"}};
  const Cage tools{.Exec = {"/usr/bin"}};
  struct Row {
    const Cage* cage;
    std::vector<std::string> probe;
    bool ok;
  };
  const std::vector<Row> rows = {
      {&alone, {"exec", "/usr/bin/echo", "ok"}, false},
      {&elsewhere, {"exec", "/usr/bin/echo", "ok"}, false},
      {&tools, {"exec", "/usr/bin/echo", "ok"}, true},
      {&alone, {"fork"}, false},
      {&tools, {"fork"}, true},
  };
  for (const auto& row : rows) {
    const std::string out = Caged(*row.cage, row.probe);
    EXPECT_EQ(out.starts_with("ok"), row.ok) << row.probe[0] << " with Exec " << row.cage->Exec.size() << ": " << out;
  }
}

// What a caged process could learn of the rest of the computer or gain
// as root: other processes (their environments hold other apps' database
// passwords), capabilities, and the settings only root reads.
TEST_F(CageTest, SeesNoOtherProcessAndHoldsNoPower) {
  const Cage alone{};
  const Cage tools{.Exec = {"/usr/bin", "/bin"}};
  const std::string server = std::to_string(::getpid());
  // A unix socket listening where the cage may even read, as a database's
  // socket would listen.
  const std::string listening = dir_ / "shown/db.sock";
  const base::UniqueFd sock = testing::ListenUnix(listening);
  ASSERT_TRUE(sock);
  struct Row {
    const Cage* cage;
    std::vector<std::string> probe;
    bool ok;
  };
  const std::vector<Row> rows = {
      {&alone, {"read", "/proc/" + server + "/environ"}, false},
      {&alone, {"read", "/proc/" + server + "/cmdline"}, false},
      {&alone, {"read", "/proc/self/status"}, true},
      {&alone, {"processes"}, true},
      {&tools, {"processes"}, true},
      {&alone, {"capabilities"}, true},
      {&tools, {"exec", "/bin/sh", "-c", "grep -q '^CapBnd:.0000000000000000' /proc/self/status && echo ok"}, true},
      {&alone, {"read", "/etc/shadow"}, false},
      {&alone, {"read", "/etc/gshadow"}, false},
      {&alone, {"read", "/etc/passwd"}, true},
      {&alone, {"read", "/etc/hostname"}, true},
      {&alone, {"unix", listening}, false},
      {&tools, {"unix", listening}, false},
      {&alone, {"pair"}, true},
  };
  for (const Row& row : rows) {
    if (row.probe[0] == "read" && !std::filesystem::exists(row.probe.back())) continue;
    const std::string out = Caged(*row.cage, row.probe);
    EXPECT_EQ(out.starts_with("ok"), row.ok) << row.probe[0] << " " << row.probe.back() << ": " << out;
  }
}

// A process that writes more memory than its cage allows fails alone.
TEST_F(CageTest, HoldsItsProcessesToTheirMemory) {
  const std::string python = "/usr/bin/python3";
  if (!fs::exists(python)) KUV_PEER_MISSING() << "python3 is not installed (package python3)";
  struct Row {
    std::uint64_t memory;
    int mebibytes;
    bool ok;
  };
  const std::vector<Row> rows = {{0, 512, true}, {256ULL << 20, 64, true}, {256ULL << 20, 512, false}};
  for (const Row& row : rows) {
    supervise::Command cmd{.Path = python,
                           .Args = {"-c", fmt::format("bytearray({} << 20); print('ok')", row.mebibytes)}};
    ASSERT_TRUE(Wrap(Cage{.Memory = row.memory}, cmd, KUV_BINARY));
    const std::string out = supervise::RunCollecting(base::Context::Background(), cmd, "").Output;
    EXPECT_EQ(out.starts_with("ok"), row.ok) << row.mebibytes << " MiB under " << row.memory << ": " << out;
  }
}

// A program that starts processes without end is stopped at the cage's
// number of tasks, counted over everything it started.
TEST_F(CageTest, HoldsItsProcessesToTheirNumber) {
  // What the machine allows, not a package: a container on cgroup v2 may
  // keep its control groups from the server.
  if (auto why = taskgroup::Unavailable(); !why.empty())
    KUV_PEER_MISSING() << "no control group can be made here: " << why;
  const std::string started = dir_ / "work/started";
  // Each background shell notes that it started, then stays.
  const std::string script = fmt::format(
      "i=0; while [ $i -lt 40 ]; do (echo . >> {} && exec sleep 30) 2>/dev/null & i=$((i+1)); done; sleep 1; echo ok",
      started);
  struct Row {
    std::uint64_t tasks;
    bool held;
  };
  for (const Row& row : {Row{0, false}, Row{16, true}}) {
    fs::remove(started);
    const Cage cage{.Write = {dir_ / "work"}, .Exec = {"/usr/bin", "/bin"}, .Tasks = row.tasks};
    const std::string out = Caged(cage, {"exec", "/bin/sh", "-c", script});
    std::ifstream in(started);
    const auto lines = std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
    if (row.held) {
      EXPECT_GT(lines, 0) << out;
      EXPECT_LT(lines, 16) << "more processes than the cage's tasks";
    } else {
      EXPECT_EQ(lines, 40) << out;
    }
  }
}

// A step's processes end with it, however they were left running.
TEST_F(CageTest, NothingOutlivesTheCagedProgram) {
  if (::geteuid() != 0) KUV_PEER_MISSING() << "a process space of the cage's own needs root";
  const Cage tools{.Exec = {"/usr/bin", "/bin"}};
  const std::string mark = "987.654321";
  const std::string out =
      Caged(tools, {"exec", "/bin/sh", "-c", "setsid sleep " + mark + " >/dev/null 2>&1 < /dev/null & echo ok"});
  EXPECT_TRUE(out.starts_with("ok")) << out;
  auto left = [&] {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::ifstream in(e.path() / "cmdline", std::ios::binary);
      std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (line.find(mark) != std::string::npos) return true;
    }
    return false;
  };
  bool gone = false;
  for (int i = 0; i < 50 && !(gone = !left()); ++i) ::usleep(100000);
  EXPECT_TRUE(gone) << "a detached child outlived its cage";
}

TEST_F(CageTest, SignalsReachNothingOutside) {
  if (landlock::Abi() < 6) GTEST_SKIP() << "this kernel's Landlock has no scopes";
  const std::string out = Caged(Cage{}, {"signal", std::to_string(::getpid())});
  EXPECT_TRUE(out.starts_with("refused")) << out;
}

// Apps are refused, with the sentence saying why, on a kernel whose
// Landlock cannot keep one of the cage's rules: TCP ports came with ABI 4,
// the scopes of signals and abstract unix sockets with 6.
TEST(CageLandlock, AKernelThatCannotKeepARuleIsRefusedSayingWhich) {
  const std::vector<std::pair<int, std::string>> rows = {
      {0, "no TCP rules"},
      {3, "no TCP rules"},
      {4, "cannot keep signals and abstract unix sockets inside the cage"},
      {5, "cannot keep signals and abstract unix sockets inside the cage"},
      {6, ""},
      {11, ""},
  };
  for (const auto& [abi, said] : rows) {
    const std::string lacks = LandlockLacks(abi);
    if (said.empty()) {
      EXPECT_EQ(lacks, "") << abi;
    } else {
      EXPECT_NE(lacks.find(said), std::string::npos) << abi << ": " << lacks;
    }
  }
}

TEST(CageWrap, RewritesTheCommandOrRefusesIt) {
  testing::TempDir dir("kuv-cage-");
  fs::create_directories(dir / "real");
  fs::create_symlink(dir / "real", dir / "link");
  supervise::Command cmd{.Path = "/bin/prog", .Name = "prog", .Args = {"a", "b"}, .Dir = "/"};
  const Cage cage{.Read = {dir / "real", "", dir / "link", dir / "missing"}, .Listen = 8123};
  ASSERT_TRUE(Wrap(cage, cmd, "/srv/kuv"));
  EXPECT_EQ(cmd.Path, "/srv/kuv");
  EXPECT_EQ(cmd.Name, "");
  ASSERT_EQ(cmd.Args.size(), 6U);
  EXPECT_EQ(cmd.Args[0], "--kuv-cage");
  EXPECT_EQ(cmd.Args[2], "--");
  EXPECT_EQ(std::vector<std::string>(cmd.Args.begin() + 3, cmd.Args.end()),
            (std::vector<std::string>{"/bin/prog", "a", "b"}));
  auto spec = ParseCageSpec(cmd.Args[1]);
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->Read, (std::vector<std::string>{fs::canonical(dir / "real").string(), dir / "missing"}))
      << "one entry per folder, however it was named";
  EXPECT_EQ(spec->Listen, 8123);

  supervise::Command bare{.Args = {"a"}};
  auto refused = Wrap(cage, bare, "/srv/kuv");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "a caged command needs its program's path");
  EXPECT_EQ(bare.Path, "");
  EXPECT_EQ(bare.Args, std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace kuv::workshop
