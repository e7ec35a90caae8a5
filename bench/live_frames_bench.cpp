// A turn's frame from its making to a listener on another server, beside
// the same on the server that runs the turn, against the JetStream server at
// KUV_TEST_NATS_URL:
//
//   one server    the frame written to the run, taken by a listener of that
//                 run (the floor);
//   across        the frame written to a run that two serving processes
//                 share (each with a connection of its own), taken by a
//                 listener of the copy the other process follows;
//   queue         "across" without the run and its copy: a task of the same
//                 size posted to an outbox of one connection and taken from
//                 a follower of the subject on the other, through the
//                 queue's pull consumer, its pump and its buffer;
//   JetStream     the floor of "across": a message of the same size
//                 published on one connection to a stream of the bench's
//                 own, stored, and pushed to a consumer on the other
//                 connection, nats.c alone without anything of ours.
//
// Each frame is written only once the one before it was taken, so each
// figure is one frame's whole way. Both are measured in the same run, one
// frame of each in turn; the medians, the 99th percentiles and the ratio of
// the medians are printed. The HTTP response that would carry the frame on
// to a client is the same on both ways and left out of both.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nats/nats.h>

#include "app/livepeers.h"
#include "base/json.h"
#include "chat/frame.h"
#include "model/conversation.h"
#include "queue/natsqueue.h"
#include "run/run.h"

namespace kuv {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFrames = 2000;
constexpr int kWarmUp = 100;

[[noreturn]] void Die(std::string_view what, std::string_view why) {
  std::fprintf(stderr, "live_frames_bench: %.*s: %.*s\n", int(what.size()), what.data(), int(why.size()), why.data());
  std::exit(1);
}

chat::Frame Delta(int i) {
  chat::Frame f;
  f.Type = std::string(chat::kDelta);
  f.Message = base::Json(fmt::format("word {} of a long answer ", i));
  return f;
}

// Microseconds from the write to the listener's taking the frame.
double Took(run::Run& run, run::Subscription& sub, int i) {
  const auto start = Clock::now();
  if (!run.Write(Delta(i))) Die("write", "the run refused a frame");
  if (!sub.Pop(base::Context::Background())) Die("listen", "the listener ended");
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// The bare JetStream hop: publish, store, push to a subscriber of another
// connection; microseconds per message, each sent once the one before it
// arrived.
std::vector<double> JetStreamHops(const char* url, size_t size) {
  natsConnection* pub = nullptr;
  natsConnection* sub_conn = nullptr;
  jsCtx* js = nullptr;
  jsCtx* sub_js = nullptr;
  natsOptions* opts = nullptr;
  natsOptions_Create(&opts);
  natsOptions_SetURL(opts, url);
  natsOptions_SetSendAsap(opts, true);
  if (natsConnection_Connect(&pub, opts) != NATS_OK || natsConnection_Connect(&sub_conn, opts) != NATS_OK) {
    Die("floor", "connect");
  }
  natsOptions_Destroy(opts);
  natsConnection_JetStream(&js, pub, nullptr);
  natsConnection_JetStream(&sub_js, sub_conn, nullptr);
  const std::string stream = fmt::format("KUV_BENCH_FLOOR_{}", getpid());
  const std::string subject = fmt::format("bench.floor.{}", getpid());
  const char* subjects[] = {subject.c_str()};
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  cfg.Name = stream.c_str();
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 1;
  cfg.Storage = js_FileStorage;
  if (js_AddStream(nullptr, js, &cfg, nullptr, nullptr) != NATS_OK) Die("floor", "add the stream");
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = stream.c_str();
  so.Config.DeliverPolicy = js_DeliverNew;
  so.Config.AckPolicy = js_AckNone;
  natsSubscription* sub = nullptr;
  if (js_SubscribeSync(&sub, sub_js, subject.c_str(), nullptr, &so, nullptr) != NATS_OK) Die("floor", "subscribe");
  const std::string body(size, 'x');
  std::vector<double> took;
  for (int i = 0; i < kWarmUp + kFrames; ++i) {
    const auto start = Clock::now();
    if (natsConnection_Publish(pub, subject.c_str(), body.data(), int(body.size())) != NATS_OK) Die("floor", "publish");
    natsMsg* m = nullptr;
    if (natsSubscription_NextMsg(&m, sub, 5000) != NATS_OK) Die("floor", "no message");
    natsMsg_Destroy(m);
    if (i >= kWarmUp) took.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  natsSubscription_Destroy(sub);
  js_DeleteStream(js, stream.c_str(), nullptr, nullptr);
  jsCtx_Destroy(sub_js);
  jsCtx_Destroy(js);
  natsConnection_Destroy(sub_conn);
  natsConnection_Destroy(pub);
  return took;
}

// The queue's own hop: an outbox of one connection to a follower of the
// subject on the other.
std::vector<double> QueueHops(queue::NATS& from, queue::NATS& to, size_t size) {
  const std::string subject = fmt::format("live.bench.{}", getpid());
  auto follower = to.Follow(base::Context::Background(), subject);
  if (!follower) Die("queue", follower.error().Message());
  auto box = from.OpenOutbox({});
  if (!box) Die("queue", box.error().Message());
  const queue::Task task{.Kind = "frame", .Payload = base::Json(std::string(size, 'x')).dump()};
  std::vector<double> took;
  for (int i = 0; i < kWarmUp + kFrames; ++i) {
    const auto start = Clock::now();
    if (!(*box)->Post(subject, task)) Die("queue", "the outbox refused a task");
    if (!(*follower)->Tasks().Recv(base::Context::Background())) Die("queue", "the follower ended");
    if (i >= kWarmUp) took.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  (*box)->Close(std::chrono::seconds(5));
  if (auto closed = (*follower)->Close(); !closed) Die("queue", closed.error().Message());
  return took;
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

int Main() {
  const char* url = std::getenv("KUV_TEST_NATS_URL");
  if (url == nullptr || *url == '\0') Die("KUV_TEST_NATS_URL", "not set");
  const auto ctx = base::Context::Background();
  auto here = queue::Connect(ctx, url);
  if (!here) Die("connect", here.error().Message());
  auto there = queue::Connect(ctx, url);
  if (!there) Die("connect", there.error().Message());
  const auto always = [](const base::Context&, const model::Run&) { return true; };
  auto runs_it = std::make_shared<app::LivePeers>(**here, always, "pl_bench_here", logging::Logger());
  auto follows = std::make_shared<app::LivePeers>(**there, always, "pl_bench_there", logging::Logger());

  const std::string uid = fmt::format("run_bench{}x{}", getpid(), Clock::now().time_since_epoch().count());
  auto local = run::Run::New(uid + "l", 1, 2, 3, nullptr);
  auto shared = run::Run::New(uid, 1, 2, 3, nullptr);
  shared->CopyTo(runs_it);
  shared->Recorded(0);
  model::Run row{.UID = uid, .WorkspaceID = 3, .SessionID = 1, .UserID = 2, .Owner = "pl_bench_here"};
  auto copy = follows->Follow(row);
  if (!copy) Die("follow", "the copy could not be made");
  auto near = local->Subscribe(-1);
  auto far = copy->Subscribe(-1);

  std::vector<double> one, across;
  for (int i = 0; i < kWarmUp + kFrames; ++i) {
    const double a = Took(*local, near, i);
    const double b = Took(*shared, far, i);
    if (i < kWarmUp) continue;
    one.push_back(a);
    across.push_back(b);
  }
  // A task on a run's subject as it travels: the frame's JSON in the
  // task's envelope.
  const size_t frame_size = chat::EncodeFrame(Delta(0), 0).value_or("").size() + 80;
  const auto queue_hops = QueueHops(**here, **there, frame_size - 80);
  const auto floor = JetStreamHops(url, frame_size);
  const double one_median = Percentile(one, 0.5), across_median = Percentile(across, 0.5);
  const double floor_median = Percentile(floor, 0.5);
  std::printf("frames: %d of each way, one at a time\n", kFrames);
  std::printf("one server:  median %.1f us, p99 %.1f us\n", one_median, Percentile(one, 0.99));
  std::printf("across:      median %.1f us, p99 %.1f us\n", across_median, Percentile(across, 0.99));
  std::printf("queue:       median %.1f us, p99 %.1f us (outbox to follower)\n", Percentile(queue_hops, 0.5),
              Percentile(queue_hops, 0.99));
  std::printf("JetStream:   median %.1f us, p99 %.1f us (%zu bytes, publish to push, nats.c alone)\n", floor_median,
              Percentile(floor, 0.99), frame_size);
  std::printf("ratio (across / one server, medians): %.1f (target at most 2)\n", across_median / one_median);
  std::printf("ratio (across / JetStream, medians): %.1f\n", across_median / floor_median);

  shared->End();
  local->End();
  follows->Stop();
  runs_it->Stop();
  static_cast<void>((*there)->Close());
  static_cast<void>((*here)->Close());
  return 0;
}

}  // namespace
}  // namespace kuv

int main() { return kuv::Main(); }
