/*
 * Tests passphrase sealing from the outside in. Round trips and damaged values go through the two
 * public functions, while fixed salts and nonces go through the detail functions so that exact
 * bytes can be compared. The cipher and the key derivation are also checked separately, against a
 * published vector and against the argon2 program, so a mismatch in the known answer can be traced
 * to one of them. The last test runs an outside program and is skipped or failed when that program
 * is absent.
 */
#include "crypto/passphrase.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/text.h"
#include "crypto/aead.h"

namespace kuv::crypto {
namespace {

std::string Hex(std::string_view h) {
  // A bad digit is recorded as a failure of the calling test, but the helper still returns what it
  // has.
  std::string out;
  EXPECT_TRUE(base::HexDecode(h, out)) << h;
  return out;
}

TEST(Passphrase, SealsAndOpens) {
  auto a = SealWithPassphrase("pass phrase", "bundle bytes");
  auto b = SealWithPassphrase("pass phrase", "bundle bytes");
  ASSERT_TRUE(a.has_value() && b.has_value());
  // 45 bytes of header and tag, plus the 12 characters of the plaintext.
  EXPECT_EQ(a->size(), 45u + 12);
  EXPECT_EQ((*a)[0], 1);
  // The same passphrase and plaintext must still give a fresh salt and nonce on a second call. The
  // offsets are those of the value's layout: salt at 1 to 16, nonce at 17 to 28.
  EXPECT_NE(a->substr(1, 16), b->substr(1, 16)) << "salt";
  EXPECT_NE(a->substr(17, 12), b->substr(17, 12)) << "nonce";
  EXPECT_EQ(OpenWithPassphrase("pass phrase", *a).value_or("?"), "bundle bytes");
  EXPECT_EQ(OpenWithPassphrase("pass phrase", *b).value_or("?"), "bundle bytes");

  // An empty plaintext is valid and gives the shortest value that passes the length check on
  // opening.
  auto empty = SealWithPassphrase("p", "");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size(), 45u);
  auto opened = OpenWithPassphrase("p", *empty);
  // Checked apart from the text, so that a failure cannot be mistaken for an empty plaintext.
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, "");

  auto refused = SealWithPassphrase("", "x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "crypto: a passphrase is required");
}

TEST(Passphrase, EveryFailureToOpenIsTheSameError) {
  auto sealed = SealWithPassphrase("pass phrase", "bundle bytes");
  ASSERT_TRUE(sealed.has_value());
  const std::string& v = *sealed;
  // Returns a copy of the good value with one byte replaced. The cases below flip the lowest bit
  // with ^ 1, so the new byte is sure to differ from the old.
  auto with = [&](size_t i, char c) {
    std::string bad = v;
    bad[i] = c;
    return bad;
  };
  // The good value has 57 bytes, which places the damage: byte 5 is in the salt, 20 in the nonce,
  // 30 in the ciphertext and the last in the tag. The cuts to 44, 17 and 0 bytes fall under the
  // 45-byte minimum and are refused before a key is derived; the cut by one byte leaves 56 and
  // fails in the cipher.
  struct Case {
    const char* name;
    std::string passphrase, value;
  } cases[] = {
      {"trailing space", "pass phrase ", v},
      {"empty passphrase", "", v},
      {"version 2", "pass phrase", with(0, 2)},
      {"salt", "pass phrase", with(5, v[5] ^ 1)},
      {"nonce", "pass phrase", with(20, v[20] ^ 1)},
      {"ciphertext", "pass phrase", with(30, v[30] ^ 1)},
      {"tag", "pass phrase", with(v.size() - 1, v.back() ^ 1)},
      {"cut by one byte", "pass phrase", v.substr(0, v.size() - 1)},
      {"44 bytes", "pass phrase", v.substr(0, 44)},
      {"header only", "pass phrase", v.substr(0, 17)},
      {"nothing", "pass phrase", ""},
  };
  for (const auto& c : cases) {
    auto r = OpenWithPassphrase(c.passphrase, c.value);
    ASSERT_FALSE(r.has_value()) << c.name;
    // Both the error's identity and its text are compared, since callers may test for the sentinel
    // and people read the message.
    EXPECT_TRUE(base::Is(r.error(), ErrWrongPassphrase)) << c.name;
    EXPECT_EQ(r.error().Message(), "crypto: the passphrase does not open this") << c.name;
  }
}

// Bundles open on other servers, so the exact bytes matter. The expected
// value was computed outside this code base: the key with the reference
// argon2 program, the ciphertext with libsodium's AES-256-GCM (and checked
// again with Python's cryptography package).
TEST(Passphrase, KnownAnswer) {
  std::string salt = "0123456789abcdef";
  std::string nonce = Hex("a0a1a2a3a4a5a6a7a8a9aaab");
  auto sealed = detail::SealWithPassphraseUsing("correct horse battery staple", "kuv export bundle\n", salt, nonce);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().Message();
  // The first three pieces are version, salt and nonce, 1 + 16 + 12 bytes. The last is 34 bytes:
  // 18 of ciphertext, as long as the plaintext, and the 16-byte tag.
  EXPECT_EQ(base::HexEncode(*sealed),
            "01"
            "30313233343536373839616263646566"
            "a0a1a2a3a4a5a6a7a8a9aaab"
            "bfd69c3d3ac829d54cb9d47620fb38c9d29037d9d2a36d8fb30f4ea459cb26cadbc6");
  EXPECT_EQ(OpenWithPassphrase("correct horse battery staple", *sealed).value_or("?"), "kuv export bundle\n");
}

// GCM with additional data, against the published AES-256 test case 16 of
// the GCM specification.
TEST(Passphrase, GcmMatchesThePublishedVector) {
  std::string key = Hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  std::string iv = Hex("cafebabefacedbaddecaf888");
  std::string aad = Hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  std::string plain =
      Hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
          "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
  // The first two rows are the 60 bytes of ciphertext, the third is the 16-byte tag that GcmSeal
  // appends.
  std::string want =
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
      "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
      "76fc6ece0f4e1768cddf8853bb2d551b";
  // Calls the cipher directly, because passphrase sealing fixes the additional data to one byte
  // and could not take the vector's.
  auto sealed = detail::GcmSeal(key, iv, plain, aad);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(base::HexEncode(*sealed), want);
  EXPECT_EQ(detail::GcmOpen(key, iv, *sealed, aad).value_or("?"), plain);
  // Key, nonce and sealed bytes are unchanged, so the refusal can come only from the additional
  // data.
  auto other_aad = detail::GcmOpen(key, iv, *sealed, "x");
  ASSERT_FALSE(other_aad.has_value());
  EXPECT_EQ(other_aad.error().Message(), "authentication failed");
}

std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return "";
  for (const std::string& dir : base::Split(path, ":")) {
    // An empty entry in PATH stands for the current directory.
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// The raw Argon2id output of the reference command-line program, which
// reads the passphrase from standard input.
std::string ReferenceArgon2(const std::string& program, const std::string& passphrase, const std::string& salt) {
  // The process id in the name keeps test processes that run side by side from sharing the file.
  auto file = std::filesystem::temp_directory_path() / fmt::format("kuv-argon2-{}", getpid());
  // The temporary stream closes at the end of this statement, so the bytes are on file before the
  // command reads them. No newline is added, as it would count as part of the passphrase.
  std::ofstream(file, std::ios::binary) << passphrase;
  // The program takes memory as a power of two: -m 16 is 2^16 = 65536 KiB, the same 64 MiB as
  // kMemoryKiB.
  std::string cmd = fmt::format("{} {} -id -t 3 -m 16 -p 4 -l 32 -r < {}", program, salt, file.string());
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  std::filesystem::remove(file);
  // The program ends its hex digits with a newline, which would spoil the comparison.
  return std::string(base::TrimSpace(out));
}

TEST(Passphrase, KeyMatchesTheReferenceArgon2Program) {
  std::string program = FindOnPath("argon2");
  if (program.empty()) {
    // Under CI a missing program fails the test, so the comparison cannot drop out unnoticed.
    if (std::getenv("CI") != nullptr) FAIL() << "the argon2 program is not on PATH under CI";
    GTEST_SKIP() << "the argon2 program (Debian package argon2) is not on PATH";
  }
  const std::string salt = "saltysaltysalty!";
  // Bytes exactly as typed: a trailing space and non-ASCII letters count.
  for (std::string passphrase : {"correct horse battery staple", "p\xc3\xa4sswort ", "x"}) {
    auto key = detail::PassphraseKey(passphrase, salt);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(base::HexEncode(*key), ReferenceArgon2(program, passphrase, salt)) << passphrase;
  }
}

}  // namespace
}  // namespace kuv::crypto
