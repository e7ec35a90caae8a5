// Bringing the server-owned files of an app up to date with the templates:
// the protected files of both parts (but the pinned), the required files
// the app lacks, the contract, the guide and the blueprints where the app
// has them, the recipes and the two texts. Only files whose bytes differ are
// written, and every write and removal goes through the app folder opened
// as a confined root, so a link in the app leads nowhere.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "workshop/apptexts.h"
#include "workshop/catalog.h"

namespace kuv::workshop {

struct Refreshed {
  std::vector<std::string> Changed;  // app paths in the order they changed, removals included
  std::optional<base::Error> Err;    // the failure that ended it; what changed before stays
};

// Nothing is done without a look, or for an app whose server recipe names
// another contract than the catalog's.
Refreshed Refresh(const Catalog& catalog, const Spec& spec, const std::string& root);

}  // namespace kuv::workshop
