/*
 * Converts the paired phone list between PhoneRecord values and JSON text, and loads and saves it
 * in the state folder. Loading goes through the strict reader and then field checks; saving goes
 * through WritePhones and the atomic file writer, so a reader finds the old list or the new one.
 */
#include "handshake/phones.h"

#include <fstream>
#include <sstream>

#include "handshake/pairing.h"
#include "handshake/strictjson.h"

namespace kuv::desktop::handshake {

nlohmann::ordered_json PhoneRecordJson(const PhoneRecord& phone) {
  nlohmann::ordered_json out = {{"identity", phone.identity},
                                {"name", phone.name},
                                {"platform", phone.platform},
                                {"paired_at", phone.paired_at},
                                {"last_seen", phone.last_seen ? nlohmann::ordered_json(*phone.last_seen) : nullptr}};
  if (phone.connected) out["connected"] = true;
  return out;
}

// All or nothing: one malformed entry drops the whole list. Malformed text and an empty array give
// the same empty result.
std::vector<PhoneRecord> ReadPhones(std::string_view text) {
  auto doc = ReadStrictJson(text);
  if (!doc || !doc->is_array()) return {};
  std::vector<PhoneRecord> out;
  for (const auto& entry : *doc) {
    if (!entry.is_object()) return {};
    PhoneRecord phone;
    for (auto [key, field] : {std::pair{"identity", &phone.identity}, std::pair{"name", &phone.name},
                              std::pair{"platform", &phone.platform}}) {
      auto it = entry.find(key);
      if (it == entry.end() || !it->is_string()) return {};
      *field = it->get<std::string>();
    }
    auto paired = entry.find("paired_at");
    // The unsigned test refuses -1 and 1.5 alike, so the conversion to uint64_t cannot wrap or
    // round.
    if (paired == entry.end() || !paired->is_number_unsigned()) return {};
    phone.paired_at = paired->get<uint64_t>();
    if (auto seen = entry.find("last_seen"); seen != entry.end() && !seen->is_null()) {
      if (!seen->is_number_unsigned()) return {};
      phone.last_seen = seen->get<uint64_t>();
    }
    out.push_back(std::move(phone));
  }
  return out;
}

std::string WritePhones(const std::vector<PhoneRecord>& phones) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // Each phone is copied so that clearing `connected`, which is not stored, leaves the caller's
  // list alone.
  for (auto phone : phones) {
    phone.connected = false;
    list.push_back(PhoneRecordJson(phone));
  }
  // Non-ASCII names stay as UTF-8, and invalid bytes become U+FFFD where the default handler would
  // throw.
  return list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<PhoneRecord> LoadPairedPhones(const std::filesystem::path& state) {
  std::ifstream in(state / kPhonesFile, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return {};
  return ReadPhones(text.str());
}

std::expected<void, std::string> SavePairedPhones(const std::filesystem::path& state,
                                                  const std::vector<PhoneRecord>& phones) {
  return WriteFileAtomically(state / kPhonesFile, WritePhones(phones));
}

}  // namespace kuv::desktop::handshake
