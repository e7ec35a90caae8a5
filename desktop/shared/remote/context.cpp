#include "shared/remote/context.h"

#include <cstdlib>
#include <optional>
#include <utility>

#include "handshake/handshake.h"

#ifndef KUV_RELAY_DEFAULT
#define KUV_RELAY_DEFAULT ""
#endif

namespace kuv::desktop::remote {

std::string RemoteEventJson(const RemoteEvent& event) {
  using Kind = RemoteEvent::Kind;
  nlohmann::ordered_json out;
  switch (event.kind) {
    case Kind::kRegistered: out = {{"kind", "registered"}, {"up", event.up}}; break;
    case Kind::kNeedsToken: out = {{"kind", "needs_token"}}; break;
    case Kind::kWaiting: out = {{"kind", "waiting"}, {"phone", event.text}}; break;
    case Kind::kPaired: out = {{"kind", "paired"}, {"phone", event.text}}; break;
    case Kind::kFailed: out = {{"kind", "failed"}, {"reason", event.text}}; break;
    case Kind::kPhones: out = {{"kind", "phones"}}; break;
  }
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void GatewayAccess::SetCredential(std::string address, std::string token, std::optional<nlohmann::json> extras) {
  {
    std::lock_guard lock(mu_);
    credential_.address = std::move(address);
    credential_.token = std::move(token);
    if (extras && extras->is_object()) credential_.extras = std::move(*extras);
  }
  token_changed_.Fire();
}

void GatewayAccess::SignedOut() {
  {
    std::lock_guard lock(mu_);
    credential_.token.clear();
  }
  token_changed_.Fire();
}

Credential GatewayAccess::Read() {
  std::lock_guard lock(mu_);
  return credential_;
}

std::optional<std::optional<bool>> Verdict::Peek() {
  std::lock_guard lock(mu_);
  // Built in place: g++ 12 at -O2 takes a moved-from empty temporary for
  // one read before it was written.
  if (value_) return std::optional<std::optional<bool>>(std::in_place, *value_);
  if (closed_) return std::optional<std::optional<bool>>(std::in_place);
  return std::nullopt;
}

void Verdict::Send(bool matched) {
  {
    std::lock_guard lock(mu_);
    if (value_ || closed_) return;
    value_ = matched;
  }
  changed_.Fire();
}

void Verdict::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  changed_.Fire();
}

PresenceGuard::~PresenceGuard() {
  if (ctx_) ctx_->Leave(phone_);
}

RemoteContext::RemoteContext(RemoteSettings settings) : s_(std::move(settings)) {
  if (!s_.gateway) s_.gateway = std::make_shared<GatewayAccess>();
  if (!s_.now) s_.now = [] { return std::chrono::steady_clock::now(); };
  if (!s_.random) s_.random = [](size_t n) { return handshake::RandomBytes(n); };
}

PresenceGuard RemoteContext::Enter(const Key& phone) {
  size_t before = 0;
  {
    std::lock_guard lock(presence_mu_);
    before = presence_[phone]++;
  }
  if (before == 0) Emit({RemoteEvent::Kind::kPhones});
  return PresenceGuard(shared_from_this(), phone);
}

void RemoteContext::Leave(const Key& phone) {
  {
    std::lock_guard lock(presence_mu_);
    auto it = presence_.find(phone);
    if (it == presence_.end()) return;
    if (it->second > 1) {
      --it->second;
      return;
    }
    presence_.erase(it);
  }
  Emit({RemoteEvent::Kind::kPhones});
}

bool RemoteContext::Connected(const Key& phone) {
  std::lock_guard lock(presence_mu_);
  return presence_.contains(phone);
}

std::shared_ptr<StopSignal> RemoteContext::StopSignalFor(const Key& phone) {
  std::lock_guard lock(stops_mu_);
  auto& slot = stops_[phone];
  if (!slot) slot = std::make_shared<StopSignal>();
  return slot;
}

void RemoteContext::StopPhone(const Key& phone) {
  std::shared_ptr<StopSignal> signal;
  {
    std::lock_guard lock(stops_mu_);
    auto it = stops_.find(phone);
    if (it == stops_.end()) return;
    signal = std::move(it->second);
    stops_.erase(it);
  }
  signal->stopped = true;
  signal->changed.Fire();
}

std::pair<uint64_t, std::shared_ptr<Generation>> RemoteContext::NewSession(const Key& phone) {
  const uint64_t mine = sessions.fetch_add(1) + 1;
  std::shared_ptr<Generation> entry;
  {
    std::lock_guard lock(generations_mu_);
    auto& slot = generations_[phone];
    if (!slot) slot = std::make_shared<Generation>();
    entry = slot;
    entry->newest = mine;
  }
  entry->changed.Fire();
  return {mine, entry};
}

std::string ComputerName(std::string_view system_name) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!system_name.empty() && space(system_name.front())) system_name.remove_prefix(1);
  while (!system_name.empty() && space(system_name.back())) system_name.remove_suffix(1);
  if (system_name.empty()) return "KUV Personal";
  // Cut at the 101st character's first byte.
  size_t chars = 0;
  for (size_t i = 0; i < system_name.size(); ++i) {
    if ((static_cast<unsigned char>(system_name[i]) & 0xC0) == 0x80) continue;
    if (++chars > 100) return std::string(system_name.substr(0, i));
  }
  return std::string(system_name);
}

std::string RelayAddressFromEnvironment() {
  if (const char* v = std::getenv("KUV_RELAY_URL")) return v;
  return KUV_RELAY_DEFAULT;
}

std::unique_ptr<ConnectingPlaces::Place> ConnectingPlaces::Take(int most) {
  std::shared_ptr<PlaceSignal> evicted;
  std::unique_ptr<Place> place;
  {
    std::lock_guard lock(mu_);
    if (std::cmp_greater_equal(holders_.size(), std::max(most, 0))) {
      auto least = holders_.end();
      for (auto it = holders_.begin(); it != holders_.end(); ++it) {
        if (it->stage < 2 && (least == holders_.end() || it->stage < least->stage)) least = it;
      }
      if (least == holders_.end()) return nullptr;
      evicted = least->signal;
      holders_.erase(least);
    }
    auto signal = std::make_shared<PlaceSignal>();
    holders_.push_back(Holder{.id = next_, .stage = 0, .signal = signal});
    place = std::make_unique<Place>(this, next_++, std::move(signal));
  }
  if (evicted) {
    evicted->gave_way = true;
    evicted->changed.Fire();
  }
  return place;
}

int ConnectingPlaces::Count() {
  std::lock_guard lock(mu_);
  return static_cast<int>(holders_.size());
}

void ConnectingPlaces::Place::Leave() {
  if (places_ == nullptr) return;
  std::lock_guard lock(places_->mu_);
  std::erase_if(places_->holders_, [this](const Holder& h) { return h.id == id_; });
  places_ = nullptr;
}

void ConnectingPlaces::Place::Mark(int stage) {
  if (places_ == nullptr) return;
  std::lock_guard lock(places_->mu_);
  for (auto& h : places_->holders_) {
    if (h.id == id_) h.stage = std::max(h.stage, stage);
  }
}

bool ConnectingPlaces::Place::GaveWay() const { return signal_->gave_way; }

WakeAll& ConnectingPlaces::Place::Changed() { return signal_->changed; }

}  // namespace kuv::desktop::remote
