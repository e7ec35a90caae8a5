/*
 * Serves one phone from its hand-over to its end: RunPeerSession takes a connecting place, opens
 * the socket, runs the three-message handshake, pairs or recognises the phone, and then stays in
 * SessionLoop. Failures travel back as text, and an empty reason means the session simply ended.
 * The order of the steps matters. Handshake frames are read straight from the socket, and once the
 * reader starts, input comes through its inbox. Messages are first sealed and sent directly, and
 * after the keys move into SharedKeys they go through the queue and its writer.
 */
#include "shared/remote/session.h"

#include <cstdio>
#include <string_view>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "shared/remote/pairing.h"
#include "shared/remote/race.h"
#include "shared/remote/requests.h"
#include "shared/remote/writer.h"

namespace kuv::desktop::remote {

namespace asio = boost::asio;
namespace hs = handshake;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// A clock set before 1970 gives a negative count, which would wrap to a huge unsigned number; it
// is returned as 0 instead.
uint64_t UnixNow() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() < 0 ? 0 : static_cast<uint64_t>(s.count());
}

asio::awaitable<void> Sleep(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  // The error code is taken as a value and dropped, so a sleep cancelled because another wait won
  // the race ends quietly instead of throwing.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

using Inbox = SocketInbox;

void SessionLog(std::string_view line) {
  // A string_view need not end in a null character, so the length is passed as the precision.
  std::fprintf(stderr, "remote: %.*s\n", static_cast<int>(line.size()), line.data());
}

// Tells the phone why it is turned away; the session ends either way.
asio::awaitable<void> TellRefusal(RemoteSocket& socket, hs::SessionKeys& keys, std::string reason) {
  // A failed send is only logged. The caller already has its reason for ending the session and
  // must not have it replaced by this error.
  if (auto told = co_await SendToPhone(socket, keys, RemoteMessage::Refused(std::move(reason))); !told) {
    SessionLog(fmt::format("a phone was not told why it was turned away: {}", told.error()));
  }
}

// Until the hand-over's place was given to another.
asio::awaitable<void> UntilGaveWay(ConnectingPlaces::Place& place) {
  while (!place.GaveWay()) co_await WaitSignalOr(place.Changed(), std::chrono::milliseconds(200));
}

// A handshake message within the limit, while the place is kept.
asio::awaitable<std::expected<std::string, std::string>> FrameWithin(RemoteSocket& socket,
                                                                     std::chrono::milliseconds limit,
                                                                     ConnectingPlaces::Place& place) {
  // The first wait to finish cancels the other two, and the index follows the order written here:
  // 0 is the frame, 1 the time limit, 2 the lost place. Reordering the operands means changing the
  // checks below.
  auto raced = co_await (ReadHandshakeFrame(socket) || Sleep(limit) || UntilGaveWay(place));
  if (raced.index() == 1) co_return std::unexpected(std::string(kHandshakeSlow));
  if (raced.index() == 2) co_return std::unexpected(std::string(kGaveWay));
  co_return std::get<0>(std::move(raced));
}

// Waits on `signal` until `ready` holds, re-checking now and then so a
// wake that came between the check and the wait is never lost.
template <typename Ready>
asio::awaitable<void> WaitFor(WakeAll& signal, Ready ready) {
  while (!ready()) co_await WaitSignalOr(signal, std::chrono::milliseconds(200));
}

// The phone's side while it waits for its code: only its end matters,
// kept in `left` (so that it is known also when another wait won the race
// in the same moment).
asio::awaitable<void> UntilPhoneLeaves(Inbox& inbox, std::shared_ptr<std::string> left) {
  using Kind = SocketMessage::Kind;
  // Messages that do not end the connection are read and dropped, so that an end arriving behind
  // them is still noticed.
  while (left->empty()) {
    auto [ec, m] = co_await inbox.async_receive(asio::as_tuple(asio::use_awaitable));
    // Let go because another wait came first: nothing to keep.
    if (ec == asio::experimental::error::channel_cancelled) co_return;
    if (ec) *left = "the connection is closed";
    if (m.kind == Kind::kClose || m.kind == Kind::kEnded) *left = "the phone left before the code was typed";
    if (m.kind == Kind::kFailed) *left = m.data;
  }
}

// Pairing by code; empty when the phone is paired and has been told.
asio::awaitable<std::string> PairByCode(RemoteContext& ctx, RemoteSocket& socket, Inbox& inbox, hs::PhoneHello& hello,
                                        const SessionOptions& options) {
  // The token is dereferenced without a check: RunPeerSession comes here only when the phone sent
  // one. It is checked before a code is drawn, so a refused phone never reaches the person at the
  // computer.
  if (auto refused = CheckPairingToken(ctx, *hello.token); !refused.empty()) {
    co_await TellRefusal(socket, hello.keys, refused);
    co_return refused;
  }
  auto drawn = DrawPairingCode(ctx, hello.name);
  if (!drawn) co_return drawn.error();
  if (auto sent = co_await SendToPhone(socket, hello.keys, RemoteMessage::Pin(drawn->code)); !sent) {
    co_return sent.error();
  }
  auto verdict = drawn->verdict;
  auto left = std::make_shared<std::string>();
  // Three ends are possible: an answer on the computer, the time limit, or the phone leaving. The
  // first cancels the others, and the cancelled inbox wait returns without setting left.
  auto waited = co_await (WaitFor(verdict->Changed(), [&] { return verdict->Peek().has_value(); }) ||
                          Sleep(options.code) || UntilPhoneLeaves(inbox, left));
  std::string failure;
  // The phone's leaving is looked at before the race's index. If it left in the same moment as the
  // right code was typed, the pairing fails and no record is made for it.
  if (!left->empty()) {
    failure = *left;
  } else if (waited.index() == 1) {
    failure = "Nobody typed the code on the computer in time.";
  } else {
    // The answer has layers: the outer one is filled once there is an answer, an empty inner one
    // means cancelled, and a false inside that means the code did not match. Only true leaves the
    // failure empty.
    auto answer = verdict->Peek();
    if (!*answer) {
      failure = std::string(kPairingCancelled);
    } else if (!**answer) {
      failure = "The code typed on the computer did not match. Scan a new code to try again.";
    }
  }
  verdict->Close();
  if (!failure.empty()) {
    // The refusal is sent even when the phone has already left; that send may fail, which
    // TellRefusal only logs.
    FailPairing(ctx, failure);
    co_await TellRefusal(socket, hello.keys, failure);
    co_return failure;
  }
  // The record is saved before the pairing is announced or the phone is told, so a phone that
  // hears it is paired was on the list at that point. A failed save ends here with nothing
  // announced as paired.
  auto remembered = RememberPairedPhone(ctx, hello.identity, hello.name, hello.platform);
  if (!remembered) co_return fmt::format("the phone could not be remembered: {}", remembered.error());
  FinishPairing(ctx, hello.name);
  if (auto sent = co_await SendToPhone(socket, hello.keys, RemoteMessage::Paired()); !sent) co_return sent.error();
  // Updates an entry that is still there and never adds one, so a phone removed while
  // FinishPairing announced it is not put back on the list.
  TouchPairedPhone(ctx, hello.identity, hello.name);
  co_return std::string();
}

// What ends the loop from the computer's side.
asio::awaitable<std::string> UntilStoppedOrReplaced(std::shared_ptr<StopSignal> stop,
                                                    std::shared_ptr<Generation> generation, uint64_t mine) {
  for (;;) {
    // Removal is checked before replacement, so when both hold the session ends with the removal's
    // reason. Being replaced ends it with an empty one.
    if (stop->stopped) co_return "this phone was removed on the computer";
    // Each session keeps its own number: if this one is 3 and the phone connects again as 4,
    // newest no longer equals mine.
    if (generation->newest != mine) co_return std::string();
    // Either signal wakes the loop, and the 200 ms limit makes it look again even if a signal
    // fired between the checks and the wait.
    co_await (WaitSignalOr(stop->changed, std::chrono::milliseconds(200)) ||
              WaitSignalOr(generation->changed, std::chrono::milliseconds(200)));
  }
}

// One message of the socket: the session's end reason when it ends the
// session, else nothing.
std::optional<std::string> TakeFromPhone(SocketMessage& m, SharedKeys& keys, PhoneRequests& requests,
                                         std::map<uint64_t, InFlightRequest>& in_flight) {
  using Kind = SocketMessage::Kind;
  // An empty string and nullopt differ here: the first ends the session without a reason, the
  // second lets the loop go on.
  if (m.kind == Kind::kClose || m.kind == Kind::kEnded) return std::string();
  if (m.kind == Kind::kFailed) return m.data;
  if (m.kind != Kind::kBinary) return std::nullopt;
  hs::Paired<std::optional<std::string>> part;
  {
    // The keys are shared with the writer, so the lock is held while a part is opened and released
    // before the message is read or dispatched.
    std::lock_guard lock(keys.mu);
    part = hs::OpenPart(keys.keys, m.data);
  }
  if (!part) return fmt::format("a message that could not be opened: {}", hs::FormatPairingError(part.error()));
  // The part opened well but gave no whole message yet, so there is nothing to act on until a
  // later one.
  if (!*part) return std::nullopt;
  auto message = ReadFromPhone(**part);
  if (!message) return std::string(kUnreadableMessage);
  if (message->kind == FromPhone::Kind::kDrop) {
    // A drop for an id that is not in the map is ignored: the request may have finished before the
    // phone's message came.
    if (auto it = in_flight.find(message->id); it != in_flight.end()) {
      it->second.Abort();
      in_flight.erase(it);
    }
  } else if (auto started = DispatchFromPhone(std::move(*message), requests)) {
    // The id is read first because the request is moved into the map. A phone that uses an id
    // again replaces the entry instead of adding a second.
    auto id = started->Id();
    in_flight.insert_or_assign(id, std::move(*started));
  }
  requests.in_flight = in_flight.size();
  return std::nullopt;
}

// The session's loop; its end reason, empty when it ended without one.
asio::awaitable<std::string> SessionLoop(Inbox& inbox, SharedKeys& keys, PhoneRequests& requests,
                                         std::map<uint64_t, InFlightRequest>& in_flight,
                                         std::shared_ptr<StopSignal> stop, std::shared_ptr<Generation> generation,
                                         uint64_t mine) {
  for (;;) {
    auto next = co_await ReceiveRace(inbox, *requests.finished, UntilStoppedOrReplaced(stop, generation, mine));
    // One race can bring several results at once, so each is handled in turn and none is lost. A
    // finished request leaves the map first, then a message is taken, and only then does a stop
    // end the loop.
    if (next.second.value) {
      in_flight.erase(*next.second.value);
      requests.in_flight = in_flight.size();
    }
    if (next.first.ended) co_return "the connection is closed";
    if (next.first.value) {
      if (auto ended = TakeFromPhone(*next.first.value, keys, requests, in_flight)) co_return std::move(*ended);
    }
    if (next.until) co_return std::move(*next.until);
  }
}
}  // namespace

// Other kinds of message are skipped without a limit here. FrameWithin races this read against a
// timer, which bounds a peer that sends nothing else.
asio::awaitable<std::expected<std::string, std::string>> ReadHandshakeFrame(RemoteSocket& socket) {
  using Kind = SocketMessage::Kind;
  for (;;) {
    auto m = co_await socket.Read();
    if (m.kind == Kind::kBinary) co_return std::move(m.data);
    if (m.kind == Kind::kClose || m.kind == Kind::kEnded) co_return std::unexpected(std::string(kPhoneLeftHandshake));
    if (m.kind == Kind::kFailed) co_return std::unexpected(m.data);
  }
}

// Uses the keys without a lock and writes to the socket itself, so it belongs to the time before
// SessionWriter is started. A part that fails to send stops the rest.
asio::awaitable<std::expected<void, std::string>> SendToPhone(RemoteSocket& socket, hs::SessionKeys& keys,
                                                              const RemoteMessage& m) {
  auto json = EncodeRemoteMessage(m);
  if (!json) co_return std::unexpected(json.error());
  auto parts = hs::SealMessage(keys, *json);
  if (!parts) co_return std::unexpected(hs::FormatPairingError(parts.error()));
  for (auto& p : *parts) {
    if (auto sent = co_await socket.Send(std::move(p), true); !sent) co_return sent;
  }
  co_return std::expected<void, std::string>{};
}

bool IsPairedPhone(RemoteContext& ctx, const Key& phone) {
  // The record keeps identities as base64 text, so the key is encoded once and compared as text.
  // The list is loaded at each call, which lets a session see a removal made a moment ago.
  const auto text = hs::EncodeB64(phone);
  for (const auto& p : hs::LoadPairedPhones(ctx.StateFolder())) {
    if (p.identity == text) return true;
  }
  return false;
}

void TouchPairedPhone(RemoteContext& ctx, const Key& phone, std::string_view name) {
  // Held from the load to the save. Otherwise two sessions could both load the list and the later
  // save would undo the other's change.
  std::lock_guard lock(ctx.phones_mu);
  const auto text = hs::EncodeB64(phone);
  auto phones = hs::LoadPairedPhones(ctx.StateFolder());
  for (auto& p : phones) {
    if (p.identity != text) continue;
    p.last_seen = UnixNow();
    // A name of nothing but white space keeps the stored one: after Ana, a visit named with two
    // spaces still shows Ana.
    if (name.find_first_not_of(" \t\n\r\f\v") != std::string_view::npos) p.name = std::string(name);
    if (auto saved = hs::SavePairedPhones(ctx.StateFolder(), phones); !saved) {
      SessionLog(fmt::format("the phone's last visit was not saved: {}", saved.error()));
    }
    return;
  }
}

std::expected<hs::PhoneRecord, std::string> RememberPairedPhone(RemoteContext& ctx, const Key& phone, std::string name,
                                                                std::string platform) {
  std::lock_guard lock(ctx.phones_mu);
  hs::PhoneRecord record{hs::EncodeB64(phone), std::move(name), std::move(platform), UnixNow(), UnixNow(), false};
  auto phones = hs::LoadPairedPhones(ctx.StateFolder());
  // A phone that pairs again gets a new record at the end of the list, with a new pairing time, so
  // its identity stays there once.
  std::erase_if(phones, [&](const hs::PhoneRecord& p) { return p.identity == record.identity; });
  phones.push_back(record);
  if (auto saved = hs::SavePairedPhones(ctx.StateFolder(), phones); !saved) return std::unexpected(saved.error());
  return record;
}

asio::awaitable<std::string> RunPeerSession(std::string address, std::shared_ptr<RemoteContext> ctx,
                                            SessionOptions options) {
  // Each phone holds a place until its session runs, so a flood of
  // hand-overs cannot hold the computer's memory.
  auto place = ctx->connecting.Take(options.most_connecting);
  // Turned away before a socket is opened, so a refused hand-over costs no connection.
  if (!place) co_return std::string(kTooManyConnecting);
  // Starts as the time-out's answer: when the sleep wins the race, index 1, neither line below
  // changes it.
  std::expected<RemoteSocket, std::string> opened = std::unexpected(std::string(kHandshakeSlow));
  {
    auto raced =
        co_await (RemoteSocket::Open(address, options.socket) || Sleep(options.socket.connect) || UntilGaveWay(*place));
    if (raced.index() == 2) opened = std::unexpected(std::string(kGaveWay));
    if (raced.index() == 0) opened = std::get<0>(std::move(raced));
  }
  if (!opened) co_return opened.error();
  auto socket = std::make_shared<RemoteSocket>(std::move(*opened));

  hs::Responder responder(ctx->Identity(), ctx->ComputerName());
  // A hand-over that says nothing gives its place back soon.
  auto opening = co_await FrameWithin(*socket, std::min(options.first_message, options.handshake), *place);
  // The shorter of the two limits was used: 5 s with the defaults, though a handshake limit of 500
  // ms would win over it.
  if (!opening) co_return opening.error();
  place->Spoke();
  auto reply = responder.Opening(*opening);
  if (!reply) co_return hs::FormatPairingError(reply.error());
  // Sent unsealed, because the session keys exist only once the third message has been read.
  if (auto sent = co_await socket->Send(std::move(*reply), true); !sent) co_return sent.error();
  auto third = co_await FrameWithin(*socket, options.handshake, *place);
  if (!third) co_return third.error();
  auto hello = responder.Third(*third);
  if (!hello) co_return hs::FormatPairingError(hello.error());
  // No later wait races against losing the place, so from here on it has to be one that a newcomer
  // cannot take.
  place->ShookHands();

  // However the session ends, the reader is let go and the connection cut.
  SocketReader reader(co_await asio::this_coro::executor, socket, 16);
  // The reader now takes what comes from the socket, so pairing and the session loop both receive
  // from this inbox and not from the socket.
  Inbox* inbox = &reader.Inbox();

  if (hello->token) {
    if (auto failed = co_await PairByCode(*ctx, *socket, *inbox, *hello, options); !failed.empty()) co_return failed;
  } else if (!IsPairedPhone(*ctx, hello->identity)) {
    // The phone gets a sentence for its user, while the returned reason is the shorter one for
    // this side.
    co_await TellRefusal(*socket, hello->keys, std::string(kNotPairedReason));
    co_return "a phone that is not paired";
  } else {
    TouchPairedPhone(*ctx, hello->identity, hello->name);
    // Sent after the visit is saved, so the new name is already in the record when the phone sees
    // it is ready.
    if (auto sent = co_await SendToPhone(*socket, hello->keys, RemoteMessage::Ready()); !sent) co_return sent.error();
  }

  // A removal between the paired check and here found no session to stop.
  // From here on a removal stops this one, and the list read again shows
  // any that came before.
  auto stop = ctx->StopSignalFor(hello->identity);
  if (!IsPairedPhone(*ctx, hello->identity)) co_return "this phone was removed on the computer";

  auto ex = co_await asio::this_coro::executor;
  auto keys = std::make_shared<SharedKeys>();
  // Moved out of the hello, so SendToPhone can no longer be used with hello->keys below.
  keys->keys = std::move(hello->keys);
  auto [queue, receiver] = MakeSessionQueue(ex);
  // The writer's end, awaited as the session's last step.
  auto written = std::make_shared<asio::experimental::concurrent_channel<void(boost::system::error_code)>>(ex, 1);
  // The completion handler closes the channel even if the writer ended with an exception. Nothing
  // is ever sent on it; the closing is the signal that the last step waits for.
  asio::co_spawn(ex, SessionWriter(socket, keys, std::move(receiver)),
                 [written](const std::exception_ptr&) { written->close(); });

  // Taking a new number makes an earlier session of the same phone see that it is no longer the
  // newest and end.
  auto [mine, generation] = ctx->NewSession(hello->identity);
  auto presence = ctx->Enter(hello->identity);
  // The place is given up only now, so the limit on connecting phones also covers those waiting
  // for their code. The early returns above give it back when the place is destroyed.
  place->Leave();

  PhoneRequests requests{
      ex, ctx->GatewayShared(), queue, std::make_shared<FinishedQueue>(ex, 2 * kRequestsInFlight), {}, 0, {}, {}};
  std::map<uint64_t, InFlightRequest> in_flight;
  auto reason = co_await SessionLoop(*inbox, *keys, requests, in_flight, stop, generation, mine);

  // Requests are stopped before the queue is let go, then both holds on it are released, the one
  // in requests and the local one. The writer can then finish what was queued, and waiting for it
  // keeps the socket from being cut under those last messages.
  for (auto& [id, request] : in_flight) request.Abort();
  in_flight.clear();
  requests.live.reset();
  requests.queue.Release();
  queue.Release();
  // The channel ends by being closed, which arrives as an error code; taken as a tuple, it does
  // not throw.
  co_await written->async_receive(asio::as_tuple(asio::use_awaitable));
  requests.finished->close();
  co_return reason;
}

}  // namespace kuv::desktop::remote
