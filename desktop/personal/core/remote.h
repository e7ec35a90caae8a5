// The remote-access service as the page's commands see it: the credential
// it forwards phones' requests with, its relay registration, the pending
// pairing and the paired phones of "remote-phones.json". This build has no
// relay connection, so the service is never registered and no phone ever
// waits for a code; the credential, the record and the status texts are
// kept as the pages expect them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/link/signal.h"

namespace kuv::personal {

inline constexpr std::string_view kRelayDown =
    "This computer is not connected to the relay right now. Check the internet connection and try again.";
inline constexpr std::string_view kNoPhoneWaiting = "No phone is waiting for a code.";
inline constexpr std::string_view kPhoneNotPaired = "That phone is not paired with this computer.";

struct PairedPhone {
  std::string identity;
  std::string name;
  std::string platform;
  int64_t paired_at = 0;
  std::optional<int64_t> last_seen;
  bool connected = false;
};

struct PairingOffer {
  std::string code;
  std::string svg;
  int64_t seconds = 150;
};

struct RemoteCredential {
  std::string address;
  std::string token;
  nlohmann::json extras = nlohmann::json::object();
};

class RemoteShared {
 public:
  // `phones`: the paired-phones record, "remote-phones.json".
  explicit RemoteShared(std::filesystem::path phones);

  // Replaces address and token, and the extras only when given; wakes the
  // service's waiters.
  void SetCredential(std::string address, std::string token, std::optional<nlohmann::json> extras);
  // Empties the token (address and extras stay); wakes the waiters.
  void SignedOut();
  RemoteCredential Credential();
  desktop::WakeAll& Changed() { return changed_; }

  bool Registered() const { return false; }
  // The record's phones in its order; a missing or unreadable file, none.
  std::vector<PairedPhone> Phones();
  std::expected<PairingOffer, std::string> PairStart();
  std::expected<void, std::string> PairPin(std::string_view pin);
  void PairCancel();
  std::expected<void, std::string> RemovePhone(std::string_view identity);

 private:
  std::vector<nlohmann::json> ReadRecordLocked();

  const std::filesystem::path phones_;
  std::mutex credential_mu_;
  RemoteCredential credential_;
  std::mutex record_mu_;
  desktop::WakeAll changed_;
};

// {"registered", "phones"}.
nlohmann::ordered_json RemoteOverviewJson(bool registered, size_t phones);
// {"identity", "name", "platform", "paired_at", "last_seen", "connected"?}.
nlohmann::ordered_json PhoneStatusJson(const PairedPhone& phone);

// What the service reports to the pages as the "remote" event.
struct RemoteStatus {
  enum class Kind { kRegistered, kNeedsToken, kWaiting, kPaired, kFailed, kPhones };
  Kind kind = Kind::kPhones;
  bool up = false;
  // The phone for waiting and paired, the reason for failed.
  std::string text;
};
std::string RemoteStatusJson(const RemoteStatus& status);

}  // namespace kuv::personal
