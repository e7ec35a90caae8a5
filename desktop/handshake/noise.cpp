/*
 * Carries out the Noise XX handshake and the ciphers it ends in, with X25519 and ChaCha20-Poly1305
 * from libsodium and BLAKE2s from OpenSSL. HandshakeState gathers everything exchanged into the
 * hash `h_` and each Diffie-Hellman result into the chaining key `ck_`, which also yields the
 * current cipher. WriteMessage and ReadMessage take turns under one step counter and must mix the
 * same values in the same order, or the next decryption fails. After three messages Split turns
 * `ck_` into two CipherStates, one per direction.
 */
#include "handshake/noise.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>

namespace kuv::desktop::handshake {

namespace {

// Reserved for Rekey. The encrypting and decrypting methods refuse to run once the counter reaches
// it, so no message shares a nonce with a rekey.
constexpr uint64_t kMaxNonce = UINT64_MAX;

const uint8_t* Bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }
std::string_view View(const Key& k) { return {reinterpret_cast<const char*>(k.data()), k.size()}; }

void NonceBytes(uint64_t n, uint8_t out[12]) {
  std::memset(out, 0, 12);
  // Four zero bytes come first, then the counter in little-endian order: 258 puts 2 in byte 4 and
  // 1 in byte 5.
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<uint8_t>(n >> (8 * i));
}

Key Blake2s(std::string_view a, std::string_view b = {}) {
  Key out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int len = 0;
  EVP_DigestInit_ex(ctx, EVP_blake2s256(), nullptr);
  EVP_DigestUpdate(ctx, a.data(), a.size());
  // Feeding the two pieces in turn hashes their concatenation without building it.
  if (!b.empty()) EVP_DigestUpdate(ctx, b.data(), b.size());
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  return out;
}

Key Hmac(const Key& key, std::string_view data) {
  // Fetched once and kept for the life of the process, because a fetch is a lookup by name that
  // each HMAC would otherwise repeat.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // A writable array because the parameter constructor takes a non-const pointer. The length of 0
  // passed with it means the text is measured up to its terminator.
  char digest[] = "BLAKE2S-256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  Key out{};
  size_t len = 0;
  EVP_MAC_init(ctx, key.data(), key.size(), params);
  EVP_MAC_update(ctx, Bytes(data), data.size());
  EVP_MAC_final(ctx, out.data(), &len, out.size());
  EVP_MAC_CTX_free(ctx);
  return out;
}

// HKDF with two outputs, as the framework defines it.
std::pair<Key, Key> Hkdf(const Key& ck, std::string_view ikm) {
  // The input is first condensed under the chaining key. The first output is the HMAC of the byte
  // 1, the second that of the first output followed by the byte 2.
  Key temp = Hmac(ck, ikm);
  Key one = Hmac(temp, "\x01");
  std::string second(View(one));
  second.push_back('\x02');
  Key two = Hmac(temp, second);
  sodium_memzero(temp.data(), temp.size());
  return {one, two};
}

}  // namespace

// `buf` needs room for n + 16 bytes, since the tag is written behind the text. Without a key this
// fails, where EncryptWithAd passes the text through.
bool CipherState::EncryptInPlace(uint8_t* buf, size_t n) {
  if (!has_key_ || nonce_ == kMaxNonce) return false;
  uint8_t npub[12];
  NonceBytes(nonce_, npub);
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(buf, &len, buf, n, nullptr, 0, nullptr, npub, key_.data());
  ++nonce_;
  return true;
}

// `out` must hold the ciphertext's size less 16 bytes. The nonce moves only on success, so a
// rejected part leaves the cipher ready for the genuine one.
bool CipherState::DecryptInto(std::string_view ciphertext, uint8_t* out) {
  if (!has_key_ || nonce_ == kMaxNonce || ciphertext.size() < kAeadTag) return false;
  uint8_t npub[12];
  NonceBytes(nonce_, npub);
  unsigned long long len = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out, &len, nullptr, Bytes(ciphertext), ciphertext.size(), nullptr, 0,
                                                npub, key_.data()) != 0) {
    return false;
  }
  ++nonce_;
  return true;
}

Paired<std::string> CipherState::EncryptWithAd(std::string_view ad, std::string_view plaintext) {
  // Before the first MixKey there is no key, and Noise sends such fields in clear. This is how the
  // payload of message 1 travels.
  if (!has_key_) return std::string(plaintext);
  if (nonce_ == kMaxNonce) return std::unexpected(PairingError::Crypto());
  std::string out(plaintext.size() + kAeadTag, '\0');
  uint8_t npub[12];
  NonceBytes(nonce_, npub);
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(reinterpret_cast<uint8_t*>(out.data()), &len, Bytes(plaintext),
                                            plaintext.size(), Bytes(ad), ad.size(), nullptr, npub, key_.data());
  ++nonce_;
  return out;
}

Paired<std::string> CipherState::DecryptWithAd(std::string_view ad, std::string_view ciphertext) {
  // Mirrors EncryptWithAd: with no key yet, the bytes are already the plaintext.
  if (!has_key_) return std::string(ciphertext);
  if (nonce_ == kMaxNonce || ciphertext.size() < kAeadTag) return std::unexpected(PairingError::Crypto());
  std::string out(ciphertext.size() - kAeadTag, '\0');
  uint8_t npub[12];
  NonceBytes(nonce_, npub);
  unsigned long long len = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(reinterpret_cast<uint8_t*>(out.data()), &len, nullptr,
                                                Bytes(ciphertext), ciphertext.size(), Bytes(ad), ad.size(), npub,
                                                key_.data()) != 0) {
    return std::unexpected(PairingError::Crypto());
  }
  ++nonce_;
  return out;
}

// The new key is the first 32 bytes of encrypting 32 zeros under the reserved nonce; the 16 bytes
// of tag behind them are dropped. `nonce_` is left alone, so numbering runs on across the change
// and both ends must rekey after the same part.
void CipherState::Rekey() {
  uint8_t npub[12];
  NonceBytes(kMaxNonce, npub);
  uint8_t zeros[32] = {};
  uint8_t out[48];
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out, &len, zeros, sizeof zeros, nullptr, 0, nullptr, npub, key_.data());
  std::memcpy(key_.data(), out, 32);
  sodium_memzero(out, sizeof out);
}

HandshakeState::HandshakeState(bool initiator, std::string_view prologue, const Key& static_secret,
                               std::optional<Key> ephemeral)
    : initiator_(initiator), s_(static_secret) {
  // Has to come before the other libsodium calls here. It returns 1 when already initialised, so
  // only a negative value is a failure.
  if (sodium_init() < 0) std::abort();
  // The name is longer than the hash, so it is hashed.
  h_ = Blake2s(kProtocolName);
  ck_ = h_;
  // Both sides must give the same prologue: it is not sent, and a difference shows as the first
  // failed decryption.
  MixHash(prologue);
  crypto_scalarmult_base(s_pub_.data(), s_.data());
  // A given ephemeral makes the key exchange repeatable; otherwise each handshake draws a fresh
  // one.
  if (ephemeral) {
    e_ = *ephemeral;
  } else {
    randombytes_buf(e_.data(), e_.size());
  }
  crypto_scalarmult_base(e_pub_.data(), e_.data());
}

// Chains the old hash with the new data, so the value depends on everything mixed so far and on
// its order.
void HandshakeState::MixHash(std::string_view data) { h_ = Blake2s(View(h_), data); }

void HandshakeState::MixKey(const Key& ikm) {
  // The old chaining key goes into the new one, so a later key depends on all the Diffie-Hellman
  // results before it.
  auto [ck, k] = Hkdf(ck_, View(ikm));
  ck_ = ck;
  cipher_ = CipherState(k);
}

Paired<std::string> HandshakeState::EncryptAndHash(std::string_view plaintext) {
  auto ct = cipher_.EncryptWithAd(View(h_), plaintext);
  // The ciphertext is mixed in, not the plaintext, because those are the bytes both sides have
  // seen. `h_` serves as associated data first and changes afterwards; DecryptAndHash keeps the
  // same order.
  if (ct) MixHash(*ct);
  return ct;
}

Paired<std::string> HandshakeState::DecryptAndHash(std::string_view ciphertext) {
  auto pt = cipher_.DecryptWithAd(View(h_), ciphertext);
  if (pt) MixHash(ciphertext);
  return pt;
}

Paired<Key> HandshakeState::Dh(const Key& secret, const Key& pub) const {
  Key out{};
  // libsodium refuses a point whose result is all zeros (small order).
  if (crypto_scalarmult(out.data(), secret.data(), pub.data()) != 0) return std::unexpected(PairingError::Crypto());
  return out;
}

Paired<std::string> HandshakeState::WriteMessage(std::string_view payload) {
  // The initiator writes steps 0 and 2, the other side step 1. At step 3 the handshake is over and
  // neither may write. A failure further down can leave `h_` and `ck_` already changed while
  // `step_` stays, so a failed handshake has to be started anew.
  const bool mine = initiator_ ? (step_ == 0 || step_ == 2) : step_ == 1;
  if (!mine || step_ > 2) return std::unexpected(PairingError::Crypto());
  std::string out;
  auto mix_dh = [&](const Key& secret, const std::optional<Key>& pub) -> bool {
    if (!pub) return false;
    auto shared = Dh(secret, *pub);
    if (!shared) return false;
    MixKey(*shared);
    sodium_memzero(shared->data(), shared->size());
    return true;
  };
  if (step_ == 0) {
    out.append(View(e_pub_));
    MixHash(View(e_pub_));
  } else if (step_ == 1) {
    out.append(View(e_pub_));
    MixHash(View(e_pub_));
    // This first shared secret creates the first key, so the static key that follows goes out
    // encrypted, as 48 bytes instead of 32.
    if (!mix_dh(e_, re_)) return std::unexpected(PairingError::Crypto());
    auto s = EncryptAndHash(View(s_pub_));
    if (!s) return s;
    out.append(*s);
    // Now the static key takes part, so the payload can be read only by the holder of the remote
    // ephemeral secret, and its tag shows that the writer holds this static key.
    if (!mix_dh(s_, re_)) return std::unexpected(PairingError::Crypto());
  } else {
    auto s = EncryptAndHash(View(s_pub_));
    if (!s) return s;
    out.append(*s);
    if (!mix_dh(s_, re_)) return std::unexpected(PairingError::Crypto());
  }
  auto body = EncryptAndHash(payload);
  if (!body) return body;
  out.append(*body);
  // Measured on the finished message, which for step 1 is 96 bytes plus the payload: 32 for the
  // ephemeral key, 48 for the static key and 16 for the payload's tag.
  if (out.size() > kNoiseMaxMessage) return std::unexpected(PairingError::Crypto());
  ++step_;
  return out;
}

Paired<std::string> HandshakeState::ReadMessage(std::string_view message) {
  const bool theirs = initiator_ ? step_ == 1 : (step_ == 0 || step_ == 2);
  if (!theirs || step_ > 2 || message.size() > kNoiseMaxMessage) return std::unexpected(PairingError::Crypto());
  // Cuts keys off the front of `message`, so whatever is left once the keys are read is the
  // payload.
  auto take_key = [&](size_t n) -> std::optional<std::string_view> {
    if (message.size() < n) return std::nullopt;
    auto head = message.substr(0, n);
    message.remove_prefix(n);
    return head;
  };
  auto mix_dh = [&](const Key& secret, const std::optional<Key>& pub) -> bool {
    if (!pub) return false;
    auto shared = Dh(secret, *pub);
    if (!shared) return false;
    MixKey(*shared);
    return true;
  };
  auto read_e = [&]() -> bool {
    auto e = take_key(32);
    if (!e) return false;
    Key k{};
    std::memcpy(k.data(), e->data(), 32);
    re_ = k;
    MixHash(*e);
    return true;
  };
  auto read_s = [&]() -> bool {
    // An encrypted key carries a 16-byte tag, hence 48 instead of 32.
    auto s = take_key(cipher_.HasKey() ? 48 : 32);
    if (!s) return false;
    auto plain = DecryptAndHash(*s);
    if (!plain) return false;
    Key k{};
    std::memcpy(k.data(), plain->data(), 32);
    rs_ = k;
    return true;
  };
  bool ok = true;
  if (step_ == 0) {
    ok = read_e();
  } else if (step_ == 1) {
    // Follows WriteMessage's order exactly, and && stops at the first failure. The writer combined
    // its static secret with our ephemeral key; `e_` with `rs_` gives the same shared secret from
    // this side.
    ok = read_e() && mix_dh(e_, re_) && read_s() && mix_dh(e_, rs_);
  } else {
    ok = read_s() && mix_dh(e_, rs_);
  }
  if (!ok) return std::unexpected(PairingError::Crypto());
  // Also needed for an empty payload: once a key exists, its tag must verify, which confirms that
  // both sides hold the same hash and keys.
  auto payload = DecryptAndHash(message);
  if (!payload) return payload;
  ++step_;
  return payload;
}

Paired<std::pair<CipherState, CipherState>> HandshakeState::Split() const {
  if (step_ != 3) return std::unexpected(PairingError::Crypto());
  auto [k1, k2] = Hkdf(ck_, {});
  CipherState c1(k1);
  CipherState c2(k2);
  // The first key serves the initiator's sending direction. The other side gets the pair swapped,
  // so for both callers `first` sends and `second` receives.
  if (initiator_) return std::pair{c1, c2};
  return std::pair{c2, c1};
}

}  // namespace kuv::desktop::handshake
