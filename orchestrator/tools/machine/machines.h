// The person's linked computers as the server's tools reach them: which
// tools each computer's chat application runs, and calls of those tools.
// The link registry implements it; the clock and the computer tools use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace kuv::tools::machine {

// What the computer answered to one call.
struct CallResult {
  bool OK = false;
  std::string Content;  // JSON text
  std::string Kind;     // the error kind when not OK
  std::string Message;
};

class Machines {
 public:
  virtual ~Machines() = default;
  // Tool name -> the version that device's chat application offers;
  // nothing when the device is not linked.
  virtual std::optional<std::map<std::string, int, std::less<>>> Runs(int64_t user_id, std::string_view device_id) = 0;
  // Calls a tool on the computer; an answer larger than `max_answer` bytes
  // is refused. `shown` is the text the person sees while it runs.
  virtual base::Result<CallResult> Call(const base::Context& ctx, int64_t user_id, std::string_view device_id,
                                        std::string_view tool_name, size_t max_answer, std::string_view args,
                                        std::string_view shown) = 0;
};

}  // namespace kuv::tools::machine
