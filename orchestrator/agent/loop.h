// The bounded tool loop of one turn: model steps streamed to the person and
// their tool calls handled in order, until the model answers, the turn
// parks, asks the person, is stopped or reaches its step limit. The loop's
// state lives here, one object per run of the loop; what it calls is the
// runner's.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "agent/runner.h"
#include "provider/budget.h"

namespace kuv::agent {

class TurnLoop {
 public:
  // The loop appends to `transcript`'s messages, and builds them anew after
  // a compaction.
  TurnLoop(const Runner& runner, const base::Context& ctx, const TurnSetup& setup, BuiltMessages& transcript,
           const Handlers& handlers, chat::Stream& out, MemoryFlag& memory, Turn& turn);
  TurnLoop(const TurnLoop&) = delete;
  TurnLoop& operator=(const TurnLoop&) = delete;

  base::Result<LoopEnd> Run();

 private:
  // Handles the step's call at `position`: false when the step's later
  // calls are left (the turn's context ended); ended_ is set when the turn
  // ends with this call, final_pass_ when the model is to answer once more
  // without tools.
  base::Result<bool> Call(model::AgentStep& step, size_t position);
  // The step's calls from `from` on, answered as not carried out.
  void NotCarriedOut(model::AgentStep& step, size_t from);
  // The transcript's size, measuring only the messages added since.
  int64_t MessagesSize();

  const Runner& runner_;
  const base::Context& ctx_;
  const TurnSetup& setup_;
  BuiltMessages& built_;
  std::vector<provider::Message>& transcript_;  // built_'s messages
  // Their sizes: the transcript only grows, but for a rebuild after a
  // compaction, which brings its own.
  provider::SizeMemo& sizes_;
  const Handlers& handlers_;
  chat::Stream& out_;
  MemoryFlag& memory_;
  Turn& turn_;

  ApprovedActions approved_;  // the action hashes the person approved in this turn
  int status_checks_ = 0;     // background_status calls so far
  bool final_pass_ = false;
  std::optional<LoopEnd> ended_;
};

}  // namespace kuv::agent
