// `kuv server` and `kuv dev` as whole processes on loopback with the test
// database: the health probe, the edition flags, and a second server on a
// busy address that waits for the first to stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "process.h"
#include "testing/mysql.h"

namespace kuv {
namespace {

using namespace std::chrono_literals;

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// One GET over a fresh connection: the whole answer, headers included.
std::string Get(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "";
  }
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  (void)!::write(fd, req.data(), req.size());
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

std::map<std::string, std::string> Env(const std::string& dsn, int port) {
  const std::string keys(64, 'a');
  return {{"KUV_DB_DSN", dsn},
          {"KUV_HTTP_ADDR", "127.0.0.1:" + std::to_string(port)},
          {"KUV_ENCRYPTION_KEYS", "1:" + keys},
          {"KUV_SESSION_SECRET", keys},
          {"KUV_NATS_URL", "nats://127.0.0.1:1"},
          {"KUV_SHUTDOWN_GRACE", "5s"},
          {"KUV_LOG_FORMAT", "json"}};
}

TEST(HTTPProcess, HealthAndEditionFlagsPerMode) {
  KUV_MIGRATED_DATABASE(db);
  int port = FreePort();
  {
    testproc::Child server({KUV_BINARY, "server"}, Env(db.Dsn(), port));
    ASSERT_TRUE(server.WaitForErr("http server listening", 60s));
    std::string health = Get(port, "/healthz");
    EXPECT_NE(health.find("200 OK"), std::string::npos) << health;
    EXPECT_NE(health.find(R"({"db":"ok","status":"ok"})"), std::string::npos) << health;
    EXPECT_NE(
        Get(port, "/v1/meta").find(R"({"single_user":false,"local_sign_in":false,"single_machine":false,"dev":false})"),
        std::string::npos);
    server.Signal(SIGTERM);
    auto o = server.Wait(30s);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("shutting down: no new work, finishing what is under way"), std::string::npos);
    // The probe is logged at debug level only.
    EXPECT_EQ(o.err.find("\"path\":\"/healthz\""), std::string::npos);
  }
  auto env = Env(db.Dsn(), port);
  env["KUV_DEV_SIGN_IN_EMAIL"] = "dev@example.com";
  env["KUV_DEV_SIGN_IN_PASSWORD"] = "dev-password";
  testproc::Child dev({KUV_BINARY, "dev"}, env);
  ASSERT_TRUE(dev.WaitForErr("http server listening", 60s));
  EXPECT_NE(Get(port, "/v1/meta").find(R"("dev":true)"), std::string::npos);
  dev.Signal(SIGTERM);
  EXPECT_EQ(dev.Wait(30s).status, 0);
}

TEST(HTTPProcess, SecondServerWaitsForTheBusyAddress) {
  KUV_MIGRATED_DATABASE(db);
  int port = FreePort();
  testproc::Child first({KUV_BINARY, "server"}, Env(db.Dsn(), port));
  ASSERT_TRUE(first.WaitForErr("http server listening", 60s));
  testproc::Child second({KUV_BINARY, "server"}, Env(db.Dsn(), port));
  ASSERT_TRUE(second.WaitForErr("the address is still in use, waiting for the previous server to let go", 60s));
  std::this_thread::sleep_for(1s);
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(30s).status, 0);
  ASSERT_TRUE(second.WaitForErr("http server listening", 30s));
  EXPECT_NE(Get(port, "/healthz").find("200 OK"), std::string::npos);
  second.Signal(SIGTERM);
  auto o = second.Wait(30s);
  EXPECT_EQ(o.status, 0);
  size_t warned = 0;
  for (size_t at = 0; (at = o.err.find("the address is still in use", at)) != std::string::npos; ++at) ++warned;
  EXPECT_EQ(warned, 1u) << o.err;
}

}  // namespace
}  // namespace kuv
