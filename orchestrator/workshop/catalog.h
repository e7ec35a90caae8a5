// The installation's app templates as the server holds them once read: the
// recipes of the server and screens parts, the looks, and the folder they
// all come from (which also holds CONTRACT.md, blueprints/, guide/ and one
// schema/ folder per database engine).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "workshop/recipe.h"

namespace kuv::workshop {

// One look of the screens, from theme.json in its folder (which also holds
// theme.css).
struct Look {
  std::string Key;
  std::string Name;
  std::string Summary;
  int Order = 0;
  std::string Layout;  // "blank": the look without a frame
  bool Dark = false;
  base::Json Preview;  // carried as it is
  std::string Dir;     // its folder; not part of its JSON
};

base::Result<Look> LookFromJson(const base::Json& j);

struct Catalog {
  std::string Dir;
  Recipe Server;
  Recipe Screens;
  std::vector<Look> Looks;  // by Order, lowest first
  std::string Sample;       // the showcase's built folder, or empty

  // The look of that key, or null.
  const workshop::Look* FindLook(std::string_view key) const;
};

// Reads and checks the templates folder: both recipes (the server's with a
// start command), the looks (each with its stylesheet), the showcase when
// built, the kind blueprint, the guide with sound links and a schema for
// every engine. The first problem found is the error.
base::Result<Catalog> LoadCatalog(const std::string& dir);

// One database engine an app may keep its records in.
struct Engine {
  const char* Key;
  const char* Name;
  const char* About;
};

// The engines, in the order they are offered.
const std::vector<Engine>& Engines();
// The engine of that key, or null.
const Engine* EngineOf(std::string_view key);

}  // namespace kuv::workshop
