// The worker process entry: capabilities from the configuration, the checks
// before it starts, one pool per capability, and how it ends.
#include "worker/worker.h"

#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "queue/inprocess.h"
#include "testing/peer.h"
#include "worker/worker_test_util.h"

namespace kuv::worker {
namespace {

using base::Context;
using base::Result;
using namespace std::chrono_literals;

TEST(Capabilities, SplitsAtCommasTrimsAndDropsEmptyEntries) {
  struct Case {
    const char* list;
    std::vector<std::string> want;
  };
  // " default , ,gpu" splits into " default ", " " and "gpu"; trimming empties the middle part, so
  // two names remain.
  for (const Case& c : {Case{"default", {"default"}}, Case{"", {}}, Case{" , ,\t, ", {}},
                        Case{" default , ,gpu", {"default", "gpu"}}, Case{"a,,b,", {"a", "b"}}}) {
    EXPECT_EQ(Capabilities(c.list), c.want) << '"' << c.list << '"';
  }
}

TEST(WorkerRun, RefusesToStartWithoutCapabilitiesOrQueue) {
  testutil::LogCapture logs;
  queue::InProcess q;
  config::Config cfg;
  // The string isn't empty but holds no names, so the check has to look at the parsed list.
  cfg.WorkerCapabilities = " , ";
  Services svc{.config = &cfg, .queue = &q, .log = logs.Logger()};
  auto r = worker::Run(Context::Background(), svc);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "worker: no capabilities configured");

  // svc points at cfg, so this change reaches the second call, which passes the first check and
  // meets the null queue.
  cfg.WorkerCapabilities = "default";
  svc.queue = nullptr;
  r = worker::Run(Context::Background(), svc);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "worker: no queue connected");
  // Run logs this only after both checks, so its absence shows that neither call got as far as
  // starting pools.
  EXPECT_FALSE(logs.Has("worker started"));
}

class WorkerRunTest : public testutil::WorkerTest {};

// Every capability gets a pool that runs the jobs of its subjects with the
// handlers given; the fleet listener runs beside them; the end of the
// context stops everything and is a success.
TEST_F(WorkerRunTest, ServesEveryCapabilityUntilTheContextEnds) {
  const std::string other = UniqueCapability();
  // One stream holds the subjects of both capabilities, so both pools can subscribe through the
  // same queue.
  auto q = OpenNats({cap, other});
  if (!q) KUV_PEER_MISSING() << "KUV_TEST_NATS_URL is not set: start the services with scripts/services";
  config::Config cfg;
  // The stray spaces and the blank entry must be gone from the capabilities in the "worker
  // started" line checked below.
  cfg.WorkerCapabilities = " " + cap + " , ," + other;
  cfg.WorkerConcurrency = 2;

  // Atomic because the handlers run off the test thread, which reads the counts.
  std::atomic<int> runs{0}, pulls{0};
  std::promise<void> ops_started, ops_ended;
  Services svc{.config = &cfg,
               .store = st.get(),
               .queue = q.get(),
               .log = logs.Logger(),
               .handlers = {{std::string(kAgentRun),
                             [&](const Context&, const model::Job&) -> Result<> {
                               ++runs;
                               return {};
                             }},
                            {std::string(kModelPull),
                             [&](const Context&, const model::Job&) -> Result<> {
                               ++pulls;
                               return {};
                             }}},
               .fleet_ops =
                   [&](const Context& c) {
                     ops_started.set_value();
                     c.Wait();
                     ops_ended.set_value();
                   },
               .timing = Timing{.scan_every = 1h}};
  // A child context lets the test end the worker while ctx stays usable for the store calls.
  auto [run_ctx, cancel] = base::WithCancel(ctx);
  auto done = std::async(std::launch::async, [&, c = run_ctx] { return worker::Run(c, svc); });

  ASSERT_EQ(ops_started.get_future().wait_for(30s), std::future_status::ready);
  // The two jobs go to different capabilities, so both pools must work for the two waits to
  // succeed.
  model::Job run = Enqueue(std::string(kAgentRun), cap, 0, q.get());
  model::Job pull = Enqueue(std::string(kModelPull), other, 0, q.get());
  EXPECT_TRUE(WaitForJob(run.ID, [](const model::Job& j) { return j.Status == "completed"; }));
  EXPECT_TRUE(WaitForJob(pull.ID, [](const model::Job& j) { return j.Status == "completed"; }));
  // Both jobs are already completed, and a count of one each shows that each kind reached its own
  // handler once.
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(pulls, 1);

  cancel();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(done.get().has_value());
  // A zero wait suffices because Run joins the listener before it returns.
  EXPECT_EQ(ops_ended.get_future().wait_for(0s), std::future_status::ready);

  auto started = logs.With("worker started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["capabilities"], base::Json::array({cap, other}));
  EXPECT_EQ(started[0]["concurrency"], 2);
  EXPECT_TRUE(logs.Has("worker stopping"));
}

// A pool that cannot subscribe ends the worker with its error, and what
// was started is stopped before Run returns.
TEST_F(WorkerRunTest, EndsWithTheFirstPoolFailure) {
  queue::InProcess q;
  // Closing the queue first makes the pool's subscription fail.
  ASSERT_TRUE(q.Close().has_value());
  config::Config cfg;
  cfg.WorkerCapabilities = cap;
  std::atomic<bool> ops_running{false};
  Services svc{
      .config = &cfg, .store = st.get(), .queue = &q, .log = logs.Logger(), .fleet_ops = [&](const Context& c) {
        ops_running = true;
        c.Wait();
        ops_running = false;
      }};
  auto r = worker::Run(ctx, svc);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "subscribe worker 0: queue: closed");
  // This holds however late the listener got going: it clears the flag once its context ends, and
  // Run waits for it.
  EXPECT_FALSE(ops_running);
  EXPECT_TRUE(logs.Has("worker started"));
  // Only a successful outcome logs this line.
  EXPECT_FALSE(logs.Has("worker stopping"));
}

}  // namespace
}  // namespace kuv::worker
