/*
 * Tests the handshake and the sealed parts, first against a separate test phone and then between
 * two in-memory ends. Handshakes starts one phone with a list of configs and lets Next run a fresh
 * Responder for each, collecting an Outcome per config that Words reduces to a comparable text.
 * EchoSession completes one handshake and keeps its SessionKeys, so messages can go to the phone
 * and back. Pair skips the phone and crosses two fixed keys, which suits the limits and failures a
 * well-behaved phone would not produce.
 */
#include "handshake/handshake.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "handshake/testphone.h"
#include "testing/tempdir.h"

namespace kuv::desktop::handshake {
namespace {

using testing::TestPhone;

// The secret is the bytes 7 to 38, the same for each test, so expected texts can be computed again
// from the identity.
PairingIdentity Computer() {
  Key secret{};
  for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(i + 7);
  return DeriveNoiseKeypair(secret);
}

struct Outcome {
  // Starts as a failure, so an outcome that was not filled in cannot pass for an accepted
  // handshake.
  Paired<PhoneHello> hello = std::unexpected(PairingError::Protocol("not run"));
  std::string phone_log;
  int phone_exit = -1;
};

// One handshake of the phone's next run; ends it with an empty message.
Paired<PhoneHello> Next(TestPhone& phone, const PairingIdentity& id, std::string name) {
  // Stays the result when the phone sends no opening or no third message.
  Paired<PhoneHello> hello = std::unexpected(PairingError::Protocol("the phone left"));
  Responder responder(id, std::move(name));
  auto opening = phone.Receive();
  if (!opening) return hello;
  auto reply = responder.Opening(*opening);
  if (!reply) {
    hello = std::unexpected(reply.error());
  } else {
    EXPECT_LE(reply->size(), kNoiseMaxMessage);
    phone.Send(*reply);
    if (auto third = phone.Receive()) hello = responder.Third(*third);
  }
  // Sent after a refusal as well, so that the phone finishes this run and can go on to the next
  // config.
  phone.Send("");
  return hello;
}

// Handshakes with one phone process, one per config.
std::vector<Outcome> Handshakes(const PairingIdentity& id, const std::vector<nlohmann::json>& configs,
                                const std::vector<std::string>& names = {}) {
  // Declared before the phone and so destroyed after it: the directory holds the phone's log.
  kuv::testing::TempDir dir("kuv-handshake-");
  TestPhone phone(nlohmann::json(configs).dump(), dir / "phone.log");
  std::vector<Outcome> out(configs.size());
  for (size_t i = 0; i < configs.size(); ++i) {
    // Configs beyond the end of `names` use the default name.
    out[i].hello = Next(phone, id, i < names.size() ? names[i] : "Office Mac");
  }
  // The log is read after the phone has finished. One process served all the configs, so each
  // outcome gets the same exit code and the same log.
  int exit = phone.Finish();
  auto log = phone.Log();
  for (auto& o : out) {
    o.phone_exit = exit;
    o.phone_log = log;
  }
  return out;
}

Outcome Handshake(const PairingIdentity& id, const nlohmann::json& config, std::string name = "Office Mac") {
  return std::move(Handshakes(id, {config}, {std::move(name)}).front());
}

// Gives success and failure one text form, so a table of cases needs a single expected string
// each.
std::string Words(const Outcome& o) { return o.hello ? "accepted" : FormatPairingError(o.hello.error()); }

TEST(HandshakeTest, APhoneOnTheNoiseFrameworkCompletesItAndBothSidesCheckTheOther) {
  auto id = Computer();
  auto out = Handshake(id, {{"name", "Ana's phone"}, {"platform", "ios"}});
  ASSERT_TRUE(out.hello) << Words(out);
  EXPECT_EQ(out.hello->name, "Ana's phone");
  EXPECT_EQ(out.hello->platform, "ios");
  EXPECT_FALSE(out.hello->token);
  // The phone checked the computer's signature over the static key it saw.
  EXPECT_EQ(out.phone_exit, 0) << out.phone_log;
  // The first line of the log is the introduction the phone received. An ordered parse keeps the
  // members as they came, so the comparison below also covers their order. It relies on signing
  // the same key twice giving the same signature.
  auto intro = nlohmann::ordered_json::parse(out.phone_log.substr(0, out.phone_log.find('\n')));
  EXPECT_EQ(intro.dump(), WriteComputerPayload(1, EncodeB64(id.identity), EncodeB64(SignStaticKey(id)), "Office Mac"));
}

TEST(HandshakeTest, ThePhonesIntroductionIsCheckedInOrder) {
  auto id = Computer();
  const std::string sixteen = EncodeB64(std::string(16, 'k'));
  const std::string token = EncodeB64(std::string(32, 't'));
  std::string hundred;
  // Each character takes two bytes, so the name is 200 bytes but 100 characters, exactly at the
  // limit.
  for (int i = 0; i < 100; ++i) hundred += "\u00e9";
  struct Case {
    const char* what;
    nlohmann::json config;
    std::string words;
  };
  const std::string proto = "a message that does not follow the protocol: ";
  // The expected words show which check stops each introduction. Version 256 fails the shape check
  // and is a malformed introduction, while version 0 passes it and is reported as a version
  // mismatch. The repeated member is given as raw text because a JSON object in memory cannot hold
  // one key twice. The last cases sit on the limits or carry extras, and must be accepted.
  const std::vector<Case> cases = {
      {"version 2 opening",
       {{"opening_version", 2}},
       "the other side speaks version 2 of the pairing protocol, and this one speaks 1"},
      {"version 0 opening",
       {{"opening_version", 0}},
       "the other side speaks version 0 of the pairing protocol, and this one speaks 1"},
      {"opening with a payload", {{"opening_payload", "hi"}}, proto + "an opening that carries a payload"},
      {"introduction of version 0",
       {{"intro", {{"v", 0}}}},
       "the other side speaks version 0 of the pairing protocol, and this one speaks 1"},
      {"version out of a byte", {{"intro", {{"v", 256}}}}, proto + "the phone's introduction"},
      {"identity of 31 bytes",
       {{"intro", {{"identity", EncodeB64(std::string(31, 'i'))}}}},
       proto + "the phone's identity"},
      {"padded signature",
       {{"intro", {{"sig", EncodeB64(std::string(64, 's')) + "=="}}}},
       proto + "the phone's signature"},
      {"another static key signed",
       {{"sig_static", std::string(64, 'a')}},
       "an identity that did not sign the key it presented"},
      {"token of 16 bytes", {{"token", sixteen}}, proto + "the pairing token"},
      {"platform of 33", {{"platform", std::string(33, 'p')}}, proto + "the phone's platform"},
      {"empty platform", {{"platform", ""}}, proto + "the phone's platform"},
      {"empty name", {{"name", ""}}, proto + "the phone's name"},
      {"name of 101 characters", {{"name", hundred + "x"}}, proto + "the phone's name"},
      {"no name", {{"intro", {{"name", nullptr}}}}, proto + "the phone's introduction"},
      {"name not a text", {{"intro", {{"name", 5}}}}, proto + "the phone's introduction"},
      {"token a number", {{"intro", {{"token", 5}}}}, proto + "the phone's introduction"},
      {"a member twice",
       {{"intro_text", R"({"v":1,"identity":"a","sig":"b","platform":"ios","name":"x","name":"y"})"}},
       proto + "the phone's introduction"},
      {"platform of 32", {{"platform", std::string(32, 'p')}}, "accepted"},
      {"name of 100 two-byte characters", {{"name", hundred}}, "accepted"},
      {"a pairing token", {{"token", token}}, "accepted"},
      {"unknown members and a null push", {{"intro", {{"colour", "red"}, {"push", nullptr}}}}, "accepted"},
  };
  std::vector<nlohmann::json> configs;
  for (const auto& c : cases) configs.push_back(c.config);
  // All cases share one phone process, so this also shows that a refused handshake does not
  // disturb the next one.
  auto outcomes = Handshakes(id, configs);
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(Words(outcomes[i]), cases[i].words) << cases[i].what;
  // Looking at the first outcome is enough, since the exit code is the same in all of them.
  EXPECT_EQ(outcomes.front().phone_exit, 0) << outcomes.front().phone_log;
}

TEST(HandshakeTest, TheComputersOwnNameAndOpeningAreChecked) {
  auto id = Computer();
  // No phone is needed: an empty opening is refused before the Noise state is touched.
  EXPECT_EQ(FormatPairingError(Responder(id, "x").Opening("").error()),
            "a message that does not follow the protocol: an empty opening");
  // The names pair up with the configs by position: an empty name and one of 101 characters must
  // stop the computer's own reply, and the third run carries a token.
  auto outcomes = Handshakes(
      id,
      {nlohmann::json::object(), nlohmann::json::object(), nlohmann::json{{"token", EncodeB64(std::string(32, 't'))}}},
      {"", std::string(101, 'n'), "Office Mac"});
  EXPECT_EQ(Words(outcomes[0]), "a message that does not follow the protocol: this computer's name");
  EXPECT_EQ(Words(outcomes[1]), "a message that does not follow the protocol: this computer's name");
  const auto& token = outcomes[2];
  ASSERT_TRUE(token.hello);
  ASSERT_TRUE(token.hello->token);
  // The token comes back as the 32 raw bytes, not as the Base64 text that was sent.
  EXPECT_EQ(std::string(token.hello->token->begin(), token.hello->token->end()), std::string(32, 't'));
}

// A handshake with the echoing phone; the session keys of the computer.
struct EchoSession {
  explicit EchoSession(const PairingIdentity& id) : dir("kuv-echo-"), phone(R"([{"echo":true}])", dir / "phone.log") {
    Responder responder(id, "Office Mac");
    // A phone that sent nothing counts as an empty opening, which the Responder refuses; the
    // constructor then returns with `keys` as they were built.
    auto reply = responder.Opening(phone.Receive().value_or(""));
    if (!reply) return;
    phone.Send(*reply);
    auto hello = responder.Third(phone.Receive().value_or(""));
    // Just the keys outlive the Responder, and sealing and opening need nothing else from the
    // handshake.
    if (hello) keys = std::move(hello->keys);
  }
  // Sends `message` and gives the parts of the echo and the message opened.
  std::pair<std::vector<size_t>, std::string> Echo(std::string_view message) {
    std::vector<size_t> sizes;
    auto parts = SealMessage(keys, message);
    if (!parts) return {};
    // Parts go out in sealing order, because the receiver's nonce moves by one with each part.
    for (const auto& p : *parts) phone.Send(p);
    for (;;) {
      auto part = phone.Receive();
      if (!part) return {sizes, "the phone left"};
      sizes.push_back(part->size());
      auto opened = OpenPart(keys, *part);
      if (!opened) return {sizes, FormatPairingError(opened.error())};
      // Two layers are unwrapped: `opened` says the part was valid, `*opened` that it completed a
      // message. A valid part with nothing complete sends the loop round for the next one.
      if (*opened) return {sizes, std::move(**opened)};
    }
  }
  // The phone's loop ends on "bye"; it leaves when its input ends.
  int Bye() {
    // The farewell is sealed like other messages, since the phone expects sealed parts once the
    // handshake is done.
    if (auto parts = SealMessage(keys, "bye")) {
      for (const auto& p : *parts) phone.Send(p);
    }
    return phone.Finish();
  }
  // Kept ahead of `phone` so that the directory is created first and removed last.
  kuv::testing::TempDir dir;
  TestPhone phone;
  SessionKeys keys;
};

TEST(SealedPartsTest, MessagesAreCutAtThePartSizeBothWays) {
  EchoSession s(Computer());
  // One byte more than a part can carry.
  const std::string data(65519, 'd');
  struct Case {
    std::string message;
    std::vector<size_t> sealed;
  };
  // A sealed part is 17 bytes longer than its data: 1 for the flag and 16 for the tag. So "" gives
  // 17, "hello" 22, and 65518 bytes the full 65535. One byte more spills into a second part of 18,
  // and 3 * 65518 + 5 bytes make three full parts and one of 22.
  const std::vector<Case> cases = {
      {"", {17}},
      {"hello", {22}},
      {data.substr(0, 65518), {65535}},
      {data, {65535, 18}},
      {std::string(3 * 65518 + 5, 'x'), {65535, 65535, 65535, 22}},
  };
  for (const auto& c : cases) {
    auto parts = SealMessage(s.keys, c.message);
    ASSERT_TRUE(parts);
    std::vector<size_t> sizes;
    for (const auto& p : *parts) sizes.push_back(p.size());
    EXPECT_EQ(sizes, c.sealed) << c.message.size();
    for (const auto& p : *parts) s.phone.Send(p);
    std::string back;
    std::vector<size_t> echoed;
    for (;;) {
      auto part = s.phone.Receive();
      ASSERT_TRUE(part);
      echoed.push_back(part->size());
      // Uses the same keys that sealed the message, but their receiving half, so the two
      // directions advance independently.
      auto opened = OpenPart(s.keys, *part);
      ASSERT_TRUE(opened) << FormatPairingError(opened.error());
      if (*opened) {
        back = std::move(**opened);
        break;
      }
    }
    EXPECT_EQ(back, c.message);
    // Equal sizes on the way back show that the phone cuts messages at the same place.
    EXPECT_EQ(echoed, c.sealed);
  }
  EXPECT_EQ(s.Bye(), 0) << s.phone.Log();
}

TEST(SealedPartsTest, BothSidesRekeyAfterEveryTenThousandParts) {
  EchoSession s(Computer());
  // Each number fits in one part, so 10002 rounds seal and open 10002 parts. Both directions
  // change keys after part 10000, and parts 10001 and 10002 would fail to open if one side had
  // not.
  for (uint64_t i = 1; i <= kRekeyInterval + 2; ++i) {
    auto [sizes, back] = s.Echo(std::to_string(i));
    ASSERT_EQ(back, std::to_string(i)) << "part " << i;
  }
  EXPECT_EQ(s.keys.sent, kRekeyInterval + 2);
  EXPECT_EQ(s.keys.opened, kRekeyInterval + 2);
  EXPECT_EQ(s.Bye(), 0) << s.phone.Log();
}

// Two ends of one session made from the same keys.
std::pair<SessionKeys, SessionKeys> Pair() {
  Key a{};
  Key b{};
  a.fill(1);
  b.fill(2);
  SessionKeys one;
  SessionKeys two;
  // The keys are crossed: what one end sends with is what the other receives with. Each direction
  // has its own key, as after a real Split.
  one.send = CipherState(a);
  one.receive = CipherState(b);
  two.send = CipherState(b);
  two.receive = CipherState(a);
  return {std::move(one), std::move(two)};
}

TEST(SealedPartsTest, WhatCannotBeSealedOrOpened) {
  auto [me, peer] = Pair();
  const std::string proto = "a message that does not follow the protocol: ";
  // The largest message seals and opens; one byte more is refused.
  const std::string largest(kMessageMax, 'm');
  auto parts = SealMessage(me, largest);
  ASSERT_TRUE(parts);
  // 512 full parts carry 33545216 bytes, which leaves 9216 for one more.
  EXPECT_EQ(parts->size(), 513u);
  std::optional<std::string> whole;
  for (const auto& p : *parts) {
    auto opened = OpenPart(peer, p);
    ASSERT_TRUE(opened);
    if (*opened) whole = std::move(**opened);
  }
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), kMessageMax);
  // Remembered to show that the refusal below seals nothing: the size is checked before the first
  // part.
  auto sent = me.sent;
  EXPECT_EQ(FormatPairingError(SealMessage(me, largest + "m").error()),
            "a message larger than one sealed message can carry");
  EXPECT_EQ(me.sent, sent);
  EXPECT_EQ(FormatPairingError(SealPart(me, std::string(kPartPlaintext + 1, '\0')).error()),
            "a message larger than one sealed message can carry");

  // 15 bytes is shorter than a bare tag and 65536 is one over the largest part, so both are
  // refused without decrypting.
  EXPECT_EQ(FormatPairingError(OpenPart(peer, std::string(15, 'x')).error()),
            proto + "a sealed message of an impossible size");
  EXPECT_EQ(FormatPairingError(OpenPart(peer, std::string(65536, 'x')).error()),
            proto + "a sealed message of an impossible size");
  // 16 bytes is a possible size, so this one reaches decryption and fails on its tag.
  EXPECT_EQ(FormatPairingError(OpenPart(peer, std::string(16, 'x')).error()), "the encryption refused the message");

  auto [a, b] = Pair();
  // An empty plaintext seals to 16 bytes and decrypts properly; it is refused afterwards because
  // it has no flag byte.
  EXPECT_EQ(FormatPairingError(OpenPart(b, *SealPart(a, "")).error()), proto + "an empty part");
  // Leaves "start" waiting in b's buffer, so the next refusal has something to discard.
  ASSERT_TRUE(OpenPart(b, *SealPart(a, std::string("\x01") + "start")));
  EXPECT_EQ(FormatPairingError(OpenPart(b, *SealPart(a, std::string("\x02") + "x")).error()),
            proto + "a part that says neither more nor last");
  // The unfinished message went with the refused part.
  auto next = OpenPart(b, *SealPart(a, std::string(1, '\0') + "fresh"));
  ASSERT_TRUE(next && *next);
  EXPECT_EQ(**next, "fresh");

  // A message that grows past the largest one through "more" parts.
  auto [c, d] = Pair();
  const std::string slice = std::string("\x01") + std::string(kPartData, 'z');
  // Begins as a valid "nothing yet", which lets the loop start.
  Paired<std::optional<std::string>> grown = std::nullopt;
  int opened = 0;
  // 512 slices make 33545216 bytes and still fit; the 513th would reach 33610734, over the limit
  // of 33554432. The bound of 600 ends the loop if that refusal does not come.
  while (grown && !*grown && opened < 600) {
    grown = OpenPart(d, *SealPart(c, slice));
    ++opened;
  }
  ASSERT_FALSE(grown);
  EXPECT_EQ(opened, 513);
  EXPECT_EQ(FormatPairingError(grown.error()), "a message larger than one sealed message can carry");
  // The refusal also drops the data gathered so far.
  EXPECT_TRUE(d.buffer.empty());

  // The last nonce is never used.
  auto [e, f] = Pair();
  // Jumps straight to the last value, which counting up could not reach in a test.
  e.send.SetNonce(UINT64_MAX);
  EXPECT_EQ(FormatPairingError(SealPart(e, "x").error()), "the encryption refused the message");
}

TEST(SealedPartsTest, TextFieldsCountCharactersNotBytes) {
  // Two characters in four bytes pass a limit of 2, so bytes are not what is counted.
  EXPECT_TRUE(CheckTextField("\u00e9\u00e9", 2, "f"));
  EXPECT_FALSE(CheckTextField("\u00e9\u00e9\u00e9", 2, "f"));
  // Four bytes of UTF-8, but a single scalar value.
  EXPECT_TRUE(CheckTextField("\U0001F600", 1, "f"));
  EXPECT_EQ(FormatPairingError(CheckTextField("", 5, "the field").error()),
            "a message that does not follow the protocol: the field");
}

}  // namespace
}  // namespace kuv::desktop::handshake
