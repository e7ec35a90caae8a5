// What the hooks around a running turn read once for the whole turn rather
// than at every model step: the conversation's public id and the Gateway's
// settings (the thresholds of the context meter and of compaction). Kept
// from the turn's start to its end; a hook that finds nothing kept reads
// afresh.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "model/config_records.h"

namespace kuv::app {

struct TurnFacts {
  std::string ChatUID;
  // The Gateway's own settings; none when the workspace has no Gateway.
  std::optional<model::Agent> Gateway;
};

class RunningTurns {
 public:
  void Keep(int64_t conversation_id, TurnFacts facts) {
    std::lock_guard lock(mu_);
    kept_[conversation_id] = std::move(facts);
  }
  std::optional<TurnFacts> Of(int64_t conversation_id) const {
    std::lock_guard lock(mu_);
    auto it = kept_.find(conversation_id);
    if (it == kept_.end()) return std::nullopt;
    return it->second;
  }
  void Forget(int64_t conversation_id) {
    std::lock_guard lock(mu_);
    kept_.erase(conversation_id);
  }

 private:
  mutable std::mutex mu_;
  std::map<int64_t, TurnFacts> kept_;
};

}  // namespace kuv::app
