// recall: the agent reads back its two memory notes, the one about the
// person it helps and its own working notes for the workspace.
#pragma once

#include "store/memory.h"
#include "tool/tool.h"

namespace kuv::tools::recall {

tool::Schema Schema();

// Without a reader every call answers "there is nothing remembered here".
tool::Tool New(store::MemoryStore* memories);

}  // namespace kuv::tools::recall
