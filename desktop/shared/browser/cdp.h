// The one DevTools connection to the headless browser: commands sent as
// WebSocket text frames (or NUL-ended messages on the socket pair the
// browser was started with) and matched with their answers by id, and
// every event the browser sends broadcast to the receivers that subscribed.
//
// The socket lives on the process's I/O context (one read loop and one
// writer, both coroutines on one strand); callers are blocking threads of
// the pool and wait on the answer slot of their own call. The connection
// ends when the socket does or when the last handle is released.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/uniquefd.h"

namespace kuv::desktop::browser {

using Json = nlohmann::json;

struct CdpEvent {
  std::string Method;
  std::optional<std::string> SessionId;  // absent for the browser's own events
  Json Params;                           // null when the message had none
};

// How long the waits of the connection may take; tests shorten them.
struct CdpWaits {
  base::Duration Connect = std::chrono::seconds(5);
  base::Duration Command = std::chrono::seconds(60);
};
CdpWaits& CdpLimits();

struct CdpShared;
struct EventHub;

// A shared handle; copies refer to the same connection.
class CdpConnection {
 public:
  CdpConnection() = default;
  explicit CdpConnection(std::shared_ptr<CdpShared> shared) : shared_(std::move(shared)) {}
  bool Empty() const { return shared_ == nullptr; }
  const std::shared_ptr<CdpShared>& Shared() const { return shared_; }
  friend bool operator==(const CdpConnection& a, const CdpConnection& b) { return a.shared_ == b.shared_; }

 private:
  std::shared_ptr<CdpShared> shared_;
};

// One call's outcome: the answer's result, the browser's error text, or
// the limit reached first.
struct CdpAnswer {
  enum class Kind { kValue, kError, kTimedOut };
  Kind What = Kind::kValue;
  Json Value;
  std::string Error;
};

// A receiver of events with its own position in the broadcast.
class CdpReceiver {
 public:
  struct Next {
    // kEnded: the connection ended (only when Take was asked to watch for
    // it), after the events it sent before ending.
    enum class Kind { kEvent, kMissed, kClosed, kCancelled, kEnded };
    Kind What = Kind::kClosed;
    CdpEvent Event;
    uint64_t Missed = 0;
  };
  CdpReceiver() = default;
  explicit CdpReceiver(std::shared_ptr<EventHub> hub);
  // The next event in order; missed(n) when more than the broadcast's room
  // went by unseen; closed once the connection's handle is gone and the
  // held events are used up; cancelled by Cancel or when `until` passes.
  Next Take(std::optional<base::SteadyTime> until = std::nullopt, bool watch_end = false);
  // Wakes a Take under way, and every later one, with kCancelled.
  void Cancel();

 private:
  struct Seat;
  std::shared_ptr<Seat> seat_;  // counts this receiver in the hub while it lives
  std::shared_ptr<EventHub> hub_;
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
  uint64_t position_ = 0;
};

// The broadcast's room: a receiver further behind than this misses events.
inline constexpr size_t kEventRoom = 256;

// A new connection to a browser's WebSocket address (no cache).
base::Result<CdpConnection> OpenCdp(const std::string& ws_url);

// A connection over a connected stream socket whose other end the browser
// holds as its DevTools pipe (read on its fd 3, written on its fd 4).
base::Result<CdpConnection> OpenCdpPipe(base::UniqueFd socket);

// The cached connection of the tool's browser, guarded by its owner's lock.
struct ConnectionCache {
  std::optional<std::string> Address;  // set for a connection to a WebSocket address
  CdpConnection Connection;
};
// Takes the supervisor's connection of the running browser; another one
// than the cache held means the browser was restarted, and the page
// registry is reset for it.
void AdoptBrowser(ConnectionCache& cache, const CdpConnection& connection);
// The open connection of the cache when it goes to the same address, else
// a new one; replacing a connection resets the page registry (same address:
// the connection was lost; another: the browser was restarted).
base::Result<CdpConnection> ConnectBrowser(ConnectionCache& cache, const std::string& ws_url);

CdpAnswer CdpCall(const CdpConnection& c, const std::string& method, const Json& params,
                  const std::optional<std::string>& session, base::Duration limit);
// A call bounded by the command limit; reaching it is an error naming it.
base::Result<Json> CdpCallTimed(const CdpConnection& c, const std::string& method, const Json& params,
                                const std::optional<std::string>& session = std::nullopt);

CdpReceiver SubscribeCdpEvents(const CdpConnection& c);
bool IsConnectionClosed(const CdpConnection& c);
// Until the connection has closed, or `until` passes (false then).
bool WaitChannelClosed(const CdpConnection& c, std::optional<base::SteadyTime> until = std::nullopt);
// Calls waiting for an answer (for tests of the bookkeeping).
size_t PendingCalls(const CdpConnection& c);

}  // namespace kuv::desktop::browser
