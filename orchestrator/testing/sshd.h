// A throwaway OpenSSH server on a free loopback port, with its own host key,
// one authorized user key and TCP forwarding on, for the tests of the
// tunnels and the SSH tools. It needs root (sshd's privilege separation);
// Start says why it could not.
//
// With questions on, sshd signs in through PAM's keyboard-interactive
// questions: the password kPassword, checked by pam_exec, then a time-based
// code of pam_oath. sshd names its PAM service after the program, so it runs
// through a link of its own name and the service file is removed on stop.
#pragma once

#include <sys/types.h>

#include <string>

#include "datasource/datasource.h"

namespace kuv::testing {

struct SSHDOptions {
  bool Questions = false;
  // When set, the account runs what it is sent with this shell's -c, as an
  // account whose login shell it is would, from a home folder of the
  // server's own (Home) rather than root's.
  std::string LoginShell;
};

class SSHDTestServer {
 public:
  static constexpr const char* kPassword = "kuv-test-password";
  // The secret, in hex, whose time-based codes pam_oath accepts (for
  // oathtool --totp where a test's script must work one out itself).
  static constexpr const char* kCodeSecret = "3132333435363738393031323334353637383930";

  explicit SSHDTestServer(SSHDOptions options = {}) : options_(options) {}
  SSHDTestServer(const SSHDTestServer&) = delete;
  SSHDTestServer& operator=(const SSHDTestServer&) = delete;
  ~SSHDTestServer();

  bool Start();
  const std::string& Why() const { return why_; }
  int Port() const { return port_; }
  // The bastion settings that log in with the user key.
  datasource::SSHConfig Config() const;
  // The server's own host key, in authorized-keys form.
  std::string HostKey() const;
  // The private key that signs in as root.
  std::string UserKey() const;
  // A host key of another server, in authorized-keys form.
  std::string OtherHostKey() const;
  // The account's home folder when a login shell is set.
  std::string Home() const { return dir_ + "/home"; }
  // The code pam_oath accepts now, and the one of the next 30 seconds.
  std::string Code(int step_offset = 0) const;

 private:
  bool Run(const std::string& command);
  bool WritePAM();
  SSHDOptions options_;
  std::string dir_;
  std::string why_;
  std::string program_;
  std::string pam_file_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace kuv::testing
