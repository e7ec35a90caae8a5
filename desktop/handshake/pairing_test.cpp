/*
 * Pins down the byte formats, file handling and error words of pairing, strict JSON and the paired
 * phone list. The identity tests go from key derivation through Base64 to the file on disk; the
 * later ones feed malformed text to the readers and compare saved files character for character.
 * Tests that touch the disk work in their own TempDir, where Slurp and Put go around the code
 * under test to see or plant exact bytes.
 */
#include "handshake/pairing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "handshake/phones.h"
#include "handshake/strictjson.h"
#include "testing/tempdir.h"

namespace kuv::desktop::handshake {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Put(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

TEST(PairingIdentityTest, TheSameSecretGivesTheSameKeysAndItsSignaturesVerify) {
  Key secret{};
  secret.fill(9);
  auto a = DeriveNoiseKeypair(secret);
  auto b = DeriveNoiseKeypair(secret);
  EXPECT_EQ(a.identity, b.identity);
  EXPECT_EQ(a.static_public, b.static_public);
  EXPECT_NE(a.identity, a.static_public);
  auto sig = SignStaticKey(a);
  EXPECT_TRUE(VerifyStaticKey(a.identity, a.static_public, sig));
  Key other = a.static_public;
  other[0] ^= 1;
  EXPECT_FALSE(VerifyStaticKey(a.identity, other, sig));
  // The signature's scalar plus the group order is the same point sum but
  // not canonical: refused.
  static constexpr uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                         0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                         0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // The second half of an Ed25519 signature is the scalar, little-endian, hence the offset of 32.
  // The loop adds the order byte by byte: 0x20 + 0xed is 0x10d, which stores 0x0d and carries 1.
  // The scalar is below the order, so the sum still fits in 32 bytes.
  Signature big = sig;
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    unsigned sum = big[32 + i] + kOrder[i] + carry;
    big[32 + i] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
  }
  EXPECT_FALSE(VerifyStaticKey(a.identity, a.static_public, big));
  // A public key of small order (the neutral point) is refused.
  Key neutral{};
  neutral[0] = 1;
  EXPECT_FALSE(VerifyStaticKey(neutral, a.static_public, sig));
  // A SHA-256 digest has 256 bits, and at 6 bits a character that takes 43 characters.
  EXPECT_EQ(RegistrationId(a.identity).size(), 43u);
}

TEST(PairingIdentityTest, Base64IsUrlSafeWithoutPaddingOrStrayBits) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  // A character carries 6 bits. "AB" is 000000 000001: 8 bits make a byte and the 4 left over are
  // not zero, so it is refused, while "AA" is one zero byte. "-_8" is 62, 63, 60, which gives 0xfb
  // 0xff and two spare zero bits. A lone "A" is too short for a byte.
  const std::vector<Case> cases = {
      {"", std::string()},
      {"AA", std::string(1, '\0')},
      {"AB", std::nullopt},
      {"AA==", std::nullopt},
      {"-_8", std::string("\xfb\xff")},
      {"+/8", std::nullopt},
      {"AAA A", std::nullopt},
      {"A", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = DecodeB64(c.text);
    if (c.bytes) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.bytes) << c.text;
      // Encoding the result again must give the same text, so a value has one accepted spelling.
      EXPECT_EQ(EncodeB64(*got), c.text);
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
  EXPECT_EQ(EncodeB64(std::string(32, 'x')).size(), 43u);
  EXPECT_EQ(EncodeB64(std::string(64, 'x')).size(), 86u);
}

TEST(PairingIdentityTest, TheIdentityFileIsMadeOnceAndNeverRewritten) {
  kuv::testing::TempDir dir("kuv-identity-");
  const fs::path state = fs::path(dir.Path()) / "state" / "deeper";
  auto made = ReadOrCreateIdentity(state);
  ASSERT_TRUE(made) << made.error();
  const auto file = state / "remote-identity";
  auto text = Slurp(file);
  EXPECT_EQ(text.size(), 43u);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(state).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(state / "remote-identity.partial"));
  auto again = ReadOrCreateIdentity(state);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->identity, made->identity);
  Put(file, "  " + text + "\n");
  auto spaced = ReadOrCreateIdentity(state);
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->identity, made->identity);
  // These decode as Base64 but are one byte short or long, so the length check refuses them. The
  // file must keep its damaged text and not be replaced by a new identity.
  for (size_t n : {31u, 33u}) {
    const auto damaged = EncodeB64(std::string(n, 'q'));
    Put(file, damaged);
    auto read = ReadOrCreateIdentity(state);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "this computer's pairing identity is damaged");
    EXPECT_EQ(Slurp(file), damaged);
  }
  fs::remove(file);
  // Opening a folder read-only succeeds and the read then fails, which reaches the error path
  // inside the read loop; the system's words follow the prefix.
  fs::create_directory(file);
  auto folder = ReadOrCreateIdentity(state);
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().starts_with("this computer's pairing identity could not be read: ")) << folder.error();
}

TEST(PairingIdentityTest, FilesAreReplacedWholeThroughAPartialSibling) {
  kuv::testing::TempDir dir("kuv-atomic-");
  const fs::path file = fs::path(dir.Path()) / "remote-phones.json";
  ASSERT_TRUE(WriteFileAtomically(file, "one"));
  ASSERT_TRUE(WriteFileAtomically(file, "two"));
  EXPECT_EQ(Slurp(file), "two");
  EXPECT_FALSE(fs::exists(fs::path(dir.Path()) / "remote-phones.partial"));
  // "/" has no file name and "bare" has no parent path; both are turned down before the disk is
  // touched.
  EXPECT_EQ(WriteFileAtomically("/", "x").error(), "a file with no directory");
  EXPECT_EQ(WriteFileAtomically("bare", "x").error(), "a file with no directory");
  // A folder in the way: the system's words, and the old file stays.
  fs::create_directory(fs::path(dir.Path()) / "remote-phones.partial");
  // Opening the partial fails before the rename, which is why the old contents survive.
  auto blocked = WriteFileAtomically(file, "three");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "Is a directory");
  EXPECT_EQ(Slurp(file), "two");
}

TEST(PairingIdentityTest, EveryErrorHasItsWords) {
  using Kind = PairingError::Kind;
  EXPECT_EQ(FormatPairingError(PairingError::Version(2)),
            "the other side speaks version 2 of the pairing protocol, and this one speaks 1");
  EXPECT_EQ(FormatPairingError(PairingError::Protocol("an empty part")),
            "a message that does not follow the protocol: an empty part");
  EXPECT_EQ(FormatPairingError({Kind::kWrongComputer, {}, 0}), "this is not the computer that was scanned or paired");
  EXPECT_EQ(FormatPairingError({Kind::kRandomness, "no entropy", 0}), "the system's randomness failed: no entropy");
  EXPECT_EQ(FormatPairingError({Kind::kNotACode, {}, 0}), "not a pairing code");
  // The label sizes include the closing line feed, so a lost or doubled one shows up here.
  EXPECT_EQ(kRegistrationLabel.size(), 22u);
  EXPECT_EQ(kSignatureLabel.size(), 22u);
  EXPECT_EQ(kDerivationLabel.size(), 25u);
}

TEST(StrictJsonTest, DuplicatesAndDeepNestingAreRefused) {
  // Field names must be unique within one object, also a nested one; the next line shows that
  // sibling objects may repeat them. Nesting is accepted to 128 levels and refused at 129.
  EXPECT_EQ(ReadStrictJson(R"({"a":1,"b":{"c":1,"c":2}})").error(), "duplicate field `c`");
  EXPECT_TRUE(ReadStrictJson(R"([{"c":1},{"c":2}])"));
  EXPECT_TRUE(ReadStrictJson(std::string(128, '[') + std::string(128, ']')));
  EXPECT_FALSE(ReadStrictJson(std::string(129, '[') + std::string(129, ']')));
  EXPECT_FALSE(ReadStrictJson("[1] x"));
  auto doc = ReadStrictJson(R"({"a":[1,{"b":null}],"c":"d"})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->dump(), R"({"a":[1,{"b":null}],"c":"d"})");
  EXPECT_EQ(Member(*doc, "x").error(), "missing field `x`");
}

TEST(PairedPhonesTest, OnlyAWellFormedListIsRead) {
  const std::string good =
      R"([{"identity":"i1","name":"A","platform":"ios","paired_at":10,"last_seen":12},
          {"identity":"i2","name":"B","platform":"android","paired_at":11}])";
  auto phones = ReadPhones(good);
  ASSERT_EQ(phones.size(), 2u);
  EXPECT_EQ(phones[0].last_seen, 12u);
  EXPECT_EQ(phones[1].last_seen, std::nullopt);
  // One bad entry empties the whole list, as the last case shows with a good record before the
  // stray 3. The others include a document that is not an array, a repeated field, a missing
  // platform, negative and fractional times, text for a time and a second document after the
  // first.
  for (const char* bad : {
           "plain text",
           "[{}]",
           R"({"phones":[]})",
           R"([{"identity":"i","name":"A","platform":"p","paired_at":1,"name":"B"}])",
           R"([{"identity":"i","name":"A","paired_at":1}])",
           R"([{"identity":"i","name":"A","platform":"p","paired_at":-1}])",
           R"([{"identity":"i","name":"A","platform":"p","paired_at":1.5}])",
           R"([{"identity":"i","name":"A","platform":"p","paired_at":1,"last_seen":"now"}])",
           R"([{"identity":"i","name":"A","platform":"p","paired_at":1}] [])",
           R"([{"identity":"i","name":"A","platform":"p","paired_at":1}, 3])",
       }) {
    EXPECT_TRUE(ReadPhones(bad).empty()) << bad;
  }
}

TEST(PairedPhonesTest, TheFileIsWrittenIndentedWithoutConnected) {
  kuv::testing::TempDir dir("kuv-phones-");
  // No file has been written yet, and that reads as an empty list.
  EXPECT_TRUE(LoadPairedPhones(dir.Path()).empty());
  ASSERT_TRUE(SavePairedPhones(dir.Path(), {}));
  EXPECT_EQ(Slurp(fs::path(dir.Path()) / "remote-phones.json"), "[]");
  // This record is connected, yet the saved text below has no such field and it loads as not
  // connected. Calling PhoneRecordJson directly does show the field.
  PhoneRecord one{"id1", "Ana", "ios", 100, std::nullopt, true};
  PhoneRecord two{"id2", "Bo", "android", 200, 300, false};
  ASSERT_TRUE(SavePairedPhones(dir.Path(), {one, two}));
  EXPECT_EQ(Slurp(fs::path(dir.Path()) / "remote-phones.json"),
            "[\n  {\n    \"identity\": \"id1\",\n    \"name\": \"Ana\",\n    \"platform\": \"ios\",\n"
            "    \"paired_at\": 100,\n    \"last_seen\": null\n  },\n  {\n    \"identity\": \"id2\",\n"
            "    \"name\": \"Bo\",\n    \"platform\": \"android\",\n    \"paired_at\": 200,\n"
            "    \"last_seen\": 300\n  }\n]");
  auto back = LoadPairedPhones(dir.Path());
  ASSERT_EQ(back.size(), 2u);
  EXPECT_FALSE(back[0].connected);
  EXPECT_EQ(back[1].last_seen, 300u);
  EXPECT_EQ(PhoneRecordJson(one).dump(),
            R"({"identity":"id1","name":"Ana","platform":"ios","paired_at":100,"last_seen":null,"connected":true})");
}

}  // namespace
}  // namespace kuv::desktop::handshake
