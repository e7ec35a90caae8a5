// look_back: an agent reads back, exactly as stored, what it was sent only
// in short form: a set-aside tool answer or its arguments by ref, a long
// attached file, a span of steps as lines, or a search of the conversation.
// It reads the stored transcript once per call and never runs anything
// again. Each agent reads through its own filter: the main agent its own
// steps, a sub-agent those of its delegation, a runbook turn those of its
// run.
//
// Counts and windows are in characters of the stored UTF-8 text, each byte
// that belongs to no valid sequence counted as one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/profile.h"
#include "base/error.h"
#include "logging/logging.h"
#include "model/conversation.h"
#include "tool/tool.h"

namespace kuv::filestore {
class Store;
}  // namespace kuv::filestore
namespace kuv::store {
class Store;
}  // namespace kuv::store

namespace kuv::app {

inline constexpr size_t kLookBackWindow = 20000;  // characters of content per reading
inline constexpr size_t kLookBackHits = 20;       // search hits per answer
inline constexpr size_t kLookBackAround = 100;    // bytes of a snippet on each side of a match

tool::Schema LookBackSchema();

// The steps of one runbook run that belong to its steps (numbered from 1).
std::vector<model::AgentStep> RunWork(const std::vector<model::AgentStep>& steps, int64_t runbook_run_id);

// The readings by ref, by span and by search, over steps already filtered.
base::Result<tool::Result> LookBackRef(const std::vector<model::AgentStep>& steps, std::string_view ref,
                                       std::string_view part, int64_t from);
base::Result<tool::Result> LookBackSteps(const std::vector<model::AgentStep>& steps, std::string_view span);
base::Result<tool::Result> LookBackSearch(const std::vector<model::AgentStep>& steps, std::string_view words);

// A step as lines: what was said (never the reasoning), then one line per
// tool call with its ref and sizes.
std::string StepLines(const model::AgentStep& step);
// "212" or "120-140" (blanks allowed around each number): (first, last).
std::optional<std::pair<int64_t, int64_t>> ParseSpan(std::string_view text);

// Where look_back reads from: the conversations, the attachments and the
// kept text of files.
struct LookBackStore {
  store::Store& Store;
  const filestore::Store& Files;
  logging::Logger Log;
};

// look_back as each kind of agent gets it.
class LookBacks {
 public:
  explicit LookBacks(LookBackStore from) : from_(std::move(from)) {}

  // look_back over the steps the filter keeps; for a runbook run over its
  // steps; for the main agent over its own steps.
  std::pair<tool::Schema, tool::Handler> LookBack(agent::StepFilter filter) const;
  tool::Handler RunLookBack(int64_t runbook_run_id) const;
  std::pair<tool::Schema, tool::Handler> GatewayLookBack() const;

 private:
  LookBackStore from_;
};

}  // namespace kuv::app
