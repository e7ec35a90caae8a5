#include "shared/remote/writer.h"

#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kuv::desktop::remote {

namespace asio = boost::asio;
namespace hs = handshake;

detail::SendEnds::~SendEnds() {
  auto c = channel;
  if (c->try_send(boost::system::error_code{}, std::nullopt)) return;
  if (!c->is_open()) return;
  // Full: the mark waits for room like any message.
  c->async_send(boost::system::error_code{}, std::nullopt, [c](boost::system::error_code) {});
}

asio::awaitable<bool> QueueSender::Send(const RemoteMessage& m) const {
  if (!ends_) co_return false;
  auto [ec] = co_await ends_->channel->async_send(boost::system::error_code{}, std::optional<RemoteMessage>(m),
                                                  asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

QueueReceiver::~QueueReceiver() {
  if (channel_) channel_->close();
}

asio::awaitable<std::optional<RemoteMessage>> QueueReceiver::Next() {
  boost::system::error_code ec;
  std::optional<RemoteMessage> m = co_await channel_->async_receive(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  co_return m;
}

std::optional<RemoteMessage> QueueReceiver::TryNext() {
  std::optional<RemoteMessage> got;
  channel_->try_receive([&](boost::system::error_code ec, std::optional<RemoteMessage> m) {
    if (!ec) got = std::move(m);
  });
  return got;
}

std::pair<QueueSender, QueueReceiver> MakeSessionQueue(const asio::any_io_executor& ex, size_t room) {
  auto channel = std::make_shared<detail::QueueChannel>(ex, room);
  return {QueueSender(std::make_shared<detail::SendEnds>(channel)), QueueReceiver(channel)};
}

asio::awaitable<void> SessionWriter(std::shared_ptr<RemoteSocket> socket, std::shared_ptr<SharedKeys> keys,
                                    QueueReceiver queue) {
  for (;;) {
    auto m = co_await queue.Next();
    if (!m) break;
    auto json = EncodeRemoteMessage(*m);
    if (!json) continue;
    hs::Paired<std::vector<std::string>> parts;
    {
      std::lock_guard lock(keys->mu);
      parts = hs::SealMessage(keys->keys, *json);
    }
    if (!parts) {
      std::fprintf(stderr, "remote: a message could not be sealed: %s\n",
                   hs::FormatPairingError(parts.error()).c_str());
      continue;
    }
    for (auto& p : *parts) {
      if (!co_await socket->Send(std::move(p), true)) co_return;
    }
  }
  co_await socket->Close();
}

void ReportRequestFailure(const asio::any_io_executor& ex, const QueueSender& queue, uint64_t id, std::string reason) {
  asio::co_spawn(
      ex,
      [queue, id, reason = std::move(reason)]() mutable -> asio::awaitable<void> {
        // Named, not a temporary: g++ 12 destroys temporaries of an
        // aggregate inside a co_await twice.
        const RemoteMessage failed{RemoteMessage::Kind::kFailed, id, 0, std::move(reason), std::nullopt};
        co_await queue.Send(failed);
      },
      asio::detached);
}

}  // namespace kuv::desktop::remote
