/*
 * Connects the page's remote commands to the shared remote context, and runs the background work
 * behind them. The constructor loads the pairing identity and builds the context, to which most
 * methods hand their work. The relay with its phone sessions and this computer's own live view
 * each get an event loop in a task of their own, started at most once and stopped by the
 * destructor. Those loops hold shared pointers rather than the service itself, and events reach
 * the page through a sink that is shared in the same way.
 */
#include "shared/remote/service.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/executor.h"
#include "handshake/pairing.h"
#include "shared/remote/live.h"
#include "shared/remote/relay.h"
#include "shared/remote/session.h"
#include "shared/tools/info/info.h"

namespace kuv::desktop::remote {

namespace hs = handshake;

// Not copyable, since the running task refers to `io` in place.
struct RemoteShared::Loop {
  boost::asio::io_context io;
  base::Task task;
  Loop() = default;
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  // Stopping makes `io.run()` return without finishing what is pending, and also makes it return
  // at once if the task had not reached it yet. The wait must come before `io` is destroyed,
  // because the task uses it until then; coroutines still suspended go with `io`.
  ~Loop() {
    io.stop();
    task.Wait();
  }
};

// A failed identity does not fail construction: the reason is kept and the context is still built,
// so the other methods have something to work on.
RemoteShared::RemoteShared(std::filesystem::path phones, std::string computer_name, TurnContext turn_context)
    : sink_(std::make_shared<Sink>()) {
  RemoteSettings s;
  s.state_folder = phones.parent_path();
  // The qualified call is a different function, the one that gives this computer's own name;
  // unqualified, the name would find the one of this namespace.
  s.computer_name = ComputerName(computer_name.empty() ? desktop::ComputerName() : computer_name);
  s.relay_address = RelayAddressFromEnvironment();
  // Without its identity the computer is not offered to phones at all:
  // a made-up key would let anyone pose as it.
  if (auto id = hs::ReadOrCreateIdentity(s.state_folder)) {
    s.identity = *id;
  } else {
    unavailable_ = id.error();
  }
  s.gateway = std::make_shared<GatewayAccess>();
  s.gateway->turn_context = std::move(turn_context);
  // Captures the sink rather than `this`, because the context holding these callbacks can outlive
  // the service. Events sent before `Start` has set a receiver are dropped.
  s.gateway->ask_for_token = [sink = sink_] { (*sink)({RemoteStatus::Kind::kNeedsToken}); };
  s.on_event = [sink = sink_](const RemoteStatus& e) { (*sink)(e); };
  ctx_ = std::make_shared<RemoteContext>(std::move(s));
}

void RemoteShared::SetCredential(std::string address, std::string token, std::optional<nlohmann::json> extras) {
  ctx_->Gateway().SetCredential(std::move(address), std::move(token), std::move(extras));
}

void RemoteShared::SignedOut() { ctx_->Gateway().SignedOut(); }

RemoteCredential RemoteShared::Credential() {
  auto c = ctx_->Gateway().Read();
  // Extras that were never given come back as an empty object, not null.
  return {std::move(c.address), std::move(c.token), c.extras.value_or(nlohmann::json::object())};
}

WakeAll& RemoteShared::Changed() { return ctx_->Gateway().TokenChanged(); }

bool RemoteShared::Registered() const { return ctx_->registered.load(); }

std::vector<PairedPhone> RemoteShared::Phones() { return ListPairedPhones(*ctx_); }

std::expected<PairingOffer, std::string> RemoteShared::PairStart() { return RenderPairingQr(*ctx_); }

std::expected<void, std::string> RemoteShared::PairPin(std::string_view pin) { return RemotePairPin(*ctx_, pin); }

void RemoteShared::PairCancel() { RemotePairCancel(*ctx_); }

std::expected<void, std::string> RemoteShared::RemovePhone(std::string_view identity) {
  return RemovePairedPhone(*ctx_, identity);
}

// Each reset blocks until that loop's task has ended, so neither loop is running when the
// remaining members are destroyed.
RemoteShared::~RemoteShared() {
  relay_.reset();
  live_.reset();
}

void RemoteShared::Start(std::function<void(const RemoteStatus&)> on_event) {
  {
    // The lock is needed because the relay's loop may be delivering an event at this moment. The
    // receiver is replaced even on a repeated call, which then starts nothing.
    std::lock_guard lock(sink_->mu);
    sink_->deliver = std::move(on_event);
  }
  // The identity is tested first, so a computer without one never marks the relay as started. The
  // exchange sets the flag and tells its former value in one step, so of two concurrent calls only
  // one goes on.
  if (unavailable_ || ctx_->relay_started.exchange(true)) return;
  auto ctx = ctx_;
  relay_ = std::make_unique<Loop>();
  relay_->task = base::Task([&io = relay_->io, ctx] {
    // Keeps `run()` from returning while nothing is pending; the loop then ends only when it is
    // stopped.
    auto work = boost::asio::make_work_guard(io);
    RelayOptions options;
    // Each phone gets a coroutine of its own on the relay's loop. The address is copied into it
    // because the session goes on after this callback has returned.
    options.start_phone = [&io, ctx](std::string address) {
      boost::asio::co_spawn(
          io,
          [ctx, address]() -> boost::asio::awaitable<void> {
            auto reason = co_await RunPeerSession(address, ctx);
            if (!reason.empty()) std::fprintf(stderr, "remote: a phone's connection ended: %s\n", reason.c_str());
          },
          boost::asio::detached);
    };
    boost::asio::co_spawn(io, RunRelay(ctx, std::move(options)), boost::asio::detached);
    io.run();
  });
}

// Only the first call counts; the `on_frame` of a later one is dropped.
void RemoteShared::FollowLiveChannel(std::function<void(std::string)> on_frame) {
  if (following_.exchange(true)) return;
  live_ = std::make_unique<Loop>();
  // There is no work guard here, unlike in the relay's loop, so `run()` returns once nothing is
  // left pending.
  live_->task = base::Task([&io = live_->io, gateway = ctx_->GatewayShared(), on_frame = std::move(on_frame)] {
    // The notices' queue: the view waits while it is full.
    constexpr size_t kNoticesRoom = 64;
    auto [sender, receiver] = MakeSessionQueue(io.get_executor(), kNoticesRoom);
    // Kept in a local so that the view lives until `io.run()` returns.
    auto view = StartLiveView(io.get_executor(), gateway, std::move(sender));
    // The reader owns its queue end and the consumer: stopping the loop
    // may leave it suspended until the loop itself goes.
    boost::asio::co_spawn(
        io,
        [receiver = std::move(receiver), on_frame]() mutable -> boost::asio::awaitable<void> {
          for (;;) {
            auto m = co_await receiver.Next();
            if (!m) co_return;
            // Messages of other kinds, or without a value, are taken off the queue and ignored.
            if (m->kind == RemoteMessage::Kind::kPush && m->value) {
              // Runs on this loop, so a slow consumer lets the queue fill to its 64 places and the
              // view then waits. Invalid UTF-8 is replaced in the text; by default `dump` would
              // throw and end the reader.
              on_frame(m->value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
            }
          }
        },
        boost::asio::detached);
    io.run();
  });
}

std::string UnavailableLine(std::string_view why) {
  return fmt::format("remote: continuing on a phone, and notices, are unavailable: {}\n", why);
}

nlohmann::ordered_json RemoteOverviewJson(bool registered, size_t phones) {
  return {{"registered", registered}, {"phones", phones}};
}

nlohmann::ordered_json PhoneStatusJson(const PairedPhone& phone) { return hs::PhoneRecordJson(phone); }

std::string RemoteStatusJson(const RemoteStatus& status) { return RemoteEventJson(status); }

namespace {

std::string ArgumentError(std::string_view command, std::string_view key, std::string_view why) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, why);
}

// The text `key` of the page's arguments.
std::expected<std::string, std::string> TextArgument(std::string_view command, const nlohmann::json& args,
                                                     const char* key) {
  // Arguments that are not an object are treated like a missing key.
  auto it = args.is_object() ? args.find(key) : args.end();
  if (it == args.end() || !it->is_string()) return std::unexpected(ArgumentError(command, key, "expected a string"));
  return it->get<std::string>();
}

// Turns success without a value into JSON null, and passes a refusal on as it is.
std::expected<nlohmann::ordered_json, std::string> Nothing(const std::expected<void, std::string>& done) {
  if (!done) return std::unexpected(done.error());
  return nullptr;
}

}  // namespace

// Must list the same names as the branches of `RunRemoteCommand`, or a command is either not
// recognised here or refused there.
bool IsRemoteCommand(std::string_view name) {
  static constexpr std::string_view kNames[] = {"remote_credential", "remote_signed_out",  "remote_status",
                                                "remote_pair_start", "remote_pair_pin",    "remote_pair_cancel",
                                                "remote_phones",     "remote_phone_remove"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

std::expected<nlohmann::ordered_json, std::string> RunRemoteCommand(RemoteShared& remote, std::string_view name,
                                                                    const nlohmann::json& args,
                                                                    const std::optional<std::string>& gateway) {
  // The arguments are checked before the gateway, so a wrong one is reported even while the server
  // has not started.
  if (name == "remote_credential") {
    auto token = TextArgument(name, args, "token");
    if (!token) return std::unexpected(token.error());
    auto extras = args.is_object() ? args.find("extras") : args.end();
    // Missing or null extras leave the stored ones alone, `{}` replaces them with an empty object,
    // and a value such as 5 is refused.
    if (extras != args.end() && !extras->is_null() && !extras->is_object()) {
      return std::unexpected(ArgumentError(name, "extras", "expected an object"));
    }
    if (!gateway) return std::unexpected(std::string(kGatewayNotStarted));
    // The address comes from the caller's `gateway`, not from the page's arguments.
    remote.SetCredential(*gateway, std::move(*token),
                         extras != args.end() && extras->is_object() ? std::optional(*extras) : std::nullopt);
    return nullptr;
  }
  if (name == "remote_signed_out") {
    remote.SignedOut();
    return nullptr;
  }
  if (name == "remote_status") return RemoteOverviewJson(remote.Registered(), remote.Phones().size());
  if (name == "remote_pair_start") {
    auto offer = remote.PairStart();
    if (!offer) return std::unexpected(offer.error());
    return nlohmann::ordered_json{{"code", offer->code}, {"svg", offer->svg}, {"seconds", offer->seconds}};
  }
  if (name == "remote_pair_pin") {
    auto pin = TextArgument(name, args, "pin");
    if (!pin) return std::unexpected(pin.error());
    return Nothing(remote.PairPin(*pin));
  }
  if (name == "remote_pair_cancel") {
    remote.PairCancel();
    return nullptr;
  }
  if (name == "remote_phones") {
    // Started as an array so that no phones gives `[]` rather than null.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& phone : remote.Phones()) list.push_back(PhoneStatusJson(phone));
    return list;
  }
  if (name == "remote_phone_remove") {
    auto identity = TextArgument(name, args, "identity");
    if (!identity) return std::unexpected(identity.error());
    return Nothing(remote.RemovePhone(*identity));
  }
  return std::unexpected(fmt::format("no remote command `{}`", name));
}

}  // namespace kuv::desktop::remote
