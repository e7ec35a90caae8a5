// This computer's pairing identity: a 32-byte secret in "remote-identity"
// (URL-safe Base64 without padding, 0600), from which its key pair for
// paired phones is derived. The secret never leaves the program.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kuv::personal {

struct PairingKeys {
  std::array<uint8_t, 32> secret{};
  std::array<uint8_t, 32> public_key{};
};

std::string EncodeBase64Url(const uint8_t* data, size_t size);
std::optional<std::string> DecodeBase64Url(std::string_view text);

// Reads the file, or creates it when it does not exist. A damaged file is
// left as it is.
std::expected<PairingKeys, std::string> LoadPairingIdentity(const std::filesystem::path& data);

// The computer name for the remote-access service: trimmed, "KUV Personal"
// when empty, cut to 100 characters.
std::string RemoteComputerName(std::string_view name);

}  // namespace kuv::personal
