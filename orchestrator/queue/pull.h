// Pieces of the NATS queue that speak to nats.c directly: the library's
// errors as ours, and the pull iterator of one JetStream consumer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nats/nats.h>

#include "base/context.h"
#include "base/error.h"

namespace kuv::queue::detail {

// The text of a failed nats.c call: the library's own description when its
// last error on this thread belongs to `s`, otherwise the status's text.
base::Error NatsError(natsStatus s);

struct MsgDeleter {
  void operator()(natsMsg* m) const { natsMsg_Destroy(m); }
};
using MsgPtr = std::unique_ptr<natsMsg, MsgDeleter>;

// Destroys the subscriptions of one connection once its reader is done with
// them. The connection's reader (libnats 3.4) looks up the subscription of
// an arriving message and uses it a moment later without holding it: a
// subscription unsubscribed and destroyed in that moment is used after it
// was freed, and the process crashes. So a subscription handed over here is
// unsubscribed at once and destroyed only once a ping sent afterwards has
// come back, by when the reader has handled every message that arrived
// before. One handed over while the connection is not up waits for a later
// ping, or for the end of the connection.
class RetiredSubscriptions {
 public:
  explicit RetiredSubscriptions(natsConnection* conn) : conn_(conn) {}
  // Destroys those still waiting: only once the connection is closed, when
  // its reader has stopped.
  ~RetiredSubscriptions();
  RetiredSubscriptions(const RetiredSubscriptions&) = delete;
  RetiredSubscriptions& operator=(const RetiredSubscriptions&) = delete;

  // Takes the subscription over. No NextMsg may be waiting on it. Returns
  // after at most one round trip to the server.
  void Retire(natsSubscription* sub);

 private:
  natsConnection* const conn_;
  std::mutex mu_;
  std::vector<natsSubscription*> waiting_;
};

// Reads the messages of one pull consumer through a private inbox, keeping
// at most `window` messages asked for, delivered and not yet taken by Next,
// or taken and still held by the caller. Pull requests live 30 seconds with a heartbeat every 5 seconds; a
// request that falls silent for two heartbeats (a reconnect lost it) is
// asked again, or, for an iterator that gives up on silence, ends it: its
// consumer may be gone with its server or stuck there, and a new one serves
// better than asking again.
//
// Next is called from one thread only; Stop from any thread, any number of
// times. No callbacks run on the library's threads: the inbox is a
// synchronous subscription.
class PullIterator {
 public:
  // `request_subject` is the consumer's "next message" API subject.
  // `retired` takes the inbox's subscription at the end and outlives the
  // iterator.
  static base::Result<std::unique_ptr<PullIterator>> Open(natsConnection* conn, RetiredSubscriptions& retired,
                                                          std::string request_subject, int window,
                                                          bool give_up_on_silence = false);
  ~PullIterator();
  PullIterator(const PullIterator&) = delete;
  PullIterator& operator=(const PullIterator&) = delete;

  // How many messages returned earlier the caller still holds unsettled;
  // they count against the window. Asked again before every request, as the
  // caller settles messages while Next waits.
  using Held = std::function<int()>;

  // The next message of the consumer, waiting as long as needed; without
  // `wait`, only a message that has already arrived, and none (a null
  // pointer) otherwise. Fails once stopped, when the connection is closed, or
  // when the consumer is gone.
  base::Result<MsgPtr> Next(const Held& held, bool wait = true);

  // Ends the iterator; a Next waiting now returns at once with an error.
  void Stop();

 private:
  PullIterator(natsConnection* conn, RetiredSubscriptions& retired, natsSubscription* sub, std::string inbox,
               std::string request_subject, int window, bool give_up_on_silence);
  base::Result<> Request(const Held& held);

  natsConnection* const conn_;
  RetiredSubscriptions& retired_;
  natsSubscription* const sub_;
  const std::string inbox_;
  const std::string request_subject_;
  const int window_;
  const bool give_up_on_silence_;

  std::once_flag stop_once_;

  // Used by Next's thread only.
  int requested_ = 0;  // asked for by the live request and not yet delivered
  std::chrono::steady_clock::time_point last_heard_;
  std::chrono::steady_clock::time_point hold_until_;
};

}  // namespace kuv::queue::detail
