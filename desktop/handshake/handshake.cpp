/*
 * Answers a pairing handshake that a phone opens, checks who the phone says it is, then seals and
 * opens the messages of the session that follows. A Responder takes the opening and then the third
 * message, in that order, because its Noise state counts steps and refuses one out of turn.
 * Success in the third step yields a PhoneHello whose SessionKeys come from splitting that state.
 * Sealing and opening change those keys: nonces, part counters and the half-assembled message live
 * there, so parts have to be opened in the order they were sealed.
 */
#include "handshake/handshake.h"

#include <cstring>

#include <nlohmann/json.hpp>

#include "handshake/strictjson.h"

namespace kuv::desktop::handshake {

std::string WriteComputerPayload(uint8_t version, std::string_view identity, std::string_view sig,
                                 std::string_view name) {
  nlohmann::ordered_json out = {{"v", version}, {"identity", identity}, {"sig", sig}, {"name", name}};
  // The strict handler throws when a field is not valid UTF-8. Opening catches that and turns it
  // into a protocol error.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

Paired<Key> DecodePairingToken(std::string_view token) {
  auto key = DecodeB64Exact<32>(token);
  if (!key) return std::unexpected(PairingError::Protocol("the pairing token"));
  return *key;
}

size_t CountScalars(std::string_view utf8) {
  size_t n = 0;
  for (char c : utf8) {
    // UTF-8 continuation bytes look like 10xxxxxx and are skipped, so only the first byte of a
    // character counts: "é" is C3 A9, where C3 counts and A9 does not, giving 1.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

Paired<std::string> CheckTextField(std::string_view text, size_t most, std::string_view naming) {
  if (text.empty() || CountScalars(text) > most) return std::unexpected(PairingError::Protocol(std::string(naming)));
  return std::string(text);
}

// `id` is held by reference and read again in Opening, so it must outlive the Responder. The
// `false` makes this side the one that answers.
Responder::Responder(const PairingIdentity& id, std::string name, std::optional<Key> ephemeral)
    : id_(id), name_(std::move(name)), noise_(false, kPrologue, id.static_secret, ephemeral) {}

Paired<std::string> Responder::Opening(std::string_view opening) {
  if (opening.empty()) return std::unexpected(PairingError::Protocol("an empty opening"));
  // The version travels outside the Noise message, so another version is reported as such before
  // its bytes are parsed under this version's rules.
  auto version = static_cast<uint8_t>(opening.front());
  if (version != kProtocolVersion) return std::unexpected(PairingError::Version(version));
  auto payload = noise_.ReadMessage(opening.substr(1));
  if (!payload) return std::unexpected(payload.error());
  // No key exists yet in message 1, so a payload would arrive unencrypted. An accepted opening is
  // therefore exactly 33 bytes: the version and a 32-byte ephemeral key.
  if (!payload->empty()) return std::unexpected(PairingError::Protocol("an opening that carries a payload"));
  if (name_.empty() || CountScalars(name_) > 100) {
    return std::unexpected(PairingError::Protocol("this computer's name"));
  }
  std::string intro;
  try {
    // The signature covers the static key this handshake uses, which lets the phone tie that key
    // to the identity beside it.
    intro = WriteComputerPayload(kProtocolVersion, EncodeB64(id_.identity), EncodeB64(SignStaticKey(id_)), name_);
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(PairingError::Protocol("the desktop's introduction"));
  }
  return noise_.WriteMessage(intro);
}

namespace {

// A well-formed introduction: the members' types, nothing checked further.
bool WellFormed(const nlohmann::json& doc) {
  if (!doc.is_object()) return false;
  for (const char* key : {"v", "identity", "sig", "platform", "name"}) {
    if (!doc.contains(key)) return false;
  }
  const auto& v = doc["v"];
  // A negative or fractional version is not an unsigned number and fails here. 256 fails too,
  // while 0 or 2 passes and is reported by Third as a version mismatch.
  if (!v.is_number_unsigned() || v.get<uint64_t>() > 255) return false;
  for (const char* key : {"identity", "sig", "platform", "name"}) {
    if (!doc[key].is_string()) return false;
  }
  for (const char* key : {"token", "push"}) {
    // The optional members may be missing or null; Third treats both as not given.
    if (auto it = doc.find(key); it != doc.end() && !it->is_string() && !it->is_null()) return false;
  }
  return true;
}

}  // namespace

Paired<PhoneHello> Responder::Third(std::string_view third) {
  auto payload = noise_.ReadMessage(third);
  if (!payload) return std::unexpected(payload.error());
  auto doc = ReadStrictJson(*payload);
  if (!doc || !WellFormed(*doc)) return std::unexpected(PairingError::Protocol("the phone's introduction"));
  auto v = (*doc)["v"].get<uint64_t>();
  // WellFormed has bounded `v` to 255, so the cast to int loses nothing.
  if (v != kProtocolVersion) return std::unexpected(PairingError::Version(static_cast<int>(v)));
  PhoneHello hello;
  auto identity = DecodeB64Exact<32>((*doc)["identity"].get<std::string>());
  if (!identity) return std::unexpected(PairingError::Protocol("the phone's identity"));
  hello.identity = *identity;
  auto sig = DecodeB64Exact<64>((*doc)["sig"].get<std::string>());
  if (!sig) return std::unexpected(PairingError::Protocol("the phone's signature"));
  const auto& remote = noise_.RemoteStatic();
  if (!remote) return std::unexpected(PairingError::Protocol("no phone key in the handshake"));
  // The Noise exchange proves that the phone holds the static key; this signature proves that the
  // identity vouches for it. Without the check, a phone could present an identity that is not its
  // own.
  if (!VerifyStaticKey(hello.identity, *remote, *sig)) {
    return std::unexpected(PairingError{PairingError::Kind::kBadSignature, {}, 0});
  }
  if (auto it = doc->find("token"); it != doc->end() && it->is_string()) {
    auto token = DecodePairingToken(it->get<std::string>());
    if (!token) return std::unexpected(token.error());
    hello.token = *token;
  }
  auto platform = CheckTextField((*doc)["platform"].get<std::string>(), 32, "the phone's platform");
  if (!platform) return std::unexpected(platform.error());
  auto name = CheckTextField((*doc)["name"].get<std::string>(), 100, "the phone's name");
  if (!name) return std::unexpected(name.error());
  hello.platform = std::move(*platform);
  hello.name = std::move(*name);
  if (auto it = doc->find("push"); it != doc->end() && it->is_string()) hello.push = it->get<std::string>();
  // Split works only once the third message has been read. It gives the sending cipher first for
  // whichever side calls it.
  auto ciphers = noise_.Split();
  if (!ciphers) return std::unexpected(ciphers.error());
  hello.keys.send = ciphers->first;
  hello.keys.receive = ciphers->second;
  return hello;
}

namespace {

// A part of `n` plaintext bytes, `fill` writing them.
template <typename Fill>
Paired<std::string> Seal(SessionKeys& keys, size_t n, Fill fill) {
  std::string out;
  bool sealed = false;
  // Plaintext is written straight into the result and encrypted where it lies, with room for the
  // tag behind it. The callback has to return a length, so success leaves through `sealed`.
  out.resize_and_overwrite(n + kAeadTag, [&](char* buf, size_t) {
    fill(buf);
    sealed = keys.send.EncryptInPlace(reinterpret_cast<uint8_t*>(buf), n);
    return n + kAeadTag;
  });
  if (!sealed) return std::unexpected(PairingError::Crypto());
  // Counts sealed parts only. With the default interval, part 10000 still uses the old key and
  // part 10001 the new one; OpenPart counts the same way, which keeps both ends in step.
  if (++keys.sent % keys.rekey_interval == 0) keys.send.Rekey();
  return out;
}

}  // namespace

// Adds no flag byte: the caller's first byte is what OpenPart will read as the flag.
Paired<std::string> SealPart(SessionKeys& keys, std::string_view plaintext) {
  if (plaintext.size() > kPartPlaintext) return std::unexpected(PairingError::TooLarge());
  return Seal(keys, plaintext.size(), [&](char* buf) { std::memcpy(buf, plaintext.data(), plaintext.size()); });
}

Paired<std::vector<std::string>> SealMessage(SessionKeys& keys, std::string_view message) {
  // Checked before anything is sealed, so a refused message uses up no nonce and no count.
  if (message.size() > kMessageMax) return std::unexpected(PairingError::TooLarge());
  std::vector<std::string> parts;
  parts.reserve(message.size() / kPartData + 1);
  size_t at = 0;
  // The body runs once even for an empty message, which becomes one part holding just the flag.
  // For 65519 bytes the first pass takes 65518 with flag 1 and the second takes 1 with flag 0.
  do {
    const size_t n = std::min(kPartData, message.size() - at);
    const bool more = at + n < message.size();
    auto part = Seal(keys, n + 1, [&](char* buf) {
      buf[0] = more ? '\x01' : '\x00';
      std::memcpy(buf + 1, message.data() + at, n);
    });
    if (!part) return std::unexpected(part.error());
    parts.push_back(std::move(*part));
    at += n;
  } while (at < message.size());
  return parts;
}

Paired<std::optional<std::string>> OpenPart(SessionKeys& keys, std::string_view part) {
  if (part.size() < kSealedMin || part.size() > kSealedMax) {
    return std::unexpected(PairingError::Protocol("a sealed message of an impossible size"));
  }
  // Sized for the largest part whatever this one's length, so later calls reuse the memory.
  // `plain` points into it and lasts until the next part is opened.
  keys.scratch.resize(kSealedMax);
  if (!keys.receive.DecryptInto(part, reinterpret_cast<uint8_t*>(keys.scratch.data()))) {
    return std::unexpected(PairingError::Crypto());
  }
  const std::string_view plain(keys.scratch.data(), part.size() - kAeadTag);
  // Counted as soon as decryption succeeds, before the content is judged, because the sender has
  // counted this part too. Skipping refused parts would make the two ends rekey at different
  // times.
  if (++keys.opened % keys.rekey_interval == 0) keys.receive.Rekey();
  if (plain.empty()) return std::unexpected(PairingError::Protocol("an empty part"));
  // The 1 taken off is the flag byte; the empty check above keeps this from wrapping below zero.
  if (keys.buffer.size() + plain.size() - 1 > kMessageMax) {
    keys.buffer.clear();
    return std::unexpected(PairingError::TooLarge());
  }
  const char flag = plain.front();
  if (flag != 0 && flag != 1) {
    keys.buffer.clear();
    return std::unexpected(PairingError::Protocol("a part that says neither more nor last"));
  }
  // The first part of a longer message reserves room for the largest one:
  // address space only, so the message is not copied as it grows.
  if (flag == 1 && keys.buffer.empty()) keys.buffer.reserve(kMessageMax);
  keys.buffer.append(plain.substr(1));
  if (flag == 1) return std::nullopt;
  std::string whole = std::move(keys.buffer);
  // A moved-from string has unspecified contents, and the next message must start from an empty
  // buffer.
  keys.buffer.clear();
  return whole;
}

}  // namespace kuv::desktop::handshake
