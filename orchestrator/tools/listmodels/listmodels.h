// list_models: the workspace's AI models with their status, for
// administrative conversations about the set-up.
#pragma once

#include <memory>

#include "store/store.h"
#include "tool/result.h"
#include "tool/tool.h"
#include "tools/source.h"

namespace kuv::tools::listmodels {

tool::Schema Schema();

// Needs "models:view"; both outlive the handler.
tool::Handler New(tool::Authorizer& authorizer, store::Store& store);

// Registers list_models behind the deps' permission check.
std::shared_ptr<Source> NewSource(const Deps& deps);

}  // namespace kuv::tools::listmodels
