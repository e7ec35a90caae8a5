// The records of what happens in a conversation: the conversation and its
// list entries, the transcript (steps with their tool calls), model calls,
// context use and summaries, turns parked for approval, delegations and
// fleets, durable runs, queued jobs and uploaded files.
//
// A transcript is a list of steps, not of messages: one assistant turn is
// several steps, and reasoning and tool calls belong to their step. Of these
// records only Attachment has a JSON form of its own; the API and the live
// stream build their own views of the others.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "model/identity.h"
#include "model/record.h"

namespace kuv::model {

// A conversation.
struct AgentSession {
  int64_t ID = 0;   // stays inside the server
  std::string UID;  // "ch_" + 22 characters; what the API speaks of
  int64_t WorkspaceID = 0;
  int64_t UserID = 0;
  std::optional<int64_t> AgentID;  // absent once that agent is deleted
  std::optional<int64_t> WorkflowVersionID;
  std::optional<int64_t> ParentSessionID;
  std::optional<int64_t> ArtifactID;  // the app it is about
  std::string ArtifactMode;           // "develop", "use", or empty
  std::string Channel;
  std::string ExternalKey;
  std::string Title;
  // "running", "waiting_user", "waiting_approval", "scheduled", "completed",
  // "failed" or "cancelled".
  std::string Status;
  std::string ApprovalMode;  // "manual" (default) or "auto"
  bool IsPinned = false;
  std::optional<Time> LastMessageAt;
  int64_t MessageCount = 0;
  Time StartedAt;
  std::optional<Time> CompletedAt;
};

// One entry of a person's chat list.
struct ChatListItem {
  int64_t ID = 0;
  std::string UID;
  std::string Title;
  std::string TitleColor;  // empty is the ordinary colour
  bool Unseen = false;     // finished something since its person last looked
  bool IsPinned = false;
  std::optional<Time> LastMessageAt;
  Time ListedAt;  // what the list sorts it by: its last message, else its start
  int64_t MessageCount = 0;
  std::string AppUID;   // empty when about no app
  std::string AppMode;  // "develop", "use", or empty
};

// One conversation listed with an app.
struct AppConversation {
  int64_t SessionID = 0;
  std::string UID;
  std::string Title;
  Time At;  // its last message, else its start
};

// One tool call of a step, with its arguments and its result.
struct ToolCall {
  int64_t ID = 0;
  int64_t StepID = 0;
  int64_t SessionID = 0;
  int64_t WorkspaceID = 0;
  std::string ToolCallID;  // the model's id; unique in the conversation
  std::string ToolName;
  std::string FriendlyName;
  std::string Service;  // empty for the server's own tools
  JsonText Args;
  JsonText Result;
  // "approval_required", "running", "completed", "failed" or "rejected".
  std::string Status;
  std::string ErrorText;
  int64_t DurationMS = 0;
  int64_t ExecutionOrder = 0;
  bool RequestedApproval = false;
  Time CreatedAt;
  std::optional<Time> CompletedAt;

  // The call has its outcome: anything but "approval_required" or "running".
  bool Resolved() const;
};

// One step of the transcript. With AgentKey and ParentToolCallID both empty
// it is on the conversation's own timeline; with both set it is an inner
// step of a delegated agent.
struct AgentStep {
  int64_t ID = 0;
  int64_t SessionID = 0;
  int64_t Seq = 0;   // from 0, unique in the conversation
  std::string Kind;  // "user" or "assistant"
  std::string Vendor;
  std::string Model;
  bool Partial = false;  // a checkpoint of an answer still arriving
  Time CreatedAt;
  std::string AgentKey;
  std::string ParentToolCallID;
  int64_t DelegationID = 0;
  int64_t RunbookRunID = 0;
  int64_t RunbookStep = 0;
  std::vector<std::string> Attachments;  // public ids, not contents
  std::string Text;
  std::string Reasoning;
  std::vector<ToolCall> ToolCalls;

  // The step has words: Text is more than white space. Models commonly emit
  // two line breaks before a tool call; such a step writes no message.
  bool HasText() const;
};

// One call to a model, for counting and pricing.
struct ModelCall {
  int64_t ID = 0;
  int64_t WorkspaceID = 0;
  int64_t SessionID = 0;
  int64_t ModelID = 0;
  int64_t InputTokens = 0;  // cached or not
  int64_t OutputTokens = 0;
  int64_t InputChars = 0;
  int64_t CacheReadTokens = 0;
  int64_t CacheWriteTokens = 0;
  int64_t DurationMS = 0;
  std::string Status;  // "completed" or "failed"
  std::string ErrorText;
  Time CreatedAt;
};

// How much of its model's window a conversation took, as last measured; the
// percentage is worked out when shown.
struct ContextUse {
  int64_t ModelID = 0;    // 0 once the model is removed
  int64_t Chars = 0;      // messages and tools of the last request
  int64_t BaseChars = 0;  // the part not from the conversation
};

// A summary that stands in for the steps up to ThroughSeq when the next turn
// is built; the steps themselves stay.
struct Compaction : Authored {
  int64_t ID = 0;
  int64_t SessionID = 0;
  int64_t ThroughSeq = 0;
  std::string Summary;
  std::string Vendor;
  std::string Model;
  Time CreatedAt;
};

// Everything needed to finish a tool call that waits for a person, so the
// approval can arrive as a new request, after a restart as well.
struct ParkSnapshot {
  int64_t ID = 0;
  std::string TokenHash;  // of the confirmation token; unique
  std::string TokenSeed;  // empty on rows that keep their minted token
  int64_t WorkspaceID = 0;
  int64_t SessionID = 0;
  int64_t UserID = 0;
  std::optional<int64_t> AgentID;
  int64_t ModelID = 0;
  std::string DeviceID;  // empty when no computer is behind the call
  std::string ToolName;
  std::string ToolCallID;
  JsonText ToolArgs;
  std::string ActionHash;
  std::string DefinitionHash;  // MCP tools
  std::string AgentKey;        // empty for the main assistant
  std::string ParentToolCallID;
  std::optional<int64_t> DelegationID;
  std::string HandoffMode;  // "continue", "terminal", "background" or "fleet"
  // "queued", "pending" (default), "approved", "rejected" or "expired".
  std::string Status;
  Time ExpiresAt;
  Time CreatedAt;
  std::optional<Time> ResolvedAt;
};

// Work handed by the main assistant to another agent, kept durable so that
// background work can be followed, resumed after a crash and reported.
struct AgentDelegation {
  int64_t ID = 0;
  int64_t SessionID = 0;
  int64_t WorkspaceID = 0;
  std::string ParentToolCallID;
  std::string AgentKey;
  std::string Mode;  // "continue", "terminal", "background" or "fleet"
  std::string DeviceID;
  std::optional<int64_t> FleetID;
  std::string Task;      // kept so it can be started again after a crash
  std::string Status;    // "running" (default), "done", "failed" or "cancelled"
  int64_t Attempts = 0;  // 1 on creation
  std::string Owner;     // the lease of the process that drives it; empty for none
  JsonText Progress;     // holds "waiting": true while it waits for a person
  JsonText Result;
  std::string ErrorText;
  Time CreatedAt;
  std::optional<Time> CompletedAt;

  // It has a task and has been started fewer than 2 times.
  bool Resumable() const;
  // "done", "failed" or "cancelled".
  bool Terminal() const;
  // It waits for a person: not terminal, and Progress is a JSON object whose
  // "waiting" is true.
  bool Waiting() const;
};

// A batch of delegations started by one call, answered as one when all
// members are back; how many are back is counted from the members.
struct AgentFleet {
  int64_t ID = 0;
  int64_t SessionID = 0;
  int64_t WorkspaceID = 0;
  std::string ParentToolCallID;
  int64_t ModelID = 0;  // 0 when not recorded
  int64_t Size = 0;
  std::string Status;  // "running" (default), "done" or "cancelled"
  Time Deadline;
  Time CreatedAt;
  std::optional<Time> CompletedAt;
};

// One turn as a unit of work that outlives the request that started it.
struct Run {
  int64_t ID = 0;
  std::string UID;  // "run_" + 22 characters
  int64_t WorkspaceID = 0;
  int64_t SessionID = 0;
  int64_t UserID = 0;
  std::string Owner;  // the lease of the process that runs it; empty for none
  // "running" (default), "completed", "failed", "waiting_approval",
  // "cancelled" or "interrupted".
  std::string Status;
  Time CreatedAt;
  std::optional<Time> CompletedAt;
};

// The status text of a job.
using JobStatus = std::string;
inline constexpr std::string_view kJobPending = "pending";
inline constexpr std::string_view kJobRunning = "running";
inline constexpr std::string_view kJobCompleted = "completed";
inline constexpr std::string_view kJobFailed = "failed";
inline constexpr std::string_view kJobDead = "dead";

// One unit of queued background work.
struct Job {
  std::string ID;  // "job_" + 22 characters
  int64_t WorkspaceID = 0;
  std::string Kind;
  std::string Subject;  // the queue subject it is claimed by
  Bytes Payload;        // JSON bytes
  JobStatus Status;
  int64_t Attempts = 0;
  int64_t MaxAttempts = 0;  // the store's default is 5
  std::string LastError;
  Time RunAfter;
  std::string LockedBy;
  std::optional<Time> LockedAt;
  Time CreatedAt;
  std::optional<Time> CompletedAt;

  // "completed" or "dead"; a "failed" job may still be tried again.
  bool Terminal() const;
};

// One uploaded file and what was made of it. It belongs to a person, not to
// a conversation. JSON: id (the public id), file_name, file_type,
// size_bytes, created_at; the row id, owner and extraction are never written.
struct Attachment {
  int64_t ID = 0;
  std::string PublicID;  // "at_" + 22 characters; the bytes are kept under it
  int64_t WorkspaceID = 0;
  int64_t UserID = 0;
  std::string FileName;  // as given, for showing back only
  std::string FileType;  // as FileTypeOf gives it
  int64_t SizeBytes = 0;
  std::string Extraction;  // what the reading model made of it, read once
  std::optional<Time> ExtractedAt;
  Time CreatedAt;
};

base::Json ToJson(const Attachment& a);
base::Result<void> FromJson(const base::Json& j, Attachment& a);

}  // namespace kuv::model
