// The in-memory state store: one lock over a map of values with their
// expiry. Expired entries go when they are read, and every write that leaves
// more than `keys` entries sweeps out all expired ones.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/clock.h"
#include "state/state.h"

namespace kuv::state {

class Memory final : public Store {
 public:
  // The server uses 10,000 for `keys` and the system clock.
  Memory(size_t keys, const base::Clock& now);

  // Never fail; the context is not looked at.
  base::Result<> Delete(const base::Context& ctx, std::string_view key) override;
  base::Result<std::optional<std::string>> Get(const base::Context& ctx, std::string_view key) override;
  base::Result<> Set(const base::Context& ctx, std::string_view key, std::string value, base::Duration ttl) override;

 private:
  struct Held {
    std::string value;
    std::optional<base::Time> until;  // none: never expires
  };
  bool ExpiredLocked(const Held& h, base::Time now) const { return h.until && now > *h.until; }
  void SweepLocked();

  std::mutex mu_;
  std::unordered_map<std::string, Held> values_;
  const size_t keys_;
  const base::Clock& now_;
};

}  // namespace kuv::state
