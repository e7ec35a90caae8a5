// A Radicale server over TLS for a test program: laid out and started with
// scripts/radicale once per suite, stopped and removed after it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/tempdir.h"

namespace kuv::calendartool::testing {

class RadicaleServer {
 public:
  // `users` are "name:password" pairs.
  explicit RadicaleServer(std::vector<std::string> users) : users_(std::move(users)) {}
  ~RadicaleServer() {
    std::string cmd = std::string(KUV_SOURCE_DIR) + "/scripts/radicale stop " + Root();
    static_cast<void>(std::system(cmd.c_str()));  // the folder goes with the TempDir either way
  }

  // A collection of a user, with its properties as Radicale stores them.
  void Collection(const std::string& path, const std::string& props) const { Write(path + "/.Radicale.props", props); }
  // A file inside the collections ("alice/work/a.ics").
  void Write(const std::string& path, const std::string& text) const {
    std::string full = Root() + "/collections/collection-root/" + path;
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    std::ofstream(full) << text;
  }

  // Starts the server; false when it did not come up (see Log()).
  bool Start() {
    std::string cmd = std::string(KUV_SOURCE_DIR) + "/scripts/radicale start " + Root();
    for (const std::string& u : users_) cmd += " " + u;
    cmd += " > " + Log() + " 2>&1";
    if (std::system(cmd.c_str()) != 0) return false;
    std::ifstream env(Root() + "/env");
    for (std::string line; std::getline(env, line);) {
      auto eq = line.find('=');
      if (!line.starts_with("export ") || eq == std::string::npos) continue;
      std::string key = line.substr(7, eq - 7), value = line.substr(eq + 1);
      if (key == "KUV_TEST_RADICALE_URL") url_ = value;
      if (key == "KUV_TEST_RADICALE_CA") ca_ = value;
    }
    return !url_.empty();
  }

  const std::string& URL() const { return url_; }
  const std::string& CA() const { return ca_; }
  std::string Log() const { return dir_.Path() + "/start.log"; }

 private:
  std::string Root() const { return dir_.Path() + "/server"; }

  kuv::testing::TempDir dir_{"kuv-radicale-"};
  std::vector<std::string> users_;
  std::string url_;
  std::string ca_;
};

}  // namespace kuv::calendartool::testing
