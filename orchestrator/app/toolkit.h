// The sources of the server's own tools, in the one list a new family of
// tools joins.
#pragma once

#include <functional>

#include "tools/conversation/conversation.h"
#include "tools/delegation/delegation.h"
#include "tools/source.h"

namespace kuv::app {

// Adds every source this server has, in the order of registration.
// `background` gives the background agents the main agent's tools ask
// after, when the server runs them; `look_back` the main agent's reading
// back of its conversation.
void AddToolSources(tools::Sources& sources, const tools::Deps& deps,
                    std::function<tools::delegation::BackgroundWork*()> background = {},
                    tools::conversation::ReadBack look_back = {});

}  // namespace kuv::app
