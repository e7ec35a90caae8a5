// This computer's pairing identity and what travels with it: the identity
// secret in "remote-identity", the Ed25519 key built from it and the Noise
// static key derived from it, the signature that binds a static key to an
// identity, the URL-safe Base64 of keys and tokens, the error vocabulary of
// pairing and sealed sessions, and the crash-safe file writer.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kuv::desktop::handshake {

// Fixed labels shared with the relay and the phones; each ends in a line feed.
inline constexpr std::string_view kRegistrationLabel = "kuv-relay-register v1\n";
inline constexpr std::string_view kSignatureLabel = "kuv-pair noise key v1\n";
inline constexpr std::string_view kDerivationLabel = "kuv-pair noise static v1\n";

using Key = std::array<uint8_t, 32>;
using Signature = std::array<uint8_t, 64>;

struct PairingError {
  enum class Kind { kVersion, kProtocol, kCrypto, kBadSignature, kWrongComputer, kTooLarge, kRandomness, kNotACode };
  Kind kind = Kind::kProtocol;
  // kProtocol: what was wrong; kRandomness: the system's words.
  std::string detail;
  // kVersion: the other side's version.
  int version = 0;

  static PairingError Protocol(std::string what) { return {Kind::kProtocol, std::move(what), 0}; }
  static PairingError Version(int v) { return {Kind::kVersion, {}, v}; }
  static PairingError Crypto() { return {Kind::kCrypto, {}, 0}; }
  static PairingError TooLarge() { return {Kind::kTooLarge, {}, 0}; }
};
std::string FormatPairingError(const PairingError& e);

template <typename T>
using Paired = std::expected<T, PairingError>;

struct PairingIdentity {
  Key secret{};
  // Ed25519: libsodium's 64-byte secret key (seed, then public key).
  std::array<uint8_t, 64> signing{};
  Key identity{};
  Key static_secret{};
  Key static_public{};
};

// The same secret always gives the same identity and static key.
PairingIdentity DeriveNoiseKeypair(const Key& secret);
// Over the signature label and the identity's static public key.
Signature SignStaticKey(const PairingIdentity& id);
// Strict: small-order points and non-canonical scalars are refused.
bool VerifyStaticKey(const Key& identity, const Key& static_key, const Signature& sig);
// Over the registration label and the relay's nonce.
Signature SignRegistration(const PairingIdentity& id, std::string_view nonce);
// Base64 of SHA-256 of the identity public key: the relay's name for this
// computer and the pairing address's "id".
std::string RegistrationId(const Key& identity);

// URL-safe Base64 without padding; decoding refuses padding, stray
// characters and unused trailing bits that are not zero.
std::string EncodeB64(std::string_view bytes);
template <size_t N>
std::string EncodeB64(const std::array<uint8_t, N>& bytes) {
  return EncodeB64(std::string_view(reinterpret_cast<const char*>(bytes.data()), N));
}
std::expected<std::string, std::string> DecodeB64(std::string_view text);
// Exactly N bytes, or nothing.
template <size_t N>
std::expected<std::array<uint8_t, N>, std::string> DecodeB64Exact(std::string_view text) {
  auto bytes = DecodeB64(text);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() != N) return std::unexpected(std::string("a value of the wrong length"));
  std::array<uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), reinterpret_cast<char*>(out.data()));
  return out;
}

// Bytes from the system's random source, or the Randomness error.
Paired<std::string> RandomBytes(size_t n);

// Writes `bytes` to a ".partial" sibling (mode 0600), flushes it and its
// folder to stable storage and renames it over `path`. Missing folders are
// made, readable by the owner only. Failures are the system's words.
std::expected<void, std::string> WriteFileAtomically(const std::filesystem::path& path, std::string_view bytes);

// Reads "remote-identity" in `state`, or makes it when missing. A damaged or
// unreadable file is left as it is and reported.
std::expected<PairingIdentity, std::string> ReadOrCreateIdentity(const std::filesystem::path& state);

}  // namespace kuv::desktop::handshake
