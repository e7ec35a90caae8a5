/*
 * Pulls messages from a JetStream consumer over a private inbox and disposes of the inbox's
 * subscription at the end. Open subscribes to the inbox before any request names it as the reply
 * address. Next then sends a request whenever none is live, and sorts what arrives on the inbox
 * into messages for the caller and statuses that steer the following request. Stop only
 * unsubscribes; the destructor hands the handle to RetiredSubscriptions, which frees it after a
 * completed ping or in its own destructor.
 */
#include "queue/pull.h"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

namespace kuv::queue::detail {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kRequestLife = 30s;
constexpr auto kHeartbeat = 5s;
constexpr auto kSilence = 2 * kHeartbeat;
// After the server turned a request away (too many waiting requests, a
// leader change), the next one waits this long so a refusal cannot spin.
constexpr auto kHoldAfterRefusal = 1s;
// How long a retired subscription's ping may take before the subscription
// is left for a later one.
constexpr auto kRetirePing = 1s;

// The view points into the message, so it must not outlive it. A missing header gives an empty
// view.
std::string_view Header(natsMsg* m, const char* key) {
  const char* v = nullptr;
  if (natsMsgHeader_Get(m, key, &v) != NATS_OK || v == nullptr) return {};
  return v;
}

}  // namespace

base::Error NatsError(natsStatus s) {
  natsStatus last = NATS_OK;
  const char* text = nats_GetLastError(&last);
  if (last == s && text != nullptr && *text != '\0') {
    std::string_view t = text;
    // The library prefixes its texts with the source position: "(conn.c:2088): ".
    if (t.starts_with("(")) {
      // In "(conn.c:2088): Timeout" the match is at 12, so 15 characters go and "Timeout" stays.
      // Without a match the text is kept whole.
      if (auto at = t.find("): "); at != std::string_view::npos) t.remove_prefix(at + 3);
    }
    return base::Error(std::string(t));
  }
  return base::Error(natsStatus_GetText(s));
}

RetiredSubscriptions::~RetiredSubscriptions() {
  for (natsSubscription* sub : waiting_) natsSubscription_Destroy(sub);
}

void RetiredSubscriptions::Retire(natsSubscription* sub) {
  if (sub == nullptr) return;
  // It fails only when the connection closed, which ended every subscription.
  if (natsSubscription_IsValid(sub)) natsSubscription_Unsubscribe(sub);
  std::vector<natsSubscription*> unsubscribed;
  {
    std::lock_guard lock(mu_);
    // Stored before the connection check, so the early return still leaves the handle owned here.
    waiting_.push_back(sub);
    // A ping while the connection is down would wait for its whole time.
    if (natsConnection_Status(conn_) != NATS_CONN_STATUS_CONNECTED) return;
    // Takes earlier leftovers along, so one ping serves them all. The ping itself runs outside the
    // lock and does not block other callers.
    unsubscribed.swap(waiting_);
  }
  // Every one of them was unsubscribed before the ping went out.
  if (natsConnection_FlushTimeout(conn_, std::chrono::milliseconds(kRetirePing).count()) == NATS_OK) {
    for (natsSubscription* s : unsubscribed) natsSubscription_Destroy(s);
    return;
  }
  std::lock_guard lock(mu_);
  // Appends instead of assigning, because another thread may have added handles during the ping.
  waiting_.insert(waiting_.end(), unsubscribed.begin(), unsubscribed.end());
}

base::Result<std::unique_ptr<PullIterator>> PullIterator::Open(natsConnection* conn, RetiredSubscriptions& retired,
                                                               std::string request_subject, int window,
                                                               bool give_up_on_silence) {
  natsInbox* inbox = nullptr;
  if (natsStatus s = natsInbox_Create(&inbox); s != NATS_OK) return base::Fail(NatsError(s));
  std::string name = inbox;
  natsInbox_Destroy(inbox);
  natsSubscription* sub = nullptr;
  if (natsStatus s = natsConnection_SubscribeSync(&sub, conn, name.c_str()); s != NATS_OK) {
    return base::Fail(NatsError(s));
  }
  // A window of 0 or less would never leave room for a request, so it is raised to 1.
  return std::unique_ptr<PullIterator>(new PullIterator(conn, retired, sub, std::move(name), std::move(request_subject),
                                                        std::max(window, 1), give_up_on_silence));
}

PullIterator::PullIterator(natsConnection* conn, RetiredSubscriptions& retired, natsSubscription* sub,
                           std::string inbox, std::string request_subject, int window, bool give_up_on_silence)
    : conn_(conn),
      retired_(retired),
      sub_(sub),
      inbox_(std::move(inbox)),
      request_subject_(std::move(request_subject)),
      window_(window),
      give_up_on_silence_(give_up_on_silence) {}

PullIterator::~PullIterator() {
  Stop();
  retired_.Retire(sub_);
}

void PullIterator::Stop() {
  // The handle stays allocated, since Next may still be using it on another thread.
  std::call_once(stop_once_, [this] { natsSubscription_Unsubscribe(sub_); });
}

base::Result<> PullIterator::Request(const Held& held) {
  uint64_t queued = 0;
  natsSubscription_QueuedMsgs(sub_, &queued);
  // With a window of 10, 3 messages queued and 4 held, 3 are requested. A full window sends
  // nothing and leaves requested_ at 0, so Next tries again.
  int64_t batch = int64_t(window_) - int64_t(queued) - int64_t(held());
  if (batch <= 0) return {};
  std::string body =
      fmt::format(R"({{"batch":{},"expires":{},"idle_heartbeat":{}}})", batch,
                  std::chrono::nanoseconds(kRequestLife).count(), std::chrono::nanoseconds(kHeartbeat).count());
  natsStatus s = natsConnection_PublishRequestString(conn_, request_subject_.c_str(), inbox_.c_str(), body.c_str());
  if (s != NATS_OK) return base::Fail(NatsError(s));
  requested_ = int(batch);
  // Silence is measured from the request, not from the last message before it.
  last_heard_ = Clock::now();
  return {};
}

base::Result<MsgPtr> PullIterator::Next(const Held& held, bool wait) {
  for (;;) {
    auto now = Clock::now();
    if (requested_ == 0 && now >= hold_until_) {
      if (auto r = Request(held); !r) return base::Fail(r.error());
    }
    Clock::time_point until;
    if (requested_ > 0) {
      until = last_heard_ + kSilence;
    } else {
      // With no hold pending this is a 1 ms wait, after which held() is asked again; that is how a
      // full window notices settled messages.
      until = std::max(hold_until_, now + 1ms);
      if (until - now > kHeartbeat) until = now + kHeartbeat;
    }
    // Rounded up so the wait does not end before the deadline: 999.4 ms becomes 1000.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    natsMsg* raw = nullptr;
    // A zero time-out only looks at what has arrived.
    natsStatus s = natsSubscription_NextMsg(&raw, sub_, wait ? std::max<int64_t>(left.count(), 1) : 0);
    if (s == NATS_TIMEOUT) {
      if (!wait) return MsgPtr();
      if (requested_ > 0 && Clock::now() - last_heard_ >= kSilence) {
        if (give_up_on_silence_) return base::Fail("the consumer fell silent");
        // Makes the next pass send a fresh request.
        requested_ = 0;
      }
      continue;
    }
    if (s != NATS_OK) return base::Fail(NatsError(s));
    MsgPtr msg(raw);
    last_heard_ = Clock::now();

    // Consumer messages carry a reply subject for their acknowledgement; statuses have none.
    const char* reply = natsMsg_GetReply(msg.get());
    if (reply != nullptr && *reply != '\0') {
      // Late messages of an abandoned request can arrive at 0, and the count must not go negative.
      if (requested_ > 0) --requested_;
      return msg;
    }

    // A status from the server about the pull request itself.
    std::string_view status = Header(msg.get(), "Status");
    std::string_view description = Header(msg.get(), "Description");
    if (status.empty() || status == "100") continue;  // idle heartbeat
    if (status == "404" || status == "408") {         // no messages, request expired
      // The request is over even if part of its batch was not delivered. No hold is set, so the
      // next one goes out at once.
      requested_ = 0;
      continue;
    }
    if (status == "503") return base::Fail("no responders: the consumer is not available");
    if (status == "409" && (description.find("Deleted") != std::string_view::npos ||
                            description.find("push based") != std::string_view::npos)) {
      return base::Fail(base::Errorf("consumer: {}", description));
    }
    // Any other status, including other 409s, ends the request but not the iterator.
    requested_ = 0;
    hold_until_ = last_heard_ + kHoldAfterRefusal;
  }
}

}  // namespace kuv::queue::detail
