// The client set-up against `openssl s_server` on loopback, each server
// limited to what one case needs.
#include "personal/core/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "testing/sockets.h"
#include "testing/tempdir.h"

extern char** environ;

namespace kuv::personal {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Gives -1 when nothing accepts the connection, which the constructor below takes as not yet
// listening.
int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t FreePort() { return static_cast<uint16_t>(kuv::testing::FreePort()); }

// Runs openssl s_server as a child from construction to destruction. The constructor returns once
// the port accepts a connection or its tries are used up, so a test can connect straight away.
class SServer {
 public:
  SServer(const std::vector<std::string>& extra, const std::string& dir) : port_(FreePort()) {
    std::vector<std::string> args{
        "openssl", "s_server",        "-quiet", "-accept",       fmt::format("127.0.0.1:{}", port_),
        "-cert",   dir + "/cert.pem", "-key",   dir + "/key.pem"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    // argv points into the strings of args, so args must be complete before this loop and outlive
    // the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnp(&pid_, "openssl", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // Up to 200 tries 10 ms apart give the server about 2 s to start listening.
    for (int i = 0; i < 200; ++i) {
      int fd = Connect(port_);
      if (fd >= 0) {
        ::close(fd);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  ~SServer() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  uint16_t Port() const { return port_; }

 private:
  uint16_t port_;
  pid_t pid_ = 0;
};

// The handshake's outcome: the protocol agreed on, or why it failed.
std::string Handshake(SSL_CTX* ctx, uint16_t port) {
  int fd = Connect(port);
  if (fd < 0) return "no connection";
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  // This name is sent to the server in the handshake; the next call is the one that makes OpenSSL
  // compare the certificate with it.
  SSL_set_tlsext_host_name(ssl, "localhost");
  SSL_set1_host(ssl, "localhost");
  ERR_clear_error();
  // Any failure of the handshake gives the same word, so a test sees that it failed and not the
  // cause.
  std::string out = SSL_connect(ssl) == 1 ? SSL_get_version(ssl) : "refused";
  // SSL_free leaves the descriptor open, because SSL_set_fd does not hand over its ownership, so
  // it is closed separately.
  SSL_free(ssl);
  ::close(fd);
  return out;
}

class TlsTest : public ::testing::Test {
 protected:
  // A certificate for "localhost" with the key `keyopt`, self-signed, which
  // is also the trust the client is given.
  std::string MakeCert(const std::string& name, const std::string& keyopt) {
    std::string d = dir_ / name;
    std::string cmd = fmt::format(
        "mkdir -p '{0}' && openssl req -x509 -newkey {1} -keyout '{0}/key.pem' -out '{0}/cert.pem' -days 2 -nodes "
        "-subj /CN=localhost -addext subjectAltName=DNS:localhost >/dev/null 2>&1",
        d, keyopt);
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return d;
  }
  // Trusts only the certificate in that folder; the caller frees the context.
  SSL_CTX* Client(const std::string& d) {
    SSL_CTX* ctx = NewTlsClientContext(std::filesystem::path(d) / "cert.pem");
    EXPECT_NE(ctx, nullptr);
    return ctx;
  }
  TempDir dir_;
};

TEST_F(TlsTest, AcceptsOnlyTheConfiguredProtocolsSuitesAndCurves) {
  const std::string p256 = MakeCert("p256", "ec -pkeyopt ec_paramgen_curve:P-256");
  const std::string p521 = MakeCert("p521", "ec -pkeyopt ec_paramgen_curve:P-521");
  const std::string rsa = MakeCert("rsa", "rsa:2048");
  struct Case {
    std::string dir;
    std::vector<std::string> server;
    std::string want;
    const char* why;
  };
  // Each server is held to a protocol, suite or curve, so that a refusal has one cause. The server
  // for TLS 1.1 runs at security level 0, since current OpenSSL does not speak that version at a
  // higher one, and the refusal is then the client's. The P-521 certificate is trusted, so it
  // fails for its curve and not for an unknown issuer.
  const Case cases[] = {
      {p256, {"-tls1_3"}, "TLSv1.3", "P-256 with TLS 1.3"},
      {rsa, {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"}, "TLSv1.2", "an RSA suite of TLS 1.2"},
      {rsa, {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, "refused", "TLS 1.1"},
      {rsa, {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA384"}, "refused", "CBC-only suites"},
      {p521, {"-tls1_3"}, "refused", "a P-521 certificate over TLS 1.3"},
      {p521, {"-tls1_2"}, "refused", "a P-521 certificate over TLS 1.2"},
      {p256, {"-tls1_3", "-groups", "P-521"}, "refused", "only P-521 for the key exchange"},
  };
  for (const auto& c : cases) {
    // A new server for each case, started with the same folder the client trusts.
    SServer server(c.server, c.dir);
    SSL_CTX* ctx = Client(c.dir);
    EXPECT_EQ(Handshake(ctx, server.Port()), c.want) << c.why;
    SSL_CTX_free(ctx);
  }
}

TEST_F(TlsTest, AnUntrustedCertificateIsRefused) {
  const std::string p256 = MakeCert("p256", "ec -pkeyopt ec_paramgen_curve:P-256");
  const std::string other = MakeCert("other", "ec -pkeyopt ec_paramgen_curve:P-256");
  SServer server({"-tls1_3"}, p256);
  // The client trusts a certificate of the same name and curve but with another key, so only the
  // trust differs from the first case above.
  SSL_CTX* ctx = Client(other);
  EXPECT_EQ(Handshake(ctx, server.Port()), "refused");
  SSL_CTX_free(ctx);
  EXPECT_EQ(InstallTlsProvider(), InstallTlsProvider()) << "one process-wide context";
}

}  // namespace
}  // namespace kuv::personal
