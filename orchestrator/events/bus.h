// The in-process publish and subscribe channel for domain events. Publishing
// never waits for listeners: one dispatcher task hands each event to a queue
// per subscriber, and a full queue drops the event with a warning rather
// than slow the publisher down. Events are not stored and never replayed.
//
//   events::Bus bus(log);
//   base::Task dispatcher([&] { bus.Run(ctx); });
//   auto unsubscribe = bus.Subscribe("turn.started", [](const events::Event& ev) { ... });
//   bus.Publish(events::TurnStarted{.WorkspaceID = 7});
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "events/event.h"
#include "logging/logging.h"

namespace kuv::events {

// Called on the subscriber's own task, one event at a time, in the order the
// events were published.
using Handler = std::function<void(const Event&)>;

class Bus {
 public:
  static constexpr size_t kPublishRoom = 1024;
  static constexpr size_t kSubscriberRoom = 256;

  // Nothing runs until Run.
  explicit Bus(logging::Logger log);
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  // Waits for the subscribers' tasks to finish what their queues hold; Run
  // must have returned (or never started).
  ~Bus();

  // The dispatcher; returns when the context ends. Started once, on a task
  // of its own. Events published before it starts wait in the publish queue.
  void Run(const base::Context& ctx);

  // Hands the event to the dispatcher without waiting; a full publish queue
  // drops it with a warning, a stopped bus ignores it.
  void Publish(Event event);

  // Registers `handler` for events of `kind`, waiting until the dispatcher
  // has taken it or the bus has stopped (then nothing is registered). The
  // returned function removes it: no new events are queued for it after
  // that returns, while those already queued are still handled.
  std::function<void()> Subscribe(std::string kind, Handler handler);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kuv::events
