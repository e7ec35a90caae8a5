// The computer's side of the pairing handshake (it always answers; the
// phone opens) and the sealed parts every later message travels in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "handshake/noise.h"
#include "handshake/pairing.h"

namespace kuv::desktop::handshake {

inline constexpr std::string_view kPrologue = "kuv-pair v1";
inline constexpr uint8_t kProtocolVersion = 1;
inline constexpr size_t kPartData = 65518;
inline constexpr size_t kPartPlaintext = kPartData + 1;
inline constexpr size_t kSealedMin = 16;
inline constexpr size_t kSealedMax = 65535;
inline constexpr size_t kMessageMax = 33554432;
inline constexpr uint64_t kRekeyInterval = 10000;

// {"v","identity","sig","name"}, compact, in that order.
std::string WriteComputerPayload(uint8_t version, std::string_view identity, std::string_view sig,
                                 std::string_view name);
Paired<Key> DecodePairingToken(std::string_view token);
// Not empty and at most `most` characters (Unicode scalar values).
Paired<std::string> CheckTextField(std::string_view text, size_t most, std::string_view naming);
// Characters of valid UTF-8 text.
size_t CountScalars(std::string_view utf8);

struct SessionKeys {
  CipherState send;
  CipherState receive;
  std::string buffer;
  uint64_t sent = 0;
  uint64_t opened = 0;
  uint64_t rekey_interval = kRekeyInterval;
  // Where each part is opened, kept from part to part.
  std::string scratch;
};

// What a finished handshake knows of the phone.
struct PhoneHello {
  Key identity{};
  std::string name;
  std::string platform;
  std::optional<Key> token;
  std::optional<std::string> push;
  SessionKeys keys;
};

// The three steps of the computer's side, each fed the phone's message.
class Responder {
 public:
  // `name`: this computer's name for phones.
  Responder(const PairingIdentity& id, std::string name, std::optional<Key> ephemeral = std::nullopt);
  // The opening (version byte and Noise message 1) → the reply to send.
  Paired<std::string> Opening(std::string_view opening);
  // The third message → the phone, checked.
  Paired<PhoneHello> Third(std::string_view third);

 private:
  const PairingIdentity& id_;
  std::string name_;
  HandshakeState noise_;
};

// The sealed parts of one message, in sending order.
Paired<std::vector<std::string>> SealMessage(SessionKeys& keys, std::string_view message);
Paired<std::string> SealPart(SessionKeys& keys, std::string_view plaintext);
// A whole message, nothing yet, or the failure.
Paired<std::optional<std::string>> OpenPart(SessionKeys& keys, std::string_view part);

}  // namespace kuv::desktop::handshake
