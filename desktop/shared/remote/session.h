// One phone connection handed over by the relay: the computer's side of
// the handshake, pairing by code or acceptance of a paired phone, and the
// session until the phone leaves, is removed or connects again.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "handshake/handshake.h"
#include "handshake/phones.h"
#include "shared/remote/context.h"
#include "shared/remote/messages.h"
#include "shared/remote/socket.h"

namespace kuv::desktop::remote {

inline constexpr std::string_view kPhoneLeftHandshake = "the phone left during the handshake";
inline constexpr std::string_view kHandshakeSlow = "the phone took too long over the handshake";
inline constexpr std::string_view kUnreadableMessage = "a message that is not one this computer reads";
inline constexpr std::string_view kTooManyConnecting = "too many phones are connecting at once";
inline constexpr std::string_view kGaveWay =
    "another phone needed the place of this one, which had not finished connecting";
inline constexpr std::string_view kNotPairedReason =
    "This phone is not paired with this computer. Pair it again from the computer.";

struct SessionOptions {
  SocketLimits socket{.largest_message = handshake::kSealedMax};
  // Each handshake message of the phone.
  std::chrono::milliseconds handshake{std::chrono::seconds(30)};
  // The phone's first message, after which it has shown it speaks at all.
  std::chrono::milliseconds first_message{std::chrono::seconds(5)};
  // The person typing the code shown on the phone.
  std::chrono::milliseconds code{std::chrono::seconds(120)};
  // Phones between their hand-over and their session at once; past it, a
  // newcomer takes the place of one still in its handshake, or is turned
  // away when none is.
  int most_connecting = 64;
};

// The next binary message, or why none comes.
boost::asio::awaitable<std::expected<std::string, std::string>> ReadHandshakeFrame(RemoteSocket& socket);
// Seals `m` and sends its parts in order.
boost::asio::awaitable<std::expected<void, std::string>> SendToPhone(RemoteSocket& socket, handshake::SessionKeys& keys,
                                                                     const RemoteMessage& m);

bool IsPairedPhone(RemoteContext& ctx, const Key& phone);
void TouchPairedPhone(RemoteContext& ctx, const Key& phone, std::string_view name);
std::expected<handshake::PhoneRecord, std::string> RememberPairedPhone(RemoteContext& ctx, const Key& phone,
                                                                       std::string name, std::string platform);

// The end reason; empty when the session ended without one.
boost::asio::awaitable<std::string> RunPeerSession(std::string address, std::shared_ptr<RemoteContext> ctx,
                                                   SessionOptions options = {});

}  // namespace kuv::desktop::remote
