// The remote-access service as the page's commands see it: the credential
// it forwards phones' requests with, its relay registration, the pending
// pairing and the paired phones of "remote-phones.json", over the remote
// context that the relay task and the phone sessions share.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "handshake/phones.h"
#include "shared/link/signal.h"
#include "shared/remote/context.h"
#include "shared/remote/pairing.h"

namespace kuv::personal {

using desktop::remote::kNoPhoneWaiting;
using desktop::remote::kPhoneNotPaired;
using desktop::remote::kRelayDown;

// What the service reports to the pages as the "remote" event.
using RemoteStatus = desktop::remote::RemoteEvent;

using PairedPhone = desktop::handshake::PhoneRecord;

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

// The folder chosen on this computer for a workspace, when there is one.
using FolderLookup = std::function<std::optional<std::filesystem::path>(int64_t workspace)>;

// What a phone's chat turn is told of this computer, as the window's own
// turns are: its device id, the workspace's folder, the time zone and the
// machine profile.
nlohmann::json PhoneTurnContext(const std::filesystem::path& state, const FolderLookup& folder, int64_t workspace);

class RemoteShared {
 public:
  // `phones`: the paired-phones record, "remote-phones.json"; the pairing
  // identity is read from "remote-identity" beside it, the device id from
  // "device.json". `folder` gives a phone's turns their workspace's folder.
  explicit RemoteShared(std::filesystem::path phones, FolderLookup folder = {});

  // Replaces address and token, and the extras only when given; wakes the
  // service's waiters.
  void SetCredential(std::string address, std::string token, std::optional<nlohmann::json> extras);
  // Empties the token (address and extras stay); wakes the waiters.
  void SignedOut();
  RemoteCredential Credential();
  desktop::WakeAll& Changed();

  bool Registered() const;
  // The record's phones in its order, `connected` set for live ones; a
  // missing or unreadable file, none.
  std::vector<PairedPhone> Phones();
  std::expected<PairingOffer, std::string> PairStart();
  std::expected<void, std::string> PairPin(std::string_view pin);
  void PairCancel();
  std::expected<void, std::string> RemovePhone(std::string_view identity);

  // Starts the relay task and its phone sessions on a thread of their own,
  // once; `on_event` gets every "remote" event from then on.
  void Start(std::function<void(const RemoteStatus&)> on_event);
  // Starts this computer's own live view of the server's live channel, once,
  // on a thread of its own: `on_frame` gets each frame as compact JSON, and
  // while it waits the view reads nothing more.
  void FollowLiveChannel(std::function<void(std::string)> on_frame);
  std::shared_ptr<desktop::remote::RemoteContext> Context() { return ctx_; }

 private:
  // Shared with the service's tasks, which may outlive this object.
  struct Sink {
    std::mutex mu;
    std::function<void(const RemoteStatus&)> deliver;
    void operator()(const RemoteStatus& e) {
      std::function<void(const RemoteStatus&)> copy;
      {
        std::lock_guard lock(mu);
        copy = deliver;
      }
      if (copy) copy(e);
    }
  };
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<desktop::remote::RemoteContext> ctx_;
  std::atomic<bool> following_{false};
};

// {"registered", "phones"}.
nlohmann::ordered_json RemoteOverviewJson(bool registered, size_t phones);
// {"identity", "name", "platform", "paired_at", "last_seen", "connected"?}.
nlohmann::ordered_json PhoneStatusJson(const PairedPhone& phone);

std::string RemoteStatusJson(const RemoteStatus& status);

}  // namespace kuv::personal
