// `kuv worker` as a whole process, against its own NATS JetStream server
// (the production stream's subjects would overlap the streams other tests
// make on the shared one) and a migrated MariaDB database.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "model/conversation.h"
#include "process.h"
#include "queue/natsqueue.h"
#include "store/sqlstore/sqlstore.h"
#include "testing/eventually.h"
#include "testing/mysql.h"

namespace kuv {
namespace {

using testproc::FreePort;

using kuv::testing::Eventually;

using namespace std::chrono_literals;

// A job of a kind this worker has no handler for is claimed, tried and,
// with one attempt allowed, ends dead instead of cycling for ever.
TEST(WorkerProcess, ClaimsAnnouncedJobsAndStopsOnTerm) {
  KUV_MIGRATED_DATABASE(db);
  auto ctx = base::Context::Background();

  std::string nats_dir = ::testing::TempDir() + "/kuv-worker-nats-" + std::to_string(getpid());
  std::filesystem::create_directories(nats_dir);
  int port = FreePort();
  std::string nats_url = "nats://127.0.0.1:" + std::to_string(port);
  testproc::Child nats({"/usr/sbin/nats-server", "-js", "-a", "127.0.0.1", "-p", std::to_string(port), "-sd", nats_dir},
                       {});
  ASSERT_TRUE(nats.WaitForErr("Server is ready", 20s));

  auto st = sqlstore::Open(ctx, db.Dsn());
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
  job.Kind = "agent.run";
  job.Subject = "jobs.default.agent.run";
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
  EXPECT_NE(seen.LastError.find("no handler for jobs of kind \"agent.run\""), std::string::npos) << seen.LastError;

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

}  // namespace
}  // namespace kuv
