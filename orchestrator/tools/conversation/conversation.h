// remember and ask_person: the main agent flags that a conversation taught
// it something worth keeping, and asks the person a short multiple-choice
// question. The runner answers both calls itself. look_back, given by the
// application, reads earlier parts of the conversation back.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "tool/tool.h"
#include "tools/conversation/readback.h"
#include "tools/source.h"

namespace kuv::tools::conversation {

tool::Schema MemorySchema();
tool::Schema AskPersonSchema();

// In kMainAgent: remember, and look_back when given, whenever the agent has
// any tool; ask_person as well on the "chat" channel.
std::shared_ptr<Source> NewSource(ReadBack look_back = {});

}  // namespace kuv::tools::conversation
