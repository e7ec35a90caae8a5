// Calls run at most once per call identifier: the table of calls seen by
// this run of the program, with their stored answers.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "shared/link/signal.h"
#include "shared/tools/mod/result.h"

namespace kuv::desktop {

struct CallTableLimits {
  // A finished entry this old goes at the next call with an identifier.
  std::chrono::steady_clock::duration MaxAge = std::chrono::hours(1);
  // Above this many entries the oldest finished ones go.
  size_t MaxEntries = 512;
  // The finished answers together stay within this many bytes, the oldest
  // finished going first.
  size_t MaxBytes = size_t{256} << 20U;
};

extern const std::string_view kRestartedMessage;

class CallTable {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit CallTable(CallTableLimits limits = {}, Clock now = {});

  // The program's one table.
  static CallTable& Process();

  // The answer of `request`, running it with `run` unless a call with its
  // identifier already ran or runs. An empty identifier always runs.
  boost::asio::awaitable<ToolResult> Answer(Request request,
                                            std::function<boost::asio::awaitable<ToolResult>(Request)> run);

  size_t Size() const;
  size_t FinishedBytes() const;

 private:
  struct Entry {
    explicit Entry(std::chrono::steady_clock::time_point at);
    std::optional<ToolResult> result;  // set once, under the table's mutex
    size_t bytes = 0;
    bool kept = false;  // in the table
    AsyncMutex guard;
    std::chrono::steady_clock::time_point made;
  };
  void TrimLocked();
  void Forget(Entry& e);
  std::optional<ToolResult> FinishedCopy(const std::shared_ptr<Entry>& e) const;
  void Finish(const std::shared_ptr<Entry>& e, const ToolResult& result);

  const CallTableLimits limits_;
  const Clock now_;
  AsyncMutex lock_;
  // The map and the entries' results are read and written by holders of
  // lock_ and, for a result, by the entry's runner: `mu_` makes the two
  // safe across threads; it is held only for these few steps.
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Entry>> entries_;
  size_t finished_bytes_ = 0;
};

}  // namespace kuv::desktop
