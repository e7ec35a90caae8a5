// A live view: one consumer's connection to the local server's live
// channel, signed in with the window's access token and subscribed to the
// consumer's topics, every JSON frame of the server handed on whole as a
// "push" message. It is built again after a pause that doubles up to 30 s
// until its owner lets it go.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "shared/remote/context.h"
#include "shared/remote/socket.h"
#include "shared/remote/writer.h"

namespace kuv::desktop::remote {

// What one owner can make a live view hold: topics, the bytes of each, and
// frames waiting for the connection. Past them a change is dropped.
inline constexpr size_t kLiveTopicsMost = 256;
inline constexpr size_t kLiveTopicBytesMost = 256;
inline constexpr size_t kLiveQueuedMost = 1024;

struct LiveOptions {
  SocketLimits socket{.connect = kGatewayConnect};
  // Waits out the pause between attempts; a real timer unless a test gives
  // its own. A stop ends the wait early either way.
  std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)> pause;
  // Decides which of several things that are ready at once is taken first.
  std::function<uint8_t()> random_byte;
};

// The live channel's address for the gateway's base address:
// "http://h:1/" gives "ws://h:1/v1/ws", "https://" gives "wss://".
std::string LiveAddress(std::string_view base);

namespace detail {
struct LiveShared;
}

// The owner's handle; letting it go stops the view, which closes its
// connection and lets go of its consumer without being waited for.
class LiveView {
 public:
  explicit LiveView(std::shared_ptr<detail::LiveShared> shared) : shared_(std::move(shared)) {}
  LiveView(LiveView&&) noexcept = default;
  // The view moved in takes over; the one held before is stopped after.
  LiveView& operator=(LiveView&& o) noexcept;
  ~LiveView();

  // Adds or removes `topic` in what every new connection subscribes, and
  // asks the open connection (or the next) for the change.
  void Topic(const std::string& topic, bool on);
  // In ascending byte order.
  std::vector<std::string> Topics() const;

 private:
  void Stop();
  std::shared_ptr<detail::LiveShared> shared_;
};

// Starts the view's task on `ex`; the first attempt happens in the task.
// Each server frame that is JSON goes to `sink` as "push".
LiveView StartLiveView(const boost::asio::any_io_executor& ex, std::shared_ptr<GatewayAccess> gateway, QueueSender sink,
                       LiveOptions options = {});

}  // namespace kuv::desktop::remote
