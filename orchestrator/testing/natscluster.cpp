/*
 * Runs kNodes NATS servers with JetStream as one cluster on loopback, each a child process of the
 * test. Start picks the ports, forks the servers and waits until each one answers; after that a
 * test can ask who leads a stream and kill that node. The methods share pids_, where an entry
 * above zero is a child not yet reaped and other entries are passed over. The destructor stops
 * whatever is left.
 */
#include "testing/natscluster.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include <nats/nats.h>
#include "testing/eventually.h"

#include "testing/sockets.h"

namespace kuv::testing {

namespace {

using namespace std::chrono_literals;

// Whether JetStream on the server answers: the cluster chose the leader of
// its metadata.
bool Answers(int port) {
  // Null from the start, because the chain below stops at its first failure and the cleanup runs
  // over all three regardless.
  natsConnection* conn = nullptr;
  jsCtx* js = nullptr;
  jsAccountInfo* info = nullptr;
  const std::string url = fmt::format("nats://127.0.0.1:{}", port);
  bool ok = natsConnection_ConnectTo(&conn, url.c_str()) == NATS_OK &&
            natsConnection_JetStream(&js, conn, nullptr) == NATS_OK &&
            js_GetAccountInfo(&info, js, nullptr, nullptr) == NATS_OK;
  jsAccountInfo_Destroy(info);
  jsCtx_Destroy(js);
  natsConnection_Destroy(conn);
  return ok;
}

}  // namespace

// Signals all the servers before waiting for the first, so they shut down side by side. Reaping
// has no time limit.
NatsCluster::~NatsCluster() {
  for (pid_t pid : pids_) {
    if (pid > 0) ::kill(pid, SIGTERM);
  }
  for (pid_t pid : pids_) {
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
}

bool NatsCluster::Start() {
  // All ports are chosen before the first server starts, since each one is told the route ports of
  // the others.
  std::array<int, kNodes> routes{};
  for (int i = 0; i < kNodes; ++i) {
    ports_[i] = FreePort();
    routes[i] = FreePort();
  }
  for (int i = 0; i < kNodes; ++i) {
    std::string others;
    for (int j = 0; j < kNodes; ++j) {
      // With three nodes, node 1 gets the routes of 0 and 2, joined by a comma.
      if (j != i) others += fmt::format("{}nats://127.0.0.1:{}", others.empty() ? "" : ",", routes[j]);
    }
    const std::string store = fmt::format("{}/n{}", dir_.Path(), i);
    std::filesystem::create_directories(store);
    std::vector<std::string> args = {"/usr/sbin/nats-server",
                                     "-js",
                                     "-a",
                                     "127.0.0.1",
                                     "-p",
                                     std::to_string(ports_[i]),
                                     "-n",
                                     fmt::format("n{}", i),
                                     "--cluster_name",
                                     "kuv",
                                     "--cluster",
                                     fmt::format("nats://127.0.0.1:{}", routes[i]),
                                     "--routes",
                                     others,
                                     "-sd",
                                     store,
                                     "-l",
                                     store + "/log"};
    // Built before the fork, so the child allocates nothing before exec.
    std::vector<char*> argv;
    // These point into `args`, which must stay unchanged until the fork.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    // Servers already started stay in pids_ for the destructor to stop.
    if (pid < 0) {
      problem_ = "fork a NATS server";
      return false;
    }
    pids_[i] = pid;
    url_ += fmt::format("{}nats://127.0.0.1:{}", url_.empty() ? "" : ",", ports_[i]);
  }
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  for (int i = 0; i < kNodes; ++i) {
    // One deadline covers all nodes, so a later node gets what the earlier ones left. At zero
    // Eventually still asks once. A server whose exec failed shows up here as one that does not
    // answer.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
    if (!Eventually([&] { return Answers(ports_[i]); }, std::max(left, std::chrono::milliseconds(0)))) {
      problem_ = fmt::format("the NATS cluster did not answer within 30 seconds (logs in {})", dir_.Path());
      return false;
    }
  }
  return true;
}

// Asks the running nodes in turn and takes the first leader named; -1 when none of them names one.
int NatsCluster::Leader(const std::string& stream) const {
  for (int i = 0; i < kNodes; ++i) {
    if (pids_[i] <= 0) continue;
    natsConnection* conn = nullptr;
    jsCtx* js = nullptr;
    jsStreamInfo* info = nullptr;
    const std::string url = fmt::format("nats://127.0.0.1:{}", ports_[i]);
    int leader = -1;
    if (natsConnection_ConnectTo(&conn, url.c_str()) == NATS_OK &&
        natsConnection_JetStream(&js, conn, nullptr) == NATS_OK &&
        js_GetStreamInfo(&info, js, stream.c_str(), nullptr, nullptr) == NATS_OK && info->Cluster != nullptr &&
        info->Cluster->Leader != nullptr) {
      const std::string_view name = info->Cluster->Leader;
      // Start names the nodes "n" and their index, so "n2" gives 2. One digit is read, which
      // limits this to ten nodes.
      if (name.size() == 2 && name[0] == 'n') leader = name[1] - '0';
    }
    jsStreamInfo_Destroy(info);
    jsCtx_Destroy(js);
    natsConnection_Destroy(conn);
    if (leader >= 0) return leader;
  }
  return -1;
}

void NatsCluster::Kill(int node) {
  // Does nothing for a node already killed or for the -1 that Leader gives without a leader.
  if (node < 0 || node >= kNodes || pids_[node] <= 0) return;
  ::kill(pids_[node], SIGKILL);
  ::waitpid(pids_[node], nullptr, 0);
  // Once reaped, the id may go to another process, which the destructor must not signal.
  pids_[node] = 0;
}

}  // namespace kuv::testing
