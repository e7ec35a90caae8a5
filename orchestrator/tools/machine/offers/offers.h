// The computer tools as a source of a turn's tools: registered once, offered
// per turn as the person's linked device announced them, and the terminal
// bound to its policy.
#pragma once

#include <memory>

#include "tools/source.h"

namespace kuv::tools::machine {

std::shared_ptr<Source> NewSource(const Deps& deps);

}  // namespace kuv::tools::machine
