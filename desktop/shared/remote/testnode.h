// A Node peer of tests/e2e/peers that speaks in JSON lines: its standard
// output is read line by line with a time limit; closing its input ends it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "handshake/testphone.h"

namespace kuv::desktop::remote::testing {

class NodePeer {
 public:
  NodePeer(const std::string& script, const std::string& arg) : child_(script, arg) {}

  // The next line as JSON; nothing when none comes within `limit`.
  std::optional<nlohmann::json> Next(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        auto line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return nlohmann::json::parse(line, nullptr, false);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto some = child_.ReadSome(4096, static_cast<int>(left.count()));
      if (!some) return std::nullopt;
      pending_ += *some;
    }
  }
  // The next line that has `key`.
  std::optional<nlohmann::json> NextWith(std::string_view key) {
    while (auto line = Next()) {
      if (line->contains(key)) return line;
    }
    return std::nullopt;
  }
  bool Say(const nlohmann::json& line) { return child_.WriteAll(line.dump() + "\n"); }

 private:
  handshake::testing::NodeChild child_;
  std::string pending_;
};

}  // namespace kuv::desktop::remote::testing
