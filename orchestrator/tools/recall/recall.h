// recall: the agent reads back its two memory notes, the one about the
// person it helps and its own working notes for the workspace.
#pragma once

#include <memory>

#include "store/memory.h"
#include "tool/tool.h"
#include "tools/source.h"

namespace kuv::tools::recall {

tool::Schema Schema();

// Without a reader every call answers "there is nothing remembered here".
tool::Tool New(store::MemoryStore* memories);

// Registers recall over the store's memory notes.
std::shared_ptr<Source> NewSource(const Deps& deps);

}  // namespace kuv::tools::recall
