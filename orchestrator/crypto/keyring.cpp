/*
 * Builds a ring of named keys, and seals and opens secrets with it. ParseKeyring turns text into a
 * map and hands it to NewKeyring, which checks ids and keys before it fills a ring. Seal encrypts
 * the secret under a random data key, wraps that key under the primary one and writes header and
 * parts in a row. Open walks the same offsets back and picks the wrapping key by the id in the
 * header. The state is const and shared between copies, so sealing and opening take no lock.
 */
#include "crypto/keyring.h"

#include <cctype>
#include <optional>

#include "base/text.h"
#include "crypto/aead.h"
#include "crypto/random.h"

namespace kuv::crypto {

const base::Error ErrNoPrimaryKey = base::Error::Sentinel("crypto: no primary key configured");
const base::Error ErrMalformed = base::Error::Sentinel("crypto: malformed sealed value");
const base::Error ErrUnknownKeyID = base::Error::Sentinel("crypto: sealed with an unknown key id");
const base::Error ErrUnsupportedVersion = base::Error::Sentinel("crypto: unsupported seal version");

namespace {

// Written as the first byte of each sealed value; Open refuses any other number, so values already
// stored depend on it.
constexpr unsigned char kVersion = 1;
constexpr size_t kMaxKeyIDLength = 255;
// Wrap nonce, wrapped data key with its tag, payload nonce.
constexpr size_t kEnvelopeSize = detail::kNonceSize + detail::kKeySize + detail::kTagSize + detail::kNonceSize;

// Seals `plaintext` under `key` with a fresh nonce.
base::Result<std::string> EncryptWith(std::string_view key, std::string_view plaintext, std::string& nonce) {
  // GCM breaks down when a nonce repeats under one key, and the primary key wraps many data keys,
  // so each call draws a new one.
  auto fresh = RandomBytes(detail::kNonceSize);
  if (!fresh) return base::Fail(base::Wrap("generate nonce", fresh.error()));
  // Handed back through the reference because the sealed value must carry it for Open.
  nonce = std::move(*fresh);
  return detail::GcmSeal(key, nonce, plaintext);
}

// The header's key id, or nothing when the header does not parse.
std::optional<std::string_view> HeaderKeyID(std::string_view sealed) {
  // Three bytes are the least a header takes: version, length and one byte of id. The check also
  // keeps size() - 2 below from wrapping round.
  if (sealed.size() < 3 || static_cast<unsigned char>(sealed[0]) != kVersion) return std::nullopt;
  size_t n = static_cast<unsigned char>(sealed[1]);
  if (n == 0 || n > sealed.size() - 2) return std::nullopt;
  return sealed.substr(2, n);
}

// The hex decoder's reason for refusing `hex`: the first byte that is not a
// hex digit, else the odd length.
std::string HexReason(std::string_view hex) {
  // The decoder's result only says that it failed, so the text is scanned again for the reason.
  // The unsigned type matters: std::isxdigit is undefined for negative values.
  for (unsigned char c : hex) {
    if (std::isxdigit(c)) continue;
    // Printable ASCII is shown as a character too, as in U+0067 'g'; other bytes give their number
    // only.
    if (c >= 0x20 && c < 0x7F) return fmt::format("invalid byte: U+{:04X} '{}'", c, char(c));
    return fmt::format("invalid byte: U+{:04X}", c);
  }
  return "odd length hex string";
}

}  // namespace

Keyring::State::~State() {
  // Runs once the last copy of the ring has let go of the shared state.
  for (auto& [id, key] : keys) detail::Wipe(key);
}

base::Result<Keyring> ParseKeyring(std::string_view key_list, std::string_view primary_id) {
  KeyMap keys;
  for (const std::string& raw : base::Split(key_list, ",")) {
    std::string_view piece = base::TrimSpace(raw);
    if (piece.empty()) continue;
    // The first colon divides the entry: "a:b:61" has the id "a" and the digits "b:61", which fail
    // at the second colon.
    size_t colon = piece.find(':');
    if (colon == std::string_view::npos) {
      return base::Fail(base::Error("crypto: key spec entries must look like id:hexkey"));
    }
    std::string_view id = piece.substr(0, colon);
    std::string_view hex = base::TrimSpace(piece.substr(colon + 1));
    std::string key;
    if (!base::HexDecode(hex, key)) {
      return base::Fail(
          base::Errorf("crypto: key {} is not valid hex: {}", base::Quote(id), base::Error(HexReason(hex))));
    }
    // Assigning through [] lets a later entry win; emplace would keep the first.
    keys[std::string(base::TrimSpace(id))] = std::move(key);
  }
  return NewKeyring(std::string(primary_id), std::move(keys));
}

base::Result<Keyring> NewKeyring(std::string primary_id, KeyMap keys) {
  if (primary_id.empty() || keys.empty()) return base::Fail(ErrNoPrimaryKey);
  for (const auto& [id, key] : keys) {
    if (id.empty()) return base::Fail(base::Error("crypto: empty key id"));
    // These two characters divide a key list, so an id holding one could not be written there.
    if (id.find_first_of(":,") != std::string::npos) {
      return base::Fail(base::Errorf("crypto: key id {} must not contain ':' or ','", base::Quote(id)));
    }
    // The id's length is written into every value in one byte; a longer id
    // could never be written faithfully, so it is refused here.
    if (id.size() > kMaxKeyIDLength) {
      return base::Fail(base::Errorf("crypto: key id {} is longer than {} bytes", base::Quote(id), kMaxKeyIDLength));
    }
    if (key.size() != detail::kKeySize) {
      return base::Fail(
          base::Errorf("crypto: key {} must be {} bytes, got {}", base::Quote(id), detail::kKeySize, key.size()));
    }
  }
  // Caught when the ring is built; otherwise the first Seal would be what fails.
  if (!keys.contains(primary_id)) {
    return base::Fail(base::Errorf("crypto: primary key id {} is not in the keyring", base::Quote(primary_id)));
  }
  auto state = std::make_shared<Keyring::State>();
  state->primary_id = std::move(primary_id);
  state->keys = std::move(keys);
  return Keyring(std::move(state));
}

base::Result<std::string> Keyring::Seal(std::string_view secret) const {
  auto primary = state_->keys.find(state_->primary_id);
  if (primary == state_->keys.end()) return base::Fail(ErrNoPrimaryKey);

  auto data_key = RandomBytes(detail::kKeySize);
  if (!data_key) return base::Fail(base::Wrap("crypto: generate data key", data_key.error()));

  std::string wrap_nonce;
  auto wrapped = EncryptWith(primary->second, *data_key, wrap_nonce);
  if (!wrapped) {
    // The plain data key is wiped on this early way out as well.
    detail::Wipe(*data_key);
    return base::Fail(base::Wrap("crypto: wrap data key", wrapped.error()));
  }
  std::string payload_nonce;
  auto payload = EncryptWith(*data_key, secret, payload_nonce);
  // Wiped right after its last use and before the result is looked at, so success and failure are
  // both covered.
  detail::Wipe(*data_key);
  if (!payload) return base::Fail(base::Wrap("crypto: encrypt secret", payload.error()));

  const std::string& id = state_->primary_id;
  std::string out;
  // For the id "k1" and a 7-byte secret this is 2 + 2 + 72 + 23 = 99 bytes; the 23 include the
  // payload's tag.
  out.reserve(2 + id.size() + kEnvelopeSize + payload->size());
  out += static_cast<char>(kVersion);
  // NewKeyring holds ids to 255 bytes, so the cast loses nothing.
  out += static_cast<char>(id.size());
  out += id;
  out += wrap_nonce;
  out += *wrapped;
  out += payload_nonce;
  out += *payload;
  return out;
}

base::Result<std::string> Keyring::Open(std::string_view sealed) const {
  // The order of the checks decides the error: a two-byte value with version 2 is malformed, while
  // a longer one is an unsupported version.
  if (sealed.size() < 3) return base::Fail(ErrMalformed);
  if (static_cast<unsigned char>(sealed[0]) != kVersion) return base::Fail(ErrUnsupportedVersion);
  size_t n = static_cast<unsigned char>(sealed[1]);
  if (n == 0 || n > sealed.size() - 2) return base::Fail(ErrMalformed);
  auto key = state_->keys.find(std::string(sealed.substr(2, n)));
  if (key == state_->keys.end()) return base::Fail(ErrUnknownKeyID);
  std::string_view rest = sealed.substr(2 + n);
  // Keeps the substr calls below within the value. A payload shorter than its tag passes here and
  // is left to GcmOpen to refuse.
  if (rest.size() < kEnvelopeSize) return base::Fail(ErrMalformed);

  std::string_view wrap_nonce = rest.substr(0, detail::kNonceSize);
  std::string_view wrapped = rest.substr(detail::kNonceSize, detail::kKeySize + detail::kTagSize);
  std::string_view payload_nonce =
      rest.substr(detail::kNonceSize + detail::kKeySize + detail::kTagSize, detail::kNonceSize);
  std::string_view payload = rest.substr(kEnvelopeSize);

  auto data_key = detail::GcmOpen(key->second, wrap_nonce, wrapped);
  if (!data_key) return base::Fail(base::Wrap("crypto: unwrap data key", data_key.error()));
  auto secret = detail::GcmOpen(*data_key, payload_nonce, payload);
  detail::Wipe(*data_key);
  if (!secret) return base::Fail(base::Wrap("crypto: decrypt secret", secret.error()));
  return secret;
}

bool Keyring::NeedsRewrap(std::string_view sealed) const {
  auto id = HeaderKeyID(sealed);
  // Only names are compared: an id missing from the ring also answers true, although Open fails on
  // such a value.
  return id && *id != state_->primary_id;
}

}  // namespace kuv::crypto
