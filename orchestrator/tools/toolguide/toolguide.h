// tool_guide: the agent reads a tool's full instructions on demand, its
// guide and table of topics, then single topics following their links;
// it also explains tools of a connected outside service and tools that
// belong to another agent. It reads only through the guide registry, so
// one handler serves the server's registry and a turn's own tool set.
#pragma once

#include <memory>

#include "tool/registry.h"
#include "tool/tool.h"

namespace kuv::tools::toolguide {

tool::Schema Schema();

// The registry must outlive the handler.
tool::Handler Handler(std::shared_ptr<const tool::GuideRegistry> registry);
tool::Tool New(std::shared_ptr<const tool::GuideRegistry> registry);

}  // namespace kuv::tools::toolguide
