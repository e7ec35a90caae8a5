// The remote-access service as the page's commands see it: the credential
// it forwards phones' requests with, its relay registration, the pending
// pairing and the paired phones of "remote-phones.json", over the remote
// context that the relay task and the phone sessions share; and the page
// commands that reach it, as the window's bridge and the headless host
// both dispatch them.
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
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "handshake/phones.h"
#include "shared/link/signal.h"
#include "shared/remote/context.h"
#include "shared/remote/pairing.h"

namespace kuv::desktop::remote {

// What the service reports to the pages as the "remote" event.
using RemoteStatus = RemoteEvent;

using PairedPhone = handshake::PhoneRecord;

// The members a phone's chat turn gets for a workspace number.
using TurnContext = std::function<nlohmann::json(int64_t)>;

struct RemoteCredential {
  std::string address;
  std::string token;
  nlohmann::json extras = nlohmann::json::object();
};

class RemoteShared {
 public:
  // `phones`: the paired-phones record, "remote-phones.json"; the pairing
  // identity is read from "remote-identity" beside it. `computer_name`:
  // the name phones see, this computer's own when empty; `turn_context`
  // what a phone's chat turn is told of this computer.
  explicit RemoteShared(std::filesystem::path phones, std::string computer_name = {}, TurnContext turn_context = {});
  // Stops the relay task, the phone sessions and the live view, and waits
  // for their loops to end.
  ~RemoteShared();
  RemoteShared(const RemoteShared&) = delete;
  RemoteShared& operator=(const RemoteShared&) = delete;

  // Replaces address and token, and the extras only when given; wakes the
  // service's waiters.
  void SetCredential(std::string address, std::string token, std::optional<nlohmann::json> extras);
  // Empties the token (address and extras stay); wakes the waiters.
  void SignedOut();
  RemoteCredential Credential();
  WakeAll& Changed();

  // Why phones cannot reach this computer: its pairing identity could not
  // be read or made (then Start does nothing); nothing when they can.
  const std::optional<std::string>& Unavailable() const { return unavailable_; }
  bool Registered() const;
  // The record's phones in its order, `connected` set for live ones; a
  // missing or unreadable file, none.
  std::vector<PairedPhone> Phones();
  std::expected<PairingOffer, std::string> PairStart();
  std::expected<void, std::string> PairPin(std::string_view pin);
  void PairCancel();
  std::expected<void, std::string> RemovePhone(std::string_view identity);

  // Starts the relay task and its phone sessions on a loop of their own (a
  // task of the process's executor), once; `on_event` gets every "remote"
  // event from then on.
  void Start(std::function<void(const RemoteStatus&)> on_event);
  // Starts this computer's own live view of the server's live channel, once,
  // on a loop of its own: `on_frame` gets each frame as compact JSON, and
  // while it waits the view reads nothing more.
  void FollowLiveChannel(std::function<void(std::string)> on_frame);
  std::shared_ptr<RemoteContext> Context() { return ctx_; }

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
  std::optional<std::string> unavailable_;
  std::shared_ptr<RemoteContext> ctx_;
  std::atomic<bool> following_{false};
  // An event loop of the service's own, run by a task of the process's
  // executor, stopped and waited for with this object.
  struct Loop;
  std::unique_ptr<Loop> relay_;
  std::unique_ptr<Loop> live_;
};

// The line that says so when phones cannot reach this computer (and the
// notices that follow the server's live channel are off with it).
std::string UnavailableLine(std::string_view why);

// {"registered", "phones"}.
nlohmann::ordered_json RemoteOverviewJson(bool registered, size_t phones);
// {"identity", "name", "platform", "paired_at", "last_seen", "connected"?}.
nlohmann::ordered_json PhoneStatusJson(const PairedPhone& phone);

std::string RemoteStatusJson(const RemoteStatus& status);

inline constexpr std::string_view kGatewayNotStarted = "the gateway has not started yet";

// `remote_credential`, `remote_signed_out`, `remote_status`,
// `remote_pair_start`, `remote_pair_pin`, `remote_pair_cancel`,
// `remote_phones` and `remote_phone_remove`.
bool IsRemoteCommand(std::string_view name);

// Runs the remote command `name` with the page's arguments: its value
// (null for a body that returns nothing) or the refusal, an argument that
// is missing or of the wrong type refused before the body runs. `gateway`:
// the local server's address, none while it has not started.
std::expected<nlohmann::ordered_json, std::string> RunRemoteCommand(RemoteShared& remote, std::string_view name,
                                                                    const nlohmann::json& args,
                                                                    const std::optional<std::string>& gateway);

}  // namespace kuv::desktop::remote
