/*
 * Keeps one registration with the relay alive and hands each announced phone to a callback.
 * RunRelay calls RegisterOnce in a loop; that opens the socket, waits for a challenge, signs its
 * nonce, checks the id in the reply and then reads announcements until the connection ends.
 * Failures travel upwards as text in std::expected, and RunRelay logs them and picks the pause.
 * Both functions touch the context's `registered` flag: RegisterOnce raises it, RunRelay lowers
 * it, and each emits an event only when the flag really changed.
 */
#include "shared/remote/relay.h"

#include <cstdio>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/jsonenc.h"
#include "shared/remote/backoff.h"

namespace kuv::desktop::remote {

namespace asio = boost::asio;
namespace hs = handshake;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Counted in decoded bytes, not in base64 characters.
constexpr size_t kShortestNonce = 16;

// One line without spaces. The replace handler matters because the relay's own values are printed
// in error texts: invalid UTF-8 becomes a replacement character, where the default handler would
// throw.
std::string RelayCompact(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void Log(std::string_view line) {
  std::fprintf(stderr, "remote: %.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
}

// The next value, or kRelaySlow once `limit` has passed.
asio::awaitable<std::expected<nlohmann::json, std::string>> NextWithin(RemoteSocket& socket,
                                                                       std::chrono::milliseconds limit) {
  // The limit covers the whole wait, so skipped binary messages do not extend it. The operator ||
  // cancels whichever side loses; index 1 means that the timer won.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto first = co_await (NextRelayJson(socket) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() == 1) co_return std::unexpected(std::string(kRelaySlow));
  co_return std::get<0>(std::move(first));
}

}  // namespace

asio::awaitable<std::expected<nlohmann::json, std::string>> NextRelayJson(RemoteSocket& socket) {
  using Kind = SocketMessage::Kind;
  for (;;) {
    auto m = co_await socket.Read();
    switch (m.kind) {
      case Kind::kText: {
        // The relay is a peer across the network: what it sends is read
        // no deeper than the computer walks values.
        auto value = base::ParseSortedJson(m.data);
        if (!value) co_return std::unexpected(std::string(kRelayUnreadable));
        co_return std::move(*value);
      }
      case Kind::kClose: co_return std::unexpected(fmt::format("closed: {}", m.data));
      case Kind::kEnded: co_return std::unexpected(std::string("closed"));
      case Kind::kFailed: co_return std::unexpected(m.data);
      // Goes round the for loop again, not just out of the switch.
      case Kind::kBinary: continue;
    }
  }
}

asio::awaitable<std::expected<void, std::string>> RegisterOnce(std::shared_ptr<RemoteContext> ctx,
                                                               RelayOptions options) {
  const std::string base = ctx->RelayAddress();
  // Starts as the timeout error, so a race won by the timer needs no branch of its own. Index 0
  // below covers a failed open as well as a good one.
  std::expected<RemoteSocket, std::string> opened = std::unexpected(std::string(kRelaySlow));
  {
    asio::steady_timer timer(co_await asio::this_coro::executor, options.socket.connect);
    auto raced = co_await (RemoteSocket::Open(base + "/v1/desktop", options.socket) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (raced.index() == 0) opened = std::get<0>(std::move(raced));
  }
  if (!opened) co_return std::unexpected(opened.error());
  RemoteSocket& socket = *opened;

  auto challenge = co_await NextWithin(socket, options.answer);
  if (!challenge) co_return std::unexpected(challenge.error());
  // The is_object test must come first, since value() throws on anything but an object. The null
  // default lets a missing type compare as unequal instead of throwing.
  if (!challenge->is_object() || challenge->value("type", nlohmann::json()) != "challenge") {
    co_return std::unexpected(fmt::format("the relay opened with {}", RelayCompact(*challenge)));
  }
  // Stays empty when the nonce is missing, is not a string or does not decode, so all three end in
  // the same error as a short one.
  std::optional<std::string> nonce;
  if (auto it = challenge->find("nonce"); it != challenge->end() && it->is_string()) {
    if (auto bytes = hs::DecodeB64(it->get<std::string>())) nonce = std::move(*bytes);
  }
  // A nonce too short to make the signature fresh is no challenge at all.
  if (!nonce || nonce->size() < kShortestNonce) co_return std::unexpected(std::string("a challenge with no nonce"));
  const auto& id = ctx->Identity();
  nlohmann::json reg = {{"key", hs::EncodeB64(id.identity)},
                        {"sig", hs::EncodeB64(hs::SignRegistration(id, *nonce))},
                        {"type", "register"},
                        {"v", 1}};
  if (auto sent = co_await socket.Send(RelayCompact(reg), false); !sent) co_return std::unexpected(sent.error());

  auto reply = co_await NextWithin(socket, options.answer);
  if (!reply) co_return std::unexpected(reply.error());
  // A reply without a string id leaves this empty, and it is then compared like any wrong id.
  std::string got;
  if (reply->is_object()) {
    if (auto it = reply->find("id"); it != reply->end() && it->is_string()) got = it->get<std::string>();
  }
  if (got != hs::RegistrationId(id.identity)) {
    co_return std::unexpected(fmt::format("the relay registered something else: {}", RelayCompact(*reply)));
  }
  // The exchange returns the old value, so the event goes out only on the step from false to true.
  if (!ctx->registered.exchange(true)) ctx->Emit({RemoteEvent::Kind::kRegistered, true, {}});
  Log("registered with the relay");

  using Kind = SocketMessage::Kind;
  for (;;) {
    // No timer here, unlike the two handshake reads: a registration may wait long for a phone. A
    // silent connection is ended by the socket's own limits and arrives as kFailed.
    auto m = co_await socket.Read();
    if (m.kind == Kind::kEnded) co_return std::expected<void, std::string>{};
    if (m.kind == Kind::kFailed) co_return std::unexpected(m.data);
    if (m.kind == Kind::kClose) {
      Log(fmt::format("the relay closed the registration: {}", m.data));
      co_return std::expected<void, std::string>{};
    }
    if (m.kind != Kind::kText) continue;
    auto value = base::ParseSortedJsonValue(m.data);
    // Text that announces no phone is passed over and the session goes on.
    if (!value.is_object() || value.value("type", nlohmann::json()) != "phone") continue;
    auto ticket = value.find("ticket");
    if (ticket == value.end() || !ticket->is_string()) continue;
    // Called inside the read loop, so a callback that blocks holds up the next read.
    if (options.start_phone) options.start_phone(base + "/v1/desktop/accept?ticket=" + ticket->get<std::string>());
  }
}

// The options are taken by value, so the defaults filled in below stay in this coroutine's own
// copy.
asio::awaitable<void> RunRelay(std::shared_ptr<RemoteContext> ctx, RelayOptions options) {
  // Without an address there is nothing to reach: one line says so, where
  // trying again would repeat the same failure every few seconds.
  if (ctx->RelayAddress().find_first_not_of(" \t\r\n") == std::string::npos) {
    Log("no relay address is set (KUV_RELAY_URL), so paired phones cannot reach this computer");
    co_return;
  }
  if (!options.pause) {
    options.pause = [](std::chrono::nanoseconds d) -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, d);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    };
  }
  if (!options.random_byte) {
    options.random_byte = [ctx]() -> std::optional<uint8_t> {
      auto b = ctx->Random(1);
      if (!b) return std::nullopt;
      return static_cast<uint8_t>((*b)[0]);
    };
  }
  std::chrono::nanoseconds backoff = kFirstBackoff;
  // A pause also follows the last session: five sessions make five pauses.
  for (int run = 0; !options.sessions || run < *options.sessions; ++run) {
    auto ended = co_await RegisterOnce(ctx, options);
    if (ended) {
      // The reset comes before the pause, so a session that ended well is followed by a pause from
      // the first step, and NextBackoff then grows from there.
      backoff = kFirstBackoff;
    } else {
      Log(fmt::format("not registered with the relay: {}", ended.error()));
    }
    // Done before the pause, so listeners hear of the loss at once. A session that failed before
    // registering left the flag false and emits nothing.
    if (ctx->registered.exchange(false)) ctx->Emit({RemoteEvent::Kind::kRegistered, false, {}});
    // 128 is about the middle of a byte's range, so a failed random source still gives a medium
    // pause.
    co_await options.pause(BackoffPause(backoff, options.random_byte().value_or(128)));
    backoff = NextBackoff(backoff);
  }
}

}  // namespace kuv::desktop::remote
