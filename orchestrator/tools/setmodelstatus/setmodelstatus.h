// set_model_status: switches one of the workspace's AI models on or off,
// after the person approves.
#pragma once

#include <memory>

#include "store/store.h"
#include "tool/result.h"
#include "tool/tool.h"
#include "tools/source.h"

namespace kuv::tools::setmodelstatus {

tool::Schema Schema();

// Needs "models:edit"; both outlive the handler.
tool::Handler New(tool::Authorizer& authorizer, store::Store& store);

// Registers set_model_status behind the deps' permission check.
std::shared_ptr<Source> NewSource(const Deps& deps);

}  // namespace kuv::tools::setmodelstatus
