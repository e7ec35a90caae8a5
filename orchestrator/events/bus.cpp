/*
 * Moves events from publishers to handlers through two kinds of bounded queue: one publish queue,
 * read by the single dispatcher in Run, and one channel per subscriber, drained by a task of its
 * own. Subscribing and unsubscribing hand the dispatcher a request and wait for it, so the
 * registry needs no lock, while mu guards the queues and flags. Run closes the channels when its
 * context ends, which lets the drain tasks finish, and the destructor waits for them.
 */
#include "events/bus.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/channel.h"
#include "base/executor.h"

namespace kuv::events {

struct Subscriber {
  Subscriber(uint64_t i, std::string k, Handler h)
      : id(i), kind(std::move(k)), ch(Bus::kSubscriberRoom), handler(std::move(h)) {}
  const uint64_t id;
  const std::string kind;
  base::Channel<Event> ch;
  const Handler handler;
};

// A subscriber to add, or the id of one to remove, waiting for the
// dispatcher to take it.
struct Request {
  std::shared_ptr<Subscriber> add;
  // Ids start at 1, so 0 names no subscriber.
  uint64_t remove = 0;
  bool taken = false;
};

struct Bus::State {
  explicit State(logging::Logger l) : log(std::move(l)) {}

  logging::Logger log;

  std::mutex mu;
  std::condition_variable wake;    // the dispatcher: an event, a request or the end
  std::condition_variable handed;  // callers of Subscribe and unsubscribe
  std::deque<Event> publish;
  std::deque<std::shared_ptr<Request>> requests;
  bool started = false;
  bool cancelled = false;
  bool stopped = false;

  std::atomic<uint64_t> next_id = 0;

  // Touched by the dispatcher alone.
  std::unordered_map<std::string, std::map<uint64_t, std::shared_ptr<Subscriber>>> registry;

  // The subscribers' drain tasks; finished ones are let go as new ones start.
  std::mutex tasks_mu;
  std::list<base::Task> tasks;

  // Waits until the dispatcher has taken `req` or the bus has stopped.
  void Hand(const std::shared_ptr<Request>& req) {
    std::unique_lock lock(mu);
    if (stopped) return;
    requests.push_back(req);
    wake.notify_one();
    // Before Run has started, this blocks until Run takes the request or the bus stops. The flags
    // change under mu, so the notification cannot be missed.
    handed.wait(lock, [&] { return req->taken || stopped; });
  }

  // Called by both Run and the destructor; a second call does no harm. Events still in the publish
  // queue are lost, and waiting callers are released.
  void Stop() {
    std::lock_guard lock(mu);
    stopped = true;
    publish.clear();
    requests.clear();
    handed.notify_all();
  }

  void Dispatch(const Event& ev) {
    auto subs = registry.find(std::string(ev.Kind()));
    if (subs == registry.end()) return;
    for (auto& [id, sub] : subs->second) {
      // TrySend does not wait, so a slow subscriber loses its own events without holding up the
      // others.
      if (!sub->ch.TrySend(ev)) {
        log.Warn().Str("kind", ev.Kind()).Uint("subscriber", id).Msg("event dropped: subscriber is behind");
      }
    }
  }

  void Register(std::shared_ptr<Subscriber> sub) {
    registry[sub->kind][sub->id] = sub;
    std::lock_guard lock(tasks_mu);
    tasks.remove_if([](const base::Task& t) { return t.Done(); });
    // It waits only for the dispatcher, which is already running.
    tasks.emplace_back([sub] {
      // This context is not the one given to Run, so ending the dispatcher does not cut short the
      // handling of queued events.
      base::Context ctx = base::Context::Background();
      while (auto ev = sub->ch.Recv(ctx)) sub->handler(*ev);
    });
  }

  // The request carries only the id, so the kinds are searched in turn. An unknown id, as on a
  // second unsubscribe, is ignored.
  void Unregister(uint64_t id) {
    for (auto it = registry.begin(); it != registry.end(); ++it) {
      auto sub = it->second.find(id);
      if (sub == it->second.end()) continue;
      sub->second->ch.Close();
      it->second.erase(sub);
      if (it->second.empty()) registry.erase(it);
      return;
    }
  }
};

Bus::Bus(logging::Logger log) : state_(std::make_shared<State>(std::move(log))) {}

Bus::~Bus() {
  state_->Stop();
  std::list<base::Task> tasks;
  {
    std::lock_guard lock(state_->tasks_mu);
    tasks.swap(state_->tasks);
  }
  tasks.clear();
}

void Bus::Run(const base::Context& ctx) {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    if (s.started || s.stopped) return;
    s.started = true;
  }
  auto wake = ctx.OnCancel([&s] {
    std::lock_guard lock(s.mu);
    s.cancelled = true;
    s.wake.notify_all();
  });
  for (;;) {
    std::shared_ptr<Request> req;
    std::optional<Event> ev;
    {
      std::unique_lock lock(s.mu);
      s.wake.wait(lock, [&] { return s.cancelled || !s.requests.empty() || !s.publish.empty(); });
      if (s.cancelled) break;
      // Requests go ahead of events, so a new subscriber may get events published before it
      // subscribed, and a removed one misses those still in the publish queue.
      if (!s.requests.empty()) {
        req = std::move(s.requests.front());
        s.requests.pop_front();
      } else {
        ev = std::move(s.publish.front());
        s.publish.pop_front();
      }
    }
    if (ev) {
      s.Dispatch(*ev);
      continue;
    }
    if (req->add) {
      s.Register(req->add);
    } else {
      s.Unregister(req->remove);
    }
    std::lock_guard lock(s.mu);
    // Set only after the registry has changed, since Subscribe returns once it sees this.
    req->taken = true;
    s.handed.notify_all();
  }
  for (auto& [kind, subs] : s.registry) {
    for (auto& [id, sub] : subs) sub->ch.Close();
  }
  s.registry.clear();
  s.Stop();
}

void Bus::Publish(Event event) {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    if (s.stopped) return;
    if (s.publish.size() < kPublishRoom) {
      s.publish.push_back(std::move(event));
      s.wake.notify_one();
      return;
    }
  }
  // Reached only when the queue is full: the event has not been moved from, and the lock is
  // released before logging.
  s.log.Warn().Str("kind", event.Kind()).Msg("event dropped: bus is backed up");
}

std::function<void()> Bus::Subscribe(std::string kind, Handler handler) {
  // Shared so that the returned function can outlive the Bus; it then finds the state stopped and
  // returns at once.
  std::shared_ptr<State> s = state_;
  uint64_t id = ++s->next_id;
  auto add = std::make_shared<Request>();
  add->add = std::make_shared<Subscriber>(id, std::move(kind), std::move(handler));
  s->Hand(add);
  return [s, id] {
    auto remove = std::make_shared<Request>();
    remove->remove = id;
    s->Hand(remove);
  };
}

}  // namespace kuv::events
