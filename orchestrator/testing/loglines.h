// A logger whose lines a test can read back.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logging.h"

namespace kuv::testing {

// JSON log lines at debug level and above, kept for the test to read.
class LogLines {
 public:
  LogLines()
      : lines_(std::make_shared<Lines>()),
        log_(logging::Logger::ToSink(logging::Level::kDebug, true, [l = lines_](std::string_view line) {
          std::lock_guard lock(l->mu);
          l->all.emplace_back(line);
        })) {}
  const logging::Logger& Log() const { return log_; }
  std::vector<std::string> All() const {
    std::lock_guard lock(lines_->mu);
    return lines_->all;
  }
  std::string Text() const {
    std::string out;
    for (const auto& l : All()) out += l + "\n";
    return out;
  }
  bool Has(std::string_view needle) const { return Text().find(needle) != std::string::npos; }

 private:
  struct Lines {
    std::mutex mu;
    std::vector<std::string> all;
  };
  std::shared_ptr<Lines> lines_;
  logging::Logger log_;
};

}  // namespace kuv::testing
