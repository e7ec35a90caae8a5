/*
 * Runs one call to a model as a step of a turn: it opens the vendor's stream, passes text,
 * reasoning and tool calls on to the client while gathering them in a buffer, and returns the
 * finished step unsaved. A stream that breaks comes back as an error with a StreamBroken payload,
 * which SettleStreamBreak reads to choose between one more try and telling the person. Records of
 * answered calls travel in the outcome, so whoever receives it must pass it to SaveModelStep or
 * WriteModelCalls, or they are lost. Failures meant for the person go through ModelFailed, which
 * marks the session failed and returns ErrTurnFailed.
 */
#include <fmt/format.h>

#include "agent/runner.h"
#include "provider/budget.h"
#include "provider/explain.h"

namespace kuv::agent {
namespace {

using std::chrono::steady_clock;

int64_t MillisSince(base::SteadyTime start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - start).count();
}

// A broken stream's error: the stream's own text, wrapping its error and
// carrying how much had been said.
base::Error Broken(const base::Error& err, int64_t spoken) {
  // SettleStreamBreak looks for this payload with base::As, which is how it tells a stream that
  // broke once open from the other errors StreamStep returns.
  return base::Error::Wrapping(err.Message(), {err, base::Error::WithPayload("stream broken", StreamBroken{spoken})});
}

// A vendor without a name is shown by its key, so the sentences in FailureWords still have a
// subject.
std::string VendorName(const provider::Resolved& model) {
  return model.Vendor.Name.empty() ? model.Vendor.VendorKey : model.Vendor.Name;
}

// Stops the checkpoint and cancels the vendor's stream on every way out.
struct StepGuard {
  // Refers to the caller's pointer, so the guard must be declared after it: locals are destroyed
  // in reverse order, and the checkpoint has to be alive when the guard stops it.
  std::unique_ptr<Checkpointer>& checkpoint;
  base::CancelFunc cancel_stream;
  ~StepGuard() {
    // After an interrupted step this is the second Stop on the same checkpoint, so Stop has to
    // bear being called twice.
    if (checkpoint) checkpoint->Stop();
    cancel_stream();
  }
};

}  // namespace

// Gives the title and the text shown to the person for a problem named by provider::Explain. The
// tests run in order, and a problem that none of them names ends at "No answer".
std::pair<std::string, std::string> FailureWords(std::string_view problem, std::string_view vendor,
                                                 std::string_view model_key, bool cut_off) {
  if (problem == "token_limit") {
    return {"Answer cut off",
            fmt::format("{} stopped the answer at the longest length it may give, so it is incomplete. Ask for a "
                        "shorter answer, or split the request into smaller steps.",
                        vendor)};
  }
  // Has to stand before the plain "unreachable" case further down. With cut_off set, "unreachable"
  // gives "Answer cut off"; without it, the same problem falls through to "Could not connect to"
  // the vendor, and "unknown" falls through to "No answer".
  if ((problem == "unknown" || problem == "unreachable") && cut_off) {
    return {"Answer cut off",
            fmt::format("The connection to {} broke in the middle of the answer. Ask again to get the rest.", vendor)};
  }
  if (problem == "key") {
    return {"Sign-in not accepted",
            fmt::format("{} did not accept the API key or the account it signs in with. Update the key in the "
                        "console, under Vendors, or sign in to {} again.",
                        vendor, vendor)};
  }
  if (problem == "busy") {
    return {fmt::format("{} is busy", vendor),
            fmt::format("{} is overloaded right now. Try again in a moment, or switch to another model.", vendor)};
  }
  if (problem == "rate") {
    return {"Too many requests",
            fmt::format("{} is getting too many requests from this account. Wait a minute and try again.", vendor)};
  }
  if (problem == "limit") {
    return {"Out of credit or allowance",
            fmt::format("{} says this account has used up its credit or its usage allowance. Add credit, or wait for "
                        "the allowance to reset, or switch to another model.",
                        vendor)};
  }
  if (problem == "model") {
    return {"Model not available",
            fmt::format("{} does not offer {} to this account. Choose another model in the console, under Vendors.",
                        vendor, model_key)};
  }
  if (problem == "vendor") {
    return {fmt::format("{} had a problem", vendor),
            fmt::format("{} had a technical problem on its side. Try again in a moment.", vendor)};
  }
  if (problem == "content") {
    return {fmt::format("Declined by {}", vendor),
            fmt::format("{} declined to answer this under its own content rules. Rephrase the request, or switch to "
                        "another model.",
                        vendor)};
  }
  if (problem == "refused") {
    return {"Request not accepted",
            fmt::format("{} could not accept the request it was sent. This is a technical problem, not something in "
                        "your message. Switch to another model, or ask an administrator to look at the log.",
                        vendor)};
  }
  // Names the model rather than the vendor, because the length that fits depends on the model.
  if (problem == "too_long") {
    return {"Conversation too long",
            fmt::format("This conversation no longer fits in {}. Compact it, or start a new chat.", model_key)};
  }
  if (problem == "certificate") {
    return {"Secure connection failed",
            fmt::format("The connection to {} could not be verified as secure, so it was stopped. A proxy or security "
                        "software on this computer is the usual cause.",
                        vendor)};
  }
  if (problem == "address") {
    return {fmt::format("{} is not at its address", vendor),
            fmt::format("Something answered at the address set for {}, but not as a model service does, so the "
                        "address is wrong. Correct it in the console, under Vendors (its list of models there says "
                        "what the address answered).",
                        vendor)};
  }
  if (problem == "unreachable") {
    return {
        fmt::format("Could not connect to {}", vendor),
        fmt::format("Check the internet connection. If {} runs on this computer, check that it is running.", vendor)};
  }
  return {"No answer", fmt::format("{} did not answer. Try again in a moment.", vendor)};
}

// A stream that cannot be opened is told to the person here and returns ErrTurnFailed. One that
// breaks later returns the StreamBroken error without telling anyone, which leaves the choice to
// SettleStreamBreak. When the client cannot be written to, or ctx ends, the plain error is
// returned after what was gathered has been saved.
base::Result<StepOutcome> Runner::StreamStep(const base::Context& ctx, const provider::Resolved& model,
                                             const SchemaIndex* index, int64_t seq, chat::Stream& out, const Turn& turn,
                                             const provider::GenerateRequest& req) const {
  // Durations in the call records count from here, before the stream is opened, so they include
  // the wait for the vendor to accept the request.
  const base::SteadyTime start = steady_clock::now();
  out.Recorded(seq);
  Log()
      .Debug()
      .Int("session_id", turn.SessionID)
      .Int("model_id", model.Model.ID)
      .Int("messages", static_cast<int64_t>(req.Messages.size()))
      .Int("tools", static_cast<int64_t>(req.Tools.size()))
      .Msg("calling model");

  // A reader that stops early must cancel the stream it opened, or the
  // vendor's task waits for room.
  auto [stream_ctx, cancel_stream] = base::WithCancel(ctx);
  auto events = model.Provider->Stream(stream_ctx, req);
  if (!events) {
    // The guard is not set up yet on this path, so the stream's context has to be cancelled by
    // hand.
    cancel_stream();
    RecordModelFailure(ctx, model, start, events.error(), turn);
    return base::Fail(ModelFailed(ctx, out, model, events.error(), false, turn));
  }

  StepBuffer buffer;
  // Declared after the buffer it is given, so that it is destroyed before the buffer.
  std::unique_ptr<Checkpointer> checkpoint = Checkpoint(ctx, turn, seq, model, buffer);
  StepGuard guard{checkpoint, cancel_stream};
  // The records of the answer wait for the step's own write; a step that
  // ends otherwise writes them first, in the order they came.
  StepOutcome outcome;
  // The common end of a step that did not finish. The checkpoint and SaveInterrupted are given the
  // same seq and buffer, so the checkpoint is stopped first, lest an earlier state of the step be
  // written after the last one.
  auto interrupted = [&] {
    checkpoint->Stop();
    WriteModelCalls(ctx, outcome.Calls, turn);
    SaveInterrupted(ctx, turn, seq, model, buffer);
  };

  // Holds the ids as the vendor sent them. A call that comes twice in one stream must be caught
  // before OwnCallID, which would find its id taken, give the repeat a new one and let it pass as
  // a second call.
  std::set<std::string, std::less<>> seen;
  while (auto ev = events->Recv(ctx)) {
    // Starts as a success, so events that send nothing to the client pass the check at the end of
    // the loop.
    base::Result<void> written;
    if (ev->Kind == provider::kContentDelta) {
      // Into the buffer before it goes to the client: if the write fails, the interrupted step
      // that is saved still holds this piece.
      buffer.AddContent(ev->ContentDelta);
      written = out.Delta(ev->ContentDelta);
    } else if (ev->Kind == provider::kReasoningDelta) {
      // Thinking is gathered for the outcome and not sent to the client. It may come without any
      // reasoning text, so the two are tested separately.
      if (ev->Thinking) buffer.AddThinking(*ev->Thinking);
      if (!ev->ReasoningDelta.empty()) {
        buffer.AddReasoning(ev->ReasoningDelta);
        written = out.ReasoningDelta(ev->ReasoningDelta);
      }
    } else if (ev->Kind == provider::kToolCall && ev->ToolCall) {
      if (!seen.insert(ev->ToolCall->ID).second) continue;
      provider::ToolCall call = *ev->ToolCall;
      // From here on the call carries the session's own id, in the buffer, in the frame and among
      // the unknown calls alike.
      call.ID = OwnCallID(ctx, turn.SessionID, seq, call.ID);
      // Without an index no tool is known. An unknown call stays out of the buffer, and so out of
      // the saved step, and the client gets no frame for it; the caller finds it in
      // outcome.Unknown.
      const bool known = index != nullptr && index->find(call.Name) != index->end();
      if (!known) {
        outcome.Unknown.push_back(call);
        continue;
      }
      buffer.AddToolCall(call);
      std::string target = call.Name;
      // The tool a call is aimed at may differ from the one it names. The frame then shows the
      // target, while the buffer keeps the call as the model made it.
      if (auto d = Discovered(call.Name, call.Args, *index)) target = d->first;
      chat::ToolMessage preparing{.Name = target, .FriendlyName = target, .CallID = call.ID};
      if (auto it = index->find(target); it != index->end()) {
        if (!it->second.FriendlyName.empty()) preparing.FriendlyName = it->second.FriendlyName;
        preparing.Service = it->second.Service;
        preparing.Narration = it->second.FriendlyNarration;
      }
      written = out.Write({.Type = std::string(chat::kToolPreparing), .Message = chat::ToJson(preparing)});
    } else if (ev->Kind == provider::kUsage && ev->Usage) {
      // Only gathered here, to be stored together with the step; the turn's spent callback, where
      // there is one, hears of the usage at once.
      outcome.Calls.push_back(AnsweredCall(ctx, model, start, *ev->Usage, turn, req));
      if (turn.spent) turn.spent(*ev->Usage);
    } else if (ev->Kind == provider::kError) {
      base::Error err = ev->Err.value_or(base::Error("the model stream failed"));
      // Written before the failure so the records keep the order of events. This empties the list,
      // so the same call inside interrupted() below writes nothing twice.
      WriteModelCalls(ctx, outcome.Calls, turn);
      RecordModelFailure(ctx, model, start, err, turn);
      // This count decides what SettleStreamBreak may do: at 0 the step can be asked for again,
      // above 0 the person has already seen part of an answer.
      const int64_t spoken = buffer.Spoken();
      Log()
          .Error()
          .Err(err)
          .Int("session_id", turn.SessionID)
          .Int("model_id", model.Model.ID)
          .Str("vendor", model.Vendor.VendorKey)
          .Str("model", model.Model.ModelKey)
          .Int("messages", static_cast<int64_t>(req.Messages.size()))
          .Int("spoken", spoken)
          .Dur("after", steady_clock::now() - start)
          .Msg("model stream failed");
      interrupted();
      return base::Fail(Broken(err, spoken));
    }
    if (!written) {
      interrupted();
      return base::Fail(written.error());
    }
  }
  // The loop also ends when ctx does, so without this check an answer cut short would be returned
  // as a finished one.
  if (auto err = ctx.Err()) {
    interrupted();
    return base::Fail(*err);
  }
  // The step goes back unsaved, with its calls still in the outcome. The guard stops the
  // checkpoint on return, before the caller can save the step.
  outcome.Step = buffer.Step(turn, seq, model, index, false);
  outcome.Thinking = buffer.Thinking();
  return outcome;
}

// Finds an id for the call that the session has not used yet, keeping the vendor's id if it is
// free. With vendor id call_0 at seq 7 the candidates are call_0, call_0-7, call_0-7-2 and so on;
// the eighth, call_0-7-7, ends the search whether or not it is free.
std::string Runner::OwnCallID(const base::Context& ctx, int64_t session_id, int64_t seq,
                              const std::string& vendor_id) const {
  std::string id = vendor_id;
  for (int tries = 1;; ++tries) {
    bool fresh = false;
    {
      // The insert is both the test and the claim, so two steps running at once cannot both find
      // the same id fresh. The lock is let go before the store is asked, so a slow lookup does not
      // hold up other sessions.
      std::lock_guard lock(call_ids_mu_);
      fresh = call_ids_.insert({session_id, id}).second;
      if (fresh) {
        call_id_order_.emplace_back(session_id, id);
        // The deque holds the same entries as the set in order of arrival, so the oldest can be
        // dropped from both; change them only together.
        if (call_id_order_.size() > kCallIDsKept) {
          call_ids_.erase(call_id_order_.front());
          call_id_order_.pop_front();
        }
      }
    }
    if (fresh) {
      // The set in memory knows ids that may not be saved yet; the store knows the saved ones that
      // the set has dropped or that date from before this runner. An id has to be free in both.
      auto held = Store().Agent().HoldsToolCall(ctx, session_id, id);
      if (!held) {
        Log().Warn().Err(held.error()).Int("session_id", session_id).Msg("look up a call id");
        // A failed lookup does not stop the turn: the id is at least new to the set in memory.
        return id;
      }
      if (!*held) return id;
    }
    if (tries == 8) return id;
    id = tries == 1 ? fmt::format("{}-{}", vendor_id, seq) : fmt::format("{}-{}-{}", vendor_id, seq, tries);
  }
}

base::Result<StepOutcome> Runner::SettleStreamBreak(const base::Context& ctx, const provider::Resolved& model,
                                                    const SchemaIndex* index, int64_t seq, chat::Stream& out,
                                                    const base::Error& err, const Turn& turn,
                                                    const provider::GenerateRequest& req) const {
  auto broken = base::As<StreamBroken>(err);
  // An error without the payload is passed on untouched, because it is not a broken stream; one
  // from a stream that never opened has already been told to the person.
  if (!broken) return base::Fail(err);
  // Trying again would send a second answer after the part already shown, so the break is reported
  // as an answer cut off.
  if (broken->Spoken > 0) {
    Log()
        .Warn()
        .Err(err)
        .Int("session_id", turn.SessionID)
        .Int("spoken", broken->Spoken)
        .Msg("model stream broke mid-answer, not retrying");
    return base::Fail(ModelFailed(ctx, out, model, err, true, turn));
  }
  const std::string problem = provider::Explain(err);
  // Only these four are worth asking again. "rate", for one, goes straight to the person, whose
  // message says to wait a minute.
  if (problem != "busy" && problem != "vendor" && problem != "unknown" && problem != "unreachable") {
    Log()
        .Warn()
        .Err(err)
        .Int("session_id", turn.SessionID)
        .Str("problem", problem)
        .Msg("model call failed in a way asking again cannot fix, not retrying");
    return base::Fail(ModelFailed(ctx, out, model, err, false, turn));
  }
  Log()
      .Warn()
      .Err(err)
      .Int("session_id", turn.SessionID)
      .Str("vendor", model.Vendor.VendorKey)
      .Msg("model stream broke before it said anything, trying once more");
  // Calls StreamStep and not this method, which is what keeps it to one more try. The step keeps
  // its seq.
  auto again = StreamStep(ctx, model, index, seq, out, turn, req);
  if (again) return again;
  // Only a second break still has to be told. If the second stream did not open, StreamStep has
  // already gone through ModelFailed, and doing so here too would send the person two failures.
  if (auto second = base::As<StreamBroken>(again.error())) {
    Log().Error().Err(again.error()).Int("session_id", turn.SessionID).Msg("model stream broke twice");
    return base::Fail(ModelFailed(ctx, out, model, again.error(), second->Spoken > 0, turn));
  }
  return base::Fail(again.error());
}

// Returns ErrTurnFailed whatever err was, so the cause has to be logged or recorded elsewhere.
// Failing to set the status or to send the frame is only logged.
base::Error Runner::ModelFailed(const base::Context& ctx, chat::Stream& out, const provider::Resolved& model,
                                const base::Error& err, bool cut_off, const Turn& turn) const {
  const std::string problem = provider::Explain(err);
  auto [title, text] = FailureWords(problem, VendorName(model), model.Model.ModelKey, cut_off);
  // The status is set before the frame goes out, so a client that looks up the session on
  // receiving the frame can find it failed already.
  if (auto r = Store().Agent().SetSessionStatus(ctx, turn.SessionID, "failed"); !r) {
    Log().Error().Err(r.error()).Int("session_id", turn.SessionID).Msg("mark session failed");
  }
  if (auto r = out.Failed(text, problem, title); !r) {
    Log().Error().Err(r.error()).Int("session_id", turn.SessionID).Msg("stream failure frame");
  }
  return ErrTurnFailed;
}

// Stores the record at once, on its own, unlike StreamStep, which leaves its records to be stored
// with the step.
void Runner::RecordModelCall(const base::Context& ctx, const provider::Resolved& model, base::SteadyTime start,
                             const provider::Usage& usage, const Turn& turn,
                             const provider::GenerateRequest& req) const {
  model::ModelCall call = AnsweredCall(ctx, model, start, usage, turn, req);
  if (auto r = Store().Agent().RecordModelCall(ctx, call); !r) {
    Log().Error().Err(r.error()).Int("session_id", turn.SessionID).Msg("record model call");
  }
}

void Runner::WriteModelCalls(const base::Context& ctx, std::vector<model::ModelCall>& calls, const Turn& turn) const {
  if (calls.empty()) return;
  // This also runs after ctx has ended, so the records are written under a context of their own;
  // the vendor's answer was used even if the turn was stopped.
  auto [record_ctx, cancel] = Detached(ctx);
  for (model::ModelCall& call : calls) {
    if (auto r = Store().Agent().RecordModelCall(record_ctx, call); !r) {
      Log().Error().Err(r.error()).Int("session_id", turn.SessionID).Msg("record model call");
    }
  }
  cancel();
  // Emptied even if a write failed, so a further call with the same list does nothing.
  calls.clear();
}

// Stores the step and its calls in one write. A step without text, reasoning or tool calls is not
// stored unless even_empty is set; its calls are still recorded, but `also` is then not written.
base::Result<> Runner::SaveModelStep(const base::Context& ctx, StepOutcome& outcome, const Turn& turn, bool even_empty,
                                     store::AnswerWrite* also) const {
  model::AgentStep& step = outcome.Step;
  if (!even_empty && !step.HasText() && step.Reasoning.empty() && step.ToolCalls.empty()) {
    WriteModelCalls(ctx, outcome.Calls, turn);
    return {};
  }
  auto saved = Store().Agent().SaveAnswer(ctx, step, outcome.Calls, also);
  // A failed write stored none of it: the calls were made all the same.
  if (!saved) WriteModelCalls(ctx, outcome.Calls, turn);
  // After a good save the calls are stored with the step, and leaving them in the outcome would
  // let a later write record them again.
  outcome.Calls.clear();
  return saved;
}

// Besides building the record, this teaches the store how many tokens the model counts for a
// number of characters, so it should run once for each usage reported.
model::ModelCall Runner::AnsweredCall(const base::Context& ctx, const provider::Resolved& model, base::SteadyTime start,
                                      const provider::Usage& usage, const Turn& turn,
                                      const provider::GenerateRequest& req) const {
  // A request with files counts as 0 characters, in the measure and in the record: its input
  // tokens also pay for the files and would spoil the ratio of tokens to characters.
  bool files = false;
  for (const auto& m : req.Messages) files = files || !m.Files.empty();
  const int64_t chars = files ? 0 : req.Chars;
  if (provider::Measurable(chars, usage.InputTokens)) {
    if (auto r = Store().AIModels().MeasureTokens(ctx, turn.WorkspaceID, model.Model.ID, chars, usage.InputTokens, 0.9);
        !r) {
      Log().Warn().Err(r.error()).Int("model_id", model.Model.ID).Msg("measure the model's tokens");
    }
  }
  model::ModelCall call;
  call.WorkspaceID = turn.WorkspaceID;
  call.SessionID = turn.SessionID;
  call.ModelID = model.Model.ID;
  call.InputTokens = usage.InputTokens;
  call.OutputTokens = usage.OutputTokens;
  call.CacheReadTokens = usage.CacheReadTokens;
  call.CacheWriteTokens = usage.CacheWriteTokens;
  call.InputChars = chars;
  call.DurationMS = MillisSince(start);
  call.Status = "completed";
  return call;
}

// Written at once, since a failed call has no finished step to be stored with. The token counts
// keep their defaults because no usage is known.
void Runner::RecordModelFailure(const base::Context& ctx, const provider::Resolved& model, base::SteadyTime start,
                                const base::Error& err, const Turn& turn) const {
  model::ModelCall call;
  call.WorkspaceID = turn.WorkspaceID;
  call.SessionID = turn.SessionID;
  call.ModelID = model.Model.ID;
  call.DurationMS = MillisSince(start);
  call.Status = "failed";
  call.ErrorText = err.Message();
  if (auto r = Store().Agent().RecordModelCall(ctx, call); !r) {
    Log().Error().Err(r.error()).Int("session_id", turn.SessionID).Msg("record model failure");
  }
}

}  // namespace kuv::agent
