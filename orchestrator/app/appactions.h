// The actions of apps offered to agents: what each app's published build
// said it can do, kept per launch so that a turn asks a running app once.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "workshop/actions.h"

namespace kuv::app {

class AppActions {
 public:
  // The actions last read from an app's published build, and the launch of
  // it they were read from.
  struct KnownActions {
    int64_t Version = 0;
    std::vector<workshop::ActionInfo> List;
  };
  std::optional<KnownActions> Known(int64_t app_id) const;
  void Know(int64_t app_id, KnownActions known);

 private:
  mutable std::mutex mu_;
  std::map<int64_t, KnownActions> known_;
};

}  // namespace kuv::app
