/*
 * Drives pairing, presence and the backoff arithmetic against a RemoteContext whose clock, random
 * bytes and event sink belong to the test. Pairing tests follow the real order of calls, render,
 * check token, draw code, type it, and break off at different points to see what the waiting side
 * is told. The picture test also runs outside command-line tools, and the phone tests write real
 * records into a temporary folder.
 */
#include "shared/remote/pairing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>

#include "shared/remote/backoff.h"
#include "testing/tempdir.h"

namespace kuv::desktop::remote {
namespace {

namespace hs = handshake;
using namespace std::chrono_literals;

// A context on a clock and a random source the test moves.
struct Fixture {
  // The callbacks capture this, so the fixture must stay where it was built for as long as the
  // context can call them.
  Fixture() : dir("kuv-remote-") {
    RemoteSettings s;
    s.computer_name = "Office Mac";
    s.relay_address = "wss://relay.example:8443/r";
    s.state_folder = dir.Path();
    Key secret{};
    secret.fill(3);
    s.identity = hs::DeriveNoiseKeypair(secret);
    s.on_event = [this](const RemoteEvent& e) { events.push_back(RemoteEventJson(e)); };
    s.now = [this] { return now; };
    s.random = [this](size_t n) -> hs::Paired<std::string> {
      // Queued draws go first, whatever size was asked for; a queued error stands for a failing
      // random source.
      if (!draws.empty()) {
        auto next = draws.front();
        draws.pop_front();
        return next;
      }
      // With nothing queued, each byte is 'r', which is why Token() equals the token
      // RenderPairingQr stores.
      return std::string(n, 'r');
    };
    ctx = std::make_shared<RemoteContext>(std::move(s));
    // RenderPairingQr refuses while this is false.
    ctx->registered = true;
  }
  Key Token() const {
    Key k{};
    k.fill('r');
    return k;
  }
  // The bytes are in the machine's own order, matching the memcpy in DrawCode.
  std::string Drawn(uint32_t v) const { return std::string(reinterpret_cast<const char*>(&v), 4); }

  kuv::testing::TempDir dir;
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  std::deque<hs::Paired<std::string>> draws;
  std::vector<std::string> events;
  std::shared_ptr<RemoteContext> ctx;
};

TEST(PairingTest, ATokenIsCheckedOnceWithinItsTime) {
  Fixture f;
  Key wrong = f.Token();
  // Differs in one bit of the last byte, so a comparison that stopped early would miss it.
  wrong[31] ^= 1;
  EXPECT_EQ(CheckPairingToken(*f.ctx, f.Token()), kNotShowing);
  struct Case {
    std::chrono::seconds after;
    bool right;
    std::string_view first, second;
  };
  // Each case renders a fresh pairing and moves the clock on from there. Exactly 150 seconds still
  // passes, 151 does not, and the second try is refused as used whatever the first one gave.
  for (const auto& c : std::vector<Case>{
           {151s, true, kCodeExpired, kCodeUsed}, {10s, false, kWrongToken, kCodeUsed}, {150s, true, "", kCodeUsed}}) {
    ASSERT_TRUE(RenderPairingQr(*f.ctx));
    f.now += c.after;
    EXPECT_EQ(CheckPairingToken(*f.ctx, c.right ? f.Token() : wrong), c.first) << c.after.count();
    EXPECT_EQ(CheckPairingToken(*f.ctx, f.Token()), c.second) << c.after.count();
  }
  // Not registered: refused, and the pending pairing stays.
  f.ctx->registered = false;
  EXPECT_EQ(RenderPairingQr(*f.ctx).error(), kRelayDown);
  // The last case spent its token, so kCodeUsed rather than kNotShowing proves the old pairing is
  // still there.
  EXPECT_EQ(CheckPairingToken(*f.ctx, f.Token()), kCodeUsed);
  EXPECT_TRUE(f.events.empty());
}

TEST(PairingTest, OneTypedAttemptPerCode) {
  Fixture f;
  ASSERT_TRUE(RenderPairingQr(*f.ctx));
  ASSERT_EQ(CheckPairingToken(*f.ctx, f.Token()), "");
  f.draws = {f.Drawn(1234)};
  auto drawn = DrawPairingCode(*f.ctx, "Ana's phone");
  ASSERT_TRUE(drawn);
  EXPECT_EQ(drawn->code, "01234");
  EXPECT_EQ(f.events, std::vector<std::string>{R"({"kind":"waiting","phone":"Ana's phone"})"});
  // The digits without the leading 0 are not the code; the attempt is spent.
  EXPECT_EQ(RemotePairPin(*f.ctx, "1234").error(), kCodeMismatch);
  // The outer optional tells whether there is an outcome, the inner one holds the answer; here an
  // answer came and it was false.
  EXPECT_EQ(drawn->verdict->Peek(), std::optional<std::optional<bool>>(false));
  EXPECT_EQ(RemotePairPin(*f.ctx, "01234").error(), kNoPhoneWaiting);

  // The queue is empty, so the four bytes 'rrrr' read as 1920103026 and the code is 03026.
  auto again = DrawPairingCode(*f.ctx, "Ana's phone");
  ASSERT_TRUE(again);
  // Spaces and line ends around the typed code are trimmed before comparing.
  EXPECT_TRUE(RemotePairPin(*f.ctx, "  " + again->code + "\n"));
  EXPECT_EQ(again->verdict->Peek(), std::optional<std::optional<bool>>(true));
}

TEST(PairingTest, CancellingOrReplacingClosesTheWaitingVerdict) {
  Fixture f;
  // An outcome without an answer: closed, as opposed to nullopt, which means still waiting.
  const auto closed = std::optional<std::optional<bool>>(std::optional<bool>());
  ASSERT_TRUE(RenderPairingQr(*f.ctx));
  auto drawn = DrawPairingCode(*f.ctx, "A");
  ASSERT_TRUE(drawn);
  EXPECT_EQ(drawn->verdict->Peek(), std::nullopt);
  RemotePairCancel(*f.ctx);
  EXPECT_EQ(drawn->verdict->Peek(), closed);
  EXPECT_EQ(RemotePairPin(*f.ctx, drawn->code).error(), kNoPhoneWaiting);
  // Cancelling with nothing pending is harmless.
  RemotePairCancel(*f.ctx);

  ASSERT_TRUE(RenderPairingQr(*f.ctx));
  auto second = DrawPairingCode(*f.ctx, "B");
  ASSERT_TRUE(second);
  // A new QR code replaces the pairing along with the code shown for B.
  ASSERT_TRUE(RenderPairingQr(*f.ctx));
  EXPECT_EQ(second->verdict->Peek(), closed);

  // Cancelled between the token check and the code.
  ASSERT_EQ(CheckPairingToken(*f.ctx, f.Token()), "");
  RemotePairCancel(*f.ctx);
  EXPECT_EQ(DrawPairingCode(*f.ctx, "C").error(), kPairingCancelled);

  ASSERT_TRUE(RenderPairingQr(*f.ctx));
  FailPairing(*f.ctx, "Nobody typed the code on the computer in time.");
  EXPECT_EQ(CheckPairingToken(*f.ctx, f.Token()), kNotShowing);
  EXPECT_EQ(f.events.back(), R"({"kind":"failed","reason":"Nobody typed the code on the computer in time."})");
}

TEST(PairingTest, CodesAreDrawnUniformly) {
  Fixture f;
  // The first two values lie at or above the limit and are drawn again. Then 4294899999 gives
  // 99999, 7 is padded to 00007 and 100000 wraps to 00000.
  f.draws = {f.Drawn(4294967295u), f.Drawn(4294900000u), f.Drawn(4294899999u), f.Drawn(7), f.Drawn(100000)};
  EXPECT_EQ(DrawCode(*f.ctx), "99999");
  EXPECT_EQ(DrawCode(*f.ctx), "00007");
  EXPECT_EQ(DrawCode(*f.ctx), "00000");
  f.draws = {std::unexpected(hs::PairingError{hs::PairingError::Kind::kRandomness, "no entropy", 0})};
  EXPECT_EQ(DrawCode(*f.ctx).error(), "the system's randomness failed: no entropy");
}

TEST(PairingTest, TheAddressAndItsPicture) {
  Fixture f;
  Key token{};
  const std::string relay = "wss://relay.example.org/x";
  // 25 bytes are eight groups of three and one over, so base64 without padding takes 32 + 2 = 34
  // characters.
  ASSERT_EQ(relay.size(), 25u);
  auto address = PairingAddress(relay, f.ctx->Identity().identity, token);
  ASSERT_TRUE(address.starts_with("kuv://pair?v=1&r="));
  // 17 is the length of the prefix checked just above.
  auto r = address.substr(17, address.find("&id=") - 17);
  EXPECT_EQ(r.size(), 34u);
  EXPECT_EQ(hs::DecodeB64(r), relay);
  // A 32-byte key takes 43 characters without padding: ten full groups give 40, the two bytes left
  // over give 3.
  auto id = address.substr(address.find("&id=") + 4, 43);
  EXPECT_EQ(id, hs::RegistrationId(f.ctx->Identity().identity));
  EXPECT_EQ(address.substr(address.find("&t=") + 3).size(), 43u);

  auto offer = RenderPairingQr(*f.ctx);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->seconds, 150);
  EXPECT_TRUE(offer->svg.find("shape-rendering=\"crispEdges\"") != std::string::npos);
  // Read back by an outside decoder, the picture gives the address.
  const std::string svg = f.dir / "qr.svg";
  const std::string png = f.dir / "qr.png";
  std::ofstream(svg) << offer->svg;
  // Needs rsvg-convert and zbarimg on the path.
  const std::string cmd = "rsvg-convert -o '" + png + "' '" + svg + "' && zbarimg -q --raw '" + png + "' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string read;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) read.append(buf, n);
  // The chain's exit status is that of the last command run, so a missing or failing tool shows up
  // here.
  EXPECT_EQ(::pclose(p), 0);
  while (!read.empty() && read.back() == '\n') read.pop_back();
  EXPECT_EQ(read, offer->code);
  // At least 240 units across.
  auto w = offer->svg.find("width=\"");
  // Skips the seven characters of the attribute's opening; stoi stops at the closing quote.
  EXPECT_GE(std::stoi(offer->svg.substr(w + 7)), 240);
}

// Enter returns an object that counts as a session while it lives. Only the step from none to one
// and the step back to none raise an event, so two overlapping sessions give two events, not four.
TEST(PresenceTest, TheWindowHearsOfAPhonesFirstAndLastSession) {
  Fixture f;
  Key phone{};
  phone.fill(5);
  {
    auto one = f.ctx->Enter(phone);
    EXPECT_EQ(f.events.size(), 1u);
    {
      auto two = f.ctx->Enter(phone);
      EXPECT_EQ(f.events.size(), 1u);
    }
    EXPECT_TRUE(f.ctx->Connected(phone));
    EXPECT_EQ(f.events.size(), 1u);
  }
  EXPECT_FALSE(f.ctx->Connected(phone));
  EXPECT_EQ(f.events, (std::vector<std::string>{R"({"kind":"phones"})", R"({"kind":"phones"})"}));
}

TEST(PresenceTest, ListingMarksLivePhonesAndRemovalStopsThem) {
  Fixture f;
  Key phone{};
  phone.fill(6);
  const auto identity = hs::EncodeB64(phone);
  // Two records share an identity, to show that a removal takes both. "other" does not decode to a
  // 32-byte key, so it cannot be marked as connected.
  ASSERT_TRUE(hs::SavePairedPhones(f.dir.Path(), {{identity, "A", "ios", 1, std::nullopt, false},
                                                  {"other", "B", "ios", 2, 3, false},
                                                  {identity, "A again", "ios", 4, std::nullopt, false}}));
  // Fetched before the removal, so the same signal can be watched before and after it.
  auto stop = f.ctx->StopSignalFor(phone);
  {
    auto live = f.ctx->Enter(phone);
    auto listed = ListPairedPhones(*f.ctx);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_TRUE(listed[0].connected);
    EXPECT_FALSE(listed[1].connected);
    // The identity must match exactly: a trailing space finds no record, and the live session is
    // not stopped.
    EXPECT_EQ(RemovePairedPhone(*f.ctx, identity + " ").error(), kPhoneNotPaired);
    EXPECT_FALSE(stop->stopped);
    EXPECT_TRUE(RemovePairedPhone(*f.ctx, identity));
    EXPECT_TRUE(stop->stopped);
  }
  auto left = ListPairedPhones(*f.ctx);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].identity, "other");
}

TEST(RemoteContextTest, NamesAndPauses) {
  EXPECT_EQ(ComputerName("  Ana's Mac \n"), "Ana's Mac");
  EXPECT_EQ(ComputerName("   "), "KUV Personal");
  std::string long_name;
  // Each character is two bytes in UTF-8, so the name is 240 bytes and the cut at 200 keeps 100
  // whole characters.
  for (int i = 0; i < 120; ++i) long_name += "\u00e9";
  EXPECT_EQ(ComputerName(long_name), long_name.substr(0, 200));

  struct Case {
    std::chrono::nanoseconds base;
    uint8_t r;
    std::chrono::nanoseconds pause;
  };
  // The pause runs from half the base at 0 to one and a half times the base at 255. For 128 that
  // is 0.5 + 128/255, about 1.00196 seconds; with a base of 3 nanoseconds the fraction is dropped,
  // leaving 1.
  for (const auto& c : std::vector<Case>{{1s, 0, 500ms},
                                         {1s, 255, 1500ms},
                                         {1s, 128, std::chrono::nanoseconds(1'001'960'784)},
                                         {30s, 255, 45s},
                                         {std::chrono::nanoseconds(3), 1, std::chrono::nanoseconds(1)}}) {
    EXPECT_EQ(BackoffPause(c.base, c.r), c.pause) << c.base.count() << " " << int(c.r);
  }
  std::vector<std::chrono::nanoseconds> bases{kFirstBackoff};
  while (bases.size() < 8) bases.push_back(NextBackoff(bases.back()));
  // Doubling 16 would give 32, so the pause is held at 30 from there on.
  EXPECT_EQ(bases, (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}));
}

}  // namespace
}  // namespace kuv::desktop::remote
