// The paired phones, kept in "remote-phones.json" of the state folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kuv::desktop::handshake {

inline constexpr std::string_view kPhonesFile = "remote-phones.json";

struct PhoneRecord {
  std::string identity;
  std::string name;
  std::string platform;
  uint64_t paired_at = 0;
  std::optional<uint64_t> last_seen;
  // Only listings for the window set it; the file never carries it.
  bool connected = false;
};

// {"identity","name","platform","paired_at","last_seen","connected"?}.
nlohmann::ordered_json PhoneRecordJson(const PhoneRecord& phone);
// The records of the file's text; anything but a well-formed array of
// records (a member missing, of the wrong type or given twice) is none.
std::vector<PhoneRecord> ReadPhones(std::string_view text);
std::string WritePhones(const std::vector<PhoneRecord>& phones);

// A missing or unreadable file gives an empty list.
std::vector<PhoneRecord> LoadPairedPhones(const std::filesystem::path& state);
std::expected<void, std::string> SavePairedPhones(const std::filesystem::path& state,
                                                  const std::vector<PhoneRecord>& phones);

}  // namespace kuv::desktop::handshake
