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

// The tools as registered at start: bound to no brains.
tool::Tool NewRead(store::BrainStore& brains);
tool::Tool NewWrite(store::BrainStore& brains);

// Registers `brain` and `brain_write`, bound to no brains; a turn binds
// them to its agent's brains with BindBrains.
base::Result<void> Register(tool::Registry& registry, store::BrainStore& brains);

// Rebinds a turn's `brain` and `brain_write` (when it holds them) to the
// agent's assigned brains and the actor.
void BindBrains(tool::Loadout& loadout, store::BrainStore& brains, const std::vector<int64_t>& assigned,
                const model::Actor& actor);

// Appends `memory` to the loadout when the agent has a memory brain.
void AppendMemory(tool::Loadout& loadout, store::BrainStore& brains, std::optional<int64_t> memory_brain_id,
                  const model::Actor& actor);

}  // namespace kuv::tools::brain
