/*
 * Carries one turn of an agent conversation from the person's message to the answer, and writes
 * its outcome to the store. Run resolves the model, then hands the turn to a runbook, to delegated
 * work or to MainLoop, which builds the transcript, runs the tool loop over it and keeps the
 * messages for the next turn. The Turn is the shared state: it holds the step number reserved for
 * the answer and the context measure still to be written, and Run settles both once the loop has
 * ended. Records that must outlast a stopped turn are written under a context from Detached. The
 * rest measures, compacts or sets aside a conversation.
 */
#include "agent/runner.h"

#include <fmt/format.h>
#include <algorithm>
#include <limits>

#include "agent/compact.h"
#include "agent/delegation.h"
#include "agent/loop.h"
#include "agent/memory.h"
#include "agent/runbook.h"
#include "agent/setaside.h"
#include "base/text.h"
#include "provider/budget.h"
#include "store/errors/errors.h"

namespace kuv::agent {
namespace {

constexpr std::string_view kNotAvailable = "This agent is not available right now.";
constexpr std::string_view kNotLoaded = "Your conversation could not be loaded.";
// BuildTranscript puts this before the repeated message, and FloorChars looks for exactly this
// text to avoid counting it twice, so both must go on using the one constant.
constexpr std::string_view kLatestLead =
    "This is the person's latest message. The summary above already covers it, and everything done about it so far: "
    "it is repeated here so you know what you are working on. Carry on from where the summary says the work stopped, "
    "without starting again and without asking the person what to do:\n\n";

provider::Message SystemMessage(std::string content) {
  return {.Role = std::string(provider::kRoleSystem), .Content = std::move(content)};
}

provider::Message UserMessage(std::string content) {
  return {.Role = std::string(provider::kRoleUser), .Content = std::move(content)};
}

// Counts by role, so a note added by MainLoop or a latest message repeated after a summary counts
// as well.
int64_t Said(const std::vector<provider::Message>& messages) {
  return std::count_if(messages.begin(), messages.end(),
                       [](const provider::Message& m) { return m.Role == provider::kRoleUser; });
}

// The size of the request right after a compaction, less the summary that
// is not yet written: the system messages and the person's latest message.
int64_t FloorChars(const std::vector<provider::Message>& messages, int64_t tools_size) {
  std::vector<provider::Message> floor;
  size_t i = 0;
  while (i < messages.size() && messages[i].Role == provider::kRoleSystem) floor.push_back(messages[i++]);
  // Searched from the end, so the first hit is the latest message. With no user message at all,
  // the floor is just the system messages and the tools.
  for (size_t k = messages.size(); k > i; --k) {
    const provider::Message& m = messages[k - 1];
    if (m.Role != provider::kRoleUser) continue;
    std::string_view content = m.Content;
    // After an earlier compaction the message already starts with the lead. It is taken off here
    // and put back below, so that it is counted once either way.
    if (content.starts_with(kLatestLead)) content.remove_prefix(kLatestLead.size());
    floor.push_back(UserMessage(std::string(kLatestLead) + std::string(content)));
    break;
  }
  return provider::TranscriptSize(floor) + tools_size;
}

// The gateway's reads, from the store.
class StoreModels final : public provider::ModelLookup {
 public:
  // Holds a reference only: the store must outlive each lookup made from it.
  explicit StoreModels(store::Store& s) : store_(s) {}
  base::Result<model::ModelWithVendor> ModelWithVendor(const base::Context& ctx, int64_t ws, int64_t id) override {
    return store_.AIModels().GetWithVendor(ctx, ws, id);
  }
  base::Result<model::AIVendor> Vendor(const base::Context& ctx, int64_t ws, int64_t id) override {
    return store_.Vendors().GetByID(ctx, ws, id);
  }

 private:
  store::Store& store_;
};

}  // namespace

std::shared_ptr<provider::ModelLookup> StoreModelLookup(store::Store& store) {
  return std::make_shared<StoreModels>(store);
}

// The resolver holds its own share of the gateway, which therefore lives as long as any copy of
// the resolver does.
ModelResolver ResolverOf(std::shared_ptr<const provider::Gateway> gateway) {
  return [gateway](const base::Context& ctx, int64_t workspace_id, int64_t model_id) {
    return gateway->Resolve(ctx, workspace_id, model_id);
  };
}

Runner::Runner(store::Store& store, RunnerOptions options) : store_(store), options_(std::move(options)) {}

void Runner::RunMemory(const base::Context& ctx) const { memory_->Run(ctx); }

// Checks the options before anything is built, so a runner that exists has a model resolver, a
// card secret and a clock.
base::Result<std::shared_ptr<Runner>> Runner::New(store::Store& store, RunnerOptions options) {
  if (!options.Models) return base::Fail("agent: the runner needs a model resolver");
  if (options.CardSecret.empty())
    return base::Fail("agent: the runner needs the session secret to sign approval cards");
  if (options.Clock == nullptr) options.Clock = &base::SystemClock();
  std::shared_ptr<Runner> runner(new Runner(store, std::move(options)));
  // The queue's callback holds a plain pointer. A shared one would make the runner own itself
  // through its queue, and it would never be destroyed.
  runner->memory_ =
      std::make_unique<MemoryQueue>([r = runner.get()](const DistillRequest& req) { r->Distill(req); }, runner->Log());
  return runner;
}

// Until this is called delegations_ is empty, and Run refuses turns that deliver or resume
// delegated work. Call it before turns start, since Run reads the pointer without a lock.
void Runner::UseDelegations(Handoffs handoffs) {
  delegations_ = std::make_shared<const Delegations>(*this, std::move(handoffs));
}

// The queue goes first, while the members its callback reaches through the plain pointer still
// exist. Waiting for the naming tasks here, in the body, likewise comes before any member is
// destroyed.
Runner::~Runner() {
  memory_.reset();
  naming_tasks_->Wait();
}

// The context returned ignores the caller's cancellation but has a deadline of its own, so a
// stopped turn can still be recorded without hanging on the store. The caller must call the cancel
// function once the write is done.
std::pair<base::Context, base::CancelFunc> Runner::Detached(const base::Context& ctx) const {
  return base::WithTimeout(base::WithoutCancel(ctx), options_.Timing.RecordDeadline);
}

// Gives back ErrTurnFailed whatever happens to the two writes: a failure of either is only logged,
// and a failed status write does not keep the person from seeing the text.
base::Error Runner::Fail(const base::Context& ctx, chat::Stream& out, std::string_view text, const Turn& turn) const {
  if (auto r = Store().Agent().SetSessionStatus(ctx, turn.SessionID, "failed"); !r) {
    Log().Error().Err(r.error()).Int("session_id", turn.SessionID).Msg("mark session failed");
  }
  if (auto r = out.Error(text); !r) {
    Log().Error().Err(r.error()).Int("session_id", turn.SessionID).Msg("stream failure frame");
  }
  return ErrTurnFailed;
}

base::Result<void> Runner::Run(const base::Context& ctx, chat::Stream& out, const Turn& in) {
  Turn turn = in;
  // Runbook turns leave here, before the flags and the held number below are set for them.
  if (turn.Runbook) return RunRunbook(*this, ctx, out, turn);
  // The chat list's write at the end records the last measure of the
  // context with it.
  turn.contextAtEnd = true;
  turn.endWithAnswer = true;
  // Shared, so that methods given a const Turn, and copies of the turn, still take from and put
  // into the same holder.
  turn.heldSeq = std::make_shared<HeldSeq>();

  auto resolved = options_.Models(ctx, turn.WorkspaceID, turn.ModelID);
  if (!resolved) {
    Log().Error().Err(resolved.error()).Int("model_id", turn.ModelID).Msg("resolve model");
    return base::Fail(Fail(ctx, out, kNotAvailable, turn));
  }
  // Must come before the setup below, which moves the resolved model away.
  if (turn.NameConversation) NameConversation(ctx, turn, *resolved);

  TurnSetup setup{.Model = std::move(*resolved)};
  // Only Schemas go into Defs and count towards DefsSize; OnDemand tools are found through Index
  // alone. If a name stands in both lists, the OnDemand entry wins because it is written last.
  for (const auto& s : turn.Tools.Schemas) setup.Defs.push_back({s.Name, s.Description, s.InputSchema});
  setup.DefsSize = provider::ToolsSize(setup.Defs);
  for (const auto& s : turn.Tools.Schemas) setup.Index[s.Name] = s;
  for (const auto& s : turn.Tools.OnDemand) setup.Index[s.Name] = s;
  MemoryFlag memory;

  const bool delivers = turn.CompletedFleetID != 0 || turn.CompletedDelegationID != 0;
  const bool resumes_agent = turn.Resume && !turn.Resume->Snapshot.AgentKey.empty();
  // The three delegation branches below use delegations_ without checking it again.
  if ((delivers || resumes_agent) && !delegations_) {
    Log().Error().Int("session_id", turn.SessionID).Msg("delivering delegated work needs the delegation code");
    return base::Fail(Fail(ctx, out, kNotAvailable, turn));
  }
  int64_t said = 0;  // the person's messages in the transcript last sent
  base::Result<LoopEnd> end;
  // The order decides when several are set: a completed fleet comes before a completed delegation,
  // and both before a resume.
  if (turn.CompletedFleetID != 0) {
    end = delegations_->RunFleetCompletion(ctx, setup, turn, out, memory, said);
  } else if (turn.CompletedDelegationID != 0) {
    end = delegations_->RunCompletion(ctx, setup, turn, out, memory, said);
  } else if (resumes_agent) {
    end = delegations_->ResumeDelegation(ctx, setup, turn, out, memory, said);
  } else {
    if (turn.Resume) {
      // Has to finish before MainLoop, which builds its messages from the stored steps and would
      // otherwise find the parked call without its outcome.
      if (auto r = CompleteParkedTool(ctx, turn, turn.Tools.Handlers, setup.Index, out); !r) return r;
      // The parked call's outcome now stands in its stored step: a reader
      // who opens the conversation from here on finds it there, and must
      // not be shown its frame again.
      if (auto pending = Store().Agent().PendingSeq(ctx, turn.SessionID)) {
        out.Recorded(*pending);
      } else {
        Log().Error().Err(pending.error()).Int("session_id", turn.SessionID).Msg("how far the turn is on record");
      }
      // Set on the local copy of the turn, so it holds for the rest of this turn only.
      if (!turn.Resume->Approved) turn.noApprovals = kDeclinedApproval;
    }
    end = MainLoop(ctx, setup, turn, out, memory, said);
  }

  // The chat list's counters, once for all the turn stored, however it
  // ended: the person's message, what came in meanwhile, the answers. A
  // turn that ended well writes its status with them.
  // A number the turn took ahead and did not use is handed back with it.
  {
    auto [record_ctx, cancel] = Detached(ctx);
    // Points into the turn, which is why contextUnrecorded is reset only after the writes below.
    const model::ContextUse* use = turn.contextUnrecorded ? &*turn.contextUnrecorded : nullptr;
    // Taking it leaves no number behind for a later step to use. -1 tells the store there is
    // nothing to hand back.
    const int64_t unused = turn.heldSeq->Take().value_or(-1);
    // All the conditions are needed. If the answer wrote the status but number 42 is still unused,
    // FinishTurn must run anyway to hand 42 back; the same goes for a measure not yet recorded.
    if (end && end->EndWritten && use == nullptr && unused < 0) {
      // The last answer wrote it.
    } else if (end) {
      // A turn that ended with an error goes to TouchChat instead, which is given no status, so
      // one already set, such as "failed", is not replaced from here.
      if (auto r = Store().Agent().FinishTurn(record_ctx, turn.SessionID, end->Waiting ? "waiting_user" : "completed",
                                              use, unused);
          !r) {
        Log().Error().Err(r.error()).Int("session_id", turn.SessionID).Msg("complete session");
      }
    } else if (auto r = Store().Agent().TouchChat(record_ctx, turn.SessionID, use, unused); !r) {
      Log().Error().Err(r.error()).Int("session_id", turn.SessionID).Msg("touch chat");
    }
    cancel();
    turn.contextUnrecorded.reset();
  }
  if (!end) {
    // A parked turn is waiting, not broken: Run succeeds, but sends no result and schedules no
    // memory.
    if (base::Is(end.error(), ErrTurnParked)) return {};
    return base::Fail(end.error());
  }
  // Scheduled before the result is sent, so a stream that has gone away does not cost the memory.
  ScheduleMemory(said, memory, turn);
  return out.Result(end->Answer);
}

base::Result<LoopEnd> Runner::MainLoop(const base::Context& ctx, const TurnSetup& setup, Turn& turn, chat::Stream& out,
                                       MemoryFlag& memory, int64_t& said, std::string_view note) const {
  auto built = BuildTranscript(ctx, turn, &out);
  if (!built) {
    Log().Error().Err(built.error()).Int("session_id", turn.SessionID).Msg("build transcript");
    return base::Fail(Fail(ctx, out, kNotLoaded, turn));
  }
  if (!note.empty()) {
    // The note goes after everything said so far and is never stored as a step.
    built->Messages.push_back({.Role = std::string(provider::kRoleUser), .Content = std::string(note)});
  }
  base::Result<LoopEnd> end = TurnLoop(*this, ctx, setup, *built, turn.Tools.Handlers, out, memory, turn).Run();
  // Under Run the measure waits for the closing write. A caller that has not set contextAtEnd gets
  // it written here.
  if (!turn.contextAtEnd) RecordContextLeft(ctx, turn);
  // Counted before the messages are moved away below, and also when the loop ended with an error.
  said = Said(built->Messages);
  // A note stands in no stored step, so these messages would not match the
  // conversation's steps on the next turn.
  if (note.empty()) {
    KeepTranscript(turn, std::move(*built));
  } else {
    kept_.Forget(turn.SessionID);
  }
  return end;
}

// ---- Transcript ---------------------------------------------------------------

base::Result<BuiltMessages> Runner::BuildTranscript(const base::Context& ctx, const Turn& turn,
                                                    chat::Stream* out) const {
  store::AgentStore& st = Store().Agent();
  // The prompt is stored first and then read back with the rest, so it takes its place among the
  // steps like any other. An empty prompt stores nothing, which lets ConversationSize build a
  // transcript without adding to the conversation.
  if (!turn.Prompt.empty()) {
    model::AgentStep said;
    said.SessionID = turn.SessionID;
    said.Kind = "user";
    said.Text = turn.Prompt;
    said.Attachments = turn.Attachments;
    // The answer's number is taken with the message it answers.
    if (turn.heldSeq) {
      int64_t held = -1;
      if (auto r = st.AddStep(ctx, said, &held); !r) return base::Fail(r.error());
      // A negative value means the store reserved no number, and AddTurnStep will then ask for a
      // new one.
      if (held >= 0) turn.heldSeq->Hold(held);
    } else if (auto r = st.AddStep(ctx, said); !r) {
      return base::Fail(r.error());
    }
  }
  store::TranscriptMarks found;
  auto read = st.SharedTranscript(ctx, turn.SessionID, &found);
  if (!read) return base::Fail(read.error());
  const store::TranscriptMarks* marks = &found;

  // The main agent's own steps since the newest summary. With a summary and
  // nothing said since, the person's latest message is repeated after it.
  // Steps come in order: the last "user" step is the latest, and it was said
  // since when it lies past the summary.
  const int64_t through = marks->Latest ? marks->Latest->ThroughSeq : std::numeric_limits<int64_t>::min();
  MessageSources sources{
      .Read = *read, .Dated = turn.Runbook ? Dates() : PersonDates(turn.Zone), .Boundary = marks->SetAsideBefore};
  sources.Steps.reserve((*read)->Steps.size());
  const model::AgentStep* latest = nullptr;
  // Without a summary, through is the lowest possible number and every gateway step is kept.
  for (const auto& step : (*read)->Steps) {
    if (!GatewayStep(*step)) continue;
    // Looked for among all gateway steps, including those the summary covers, because that is
    // where a message to be repeated lies.
    if (step->Kind == "user") latest = step.get();
    if (step->Seq > through) sources.Steps.push_back(step.get());
  }
  // With a summary through step 40 and person's messages at 12 and 38, step 38 is repeated. If
  // there is one at 43 too, it is already among the steps after the summary, and repeating it
  // would show it twice.
  if (!marks->Latest || (latest != nullptr && latest->Seq > through)) latest = nullptr;

  std::vector<const model::AgentStep*> with_files = sources.Steps;
  // Added last, so its files are read in the same go as the others and its text is the last one
  // returned.
  if (latest != nullptr) with_files.push_back(latest);
  sources.Added = AttachmentTexts(ctx, with_files, out, turn);
  std::string latest_added;
  if (latest != nullptr && !sources.Added.empty()) {
    latest_added = std::move(sources.Added.back());
    // Taken off again so that Added matches Steps index for index.
    sources.Added.pop_back();
  }

  std::vector<provider::Message> head;
  // The order matters to FloorChars: system messages lead, the summary among them, and the
  // repeated message follows as a user message.
  if (!turn.SystemPrompt.empty()) head.push_back(SystemMessage(turn.SystemPrompt));
  if (marks->Latest) {
    head.push_back(SystemMessage(std::string(kSummaryLead) + marks->Latest->Summary));
    if (latest != nullptr) {
      head.push_back(
          UserMessage(std::string(kLatestLead) + sources.Dated.Line(latest->CreatedAt) + latest->Text + latest_added));
    }
  }
  BuiltMessages built = kept_.Take(turn.SessionID);
  // The repeated message above needs sources.Dated, so the sources may be moved only now.
  built.Update(std::move(sources), std::move(head));
  return built;
}

// The callback copies the context but refers to the turn, the model and the buffer, so all three
// must outlive the Checkpointer. Each save goes to the same step number.
std::unique_ptr<Checkpointer> Runner::Checkpoint(const base::Context& ctx, const Turn& turn, int64_t seq,
                                                 const provider::Resolved& model, const StepBuffer& buffer) const {
  return std::make_unique<Checkpointer>(ctx, options_.Timing.Checkpoint, [this, ctx, &turn, seq, &model, &buffer] {
    auto [content, reasoning] = buffer.Text();
    // Nothing has arrived yet, and an empty step would only stand in the conversation as a blank
    // answer.
    if (content.empty() && reasoning.empty()) return;
    model::AgentStep partial = buffer.Step(turn, seq, model, nullptr, true);
    // A partial step keeps its text only, so no call stands on record that was never answered.
    partial.ToolCalls.clear();
    if (auto r = Store().Agent().SaveStep(ctx, partial); !r) {
      Log().Warn().Err(r.error()).Int("session_id", turn.SessionID).Msg("checkpoint failed");
    }
  });
}

// Builds the same partial step as a checkpoint, but writes it under a detached context, since an
// interrupted turn's own context may already be cancelled.
void Runner::SaveInterrupted(const base::Context& ctx, const Turn& turn, int64_t seq, const provider::Resolved& model,
                             const StepBuffer& buffer) const {
  auto [content, reasoning] = buffer.Text();
  if (content.empty() && reasoning.empty()) return;
  model::AgentStep partial = buffer.Step(turn, seq, model, nullptr, true);
  partial.ToolCalls.clear();
  auto [record_ctx, cancel] = Detached(ctx);
  if (auto r = Store().Agent().SaveStep(record_ctx, partial); !r) {
    Log().Error().Err(r.error()).Int("session_id", turn.SessionID).Msg("could not save the interrupted answer");
  }
  cancel();
}

// ---- What was said, reading ------------------------------------------------------

base::Result<void> Runner::FoldInWhatWasSaid(const base::Context& ctx, std::vector<provider::Message>& transcript,
                                             chat::Stream* out, const Turn& turn) const {
  if (!turn.Heard) return {};
  std::vector<Heard> heard = turn.Heard();
  if (heard.empty()) return {};
  // Each message is stored before it is shown, so the stream never shows one that is not on
  // record. Its files are read last and go only into the transcript, not into the stored text.
  for (const Heard& h : heard) {
    auto step = KeepWhatWasSaid(ctx, h.Text, h.Attachments, turn);
    if (!step) return base::Fail(step.error());
    if (out != nullptr) {
      if (auto r = out->Write({.Type = std::string(chat::kSaid), .Message = base::Json(h.Text)}); !r) return r;
    }
    std::string content = h.Text;
    if (!h.Attachments.empty() && options_.Attachments) {
      Reading(
          ctx, h.Attachments, out,
          [&] { content += options_.Attachments->Text(ctx, turn.WorkspaceID, turn.UserID, h.Attachments); }, turn);
    }
    // Runbooks get no date line, as in BuildTranscript, so a message reads the same now and when
    // rebuilt from the store.
    std::string line = turn.Runbook ? "" : PersonDates(turn.Zone).Line(step->CreatedAt);
    // Asked again for each message, because the one pushed before it has changed the end of the
    // transcript.
    std::string lead = FollowsToolAnswers(transcript) ? std::string(kAfterToolResults) : "";
    transcript.push_back(UserMessage(fmt::format("{}{}{}", line, lead, content)));
  }
  return {};
}

base::Result<model::AgentStep> Runner::KeepWhatWasSaid(const base::Context& ctx, const std::string& text,
                                                       const std::vector<std::string>& uploads,
                                                       const Turn& turn) const {
  model::AgentStep step;
  step.SessionID = turn.SessionID;
  step.Kind = "user";
  step.Text = text;
  step.Attachments = uploads;
  // Zero means the turn is not inside a runbook run.
  if (turn.runbookRun != 0) {
    step.RunbookRunID = turn.runbookRun;
    step.RunbookStep = turn.runbookStep;
  }
  auto [record_ctx, cancel] = Detached(ctx);
  auto saved = AddTurnStep(record_ctx, step, turn);
  cancel();
  if (!saved) return base::Fail(saved.error());
  return step;
}

base::Result<> Runner::AddTurnStep(const base::Context& ctx, model::AgentStep& step, const Turn& turn) const {
  // If 8 was reserved for the answer and something else is recorded first, that step takes 8 and
  // the answer gets a later number. Steps so stay in the order they happened, and later calls find
  // no held number and use AddStep.
  if (std::optional<int64_t> held = turn.heldSeq ? turn.heldSeq->Take() : std::nullopt) {
    step.Seq = *held;
    return Store().Agent().SaveStep(ctx, step);
  }
  return Store().Agent().AddStep(ctx, step);
}

void Runner::Reading(const base::Context& ctx, const std::vector<std::string>& uploads, chat::Stream* out,
                     const std::function<void()>& read, const Turn& turn) const {
  // Without a stream there is nobody to tell, but the reading itself still has to happen. It runs
  // exactly once on every path through this method.
  if (out == nullptr || !options_.Attachments) {
    read();
    return;
  }
  auto [pictures, pdfs] = options_.Attachments->Unread(ctx, turn.WorkspaceID, turn.UserID, uploads);
  // Nothing is left to read, so no frames are sent.
  if (pictures.empty() && pdfs.empty()) {
    read();
    return;
  }
  auto count = [](size_t images, size_t files) {
    return chat::ToJson(chat::FileCount{static_cast<int64_t>(images), static_cast<int64_t>(files)});
  };
  // Progress only: the reading goes on whether or not anyone saw the frame.
  if (auto r = out->Write({.Type = std::string(chat::kReading), .Message = count(pictures.size(), pdfs.size())}); !r) {
    Log().Debug().Err(r.error()).Int("session_id", turn.SessionID).Msg("reading frame not sent");
  }
  read();
  // What was unread before and no longer is has been read just now. With pictures a and b before
  // and only b after, a is recorded and the frame says one picture; a file that could not be read
  // is not counted.
  auto [still_pictures, still_pdfs] = options_.Attachments->Unread(ctx, turn.WorkspaceID, turn.UserID, uploads);
  auto contains = [](const std::vector<std::string>& list, const std::string& id) {
    return std::find(list.begin(), list.end(), id) != list.end();
  };
  std::vector<std::string> read_now;
  size_t read_pictures = 0, read_pdfs = 0;
  for (const auto& id : pictures) {
    if (!contains(still_pictures, id)) read_now.push_back(id), ++read_pictures;
  }
  for (const auto& id : pdfs) {
    if (!contains(still_pdfs, id)) read_now.push_back(id), ++read_pdfs;
  }
  if (!read_now.empty()) KeepReading(ctx, read_now, turn);
  // Sent even with both counts at zero, so each reading frame is followed by an attempt to close
  // it.
  if (auto r = out->Write({.Type = std::string(chat::kRead), .Message = count(read_pictures, read_pdfs)}); !r) {
    Log().Debug().Err(r.error()).Int("session_id", turn.SessionID).Msg("read frame not sent");
  }
}

void Runner::KeepReading(const base::Context& ctx, const std::vector<std::string>& read, const Turn& turn) const {
  model::AgentStep step;
  step.SessionID = turn.SessionID;
  // An assistant step with files but no text. AttachmentTexts collects files from "user" steps
  // only, so these are not added to the transcript a second time.
  step.Kind = "assistant";
  step.Attachments = read;
  if (turn.runbookRun != 0) {
    step.RunbookRunID = turn.runbookRun;
    step.RunbookStep = turn.runbookStep;
  }
  auto [record_ctx, cancel] = Detached(ctx);
  if (auto r = AddTurnStep(record_ctx, step, turn); !r) {
    Log().Error().Err(r.error()).Int("session_id", turn.SessionID).Msg("record the files read");
  }
  cancel();
}

std::vector<std::string> Runner::AttachmentTexts(const base::Context& ctx,
                                                 std::span<const model::AgentStep* const> steps, chat::Stream* out,
                                                 const Turn& turn) const {
  // The result is either empty or has one entry per step, with an empty string for a step without
  // files. Callers rely on this to match texts to steps by index.
  if (!options_.Attachments) return {};
  // Gathered over all the steps first, so that one pair of frames covers the whole reading.
  std::vector<std::string> uploads;
  for (const model::AgentStep* s : steps) {
    if (s->Kind == "user") uploads.insert(uploads.end(), s->Attachments.begin(), s->Attachments.end());
  }
  if (uploads.empty()) return {};
  std::vector<std::string> texts(steps.size());
  Reading(
      ctx, uploads, out,
      [&] {
        for (size_t i = 0; i < steps.size(); ++i) {
          const model::AgentStep* s = steps[i];
          if (s->Kind != "user" || s->Attachments.empty()) continue;
          texts[i] = options_.Attachments->Text(ctx, turn.WorkspaceID, turn.UserID, s->Attachments);
        }
      },
      turn);
  return texts;
}

void Runner::WithAttachments(const base::Context& ctx, std::vector<model::AgentStep*>& steps, chat::Stream* out,
                             const Turn& turn) const {
  std::vector<const model::AgentStep*> read(steps.begin(), steps.end());
  std::vector<std::string> texts = AttachmentTexts(ctx, read, out, turn);
  // Runs to the number of texts, not of steps: with no files to read there are none, and the steps
  // stay as they are.
  for (size_t i = 0; i < texts.size(); ++i) steps[i]->Text += texts[i];
}

// ---- Context ------------------------------------------------------------------

Runner::Summary Runner::SinceSummary(const std::optional<model::Compaction>& latest,
                                     std::vector<model::AgentStep> steps) {
  // Without a compaction every step counts as after it, and Found stays false.
  if (!latest) return Summary{.After = std::move(steps)};
  Summary out{.Found = true, .Text = latest->Summary};
  for (auto& s : steps) {
    // ThroughSeq itself is covered: with 40, step 40 is dropped and 41 is kept.
    if (s.Seq > latest->ThroughSeq) out.After.push_back(std::move(s));
  }
  return out;
}

void Runner::MeasureContext(const TurnSetup& setup, int64_t messages_size, Turn& turn) const {
  if (!turn.ContextUsed) return;
  // The base is the part present before anything is said: the tools and the system prompt. With
  // messages of 9000, of which the prompt is 1000, and tools of 500, Chars is 9500 and BaseChars
  // 1500.
  int64_t base = setup.DefsSize;
  if (!turn.SystemPrompt.empty()) base += provider::MessageSize(SystemMessage(turn.SystemPrompt));
  // Only noted here; RecordContextLeft or the end of Run writes it. A later measure replaces one
  // not yet written.
  turn.contextUnrecorded =
      model::ContextUse{.ModelID = setup.Model.Model.ID, .Chars = messages_size + setup.DefsSize, .BaseChars = base};
  turn.ContextUsed(setup.Model.Model, messages_size + setup.DefsSize, base);
}

void Runner::RecordContextLeft(const base::Context& ctx, Turn& turn) const {
  if (!turn.contextUnrecorded) return;
  auto [record_ctx, cancel] = Detached(ctx);
  if (auto r = Store().Agent().SetContextUse(record_ctx, turn.SessionID, *turn.contextUnrecorded); !r) {
    Log().Warn().Err(r.error()).Int("session_id", turn.SessionID).Msg("record how full the conversation is");
  }
  cancel();
  // Cleared even if the write failed, so the end of Run does not try the same measure again.
  turn.contextUnrecorded.reset();
}

base::Result<bool> Runner::CompactIfFull(const base::Context& ctx, const TurnSetup& setup,
                                         const std::vector<provider::Message>& messages, int64_t messages_size,
                                         const Turn& turn) const {
  if (!turn.CompactIfFull) return false;
  // The hook gets both the present size and the least a compaction could leave, so it can tell
  // whether compacting would gain anything. Without a hook nothing is ever compacted here.
  return turn.CompactIfFull(ctx, setup.Model.Model, messages_size + setup.DefsSize,
                            FloorChars(messages, setup.DefsSize));
}

// ---- Set-aside -------------------------------------------------------------------

base::Result<bool> Runner::SetAside(const base::Context& ctx, int64_t session_id, const model::AIModel* model) const {
  auto all = Store().Agent().Transcript(ctx, session_id);
  if (!all) return base::Fail(base::Errorf("load the conversation: {}", all.error()));
  int64_t boundary = SetAsideBoundary(GatewaySteps(std::move(*all)), model);
  // Zero means there is nothing to set aside, and the store is left untouched.
  if (boundary == 0) return false;
  auto moved = Store().Agent().SetAsideTo(ctx, session_id, boundary);
  if (!moved) return base::Fail(base::Errorf("set aside: {}", moved.error()));
  return *moved;
}

base::Result<std::pair<int64_t, int64_t>> Runner::ConversationSize(const base::Context& ctx, int64_t workspace_id,
                                                                   int64_t session_id, const std::string& zone) const {
  // A bare turn: with no prompt nothing is stored, and with no system prompt or tools neither size
  // includes them. The null stream means no reading frames are sent.
  Turn turn;
  turn.WorkspaceID = workspace_id;
  turn.SessionID = session_id;
  turn.Zone = zone;
  auto built = BuildTranscript(ctx, turn, nullptr);
  if (!built) return base::Fail(built.error());
  // Both sizes are taken before the messages are moved into the kept transcript.
  auto size = std::make_pair(built->Sizes.Total(), FloorChars(built->Messages, 0));
  KeepTranscript(turn, std::move(*built));
  return size;
}

}  // namespace kuv::agent
