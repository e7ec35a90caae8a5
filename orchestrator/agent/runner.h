// The turn runner: one turn of an agent conversation from its start to its
// final frame. `Run` decides what kind of turn it is, prepares the model
// client and the tools, runs the bounded tool loop (model steps streamed to
// the person, tool calls executed or parked for approval) and ends the turn.
//
// One Runner serves every turn of the process and holds no per-turn state;
// between a conversation's turns it keeps the messages built from its steps
// (kept.h).
// Every step, tool call and model call is stored as it happens; frames go
// through the turn's Stream and are never stored.
//
// The public operations below the entry point are the runtime's own
// building blocks; the delegation and runbook code, built beside the
// runner, runs its sub-agents with them.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/attachmentreader.h"
#include "agent/kept.h"
#include "agent/transcript.h"
#include "agent/turn.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/executor.h"
#include "logging/logging.h"
#include "model/conversation.h"
#include "provider/gateway.h"
#include "provider/provider.h"
#include "runbook/checks.h"
#include "store/store.h"
#include "tool/tool.h"

namespace kuv::chat {
class Stream;
}  // namespace kuv::chat

namespace kuv::agent {

struct CompactRequest;
struct DistillRequest;
struct MemoryFlag;
class MemoryQueue;
class Delegations;
class Handoff;
using Handoffs = std::map<std::string, std::shared_ptr<const Handoff>, std::less<>>;

// What the model reads for every call needing approval in the rest of a
// turn in which the person declined one.
inline constexpr std::string_view kDeclinedApproval =
    "The person just declined an action, so you cannot raise another approval this turn. Do not retry it silently. "
    "Acknowledge their decision, and either do what you can WITHOUT this action or ask them how they would like to "
    "proceed.";

// The model a turn runs on, resolved for its workspace.
using ModelResolver =
    std::function<base::Result<provider::Resolved>(const base::Context&, int64_t workspace_id, int64_t model_id)>;

// The gateway's resolution as a ModelResolver.
ModelResolver ResolverOf(std::shared_ptr<const provider::Gateway> gateway);

// The gateway's reads of models and vendors, from the store.
std::shared_ptr<provider::ModelLookup> StoreModelLookup(store::Store& store);

// How a run of the loop ended.
struct LoopEnd {
  std::string Answer;
  std::string Reasoning;
  bool Waiting = false;  // the turn waits for the person's answer to a question
  // The turn's end was written with its last answer.
  bool EndWritten = false;
};

using Handlers = std::map<std::string, tool::Handler>;
// Action hashes the person approved in this turn.
using ApprovedActions = std::set<std::string, std::less<>>;

// What a turn's loop runs with, prepared once by Run.
struct TurnSetup {
  provider::Resolved Model;
  std::vector<provider::ToolDef> Defs;  // offered to the model
  int64_t DefsSize = 0;                 // their ToolsSize, measured once
  SchemaIndex Index;
};

// One streamed model step: the step to store (calls of known tools only)
// and the calls that named no known tool.
struct StepOutcome {
  model::AgentStep Step;
  std::vector<provider::ToolCall> Unknown;
  std::vector<provider::ThinkingBlock> Thinking;  // signed thinking to send back in this turn
  // The records of the model's answer, written with the step (SaveStep), or
  // alone (WriteModelCalls) when the step is not stored.
  std::vector<model::ModelCall> Calls;
};

// How much of an answer had arrived when a model stream broke.
struct StreamBroken {
  int64_t Spoken = 0;
};

// A delegated agent's park: where its card belongs.
struct ParkedDelegation {
  std::string Key;           // the agent's key
  std::string ParentCallID;  // the main agent's delegate call that runs it
  std::string Mode;          // the hand-off mode
  int64_t ID = 0;            // the delegation row; 0 for inline work
  bool Detached = false;     // background and fleet: one card at a time is live
};

// Every wait of the runner, so tests can run in moments.
struct RunnerTiming {
  std::chrono::nanoseconds Checkpoint = std::chrono::seconds(2);      // partial step while streaming
  std::chrono::nanoseconds Heartbeat = std::chrono::seconds(10);      // while a tool runs
  std::chrono::nanoseconds AsyncTimeout = std::chrono::seconds(90);   // asynchronous tools without their own
  std::chrono::nanoseconds RecordDeadline = std::chrono::seconds(5);  // records written after the fact
};

struct RunnerOptions {
  ModelResolver Models;  // required
  logging::Logger Log;
  // The key of approval tokens: the configured session secret, so that a
  // card delivered again after a restart derives the same token.
  std::string CardSecret;
  std::shared_ptr<AttachmentReader> Attachments;  // may be absent
  RunnerTiming Timing;
  const base::Clock* Clock = &base::SystemClock();
};

class Runner final : public TurnRunner {
 public:
  // Refuses options without a model resolver or a card secret. The store
  // outlives the runner.
  static base::Result<std::shared_ptr<Runner>> New(store::Store& store, RunnerOptions options);
  // Waits for the namings and the distilling still running.
  ~Runner() override;

  // ---- Entry -------------------------------------------------------------

  base::Result<void> Run(const base::Context& ctx, chat::Stream& out, const Turn& turn) override;
  // The conversation's messages kept for its next turn are let go.
  void Forget(int64_t session_id) override { kept_.Forget(session_id); }
  // Conversations whose messages are kept for their next turn.
  size_t KeptConversations() const { return kept_.Conversations(); }

  // Hands the main agent's delegate calls to these hand-offs from now on;
  // without them a delegate call goes to the loadout like any tool. Called
  // once, before the runner serves.
  void UseDelegations(Handoffs handoffs);
  const Delegations* Delegator() const { return delegations_.get(); }
  base::Result<provider::Resolved> ResolveModel(const base::Context& ctx, int64_t workspace_id,
                                                int64_t model_id) const {
    return options_.Models(ctx, workspace_id, model_id);
  }

  // Ends a turn as failed with a sentence for the person; always
  // ErrTurnFailed.
  base::Error Fail(const base::Context& ctx, chat::Stream& out, std::string_view text, const Turn& turn) const;

  // ---- The loop ------------------------------------------------------------

  // Builds the main agent's transcript and runs its tool loop over it, then
  // keeps the transcript for the conversation's next turn; `said` gets the
  // person's messages in the transcript last sent. A transcript that
  // cannot be built fails the turn.
  // A `note` is put after the transcript as the person's message without
  // being stored; the transcript is then not kept.
  base::Result<LoopEnd> MainLoop(const base::Context& ctx, const TurnSetup& setup, Turn& turn, chat::Stream& out,
                                 MemoryFlag& memory, int64_t& said, std::string_view note = {}) const;

  // ---- Model steps ---------------------------------------------------------

  void RecordModelCall(const base::Context& ctx, const provider::Resolved& model, base::SteadyTime start,
                       const provider::Usage& usage, const Turn& turn, const provider::GenerateRequest& req) const;
  void RecordModelFailure(const base::Context& ctx, const provider::Resolved& model, base::SteadyTime start,
                          const base::Error& err, const Turn& turn) const;
  // The id a model's call is known by in the conversation: the vendor's,
  // unless the conversation already holds it (a model that numbers its
  // calls per answer, or two agents of one conversation), then that id
  // with the step's number after a "-". Call ids are the keys of the
  // conversation's call records, and the transcript sent back pairs each
  // answer with its call by this id.
  std::string OwnCallID(const base::Context& ctx, int64_t session_id, int64_t seq, const std::string& vendor_id) const;

  // ---- Tool execution --------------------------------------------------------

  // A refusal, or nothing and the schema as the validator adjusted it.
  std::pair<std::optional<tool::Result>, tool::Schema> RunValidator(const base::Context& ctx, const Turn& turn,
                                                                    const model::ToolCall& call,
                                                                    const tool::Schema& schema) const;
  base::Result<tool::Result> InvokeHandler(const base::Context& ctx, const Turn& turn, const tool::Schema& schema,
                                           const model::ToolCall& call, const tool::Handler& handler,
                                           chat::Stream& out) const;
  base::Result<tool::Result> ToolFailure(const base::Context& ctx, const Turn& turn, const tool::Schema* schema,
                                         model::ToolCall& call, std::string_view message, chat::Stream& out) const;
  void ResolveCall(const base::Context& ctx, const Turn& turn, model::ToolCall& call, std::string_view status,
                   std::string_view content, std::string_view error_text, std::chrono::nanoseconds took,
                   bool approved) const;
  // `agent` marks the frame as a delegated agent's.
  static base::Result<void> EmitToolDone(chat::Stream& out, const model::ToolCall& call, std::string_view status,
                                         std::string_view output, std::chrono::nanoseconds took, std::string id,
                                         bool agent = false);

  // ---- Approval ---------------------------------------------------------------

  // ErrTurnParked once the card is out; any other error means the park
  // failed.
  base::Error Park(const base::Context& ctx, const Turn& turn, const tool::Schema& schema,
                   const provider::Resolved& model, model::ToolCall& call, const std::string& action_hash,
                   const ParkedDelegation* delegation, chat::Stream& out) const;
  base::Result<void> CompleteParkedTool(const base::Context& ctx, const Turn& turn, const Handlers& handlers,
                                        const SchemaIndex& index, chat::Stream& out) const;
  base::Result<tool::Result> RefuseApproval(const base::Context& ctx, const Turn& turn, model::ToolCall& call,
                                            chat::Stream& out) const;

  // ---- Transcript -------------------------------------------------------------

  // Stores the turn's Prompt as the person's step first when it has one.
  // The messages come built from the conversation's kept ones, taken out
  // until the caller keeps them again (KeepTranscript).
  base::Result<BuiltMessages> BuildTranscript(const base::Context& ctx, const Turn& turn, chat::Stream* out) const;

  // ---- What was said, reading, context --------------------------------------

  void Reading(const base::Context& ctx, const std::vector<std::string>& uploads, chat::Stream* out,
               const std::function<void()>& read, const Turn& turn) const;

  base::Result<bool> CompactIfFull(const base::Context& ctx, const TurnSetup& setup,
                                   const std::vector<provider::Message>& messages, int64_t messages_size,
                                   const Turn& turn) const;

  // ---- Compaction ---------------------------------------------------------------

  // Writes and stores a summary of the conversation's own steps since its
  // newest summary, up to the set-aside boundary. Nothing is stored on a
  // failure. Errors: "resolve the model: %w", "load the conversation: %w",
  // "load the summary: %w", ErrNothingToCompact, "read what is set aside:
  // %w", ErrNoRoomToSummarize, "write the summary: %w", ErrEmptySummary,
  // "keep the summary: %w".
  base::Result<model::Compaction> Compact(const base::Context& ctx, const CompactRequest& req) const;
  // ErrNothingToCompact when the conversation said nothing since its newest
  // summary.
  base::Result<void> CheckCompactable(const base::Context& ctx, int64_t session_id) const;

  // ---- Memory and titles ----------------------------------------------------------

  // Takes queued distillings one at a time until the context ends; returns
  // at once. A process that runs turns calls it when it starts serving.
  void RunMemory(const base::Context& ctx) const;
  MemoryQueue& Memory() const { return *memory_; }
  // Starts naming the turn's conversation beside the turn, with the model
  // the turn resolved, unless a naming of it is in flight; returns at once.
  void NameConversation(const base::Context& ctx, const Turn& turn, provider::Resolved model) const;
  // The same, resolving the turn's model first.
  void NameConversation(const base::Context& ctx, const Turn& turn) const;
  // Waits for the namings in flight.
  void WaitNaming() const { naming_tasks_->Wait(); }

  // ---- Set-aside ---------------------------------------------------------------

  // Moves the conversation's set-aside boundary when older tool output
  // should be set aside; true when it moved.
  // The model may be absent (the conversation was never measured).
  base::Result<bool> SetAside(const base::Context& ctx, int64_t session_id, const model::AIModel* model) const;
  // (request characters, floor characters) of the conversation as the next
  // turn would send it, without tools.
  base::Result<std::pair<int64_t, int64_t>> ConversationSize(const base::Context& ctx, int64_t workspace_id,
                                                             int64_t session_id, const std::string& zone) const;

  const logging::Logger& Log() const { return options_.Log; }
  store::Store& Store() const { return store_; }

 private:
  // ---- The turn's own steps, run by Run and its loop (TurnLoop) ----------

  LoopEnd StoppedShort(const base::Context& ctx, int limit, const Turn& turn) const;
  // (asked, answer content)
  base::Result<std::pair<bool, std::string>> AskPerson(const base::Context& ctx, model::ToolCall& call,
                                                       chat::Stream& out, const Turn& turn) const;
  base::Result<LoopEnd> FinalPass(const base::Context& ctx, const provider::Resolved& model,
                                  const std::vector<provider::Message>& transcript, chat::Stream& out,
                                  const Turn& turn) const;
  // Errors: a broken stream (carrying StreamBroken), ErrTurnFailed when the
  // call could not start, a frame write error, or the context's error.
  base::Result<StepOutcome> StreamStep(const base::Context& ctx, const provider::Resolved& model,
                                       const SchemaIndex* index, int64_t seq, chat::Stream& out, const Turn& turn,
                                       const provider::GenerateRequest& req) const;
  // The one-retry rule after StreamStep failed: a replacement step, or the
  // error that ends the turn.
  base::Result<StepOutcome> SettleStreamBreak(const base::Context& ctx, const provider::Resolved& model,
                                              const SchemaIndex* index, int64_t seq, chat::Stream& out,
                                              const base::Error& err, const Turn& turn,
                                              const provider::GenerateRequest& req) const;
  base::Error ModelFailed(const base::Context& ctx, chat::Stream& out, const provider::Resolved& model,
                          const base::Error& err, bool cut_off, const Turn& turn) const;
  // The record of a model call that answered, after its measure of tokens
  // is taken; the caller writes it.
  model::ModelCall AnsweredCall(const base::Context& ctx, const provider::Resolved& model, base::SteadyTime start,
                                const provider::Usage& usage, const Turn& turn,
                                const provider::GenerateRequest& req) const;
  // Writes each record alone, even when the turn has been stopped, and
  // empties the list.
  void WriteModelCalls(const base::Context& ctx, std::vector<model::ModelCall>& calls, const Turn& turn) const;
  // Saves a model's step with the records of its calls, or writes the
  // records alone when the step could not be saved or, unless `even_empty`,
  // has nothing to store. `also`, when given, rides on the step's write
  // (see store::AnswerWrite); a step that is not written does none of it.
  base::Result<> SaveModelStep(const base::Context& ctx, StepOutcome& outcome, const Turn& turn,
                               bool even_empty = false, store::AnswerWrite* also = nullptr) const;
  // Stores a new step of the turn under the number the turn holds, when it
  // holds one, else under the conversation's next (AddStep).
  base::Result<> AddTurnStep(const base::Context& ctx, model::AgentStep& step, const Turn& turn) const;
  // Errors: ErrTurnParked when the call parked the turn, or a frame or
  // store failure on a path that returns it.
  base::Result<tool::Result> ExecuteTool(const base::Context& ctx, const provider::Resolved& model,
                                         model::ToolCall& call, const Handlers& handlers, const SchemaIndex& index,
                                         const ApprovedActions& approved, chat::Stream& out, const Turn& turn,
                                         MemoryFlag& memory) const;
  base::Result<tool::Result> RunWithHeartbeat(const base::Context& ctx, chat::Stream& out,
                                              const std::function<base::Result<tool::Result>()>& work) const;
  base::Result<tool::Result> FinishToolResult(const base::Context& ctx, const Turn& turn, const tool::Schema* schema,
                                              model::ToolCall& call, std::chrono::nanoseconds took, bool approved,
                                              const tool::Result& result, chat::Stream& out, MemoryFlag* memory) const;
  const std::string& CardSecret() const { return options_.CardSecret; }
  void KeepTranscript(const Turn& turn, BuiltMessages built) const { kept_.Keep(turn.SessionID, std::move(built)); }
  // Stores partial steps while a step streams; stopped before the finished
  // or interrupted step is written.
  std::unique_ptr<Checkpointer> Checkpoint(const base::Context& ctx, const Turn& turn, int64_t seq,
                                           const provider::Resolved& model, const StepBuffer& buffer) const;
  void SaveInterrupted(const base::Context& ctx, const Turn& turn, int64_t seq, const provider::Resolved& model,
                       const StepBuffer& buffer) const;
  base::Result<void> FoldInWhatWasSaid(const base::Context& ctx, std::vector<provider::Message>& transcript,
                                       chat::Stream* out, const Turn& turn) const;
  base::Result<model::AgentStep> KeepWhatWasSaid(const base::Context& ctx, const std::string& text,
                                                 const std::vector<std::string>& uploads, const Turn& turn) const;
  void KeepReading(const base::Context& ctx, const std::vector<std::string>& read, const Turn& turn) const;
  // What the person's uploads of each step say, one text per step; none
  // when no step has uploads.
  std::vector<std::string> AttachmentTexts(const base::Context& ctx, std::span<const model::AgentStep* const> steps,
                                           chat::Stream* out, const Turn& turn) const;
  void WithAttachments(const base::Context& ctx, std::vector<model::AgentStep*>& steps, chat::Stream* out,
                       const Turn& turn) const;
  // A conversation's newest summary and what follows it.
  struct Summary {
    bool Found = false;
    std::string Text;
    std::vector<model::AgentStep> After;  // the steps after the one it runs through
  };
  // The steps after the newest summary, when there is one.
  static Summary SinceSummary(const std::optional<model::Compaction>& latest, std::vector<model::AgentStep> steps);
  // Both take the size of the messages (TranscriptSize) measured already.
  void MeasureContext(const TurnSetup& setup, int64_t messages_size, Turn& turn) const;
  // Records the measure not yet recorded, when there is one.
  void RecordContextLeft(const base::Context& ctx, Turn& turn) const;
  // Queues a distilling of the turn's notes when one is due: (the person's
  // messages in the transcript last sent, the turn's memory flag, the turn).
  void ScheduleMemory(int64_t said, const MemoryFlag& memory, const Turn& turn) const;
  // Rewrites the notes a request names; failures are logged.
  void Distill(const DistillRequest& req) const;
  const RunnerTiming& Timing() const { return options_.Timing; }

  // ---- The runner's own state ------------------------------------------

  Runner(store::Store& store, RunnerOptions options);

  // A context that keeps ctx's values but not its cancellation, bounded by
  // the record deadline: for records of what already happened.
  std::pair<base::Context, base::CancelFunc> Detached(const base::Context& ctx) const;
  base::Time Now() const { return options_.Clock->Now(); }
  friend class TurnLoop;
  friend class RunbookSteps;

  base::Result<Summary> OwnSinceSummary(const base::Context& ctx, int64_t session_id) const;
  base::Result<model::Compaction> CompactWith(const base::Context& ctx, const CompactRequest& req,
                                              const provider::Resolved& model) const;
  // One call of the model without streaming, recorded as a model call of
  // the turn; a failure is recorded only when asked.
  base::Result<std::string> AskOnce(const base::Context& ctx, const provider::Resolved& model, std::string_view system,
                                    std::string_view user, int64_t max_tokens, const Turn& turn,
                                    bool record_failure) const;
  void Name(const base::Context& ctx, const Turn& turn, const provider::Resolved& model) const;
  base::Result<void> DistillScope(const base::Context& ctx, const DistillRequest& req, const std::string& scope,
                                  const provider::Resolved& model, const std::string& recent) const;

  store::Store& store_;
  RunnerOptions options_;
  std::unique_ptr<MemoryQueue> memory_;
  std::shared_ptr<const Delegations> delegations_;
  // Conversations whose naming is in flight, and the naming tasks.
  mutable std::mutex naming_mu_;
  mutable std::set<int64_t> naming_;
  std::shared_ptr<base::Tracker> naming_tasks_ = std::make_shared<base::Tracker>();
  // Call ids handed out lately, per conversation: calls not yet stored
  // that another agent of the conversation must not take.
  mutable std::mutex call_ids_mu_;
  mutable std::set<std::pair<int64_t, std::string>> call_ids_;
  mutable std::deque<std::pair<int64_t, std::string>> call_id_order_;
  static constexpr size_t kCallIDsKept = 4096;
  static constexpr size_t kKeptMessageBytes = 64 << 20;
  mutable KeptMessages kept_{kKeptMessageBytes};
};

// The title and text a person sees for a failed model call of that class.
std::pair<std::string, std::string> FailureWords(std::string_view problem, std::string_view vendor,
                                                 std::string_view model_key, bool cut_off);

// A model's answer made a conversation title: its first line without a
// "Title:" prefix, quotes and closing punctuation, at most 80 characters.
std::string CleanTitle(std::string_view answer);

// An ask_person call's question and options, checked; and the answer that
// refuses one with its problem.
runbook::AskCheck CheckedAsk(std::string_view args);
std::string AskRefusal(std::string_view problem);

// The answer to a call naming a tool the turn does not have.
std::string UnavailableToolNote(std::string_view name);

// The error sentence of a failed result: its "error" member, else its kind.
std::string ResultErrorText(const tool::Result& result);

// Runs `work` under a deadline in a task of its own; when the deadline or
// the turn ends first, the result is the context's error, the task is
// cancelled and its late outcome is dropped. The task stays counted by the
// tracker the context carries (base::Track), so its owner waits for it.
base::Result<tool::Result> RunAsyncTool(const base::Context& ctx, std::chrono::nanoseconds timeout,
                                        std::function<base::Result<tool::Result>(const base::Context&)> work);

}  // namespace kuv::agent
