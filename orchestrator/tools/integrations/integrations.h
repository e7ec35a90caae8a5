// integrations: the gateway through which an agent finds and runs the tools
// of the outside services its workspace connected, without carrying them
// all in its context. The source registers the gateway's declaration and
// binds it for each turn over that turn's services and on-demand tools.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "tool/tool.h"
#include "tools/source.h"

namespace kuv::tools::integrations {

// The gateway's handler over the services and the turn's on-demand tools.
using Gateway = std::function<tool::Handler(std::vector<Service>, std::function<std::vector<tool::Schema>()>)>;

// Registers `declared` (the gateway over no services) at start; in
// kServices a loadout that holds "integrations" gets `gateway` over the
// turn's services and its on-demand tools as they are then.
std::shared_ptr<Source> NewSource(tool::Tool declared, Gateway gateway);

}  // namespace kuv::tools::integrations
