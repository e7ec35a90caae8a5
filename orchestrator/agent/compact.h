// Compaction: the older part of what the model is shown is replaced by a
// summary that a model writes, part by part, so that a long conversation
// keeps fitting its model's window. The steps stay stored; only the newest
// summary and the steps after the one it runs through are sent afterwards.
//
// The pieces here are the pure ones: how large a text is inside a request,
// how the steps are rendered for the summarising model, and how that
// rendering is cut into parts that fit it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/conversation.h"
#include "model/identity.h"

namespace kuv::agent {

// Nothing the conversation itself said lies after its newest summary.
extern const base::Error ErrNothingToCompact;  // "agent: nothing new to compact"
extern const base::Error
    ErrNoRoomToSummarize;  // "agent: the summary leaves no room in this model's window to read the rest"
extern const base::Error ErrEmptySummary;  // "agent: the model wrote an empty summary"

// What one compaction is asked to do.
struct CompactRequest {
  int64_t WorkspaceID = 0;
  int64_t SessionID = 0;  // the conversation
  int64_t ModelID = 0;    // the model that writes the summary
  model::Actor By;        // UserID 0 when the system compacts on its own
};

inline constexpr int64_t kLargestPart = 40000;  // request characters
inline constexpr int64_t kLeastRoom = 2000;
inline constexpr int64_t kSummaryTokens = 8000;

// The bytes the text takes inside a JSON string written with HTML-safe
// escaping, counted without encoding it.
int64_t EscapedLen(std::string_view text);

// One text per step that says anything: what was said, and each tool call
// with its outcome. Steps below `boundary` show large tool output set aside.
std::vector<std::string> StepTexts(const std::vector<model::AgentStep>& steps, int64_t boundary);

// The next part for the summarising model and the texts still to come.
struct Part {
  std::string Text;
  std::vector<std::string> Rest;
};
// Whole texts while they fit the room (the cap, or less within a positive
// budget once the header that carries `summary` is counted); a text too
// long for one part is carried over into the next. Fails with
// ErrNoRoomToSummarize when the room is below kLeastRoom.
base::Result<Part> NextPart(std::string_view summary, std::vector<std::string> texts, int64_t budget, int64_t cap);

// The request characters a summary adds to a request, as the transcript
// shows it: 0 for an empty one.
int64_t SummaryChars(std::string_view summary);

// The lead before a summary in the model's view of a conversation.
extern const std::string_view kSummaryLead;
// The instructions of the summarising model.
extern const std::string_view kCompactInstructions;

}  // namespace kuv::agent
