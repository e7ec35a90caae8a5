// The tools through which agents use brains: `brain` reads the knowledge
// bases an agent is assigned, `brain_write` adds to and corrects the
// unlocked ones, and `memory` keeps the agent's own working notes in its
// memory brain.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "model/identity.h"
#include "store/content.h"
#include "tool/registry.h"
#include "tool/tool.h"
#include "tools/source.h"

namespace kuv::tools::brain {

tool::Schema BrainSchema();
tool::Schema BrainWriteSchema();
tool::Schema MemorySchema();

// `brain` bound to the given assigned brains.
tool::Handler ReadHandler(store::BrainStore& brains, std::vector<int64_t> assigned);
// `brain_write`: the validator plans each call for its approval card, the
// handler plans again when it runs and carries the plan out in the actor's
// name.
tool::Validator WriteValidator(store::BrainStore& brains, std::vector<int64_t> assigned);
tool::Handler WriteHandler(store::BrainStore& brains, std::vector<int64_t> assigned, model::Actor actor);
// `memory` over the agent's memory brain.
tool::Handler MemoryHandler(store::BrainStore& brains, int64_t memory_brain_id, model::Actor actor);

// What the source binds: the handlers above over one store, or a test's.
struct Kit {
  std::function<tool::Handler(const std::vector<int64_t>& assigned)> Read;
  std::function<tool::Handler(const std::vector<int64_t>& assigned, model::Actor writer)> Write;
  std::function<tool::Validator(const std::vector<int64_t>& assigned)> Validate;
  std::function<tool::Handler(int64_t memory_brain_id, model::Actor writer)> Memory;
};
Kit Over(store::BrainStore& brains);

// Registers `brain` and `brain_write` at start; rebinds them to the agent's
// knowledge bases and name in kAgent, and adds `memory` for an agent with a
// memory brain in kMemory.
std::shared_ptr<Source> NewSource(Kit kit);
std::shared_ptr<Source> NewSource(const Deps& deps);

}  // namespace kuv::tools::brain
