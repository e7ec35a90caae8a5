// The recipe of one part of an app (its server or its screens): what it
// needs, how it is built, started and checked, and which of its paths are
// the server's. The templates keep one as template.json in each part's
// folder; every app keeps its own two copies in .kuv/server.json and
// .kuv/screens.json.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kuv::workshop {

// A program a part needs, and how to ask it for its version.
struct Requirement {
  std::string Program;             // a file name, or an absolute path
  std::string Name;                // as people read it
  std::vector<std::string> Probe;  // arguments that make it print its version
  std::string Minimum;             // dotted numbers; empty for any version
  std::string URL;                 // where a person gets it
};

struct Step {
  std::string Label;
  std::vector<std::string> Run;
  std::vector<std::string> When;
  std::string Creates;
  bool Network = false;
  std::vector<std::string> Env;
};

struct Recipe {
  std::string Key;
  std::string Name;
  std::vector<Requirement> Requires;
  std::vector<Step> Build;
  std::vector<std::string> Start;
  std::vector<std::string> Develop;
  std::optional<Step> Verify;
  std::vector<std::string> Outputs;
  std::vector<std::string> Protected;
  std::vector<std::string> Pinned;
  std::vector<std::string> Required;
  std::vector<std::string> DevOnly;
  int Contract = 0;
  std::string Rules;
  // The folder the recipe was read from; not part of its JSON.
  std::string Dir;
};

// Decodes a recipe: unknown keys are ignored, keys match whatever their
// letter case, and an absent key leaves the field empty.
base::Result<Recipe> RecipeFromJson(const base::Json& j);
base::Result<Requirement> RequirementFromJson(const base::Json& j);
// The recipe's JSON keys in their order, empty fields marked "omitted when
// empty" left out.
base::Json RecipeJson(const Recipe& r);
// Indented by two spaces.
std::string RecipeText(const Recipe& r);

// Reads the file and decodes its JSON: "read <path>: <cause>".
base::Result<base::Json> ReadJsonFile(const std::string& path);
base::Result<Recipe> ReadRecipe(const std::string& path);

// The app's own server and screens recipes from .kuv/server.json and
// .kuv/screens.json, in that order; the first failure is returned.
base::Result<std::pair<Recipe, Recipe>> LoadRecipes(const std::string& root);

}  // namespace kuv::workshop
