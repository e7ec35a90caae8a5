// The Noise protocol framework's XX pattern over X25519, ChaCha20-Poly1305
// and BLAKE2s, with the cipher states the transport keeps afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "handshake/pairing.h"

namespace kuv::desktop::handshake {

inline constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_BLAKE2s";
inline constexpr size_t kNoiseMaxMessage = 65535;
inline constexpr size_t kAeadTag = 16;

class CipherState {
 public:
  CipherState() = default;
  explicit CipherState(const Key& k) : key_(k), has_key_(true) {}
  bool HasKey() const { return has_key_; }
  uint64_t Nonce() const { return nonce_; }
  void SetNonce(uint64_t n) { nonce_ = n; }

  // Without a key both pass the bytes through.
  Paired<std::string> EncryptWithAd(std::string_view ad, std::string_view plaintext);
  Paired<std::string> DecryptWithAd(std::string_view ad, std::string_view ciphertext);
  // The key becomes the first 32 bytes of the encryption of 32 zero bytes
  // at the last nonce; the nonce stays.
  void Rekey();

  // In place: the first `n` bytes of `buf` are replaced by their
  // encryption and followed by the 16-byte tag.
  bool EncryptInPlace(uint8_t* buf, size_t n);
  // Into `out` (ciphertext size - 16 bytes), for callers that keep their buffers.
  bool DecryptInto(std::string_view ciphertext, uint8_t* out);

 private:
  Key key_{};
  bool has_key_ = false;
  uint64_t nonce_ = 0;
};

class HandshakeState {
 public:
  // `prologue` is mixed in before any message; `ephemeral` fixes the
  // ephemeral secret (tests); otherwise it is drawn at random.
  HandshakeState(bool initiator, std::string_view prologue, const Key& static_secret,
                 std::optional<Key> ephemeral = std::nullopt);

  // The next message of the pattern with `payload`, or the payload of the
  // next message read.
  Paired<std::string> WriteMessage(std::string_view payload);
  Paired<std::string> ReadMessage(std::string_view message);

  bool Finished() const { return step_ == 3; }
  const std::optional<Key>& RemoteStatic() const { return rs_; }
  const Key& HandshakeHash() const { return h_; }
  // After the third message: the sending and the receiving cipher.
  Paired<std::pair<CipherState, CipherState>> Split() const;

 private:
  void MixHash(std::string_view data);
  void MixKey(const Key& ikm);
  Paired<std::string> EncryptAndHash(std::string_view plaintext);
  Paired<std::string> DecryptAndHash(std::string_view ciphertext);
  Paired<Key> Dh(const Key& secret, const Key& pub) const;

  bool initiator_;
  int step_ = 0;
  Key h_{};
  Key ck_{};
  CipherState cipher_;
  Key s_{};
  Key s_pub_{};
  Key e_{};
  Key e_pub_{};
  std::optional<Key> re_;
  std::optional<Key> rs_;
};

}  // namespace kuv::desktop::handshake
