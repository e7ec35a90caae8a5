// What a person types into a conversation while its turn runs.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "run/said.h"

namespace kuv::state {
class Store;
}

namespace kuv::app {

// What a person types into a conversation while its turn runs, held in the
// process's state store until the turn takes it.
class Said final : public run::Said {
 public:
  explicit Said(std::shared_ptr<state::Store> store) : store_(std::move(store)) {}
  base::Result<> Add(const base::Context& ctx, int64_t conversation_id, std::string_view text,
                     const std::vector<std::string>& attachments);
  // In the order added; nothing when the entry could not be removed.
  std::vector<agent::Heard> Take(const base::Context& ctx, int64_t conversation_id) override;

 private:
  std::shared_ptr<state::Store> store_;
  std::mutex mu_;
};

}  // namespace kuv::app
