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
#include "tool/template.h"

namespace kuv::tools::machine {

// Failures of a call that say the computer was not reached, compared by
// identity through the wrap chain.
inline const base::Error ErrNotConnected =
    base::Error::Sentinel("the chat application is not connected on this computer");
inline const base::Error ErrNoAnswer = base::Error::Sentinel("the chat application did not answer in time");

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
  // Tool name -> version as the device announced them when it last
  // linked, also while it is away; nothing when it never linked.
  virtual std::optional<std::map<std::string, int, std::less<>>> Known(int64_t user_id, std::string_view device_id) = 0;
  // Calls a tool on the computer; an answer larger than `max_answer` bytes
  // is refused. `shown` is the text the person sees while it runs.
  virtual base::Result<CallResult> Call(const base::Context& ctx, int64_t user_id, std::string_view device_id,
                                        std::string_view tool_name, size_t max_answer, std::string_view args,
                                        std::string_view shown) = 0;
};

// A picture or PDF file as the computer tools hand it to the reader.
struct Picture {
  std::string Name;
  std::string Type;  // the file type, such as "png"
  std::string Data;  // the bytes; empty when only the head was asked for
};

// A file the person uploaded, or the sentence that tells the model why it
// cannot have it (no such upload of theirs, no longer kept).
struct Uploaded {
  Picture File;
  std::string Refusal;
};

// The picture and PDF reader of the computer tools: the model that the
// workspace set up for reading pictures, and the person's own uploads.
// Refusals are sentences for the model; errors are failures.
class Reader {
 public:
  virtual ~Reader() = default;
  // The model's reading of the picture; empty instructions ask for a full
  // account.
  virtual base::Result<std::string> Read(const base::Context& ctx, int64_t workspace_id, std::string_view instructions,
                                         Picture picture) = 0;
  // Why this workspace cannot have files of that type read; empty when it
  // can.
  virtual std::string Readable(const base::Context& ctx, int64_t workspace_id, std::string_view file_type) = 0;
  // The person's uploaded file by its public id; `head_only` leaves the
  // bytes unread.
  virtual base::Result<Uploaded> Upload(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                        std::string_view public_id, bool head_only) = 0;
};

// The version of each computer tool this server speaks, as the desktop
// program's table gives it (one table for both programs); 0 for a tool it
// does not know.
int SpokenVersion(std::string_view tool);

// Whether that device's chat application is linked now and runs the tool
// at the version this server speaks.
inline bool Speaks(Machines* machines, int64_t user_id, std::string_view device_id, std::string_view tool) {
  if (machines == nullptr || device_id.empty()) return false;
  auto runs = machines->Runs(user_id, device_id);
  if (!runs) return false;
  auto it = runs->find(tool);
  return it != runs->end() && it->second != 0 && it->second == SpokenVersion(tool);
}

// The seam where no desktop link runs: no computer is ever linked, so
// neither a computer tool nor a connection carried through the chat
// application reaches one.
class NoMachines final : public Machines, public tool::Machines {
 public:
  std::optional<std::map<std::string, int, std::less<>>> Runs(int64_t, std::string_view) override {
    return std::nullopt;
  }
  std::optional<std::map<std::string, int, std::less<>>> Known(int64_t, std::string_view) override {
    return std::nullopt;
  }
  bool Online(int64_t, const std::string&) override { return false; }
  base::Result<CallResult> Call(const base::Context&, int64_t, std::string_view, std::string_view, size_t,
                                std::string_view, std::string_view) override {
    return base::Fail(ErrNotConnected);
  }
  base::Result<int> Dial(const base::Context&, int64_t, const std::string&, const std::string&, int,
                         const std::string&) override {
    return base::Fail(ErrNotConnected);
  }
};

}  // namespace kuv::tools::machine
