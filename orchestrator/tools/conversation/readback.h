// How the application hands the main agent its look_back: a maker of the
// tool, called when a turn's tools are put together. Apart from the source
// itself, so that whatever only passes the maker along needs no tools.
#pragma once

#include <functional>
#include <utility>

#include "tool/tool.h"

namespace kuv::tools::conversation {

// The main agent's look_back over its own steps of the conversation.
using ReadBack = std::function<std::pair<tool::Schema, tool::Handler>()>;

}  // namespace kuv::tools::conversation
