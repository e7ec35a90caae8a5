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

// Makes `dest` a copy of the app folder `source` as the app `spec` names,
// the same way (beside its place, moved in when whole): the source's own
// files without its builds, development-only files, history or (unless
// `data`) its data, then its name, the server-owned files brought up to
// date, and a history of its own whose first version says `note`.
base::Result<> CopyApp(const Catalog& catalog, const std::string& source, const std::string& dest, bool data,
                       std::string_view note, const Spec& spec);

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
