// The one way messages reach a phone once its session runs: a bounded
// queue that the session, its requests and its live view add to, and the
// writer that seals and sends what the queue holds, in order.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "handshake/handshake.h"
#include "shared/remote/messages.h"
#include "shared/remote/socket.h"

namespace kuv::desktop::remote {

inline constexpr size_t kSessionQueueRoom = 256;

// The session keys, shared by the session's reader and its writer; the
// lock is held for one part or one message, never across a wait.
struct SharedKeys {
  std::mutex mu;
  handshake::SessionKeys keys;
};

namespace detail {
// An empty value marks that every sending end is gone.
using QueueChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<RemoteMessage>)>;
struct SendEnds {
  explicit SendEnds(std::shared_ptr<QueueChannel> c) : channel(std::move(c)) {}
  SendEnds(const SendEnds&) = delete;
  SendEnds& operator=(const SendEnds&) = delete;
  // The last sending end gone: the writer learns it behind the messages
  // already queued.
  ~SendEnds();
  std::shared_ptr<QueueChannel> channel;
};
}  // namespace detail

// A sending end; copies are further sending ends.
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<detail::SendEnds> ends) : ends_(std::move(ends)) {}
  // Waits while the queue is full; false once its writer is gone.
  boost::asio::awaitable<bool> Send(const RemoteMessage& m) const;
  void Release() { ends_.reset(); }
  explicit operator bool() const { return ends_ != nullptr; }

 private:
  std::shared_ptr<detail::SendEnds> ends_;
};

// The receiving end; dropping it refuses every later addition.
class QueueReceiver {
 public:
  explicit QueueReceiver(std::shared_ptr<detail::QueueChannel> c) : channel_(std::move(c)) {}
  QueueReceiver(QueueReceiver&&) = default;
  QueueReceiver& operator=(QueueReceiver&&) = default;
  ~QueueReceiver();
  // The next message; nothing once the queue is closed and empty.
  boost::asio::awaitable<std::optional<RemoteMessage>> Next();
  // A message already queued, without waiting.
  std::optional<RemoteMessage> TryNext();

 private:
  std::shared_ptr<detail::QueueChannel> channel_;
};

std::pair<QueueSender, QueueReceiver> MakeSessionQueue(const boost::asio::any_io_executor& ex,
                                                       size_t room = kSessionQueueRoom);

// Encodes, seals and sends every queued message until the queue is closed
// and drained (then a close frame) or a send fails (then nothing more).
boost::asio::awaitable<void> SessionWriter(std::shared_ptr<RemoteSocket> socket, std::shared_ptr<SharedKeys> keys,
                                           QueueReceiver queue);

// Queues a "failed" for `id` from a task of its own; never waits.
void ReportRequestFailure(const boost::asio::any_io_executor& ex, const QueueSender& queue, uint64_t id,
                          std::string reason);

}  // namespace kuv::desktop::remote
