#include "queue/natsqueue.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <nats/nats.h>

#include "base/executor.h"
#include "base/text.h"
#include "queue/pull.h"

namespace kuv::queue {
namespace detail {

namespace {

using namespace std::chrono_literals;

constexpr auto kMaxAge = 1h;
constexpr int64_t kMaxDeliver = 5;
constexpr auto kBroadcastInactive = 60s;
// A worker pulls one task at a time, and only after asking for it; report
// and broadcast readers pull ahead.
constexpr int kWorkerWindow = 1;
constexpr int kReaderWindow = 256;
// How long a call waits for the server when its context sets no deadline.
constexpr auto kServerWait = 5s;
// The library closes a draining connection itself after 30 seconds.
constexpr auto kDrainWait = 35s;

int64_t Nanos(base::Duration d) { return std::chrono::nanoseconds(d).count(); }

// Milliseconds to wait for the server: the default, cut short by the
// context's deadline.
int64_t WaitMillis(const base::Context& ctx) {
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kServerWait);
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    wait = std::clamp(left, std::chrono::milliseconds(1), wait);
  }
  return wait.count();
}

jsOptions ServerOptions(const base::Context& ctx) {
  jsOptions o;
  jsOptions_Init(&o);
  o.Wait = WaitMillis(ctx);
  return o;
}

}  // namespace

struct NatsSub;

struct NatsCore {
  natsConnection* conn = nullptr;
  jsCtx* js = nullptr;
  NatsOptions options;

  std::mutex mu;
  std::vector<std::weak_ptr<NatsSub>> subs;  // live subscriptions, ended by Close

  ~NatsCore() {
    if (js != nullptr) jsCtx_Destroy(js);
    if (conn != nullptr) natsConnection_Destroy(conn);
  }
};

// One subscription: its consumer's iterator, the pumping thread that moves
// messages from it to the reader, and the grant of a demand-driven reader.
//
// A message is acknowledged when a reader takes its task, not before: a task
// that waits in the buffer is still the server's. The buffer counts against
// the pull window, so together with what the iterator pulled ahead at most a
// window of messages is unacknowledged; when the subscription ends, the tasks
// no reader took are handed back at once with a negative acknowledgement.
struct NatsSub {
  NatsSub(std::shared_ptr<NatsCore> c, std::unique_ptr<PullIterator> m, bool demand, size_t buffer)
      : core(std::move(c)), messages(std::move(m)), on_demand(demand), tasks(buffer, [this] { Settle(); }) {}

  std::shared_ptr<NatsCore> core;
  std::unique_ptr<PullIterator> messages;
  const bool on_demand;
  TaskQueue tasks;

  // The pump's context: the subscriber's, also cancelled by Close.
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;

  std::mutex mu;
  std::condition_variable granted_cv;
  bool granted = false;

  // The messages of tasks sent to the reader and not acknowledged yet,
  // oldest first. Tasks leave `tasks` in the order they were sent, so the
  // oldest message belongs to the oldest task a reader took or will take.
  std::mutex unsettled_mu;
  std::deque<MsgPtr> unsettled;

  // Waits only on the server and on a reader that is already running.
  base::Task pump;
  // Declared last so it is undone first: its callback touches the members above.
  base::CancelRegistration on_end;

  void Want() {
    std::lock_guard lock(mu);
    granted = true;
    granted_cv.notify_all();
  }

  // Waits for a grant without using it up: the grant is spent only when a
  // task is handed over, so a message that had to be skipped does not cost
  // the reader its turn.
  bool WaitGrant() {
    std::unique_lock lock(mu);
    granted_cv.wait(lock, [&] { return granted || ctx.Done(); });
    return !ctx.Done();
  }

  void SpendGrant() {
    std::lock_guard lock(mu);
    granted = false;
  }

  void WakeOnEnd() {
    messages->Stop();
    std::lock_guard lock(mu);
    granted_cv.notify_all();
  }

  // A failed reply leaves the message to the server, which delivers it again
  // after the acknowledgement wait.
  void Reply(natsMsg* msg, const char* verdict) const {
    static_cast<void>(natsConnection_PublishString(core->conn, natsMsg_GetReply(msg), verdict));
  }

  const PullIterator::Held held = [this] {
    std::lock_guard lock(unsettled_mu);
    return int(unsettled.size());
  };

  // A reader took a task: the oldest unsettled message is acknowledged.
  void Settle() {
    MsgPtr msg;
    {
      std::lock_guard lock(unsettled_mu);
      if (unsettled.empty()) return;
      msg = std::move(unsettled.front());
      unsettled.pop_front();
    }
    Reply(msg.get(), "+ACK");
  }

  // The newest `n` unsettled messages, whose tasks no reader took, go back to
  // the server to be delivered again now rather than after the
  // acknowledgement wait.
  void HandBack(size_t n) {
    std::vector<MsgPtr> back;
    {
      std::lock_guard lock(unsettled_mu);
      for (; n > 0 && !unsettled.empty(); --n) {
        back.push_back(std::move(unsettled.back()));
        unsettled.pop_back();
      }
    }
    for (const auto& msg : back) Reply(msg.get(), "-NAK");
  }

  // A message the reader is to get: its task, the message kept unsettled.
  // One that is no task is acknowledged and dropped.
  std::optional<Task> Admit(MsgPtr msg) {
    const char* data = natsMsg_GetData(msg.get());
    int size = natsMsg_GetDataLength(msg.get());
    auto task = DecodeTask(std::string_view(data == nullptr ? "" : data, size_t(size)));
    if (!task) {
      Reply(msg.get(), "+ACK");
      return std::nullopt;
    }
    std::lock_guard lock(unsettled_mu);
    unsettled.push_back(std::move(msg));
    return std::move(*task);
  }

  // One task per grant, handed to the reader who asked.
  void PumpOnDemand() {
    for (;;) {
      if (!WaitGrant()) return;
      auto msg = messages->Next(held);
      if (!msg) return;
      auto task = Admit(std::move(*msg));
      if (!task) continue;
      SpendGrant();
      if (!tasks.Send(ctx, std::move(*task))) {
        HandBack(1);
        return;
      }
    }
  }

  // Waits for one message, takes whatever else has arrived as far as the
  // buffer has room, and hands it all over at once: readers wake once per
  // batch, not once per task.
  void PumpBuffered() {
    std::vector<Task> batch;
    for (;;) {
      size_t room = tasks.WaitRoom(ctx);
      if (room == 0) return;
      while (batch.size() < room) {
        auto msg = messages->Next(held, batch.empty());
        if (!msg) {
          HandBack(batch.size());
          return;
        }
        if (*msg == nullptr) break;  // nothing more has arrived
        if (auto task = Admit(std::move(*msg))) batch.push_back(std::move(*task));
      }
      if (!tasks.TrySendAll(batch)) {
        HandBack(batch.size());
        return;
      }
    }
  }

  void Pump() {
    if (on_demand) {
      PumpOnDemand();
    } else {
      PumpBuffered();
    }
    HandBack(tasks.Withdraw());
  }

  // Ends the subscription and waits for its pump. Safe from any thread and
  // more than once; whoever calls it holds a reference, so the pump never
  // outlives this object.
  void Stop() {
    cancel();
    base::Task t;
    {
      std::lock_guard lock(mu);
      t = std::move(pump);
    }
    t.Wait();
  }
};

namespace {

class NatsSubscription final : public Subscription {
 public:
  explicit NatsSubscription(std::shared_ptr<NatsSub> s) : s_(std::move(s)) {}
  ~NatsSubscription() override { s_->Stop(); }

  base::Result<> Close() override {
    s_->Stop();
    return {};
  }
  TaskQueue& Tasks() override { return s_->tasks; }
  void Want() override { s_->Want(); }

 private:
  std::shared_ptr<NatsSub> s_;
};

base::Result<std::unique_ptr<Subscription>> NewSubscription(const std::shared_ptr<NatsCore>& core,
                                                            const base::Context& ctx, const std::string& consumer,
                                                            int window, bool on_demand) {
  std::string next = "$JS.API.CONSUMER.MSG.NEXT." + core->options.Stream + "." + consumer;
  auto messages = PullIterator::Open(core->conn, std::move(next), window);
  if (!messages) return base::Fail(base::Errorf("open the message stream: {}", messages.error()));

  // A demand-driven reader gets its task by hand-over; the others read from a
  // buffer as large as the window.
  auto s = std::make_shared<NatsSub>(core, std::move(*messages), on_demand, on_demand ? 0 : size_t(window));
  std::tie(s->ctx, s->cancel) = base::WithCancel(ctx);
  NatsSub* raw = s.get();
  s->on_end = s->ctx.OnCancel([raw] { raw->WakeOnEnd(); });
  {
    std::lock_guard lock(core->mu);
    std::erase_if(core->subs, [](const auto& w) { return w.expired(); });
    core->subs.push_back(s);
  }
  {
    std::lock_guard lock(s->mu);
    s->pump = base::Task([raw] { raw->Pump(); });
  }
  return std::make_unique<NatsSubscription>(std::move(s));
}

// Creates the consumer or updates it when it exists; its name.
base::Result<std::string> DeclareConsumer(NatsCore& core, const base::Context& ctx, jsConsumerConfig& cfg) {
  if (auto e = ctx.Err()) return base::Fail(*e);
  jsOptions o = ServerOptions(ctx);
  jsConsumerInfo* info = nullptr;
  jsErrCode code = jsErrCode(0);
  const char* stream = core.options.Stream.c_str();
  natsStatus s = js_AddConsumer(&info, core.js, stream, &cfg, &o, &code);
  if (s != NATS_OK && (code == JSConsumerNameExistErr || code == JSConsumerExistingActiveErr)) {
    s = js_UpdateConsumer(&info, core.js, stream, &cfg, &o, &code);
  }
  if (s != NATS_OK) return base::Fail(NatsError(s));
  std::string name = info->Name != nullptr ? info->Name : "";
  jsConsumerInfo_Destroy(info);
  return name;
}

base::Result<std::unique_ptr<Subscription>> SubscribeGroup(const std::shared_ptr<NatsCore>& core,
                                                           const base::Context& ctx, std::string_view pattern,
                                                           std::string_view group, int window, bool on_demand) {
  std::string durable = ConsumerName(group);
  std::string filter(pattern);
  jsConsumerConfig cfg;
  jsConsumerConfig_Init(&cfg);
  cfg.Durable = durable.c_str();
  cfg.FilterSubject = filter.c_str();
  cfg.DeliverPolicy = js_DeliverAll;
  cfg.AckPolicy = js_AckExplicit;
  cfg.AckWait = Nanos(core->options.AckWait);
  cfg.MaxDeliver = kMaxDeliver;
  auto name = DeclareConsumer(*core, ctx, cfg);
  if (!name) {
    return base::Fail(base::Errorf("declare consumer {}: {}", base::Quote(group), name.error()));
  }
  return NewSubscription(core, ctx, *name, window, on_demand);
}

base::Result<> DeclareStream(NatsCore& core, const base::Context& ctx) {
  if (auto e = ctx.Err()) return base::Fail(*e);
  std::vector<const char*> subjects;
  for (const auto& s : core.options.Subjects) subjects.push_back(s.c_str());
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  cfg.Name = core.options.Stream.c_str();
  cfg.Subjects = subjects.data();
  cfg.SubjectsLen = int(subjects.size());
  cfg.MaxAge = Nanos(kMaxAge);
  cfg.Retention = js_LimitsPolicy;
  cfg.Discard = js_DiscardOld;
  cfg.Storage = js_FileStorage;
  // Zero: no limit, and the server's default replica count.
  cfg.MaxConsumers = 0;
  cfg.MaxMsgs = 0;
  cfg.MaxBytes = 0;
  cfg.MaxMsgsPerSubject = 0;
  cfg.MaxMsgSize = 0;
  cfg.Replicas = 0;

  jsOptions o = ServerOptions(ctx);
  jsErrCode code = jsErrCode(0);
  natsStatus s = js_UpdateStream(nullptr, core.js, &cfg, &o, &code);
  if (s != NATS_OK && code == JSStreamNotFoundErr) {
    s = js_AddStream(nullptr, core.js, &cfg, &o, &code);
    // Another process made it in between.
    if (s != NATS_OK && code == JSStreamNameExistErr) {
      s = js_UpdateStream(nullptr, core.js, &cfg, &o, &code);
    }
  }
  if (s != NATS_OK) return base::Fail(NatsError(s));
  return {};
}

// A listener of its own on the subject, from the first task kept or from
// the next one published.
base::Result<std::unique_ptr<Subscription>> Listen(const std::shared_ptr<NatsCore>& core, const base::Context& ctx,
                                                   std::string_view pattern, jsDeliverPolicy from) {
  std::string filter(pattern);
  jsConsumerConfig cfg;
  jsConsumerConfig_Init(&cfg);
  cfg.FilterSubject = filter.c_str();
  cfg.DeliverPolicy = from;
  // A follower reads what is kept and never needs it again.
  cfg.AckPolicy = from == js_DeliverAll ? js_AckNone : js_AckExplicit;
  cfg.AckWait = Nanos(core->options.AckWait);
  cfg.InactiveThreshold = Nanos(kBroadcastInactive);
  auto name = DeclareConsumer(*core, ctx, cfg);
  if (!name) {
    return base::Fail(base::Errorf("declare a broadcast listener on {}: {}", base::Quote(pattern), name.error()));
  }
  return NewSubscription(core, ctx, *name, kReaderWindow, false);
}

}  // namespace
}  // namespace detail

using detail::NatsCore;
using detail::NatsError;

std::string ConsumerName(std::string_view group) {
  std::string name(group);
  std::replace_if(
      name.begin(), name.end(), [](char c) { return c == '.' || c == '*' || c == '>'; }, '_');
  return name;
}

NATS::NATS(std::shared_ptr<NatsCore> core) : core_(std::move(core)) {}

NATS::~NATS() { static_cast<void>(Close()); }  // a caller that cares closed it already

base::Result<> NATS::Enqueue(const base::Context& ctx, std::string_view subject, const Task& task) {
  auto data = EncodeTask(task);
  if (!data) return base::Fail(base::Errorf("encode task: {}", data.error()));
  if (auto e = ctx.Err()) return base::Fail(base::Errorf("publish task: {}", *e));
  jsPubOptions po;
  jsPubOptions_Init(&po);
  if (!task.ID.empty()) po.MsgId = task.ID.c_str();
  po.MaxWait = detail::WaitMillis(ctx);
  std::string subj(subject);
  jsErrCode code = jsErrCode(0);
  natsStatus s = js_Publish(nullptr, core_->js, subj.c_str(), data->data(), int(data->size()), &po, &code);
  if (s != NATS_OK) return base::Fail(base::Errorf("publish task: {}", NatsError(s)));
  return {};
}

base::Result<std::unique_ptr<Subscription>> NATS::Subscribe(const base::Context& ctx, std::string_view pattern,
                                                            std::string_view group) {
  return detail::SubscribeGroup(core_, ctx, pattern, group, detail::kWorkerWindow, true);
}

base::Result<std::unique_ptr<Subscription>> NATS::SubscribeAll(const base::Context& ctx, std::string_view pattern,
                                                               std::string_view group) {
  return detail::SubscribeGroup(core_, ctx, pattern, group, detail::kReaderWindow, false);
}

base::Result<> NATS::Publish(std::string_view subject, const Task& task) {
  auto data = EncodeTask(task);
  if (!data) return base::Fail(base::Errorf("encode task: {}", data.error()));
  std::string subj(subject);
  natsStatus s = natsConnection_Publish(core_->conn, subj.c_str(), data->data(), int(data->size()));
  if (s != NATS_OK) return base::Fail(base::Errorf("publish task: {}", NatsError(s)));
  return {};
}

base::Result<std::unique_ptr<Subscription>> NATS::Broadcast(const base::Context& ctx, std::string_view pattern) {
  return detail::Listen(core_, ctx, pattern, js_DeliverNew);
}

base::Result<std::unique_ptr<Subscription>> NATS::Follow(const base::Context& ctx, std::string_view subject) {
  return detail::Listen(core_, ctx, subject, js_DeliverAll);
}

base::Result<> NATS::Close() {
  std::vector<std::shared_ptr<detail::NatsSub>> live;
  {
    std::lock_guard lock(core_->mu);
    for (const auto& w : core_->subs) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
    core_->subs.clear();
  }
  // Subscriptions end first, each waiting for its pump, so no task reaches a
  // reader once Close has returned; the buffered tasks no reader took are
  // handed back before the connection drains, and messages still on their
  // way from the server go back after the acknowledgement wait.
  for (const auto& s : live) s->Stop();

  natsStatus s = natsConnection_Drain(core_->conn);
  if (s == NATS_CONNECTION_CLOSED) return {};
  if (s != NATS_OK && s != NATS_DRAINING) {
    base::Error err = NatsError(s);
    natsConnection_Close(core_->conn);
    return base::Fail(base::Errorf("drain the queue: {}", err));
  }
  auto give_up = std::chrono::steady_clock::now() + detail::kDrainWait;
  while (!natsConnection_IsClosed(core_->conn)) {
    if (std::chrono::steady_clock::now() >= give_up) {
      natsConnection_Close(core_->conn);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return {};
}

base::Result<std::unique_ptr<NATS>> Connect(const base::Context& ctx, std::string_view address,
                                            const NatsOptions& options) {
  if (auto e = ctx.Err()) return base::Fail(base::Errorf("connect to the queue: {}", *e));
  natsOptions* opts = nullptr;
  natsStatus s = natsOptions_Create(&opts);
  // A cluster is named by its servers' addresses, separated by commas.
  std::vector<std::string> urls;
  for (size_t at = 0; at <= address.size();) {
    size_t end = address.find(',', at);
    if (end == std::string_view::npos) end = address.size();
    if (std::string url(base::TrimSpace(address.substr(at, end - at))); !url.empty()) urls.push_back(std::move(url));
    at = end + 1;
  }
  std::vector<const char*> servers;
  for (const auto& url : urls) servers.push_back(url.c_str());
  if (s == NATS_OK) s = natsOptions_SetServers(opts, servers.data(), int(servers.size()));
  if (s == NATS_OK) s = natsOptions_SetName(opts, "kuv");
  // What is published goes out at once rather than with the library's next
  // flush: a turn's frames reach the other servers without waiting for it.
  if (s == NATS_OK) s = natsOptions_SetSendAsap(opts, true);
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, 1000);
  // The library's own limit for reaching a server, cut short by a deadline.
  if (s == NATS_OK) s = natsOptions_SetTimeout(opts, std::min<int64_t>(detail::WaitMillis(ctx), 2000));
  natsConnection* conn = nullptr;
  if (s == NATS_OK) s = natsConnection_Connect(&conn, opts);
  if (s != NATS_OK) {
    base::Error err = NatsError(s);
    natsOptions_Destroy(opts);
    return base::Fail(base::Errorf("connect to the queue: {}", err));
  }
  natsOptions_Destroy(opts);

  // From here the core owns the connection and closes it on every way out.
  auto core = std::make_shared<NatsCore>();
  core->conn = conn;
  core->options = options;
  if (s = natsConnection_JetStream(&core->js, conn, nullptr); s != NATS_OK) {
    return base::Fail(base::Errorf("open the queue: {}", NatsError(s)));
  }
  if (auto r = detail::DeclareStream(*core, ctx); !r) {
    return base::Fail(base::Errorf("declare the job stream: {}", r.error()));
  }
  return std::make_unique<NATS>(std::move(core));
}

}  // namespace kuv::queue
