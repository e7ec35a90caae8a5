/*
 * Joins the desktop program to the shared remote code that lets paired phones reach the gateway.
 * The constructor gathers settings and callbacks into one shared context, and the credential and
 * pairing calls pass through to it. Start and FollowLiveChannel each launch at most one detached
 * thread with its own io_context. Those threads hold shared ownership of what they use and never
 * the RemoteShared itself, so they do not depend on its lifetime. Events travel through a shared
 * sink whose receiver is set by Start.
 */
#include "personal/core/remote.h"

#include <cstdio>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "handshake/pairing.h"
#include "personal/core/device.h"
#include "personal/core/loginpath.h"
#include "shared/remote/live.h"
#include "shared/remote/relay.h"
#include "shared/remote/session.h"
#include "shared/tools/info/info.h"

namespace kuv::personal {

namespace remote = desktop::remote;
namespace hs = desktop::handshake;

// Gathers the device id, folder, time zone and environment anew on each call. Without a lookup, or
// with a workspace of 0 or less, no folder is named.
nlohmann::json PhoneTurnContext(const std::filesystem::path& state, const FolderLookup& folder, int64_t workspace) {
  std::optional<std::filesystem::path> chosen;
  if (folder && workspace > 0) chosen = folder(workspace);
  return DescribeComputer(LoadDeviceId(state), chosen, SystemTimeZone(), CollectMachineEnv(SearchPathDirs()));
}

RemoteShared::RemoteShared(std::filesystem::path phones, FolderLookup folder) : sink_(std::make_shared<Sink>()) {
  remote::RemoteSettings s;
  // `phones` lies directly in the state folder: "/a/phones" gives "/a".
  s.state_folder = phones.parent_path();
  s.computer_name = remote::ComputerName(desktop::ComputerName());
  s.relay_address = remote::RelayAddressFromEnvironment();
  // The shell has read or made the identity just before; a file that went
  // away in between is made again.
  if (auto id = hs::ReadOrCreateIdentity(s.state_folder)) s.identity = *id;
  s.gateway = std::make_shared<remote::GatewayAccess>();
  // The callbacks hold the sink by shared pointer, so they can be made before Start sets a
  // receiver and stay valid after this object is gone.
  s.gateway->ask_for_token = [sink = sink_] { (*sink)({RemoteStatus::Kind::kNeedsToken}); };
  // The state folder is copied here because `s` is moved into the context below.
  s.gateway->turn_context = [state = s.state_folder, folder = std::move(folder)](int64_t workspace) {
    return PhoneTurnContext(state, folder, workspace);
  };
  s.on_event = [sink = sink_](const RemoteStatus& e) { (*sink)(e); };
  ctx_ = std::make_shared<remote::RemoteContext>(std::move(s));
}

void RemoteShared::SetCredential(std::string address, std::string token, std::optional<nlohmann::json> extras) {
  ctx_->Gateway().SetCredential(std::move(address), std::move(token), std::move(extras));
}

void RemoteShared::SignedOut() { ctx_->Gateway().SignedOut(); }

RemoteCredential RemoteShared::Credential() {
  auto c = ctx_->Gateway().Read();
  // Missing extras become an empty object, so callers do not get a JSON null.
  return {std::move(c.address), std::move(c.token), c.extras.value_or(nlohmann::json::object())};
}

desktop::WakeAll& RemoteShared::Changed() { return ctx_->Gateway().TokenChanged(); }

bool RemoteShared::Registered() const { return ctx_->registered.load(); }

std::vector<PairedPhone> RemoteShared::Phones() { return remote::ListPairedPhones(*ctx_); }

std::expected<PairingOffer, std::string> RemoteShared::PairStart() {
  auto offer = remote::RenderPairingQr(*ctx_);
  if (!offer) return std::unexpected(offer.error());
  return PairingOffer{std::move(offer->code), std::move(offer->svg), offer->seconds};
}

std::expected<void, std::string> RemoteShared::PairPin(std::string_view pin) {
  return remote::RemotePairPin(*ctx_, pin);
}

void RemoteShared::PairCancel() { remote::RemotePairCancel(*ctx_); }

std::expected<void, std::string> RemoteShared::RemovePhone(std::string_view identity) {
  return remote::RemovePairedPhone(*ctx_, identity);
}

// May be called again: the new receiver replaces the old one, but the relay thread starts only
// once.
void RemoteShared::Start(std::function<void(const RemoteStatus&)> on_event) {
  {
    std::lock_guard lock(sink_->mu);
    sink_->deliver = std::move(on_event);
  }
  // exchange returns the earlier value, so of several callers just one sees false and goes on.
  if (ctx_->relay_started.exchange(true)) return;
  auto ctx = ctx_;
  std::thread([ctx] {
    boost::asio::io_context io;
    // Keeps io.run from returning while no coroutine has work left.
    auto work = boost::asio::make_work_guard(io);
    remote::RelayOptions options;
    // Each phone's session is a coroutine of its own on this one thread, so blocking in one would
    // hold up the relay and the others. `io` is captured by reference because it lives on the
    // thread's stack until run returns.
    options.start_phone = [&io, ctx](std::string address) {
      boost::asio::co_spawn(
          io,
          [ctx, address]() -> boost::asio::awaitable<void> {
            auto reason = co_await remote::RunPeerSession(address, ctx);
            if (!reason.empty()) std::fprintf(stderr, "remote: a phone's connection ended: %s\n", reason.c_str());
          },
          boost::asio::detached);
    };
    boost::asio::co_spawn(io, remote::RunRelay(ctx, std::move(options)), boost::asio::detached);
    io.run();
  }).detach();
}

// Only the first call counts; a later `on_frame` is dropped. Frames are delivered on the thread
// started here, so the callback must cope with that.
void RemoteShared::FollowLiveChannel(std::function<void(std::string)> on_frame) {
  if (following_.exchange(true)) return;
  std::thread([gateway = ctx_->GatewayShared(), on_frame = std::move(on_frame)] {
    boost::asio::io_context io;
    // The notices' queue: the view waits while it is full.
    constexpr size_t kNoticesRoom = 64;
    auto [sender, receiver] = remote::MakeSessionQueue(io.get_executor(), kNoticesRoom);
    // Held in a local until io.run returns.
    auto view = remote::StartLiveView(io.get_executor(), gateway, std::move(sender));
    boost::asio::co_spawn(
        io,
        [&receiver, &on_frame]() -> boost::asio::awaitable<void> {
          for (;;) {
            auto m = co_await receiver.Next();
            // No message means the queue has ended, which ends this loop.
            if (!m) co_return;
            if (m->kind == remote::RemoteMessage::Kind::kPush && m->value) {
              // Compact, on one line. Bytes that are not UTF-8 are replaced, since by default dump
              // would throw and silently end this detached coroutine.
              on_frame(m->value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
            }
          }
        },
        boost::asio::detached);
    io.run();
  }).detach();
}

// ordered_json keeps the keys as inserted: {"registered":true,"phones":2}.
nlohmann::ordered_json RemoteOverviewJson(bool registered, size_t phones) {
  return {{"registered", registered}, {"phones", phones}};
}

nlohmann::ordered_json PhoneStatusJson(const PairedPhone& phone) { return hs::PhoneRecordJson(phone); }

std::string RemoteStatusJson(const RemoteStatus& status) { return remote::RemoteEventJson(status); }

}  // namespace kuv::personal
