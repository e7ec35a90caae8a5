/*
 * Runs whole phone sessions against scripted peers that play the relay, the phones and the
 * server's live channel. Computer registers at the relay and serves each hand-over on its own
 * thread, keeping events and end reasons under one mutex. The tests act as the people involved:
 * they type codes on the computer's side, make the phones speak, and compare what each side saw.
 * Since the work happens on other threads, they wait for a line from a peer or poll with a limit
 * before checking state.
 */
#include "shared/remote/session.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "shared/remote/pairing.h"
#include "shared/remote/relay.h"
#include "shared/remote/testhttp.h"
#include "shared/remote/testnode.h"
#include "testing/tempdir.h"

namespace kuv::desktop::remote {
namespace {

namespace asio = boost::asio;
namespace hs = handshake;
using testing::NodePeer;
using namespace std::chrono_literals;

// This computer registered at a relay, serving the phones it hands over.
class Computer {
 public:
  // The order matters: the relay's port is needed for the settings, and the registration is
  // spawned before the thread runs the context. The constructor then waits up to 5 s (500 times 10
  // ms) and returns either way, so each test first asserts that the computer is registered.
  explicit Computer(SessionOptions session = {})
      : dir_("kuv-session-"), relay_(KUV_RELAY_PEER, "{}"), work_(asio::make_work_guard(io_)) {
    auto port = relay_.NextWith("port");
    relay_url = fmt::format("ws://127.0.0.1:{}", port ? (*port)["port"].get<int>() : 0);
    RemoteSettings s;
    s.computer_name = "Office Mac";
    s.relay_address = relay_url;
    s.state_folder = dir_.Path();
    Key secret{};
    // A fixed secret gives the computer the same key pair in each run.
    secret.fill(8);
    s.identity = hs::DeriveNoiseKeypair(secret);
    s.gateway = std::make_shared<GatewayAccess>();
    s.on_event = [this](const RemoteEvent& e) {
      std::function<void(const RemoteEvent&)> also;
      {
        std::lock_guard lock(mu_);
        events_.push_back(RemoteEventJson(e));
        // The handler is copied under the lock and called after it is released, because a handler
        // that called Events() or OnEvent() would otherwise lock the same mutex twice.
        also = on_event_;
      }
      if (also) also(e);
    };
    ctx = std::make_shared<RemoteContext>(std::move(s));
    RelayOptions options;
    options.start_phone = [this, session](std::string address) {
      asio::co_spawn(
          io_,
          [this, address, session]() -> asio::awaitable<void> {
            auto reason = co_await RunPeerSession(address, ctx, session);
            std::lock_guard lock(mu_);
            // Kept only after the session has returned and its locals are gone, so a reason seen
            // through Ends also means that its place has been given back.
            ends_.push_back(reason);
          },
          asio::detached);
    };
    asio::co_spawn(io_, RegisterOnce(ctx, options), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
    for (int i = 0; i < 500 && !ctx->registered; ++i) std::this_thread::sleep_for(10ms);
  }
  ~Computer() {
    // The work guard would keep run() going for ever, so the context is stopped first. The join
    // comes before the members are destroyed, as the handlers use them.
    io_.stop();
    thread_.join();
  }

  std::string PhoneConfig(nlohmann::json extra) const {
    extra["relay"] = relay_url;
    return extra.dump();
  }
  // The end reasons of the sessions so far, waiting for `n` of them.
  std::vector<std::string> Ends(size_t n) {
    // Waits up to 20 s and then returns what there is, so a missing end shows as a failed
    // comparison instead of a hang. The list holds all ends since the start and can be longer than
    // n.
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(mu_);
        if (ends_.size() >= n) return ends_;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(mu_);
    return ends_;
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  // Called on the computer's own thread after each event is kept.
  void OnEvent(std::function<void(const RemoteEvent&)> fn) {
    // Locked because the computer's thread may be reading the handler for an event at the same
    // time.
    std::lock_guard lock(mu_);
    on_event_ = std::move(fn);
  }

  std::shared_ptr<RemoteContext> ctx;
  std::string relay_url;

 private:
  // Before the runtime: sessions it still holds report here as it goes.
  std::mutex mu_;
  std::vector<std::string> ends_;
  std::vector<std::string> events_;
  std::function<void(const RemoteEvent&)> on_event_;
  kuv::testing::TempDir dir_;
  NodePeer relay_;
  asio::io_context io_;
  // Keeps run() from returning at a moment when no session or timer is pending.
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Takes everything after the marker, so the token must be the last part of the address: a text
// ending in &t=abc gives abc. The marker has to be there.
std::string TokenOf(const std::string& address) { return address.substr(address.find("&t=") + 3); }

TEST(PhoneSessionTest, AnUnknownPhoneIsRefusedAndANewOneIsPairedByCode) {
  Computer c;
  ASSERT_TRUE(c.ctx->registered);
  {
    NodePeer stranger(KUV_PHONE_WS, c.PhoneConfig({{"name", "Stranger"}}));
    // If no line came, indexing the null value gives another null, so the comparison fails without
    // a crash.
    EXPECT_EQ(stranger.NextWith("computer").value_or(nullptr)["computer"], "Office Mac");
    auto got = stranger.NextWith("got");
    ASSERT_TRUE(got);
    // Both sides are dumped from JSON objects, whose members are sorted, so the order in which
    // they were written here does not matter.
    EXPECT_EQ((*got)["got"].dump(), nlohmann::json({{"t", "refused"}, {"reason", kNotPairedReason}}).dump());
    EXPECT_TRUE(stranger.NextWith("closed"));
  }
  // The reason kept on the computer is not the sentence the phone was shown.
  EXPECT_EQ(c.Ends(1), std::vector<std::string>{"a phone that is not paired"});

  auto offer = RenderPairingQr(*c.ctx);
  ASSERT_TRUE(offer);
  // The two fixed values are used for both connections below, which makes them the same phone to
  // the computer. The token is added to a copy, so the second visit comes without one.
  const nlohmann::json who = {{"seed", std::string(64, '1')}, {"static", std::string(64, '2')}};
  auto config = who;
  config["name"] = "Ana's phone";
  config["token"] = TokenOf(offer->code);
  NodePeer ana(KUV_PHONE_WS, c.PhoneConfig(config));
  auto identity = ana.NextWith("phone").value_or(nullptr)["phone"].get<std::string>();
  auto pin = ana.NextWith("got");
  ASSERT_TRUE(pin);
  ASSERT_EQ((*pin)["got"]["t"], "pin");
  const std::string code = (*pin)["got"]["pin"];
  EXPECT_EQ(code.size(), 5u);
  // Typing the code right after the phone showed it works because the code is drawn, and its
  // answer waited for, on the computer's side before it is sent.
  EXPECT_TRUE(RemotePairPin(*c.ctx, code));
  auto paired = ana.NextWith("got");
  ASSERT_TRUE(paired);
  EXPECT_EQ((*paired)["got"].dump(), R"({"t":"paired"})");
  // No wait is needed: the record is saved before the phone is told that it is paired.
  auto phones = hs::LoadPairedPhones(c.ctx->StateFolder());
  ASSERT_EQ(phones.size(), 1u);
  EXPECT_EQ(phones[0].identity, identity);
  EXPECT_EQ(phones[0].name, "Ana's phone");
  auto events = c.Events();
  EXPECT_NE(std::find(events.begin(), events.end(), R"({"kind":"waiting","phone":"Ana's phone"})"), events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), R"({"kind":"paired","phone":"Ana's phone"})"), events.end());

  // The same phone again: "ready", and the older session gives way.
  auto again = who;
  again["name"] = "Ana";
  NodePeer second(KUV_PHONE_WS, c.PhoneConfig(again));
  auto ready = second.NextWith("got");
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready)["got"].dump(), R"({"t":"ready"})");
  // The second connection took a newer number, so the first session ends by itself and with an
  // empty reason.
  EXPECT_TRUE(ana.NextWith("closed"));
  EXPECT_EQ(c.Ends(2).back(), "");
  EXPECT_EQ(hs::LoadPairedPhones(c.ctx->StateFolder())[0].name, "Ana");
  // The ready message is sent before the session is entered as present, so the flag can come a
  // little later; this polls for up to 2 s.
  for (int i = 0; i < 200 && !ListPairedPhones(*c.ctx)[0].connected; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ListPairedPhones(*c.ctx)[0].connected);

  // Removing the phone ends its session.
  EXPECT_TRUE(RemovePairedPhone(*c.ctx, identity));
  // The running session is stopped through its signal, and its reason names the removal, unlike
  // the empty one of the session that was replaced.
  EXPECT_TRUE(second.NextWith("closed"));
  EXPECT_EQ(c.Ends(3).back(), "this phone was removed on the computer");
}

// The phone is removed on the computer after its pairing was checked and
// before its session was set up, when no session of it was there to stop:
// the session it was setting up ends all the same.
TEST(PhoneSessionTest, APhoneRemovedWhileItsSessionIsSetUpKeepsNone) {
  Computer c;
  ASSERT_TRUE(c.ctx->registered);
  // Set on the computer's thread and read on the test's.
  std::atomic<bool> removed = false;
  // The event is raised after the record is saved and before the session asks for its stop signal.
  // Removing the phone inside the handler therefore hits exactly that gap, without relying on
  // timing.
  c.OnEvent([&](const RemoteEvent& e) {
    if (e.kind != RemoteEvent::Kind::kPaired) return;
    for (const auto& phone : hs::LoadPairedPhones(c.ctx->StateFolder())) {
      removed = RemovePairedPhone(*c.ctx, phone.identity).has_value();
    }
  });
  auto offer = RenderPairingQr(*c.ctx);
  ASSERT_TRUE(offer);
  NodePeer ana(KUV_PHONE_WS, c.PhoneConfig({{"seed", std::string(64, '1')},
                                            {"static", std::string(64, '2')},
                                            {"name", "Ana's phone"},
                                            {"token", TokenOf(offer->code)}}));
  auto pin = ana.NextWith("got");
  ASSERT_TRUE(pin);
  ASSERT_EQ((*pin)["got"]["t"], "pin");
  EXPECT_TRUE(RemotePairPin(*c.ctx, (*pin)["got"]["pin"].get<std::string>()));
  // The phone may still be told that it is paired; what counts is that the connection closes.
  EXPECT_TRUE(ana.NextWith("closed"));
  EXPECT_TRUE(removed);
  EXPECT_TRUE(hs::LoadPairedPhones(c.ctx->StateFolder()).empty());
  // The second look at the list ends the session with the same reason as a removal during a
  // running one.
  EXPECT_EQ(c.Ends(1), std::vector<std::string>{"this phone was removed on the computer"});
}

TEST(PhoneSessionTest, APairingThatEndsWithoutTheRightCode) {
  SessionOptions quick;
  quick.code = 800ms;
  // Also limits the first message, since the shorter of the two limits applies: 500 ms here
  // instead of the default 5 s. The silent phone at the end relies on this.
  quick.handshake = 500ms;
  Computer c(quick);
  ASSERT_TRUE(c.ctx->registered);
  struct Case {
    const char* what;
    std::function<void(const std::string& pin)> act;
    std::string reason;
  };
  // The wrong code must differ from the one drawn, whatever that is: for 00000 it types 1,
  // otherwise 00000.
  const std::vector<Case> cases = {
      {"a wrong code", [&](const std::string& pin) { (void)RemotePairPin(*c.ctx, pin == "00000" ? "1" : "00000"); },
       "The code typed on the computer did not match. Scan a new code to try again."},
      {"cancelled", [&](const std::string&) { RemotePairCancel(*c.ctx); }, "Pairing was cancelled on the computer."},
      {"nobody typed", [](const std::string&) {}, "Nobody typed the code on the computer in time."},
  };
  // Ends are counted over the whole test, so each session waits for one more: 1, 2 and 3 for the
  // cases, 4 for the silent phone.
  size_t ended = 0;
  for (const auto& k : cases) {
    auto offer = RenderPairingQr(*c.ctx);
    ASSERT_TRUE(offer);
    NodePeer phone(KUV_PHONE_WS, c.PhoneConfig({{"name", "P"}, {"token", TokenOf(offer->code)}}));
    auto pin = phone.NextWith("got");
    ASSERT_TRUE(pin) << k.what;
    // Done only after the phone has its code, so there is a pairing to answer or cancel.
    k.act((*pin)["got"]["pin"]);
    auto refused = phone.NextWith("got");
    ASSERT_TRUE(refused) << k.what;
    EXPECT_EQ((*refused)["got"].dump(), nlohmann::json({{"t", "refused"}, {"reason", k.reason}}).dump()) << k.what;
    EXPECT_EQ(c.Ends(++ended).back(), k.reason);
    // The failure is announced before the phone is refused, so it is already the last event once
    // the session has ended.
    EXPECT_EQ(c.Events().back(), nlohmann::json({{"kind", "failed"}, {"reason", k.reason}}).dump()) << k.what;
  }
  // A phone that never opens its handshake is let go.
  NodePeer mute(KUV_PHONE_WS, c.PhoneConfig({{"mute", true}}));
  EXPECT_TRUE(mute.NextWith("closed"));
  EXPECT_EQ(c.Ends(++ended).back(), kHandshakeSlow);
  // None of the failed pairings has left a record behind.
  EXPECT_TRUE(hs::LoadPairedPhones(c.ctx->StateFolder()).empty());
}

// A place past its handshake (a phone waiting for its code) is kept: the
// next hand-over is turned away until it is let go.
TEST(PhoneSessionTest, PhonesPastTheLimitOfThoseConnectingAreTurnedAway) {
  SessionOptions one;
  // One place in all, so a single phone waiting for its code fills it.
  one.most_connecting = 1;
  Computer c(one);
  ASSERT_TRUE(c.ctx->registered);
  auto offer = RenderPairingQr(*c.ctx);
  ASSERT_TRUE(offer);
  NodePeer holding(KUV_PHONE_WS, c.PhoneConfig({{"name", "P"}, {"token", TokenOf(offer->code)}}));
  auto pin = holding.NextWith("got");
  ASSERT_TRUE(pin);
  // Having its code shows that the first phone is past its handshake, which is what keeps its
  // place from being taken.
  ASSERT_EQ((*pin)["got"]["t"], "pin");
  NodePeer turned(KUV_PHONE_WS, c.PhoneConfig({{"name", "Second"}}));
  // The newcomer's end is the first one kept, because the first phone is still waiting for its
  // code.
  EXPECT_EQ(c.Ends(1), std::vector<std::string>{std::string(kTooManyConnecting)});
  RemotePairCancel(*c.ctx);
  EXPECT_TRUE(holding.NextWith("closed"));
  EXPECT_EQ(c.Ends(2).back(), kPairingCancelled);
  // A failed pairing returns before the session leaves its place itself, so this shows that the
  // place comes back on that path too.
  EXPECT_EQ(c.ctx->connecting.Count(), 0);
}

// Hand-overs that never speak fill every place: a paired phone takes the
// place of the oldest, and the others give theirs back after the first
// message's limit, well before the handshake's.
TEST(PhoneSessionTest, SilentHandOversNeitherKeepAPairedPhoneOutNorKeepTheirPlaces) {
  SessionOptions few;
  few.most_connecting = 3;
  // Long enough for all three silent phones to hold their places when the paired one arrives, and
  // far below the 30 s handshake limit that the time check must tell it from.
  few.first_message = 3s;
  Computer c(few);
  ASSERT_TRUE(c.ctx->registered);
  const nlohmann::json who = {{"seed", std::string(64, '3')}, {"static", std::string(64, '4')}, {"name", "Ana"}};
  {
    auto offer = RenderPairingQr(*c.ctx);
    ASSERT_TRUE(offer);
    auto config = who;
    config["token"] = TokenOf(offer->code);
    NodePeer pairing(KUV_PHONE_WS, c.PhoneConfig(config));
    auto pin = pairing.NextWith("got");
    ASSERT_TRUE(pin);
    ASSERT_TRUE(RemotePairPin(*c.ctx, (*pin)["got"]["pin"].get<std::string>()));
    ASSERT_EQ(pairing.NextWith("got").value_or(nullptr)["got"].dump(), R"({"t":"paired"})");
  }
  // The pairing peer is gone with its scope. Waiting for its session to end keeps it from mixing
  // with the ends counted below.
  ASSERT_EQ(c.Ends(1).size(), 1U);

  std::vector<std::unique_ptr<NodePeer>> silent;
  for (int i = 0; i < few.most_connecting; ++i) {
    silent.push_back(std::make_unique<NodePeer>(KUV_PHONE_WS, c.PhoneConfig({{"mute", true}})));
  }
  // The places must all be taken before the paired phone comes, or it would find a free one and
  // nothing would give way.
  for (int i = 0; i < 300 && c.ctx->connecting.Count() < few.most_connecting; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(c.ctx->connecting.Count(), few.most_connecting);
  const auto since = std::chrono::steady_clock::now();
  NodePeer phone(KUV_PHONE_WS, c.PhoneConfig(who));
  EXPECT_EQ(phone.NextWith("got").value_or(nullptr)["got"].dump(), R"({"t":"ready"})");
  // The second end is the silent phone that lost its place, as the others still have time left for
  // their first message.
  EXPECT_EQ(c.Ends(2).back(), kGaveWay);

  for (auto& peer : silent) EXPECT_TRUE(peer->NextWith("closed"));
  // Under 10 s the silent phones cannot have waited for the 30 s handshake limit.
  EXPECT_LT(std::chrono::steady_clock::now() - since, 10s);
  // One end from the pairing and three from the silent phones. The paired phone's session is still
  // running and adds none, so two are slow and one gave way.
  auto ends = c.Ends(4);
  EXPECT_EQ(std::count(ends.begin(), ends.end(), std::string(kHandshakeSlow)), few.most_connecting - 1);
  EXPECT_EQ(std::count(ends.begin(), ends.end(), std::string(kGaveWay)), 1);
  // The running session holds no place either: it left it when it was set up.
  EXPECT_EQ(c.ctx->connecting.Count(), 0);
}

// As the phone's lines show it: members sorted.
std::string Sorted(std::string_view text) { return nlohmann::json::parse(text).dump(); }

// A phone paired by its code and in its session; nothing when pairing failed.
std::unique_ptr<NodePeer> PairPhone(Computer& c) {
  auto offer = RenderPairingQr(*c.ctx);
  if (!offer) return nullptr;
  auto phone =
      std::make_unique<NodePeer>(KUV_PHONE_WS, c.PhoneConfig({{"name", "P"}, {"token", TokenOf(offer->code)}}));
  auto pin = phone->NextWith("got");
  if (!pin || !RemotePairPin(*c.ctx, (*pin)["got"]["pin"].get<std::string>())) return nullptr;
  // Takes the paired message off the phone's lines, so that the next line a test reads answers its
  // own request.
  if (phone->NextWith("got").value_or(nullptr)["got"].dump() != R"({"t":"paired"})") return nullptr;
  return phone;
}

TEST(PhoneSessionTest, APairedPhonesRequestsReachTheServerAndComeBack) {
  // The stream gets 100 events, enough that some may still be on their way when the phone drops
  // it. Other targets answer with the authorization they were sent, which shows the computer's
  // token reaching the server.
  testing::HttpPeer server([](const testing::Seen& seen) {
    if (seen.target == "/v1/chat/stream") {
      std::vector<std::string> events(100, "data: {\"k\":1}\n\n");
      return testing::Chunked("HTTP/1.1 200 OK\r\nX-KUV-Run: r1", events);
    }
    return testing::Whole("HTTP/1.1 200 OK", fmt::format(R"({{"auth":"{}"}})", seen.authorization));
  });
  Computer c;
  ASSERT_TRUE(c.ctx->registered);
  // The token is set on the computer alone; the phone never sends one.
  c.ctx->Gateway().SetCredential(server.Address(), "tok", std::nullopt);
  auto paired = PairPhone(c);
  ASSERT_TRUE(paired);
  NodePeer& phone = *paired;

  auto request = [&](uint64_t id, const std::string& method, const std::string& path) {
    return phone.Say({{"send", {{"t", "request"}, {"id", id}, {"method", method}, {"path", path}}}});
  };
  auto next = [&] { return phone.NextWith("got").value_or(nullptr)["got"].dump(); };
  request(1, "GET", "/v1/meta");
  EXPECT_EQ(next(), Sorted(R"({"t":"reply","id":1,"status":200,"body":{"auth":"Bearer tok"}})"));
  // Refused under the request's own id, and the session goes on, as the stream asked for next
  // shows.
  request(2, "GET", "/v1/nothing");
  EXPECT_EQ(
      next(),
      Sorted(R"({"t":"failed","id":2,"reason":"GET /v1/nothing is not something this computer does for a phone"})"));
  // A dropped stream says no more.
  request(5, "POST", "/v1/chat/stream");
  EXPECT_EQ(next(), Sorted(R"({"t":"opened","id":5,"status":200,"run":"r1"})"));
  EXPECT_EQ(next(), Sorted(R"({"t":"event","id":5,"data":{"k":1}})"));
  phone.Say({{"send", {{"t", "drop"}, {"id", 5}}}});
  request(6, "GET", "/v1/meta");
  // Events sent before the drop took effect may still arrive ahead of the reply to 6. Nothing else
  // may, so an end or failure line for 5 fails the test.
  for (std::string got = next(); got.find(R"("id":6)") == std::string::npos; got = next()) {
    ASSERT_EQ(got, Sorted(R"({"t":"event","id":5,"data":{"k":1}})"));
  }

  // A message this computer cannot read ends the session, with a close
  // frame after what was queued.
  phone.Say({{"send", {{"t", "nope"}}}});
  for (auto line = phone.Next(); line; line = phone.Next()) {
    if (line->contains("closed")) {
      // 1005 is the WebSocket code for a close frame that carries no status. A connection cut
      // without a close frame would show as 1006.
      EXPECT_EQ((*line)["closed"], 1005);
      break;
    }
    // Only late events of the dropped stream may stand between the unreadable message and the
    // close.
    EXPECT_EQ((*line)["got"]["t"], "event") << line->dump();
  }
  EXPECT_EQ(c.Ends(1), std::vector<std::string>{std::string(kUnreadableMessage)});
}

TEST(PhoneSessionTest, APhoneFollowsTheServersLiveChannelWhileItAsks) {
  NodePeer channel(KUV_LIVE_PEER, "{}");
  auto port = channel.NextWith("port");
  ASSERT_TRUE(port);
  Computer c;
  ASSERT_TRUE(c.ctx->registered);
  c.ctx->Gateway().SetCredential(fmt::format("http://127.0.0.1:{}", (*port)["port"].get<int>()), "tok", std::nullopt);
  auto paired = PairPhone(c);
  ASSERT_TRUE(paired);
  NodePeer& phone = *paired;
  auto send = [&](const nlohmann::json& m) { phone.Say({{"send", m}}); };
  // What the live channel sees: a frame's text, "open" or "closed".
  auto seen = [&] {
    auto line = channel.Next().value_or(nullptr);
    if (line.contains("frame")) return line["frame"].get<std::string>();
    // A line without a frame is named by its first member, such as open or closed. A missing line
    // gives the text nothing, so the comparison fails readably.
    return line.is_object() && !line.empty() ? line.begin().key() : std::string("nothing");
  };
  const std::string authenticate = R"({"source":"chat","token":"tok","type":"authenticate"})";

  // Sent before the live view is on, so it has no effect: the checks below see the connection
  // open, authenticate and then subscribe to chat:1, with no frame for chat:0.
  send({{"t", "topic"}, {"topic", "chat:0"}, {"on", true}});
  send({{"t", "live"}, {"on", true}});
  EXPECT_EQ(seen(), "open");
  EXPECT_EQ(seen(), authenticate);
  // The same topic twice gives two subscribe frames; repeats are passed on and not merged.
  send({{"t", "topic"}, {"topic", "chat:1"}, {"on", true}});
  send({{"t", "topic"}, {"topic", "chat:1"}, {"on", true}});
  EXPECT_EQ(seen(), R"({"topic":"chat:1","type":"subscribe"})");
  EXPECT_EQ(seen(), R"({"topic":"chat:1","type":"subscribe"})");
  channel.Say({{"send", R"({"type":"notification","payload":{"type":"chat_notice"}})"}});
  EXPECT_EQ(phone.NextWith("got").value_or(nullptr)["got"].dump(),
            R"({"message":{"payload":{"type":"chat_notice"},"type":"notification"},"t":"push"})");

  // A second start: a fresh connection with no topics, the older one closed.
  send({{"t", "live"}, {"on", true}});
  // The new connection's lines and the old one's closing can come in either order, so the three
  // are compared as a multiset. A subscribe for chat:1 among them would fail the test.
  std::multiset<std::string> swap = {seen(), seen(), seen()};
  EXPECT_EQ(swap, (std::multiset<std::string>{"open", authenticate, "closed"}));
  send({{"t", "live"}, {"on", false}});
  EXPECT_EQ(seen(), "closed");
  // The session's end stops the view it has.
  send({{"t", "live"}, {"on", true}});
  EXPECT_EQ(seen(), "open");
  EXPECT_EQ(seen(), authenticate);
  // The phone closes while its view is on. The session's teardown drops the view, which closes the
  // channel, and a normal close leaves an empty reason.
  phone.Say({{"close", true}});
  EXPECT_EQ(seen(), "closed");
  EXPECT_EQ(c.Ends(1), std::vector<std::string>{""});
}

}  // namespace
}  // namespace kuv::desktop::remote
