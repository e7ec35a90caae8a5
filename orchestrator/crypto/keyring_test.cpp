/*
 * Checks the sealed format, key rotation, the errors and the rules for key lists. Sealing is
 * random, so no test expects fixed bytes for a whole value; they look at sizes, header bytes and
 * which ring can open what. Refusals sit in tables beside the exact text or error object expected.
 * Most rings use one-byte ids, which puts the envelope at byte 3 of a value.
 */
#include "crypto/keyring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/text.h"
#include "crypto/aead.h"

namespace kuv::crypto {
namespace {

// Different letters give different keys, each of the 32 bytes NewKeyring asks for.
std::string Key(char fill) { return std::string(32, fill); }

Keyring Ring(std::string primary, KeyMap keys) {
  auto ring = NewKeyring(std::move(primary), std::move(keys));
  EXPECT_TRUE(ring.has_value()) << ring.error().Message();
  return *ring;
}

std::string MustSeal(const Keyring& ring, std::string_view secret) {
  auto sealed = ring.Seal(secret);
  EXPECT_TRUE(sealed.has_value()) << sealed.error().Message();
  // After a failed seal the caller carries on with an empty string, and the failure is already
  // recorded.
  return sealed.value_or("");
}

// The layout is what other servers and older builds read, so it is checked
// by taking a value apart by hand rather than through Open.
TEST(Keyring, SealedLayoutOpensByHand) {
  Keyring ring = Ring("k1", {{"k1", Key('a')}});
  std::string sealed = MustSeal(ring, "hunter2");
  // 90 + n + p, with a 2-byte id and a 7-byte secret.
  ASSERT_EQ(sealed.size(), 90u + 2 + 7);
  EXPECT_EQ(sealed[0], 1);
  EXPECT_EQ(sealed[1], 2);
  EXPECT_EQ(sealed.substr(2, 2), "k1");
  // Skips version, length and the two id bytes. From here the wrap nonce is at 0, the wrapped key
  // at 12, the payload nonce at 60 and the payload at 72.
  std::string_view rest = std::string_view(sealed).substr(4);
  auto data_key = detail::GcmOpen(Key('a'), rest.substr(0, 12), rest.substr(12, 48));
  ASSERT_TRUE(data_key.has_value());
  // The 48 wrapped bytes less the 16-byte tag.
  ASSERT_EQ(data_key->size(), 32u);
  auto secret = detail::GcmOpen(*data_key, rest.substr(60, 12), rest.substr(72));
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(*secret, "hunter2");
}

TEST(Keyring, RoundTripsAndEverySealIsFresh) {
  Keyring ring = Ring("1", {{"1", Key('a')}});
  // The length is given because the secret starts with a zero byte, where a plain C string would
  // end.
  std::string secret("\0binary\xff secret", 15);
  std::string a = MustSeal(ring, secret), b = MustSeal(ring, secret);
  // Data key and nonces are drawn anew for each call, so equal secrets give different values.
  EXPECT_NE(a, b);
  EXPECT_EQ(ring.Open(a).value_or("?"), secret);
  EXPECT_EQ(ring.Open(b).value_or("?"), secret);

  std::string empty = MustSeal(ring, "");
  // 90 + 1 + 0: the payload is nothing but its tag.
  EXPECT_EQ(empty.size(), 91u);
  auto opened = ring.Open(empty);
  // Success is asked for separately, since an empty secret could be mistaken for a failed open.
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, "");
}

TEST(Keyring, SharedAcrossThreads) {
  Keyring ring = Ring("1", {{"1", Key('a')}});
  std::vector<std::thread> threads;
  // Eight threads add to this counter, so it is atomic; they only count, and the test checks the
  // total once at the end.
  std::atomic<int> failures = 0;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        std::string secret = fmt::format("secret {} {}", t, i);
        auto sealed = ring.Seal(secret);
        if (!sealed || ring.Open(*sealed).value_or("") != secret) ++failures;
      }
    });
  }
  // All threads must be done before the count is read and before ring, which they hold by
  // reference, goes away.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
}

TEST(Keyring, RotationKeepsOldValuesOpenAndFlagsThem) {
  Keyring old_ring = Ring("1", {{"1", Key('a')}});
  std::string under1 = MustSeal(old_ring, "vendor key");

  // Rotation adds key 2 as primary and keeps key 1, so the old value still opens but is due for
  // sealing again.
  Keyring rotated = Ring("2", {{"1", Key('a')}, {"2", Key('b')}});
  EXPECT_EQ(rotated.PrimaryID(), "2");
  EXPECT_EQ(rotated.Open(under1).value_or("?"), "vendor key");
  EXPECT_TRUE(rotated.NeedsRewrap(under1));
  // The answer depends on the ring asked: here key 1 is still the primary.
  EXPECT_FALSE(old_ring.NeedsRewrap(under1));

  std::string under2 = MustSeal(rotated, "vendor key");
  EXPECT_FALSE(rotated.NeedsRewrap(under2));
  // Byte 2 is the id, after version and length.
  EXPECT_EQ(under2[2], '2');

  // Once key 1 is dropped, a value that was not sealed again can no longer be opened.
  Keyring dropped = Ring("2", {{"2", Key('b')}});
  auto gone = dropped.Open(under1);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(base::Is(gone.error(), ErrUnknownKeyID));
  EXPECT_EQ(gone.error().Message(), "crypto: sealed with an unknown key id");
}

TEST(Keyring, EveryAlteredByteAfterTheKeyIDFails) {
  Keyring ring = Ring("1", {{"1", Key('a')}});
  std::string sealed = MustSeal(ring, "secret");
  // Bytes 0 to 2 are version, length and id, whose errors MalformedHeaders covers. Each later byte
  // belongs to a nonce, a ciphertext or a tag, so a single flipped bit must fail authentication.
  for (size_t i = 3; i < sealed.size(); ++i) {
    std::string bad = sealed;
    bad[i] ^= 0x01;
    auto r = ring.Open(bad);
    ASSERT_FALSE(r.has_value()) << "byte " << i;
    // Nonce and wrapped key of the data key end at 3 + 12 + 48.
    const char* want =
        i < 63 ? "crypto: unwrap data key: authentication failed" : "crypto: decrypt secret: authentication failed";
    EXPECT_EQ(r.error().Message(), want) << "byte " << i;
  }
  // A payload cut below its tag.
  auto cut = ring.Open(std::string_view(sealed).substr(0, 3 + 72 + 10));
  // Only 10 of the payload's 22 bytes are left, fewer than a tag, and the error reads the same as
  // for an altered payload.
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().Message(), "crypto: decrypt secret: authentication failed");
  // Another key in the ring cannot stand in for the one that sealed it.
  Keyring two = Ring("1", {{"1", Key('a')}, {"2", Key('b')}});
  std::string relabelled = sealed;
  // The lookup now finds key 2, under which the wrapped key's tag does not fit.
  relabelled[2] = '2';
  auto wrong = two.Open(relabelled);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Message(), "crypto: unwrap data key: authentication failed");
}

TEST(Keyring, MalformedHeaders) {
  Keyring ring = Ring("1", {{"1", Key('a')}, {"2", Key('b')}});
  // Exactly the size of the envelope with no payload after it; the row that drops one byte falls
  // to 71 and is malformed.
  std::string body72(72, 'x');
  // Rows holding a zero byte give their length. The id is added with + because "\x011" would be
  // read as one longer hex escape.
  struct Case {
    std::string value;
    // A pointer keeps the identity of the fixed error, which base::Is compares.
    const base::Error* want;
  } cases[] = {
      {"", &ErrMalformed},
      {std::string("\x01\x01", 2), &ErrMalformed},
      {std::string("\x02\x01", 2), &ErrMalformed},  // too short to read a version
      {std::string("\x02\x01") + "1" + body72, &ErrUnsupportedVersion},
      {std::string("\x00\x01", 2) + "1" + body72, &ErrUnsupportedVersion},
      {std::string("\x01\x00", 2) + "1" + body72, &ErrMalformed},
      {std::string("\x01\x05") + "1", &ErrMalformed},
      {std::string("\x01\x01") + "9" + body72, &ErrUnknownKeyID},
      {std::string("\x01\x01") + "1" + body72.substr(1), &ErrMalformed},
  };
  for (const auto& c : cases) {
    auto r = ring.Open(c.value);
    ASSERT_FALSE(r.has_value()) << base::Quote(c.value);
    EXPECT_TRUE(base::Is(r.error(), *c.want)) << base::Quote(c.value) << " gave " << r.error().Message();
  }
  // Well formed enough to open the wrapped key, which then fails.
  auto r = ring.Open(std::string("\x01\x01") + "1" + body72);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "crypto: unwrap data key: authentication failed");
}

TEST(Keyring, NeedsRewrapReadsOnlyTheHeader) {
  Keyring ring = Ring("1", {{"1", Key('a')}});
  // None of these values carries an envelope, so Open would refuse them all. The row with length 3
  // and only two id bytes does not parse and gives false, although its id is not the primary one.
  struct Case {
    std::string value;
    bool want;
  } cases[] = {
      {"", false},
      {"\x01\x01", false},
      {std::string("\x01\x01") + "2", true},  // names another id; nothing more needed
      {std::string("\x01\x01") + "1", false},
      {std::string("\x02\x01") + "2", false},
      {std::string("\x01\x00", 2) + "22", false},
      {std::string("\x01\x03") + "22", false},
      {"garbage that is not sealed", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ring.NeedsRewrap(c.value), c.want) << base::Quote(c.value);
}

TEST(Keyring, ParsesKeyLists) {
  std::string hex_a = base::HexEncode(Key('a')), hex_b = base::HexEncode(Key('b'));
  // Upper-case digits must decode to the same key as lower-case ones.
  std::string upper_b = base::AsciiUpper(hex_b);
  // Mixes blanks, a tab, an empty entry and a trailing comma in one list.
  auto ring = ParseKeyring(fmt::format("  1 : {} ,, \t2:  {}  ,", hex_a, upper_b), "2");
  ASSERT_TRUE(ring.has_value()) << ring.error().Message();
  EXPECT_EQ(ring->PrimaryID(), "2");
  std::string sealed = MustSeal(*ring, "x");
  // Length 1 shows that the tab before the 2 did not become part of the id.
  EXPECT_EQ(sealed.substr(1, 2), std::string("\x01") + "2");
  // Both trimmed ids are in the ring: a ring of the single key opens it.
  EXPECT_TRUE(Ring("2", {{"2", Key('b')}}).Open(sealed).has_value());
  auto first = ParseKeyring(fmt::format("1:{}", hex_a), "1");
  ASSERT_TRUE(first.has_value());
  // Opens only if the entry written as "1 :" was stored under the trimmed id "1".
  EXPECT_TRUE(ring->Open(MustSeal(*first, "y")).has_value());

  // A repeated id keeps its later key.
  auto repeated = ParseKeyring(fmt::format("1:{},1:{}", hex_a, hex_b), "1");
  ASSERT_TRUE(repeated.has_value());
  // The opening ring holds only the later key, so that is the one the repeated id kept.
  EXPECT_TRUE(Ring("1", {{"1", Key('b')}}).Open(MustSeal(*repeated, "z")).has_value());
}

TEST(Keyring, RefusesBadKeyLists) {
  std::string hex_a = base::HexEncode(Key('a'));
  // Cutting two digits leaves 31 whole bytes, a wrong length; cutting one leaves 63 digits, an odd
  // count; putting "g" in its place makes the count even, so the bad digit is named. In " :" the
  // id is empty once trimmed, which NewKeyring refuses.
  struct Case {
    std::string list, primary, want;
  } cases[] = {
      {"", "1", "crypto: no primary key configured"},
      {" , ,", "1", "crypto: no primary key configured"},
      {"1:" + hex_a, "", "crypto: no primary key configured"},
      {"1" + hex_a, "1", "crypto: key spec entries must look like id:hexkey"},
      {"1:abcd", "1", "crypto: key \"1\" must be 32 bytes, got 2"},
      {"1:" + hex_a + ",2:" + hex_a.substr(2), "1", "crypto: key \"2\" must be 32 bytes, got 31"},
      {"1:" + hex_a, "3", "crypto: primary key id \"3\" is not in the keyring"},
      {"1:" + hex_a.substr(1) + "g", "1", "crypto: key \"1\" is not valid hex: invalid byte: U+0067 'g'"},
      {"1:" + hex_a.substr(1), "1", "crypto: key \"1\" is not valid hex: odd length hex string"},
      {" :" + hex_a, "x", "crypto: empty key id"},
      {"a:b:" + hex_a, "a", "crypto: key \"a\" is not valid hex: invalid byte: U+003A ':'"},
  };
  for (const auto& c : cases) {
    auto r = ParseKeyring(c.list, c.primary);
    ASSERT_FALSE(r.has_value()) << c.list;
    EXPECT_EQ(r.error().Message(), c.want) << c.list;
  }
  auto none = ParseKeyring("", "1");
  ASSERT_FALSE(none.has_value());
  // Callers can tell this case by the error's identity, not only by its text.
  EXPECT_TRUE(base::Is(none.error(), ErrNoPrimaryKey));
}

TEST(Keyring, ChecksIdsOfAGivenMap) {
  // These ids go straight to NewKeyring, because ParseKeyring would split one at its ':' or ','
  // before the check could see it.
  struct Case {
    std::string id, want;
  } cases[] = {
      {"", "crypto: empty key id"},
      {"a,b", "crypto: key id \"a,b\" must not contain ':' or ','"},
      {"a:b", "crypto: key id \"a:b\" must not contain ':' or ','"},
      {std::string(256, 'k'), "crypto: key id \"" + std::string(256, 'k') + "\" is longer than 255 bytes"},
  };
  for (const auto& c : cases) {
    // The primary entry "p" is valid, so only the tested id can cause the refusal.
    auto r = NewKeyring("p", {{"p", Key('a')}, {c.id, Key('b')}});
    ASSERT_FALSE(r.has_value()) << c.id;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // The longest id that fits its one-byte length seals and opens.
  std::string longest(255, 'k');
  Keyring ring = Ring(longest, {{longest, Key('a')}});
  std::string sealed = MustSeal(ring, "s");
  // Read as unsigned, since 255 is negative where char is signed.
  EXPECT_EQ(static_cast<unsigned char>(sealed[1]), 255);
  EXPECT_EQ(ring.Open(sealed).value_or("?"), "s");
}

}  // namespace
}  // namespace kuv::crypto
