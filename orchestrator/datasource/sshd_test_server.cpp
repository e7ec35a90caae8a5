#include "datasource/sshd_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "testing/eventually.h"
#include "testing/sockets.h"

namespace kuv::datasource {

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int FreePort() { return kuv::testing::FreePort(); }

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

}  // namespace

bool SSHDTestServer::Run(const std::string& command) { return std::system(command.c_str()) == 0; }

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
  std::filesystem::create_directories("/run/sshd");
  for (const char* key : {"host", "other", "user"}) {
    if (!Run(fmt::format("ssh-keygen -q -t ed25519 -N '' -C test -f {}/{}", dir_, key))) {
      why_ = "ssh-keygen failed";
      return false;
    }
  }
  std::filesystem::copy_file(dir_ + "/user.pub", dir_ + "/authorized_keys");
  port_ = FreePort();
  std::ofstream(dir_ + "/sshd_config") << fmt::format(
      "Port {}\nListenAddress 127.0.0.1\nHostKey {}/host\nPidFile {}/sshd.pid\nAuthorizedKeysFile {}/authorized_keys\n"
      "PermitRootLogin prohibit-password\nPasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\n"
      "StrictModes no\nAllowTcpForwarding yes\n",
      port_, dir_, dir_, dir_);
  pid_ = ::fork();
  if (pid_ == 0) {
    std::string config = dir_ + "/sshd_config";
    std::string log = dir_ + "/sshd.log";
    ::execl(sshd, sshd, "-D", "-f", config.c_str(), "-E", log.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (testing::Eventually([this] { return Accepts(port_); }, std::chrono::seconds(5))) return true;
  why_ = "sshd did not start: " + ReadFile(dir_ + "/sshd.log");
  return false;
}

SSHDTestServer::~SSHDTestServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

SSHConfig SSHDTestServer::Config() const {
  return SSHConfig{.Host = "127.0.0.1",
                   .Port = port_,
                   .User = "root",
                   .PrivateKey = "\n\n" + ReadFile(dir_ + "/user") + "\n",
                   .HostKey = ReadFile(dir_ + "/host.pub")};
}

std::string SSHDTestServer::OtherHostKey() const { return ReadFile(dir_ + "/other.pub"); }

}  // namespace kuv::datasource
