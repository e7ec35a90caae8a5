// A NATS JetStream server of the test's own on loopback, its storage in a
// folder it made, for the process tests whose servers share a queue.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "process.h"
#include "testing/tempdir.h"

namespace kuv::testproc {

struct JetStream {
  ::kuv::testing::TempDir dir{"kuv-nats"};
  std::unique_ptr<Child> server;
  std::string url;

  // Wrap in ASSERT_NO_FATAL_FAILURE.
  void Start() {
    ASSERT_FALSE(dir.Path().empty());
    const int port = FreePort();
    server = std::make_unique<Child>(std::vector<std::string>{"/usr/sbin/nats-server", "-js", "-a", "127.0.0.1", "-p",
                                                              std::to_string(port), "-sd", dir.Path()},
                                     std::map<std::string, std::string>{});
    ASSERT_TRUE(server->WaitForErr("Server is ready", std::chrono::seconds(20)));
    url = "nats://127.0.0.1:" + std::to_string(port);
  }
  ~JetStream() {
    if (!server) return;
    server->Signal(SIGTERM);
    (void)server->Wait(std::chrono::seconds(10));
  }
};

}  // namespace kuv::testproc
