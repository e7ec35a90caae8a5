// A new app folder made from the templates: the server and screens
// templates, the look's stylesheet, the engine's base migration, the
// contract, the kind blueprints and the guide, the app's own recipes, its
// two texts and the first version of its history. It is built beside its
// place under the name followed by ".making" and moved into place only when
// whole, so an app folder is either complete or absent.
#pragma once

#include <set>
#include <string>

#include "base/error.h"
#include "workshop/apptexts.h"
#include "workshop/catalog.h"
#include "workshop/confined.h"

namespace kuv::workshop {

base::Result<> Scaffold(const Catalog& catalog, const Spec& spec, const std::string& dest);

// Writes web/src/app.json: {"name": ...} and a line feed, mode 0600.
base::Result<> WriteAppName(const std::string& root, std::string_view name);

// Copies one file into the root: its permission bits plus owner read and
// write for a new file, missing folders made with 0750.
base::Result<> CopyFile(const std::string& source, const ConfinedRoot& root, std::string_view rel);

// Copies a folder into the root, in name order, leaving out the top-level
// names in `skip` and anything that is neither a folder nor a regular file.
base::Result<> CopyTree(const std::string& source, const ConfinedRoot& root, std::string_view rel,
                        const std::set<std::string>& skip);

}  // namespace kuv::workshop
