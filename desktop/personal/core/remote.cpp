#include "personal/core/remote.h"

#include "personal/core/places.h"

namespace kuv::personal {

RemoteShared::RemoteShared(std::filesystem::path phones) : phones_(std::move(phones)) {}

void RemoteShared::SetCredential(std::string address, std::string token, std::optional<nlohmann::json> extras) {
  {
    std::lock_guard lock(credential_mu_);
    credential_.address = std::move(address);
    credential_.token = std::move(token);
    if (extras && extras->is_object()) credential_.extras = std::move(*extras);
  }
  changed_.Fire();
}

void RemoteShared::SignedOut() {
  {
    std::lock_guard lock(credential_mu_);
    credential_.token.clear();
  }
  changed_.Fire();
}

RemoteCredential RemoteShared::Credential() {
  std::lock_guard lock(credential_mu_);
  return credential_;
}

std::vector<nlohmann::json> RemoteShared::ReadRecordLocked() {
  auto text = ReadText(phones_);
  if (!text) return {};
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_object() && doc.contains("phones")) doc = doc["phones"];
  if (!doc.is_array()) return {};
  std::vector<nlohmann::json> out;
  for (auto& entry : doc) {
    if (entry.is_object()) out.push_back(std::move(entry));
  }
  return out;
}

std::vector<PairedPhone> RemoteShared::Phones() {
  std::lock_guard lock(record_mu_);
  std::vector<PairedPhone> out;
  for (const auto& entry : ReadRecordLocked()) {
    auto text = [&](const char* key) {
      auto it = entry.find(key);
      return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    PairedPhone phone{text("identity"), text("name"), text("platform")};
    if (auto it = entry.find("paired_at"); it != entry.end() && it->is_number_integer()) {
      phone.paired_at = it->get<int64_t>();
    }
    if (auto it = entry.find("last_seen"); it != entry.end() && it->is_number_integer()) {
      phone.last_seen = it->get<int64_t>();
    }
    out.push_back(std::move(phone));
  }
  return out;
}

std::expected<PairingOffer, std::string> RemoteShared::PairStart() {
  // Offers are made only while registered with the relay, which this
  // build never is.
  return std::unexpected(std::string(kRelayDown));
}

std::expected<void, std::string> RemoteShared::PairPin(std::string_view) {
  // No relay connection, so no handshake ever reaches the waiting state.
  return std::unexpected(std::string(kNoPhoneWaiting));
}

void RemoteShared::PairCancel() {}

std::expected<void, std::string> RemoteShared::RemovePhone(std::string_view identity) {
  std::lock_guard lock(record_mu_);
  auto entries = ReadRecordLocked();
  auto gone = std::erase_if(entries, [&](const nlohmann::json& e) {
    auto it = e.find("identity");
    return it != e.end() && it->is_string() && it->get<std::string>() == identity;
  });
  if (gone == 0) return std::unexpected(std::string(kPhoneNotPaired));
  auto written = WriteFileAtomically(phones_, nlohmann::json(entries).dump());
  if (!written) return std::unexpected(written.error());
  return {};
}

nlohmann::ordered_json RemoteOverviewJson(bool registered, size_t phones) {
  return {{"registered", registered}, {"phones", phones}};
}

nlohmann::ordered_json PhoneStatusJson(const PairedPhone& phone) {
  nlohmann::ordered_json out = {{"identity", phone.identity},
                                {"name", phone.name},
                                {"platform", phone.platform},
                                {"paired_at", phone.paired_at},
                                {"last_seen", phone.last_seen ? nlohmann::ordered_json(*phone.last_seen) : nullptr}};
  if (phone.connected) out["connected"] = true;
  return out;
}

std::string RemoteStatusJson(const RemoteStatus& status) {
  using Kind = RemoteStatus::Kind;
  nlohmann::ordered_json out;
  switch (status.kind) {
    case Kind::kRegistered: out = {{"kind", "registered"}, {"up", status.up}}; break;
    case Kind::kNeedsToken: out = {{"kind", "needs_token"}}; break;
    case Kind::kWaiting: out = {{"kind", "waiting"}, {"phone", status.text}}; break;
    case Kind::kPaired: out = {{"kind", "paired"}, {"phone", status.text}}; break;
    case Kind::kFailed: out = {{"kind", "failed"}, {"reason", status.text}}; break;
    case Kind::kPhones: out = {{"kind", "phones"}}; break;
  }
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kuv::personal
