// The conversation store: conversations and their chat list, the
// transcript (steps with text, reasoning and tool calls), summaries, context
// use and model calls (AgentStore). Turns parked on a person's approval and
// delegated work are store modules of their own (store/parks,
// store/delegations).
//
// Operations keyed by a conversation id alone trust their caller to have
// resolved the conversation within its workspace first (GetSession,
// GetSessionByUID). Operations that take a record fill in the fields they
// name (ids, times, defaults) in the caller's record.
//
// Races are decided in the database: step numbers come from the
// conversation's counter (NextSeq, AddStep), whoever asks at the same time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "model/conversation.h"

namespace kuv::store {

// A place in the chat list's order: the conversations after it are the ones
// a list read there goes on with.
struct ChatCursor {
  bool Pinned = false;
  base::Time At;  // its last message, else its start
  int64_t ID = 0;
};

// What the chat list asks for: one person's conversations in one workspace,
// optionally searched, optionally from a place on.
struct ChatQuery {
  int64_t WorkspaceID = 0;
  int64_t UserID = 0;
  std::string Query;  // what the person typed; may be empty
  int Limit = 0;      // 1..200; anything else lists 50
  std::optional<ChatCursor> After;
};

// A change of a chat-list entry; an absent field stays as it is.
struct ChatUpdate {
  std::optional<std::string> Title;  // empty makes it untitled
  std::optional<bool> IsPinned;
  std::optional<std::string> TitleColor;  // empty is the ordinary colour
};

// One page of a conversation's own timeline, oldest step first.
struct TranscriptPageResult {
  std::vector<model::AgentStep> Steps;
  bool More = false;  // older steps lie before the page
};

// A conversation's steps as one read found them, shared rather than copied.
// Each step is immutable: a step written again comes as a new object in a
// later read, so a reader that keeps an earlier read alive tells the steps
// that did not change by their address.
struct TranscriptRead {
  int64_t Version = 0;                                         // the transcript version it was read at
  std::vector<std::shared_ptr<const model::AgentStep>> Steps;  // in step order
};

// A conversation whose turn has ended, as SettleChat reads it.
struct SettledChat {
  model::AgentSession Session;
  bool Delegating = false;  // a delegation of it still runs
};

// How one of the conversation's runs ended, for SettleChat to record.
struct RunEnd {
  int64_t RunID = 0;
  std::string Status;
};

// What the write of a model's answer also does, in its transaction.
struct AnswerWrite {
  // Take the conversation's next step number too, for the writer's next
  // step: handed back in Held (-1 when the write took none).
  bool HoldNext = false;
  int64_t Held = -1;
  // How full the context is, recorded as NextSeq records it.
  const model::ContextUse* Use = nullptr;
  // When not empty, end the turn with this status as FinishTurn does, once
  // the answer is in (its message counted).
  std::string Finish;
};

// What a transcript is shaped with besides its steps.
struct TranscriptMarks {
  std::optional<model::Compaction> Latest;  // the newest summary, when there is one
  int64_t SetAsideBefore = 0;               // the set-aside mark (0: none)
};

class AgentStore {
 public:
  virtual ~AgentStore() = default;

  // ---- Conversations -------------------------------------------------

  // Stamps StartedAt, defaults Status to "running" and mints a "ch_" UID
  // when empty, inserts, fills ID. Errors: "insert session: <store error>".
  virtual base::Result<> CreateSession(const base::Context& ctx, model::AgentSession& s) = 0;
  // The conversation of that workspace; ErrNotFound otherwise. Its app link
  // is not read back (see the app store).
  virtual base::Result<model::AgentSession> GetSession(const base::Context& ctx, int64_t workspace_id,
                                                       int64_t session_id) = 0;
  virtual base::Result<model::AgentSession> GetSessionByUID(const base::Context& ctx, int64_t workspace_id,
                                                            const std::string& uid) = 0;
  // Writes the status; completed_at becomes now for "completed", "failed"
  // and "cancelled", NULL otherwise. A missing conversation is no error.
  virtual base::Result<> SetSessionStatus(const base::Context& ctx, int64_t session_id, const std::string& status) = 0;
  // "manual" or "auto". A missing conversation is no error.
  virtual base::Result<> SetSessionApprovalMode(const base::Context& ctx, int64_t session_id,
                                                const std::string& mode) = 0;
  // Sets the title only where there is none; true when it did.
  virtual base::Result<bool> NameSession(const base::Context& ctx, int64_t session_id, const std::string& title) = 0;
  // Hands out the conversation's next step number, each number once.
  // A missing conversation fails ("next seq: ..."), not with ErrNotFound.
  // With `use`, the same write records how full the context is, as
  // SetContextUse would (a model no longer there is recorded as none).
  virtual base::Result<int64_t> NextSeq(const base::Context& ctx, int64_t session_id,
                                        const model::ContextUse* use = nullptr) = 0;
  // The number the next step will take, without taking it.
  virtual base::Result<int64_t> PendingSeq(const base::Context& ctx, int64_t session_id) = 0;

  // ---- Chat list -------------------------------------------------------

  // Pinned first, then the newest last message (or start), then the highest
  // id. A query keeps the conversations whose title or any text matches
  // every typed word of three or more characters as a word prefix.
  virtual base::Result<std::vector<model::ChatListItem>> ListChats(const base::Context& ctx, const ChatQuery& q) = 0;
  // One of the person's conversations as the list shows it; ErrNotFound when
  // there is none of that id, or it is someone else's.
  virtual base::Result<model::ChatListItem> GetChat(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                                    const std::string& uid) = 0;
  virtual base::Result<> UpdateChat(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                    const std::string& uid, const ChatUpdate& update) = 0;
  virtual base::Result<> MarkChatFinished(const base::Context& ctx, int64_t session_id) = 0;
  // The conversation as GetSession reads it, with whether a delegation of it
  // still runs; when none does and the conversation has a person, it is
  // marked finished as MarkChatFinished does, in the same statement. With
  // `ended`, the run's status is written as RunStore::SetStatus writes it,
  // in one transaction with the mark: both stand or neither. The run is
  // written even when the conversation is not found (ErrNotFound); on any
  // other error nothing of it stands.
  virtual base::Result<SettledChat> SettleChat(const base::Context& ctx, int64_t workspace_id, int64_t session_id,
                                               const RunEnd* ended = nullptr) = 0;
  virtual base::Result<> MarkChatSeen(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                      const std::string& uid) = 0;
  // The person's conversations that have a delegation still running.
  virtual base::Result<std::set<int64_t>> ChatsWithRunningAgents(const base::Context& ctx, int64_t workspace_id,
                                                                 int64_t user_id) = 0;
  // Deletes the conversation and, by cascade, all that hangs off it.
  virtual base::Result<> DeleteChat(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                    const std::string& uid) = 0;
  // last_message_at = now, message_count counted afresh; with `use`, the
  // context use too, as NextSeq records it. With `unused` (0 or more), the
  // step number a turn took ahead and did not use (see AddStep and
  // AnswerWrite) is handed back in the same write when no later number was
  // taken since: the next step takes it, as it would have had the turn not
  // held it.
  virtual base::Result<> TouchChat(const base::Context& ctx, int64_t session_id, const model::ContextUse* use = nullptr,
                                   int64_t unused = -1) = 0;
  // TouchChat and SetSessionStatus in one write, as a turn ends.
  virtual base::Result<> FinishTurn(const base::Context& ctx, int64_t session_id, const std::string& status,
                                    const model::ContextUse* use = nullptr, int64_t unused = -1) = 0;

  // ---- Transcript ------------------------------------------------------

  // Stores the step with its text, reasoning and tool calls, all or
  // nothing; saving again under the same number updates the step. Fills the
  // step's ID and the calls' StepID, SessionID, ExecutionOrder, CreatedAt
  // and missing IDs.
  virtual base::Result<> SaveStep(const base::Context& ctx, model::AgentStep& step) = 0;
  // SaveStep with the records of the model calls that gave the step, in the
  // same transaction: stored with the step or not at all. Fills each call's
  // ID and CreatedAt.
  virtual base::Result<> SaveStep(const base::Context& ctx, model::AgentStep& step,
                                  std::span<model::ModelCall> calls) = 0;
  // SaveStep(step, calls) for the first write of a model's answer, whose
  // calls the conversation may not hold yet. A call whose id the
  // conversation already holds on another step (another process's answer
  // took it first) is stored as "<id>-<step number>" instead, decided by
  // the insert that meets the held id, and the step's call is given the id
  // it was stored under.
  // With `also`, the write also does what it asks, in the same transaction.
  virtual base::Result<> SaveAnswer(const base::Context& ctx, model::AgentStep& step, std::span<model::ModelCall> calls,
                                    AnswerWrite* also = nullptr) = 0;
  // SaveStep for a new step that takes the conversation's next number in
  // the same write (as NextSeq would hand it out), filling Seq. A missing
  // conversation fails like SaveStep's, and takes no number. With `held`,
  // the number after the step's is taken too, for the writer's next step,
  // and given there (-1 when none was taken).
  virtual base::Result<> AddStep(const base::Context& ctx, model::AgentStep& step, int64_t* held = nullptr) = 0;
  // Writes a finished call's outcome onto its stored row (by SessionID and
  // ToolCallID); "resolve tool call: store: not found" when there is none.
  virtual base::Result<> ResolveToolCall(const base::Context& ctx, model::ToolCall& call) = 0;
  // Whether the conversation already holds a call with that vendor id.
  virtual base::Result<bool> HoldsToolCall(const base::Context& ctx, int64_t session_id,
                                           const std::string& tool_call_id) = 0;
  // Every "running" call becomes "failed" (recovery); the count. With a
  // lease given, only calls of conversations where no live process drives
  // a run or a background agent, and no fleet member is out.
  virtual base::Result<int64_t> MarkToolCallsInterrupted(const base::Context& ctx,
                                                         const std::string& recovering = "") = 0;
  // The call with that row id in that workspace.
  virtual base::Result<model::ToolCall> ToolCall(const base::Context& ctx, int64_t workspace_id,
                                                 int64_t tool_call_row_id) = 0;
  // Every step, delegated agents' included, in step order.
  virtual base::Result<std::vector<model::AgentStep>> Transcript(const base::Context& ctx, int64_t session_id) = 0;
  // The same steps, shared: for a reader that reads the transcript at
  // every turn and works only on what changed since its last read. With
  // `marks`, also what Marks gives, read with the steps when it can be.
  virtual base::Result<std::shared_ptr<const TranscriptRead>> SharedTranscript(const base::Context& ctx,
                                                                               int64_t session_id,
                                                                               TranscriptMarks* marks = nullptr) = 0;
  // The conversation's own steps before step number `before` (0: no bound),
  // holding at most `limit` messages and tool calls (0: 100) but always the
  // newest step.
  virtual base::Result<TranscriptPageResult> TranscriptPage(const base::Context& ctx, int64_t session_id,
                                                            int64_t before, int64_t limit) = 0;
  virtual base::Result<model::AgentStep> Step(const base::Context& ctx, int64_t session_id, int64_t step_id) = 0;
  virtual base::Result<std::vector<model::AgentStep>> DelegationSteps(const base::Context& ctx, int64_t session_id,
                                                                      int64_t delegation_id) = 0;

  // ---- Summaries, context use, set-aside, model calls -------------------

  virtual base::Result<> SaveCompaction(const base::Context& ctx, model::Compaction& c) = 0;
  // The newest summary; ErrNotFound when none.
  virtual base::Result<model::Compaction> LatestCompaction(const base::Context& ctx, int64_t session_id) = 0;
  virtual base::Result<> SetContextUse(const base::Context& ctx, int64_t session_id, const model::ContextUse& use) = 0;
  virtual base::Result<model::ContextUse> ContextUse(const base::Context& ctx, int64_t session_id) = 0;
  // The step number before which tool output is set aside (0: none).
  virtual base::Result<int64_t> SetAsideBefore(const base::Context& ctx, int64_t session_id) = 0;
  // LatestCompaction and SetAsideBefore in one read; ErrNotFound when the
  // conversation is missing.
  virtual base::Result<TranscriptMarks> Marks(const base::Context& ctx, int64_t session_id) = 0;
  // Moves the mark forward only; true when it moved.
  virtual base::Result<bool> SetAsideTo(const base::Context& ctx, int64_t session_id, int64_t seq) = 0;
  virtual base::Result<> RecordModelCall(const base::Context& ctx, model::ModelCall& call) = 0;
};

}  // namespace kuv::store
