// The relay client: keeps this computer registered at the relay with a
// signed challenge, starts a phone task for every phone the relay
// announces, and reconnects after a randomised, growing pause.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "shared/remote/context.h"
#include "shared/remote/socket.h"

namespace kuv::desktop::remote {

inline constexpr std::string_view kRelaySlow = "the relay did not answer in time";
inline constexpr std::string_view kRelayUnreadable = "the relay sent something that is not JSON this computer reads";

struct RelayOptions {
  SocketLimits socket;
  // The challenge and the registration reply, each.
  std::chrono::milliseconds answer{std::chrono::seconds(30)};
  // Given the hand-over address of each phone the relay announces.
  std::function<void(std::string)> start_phone;
  // Waits between attempts; a real timer unless a test gives its own.
  std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)> pause;
  // The random byte of each pause; nothing when the system's source fails.
  std::function<std::optional<uint8_t>()> random_byte;
  // How many sessions to run; none means for ever.
  std::optional<int> sessions;
};

// The next JSON value from the relay, or the words of what came instead.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> NextRelayJson(RemoteSocket& socket);

// One registration: connect, answer the challenge, serve announcements
// until the connection ends (well, or with an error's words).
boost::asio::awaitable<std::expected<void, std::string>> RegisterOnce(std::shared_ptr<RemoteContext> ctx,
                                                                      RelayOptions options);

// Registration sessions one after the other, with the back-off between.
boost::asio::awaitable<void> RunRelay(std::shared_ptr<RemoteContext> ctx, RelayOptions options);

}  // namespace kuv::desktop::remote
