// remember and ask_person: the main agent flags that a conversation taught
// it something worth keeping, and asks the person a short multiple-choice
// question. The runner answers both calls itself.
#pragma once

#include <memory>

#include "tool/tool.h"
#include "tools/source.h"

namespace kuv::tools::conversation {

tool::Schema MemorySchema();
tool::Schema AskPersonSchema();

// In kMainAgent: remember whenever the agent has any tool, ask_person as
// well on the "chat" channel.
std::shared_ptr<Source> NewSource();

}  // namespace kuv::tools::conversation
