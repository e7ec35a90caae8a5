// A throwaway OpenSSH server on a free loopback port, with its own host key,
// one authorized user key and TCP forwarding on, for the tunnel tests.
// It needs root (sshd's privilege separation); Start says why it could not.
#pragma once

#include <sys/types.h>

#include <string>

#include "datasource/datasource.h"

namespace kuv::datasource {

class SSHDTestServer {
 public:
  SSHDTestServer() = default;
  SSHDTestServer(const SSHDTestServer&) = delete;
  SSHDTestServer& operator=(const SSHDTestServer&) = delete;
  ~SSHDTestServer();

  bool Start();
  const std::string& Why() const { return why_; }
  int Port() const { return port_; }
  // The bastion settings that log in with the user key.
  SSHConfig Config() const;
  // A host key of another server, in authorized-keys form.
  std::string OtherHostKey() const;

 private:
  bool Run(const std::string& command);
  std::string dir_;
  std::string why_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace kuv::datasource
