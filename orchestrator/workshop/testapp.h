// A small app folder for the tests of this package: recipes in .kuv, a
// file or two, and helpers to write and read files below it.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/tempdir.h"
#include "workshop/recipe.h"

namespace kuv::workshop::testapp {

inline void Put(const std::string& path, std::string_view content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string Get(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline Recipe ServerRecipe() {
  Recipe r;
  r.Key = "go";
  r.Name = "Go";
  r.Start = {"bin/server"};
  r.Outputs = {"bin"};
  r.Protected = {"internal/kuv/", "cmd/server/main.go"};
  r.Contract = 3;
  r.Rules = "server";
  return r;
}

inline Recipe ScreensRecipe() {
  Recipe r;
  r.Key = "react";
  r.Name = "React";
  r.Outputs = {"dist", "node_modules"};
  r.Protected = {"src/kuv.ts"};
  return r;
}

// An app folder with its two recipes.
inline void MakeApp(const std::string& root, const Recipe& server = ServerRecipe(),
                    const Recipe& screens = ScreensRecipe()) {
  Put(root + "/.kuv/server.json", RecipeText(server));
  Put(root + "/.kuv/screens.json", RecipeText(screens));
}

}  // namespace kuv::workshop::testapp
