#include "queue/natsqueue.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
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
constexpr int64_t kClusterReplicas = 3;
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
  // Where the connection's subscriptions end.
  std::unique_ptr<RetiredSubscriptions> retired;

  std::mutex mu;
  std::vector<std::weak_ptr<NatsSub>> subs;  // live subscriptions, ended by Close

  ~NatsCore() {
    if (js != nullptr) jsCtx_Destroy(js);
    if (conn == nullptr) return;
    // Closed before the retired subscriptions go, so that its reader has
    // stopped.
    natsConnection_Close(conn);
    retired.reset();
    natsConnection_Destroy(conn);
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
  NatsSub(std::shared_ptr<NatsCore> c, std::unique_ptr<PullIterator> m, bool demand, size_t buffer, bool acked)
      : core(std::move(c)),
        messages(std::move(m)),
        on_demand(demand),
        acks(acked),
        tasks(buffer, acked ? std::function<void()>([this] { Settle(); }) : std::function<void()>()) {}

  std::shared_ptr<NatsCore> core;
  // Replaced, under `mu`, when a listener's consumer is opened again.
  std::unique_ptr<PullIterator> messages;
  const bool on_demand;
  // Whether the consumer wants its messages acknowledged: a follower's
  // (acknowledgement policy none) is sent nothing back, and its tasks
  // count against the pull window while they wait in the buffer.
  const bool acks;
  TaskQueue tasks;

  // A listener's consumer lives on one server of a cluster and is gone
  // with it: a new one is opened after the last message taken from the
  // stream, so that nothing is missed or heard twice. Empty for groups,
  // whose durable consumers outlive their servers.
  std::function<base::Result<std::unique_ptr<PullIterator>>(uint64_t after)> reopen;
  uint64_t last_seq = 0;  // of the stream, the last message admitted

  // Where the tasks go instead of the buffer, when set.
  NATS::Sink sink;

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

  // Waits only on the server and on a reader that is already running. Set
  // before the subscription is shared, and never again.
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
    std::lock_guard lock(mu);
    messages->Stop();
    granted_cv.notify_all();
  }

  // A new consumer after the lost one, tried every second until the
  // subscription ends; false when it ended.
  bool Reopen() {
    for (;;) {
      if (ctx.Done()) return false;
      if (auto next = reopen(last_seq)) {
        std::unique_ptr<PullIterator> lost;
        {
          std::lock_guard lock(mu);
          lost = std::exchange(messages, std::move(*next));
          if (ctx.Done()) messages->Stop();
        }
        // Ended outside the lock: its end waits for the server.
        lost.reset();
        return true;
      }
      std::unique_lock lock(mu);
      granted_cv.wait_for(lock, 1s, [&] { return ctx.Done(); });
    }
  }

  // True when the verdict went out. A failed reply leaves the message to
  // the server, which delivers it again after the acknowledgement wait, so
  // a caller may go on without reading this.
  bool Reply(natsMsg* msg, const char* verdict) const {
    return natsConnection_PublishString(core->conn, natsMsg_GetReply(msg), verdict) == NATS_OK;
  }

  const PullIterator::Held held = [this] {
    if (!acks) return int(tasks.Size());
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
      if (acks) Reply(msg.get(), "+ACK");
      return std::nullopt;
    }
    if (reopen) {
      jsMsgMetaData* meta = nullptr;
      if (natsMsg_GetMetaData(&meta, msg.get()) == NATS_OK) {
        last_seq = meta->Sequence.Stream;
        jsMsgMetaData_Destroy(meta);
      }
    }
    if (!acks) return std::move(*task);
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
      bool lost = false;
      while (batch.size() < room) {
        auto msg = messages->Next(held, batch.empty());
        if (!msg) {
          if (!reopen || ctx.Done()) {
            HandBack(batch.size());
            return;
          }
          lost = true;
          break;
        }
        if (*msg == nullptr) break;  // nothing more has arrived
        if (auto task = Admit(std::move(*msg))) batch.push_back(std::move(*task));
      }
      if (!tasks.TrySendAll(batch)) {
        HandBack(batch.size());
        return;
      }
      if (lost && !Reopen()) return;
    }
  }

  // Hands each task to the sink as it arrives, on this thread.
  void PumpInto() {
    for (;;) {
      auto msg = messages->Next(held);
      if (!msg) {
        if (!reopen || ctx.Done() || !Reopen()) return;
        continue;
      }
      if (*msg == nullptr) continue;
      auto task = Admit(std::move(*msg));
      if (task && !sink(*task)) return;
    }
  }

  void Pump() {
    if (sink) {
      PumpInto();
    } else if (on_demand) {
      PumpOnDemand();
    } else {
      PumpBuffered();
    }
    HandBack(tasks.Withdraw());
  }

  // Ends the subscription and waits for its pump. Safe from any thread and
  // more than once, at once too: each caller returns only once the pump has
  // ended. Whoever calls it holds a reference, so the pump never outlives
  // this object.
  void Stop() {
    cancel();
    pump.Wait();
  }
};

// The outbox: what was sent and waits for the stream's word, oldest first,
// and what waits to be sent. Its thread reads the stream's answers on an
// inbox of its own; posting sends at once on the poster's thread when the
// window has room, so a task is not held up by the outbox's thread.
struct OutboxCore {
  using Clock = std::chrono::steady_clock;
  // How long the stream has to answer a publication before it is sent
  // again, and how long sending rests after the stream turned one away.
  static constexpr auto kAckWait = 2s;
  static constexpr auto kRest = 250ms;
  static constexpr auto kIdle = 1s;
  // Tries before a task is given up: well beyond a leader election.
  static constexpr int kTries = 40;

  struct Entry {
    std::string subject;
    std::string data;
    std::string msg_id;
    uint64_t token = 0;  // names the try the stream's answer belongs to
    int tries = 0;
    Clock::time_point sent;
  };

  std::shared_ptr<NatsCore> core;
  Outbox::Lost lost;
  natsSubscription* sub = nullptr;
  std::string inbox;

  std::mutex mu;
  std::condition_variable settled_cv;
  std::deque<Entry> flight;
  std::deque<Entry> waiting;
  uint64_t next_token = 1;
  Clock::time_point rest_until;
  bool closed = false;
  bool stopping = false;
  base::Task reader;

  static base::Result<std::shared_ptr<OutboxCore>> Open(std::shared_ptr<NatsCore> core, Outbox::Lost lost) {
    natsInbox* name = nullptr;
    if (natsStatus s = natsInbox_Create(&name); s != NATS_OK) return base::Fail(NatsError(s));
    auto box = std::make_shared<OutboxCore>();
    box->core = std::move(core);
    box->lost = std::move(lost);
    box->inbox = name;
    natsInbox_Destroy(name);
    const std::string answers = box->inbox + ".*";
    if (natsStatus s = natsConnection_SubscribeSync(&box->sub, box->core->conn, answers.c_str()); s != NATS_OK) {
      return base::Fail(NatsError(s));
    }
    // Never more than a window of answers wait at once.
    natsSubscription_SetPendingLimits(box->sub, -1, -1);
    box->reader = base::Task([raw = box.get()] { raw->Read(); }, base::Task::Kind::kCall);
    return box;
  }

  ~OutboxCore() {
    if (sub != nullptr) core->retired->Retire(sub);
  }

  bool Post(std::string_view subject, const Task& task, std::string_view msg_id) {
    auto data = EncodeTask(task);
    if (!data) return false;
    std::lock_guard lock(mu);
    if (closed || flight.size() + waiting.size() >= Outbox::kCapacity) return false;
    waiting.push_back(Entry{.subject = std::string(subject), .data = std::move(*data), .msg_id = std::string(msg_id)});
    SendLocked(Clock::now());
    return true;
  }

  void Close(base::Duration wait) {
    {
      std::unique_lock lock(mu);
      if (stopping) return;
      closed = true;
      settled_cv.wait_for(lock, wait, [&] { return flight.empty() && waiting.empty(); });
      stopping = true;
    }
    natsSubscription_Unsubscribe(sub);
    reader.Wait();
  }

  // Sends what waits while the window has room and sending does not rest.
  void SendLocked(Clock::time_point now) {
    while (!waiting.empty() && flight.size() < Outbox::kWindow && now >= rest_until) {
      Entry e = std::move(waiting.front());
      waiting.pop_front();
      e.token = next_token++;
      ++e.tries;
      e.sent = now;
      const std::string reply = inbox + "." + std::to_string(e.token);
      natsMsg* m = nullptr;
      if (natsMsg_Create(&m, e.subject.c_str(), reply.c_str(), e.data.data(), int(e.data.size())) == NATS_OK) {
        if (!e.msg_id.empty()) natsMsgHeader_Set(m, "Nats-Msg-Id", e.msg_id.c_str());
        // One the connection could not take is sent again after the wait.
        natsConnection_PublishMsg(core->conn, m);
        natsMsg_Destroy(m);
      }
      flight.push_back(std::move(e));
    }
  }

  // The publication at `at` and every later one still in flight go back to
  // the front of the queue, in order; those past their tries are given up.
  void AgainLocked(std::deque<Entry>::iterator at, std::string_view why, std::vector<Entry>& given_up) {
    std::deque<Entry> again(std::make_move_iterator(at), std::make_move_iterator(flight.end()));
    flight.erase(at, flight.end());
    for (auto it = again.rbegin(); it != again.rend(); ++it) {
      if (it->tries >= kTries) {
        given_up.push_back(std::move(*it));
        given_up.back().data = std::string(why);
        continue;
      }
      waiting.push_front(std::move(*it));
    }
  }

  // The stream's answer: an acknowledgement, a refusal in JSON, or a status
  // (no responders while the stream has no leader).
  static bool Taken(natsMsg* m) {
    const char* status = nullptr;
    if (natsMsgHeader_Get(m, "Status", &status) == NATS_OK && status != nullptr && *status != '\0') return false;
    const char* data = natsMsg_GetData(m);
    const std::string_view body(data == nullptr ? "" : data, size_t(natsMsg_GetDataLength(m)));
    return body.find("\"error\"") == std::string_view::npos && body.find("\"seq\"") != std::string_view::npos;
  }

  void Read() {
    base::NameThisThread("kuv-outbox");
    const std::string prefix = inbox + ".";
    for (;;) {
      auto now = Clock::now();
      auto until = now + kIdle;
      {
        std::lock_guard lock(mu);
        if (stopping) return;
        if (!flight.empty()) until = std::min(until, flight.front().sent + kAckWait);
        if (!waiting.empty() && flight.size() < Outbox::kWindow) until = std::min(until, rest_until);
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      natsMsg* raw = nullptr;
      natsStatus s = natsSubscription_NextMsg(&raw, sub, std::max<int64_t>(left, 1));
      // The library hands a "no responders" answer over as a status, without
      // saying whose it is: the stream has no leader, and everything in
      // flight is sent again once sending has rested.
      const bool leaderless = s == NATS_NO_RESPONDERS;
      if (s != NATS_OK && s != NATS_TIMEOUT && !leaderless) return;  // unsubscribed by Close, or the connection closed
      MsgPtr msg(raw);
      std::vector<Entry> given_up;
      {
        std::lock_guard lock(mu);
        now = Clock::now();
        if (leaderless && !flight.empty()) {
          rest_until = now + kRest;
          AgainLocked(flight.begin(), "the stream had no leader", given_up);
        }
        if (msg) {
          const std::string_view subject = natsMsg_GetSubject(msg.get());
          uint64_t token = 0;
          if (subject.starts_with(prefix)) {
            const auto digits = subject.substr(prefix.size());
            std::from_chars(digits.data(), digits.data() + digits.size(), token);
          }
          auto it = std::find_if(flight.begin(), flight.end(), [&](const Entry& e) { return e.token == token; });
          if (it != flight.end()) {
            if (Taken(msg.get())) {
              flight.erase(it);
            } else {
              rest_until = now + kRest;
              AgainLocked(it, "the stream refused it", given_up);
            }
          }
        }
        if (!flight.empty() && now >= flight.front().sent + kAckWait) {
          AgainLocked(flight.begin(), "the stream did not answer", given_up);
        }
        SendLocked(now);
        if (flight.empty() && waiting.empty()) settled_cv.notify_all();
      }
      if (lost) {
        for (auto& e : given_up) lost(e.subject, e.data);
      }
    }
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

// A listener's iterator gives up on a silent consumer, for a new one to
// take its place.
base::Result<std::unique_ptr<PullIterator>> OpenMessages(const NatsCore& core, const std::string& consumer, int window,
                                                         bool listener) {
  std::string next = "$JS.API.CONSUMER.MSG.NEXT." + core.options.Stream + "." + consumer;
  return PullIterator::Open(core.conn, *core.retired, std::move(next), window, listener);
}

using Reopen = std::function<base::Result<std::unique_ptr<PullIterator>>(uint64_t after)>;

base::Result<std::unique_ptr<Subscription>> NewSubscription(const std::shared_ptr<NatsCore>& core,
                                                            const base::Context& ctx, const std::string& consumer,
                                                            int window, bool on_demand, Reopen reopen = {},
                                                            uint64_t delivered = 0, bool acks = true,
                                                            NATS::Sink sink = {}) {
  auto messages = OpenMessages(*core, consumer, window, bool(reopen));
  if (!messages) return base::Fail(base::Errorf("open the message stream: {}", messages.error()));

  // A demand-driven reader gets its task by hand-over; the others read from a
  // buffer as large as the window.
  auto s = std::make_shared<NatsSub>(core, std::move(*messages), on_demand, on_demand ? 0 : size_t(window), acks);
  std::tie(s->ctx, s->cancel) = base::WithCancel(ctx);
  s->reopen = std::move(reopen);
  s->sink = std::move(sink);
  s->last_seq = delivered;
  NatsSub* raw = s.get();
  s->on_end = s->ctx.OnCancel([raw] { raw->WakeOnEnd(); });
  s->pump = base::Task([raw] { raw->Pump(); });
  {
    std::lock_guard lock(core->mu);
    std::erase_if(core->subs, [](const auto& w) { return w.expired(); });
    core->subs.push_back(s);
  }
  return std::make_unique<NatsSubscription>(std::move(s));
}

struct Declared {
  std::string name;
  // The stream's sequence of the last message delivered, or before the
  // first one to deliver.
  uint64_t delivered = 0;
};

// Creates the consumer or updates it when it exists.
base::Result<Declared> DeclareConsumer(NatsCore& core, const base::Context& ctx, jsConsumerConfig& cfg) {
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
  Declared d{.name = info->Name != nullptr ? info->Name : "", .delivered = info->Delivered.Stream};
  jsConsumerInfo_Destroy(info);
  return d;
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
  return NewSubscription(core, ctx, name->name, window, on_demand);
}

// Whether the connection's server belongs to a cluster: the address named
// several servers, or the server told of others.
bool Clustered(natsConnection* conn, size_t named) {
  if (named > 1) return true;
  char** servers = nullptr;
  int count = 0;
  if (natsConnection_GetDiscoveredServers(conn, &servers, &count) != NATS_OK) return false;
  for (int i = 0; i < count; ++i) free(servers[i]);
  free(servers);
  return count > 0;
}

base::Result<> DeclareStream(NatsCore& core, const base::Context& ctx, bool clustered) {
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

  jsOptions o = ServerOptions(ctx);
  auto declare = [&](int64_t replicas, jsErrCode& code) {
    cfg.Replicas = replicas;
    natsStatus s = js_UpdateStream(nullptr, core.js, &cfg, &o, &code);
    if (s != NATS_OK && code == JSStreamNotFoundErr) {
      s = js_AddStream(nullptr, core.js, &cfg, &o, &code);
      // Another process made it in between.
      if (s != NATS_OK && code == JSStreamNameExistErr) {
        s = js_UpdateStream(nullptr, core.js, &cfg, &o, &code);
      }
    }
    return s;
  };
  // On a cluster the stream is kept by three of its servers, so that it
  // outlives any one of them: kept by one, every job, push and frame would
  // stop with that server. A cluster too small refuses the replicas; there,
  // and on a single server, the stream takes the server's default.
  jsErrCode code = jsErrCode(0);
  natsStatus s = declare(clustered ? kClusterReplicas : 0, code);
  if (clustered && s != NATS_OK &&
      (code == JSStreamReplicasNotSupportedErr || code == JSClusterNoPeersErr || code == JSInsufficientResourcesErr ||
       code == JSStreamReplicasNotUpdatableErr)) {
    code = jsErrCode(0);
    s = declare(0, code);
  }
  if (s != NATS_OK) return base::Fail(NatsError(s));
  return {};
}

// A listener of its own on the subject, from the first task kept or from
// the next one published.
base::Result<std::unique_ptr<Subscription>> Listen(const std::shared_ptr<NatsCore>& core, const base::Context& ctx,
                                                   std::string_view pattern, jsDeliverPolicy from,
                                                   NATS::Sink sink = {}) {
  // A follower reads what is kept and never needs it again.
  const jsAckPolicy ack = from == js_DeliverAll ? js_AckNone : js_AckExplicit;
  // After `after` when given, otherwise from `from`.
  auto declare = [core, filter = std::string(pattern), from, ack](const base::Context& c,
                                                                  std::optional<uint64_t> after) {
    jsConsumerConfig cfg;
    jsConsumerConfig_Init(&cfg);
    cfg.FilterSubject = filter.c_str();
    cfg.DeliverPolicy = after ? js_DeliverByStartSequence : from;
    if (after) cfg.OptStartSeq = *after + 1;
    cfg.AckPolicy = ack;
    cfg.AckWait = Nanos(core->options.AckWait);
    cfg.InactiveThreshold = Nanos(kBroadcastInactive);
    return DeclareConsumer(*core, c, cfg);
  };
  auto first = declare(ctx, std::nullopt);
  if (!first) {
    return base::Fail(base::Errorf("declare a broadcast listener on {}: {}", base::Quote(pattern), first.error()));
  }
  // The reopening runs on the subscription's pump, beyond this call's context.
  Reopen reopen = [core, declare](uint64_t after) -> base::Result<std::unique_ptr<PullIterator>> {
    auto next = declare(base::Context::Background(), after);
    if (!next) return base::Fail(next.error());
    return OpenMessages(*core, next->name, kReaderWindow, true);
  };
  return NewSubscription(core, ctx, first->name, kReaderWindow, false, std::move(reopen), first->delivered,
                         ack != js_AckNone, std::move(sink));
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

NATS::~NATS() { End(); }  // a caller that cares closed it already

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

base::Result<std::unique_ptr<Outbox>> NATS::OpenOutbox(Outbox::Lost lost) {
  auto box = detail::OutboxCore::Open(core_, std::move(lost));
  if (!box) return base::Fail(base::Errorf("open an outbox: {}", box.error()));
  return std::make_unique<Outbox>(std::move(*box));
}

Outbox::Outbox(std::shared_ptr<detail::OutboxCore> core) : core_(std::move(core)) {}

Outbox::~Outbox() { Close(base::Duration::zero()); }

bool Outbox::Post(std::string_view subject, const Task& task) { return core_->Post(subject, task, task.ID); }

bool Outbox::Post(std::string_view subject, const Task& task, std::string_view msg_id) {
  return core_->Post(subject, task, msg_id);
}

void Outbox::Close(base::Duration wait) { core_->Close(wait); }

base::Result<std::unique_ptr<Subscription>> NATS::Broadcast(const base::Context& ctx, std::string_view pattern) {
  return detail::Listen(core_, ctx, pattern, js_DeliverNew);
}

base::Result<std::unique_ptr<Subscription>> NATS::Follow(const base::Context& ctx, std::string_view subject) {
  return detail::Listen(core_, ctx, subject, js_DeliverAll);
}

base::Result<std::unique_ptr<Subscription>> NATS::FollowInto(const base::Context& ctx, std::string_view subject,
                                                             Sink take) {
  return detail::Listen(core_, ctx, subject, js_DeliverAll, std::move(take));
}

base::Result<> NATS::Close() {
  if (auto failed = End()) return base::Fail(*failed);
  return {};
}

std::optional<base::Error> NATS::End() {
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
  if (s == NATS_CONNECTION_CLOSED) return std::nullopt;
  if (s != NATS_OK && s != NATS_DRAINING) {
    base::Error err = NatsError(s);
    natsConnection_Close(core_->conn);
    return base::Errorf("drain the queue: {}", err);
  }
  auto give_up = std::chrono::steady_clock::now() + detail::kDrainWait;
  while (!natsConnection_IsClosed(core_->conn)) {
    if (std::chrono::steady_clock::now() >= give_up) {
      natsConnection_Close(core_->conn);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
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
  core->retired = std::make_unique<detail::RetiredSubscriptions>(conn);
  core->options = options;
  if (s = natsConnection_JetStream(&core->js, conn, nullptr); s != NATS_OK) {
    return base::Fail(base::Errorf("open the queue: {}", NatsError(s)));
  }
  if (auto r = detail::DeclareStream(*core, ctx, detail::Clustered(conn, urls.size())); !r) {
    return base::Fail(base::Errorf("declare the job stream: {}", r.error()));
  }
  return std::make_unique<NATS>(std::move(core));
}

}  // namespace kuv::queue
