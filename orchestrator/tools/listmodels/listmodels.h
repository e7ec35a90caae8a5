// list_models: the workspace's AI models with their status, for
// administrative conversations about the set-up.
#pragma once

#include "store/store.h"
#include "tool/result.h"
#include "tool/tool.h"

namespace kuv::tools::listmodels {

tool::Schema Schema();

// Needs "models:view"; both outlive the handler.
tool::Handler New(tool::Authorizer& authorizer, store::Store& store);

}  // namespace kuv::tools::listmodels
