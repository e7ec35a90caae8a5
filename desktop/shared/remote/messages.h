// The messages this computer sends a phone, as the JSON the phone reads.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kuv::desktop::remote {

struct RemoteMessage {
  enum class Kind { kPin, kPaired, kRefused, kReady, kReply, kOpened, kEvent, kBytes, kDone, kFailed, kPush };
  Kind kind = Kind::kReady;
  uint64_t id = 0;
  uint16_t status = 0;
  // pin, reason, data of bytes, run of opened, content_type of done.
  std::optional<std::string> text;
  // body of reply, data of event, message of push.
  std::optional<nlohmann::json> value;

  static RemoteMessage Pin(std::string pin) { return {Kind::kPin, 0, 0, std::move(pin), std::nullopt}; }
  static RemoteMessage Refused(std::string reason) { return {Kind::kRefused, 0, 0, std::move(reason), std::nullopt}; }
  static RemoteMessage Paired() { return {Kind::kPaired, 0, 0, std::nullopt, std::nullopt}; }
  static RemoteMessage Ready() { return {Kind::kReady, 0, 0, std::nullopt, std::nullopt}; }
};

// Compact, "t" first and the fields in their fixed order; objects inside
// JSON values with their keys sorted. Text that is not UTF-8 is refused.
std::expected<std::string, std::string> EncodeRemoteMessage(const RemoteMessage& m);

}  // namespace kuv::desktop::remote
