/*
 * Shrinks a conversation that fills its model's budget, in two stages: SetAside first moves
 * material out without a summary, and only if that is not enough does a model write one.
 * StartCompaction serves a person's request and CompactWhenFull the end of a turn; both go through
 * StartCompactionOf, which holds the conversation and leaves the summary to CompactInBackground.
 * CompactIfFull does the same work inside a running turn and waits for it. DueAt decides fullness
 * for both automatic paths, and the recorded context use is what later checks read.
 */
#include "agent/compact.h"
#include "agent/delegation.h"
#include "agent/runner.h"
#include "agent/turn.h"
#include "app/permissions.h"
#include "app/turnhooks.h"
#include "app/turninputs.h"
#include "app/zones.h"
#include "base/context.h"
#include "model/config_records.h"
#include "model/identity.h"
#include "provider/budget.h"
#include "run/manager.h"
#include "store/delegations/delegations.h"
#include "store/errors/errors.h"
#include "store/store.h"

namespace kuv::app {

using base::Context;
using base::Errorf;
using base::Fail;
using base::Result;

const base::Error ErrStillWorking = base::Error::Sentinel("app: the conversation is still working");
const base::Error ErrNoSummaryModel = base::Error::Sentinel("app: no model to write the summary");

namespace {

// These deadlines limit work done on a fresh background context, which has no caller to cancel it.
constexpr auto kAfterTurnDeadline = std::chrono::seconds(10);
constexpr auto kRecordDeadline = std::chrono::seconds(5);

constexpr std::string_view kNothingNew = "Nothing new has been said since this conversation was last compacted.";
constexpr std::string_view kNotCompacted =
    "The conversation could not be compacted, and is unchanged. Try again in a moment.";
constexpr std::string_view kNotCompactedInTurn =
    "The conversation could not be compacted, so the answer carries on without it.";

// Due when the request fills at least `percent` of the model's budget while
// what would be left after compacting stays below it.
bool DueAt(const model::AIModel* model, int64_t chars, int64_t floor, int64_t percent) {
  auto full = provider::Fullness(model, chars);
  // A fullness that cannot be worked out is never due.
  if (!full || *full < percent) return false;
  // Looks at what compacting could achieve. At 80 percent, a request at 85 with a floor of 30 is
  // due; with a floor of 82 it is not, since it would still be over the limit afterwards and be
  // compacted again and again.
  auto left = provider::Fullness(model, floor);
  return !left || *left < percent;
}

}  // namespace

Result<std::optional<model::Agent>> ChatActivity::GatewayOf(const Context& ctx, int64_t workspace_id) {
  auto gateway = d_.Agents.SettingsByKey(ctx, workspace_id, kGatewayKey);
  if (gateway) return std::optional<model::Agent>(std::move(*gateway));
  // Having no Gateway is a valid answer, given as an empty optional inside a successful result;
  // callers must test both layers.
  if (base::Is(gateway.error(), store::ErrNotFound)) return std::optional<model::Agent>();
  return Fail(Errorf("read the Gateway: {}", gateway.error()));
}

Result<std::optional<model::Agent>> ChatActivity::GatewayDuring(const Context& ctx, int64_t workspace_id,
                                                                int64_t conversation_id) {
  // While a turn runs, the Gateway it was started with is used, so a settings change midway does
  // not alter its limits.
  if (auto facts = running_.Of(conversation_id)) return std::move(facts->Gateway);
  return GatewayOf(ctx, workspace_id);
}

Result<bool> ChatActivity::CompactionDue(const Context& ctx, int64_t workspace_id, int64_t conversation_id,
                                         int64_t percent) {
  auto use = d_.Conversations.ContextUse(ctx, conversation_id);
  if (!use) return Fail(Errorf("read how full the conversation is: {}", use.error()));
  // Without a recorded model there is no budget to measure against.
  if (use->ModelID == 0) return false;
  auto model = d_.Models.GetByID(ctx, workspace_id, use->ModelID);
  if (!model) return false;
  // The floor is what compacting cannot remove: the fixed part of the request plus the last
  // summary, if there is one.
  int64_t floor = use->BaseChars;
  auto latest = d_.Conversations.LatestCompaction(ctx, conversation_id);
  if (latest) {
    // With 20,000 fixed characters and a summary of 5,000, the floor is 25,000. No earlier summary
    // leaves it at 20,000.
    floor += agent::SummaryChars(latest->Summary);
  } else if (!base::Is(latest.error(), store::ErrNotFound)) {
    return Fail(Errorf("read the last summary: {}", latest.error()));
  }
  return DueAt(&*model, use->Chars, floor, percent);
}

std::optional<model::AIModel> ChatActivity::MeasuredModel(const Context& ctx, int64_t workspace_id,
                                                          int64_t conversation_id) {
  auto use = d_.Conversations.ContextUse(ctx, conversation_id);
  // Failures become "no model" rather than errors, because the callee accepts a null model and the
  // compaction can go on without one.
  if (!use || use->ModelID == 0) return std::nullopt;
  auto model = d_.Models.GetByID(ctx, workspace_id, use->ModelID);
  if (!model) return std::nullopt;
  return std::move(*model);
}

ChatActivity::SetAsideOutcome ChatActivity::SetAside(const Context& ctx, int64_t workspace_id, int64_t conversation_id,
                                                     const std::string& zone, const model::AIModel* model) {
  // Failed is a result, not a flag: it is true when all went well, so callers test !Failed for an
  // error. Done can be set together with an error, when material was moved but the new size could
  // not be measured or recorded.
  SetAsideOutcome out;
  auto moved = d_.Agent.SetAside(ctx, conversation_id, model);
  if (!moved) {
    out.Failed = Fail(moved.error());
    return out;
  }
  // Nothing was moved, so the recorded size still holds and Chars and Floor are not filled in.
  if (!*moved) return out;
  out.Done = true;
  auto use = d_.Conversations.ContextUse(ctx, conversation_id);
  if (!use) {
    out.Failed = Fail(Errorf("read how full the conversation is: {}", use.error()));
    return out;
  }
  auto size = d_.Agent.ConversationSize(ctx, workspace_id, conversation_id, zone);
  if (!size) {
    out.Failed = Fail(Errorf("measure the conversation: {}", size.error()));
    return out;
  }
  model::ContextUse again = *use;
  // Only the conversation's part is measured again; the fixed part is kept. With 20,000 fixed and
  // 50,000 measured, 70,000 is recorded. The second measured size becomes the floor in the same
  // way.
  again.Chars = use->BaseChars + size->first;
  if (auto r = d_.Conversations.SetContextUse(ctx, conversation_id, again); !r) {
    out.Failed = Fail(Errorf("record how full the conversation is: {}", r.error()));
    return out;
  }
  out.Chars = again.Chars;
  out.Floor = use->BaseChars + size->second;
  return out;
}

Result<int64_t> ChatActivity::CompactionModel(const Context& ctx, int64_t workspace_id, int64_t user_id,
                                              int64_t preferred_model_id) {
  auto gateway = GatewayOf(ctx, workspace_id);
  if (!gateway) return Fail(gateway.error());
  // A model chosen in the Gateway's compacting settings wins over the person's preferred one, and
  // the assistant's profile is then not resolved at all.
  if (*gateway && (*gateway)->Compacting.ModelID) return *(*gateway)->Compacting.ModelID;
  auto profile = d_.Profile(
      ctx,
      ProfileRequest{
          .WorkspaceID = workspace_id, .UserID = user_id, .Channel = "chat", .PreferredModelID = preferred_model_id});
  if (!profile) return Fail(Errorf("resolve the assistant: {}", profile.error()));
  // Zero means that the profile settled on no model.
  if (profile->ModelID == 0) return Fail(ErrNoSummaryModel);
  return profile->ModelID;
}

Result<> ChatActivity::StartCompactionOf(const Context& ctx, const model::AgentSession& session,
                                         int64_t preferred_model_id, const model::Actor& author, const Enough& enough) {
  const int64_t conv = session.ID;
  const int64_t ws = session.WorkspaceID;
  const int64_t owner = session.UserID;
  // The hold comes before every check, so that no turn can start here between finding the
  // conversation idle and changing it.
  auto held = d_.Runs.Hold(ctx, conv);
  if (!held) {
    // Both kinds of busy become one error, which CompactWhenFull treats as ordinary and does not
    // log.
    if (base::Is(held.error(), run::ErrAnswering) || base::Is(held.error(), run::ErrCompacting)) {
      return Fail(ErrStillWorking);
    }
    return Fail(held.error());
  }
  run::Release release = *held;
  bool handed_over = false;
  // Gives the hold back on the early error returns below, which would otherwise leave the
  // conversation blocked. Once handed_over is set, the background work owns the release.
  struct Guard {
    const run::Release& release;
    const bool& handed_over;
    ~Guard() {
      if (!handed_over) release();
    }
  } guard{release, handed_over};
  // A turn another server runs holds the conversation as one of this
  // process does.
  auto elsewhere = d_.Runs.AnsweringElsewhere(ctx, conv);
  if (!elsewhere) return Fail(Errorf("read what is still running: {}", elsewhere.error()));
  if (!elsewhere->empty()) return Fail(ErrStillWorking);

  std::optional<model::AIModel> measured = MeasuredModel(ctx, ws, conv);
  const model::AIModel* model = measured ? &*measured : nullptr;
  SetAsideOutcome aside = SetAside(ctx, ws, conv, d_.Zones.PersonZone(ctx, owner), model);
  if (!aside.Failed) return aside.Failed;
  // The caller's test decides whether setting aside was enough: any set-aside will do for a
  // person's request, while the automatic path asks whether the conversation is still due.
  if (aside.Done && enough(model, aside.Chars, aside.Floor)) {
    release();
    AnnounceContext(ctx, ws, owner, conv, "");
    return {};
  }
  auto current = d_.Conversations.GetSession(ctx, ws, conv);
  // An open approval or a running delegation stops only the summary; what was set aside above
  // stays so.
  if (current && current->Status == "waiting_approval") return Fail(ErrStillWorking);
  auto running = d_.Delegations.RunningDelegations(ctx, conv);
  if (!running) return Fail(Errorf("read what is still running: {}", running.error()));
  if (!running->empty()) return Fail(ErrStillWorking);
  auto writer = CompactionModel(ctx, ws, owner, preferred_model_id);
  if (!writer) return Fail(writer.error());
  // Checked before anything is announced, so that having nothing to compact is returned to the
  // caller instead of surfacing later from the background.
  if (auto r = d_.Agent.CheckCompactable(ctx, conv); !r) return r;

  AnnounceContext(ctx, ws, owner, conv, "");
  handed_over = true;
  // Everything is captured by value because the locals, release among them, are gone once this
  // function returns. The work gets its own context, so the caller's deadline or cancellation does
  // not end it.
  compactions_.Run([this, ws, owner, release, conv, model_id = *writer, author](const Context& c) {
    CompactInBackground(c, ws, owner, release, conv, model_id, author);
  });
  return {};
}

Result<> ChatActivity::StartCompaction(const Context& ctx, int64_t workspace_id, int64_t user_id,
                                       std::string_view conversation_uid, int64_t preferred_model_id) {
  auto session = d_.Conversations.GetSessionByUID(ctx, workspace_id, std::string(conversation_uid));
  if (!session) return Fail(session.error());
  // Someone else's conversation is answered as if it did not exist.
  if (session->UserID != user_id) return Fail(store::ErrNotFound);
  auto acting = d_.Rights.Acting(ctx, user_id);
  if (!acting) return Fail(acting.error());
  // When the person asks, any set-aside counts as the compaction.
  return StartCompactionOf(ctx, *session, preferred_model_id, *acting,
                           [](const model::AIModel*, int64_t, int64_t) { return true; });
}

void ChatActivity::CompactWhenFull(const std::string& status, const agent::Turn& turn) {
  // Only a turn that completed leads to compaction; other endings leave the conversation as it is.
  if (status != "completed") return;
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), kAfterTurnDeadline);
  auto gateway = GatewayDuring(ctx, turn.WorkspaceID, turn.SessionID);
  // An unset percentage means that automatic compaction is off. A Gateway that cannot be read also
  // ends the attempt, without a log line.
  if (!gateway || !*gateway || !(*gateway)->Compacting.AutoPercent) {
    cancel();
    return;
  }
  const int64_t percent = *(*gateway)->Compacting.AutoPercent;
  auto due = CompactionDue(ctx, turn.WorkspaceID, turn.SessionID, percent);
  if (!due || !*due) {
    if (!due) {
      d_.Log.Warn().Err(due.error()).Int("session_id", turn.SessionID).Msg("decide whether to compact a conversation");
    }
    cancel();
    return;
  }
  auto session = d_.Conversations.GetSession(ctx, turn.WorkspaceID, turn.SessionID);
  if (!session) {
    d_.Log.Warn().Err(session.error()).Int("session_id", turn.SessionID).Msg("read a conversation to compact");
    cancel();
    return;
  }
  // The turn's model stands in for the person's preferred one, and the author is the Gateway's
  // name with id 0, as no person asked for this.
  auto started = StartCompactionOf(ctx, *session, turn.ModelID, model::Actor{0, (*gateway)->Name},
                                   [percent](const model::AIModel* model, int64_t chars, int64_t floor) {
                                     return !DueAt(model, chars, floor, percent);
                                   });
  // Ends only the deadline for starting. A summary already handed to the background runs on its
  // own context.
  cancel();
  // A busy conversation and one with nothing to compact are normal outcomes here, so only other
  // errors are logged.
  if (!started && !base::Is(started.error(), ErrStillWorking) &&
      !base::Is(started.error(), agent::ErrNothingToCompact)) {
    d_.Log.Warn().Err(started.error()).Int("session_id", turn.SessionID).Msg("compact a full conversation");
  }
}

void ChatActivity::CompactInBackground(const Context& ctx, int64_t workspace_id, int64_t owner,
                                       const run::Release& release, int64_t conversation_id, int64_t model_id,
                                       const model::Actor& author) {
  auto done = d_.Agent.Compact(
      ctx, agent::CompactRequest{
               .WorkspaceID = workspace_id, .SessionID = conversation_id, .ModelID = model_id, .By = author});
  if (!done) {
    // The hold goes back before the announcement, so that a person who reacts to the message by
    // trying again does not find the conversation still held.
    release();
    d_.Log.Error().Err(done.error()).Int("session_id", conversation_id).Msg("compact a conversation");
    AnnounceAfter(workspace_id, owner, conversation_id,
                  base::Is(done.error(), agent::ErrNothingToCompact) ? kNothingNew : kNotCompacted);
    return;
  }
  {
    // A fresh context lets the new size be recorded even when the one the summary was written
    // under has ended.
    auto [record_ctx, cancel] = base::WithTimeout(Context::Background(), kRecordDeadline);
    auto use = d_.Conversations.ContextUse(record_ctx, conversation_id);
    Result<> recorded = use ? Result<>() : Fail(use.error());
    if (use) {
      // After compacting, the fixed part and the new summary are what is left: 20,000 and 5,000
      // give 25,000. Without this the old size would stand and the next check could find the
      // conversation full again.
      use->Chars = use->BaseChars + agent::SummaryChars(done->Summary);
      recorded = d_.Conversations.SetContextUse(record_ctx, conversation_id, *use);
    }
    // A failure here is only logged, since the summary itself has been written.
    if (!recorded) {
      d_.Log.Warn()
          .Err(recorded.error())
          .Int("session_id", conversation_id)
          .Msg("record how full a compacted conversation is");
    }
    cancel();
  }
  // Released after the size is recorded, so that work waiting for the conversation does not start
  // from the old figure.
  release();
  AnnounceAfter(workspace_id, owner, conversation_id, "");
}

void ChatActivity::AnnounceAfter(int64_t workspace_id, int64_t user_id, int64_t conversation_id,
                                 std::string_view failed) {
  // Uses its own deadline, so the page still hears of the end when the work failed because its
  // context ran out.
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), kRecordDeadline);
  AnnounceContext(ctx, workspace_id, user_id, conversation_id, failed);
  cancel();
}

Result<bool> ChatActivity::CompactIfFull(const Context& ctx, const agent::Turn& turn, const model::AIModel& model,
                                         int64_t chars, int64_t floor) {
  auto gateway = GatewayDuring(ctx, turn.WorkspaceID, turn.SessionID);
  if (!gateway) return Fail(gateway.error());
  if (!*gateway || !(*gateway)->Compacting.AutoPercent) return false;
  const int64_t percent = *(*gateway)->Compacting.AutoPercent;
  // The caller's figures for the request being built are used here, not the recorded ones that
  // CompactionDue reads.
  if (!DueAt(&model, chars, floor, percent)) return false;

  SetAsideOutcome aside = SetAside(ctx, turn.WorkspaceID, turn.SessionID, turn.Zone, &model);
  if (!aside.Failed) return Fail(aside.Failed.error());
  // True means that the conversation became smaller. If setting aside brought it from 85 to 60
  // percent with a limit of 80, no summary is written.
  if (aside.Done && !DueAt(&model, aside.Chars, aside.Floor, percent)) return true;
  auto running = d_.Delegations.RunningDelegations(ctx, turn.SessionID);
  if (!running) return Fail(Errorf("read what is still running: {}", running.error()));
  // Work handed to other agents still reports into this conversation: no
  // summary while it runs.
  if (!running->empty()) return aside.Done;
  auto writer = CompactionModel(ctx, turn.WorkspaceID, turn.UserID, turn.ModelID);
  if (!writer) return Fail(writer.error());

  // The turn already has the conversation, so the compaction is marked within it instead of taking
  // a new hold as StartCompactionOf does.
  run::Release release = d_.Runs.CompactingInTurn(turn.SessionID);
  AnnounceContext(ctx, turn.WorkspaceID, turn.UserID, turn.SessionID, "");
  auto done = d_.Agent.Compact(ctx, agent::CompactRequest{.WorkspaceID = turn.WorkspaceID,
                                                          .SessionID = turn.SessionID,
                                                          .ModelID = *writer,
                                                          .By = model::Actor{0, (*gateway)->Name}});
  // Released before the result is looked at, so success and failure both end the mark.
  release();
  if (done) return true;
  // Nothing to summarise is no failure: the announcement is made without a message, and the answer
  // tells whether setting aside changed anything.
  if (base::Is(done.error(), agent::ErrNothingToCompact)) {
    AnnounceAfter(turn.WorkspaceID, turn.UserID, turn.SessionID, "");
    return aside.Done;
  }
  // The person sees the fixed text, while the cause goes back to the turn as an error.
  AnnounceAfter(turn.WorkspaceID, turn.UserID, turn.SessionID, kNotCompactedInTurn);
  return Fail(Errorf("compact: {}", done.error()));
}

}  // namespace kuv::app
