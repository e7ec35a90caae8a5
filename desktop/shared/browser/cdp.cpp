/*
 * Sends commands to a browser over a WebSocket or a socket pair, blocks the calling thread until
 * the matching answer arrives, and fans events out to receivers. CdpCall registers a slot, then
 * posts the text to the strand, where WriteLoop sends it; a read loop passes incoming messages to
 * Interpret, which fills the slot or hands an event to the hub. The coroutines hold the shared
 * state only weakly, so dropping the last handle closes the socket. Socket state belongs to the
 * strand, call state to the mutex in CdpShared, and event state to the mutex in EventHub.
 */
#include "shared/browser/cdp.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

#include "base/context.h"
#include "base/executor.h"
#include "base/uniquefd.h"
#include "net/await.h"
#include "net/websocket.h"
#include "shared/browser/live.h"

namespace kuv::desktop::browser {

namespace asio = boost::asio;

// Hands out a mutable reference with no lock, so change the limits before other threads read them.
CdpWaits& CdpLimits() {
  static CdpWaits waits;
  return waits;
}

// The broadcast: a ring of the last kEventRoom events and the count of all
// ever sent. It outlives the connection's handle for the receivers.
struct EventHub {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<CdpEvent> ring = std::vector<CdpEvent>(kEventRoom);
  // Doubles as the number of the next event; event n sits at ring[n % kEventRoom], so with a room
  // of 256, event 256 overwrites event 0.
  uint64_t sent = 0;
  size_t receivers = 0;
  bool senders_gone = false;
  bool connection_ended = false;

  void Send(CdpEvent e) {
    std::lock_guard lock(mu);
    // With no receivers the event is dropped and not counted. Nobody loses by it, since a new
    // receiver starts at the current count anyway.
    if (receivers == 0) return;
    ring[sent % kEventRoom] = std::move(e);
    ++sent;
    cv.notify_all();
  }
  void End() {
    std::lock_guard lock(mu);
    senders_gone = true;
    cv.notify_all();
  }
  // Separate from End: the socket can die while handles still exist. Receivers see this flag only
  // if they asked Take to watch for it.
  void ConnectionEnded() {
    std::lock_guard lock(mu);
    connection_ended = true;
    cv.notify_all();
  }
};

struct CdpReceiver::Seat {
  explicit Seat(std::shared_ptr<EventHub> h) : hub(std::move(h)) {}
  Seat(const Seat&) = delete;
  Seat& operator=(const Seat&) = delete;
  // The constructor of CdpReceiver does the matching increment. Copies of a receiver share one
  // seat, so the count drops when the last copy goes. The lock is released at the end of this
  // body, before the hub member is destroyed, so the mutex outlives its unlocking.
  ~Seat() {
    std::lock_guard lock(hub->mu);
    --hub->receivers;
  }
  std::shared_ptr<EventHub> hub;
};

namespace {

// Held by both the waiting caller and the pending map, and read and written under the mutex of
// CdpShared. The answer is filled in before that mutex is released, so a caller that sees done
// also sees the whole answer.
struct Slot {
  bool done = false;
  CdpAnswer answer;
};

}  // namespace

// What the connection's coroutines share: the socket and the messages
// waiting to be written, touched only on the strand. The socket is either
// a WebSocket or the browser's own end of a socket pair given to it at its
// start, over which messages travel each followed by a NUL.
struct SocketSide {
  explicit SocketSide(asio::strand<asio::io_context::executor_type> s) : strand(s) {}
  asio::strand<asio::io_context::executor_type> strand;
  net::WebSocket ws;
  std::optional<asio::local::stream_protocol::socket> pipe;
  std::deque<std::string> out;
  // True while a WriteLoop is running. It keeps a second one from starting, because two
  // overlapping writes could mix their bytes on the stream.
  bool writing = false;
  // Set once and never cleared; the loops check it after each suspension, since the socket may
  // have been closed meanwhile.
  bool ended = false;

  void Close() {
    if (pipe) {
      boost::system::error_code ec;
      pipe->close(ec);
    } else {
      ws.Cut();
    }
  }
};

struct CdpShared {
  // Guards closed, pending and the slots' contents. It is never held together with the hub's mutex
  // here, which leaves no lock order to get wrong.
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  std::map<uint64_t, std::shared_ptr<Slot>> pending;
  std::atomic<uint64_t> next_id{1};
  std::shared_ptr<EventHub> hub = std::make_shared<EventHub>();
  std::shared_ptr<SocketSide> socket;

  // May run on any thread that drops the last handle, so the socket is closed by a handler posted
  // to its strand. The handler's own copy of the pointer keeps the socket alive until then;
  // closing it ends the outstanding read, and the read loop finishes.
  ~CdpShared() {
    hub->End();
    // The handle is gone: the connection task stops and the socket closes.
    auto side = socket;
    asio::post(side->strand, [side] {
      side->ended = true;
      side->Close();
    });
  }
};

namespace {

// Marks the connection closed and fails every call still waiting.
void EndConnection(const std::shared_ptr<SocketSide>& side, const std::weak_ptr<CdpShared>& weak) {
  if (!side->ended) {
    side->ended = true;
    side->out.clear();
    side->Close();
  }
  auto shared = weak.lock();
  if (!shared) return;
  std::map<uint64_t, std::shared_ptr<Slot>> waiting;
  {
    std::lock_guard lock(shared->mu);
    shared->closed = true;
    // Emptying the map in the same locked step that sets closed means a call is either in it and
    // failed here, or arrives later and is turned away by CdpCall.
    waiting.swap(shared->pending);
    for (auto& [id, slot] : waiting) {
      slot->done = true;
      slot->answer = CdpAnswer{
          .What = CdpAnswer::Kind::kError, .Value = nullptr, .Error = "the connection to the browser was lost"};
    }
    shared->cv.notify_all();
  }
  shared->hub->ConnectionEnded();
}

// Interprets one text frame: an answer to a waiting call or an event.
void Interpret(const std::string& text, CdpShared& shared) {
  // With exceptions turned off, malformed text gives a discarded value, and the message is skipped
  // without ending the connection.
  Json msg = Json::parse(text, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) return;
  auto id = msg.find("id");
  if (id != msg.end() && id->is_number_unsigned()) {
    std::lock_guard lock(shared.mu);
    auto it = shared.pending.find(id->get<uint64_t>());
    // An id that is no longer pending belongs to a call that timed out, so its late answer is
    // dropped.
    if (it == shared.pending.end()) return;
    auto slot = it->second;
    shared.pending.erase(it);
    auto error = msg.find("error");
    if (error != msg.end()) {
      std::string why = "the browser refused the request";
      if (error->is_object()) {
        auto m = error->find("message");
        if (m != error->end() && m->is_string()) why = m->get<std::string>();
      }
      slot->answer = CdpAnswer{.What = CdpAnswer::Kind::kError, .Value = nullptr, .Error = why};
    } else {
      auto result = msg.find("result");
      // An answer with neither error nor result still counts as a success, with a null value.
      slot->answer = CdpAnswer{.What = CdpAnswer::Kind::kValue,
                               .Value = result == msg.end() ? Json(nullptr) : std::move(*result),
                               .Error = {}};
    }
    slot->done = true;
    shared.cv.notify_all();
    return;
  }
  auto method = msg.find("method");
  if (method == msg.end() || !method->is_string()) return;
  CdpEvent e;
  e.Method = method->get<std::string>();
  auto session = msg.find("sessionId");
  if (session != msg.end() && session->is_string()) e.SessionId = session->get<std::string>();
  auto params = msg.find("params");
  e.Params = params == msg.end() ? Json(nullptr) : std::move(*params);
  shared.hub->Send(std::move(e));
}

asio::awaitable<void> ReadLoop(std::shared_ptr<SocketSide> side, std::weak_ptr<CdpShared> weak) {
  for (;;) {
    auto got = co_await side->ws.Read(base::Context::Background());
    if (!got || side->ended) break;
    if (got->Kind != net::MessageKind::kText) continue;
    auto shared = weak.lock();
    // The lock is taken afresh for each message and released before the next read, so a waiting
    // read does not keep the connection alive.
    if (!shared) break;
    Interpret(got->Data, *shared);
  }
  EndConnection(side, weak);
}

asio::awaitable<void> PipeReadLoop(std::shared_ptr<SocketSide> side, std::weak_ptr<CdpShared> weak) {
  std::string buffer;
  for (;;) {
    boost::system::error_code ec;
    // n counts the NUL, and the buffer may already hold part of the next message. For "{}", a NUL
    // and "{", n is 3: two characters are interpreted, three are erased, and "{" stays for the
    // next round.
    const size_t n = co_await asio::async_read_until(*side->pipe, asio::dynamic_buffer(buffer), '\0',
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec || side->ended) break;
    auto shared = weak.lock();
    if (!shared) break;
    Interpret(buffer.substr(0, n - 1), *shared);
    buffer.erase(0, n);
  }
  EndConnection(side, weak);
}

asio::awaitable<void> WriteLoop(std::shared_ptr<SocketSide> side, std::weak_ptr<CdpShared> weak) {
  while (!side->out.empty() && !side->ended) {
    // Moved into the coroutine's own frame because the buffer must stay valid until the write
    // completes, while the queue may be changed during the suspension.
    std::string text = std::move(side->out.front());
    side->out.pop_front();
    bool failed = false;
    if (side->pipe) {
      text.push_back('\0');
      boost::system::error_code ec;
      co_await asio::async_write(*side->pipe, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
      failed = static_cast<bool>(ec);
    } else {
      net::Message m{net::MessageKind::kText, std::move(text)};
      failed = !co_await side->ws.Write(base::Context::Background(), std::move(m));
    }
    if (failed) {
      EndConnection(side, weak);
      break;
    }
  }
  // There is no suspension between finding the queue empty and clearing this, so a message posted
  // to the strand either is seen by the loop or starts a new one.
  side->writing = false;
}

// The browser's DevTools address: ws:// to an address written as numbers.
base::Result<> CheckCdpAddress(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->scheme() != "ws" || parsed->host_address().empty()) {
    return base::Fail(base::Errorf("{} is not a WebSocket address", url));
  }
  boost::system::error_code ec;
  asio::ip::make_address(parsed->host_address(), ec);
  if (ec) return base::Fail(base::Errorf("{}", ec.message()));
  return base::Result<>{};
}

}  // namespace

base::Result<CdpConnection> OpenCdp(const std::string& ws_url) {
  if (auto checked = CheckCdpAddress(ws_url); !checked) {
    return base::Fail(fmt::format("the browser would not accept a connection: {}", checked.error()));
  }
  auto& io = base::Executor::Process().IO();
  auto side = std::make_shared<SocketSide>(asio::make_strand(io));
  const auto limit = CdpLimits().Connect;
  // The browser's messages (a screenshot, a whole page) have no limit.
  net::WebSocketOptions options{.MessageLimit = 0};
  auto [within, cancel] = base::WithTimeout(base::Context::Background(), limit);
  // Blocks the calling thread while the handshake runs on the I/O context, so this must not be
  // called from a thread that context needs to make progress.
  auto ws = net::Await(net::WebSocket::Dial(within, ws_url, std::move(options), io.get_executor()));
  cancel();
  if (!ws) {
    if (base::Is(ws.error(), base::ErrDeadlineExceeded)) {
      return base::Fail(fmt::format("the browser did not finish accepting a connection in {}s",
                                    std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    }
    return base::Fail(fmt::format("the browser would not accept a connection: {}", ws.error()));
  }
  // Touching the socket outside the strand is fine here only because no coroutine uses it until
  // the spawn below.
  side->ws = std::move(*ws);
  auto shared = std::make_shared<CdpShared>();
  shared->socket = side;
  std::weak_ptr<CdpShared> weak = shared;
  asio::co_spawn(side->strand, ReadLoop(side, weak), asio::detached);
  return CdpConnection(shared);
}

base::Result<CdpConnection> OpenCdpPipe(base::UniqueFd socket) {
  auto& io = base::Executor::Process().IO();
  auto side = std::make_shared<SocketSide>(asio::make_strand(io));
  boost::system::error_code ec;
  side->pipe.emplace(side->strand);
  // The pipe owns the descriptor from here, or gives it back to be closed.
  const int fd = socket.Release();
  side->pipe->assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    base::UniqueFd unused(fd);
    return base::Fail(fmt::format("the browser's connection could not be opened: {}", ec.message()));
  }
  auto shared = std::make_shared<CdpShared>();
  shared->socket = side;
  std::weak_ptr<CdpShared> weak = shared;
  asio::co_spawn(side->strand, PipeReadLoop(side, weak), asio::detached);
  return CdpConnection(shared);
}

void AdoptBrowser(ConnectionCache& cache, const CdpConnection& connection) {
  // Adopting the same connection again must not reset the page registry, as its pages are still
  // valid.
  if (cache.Connection == connection) return;
  // An empty cache means there was no earlier browser, so the first adoption resets nothing.
  if (!cache.Connection.Empty() || cache.Address) {
    PageRegistry::Process().ResetForNewConnection(PageGoneReason::kBrowserRestarted);
  }
  cache.Address.reset();
  cache.Connection = connection;
}

base::Result<CdpConnection> ConnectBrowser(ConnectionCache& cache, const std::string& ws_url) {
  if (cache.Address && !cache.Connection.Empty()) {
    if (*cache.Address == ws_url && !IsConnectionClosed(cache.Connection)) return cache.Connection;
  }
  if (cache.Address) {
    PageRegistry::Process().ResetForNewConnection(*cache.Address == ws_url ? PageGoneReason::kConnectionLost
                                                                           : PageGoneReason::kBrowserRestarted);
  }
  // If this fails, the cache keeps its previous address and connection, so the next call compares
  // against those again.
  auto opened = OpenCdp(ws_url);
  if (!opened) return base::Fail(opened.error());
  cache.Address = ws_url;
  cache.Connection = *opened;
  return *opened;
}

CdpAnswer CdpCall(const CdpConnection& c, const std::string& method, const Json& params,
                  const std::optional<std::string>& session, base::Duration limit) {
  const auto& shared = c.Shared();
  if (!shared)
    return CdpAnswer{.What = CdpAnswer::Kind::kError, .Value = nullptr, .Error = "the browser is not connected"};
  const uint64_t id = shared->next_id.fetch_add(1);
  // The outer brace stays open for the optional session. Id 7, method Page.enable and empty params
  // give {"id":7,"method":"Page.enable","params":{}}; session S1 adds "sessionId":"S1" before the
  // last brace. Dumping the strings through Json quotes and escapes them.
  std::string text = fmt::format(R"({{"id":{},"method":{},"params":{})", id, Json(method).dump(), params.dump());
  if (session) text += fmt::format(R"(,"sessionId":{})", Json(*session).dump());
  text += "}";
  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard lock(shared->mu);
    if (shared->closed) {
      return CdpAnswer{.What = CdpAnswer::Kind::kError, .Value = nullptr, .Error = "the browser is not connected"};
    }
    // Registered before the text is posted; otherwise a quick answer could arrive first, match
    // nothing and be dropped.
    shared->pending.emplace(id, slot);
  }
  std::weak_ptr<CdpShared> weak = shared;
  auto side = shared->socket;
  asio::post(side->strand, [side, weak, text = std::move(text)]() mutable {
    if (side->ended) return;
    side->out.push_back(std::move(text));
    if (!side->writing) {
      side->writing = true;
      asio::co_spawn(side->strand, WriteLoop(side, weak), asio::detached);
    }
  });
  // One fixed deadline for the whole wait. The condition variable is shared by the connection's
  // calls, so answers to others wake this one too, and those wakeups must not extend the limit.
  const auto until = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(shared->mu);
  for (;;) {
    if (slot->done) return slot->answer;
    if (shared->closed) {
      shared->pending.erase(id);
      return CdpAnswer{
          .What = CdpAnswer::Kind::kError, .Value = nullptr, .Error = "the connection to the browser was lost"};
    }
    // A timeout counts only if no answer or close came in while the mutex was being retaken;
    // otherwise the loop goes round and returns that outcome. Removing the id withdraws only the
    // wait: the command may already have been sent and still take effect.
    if (shared->cv.wait_until(lock, until) == std::cv_status::timeout && !slot->done && !shared->closed) {
      shared->pending.erase(id);
      return CdpAnswer{.What = CdpAnswer::Kind::kTimedOut, .Value = nullptr, .Error = {}};
    }
  }
}

base::Result<Json> CdpCallTimed(const CdpConnection& c, const std::string& method, const Json& params,
                                const std::optional<std::string>& session) {
  const auto limit = CdpLimits().Command;
  auto answer = CdpCall(c, method, params, session, limit);
  switch (answer.What) {
    case CdpAnswer::Kind::kValue: return std::move(answer.Value);
    case CdpAnswer::Kind::kError: return base::Fail(answer.Error);
    case CdpAnswer::Kind::kTimedOut: break;
  }
  // The seconds are truncated, so a limit shortened to 1500 ms reads as 1s.
  return base::Fail(fmt::format("{} was not answered in {}s", method,
                                std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
}

CdpReceiver::CdpReceiver(std::shared_ptr<EventHub> hub) : hub_(std::move(hub)) {
  std::lock_guard lock(hub_->mu);
  ++hub_->receivers;
  // Taken under the same lock as the count, so the receiver sees exactly the events sent after
  // this point and none from before.
  position_ = hub_->sent;
  seat_ = std::make_shared<Seat>(hub_);
}

CdpReceiver::Next CdpReceiver::Take(std::optional<base::SteadyTime> until, bool watch_end) {
  if (!hub_) return Next{};
  std::unique_lock lock(hub_->mu);
  for (;;) {
    // Checked first, so cancelling wins over events still held. The flag is shared by copies of
    // the receiver, though each copy has its own position.
    if (cancelled_->load()) return Next{.What = Next::Kind::kCancelled, .Event = {}, .Missed = 0};
    // The first test keeps the unsigned subtraction from wrapping. With 300 sent, a room of 256
    // and position 10, the oldest event held is 44: 34 are reported missed and reading resumes at
    // 44.
    if (hub_->sent > kEventRoom && position_ < hub_->sent - kEventRoom) {
      const uint64_t oldest = hub_->sent - kEventRoom;
      Next n{.What = Next::Kind::kMissed, .Event = {}, .Missed = oldest - position_};
      position_ = oldest;
      return n;
    }
    if (position_ < hub_->sent) {
      Next n{.What = Next::Kind::kEvent, .Event = hub_->ring[position_ % kEventRoom], .Missed = 0};
      ++position_;
      return n;
    }
    // Tested only after the held events are used up, so neither ending hides an event that arrived
    // before it.
    if (hub_->senders_gone) return Next{};
    if (watch_end && hub_->connection_ended) return Next{.What = Next::Kind::kEnded, .Event = {}, .Missed = 0};
    if (until) {
      if (hub_->cv.wait_until(lock, *until) == std::cv_status::timeout && position_ >= hub_->sent &&
          !hub_->senders_gone && !cancelled_->load() && !(watch_end && hub_->connection_ended)) {
        // Reaching the deadline looks the same as Cancel to the caller, who has to check the time
        // to tell them apart.
        return Next{.What = Next::Kind::kCancelled, .Event = {}, .Missed = 0};
      }
    } else {
      hub_->cv.wait(lock);
    }
  }
}

void CdpReceiver::Cancel() {
  if (!hub_) return;
  // Setting the flag under the hub's mutex keeps it from falling between a Take's check and its
  // wait, where the wakeup would be lost.
  std::lock_guard lock(hub_->mu);
  cancelled_->store(true);
  hub_->cv.notify_all();
}

CdpReceiver SubscribeCdpEvents(const CdpConnection& c) {
  if (!c.Shared()) return CdpReceiver();
  return CdpReceiver(c.Shared()->hub);
}

bool IsConnectionClosed(const CdpConnection& c) {
  // An empty handle counts as closed, as it does in WaitChannelClosed.
  if (!c.Shared()) return true;
  std::lock_guard lock(c.Shared()->mu);
  return c.Shared()->closed;
}

bool WaitChannelClosed(const CdpConnection& c, std::optional<base::SteadyTime> until) {
  if (!c.Shared()) return true;
  auto& shared = *c.Shared();
  std::unique_lock lock(shared.mu);
  // The predicate is needed because answers to calls signal this condition variable too. At the
  // deadline its current value is returned, so a close at the last moment still gives true.
  if (until) return shared.cv.wait_until(lock, *until, [&] { return shared.closed; });
  shared.cv.wait(lock, [&] { return shared.closed; });
  return true;
}

size_t PendingCalls(const CdpConnection& c) {
  if (!c.Shared()) return 0;
  std::lock_guard lock(c.Shared()->mu);
  return c.Shared()->pending.size();
}

}  // namespace kuv::desktop::browser
