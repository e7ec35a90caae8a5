// A NATS JetStream cluster of three servers of the test's own on loopback,
// each storing in a folder of its own, for the tests of what outlives one of
// its servers.
#pragma once

#include <sys/types.h>

#include <array>
#include <string>

#include "testing/tempdir.h"

namespace kuv::testing {

class NatsCluster {
 public:
  static constexpr int kNodes = 3;

  NatsCluster() = default;
  // Stops the servers still running.
  ~NatsCluster();
  NatsCluster(const NatsCluster&) = delete;
  NatsCluster& operator=(const NatsCluster&) = delete;

  // Starts the servers and waits until JetStream answers; false when it did
  // not within 30 seconds, with the reason in Problem.
  bool Start();
  const std::string& Problem() const { return problem_; }

  // The addresses of all servers, separated by commas.
  const std::string& URL() const { return url_; }
  // The node that leads the stream, or -1 when none does (asked of the
  // servers still running).
  int Leader(const std::string& stream) const;
  // Kills the node at once (SIGKILL) and waits until it is gone.
  void Kill(int node);

 private:
  TempDir dir_{"kuv-nats-cluster"};
  std::array<pid_t, kNodes> pids_{};
  std::array<int, kNodes> ports_{};
  std::string url_;
  std::string problem_;
};

}  // namespace kuv::testing
