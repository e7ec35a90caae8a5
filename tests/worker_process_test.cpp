// `kuv worker` as a whole process, against its own NATS JetStream server
// (the production stream's subjects would overlap the streams other tests
// make on the shared one) and a migrated MariaDB database.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "model/conversation.h"
#include "process.h"
#include "queue/natsqueue.h"
#include "store/sqldb/dsn.h"
#include "store/sqlstore/sqlstore.h"
#include "testing/eventually.h"
#include "testing/mysql.h"
#include "testing/tempdir.h"

namespace kuv {
namespace {

using testproc::FreePort;

using kuv::testing::Eventually;

using namespace std::chrono_literals;

// A job of a kind this worker has no handler for is claimed, tried and,
// with one attempt allowed, ends dead instead of cycling for ever; a fleet
// member's job it cannot read is completed, not tried again.
TEST(WorkerProcess, ClaimsAnnouncedJobsAndStopsOnTerm) {
  KUV_MIGRATED_DATABASE(db);
  auto ctx = base::Context::Background();

  const kuv::testing::TempDir nats_tmp("kuv-worker-nats-");
  const std::string& nats_dir = nats_tmp.Path();
  int port = FreePort();
  std::string nats_url = "nats://127.0.0.1:" + std::to_string(port);
  testproc::Child nats({"/usr/sbin/nats-server", "-js", "-a", "127.0.0.1", "-p", std::to_string(port), "-sd", nats_dir},
                       {});
  ASSERT_TRUE(nats.WaitForErr("Server is ready", 20s));

  auto st = store::sqlstore::Open(ctx, db.Dsn());
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  auto ws = (*st)->DB().Exec(ctx,
                             "INSERT INTO workspaces (slug, name, created_at, updated_at) "
                             "VALUES ('ws', 'Workspace', UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))");
  ASSERT_TRUE(ws.has_value()) << ws.error().Message();

  const std::string keys(64, 'a');
  testproc::Child worker({KUV_BINARY, "worker"}, {{"KUV_DB_DSN", db.Dsn()},
                                                  {"KUV_NATS_URL", nats_url},
                                                  {"KUV_ENCRYPTION_KEYS", "1:" + keys},
                                                  {"KUV_SESSION_SECRET", keys},
                                                  {"KUV_LOG_FORMAT", "json"}});
  ASSERT_TRUE(worker.WaitForErr("\"message\":\"worker started\"", 30s));

  model::Job job;
  job.WorkspaceID = static_cast<int64_t>(ws->last_insert_id);
  job.Kind = "unknown.kind";
  job.Subject = "jobs.default.unknown.kind";
  job.Payload = "{}";
  job.MaxAttempts = 1;
  auto enqueued = (*st)->Jobs().Enqueue(ctx, job);
  ASSERT_TRUE(enqueued.has_value()) << enqueued.error().Message();
  auto announcer = queue::Connect(ctx, nats_url);
  ASSERT_TRUE(announcer.has_value()) << announcer.error().Message();
  auto sent = (*announcer)->Enqueue(ctx, job.Subject, queue::Task{.ID = job.ID, .Kind = job.Kind});
  ASSERT_TRUE(sent.has_value()) << sent.error().Message();

  model::Job seen;
  EXPECT_TRUE(Eventually(
      [&] {
        auto j = (*st)->Jobs().Get(ctx, job.ID);
        if (j) seen = *j;
        return j && seen.Terminal();
      },
      30s))
      << "status " << seen.Status << ", attempts " << seen.Attempts;
  EXPECT_EQ(seen.Status, "dead");
  EXPECT_EQ(seen.Attempts, 1);
  EXPECT_NE(seen.LastError.find("no handler for jobs of kind \"unknown.kind\""), std::string::npos) << seen.LastError;

  model::Job member;
  member.WorkspaceID = job.WorkspaceID;
  member.Kind = "agent.run";
  member.Subject = "jobs.default.agent.run";
  member.Payload = "{}";
  member.MaxAttempts = 2;
  ASSERT_TRUE((*st)->Jobs().Enqueue(ctx, member).has_value());
  ASSERT_TRUE((*announcer)->Enqueue(ctx, member.Subject, queue::Task{.ID = member.ID, .Kind = member.Kind}));
  EXPECT_TRUE(Eventually(
      [&] {
        auto j = (*st)->Jobs().Get(ctx, member.ID);
        if (j) seen = *j;
        return j && seen.Terminal();
      },
      30s));
  EXPECT_EQ(seen.Status, "completed") << seen.LastError;
  EXPECT_EQ(seen.Attempts, 1);

  (void)(*announcer)->Close();
  worker.Signal(SIGTERM);
  testproc::Outcome o = worker.Wait(60s);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("\"message\":\"worker stopping\""), std::string::npos) << o.err;
  nats.Signal(SIGTERM);
  (void)nats.Wait(10s);
  (void)(*st)->Close();
  std::filesystem::remove_all(nats_dir);
}

// A TCP relay in front of the test database that can be made to behave as
// a frozen server: Freeze drops the connections it carries and leaves new
// ones waiting in its listen queue without a greeting, as a SIGSTOPped
// mariadbd does.
class FreezableRelay {
 public:
  FreezableRelay(std::string target_host, unsigned target_port)
      : target_host_(std::move(target_host)), target_port_(target_port) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listen_fd_, 64) != 0) {
      ADD_FAILURE() << "relay: " << std::strerror(errno);
    }
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (pipe2(wake_, O_CLOEXEC) != 0) ADD_FAILURE() << "relay: " << std::strerror(errno);
    thread_ = std::thread([this] { Loop(); });
  }
  ~FreezableRelay() {
    stop_ = true;
    Wake();
    thread_.join();
    for (auto [a, b] : pairs_) {
      close(a);
      close(b);
    }
    close(listen_fd_);
    close(wake_[0]);
    close(wake_[1]);
  }
  unsigned Port() const { return port_; }
  void Freeze() {
    frozen_ = true;
    Wake();
  }

 private:
  void Wake() { (void)!write(wake_[1], "x", 1); }

  void Loop() {
    while (!stop_) {
      const bool frozen = frozen_.load();
      if (frozen) {
        for (auto [a, b] : pairs_) {
          close(a);
          close(b);
        }
        pairs_.clear();
      }
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
      if (!frozen) fds.push_back({listen_fd_, POLLIN, 0});
      for (auto [a, b] : pairs_) {
        fds.push_back({a, POLLIN, 0});
        fds.push_back({b, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) {
        char buf[64];
        (void)!read(wake_[0], buf, sizeof buf);
        continue;
      }
      const size_t first_pair = frozen ? 1 : 2;
      std::vector<std::pair<int, int>> keep;
      for (size_t i = 0; i < pairs_.size(); ++i) {
        auto [a, b] = pairs_[i];
        if (Pump(fds[first_pair + 2 * i], a, b) && Pump(fds[first_pair + 2 * i + 1], b, a)) {
          keep.emplace_back(a, b);
        } else {
          close(a);
          close(b);
        }
      }
      pairs_.swap(keep);
      if (first_pair == 2 && fds[1].revents != 0) Accept();
    }
  }

  void Accept() {
    int in = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (in < 0) return;
    int out = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(target_port_));
    inet_pton(AF_INET, target_host_.c_str(), &addr.sin_addr);
    if (connect(out, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(in);
      close(out);
      return;
    }
    pairs_.emplace_back(in, out);
  }

  // Moves what `from` has to `to`; false when either side is done.
  static bool Pump(const pollfd& p, int from, int to) {
    if (p.revents == 0) return true;
    char buf[16384];
    ssize_t n = read(from, buf, sizeof buf);
    if (n <= 0) return false;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = write(to, buf + off, n - off);
      if (w <= 0) return false;
      off += w;
    }
    return true;
  }

  std::string target_host_;
  unsigned target_port_;
  int listen_fd_ = -1;
  unsigned port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> frozen_{false}, stop_{false};
  std::vector<std::pair<int, int>> pairs_;
  std::thread thread_;
};

// The database freezes under a running worker; asked to stop, the worker
// still ends promptly, whatever its threads were waiting on.
TEST(WorkerProcess, StopsPromptlyWhenTheDatabaseFreezes) {
  KUV_MIGRATED_DATABASE(db);
  auto dsn = store::sqldb::ParseDsn(db.Dsn());
  ASSERT_TRUE(dsn.has_value()) << dsn.error().Message();
  ASSERT_EQ(dsn->net, "tcp");
  FreezableRelay relay(dsn->host, dsn->port);
  dsn->host = "127.0.0.1";
  dsn->port = relay.Port();

  const kuv::testing::TempDir nats_tmp("kuv-worker-frozen-nats-");
  const std::string& nats_dir = nats_tmp.Path();
  int port = FreePort();
  testproc::Child nats({"/usr/sbin/nats-server", "-js", "-a", "127.0.0.1", "-p", std::to_string(port), "-sd", nats_dir},
                       {});
  ASSERT_TRUE(nats.WaitForErr("Server is ready", 20s));

  const std::string keys(64, 'a');
  testproc::Child worker({KUV_BINARY, "worker"}, {{"KUV_DB_DSN", dsn->String()},
                                                  {"KUV_NATS_URL", "nats://127.0.0.1:" + std::to_string(port)},
                                                  {"KUV_ENCRYPTION_KEYS", "1:" + keys},
                                                  {"KUV_SESSION_SECRET", keys},
                                                  {"KUV_LOG_FORMAT", "json"}});
  ASSERT_TRUE(worker.WaitForErr("\"message\":\"worker started\"", 30s));

  // Frozen past the worker's next look at its jobs, so it is waiting on
  // the database when told to stop.
  relay.Freeze();
  std::this_thread::sleep_for(17s);
  worker.Signal(SIGTERM);
  testproc::Outcome o = worker.Wait(15s);
  EXPECT_FALSE(o.timed_out) << "the worker did not stop within 15 s of SIGTERM\n" << o.err;
  nats.Signal(SIGTERM);
  (void)nats.Wait(10s);
  std::filesystem::remove_all(nats_dir);
}

}  // namespace
}  // namespace kuv
