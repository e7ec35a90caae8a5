/*
 * Runs a real sshd as a child process on a free loopback port, with all its keys, settings and log
 * in one temporary folder. Start checks what it needs, writes the folder, forks and then polls the
 * port; a step that fails leaves its reason in why_ and returns false. The accessors read the
 * generated key files back from that folder, so they give something useful only after Start. The
 * destructor undoes it in turn: first the processes, then the PAM files outside the folder, then
 * the folder itself.
 */
#include "testing/sshd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "testing/eventually.h"
#include "testing/sockets.h"

namespace kuv::testing {

namespace {

// A file that cannot be opened reads as empty, without an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Only completes a TCP connection and drops it, which is enough to know that the listener is up.
bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// What the command prints on standard output, less the line breaks at its end. The exit status is
// ignored, so a command that fails can look like one that printed nothing.
std::string Output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace

bool SSHDTestServer::Run(const std::string& command) { return std::system(command.c_str()) == 0; }

// Needs dir_ and port_ set, as both go into the files and names written here. It replaces
// program_, so Start calls it after choosing the plain sshd and before the fork.
bool SSHDTestServer::WritePAM() {
  const std::string modules = "/lib/x86_64-linux-gnu/security";
  if (!std::filesystem::exists(modules + "/pam_oath.so") || !std::filesystem::exists(modules + "/pam_exec.so")) {
    why_ = "libpam-oath is not installed (scripts/install-deps installs it)";
    return false;
  }
  if (::access("/usr/bin/oathtool", X_OK) != 0) {
    why_ = "oathtool is not installed (scripts/install-deps installs it)";
    return false;
  }
  // pam_exec hands the password over on standard input with a NUL at its end, which tr removes
  // before the comparison. The stream is a temporary, so the file is written and closed before its
  // mode changes.
  std::ofstream(dir_ + "/password.sh") << fmt::format("#!/bin/sh\npw=$(tr -d '\\000')\n[ \"$pw\" = '{}' ]\n",
                                                      kPassword);
  std::filesystem::permissions(dir_ + "/password.sh", std::filesystem::perms::owner_all);
  // T30/6 means time steps of 30 seconds and six digits; Code steps by the same 30 seconds.
  std::ofstream(dir_ + "/users.oath") << fmt::format("HOTP/T30/6 root - {}\n", kCodeSecret);
  std::filesystem::permissions(dir_ + "/users.oath",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The program's name is its PAM service's name.
  program_ = fmt::format("/usr/local/sbin/kuv-sshd-{}", port_);
  pam_file_ = fmt::format("/etc/pam.d/kuv-sshd-{}", port_);
  // A link left behind under the same port would make create_symlink throw.
  std::filesystem::remove(program_);
  std::filesystem::create_symlink("/usr/sbin/sshd", program_);
  // With requisite a wrong password ends the sign-in at once, so the code is asked for only after
  // a right one.
  std::ofstream(pam_file_) << fmt::format(
      "auth requisite pam_exec.so expose_authtok quiet {}/password.sh\n"
      "auth required pam_oath.so usersfile={}/users.oath window=2 digits=6\n"
      "account required pam_permit.so\nsession required pam_permit.so\n",
      dir_, dir_);
  return true;
}

bool SSHDTestServer::Start() {
  const char* sshd = "/usr/sbin/sshd";
  if (::geteuid() != 0) {
    why_ = "sshd needs root to run";
    return false;
  }
  if (::access(sshd, X_OK) != 0) {
    why_ = "openssh-server is not installed (scripts/install-deps installs it)";
    return false;
  }
  char tmpl[] = "/tmp/kuv-sshd.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    why_ = "no temporary folder";
    return false;
  }
  dir_ = tmpl;
  // sshd refuses to start without its privilege separation folder.
  std::filesystem::create_directories("/run/sshd");
  // The key named other never reaches the settings of sshd; it only serves OtherHostKey.
  for (const char* key : {"host", "other", "user"}) {
    if (!Run(fmt::format("ssh-keygen -q -t ed25519 -N '' -C test -f {}/{}", dir_, key))) {
      why_ = "ssh-keygen failed";
      return false;
    }
  }
  std::filesystem::copy_file(dir_ + "/user.pub", dir_ + "/authorized_keys");
  port_ = FreePort();
  program_ = sshd;
  if (options_.Questions && !WritePAM()) return false;
  std::string auth =
      options_.Questions
          ? "PermitRootLogin yes\nPasswordAuthentication no\nKbdInteractiveAuthentication yes\nUsePAM yes\n"
          : "PermitRootLogin prohibit-password\nPasswordAuthentication no\n"
            "KbdInteractiveAuthentication no\nUsePAM no\n";
  std::string shell;
  if (!options_.LoginShell.empty()) {
    std::filesystem::create_directories(Home());
    // sshd runs this through root's own shell, which hands the command sent
    // to the other shell untouched, as one argument.
    shell = fmt::format("ForceCommand cd {0} && HOME={0} exec {1} -c \"$SSH_ORIGINAL_COMMAND\"\n", Home(),
                        options_.LoginShell);
  }
  // StrictModes is off because sshd would otherwise check who may write to the folders above
  // authorized_keys, and anyone may write to /tmp.
  std::ofstream(dir_ + "/sshd_config") << fmt::format(
      "Port {}\nListenAddress 127.0.0.1\nHostKey {}/host\nPidFile {}/sshd.pid\nAuthorizedKeysFile {}/authorized_keys\n"
      "{}StrictModes no\nAllowTcpForwarding yes\nMaxSessions 10\n{}",
      port_, dir_, dir_, dir_, auth, shell);
  // Named before the fork, so the child allocates nothing before exec.
  const std::string config = dir_ + "/sshd_config";
  const std::string log = dir_ + "/sshd.log";
  // The option -D keeps sshd in the foreground, so pid_ stays the listener's process and also
  // names its group, which the destructor signals.
  pid_ = ::fork();
  if (pid_ == 0) {
    // A group of its own, so that the sessions it forks end with it.
    ::setpgid(0, 0);
    ::execl(program_.c_str(), program_.c_str(), "-D", "-f", config.c_str(), "-E", log.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (Eventually([this] { return Accepts(port_); }, std::chrono::seconds(5))) return true;
  why_ = "sshd did not start: " + ReadFile(dir_ + "/sshd.log");
  return false;
}

SSHDTestServer::~SSHDTestServer() {
  if (pid_ > 0) {
    // The listener and the sessions it forked, which may still be writing
    // their log into the folder.
    ::kill(-pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    // Signal 0 only asks whether the group still has a member; sessions that outlast two seconds
    // are killed.
    if (!Eventually([this] { return ::kill(-pid_, 0) != 0; }, std::chrono::seconds(2))) ::kill(-pid_, SIGKILL);
  }
  // The overloads taking an error code do not throw, which a destructor must not do.
  std::error_code ec;
  if (!pam_file_.empty()) {
    std::filesystem::remove(pam_file_, ec);
    std::filesystem::remove(program_, ec);
  }
  if (!dir_.empty()) {
    // Tried again for up to two seconds, since a file created during the removal makes it fail.
    Eventually(
        [this] {
          std::error_code failed;
          std::filesystem::remove_all(dir_, failed);
          return !failed;
        },
        std::chrono::seconds(2));
  }
}

datasource::SSHConfig SSHDTestServer::Config() const {
  // The key is wrapped in extra line breaks, so whoever reads this setting has to cope with them.
  return datasource::SSHConfig{.Host = "127.0.0.1",
                               .Port = port_,
                               .User = "root",
                               .PrivateKey = "\n\n" + UserKey() + "\n",
                               .HostKey = HostKey()};
}

std::string SSHDTestServer::HostKey() const { return ReadFile(dir_ + "/host.pub"); }
std::string SSHDTestServer::UserKey() const { return ReadFile(dir_ + "/user"); }
std::string SSHDTestServer::OtherHostKey() const { return ReadFile(dir_ + "/other.pub"); }

// An offset of 1 asks for the code 30 seconds ahead, -1 for the one 30 seconds back.
std::string SSHDTestServer::Code(int step_offset) const {
  return Output(fmt::format("oathtool --totp --now=\"now + {} seconds\" {}", step_offset * 30, kCodeSecret));
}

}  // namespace kuv::testing
