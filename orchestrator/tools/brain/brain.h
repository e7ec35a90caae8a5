// The tools through which agents use brains: `brain` reads the knowledge
// bases an agent is assigned, `brain_write` adds to and corrects the
// unlocked ones, and `memory` keeps the agent's own working notes in its
// memory brain.
#pragma once

#include <cstdint>
#include <vector>

#include "model/identity.h"
#include "store/content.h"
#include "tool/registry.h"
#include "tool/tool.h"
#include "tools/builtin.h"

namespace kuv::tools::brain {

// The tools' declarations are the tool kit's (tools/builtin.h); this
// package gives them their handlers.

// `brain` bound to the given assigned brains.
tool::Handler ReadHandler(store::BrainStore& brains, std::vector<int64_t> assigned);
// `brain_write`: the validator plans each call for its approval card, the
// handler plans again when it runs and carries the plan out in the actor's
// name.
tool::Validator WriteValidator(store::BrainStore& brains, std::vector<int64_t> assigned);
tool::Handler WriteHandler(store::BrainStore& brains, std::vector<int64_t> assigned, model::Actor actor);
// `memory` over the agent's memory brain.
tool::Handler MemoryHandler(store::BrainStore& brains, int64_t memory_brain_id, model::Actor actor);

// Hands these handlers to the tool kit, which registers `brain` and
// `brain_write` at start and binds them and `memory` for each turn.
void Give(tools::Makers& makers, store::BrainStore& brains);

}  // namespace kuv::tools::brain
