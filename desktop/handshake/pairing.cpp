/*
 * Turns one 32-byte secret into this computer's signing and key-agreement keys, and keeps that
 * secret in a file written to survive a crash. ReadOrCreateIdentity reads the stored secret, or
 * draws one with RandomBytes and stores it through WriteFileAtomically, then hands it to
 * DeriveNoiseKeypair. The resulting PairingIdentity feeds the signing functions, which put a label
 * before the data they sign. The key, signature and Base64 functions run InitSodium first, because
 * the library must be initialised before use.
 */
#include "handshake/pairing.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

namespace kuv::desktop::handshake {

namespace {

const uint8_t* PairingBytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The static local makes the initialisation run once even when threads arrive together.
// sodium_init returns 1 when the library is already running, so only a negative result is fatal.
void InitSodium() {
  [[maybe_unused]] static const bool ready = [] {
    if (sodium_init() < 0) {
      fmt::print(stderr, "libsodium could not start\n");
      std::abort();
    }
    return true;
  }();
}

std::string SystemWords(int err) { return std::generic_category().message(err); }

}  // namespace

std::string FormatPairingError(const PairingError& e) {
  using Kind = PairingError::Kind;
  switch (e.kind) {
    case Kind::kVersion:
      return fmt::format("the other side speaks version {} of the pairing protocol, and this one speaks 1", e.version);
    case Kind::kProtocol: return fmt::format("a message that does not follow the protocol: {}", e.detail);
    case Kind::kCrypto: return "the encryption refused the message";
    case Kind::kBadSignature: return "an identity that did not sign the key it presented";
    case Kind::kWrongComputer: return "this is not the computer that was scanned or paired";
    case Kind::kTooLarge: return "a message larger than one sealed message can carry";
    case Kind::kRandomness: return fmt::format("the system's randomness failed: {}", e.detail);
    case Kind::kNotACode: return "not a pairing code";
  }
  return "a pairing failure";
}

// The secret serves twice: as the Ed25519 seed and, hashed after a label, as the X25519 secret.
// Changing the label or the order of the hash input would give a stored secret a different static
// key, which earlier signatures no longer cover.
PairingIdentity DeriveNoiseKeypair(const Key& secret) {
  InitSodium();
  PairingIdentity id;
  id.secret = secret;
  crypto_sign_seed_keypair(id.identity.data(), id.signing.data(), secret.data());
  crypto_hash_sha256_state h;
  crypto_hash_sha256_init(&h);
  crypto_hash_sha256_update(&h, PairingBytes(kDerivationLabel), kDerivationLabel.size());
  crypto_hash_sha256_update(&h, secret.data(), secret.size());
  crypto_hash_sha256_final(&h, id.static_secret.data());
  crypto_scalarmult_base(id.static_public.data(), id.static_secret.data());
  return id;
}

namespace {

// The label goes in front of the signed bytes, so a signature made for one purpose does not verify
// for another. For a static key the message is 22 label bytes plus 32 key bytes, 54 in all, and
// VerifyStaticKey must rebuild it byte for byte.
Signature SignLabelled(const PairingIdentity& id, std::string_view label, std::string_view rest) {
  InitSodium();
  std::string message;
  message.reserve(label.size() + rest.size());
  message.append(label).append(rest);
  Signature sig{};
  if (crypto_sign_detached(sig.data(), nullptr, PairingBytes(message), message.size(), id.signing.data()) != 0) {
    fmt::print(stderr, "signature operation failed\n");
    std::abort();
  }
  return sig;
}

}  // namespace

Signature SignStaticKey(const PairingIdentity& id) {
  return SignLabelled(id, kSignatureLabel,
                      std::string_view(reinterpret_cast<const char*>(id.static_public.data()), 32));
}

Signature SignRegistration(const PairingIdentity& id, std::string_view nonce) {
  return SignLabelled(id, kRegistrationLabel, nonce);
}

bool VerifyStaticKey(const Key& identity, const Key& static_key, const Signature& sig) {
  InitSodium();
  std::string message(kSignatureLabel);
  message.append(reinterpret_cast<const char*>(static_key.data()), static_key.size());
  return crypto_sign_verify_detached(sig.data(), PairingBytes(message), message.size(), identity.data()) == 0;
}

std::string RegistrationId(const Key& identity) {
  InitSodium();
  std::array<uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), identity.data(), identity.size());
  return EncodeB64(digest);
}

std::string EncodeB64(std::string_view bytes) {
  InitSodium();
  constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // The length macro counts the closing NUL: 32 bytes need 43 characters, so the buffer gets 44
  // and the resize drops the NUL.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), PairingBytes(bytes), bytes.size(), kVariant);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::expected<std::string, std::string> DecodeB64(std::string_view text) {
  InitSodium();
  std::string out(text.size() * 3 / 4 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first character outside the alphabet and may
  // still return 0, so the stop must be compared with the end of the text. The null ignore list
  // means that not even white space is skipped.
  if (sodium_base642bin(reinterpret_cast<uint8_t*>(out.data()), out.size(), text.data(), text.size(), nullptr, &len,
                        &end, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != text.data() + text.size()) {
    return std::unexpected(std::string("not URL-safe Base64 without padding"));
  }
  out.resize(len);
  return out;
}

Paired<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PairingError{PairingError::Kind::kRandomness, SystemWords(errno), 0});
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

namespace {

std::expected<void, std::string> SyncFolder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SystemWords(errno));
  int r = 0;
  do {
    r = ::fsync(fd);
  } while (r != 0 && errno == EINTR);
  int err = errno;
  ::close(fd);
  if (r != 0) return std::unexpected(SystemWords(err));
  return {};
}

std::expected<void, std::string> MakeFolders(const std::filesystem::path& folder) {
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return {};
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    if (auto up = MakeFolders(folder.parent_path()); !up) return up;
  }
  // EEXIST is accepted because another process may make the folder between the check and this
  // call.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(SystemWords(errno));
  return {};
}

}  // namespace

// Until the rename succeeds, a failure leaves the old file at `path` as it was. An error from the
// folder flush comes later, when `path` already names the new bytes.
std::expected<void, std::string> WriteFileAtomically(const std::filesystem::path& path, std::string_view bytes) {
  if (!path.has_filename() || !path.has_parent_path()) return std::unexpected(std::string("a file with no directory"));
  const auto folder = path.parent_path();
  if (auto made = MakeFolders(folder); !made) return made;
  auto partial = path;
  // The extension is replaced, not appended: remote-phones.json goes through
  // remote-phones.partial, so files that differ only in extension share one partial name. Staying
  // in the same folder lets the rename replace the file in one step.
  partial.replace_extension("partial");
  int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(SystemWords(errno));
  auto fail = [&](int err) {
    ::close(fd);
    return std::unexpected(SystemWords(err));
  };
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<size_t>(w);
  }
  // The contents must reach the disk before the rename, or a crash could leave the final name on
  // an incomplete file.
  int r = 0;
  do {
    r = ::fsync(fd);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return fail(errno);
  if (::rename(partial.c_str(), path.c_str()) != 0) return fail(errno);
  ::close(fd);
  // The rename itself is only durable once the folder is.
  return SyncFolder(folder);
}

std::expected<PairingIdentity, std::string> ReadOrCreateIdentity(const std::filesystem::path& state) {
  const auto file = state / "remote-identity";
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  // Only a missing file leads to a new identity; other open errors are reported, so that an
  // existing identity is not replaced.
  if (fd < 0 && errno == ENOENT) {
    auto fresh = RandomBytes(32);
    if (!fresh) return std::unexpected(FormatPairingError(fresh.error()));
    // The secret is stored before it is used, so a failed write does not hand out an identity that
    // the next run could not load.
    if (auto written = WriteFileAtomically(file, EncodeB64(*fresh)); !written) return std::unexpected(written.error());
    Key secret{};
    std::memcpy(secret.data(), fresh->data(), 32);
    sodium_memzero(fresh->data(), fresh->size());
    return DeriveNoiseKeypair(secret);
  }
  if (fd < 0)
    return std::unexpected(fmt::format("this computer's pairing identity could not be read: {}", SystemWords(errno)));
  std::string text;
  char buf[256];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(fmt::format("this computer's pairing identity could not be read: {}", SystemWords(err)));
    }
    if (r == 0) break;
    text.append(buf, static_cast<size_t>(r));
    // A valid file holds 43 characters plus optional white space, so the cap only bounds memory:
    // at most 4096 + 256 bytes are held.
    if (text.size() > 4096) break;
  }
  ::close(fd);
  auto isspace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::string_view trimmed = text;
  while (!trimmed.empty() && isspace(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && isspace(trimmed.back())) trimmed.remove_suffix(1);
  auto secret = DecodeB64Exact<32>(trimmed);
  // `trimmed` points into `text`, so the wipe has to follow the decoding; `secret` is a separate
  // copy.
  sodium_memzero(text.data(), text.size());
  if (!secret) return std::unexpected(std::string("this computer's pairing identity is damaged"));
  return DeriveNoiseKeypair(*secret);
}

}  // namespace kuv::desktop::handshake
