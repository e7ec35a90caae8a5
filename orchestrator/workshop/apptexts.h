// The two texts every app folder carries: README.md for people and
// AGENTS.md for the agent that builds the app, rendered from the app's
// name, look and engine and the templates' recipes.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"
#include "workshop/catalog.h"

namespace kuv::workshop {

// What a new app is made from.
struct Spec {
  std::string Name;
  std::string Handle;
  const workshop::Look* Look = nullptr;
  std::string Database;  // the engine's key
};

// The values both texts are filled from: Name, Handle, Look, Database,
// Server (the catalog's server recipe), DatabaseName and Protected.
base::Json GuideWords(const Spec& spec, const Catalog& catalog);

base::Result<std::string> RenderReadme(const base::Json& words);
base::Result<std::string> RenderAgents(const base::Json& words);

}  // namespace kuv::workshop
