// The NATS queue's report readers, measured beside a floor taken in the same
// run, against the JetStream server at KUV_TEST_NATS_URL:
//
//   SubscribeAll  tasks per second one reader takes from a SubscribeAll
//                 subscription that reads a stream of 50,000 tasks from its
//                 start (each task decoded and acknowledged), against
//                 nats.c's own batch pull of the same stream (fetches of 256,
//                 each message acknowledged) run just before it in every
//                 iteration; both rates and their ratio.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nats/nats.h>

#include "queue/natsqueue.h"

namespace kuv::queue {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTasks = 50000;
constexpr int kFetch = 256;

[[noreturn]] void Die(std::string_view what, std::string_view why) {
  std::fprintf(stderr, "queue_bench: %.*s: %.*s\n", int(what.size()), what.data(), int(why.size()), why.data());
  std::exit(1);
}

void Must(natsStatus s, std::string_view what) {
  if (s != NATS_OK) Die(what, natsStatus_GetText(s));
}

// A stream of its own holding kTasks report tasks, made once per process and
// deleted at exit.
struct Stream {
  std::string url;
  std::string root = fmt::format("qb{}", getpid());
  NatsOptions options;
  natsConnection* conn = nullptr;
  jsCtx* js = nullptr;
  int groups = 0;

  Stream() {
    const char* u = std::getenv("KUV_TEST_NATS_URL");
    if (u == nullptr || *u == '\0') Die("KUV_TEST_NATS_URL", "not set");
    url = u;
    options.Stream = "KUV_BENCH_" + root;
    options.Subjects = {root + ".>"};
    Must(natsConnection_ConnectTo(&conn, url.c_str()), "connect");
    Must(natsConnection_JetStream(&js, conn, nullptr), "jetstream");
    // The queue declares the stream as it would in production.
    auto q = Connect(base::Context::Background(), url, options);
    if (!q) Die("declare the stream", q.error().Message());
    static_cast<void>((*q)->Close());

    const std::string subject = root + ".reports.agent";
    for (int i = 0; i < kTasks; ++i) {
      auto data = EncodeTask(Task{.ID = fmt::format("agent-{}", i),
                                  .Kind = "agent.run",
                                  .WorkspaceID = 1,
                                  .Payload = R"({"workspace_id":1,"user_id":2,"session_id":3,"step_id":4})"});
      if (!data) Die("encode", data.error().Message());
      Must(js_PublishAsync(js, subject.c_str(), data->data(), int(data->size()), nullptr), "publish");
    }
    Must(js_PublishAsyncComplete(js, nullptr), "publish complete");
  }
  ~Stream() {
    js_DeleteStream(js, options.Stream.c_str(), nullptr, nullptr);
    jsCtx_Destroy(js);
    natsConnection_Destroy(conn);
  }

  std::string NextGroup() { return fmt::format("bench-{}", groups++); }
  void Forget(const std::string& consumer) {
    js_DeleteConsumer(js, options.Stream.c_str(), consumer.c_str(), nullptr, nullptr);
  }
};

Stream& TheStream() {
  static Stream stream;
  return stream;
}

// Seconds nats.c alone takes to pull and acknowledge the whole stream.
double BatchPullSeconds(Stream& s) {
  const std::string durable = s.NextGroup();
  const std::string subject = s.root + ".reports.>";
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Config.AckPolicy = js_AckExplicit;
  so.Config.DeliverPolicy = js_DeliverAll;
  natsSubscription* sub = nullptr;
  jsErrCode code = jsErrCode(0);
  Must(js_PullSubscribe(&sub, s.js, subject.c_str(), durable.c_str(), nullptr, &so, &code), "pull subscribe");
  const auto start = Clock::now();
  int got = 0;
  while (got < kTasks) {
    natsMsgList list{};
    Must(natsSubscription_Fetch(&list, sub, kFetch, 5000, &code), "fetch");
    for (int i = 0; i < list.Count; ++i) Must(natsMsg_Ack(list.Msgs[i], nullptr), "ack");
    got += list.Count;
    natsMsgList_Destroy(&list);
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  natsSubscription_Unsubscribe(sub);
  natsSubscription_Destroy(sub);
  s.Forget(durable);
  return took;
}

// Seconds a SubscribeAll reader takes to receive the whole stream.
double SubscribeAllSeconds(Stream& s, NATS& q) {
  const std::string group = s.NextGroup();
  const auto ctx = base::Context::Background();
  const auto start = Clock::now();
  auto sub = q.SubscribeAll(ctx, s.root + ".reports.>", group);
  if (!sub) Die("subscribe", sub.error().Message());
  for (int i = 0; i < kTasks; ++i) {
    auto t = (*sub)->Tasks().Recv(ctx);
    if (!t) Die("receive", "the subscription ended");
    benchmark::DoNotOptimize(t);
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  static_cast<void>((*sub)->Close());
  s.Forget(ConsumerName(group));
  return took;
}

void SubscribeAll(benchmark::State& state) {
  Stream& s = TheStream();
  auto q = Connect(base::Context::Background(), s.url, s.options);
  if (!q) Die("connect", q.error().Message());
  double ours = 0;
  double floor = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    floor += BatchPullSeconds(s);
    const double took = SubscribeAllSeconds(s, **q);
    state.SetIterationTime(took);
    ours += took;
    ++runs;
  }
  static_cast<void>((*q)->Close());
  const double tasks = double(kTasks) * double(runs);
  state.counters["tasks_per_s"] = tasks / ours;
  state.counters["floor_batch_pull_per_s"] = tasks / floor;
  state.counters["ratio_to_floor"] = (tasks / ours) / (tasks / floor);
}
BENCHMARK(SubscribeAll)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace kuv::queue

BENCHMARK_MAIN();
