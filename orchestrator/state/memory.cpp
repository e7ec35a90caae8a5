#include "state/memory.h"

namespace kuv::state {

Memory::Memory(size_t keys, const base::Clock& now) : keys_(keys), now_(now) {}

base::Result<> Memory::Delete(const base::Context&, std::string_view key) {
  std::lock_guard lock(mu_);
  values_.erase(std::string(key));
  return {};
}

base::Result<std::optional<std::string>> Memory::Get(const base::Context&, std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = values_.find(std::string(key));
  if (it == values_.end()) return std::optional<std::string>();
  if (ExpiredLocked(it->second, now_.Now())) {
    values_.erase(it);
    return std::optional<std::string>();
  }
  return std::optional<std::string>(it->second.value);
}

base::Result<> Memory::Set(const base::Context&, std::string_view key, std::string value, base::Duration ttl) {
  std::lock_guard lock(mu_);
  Held held{std::move(value), std::nullopt};
  if (ttl > base::Duration::zero()) {
    base::Time now = now_.Now();
    // A time to live past the clock's range means "as late as can be said".
    held.until = ttl < base::Time::max() - now ? now + ttl : base::Time::max();
  }
  values_.insert_or_assign(std::string(key), std::move(held));
  if (values_.size() > keys_) SweepLocked();
  return {};
}

void Memory::SweepLocked() {
  base::Time now = now_.Now();
  std::erase_if(values_, [&](const auto& entry) { return ExpiredLocked(entry.second, now); });
}

}  // namespace kuv::state
