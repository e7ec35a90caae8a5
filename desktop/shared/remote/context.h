// What every task of the remote-access service and the window's remote
// commands share: this computer's name and pairing identity, the relay's
// address, the access to the local server, the event hook to the window,
// the pairing slot and the tables that tie live phone sessions together.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "handshake/pairing.h"
#include "shared/link/signal.h"

namespace kuv::desktop::remote {

using handshake::Key;

// What the service tells the window, as the page event "remote".
struct RemoteEvent {
  enum class Kind { kRegistered, kNeedsToken, kWaiting, kPaired, kFailed, kPhones };
  Kind kind = Kind::kPhones;
  bool up = false;
  // The phone for waiting and paired, the reason for failed.
  std::string text;
};
std::string RemoteEventJson(const RemoteEvent& event);

// Connecting to the local server; its answers themselves take as long as
// they take.
inline constexpr std::chrono::seconds kGatewayConnect{10};

struct Credential {
  std::string address;
  std::string token;
  std::optional<nlohmann::json> extras;
};

// Access to the local server on behalf of phones.
struct GatewayAccess {
  // Asks the window for a fresh access token.
  std::function<void()> ask_for_token;
  // The members a phone's chat turn gets for a workspace number.
  std::function<nlohmann::json(int64_t)> turn_context;

  // Replaces address and token, and the extras only when given; wakes waiters.
  void SetCredential(std::string address, std::string token, std::optional<nlohmann::json> extras);
  // Empties the token; wakes waiters.
  void SignedOut();
  Credential Read();
  WakeAll& TokenChanged() { return token_changed_; }

 private:
  std::mutex mu_;
  Credential credential_;
  WakeAll token_changed_;
};

// The one answer a waiting pairing gets: true when the typed code matched.
class Verdict {
 public:
  // Nothing yet; a value; or closed without one (the outer optional set,
  // the inner empty).
  std::optional<std::optional<bool>> Peek();
  void Send(bool matched);
  void Close();
  WakeAll& Changed() { return changed_; }

 private:
  std::mutex mu_;
  std::optional<bool> value_;
  bool closed_ = false;
  WakeAll changed_;
};

// The sending end: dropping it closes the verdict.
class VerdictSender {
 public:
  explicit VerdictSender(std::shared_ptr<Verdict> v) : v_(std::move(v)) {}
  VerdictSender(VerdictSender&&) = default;
  VerdictSender& operator=(VerdictSender&& o) noexcept {
    if (this != &o) {
      Drop();
      v_ = std::move(o.v_);
    }
    return *this;
  }
  ~VerdictSender() { Drop(); }
  void Send(bool matched) {
    if (v_) v_->Send(matched);
    v_.reset();
  }

 private:
  void Drop() {
    if (v_) v_->Close();
    v_.reset();
  }
  std::shared_ptr<Verdict> v_;
};

struct PendingPairing {
  std::chrono::steady_clock::time_point deadline;
  Key token{};
  bool used = false;
  // Set once a phone has been shown its code.
  struct Shown {
    std::string code;
    VerdictSender verdict;
  };
  std::optional<Shown> shown;
};

// A phone's stop signal: set when the person removes the phone.
// What a hand-over is told when its place was given to another.
struct PlaceSignal {
  std::atomic<bool> gave_way{false};
  WakeAll changed;
};

// The places of phones between their hand-over by the relay and their
// session. When every place is taken, a newcomer takes the place of the
// hand-over still in its handshake that has said least, the oldest first:
// hand-overs that never speak cannot keep a paired phone out, since which
// phone a hand-over is shows only at the handshake's end. A newcomer is
// turned away only when every place is past its handshake.
class ConnectingPlaces {
 public:
  class Place {
   public:
    Place(ConnectingPlaces* places, uint64_t id, std::shared_ptr<PlaceSignal> signal)
        : places_(places), id_(id), signal_(std::move(signal)) {}
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { Leave(); }
    // Its first message came.
    void Spoke() { Mark(1); }
    // Past its handshake: its place is no longer given to another.
    void ShookHands() { Mark(2); }
    void Leave();
    // Another hand-over was given this place.
    bool GaveWay() const;
    WakeAll& Changed();

   private:
    void Mark(int stage);
    ConnectingPlaces* places_;
    uint64_t id_;
    std::shared_ptr<PlaceSignal> signal_;
  };

  // A place, or nothing when none is left to take.
  std::unique_ptr<Place> Take(int most);
  int Count();

 private:
  struct Holder {
    uint64_t id = 0;
    int stage = 0;  // 0 silent, 1 spoke, 2 past the handshake
    std::shared_ptr<PlaceSignal> signal;
  };
  std::mutex mu_;
  uint64_t next_ = 1;
  std::vector<Holder> holders_;  // in the order they came
};

struct StopSignal {
  std::atomic<bool> stopped{false};
  WakeAll changed;
};

// The generation of a phone's newest session: an older one leaves when it
// changes.
struct Generation {
  std::atomic<uint64_t> newest{0};
  WakeAll changed;
};

class RemoteContext;

// One live session's presence; leaving when it goes.
class PresenceGuard {
 public:
  PresenceGuard(std::shared_ptr<RemoteContext> ctx, const Key& phone) : ctx_(std::move(ctx)), phone_(phone) {}
  PresenceGuard(PresenceGuard&& o) noexcept = default;
  PresenceGuard& operator=(PresenceGuard&&) = delete;
  ~PresenceGuard();

 private:
  std::shared_ptr<RemoteContext> ctx_;
  Key phone_;
};

struct RemoteSettings {
  std::string computer_name;
  std::string relay_address;
  std::filesystem::path state_folder;
  handshake::PairingIdentity identity;
  std::shared_ptr<GatewayAccess> gateway;
  std::function<void(const RemoteEvent&)> on_event;
  // Injected for tests: the monotonic clock and the random source.
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<handshake::Paired<std::string>(size_t)> random;
};

class RemoteContext : public std::enable_shared_from_this<RemoteContext> {
 public:
  explicit RemoteContext(RemoteSettings settings);

  const std::string& ComputerName() const { return s_.computer_name; }
  const std::string& RelayAddress() const { return s_.relay_address; }
  const std::filesystem::path& StateFolder() const { return s_.state_folder; }
  const handshake::PairingIdentity& Identity() const { return s_.identity; }
  GatewayAccess& Gateway() { return *s_.gateway; }
  std::shared_ptr<GatewayAccess> GatewayShared() { return s_.gateway; }
  std::chrono::steady_clock::time_point Now() const { return s_.now(); }
  handshake::Paired<std::string> Random(size_t n) const { return s_.random(n); }
  // Never called with a lock of the service held.
  void Emit(const RemoteEvent& event) const {
    if (s_.on_event) s_.on_event(event);
  }

  // Presence: the window hears "phones" when a phone's first session
  // starts and its last ends.
  PresenceGuard Enter(const Key& phone);
  bool Connected(const Key& phone);
  std::mutex& PresenceLock() { return presence_mu_; }
  bool ConnectedLocked(const Key& phone) const { return presence_.contains(phone); }

  std::atomic<bool> registered{false};
  std::atomic<bool> relay_started{false};
  std::atomic<uint64_t> sessions{0};
  // Phones between their hand-over and their session loop.
  ConnectingPlaces connecting;

  // The phone's stop signal, made when missing; removing the phone sets it.
  std::shared_ptr<StopSignal> StopSignalFor(const Key& phone);
  void StopPhone(const Key& phone);
  // Publishes a new session of the phone; its generation and the entry.
  std::pair<uint64_t, std::shared_ptr<Generation>> NewSession(const Key& phone);

  // Around every read-modify-write of the phones file.
  std::mutex phones_mu;
  std::mutex pairing_mu;
  std::optional<PendingPairing> pairing;

 private:
  friend class PresenceGuard;
  void Leave(const Key& phone);

  RemoteSettings s_;
  std::mutex presence_mu_;
  std::map<Key, size_t> presence_;
  std::mutex stops_mu_;
  std::map<Key, std::shared_ptr<StopSignal>> stops_;
  std::mutex generations_mu_;
  std::map<Key, std::shared_ptr<Generation>> generations_;
};

// The name phones see: the computer's name trimmed, "KUV Personal" when
// empty, at most 100 characters.
std::string ComputerName(std::string_view system_name);
// `KUV_RELAY_URL` when set, else the built-in address.
std::string RelayAddressFromEnvironment();

}  // namespace kuv::desktop::remote
