/*
 * Runs RegisterOnce and RunRelay against a scripted relay peer and compares the outcome as plain
 * words. Relay starts the peer with a JSON list of sessions and learns its port; Desktop holds the
 * context and options and records events and phone addresses. Connections use up the scripted
 * sessions in order, so the order of calls in a test must follow its list.
 */
#include "shared/remote/relay.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "shared/remote/testnode.h"
#include "testing/tempdir.h"

namespace kuv::desktop::remote {
namespace {

namespace asio = boost::asio;
namespace hs = handshake;
using testing::NodePeer;
using namespace std::chrono_literals;

// Waits for the peer to report its port before any test connects. If no report comes, the port
// stays 0 and the connection attempts fail.
struct Relay {
  explicit Relay(nlohmann::json config) : peer(KUV_RELAY_PEER, config.dump()) {
    auto first = peer.NextWith("port");
    port = first ? (*first)["port"].get<int>() : 0;
  }
  NodePeer peer;
  int port = 0;
};

// The callbacks capture `this`, so a Desktop must stay where it was built and outlive its context
// and options.
struct Desktop {
  explicit Desktop(std::string relay) {
    RemoteSettings s;
    s.computer_name = "Office Mac";
    s.relay_address = std::move(relay);
    // A fixed secret gives the same identity in each run.
    Key secret{};
    secret.fill(4);
    s.identity = hs::DeriveNoiseKeypair(secret);
    s.on_event = [this](const RemoteEvent& e) { events.push_back(RemoteEventJson(e)); };
    ctx = std::make_shared<RemoteContext>(std::move(s));
    // Both limits are well below the 15 seconds Register allows, so a timeout shows up as its own
    // error words and not as "did not end".
    options.socket.connect = 5s;
    options.answer = 5s;
    options.start_phone = [this](std::string address) { phones.push_back(std::move(address)); };
  }
  // Runs one registration on an io_context of its own. The initial text survives only if the
  // coroutine has not finished in time.
  std::string Register() {
    asio::io_context io;
    std::string out = "did not end";
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto r = co_await RegisterOnce(ctx, options);
          out = r ? "ended well" : r.error();
          io.stop();
        },
        asio::detached);
    io.run_for(15s);
    return out;
  }
  std::shared_ptr<RemoteContext> ctx;
  RelayOptions options;
  std::vector<std::string> events;
  std::vector<std::string> phones;
};

TEST(RelayTest, RegistersWithASignedChallengeAndHandsOverAnnouncedPhones) {
  // The close comes after both announcements and counts as a good end despite its code of 4000.
  Relay relay(
      nlohmann::json::parse(R"({"sessions":[{"announce":["a&b","t2"],"close":{"code":4000,"reason":"bye"}}]})"));
  const std::string base = fmt::format("ws://127.0.0.1:{}/", relay.port);
  Desktop d(base);
  EXPECT_EQ(d.Register(), "ended well");
  auto seen = relay.peer.NextWith("registered");
  ASSERT_TRUE(seen);
  EXPECT_TRUE((*seen)["sig_ok"].get<bool>());
  const auto& id = d.ctx->Identity();
  // The signature is cut out of the text itself, since sig_ok already vouches for it. The offset
  // is 8 characters of `{"key":"`, 43 of unpadded base64 for 32 bytes, and 9 of `","sig":"`, which
  // makes 60; a 64-byte signature takes 86.
  EXPECT_EQ((*seen)["text"],
            fmt::format(R"({{"key":"{}","sig":"{}","type":"register","v":1}})", hs::EncodeB64(id.identity),
                        (*seen)["text"].get<std::string>().substr(60, 86)));
  // Nothing is trimmed from the address.
  EXPECT_EQ(d.phones,
            (std::vector<std::string>{base + "/v1/desktop/accept?ticket=a&b", base + "/v1/desktop/accept?ticket=t2"}));
  // No "up":false event follows, because lowering the flag is RunRelay's work and only
  // RegisterOnce ran here.
  EXPECT_EQ(d.events, std::vector<std::string>{R"({"kind":"registered","up":true})"});
  EXPECT_TRUE(d.ctx->registered);
}

TEST(RelayTest, WhatEndsARegistration) {
  // Long enough at 32 bytes, so it can be refused only for the padding sign.
  const std::string pad = hs::EncodeB64(std::string(32, 'n')) + "=";
  auto sessions = nlohmann::json::parse(R"([
      {"challenge": {"type": "hello"}},
      {"challenge": {"type": "challenge", "nonce": "PAD"}},
      {"challenge": {"type": "challenge", "nonce": ""}},
      {"challenge": {"type": "challenge", "nonce": "SHORT"}},
      {"challenge": {"type": "challenge"}},
      {"reply": {"id": "x"}},
      {"challenge": "none"},
      {"challenge_depth": 100000},
      {"binary_first": true, "close": {"code": 1000, "reason": ""}}])");
  sessions[1]["challenge"]["nonce"] = pad;
  // One byte under the shortest nonce accepted.
  sessions[3]["challenge"]["nonce"] = hs::EncodeB64(std::string(15, 'n'));
  nlohmann::json config;
  config["sessions"] = sessions;
  Relay relay(config);
  Desktop d(fmt::format("ws://127.0.0.1:{}", relay.port));
  // Keeps the session that sends no challenge from costing the full five seconds.
  d.options.answer = 500ms;
  const std::vector<std::string> want = {
      R"(the relay opened with {"type":"hello"})",
      "a challenge with no nonce",
      "a challenge with no nonce",
      "a challenge with no nonce",
      "a challenge with no nonce",
      R"(the relay registered something else: {"id":"x"})",
      "the relay did not answer in time",
      "the relay sent something that is not JSON this computer reads",
      "ended well",
  };
  // The ninth session shows that a binary message is skipped and does not end the registration.
  for (const auto& w : want) EXPECT_EQ(d.Register(), w);
  // Only "not well" is checked, as the words of a failed connection depend on the system.
  Desktop nowhere("ws://127.0.0.1:1");
  EXPECT_NE(nowhere.Register(), "ended well");
  // RegisterOnce has no check for an empty address; that sits in RunRelay, so here the open itself
  // fails.
  Desktop empty("");
  EXPECT_NE(empty.Register(), "ended well");
}

// The silence begins after registration, where RegisterOnce sets no timer, so the words come from
// the socket's limit.
TEST(RelayTest, ARelayThatFallsSilentEndsTheRegistration) {
  Relay relay(nlohmann::json::parse(R"({"sessions":[{"silent_after":true}]})"));
  Desktop d(fmt::format("ws://127.0.0.1:{}", relay.port));
  d.options.socket.silence = 600ms;
  EXPECT_EQ(d.Register(), "the other side fell silent");
}

TEST(RelayTest, PausesGrowUntilASessionEndsWell) {
  const auto bad = nlohmann::json::parse(R"({"challenge":{"type":"x"}})");
  const auto good = nlohmann::json::parse(R"({"close":{"code":1000,"reason":""}})");
  nlohmann::json config;
  config["sessions"] = nlohmann::json::array({bad, bad, bad, good, bad});
  Relay relay(config);
  Desktop d(fmt::format("ws://127.0.0.1:{}", relay.port));
  std::vector<std::chrono::nanoseconds> pauses;
  // Records the pause and returns at once, so the test does not wait.
  d.options.pause = [&](std::chrono::nanoseconds p) -> asio::awaitable<void> {
    pauses.push_back(p);
    co_return;
  };
  // One entry is used per pause, so there must be at least as many as sessions.
  std::vector<std::optional<uint8_t>> bytes = {255, 0, 255, std::nullopt, 0};
  size_t next = 0;
  d.options.random_byte = [&] { return bytes[next++]; };
  d.options.sessions = 5;
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await RunRelay(d.ctx, d.options);
        io.stop();
      },
      asio::detached);
  io.run_for(15s);
  using std::chrono::nanoseconds;
  // Each pause is half the back-off plus byte/255 of it. Back-offs of 1, 2 and 4 seconds with
  // bytes 255, 0 and 255 give 0.5+1, 1+0 and 2+4 seconds. The good fourth session resets to 1
  // second, and its missing byte counts as 128; the fifth has 2 seconds and byte 0, so 1 second.
  EXPECT_EQ(pauses, (std::vector<nanoseconds>{1500ms, 1s, 6s, nanoseconds(1s) * 128 / 255 + 500ms, 1s}));
  // Only the fourth session gets as far as registering, so the four failures add no events.
  EXPECT_EQ(d.events,
            (std::vector<std::string>{R"({"kind":"registered","up":true})", R"({"kind":"registered","up":false})"}));
}

// No relay address at all: the relay task ends at once, and registers
// nothing, instead of trying every few seconds.
TEST(RelayTest, WithoutAnAddressTheTaskEndsAtOnce) {
  for (const char* address : {"", "  "}) {
    Desktop d(address);
    int pauses = 0;
    d.options.pause = [&](std::chrono::nanoseconds) -> asio::awaitable<void> {
      ++pauses;
      co_return;
    };
    // Bounds the loop, so a task that did start trying would show up as three pauses and not run
    // on.
    d.options.sessions = 3;
    asio::io_context io;
    // Set only on a normal return: detached drops an exception, which would otherwise look like a
    // clean end.
    bool ended = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await RunRelay(d.ctx, d.options);
          ended = true;
        },
        asio::detached);
    io.run_for(5s);
    EXPECT_TRUE(ended) << "'" << address << "'";
    EXPECT_EQ(pauses, 0) << "'" << address << "'";
    EXPECT_TRUE(d.events.empty());
  }
}

// Two clients trust the same certificate but reach the relay under different names, so only the
// name check can tell them apart.
TEST(RelayTest, TheRelaysCertificateIsChecked) {
  kuv::testing::TempDir dir("kuv-relay-tls-");
  const std::string cert = dir / "cert.pem";
  const std::string key = dir / "key.pem";
  // Self-signed and valid for the name localhost alone. It is also the file SSL_CERT_FILE points
  // to, which makes OpenSSL accept it as a root.
  const std::string cmd = fmt::format(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost "
      "-addext subjectAltName=DNS:localhost -keyout '{}' -out '{}' 2>/dev/null",
      key, cert);
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
  auto config = nlohmann::json::parse(R"({"sessions":[{"close":{"code":1000,"reason":""}}]})");
  config["tls"] = {{"cert", cert}, {"key", key}};
  Relay relay(config);
  Desktop good(fmt::format("wss://localhost:{}", relay.port));
  EXPECT_EQ(good.Register(), "ended well");
  // The same relay under a name its certificate does not carry.
  Desktop wrong(fmt::format("wss://127.0.0.1:{}", relay.port));
  EXPECT_TRUE(wrong.Register().find("certificate verify failed") != std::string::npos);
  // The TLS handshake fails before any challenge is read, so the flag was never raised.
  EXPECT_FALSE(wrong.ctx->registered);
}

}  // namespace
}  // namespace kuv::desktop::remote
