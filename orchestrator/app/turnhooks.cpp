/*
 * Tells people over the WebSocket what their chats are doing, and keeps count of compactions
 * running in the background. HookTurns ties ChatActivity to the run manager: a turn's start keeps
 * its facts in `running_`, the meter frames sent during the turn draw on them, and the turn's end
 * drops them, settles the conversation and may send a notice. Most hooks do nothing when there is
 * no WebSocket, but a run's end is recorded all the same. Compactions runs its work on the process
 * executor and lets a shutdown either wait for it or cancel it.
 */
#include "app/turnhooks.h"

#include "agent/turn.h"
#include "app/seams.h"
#include "base/executor.h"
#include "model/conversation.h"
#include "provider/budget.h"
#include "run/manager.h"
#include "run/run.h"
#include "store/delegations/delegations.h"
#include "store/errors/errors.h"
#include "store/store.h"

namespace kuv::app {

using base::Context;
using base::Result;

namespace {

// The hooks start from a background context, which has no deadline of its own, so these limits are
// what keeps a slow store from holding them up: ten seconds at a turn's start and end, five for
// the meter and the title.
constexpr auto kTurnHookDeadline = std::chrono::seconds(10);
constexpr auto kShortHookDeadline = std::chrono::seconds(5);
constexpr int64_t kWarnPercentDefault = 80;

}  // namespace

// `percent` and `failed` are left out when there is nothing to say, so an unknown fullness is not
// mistaken for zero.
base::Json ToJson(const ContextMeter& m) {
  base::Json j = base::Json::object();
  if (m.Percent) j["percent"] = *m.Percent;
  j["warn_at"] = m.WarnAt;
  j["compacting"] = m.Compacting;
  if (!m.Failed.empty()) j["failed"] = m.Failed;
  return j;
}

base::Json ToJson(const ChatNotice& n) {
  return base::Json{{"chat_uid", n.ChatUID},
                    {"workspace_id", n.WorkspaceID},
                    {"reason", n.Reason},
                    {"title", n.Title},
                    {"text", n.Text}};
}

base::Json Notification(std::string_view kind, base::Json payload) {
  return base::Json{{"type", kind}, {"payload", std::move(payload)}};
}

// Chooses the notice from why the run ended and where the session now stands; a reason not listed
// gives none. The order matters: approval is tested first, by reason or by status, and a completed
// run whose session is waiting_user must be caught before the plain completed case. For example,
// "completed" with "waiting_user" gives "answer", not "done".
std::optional<ChatNotice> ChatNoticeFor(const model::AgentSession& session, std::string_view reason) {
  // Only a person's own chats get notices, not other channels or sessions started under a parent.
  if (session.Channel != "chat" || session.ParentSessionID) return std::nullopt;
  ChatNotice n{.ChatUID = session.UID,
               .WorkspaceID = session.WorkspaceID,
               .Title = session.Title.empty() ? "New chat" : session.Title};
  if (reason == "waiting_approval" || session.Status == "waiting_approval") {
    n.Reason = "approval";
    n.Text = "Waiting for your approval.";
  } else if (reason == "completed" && session.Status == "waiting_user") {
    n.Reason = "answer";
    n.Text = "Needs your answer.";
  } else if (reason == "completed") {
    n.Reason = "done";
    n.Text = "Done.";
  } else if (reason == "failed") {
    n.Reason = "failed";
    n.Text = "Stopped with an error.";
  } else {
    return std::nullopt;
  }
  return n;
}

// ---- A conversation's activity ------------------------------------------------

ChatActivity::ChatActivity(Deps deps) : d_(std::move(deps)) {}

// The callbacks hold `this`, so this object must live for as long as the run manager may call
// them.
void ChatActivity::HookTurns() {
  d_.Runs.OnTurnStarted(
      [this](const std::shared_ptr<run::Run>& r, const agent::Turn& turn) { NotifyTurnStarted(r, turn); });
  d_.Runs.OnContext([this](int64_t ws, int64_t user, int64_t conv, const model::AIModel& m, int64_t chars,
                           int64_t base_chars) { RecordContextUse(ws, user, conv, m, chars, base_chars); });
  d_.Runs.OnNamed([this](int64_t ws, int64_t user, int64_t conv) { AnnounceTitle(ws, user, conv); });
  d_.Runs.OnFull([this](const Context& ctx, const agent::Turn& turn, const model::AIModel& m, int64_t chars,
                        int64_t floor) { return CompactIfFull(ctx, turn, m, chars, floor); });
  d_.Runs.OnTurnSettled([this](const agent::Turn& turn, const store::RunEnd& ended) { OnTurnEnded(ended, turn); });
}

// A conversation counts as working while it has a run here or delegations still going. If the
// delegations cannot be read, the answer is that it is not working.
bool ChatActivity::ChatWorking(const Context& ctx, int64_t conversation_id) {
  if (d_.Runs.Busy(conversation_id)) return true;
  auto running = d_.Delegations.RunningDelegations(ctx, conversation_id);
  return running && !running->empty();
}

// Returns the session and whether it is still working. The session is absent when there is no
// WebSocket, when it cannot be read or when it belongs to no user, so a caller holding one may
// notify its owner.
std::pair<std::optional<model::AgentSession>, bool> ChatActivity::Announce(const Context& ctx, int64_t workspace_id,
                                                                           int64_t conversation_id,
                                                                           const store::RunEnd* ended) {
  // A run's end that the settling below does not carry is written first,
  // before anyone is told.
  auto record_alone = [&] {
    if (ended != nullptr) d_.Runs.RecordEnd(ctx, *ended);
  };
  if (d_.WS == nullptr) {
    record_alone();
    return {std::nullopt, false};
  }
  // While another run is busy the chat is not at rest, so settling is skipped and the steps after
  // this block are taken instead.
  if (!d_.Runs.Busy(conversation_id)) {
    // Nothing more to run here: the row, the delegations still running, the
    // mark of a finished chat and the run's end in one statement.
    auto settled = d_.Conversations.SettleChat(ctx, workspace_id, conversation_id, ended);
    if (settled) {
      if (settled->Session.UserID == 0) return {std::nullopt, false};
      NotifyActivity(settled->Session, settled->Delegating);
      return {std::move(settled->Session), settled->Delegating};
    }
    // A conversation gone took the run's end all the same.
    if (base::Is(settled.error(), store::ErrNotFound)) return {std::nullopt, false};
    // Any other failure to settle is only logged. Control then falls through to the separate steps
    // below, which write the run's end on their own.
    d_.Log.Warn().Err(settled.error()).Int("session_id", conversation_id).Msg("settle a conversation at rest");
  }
  // Written before the session is read, because a failed read returns early and would otherwise
  // lose the run's end.
  record_alone();
  auto session = d_.Conversations.GetSession(ctx, workspace_id, conversation_id);
  if (!session || session->UserID == 0) return {std::nullopt, false};
  const bool working = AnnounceActivity(ctx, *session);
  return {std::move(*session), working};
}

bool ChatActivity::AnnounceActivity(const Context& ctx, const model::AgentSession& session) {
  if (session.UserID == 0) return false;
  const bool working = ChatWorking(ctx, session.ID);
  // The finished mark is stored before the owner is told. If storing it fails, the error is logged
  // and the frame still goes out.
  if (!working) {
    if (auto r = d_.Conversations.MarkChatFinished(ctx, session.ID); !r) {
      d_.Log.Error().Err(r.error()).Int("session_id", session.ID).Msg("mark chat finished");
    }
  }
  NotifyActivity(session, working);
  return working;
}

// Needs a WebSocket and does not test for one; Announce and NotifyTurnStarted both return earlier
// when it is null.
void ChatActivity::NotifyActivity(const model::AgentSession& session, bool working) {
  d_.WS->Notify(session.WorkspaceID, session.UserID,
                Notification("activity", base::Json{{"chat_uid", session.UID}, {"working", working}}));
}

void ChatActivity::NotifyTurnStarted(const std::shared_ptr<run::Run>& run, const agent::Turn& turn) {
  if (d_.WS == nullptr) return;
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), kTurnHookDeadline);
  // The conversation the turn already holds saves a read, but only if it is the one this run
  // belongs to. Otherwise the session is read from the store.
  base::Result<model::AgentSession> session =
      turn.Conversation && turn.Conversation->ID == run->SessionID()
          ? base::Result<model::AgentSession>(*turn.Conversation)
          : d_.Conversations.GetSession(ctx, run->WorkspaceID(), run->SessionID());
  if (session) {
    // The Gateway as the turn's profile read it, when it was read there.
    auto gateway = turn.Gateway && turn.WorkspaceID == run->WorkspaceID()
                       ? Result<std::optional<model::Agent>>(*turn.Gateway)
                       : GatewayOf(ctx, run->WorkspaceID());
    // A Gateway that could not be read is not kept, so that later hooks read it afresh instead of
    // taking it for a workspace without one. The turn is announced either way.
    if (gateway) running_.Keep(session->ID, TurnFacts{session->UID, std::move(*gateway)});
    base::Json payload{{"chat_uid", session->UID}, {"run", run->UID()}};
    // A turn the server started itself is announced with only the chat and the run, without a
    // prompt or attachments.
    if (!turn.ServerInitiated()) {
      payload["started_by"] = "request";
      payload["prompt"] = turn.Prompt;
      base::Json files = base::Json::array();
      for (const auto& a : AnnouncedAttachments(ctx, run->WorkspaceID(), run->UserID(), turn.Attachments)) {
        files.push_back(model::ToJson(a));
      }
      payload["attachments"] = std::move(files);
    }
    d_.WS->Notify(run->WorkspaceID(), run->UserID(), Notification("turn", std::move(payload)));
    AnnounceActivity(ctx, *session);
  }
  cancel();
}

std::vector<model::Attachment> ChatActivity::AnnouncedAttachments(const Context& ctx, int64_t workspace_id,
                                                                  int64_t user_id,
                                                                  const std::vector<std::string>& ids) {
  std::vector<model::Attachment> out;
  for (const auto& id : ids) {
    // An attachment that cannot be found for this user is skipped, so the list may be shorter than
    // the ids given.
    if (auto a = d_.Attachments.ByPublicID(ctx, workspace_id, user_id, id)) out.push_back(std::move(*a));
  }
  return out;
}

void ChatActivity::RecordContextUse(int64_t workspace_id, int64_t user_id, int64_t conversation_id,
                                    const model::AIModel& model, int64_t chars, int64_t /*base_chars*/) {
  // The turn records the use with its next write of the conversation; the
  // use and its model are at hand, so the meter needs no read of either.
  if (d_.WS == nullptr) return;
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), kShortHookDeadline);
  auto [meter, read] = MeterFrame(ctx, workspace_id, conversation_id);
  // Set before `read` is examined, which does no harm: PushMeter sends nothing when the frame
  // could not be read.
  meter.Percent = provider::Fullness(&model, chars);
  PushMeter(ctx, workspace_id, user_id, conversation_id, std::move(meter), read);
  cancel();
}

void ChatActivity::AnnounceContext(const Context& ctx, int64_t workspace_id, int64_t user_id, int64_t conversation_id,
                                   std::string_view failed) {
  if (d_.WS == nullptr) return;
  // Unlike RecordContextUse, this has no fresh character count at hand, so the fullness comes from
  // the use stored with the conversation.
  auto [meter, read] = ContextMeterFor(ctx, workspace_id, conversation_id);
  meter.Failed = failed;
  PushMeter(ctx, workspace_id, user_id, conversation_id, std::move(meter), read);
}

void ChatActivity::PushMeter(const Context& ctx, int64_t workspace_id, int64_t user_id, int64_t conversation_id,
                             ContextMeter meter, const Result<>& read) {
  // A meter read only in part would show wrong values, so it is logged and dropped rather than
  // sent.
  if (!read) {
    d_.Log.Warn().Err(read.error()).Int("session_id", conversation_id).Msg("read how full the conversation is");
    return;
  }
  std::string chat_uid;
  // During a turn the public id comes from the kept facts; outside one the session has to be read
  // for it.
  if (auto facts = running_.Of(conversation_id)) {
    chat_uid = std::move(facts->ChatUID);
  } else {
    auto session = d_.Conversations.GetSession(ctx, workspace_id, conversation_id);
    if (!session) return;
    chat_uid = std::move(session->UID);
  }
  base::Json payload = ToJson(meter);
  payload["chat_uid"] = std::move(chat_uid);
  d_.WS->Notify(workspace_id, user_id, Notification("context", std::move(payload)));
}

Result<int64_t> ChatActivity::ContextWarnAt(const Context& ctx, int64_t workspace_id) {
  auto gateway = GatewayOf(ctx, workspace_id);
  if (!gateway) return base::Fail(gateway.error());
  return WarnAtOf(*gateway);
}

// The Gateway's own percentage wins, then the configured one if it is above zero, then 80. With 60
// on the Gateway and 70 configured the result is 60; with neither set it is 80.
int64_t ChatActivity::WarnAtOf(const std::optional<model::Agent>& gateway) const {
  if (gateway && gateway->Compacting.OfferPercent) return *gateway->Compacting.OfferPercent;
  return CompactOfferDefault();
}

int64_t ChatActivity::CompactOfferDefault() const {
  return d_.OfferPercent > 0 ? d_.OfferPercent : kWarnPercentDefault;
}

// Fills in everything but the fullness, which the two callers get in different ways. The second
// value carries any read error and must be checked before the meter is used.
std::pair<ContextMeter, Result<>> ChatActivity::MeterFrame(const Context& ctx, int64_t workspace_id,
                                                           int64_t conversation_id) {
  ContextMeter meter;
  auto gateway = GatewayDuring(ctx, workspace_id, conversation_id);
  if (!gateway) return {ContextMeter{}, base::Fail(gateway.error())};
  meter.WarnAt = WarnAtOf(*gateway);
  // A compaction another server runs shows here as well.
  auto compacting = d_.Runs.CompactingAnywhere(ctx, conversation_id);
  if (!compacting) return {meter, base::Fail(compacting.error())};
  meter.Compacting = *compacting;
  return {meter, {}};
}

std::pair<ContextMeter, Result<>> ChatActivity::ContextMeterFor(const Context& ctx, int64_t workspace_id,
                                                                int64_t conversation_id) {
  auto [meter, framed] = MeterFrame(ctx, workspace_id, conversation_id);
  if (!framed) return {meter, framed};
  auto use = d_.Conversations.ContextUse(ctx, conversation_id);
  if (!use) return {meter, base::Fail(use.error())};
  // No model recorded means no use to measure yet. This and a model that can no longer be read are
  // not errors: the meter goes out without a percentage.
  if (use->ModelID == 0) return {meter, {}};
  auto model = d_.Models.GetByID(ctx, workspace_id, use->ModelID);
  if (!model) return {meter, {}};
  meter.Percent = provider::Fullness(&*model, use->Chars);
  return {meter, {}};
}

void ChatActivity::AnnounceTitle(int64_t workspace_id, int64_t user_id, int64_t conversation_id) {
  if (d_.WS == nullptr) return;
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), kShortHookDeadline);
  auto session = d_.Conversations.GetSession(ctx, workspace_id, conversation_id);
  // The context serves only the read above, so it is released before either way out.
  cancel();
  if (!session) {
    d_.Log.Warn().Err(session.error()).Int("session_id", conversation_id).Msg("read the conversation just named");
    return;
  }
  d_.WS->Notify(workspace_id, user_id,
                Notification("title", base::Json{{"chat_uid", session->UID}, {"title", session->Title}}));
}

void ChatActivity::OnTurnEnded(const store::RunEnd& ended, const agent::Turn& turn) {
  // Comes before Forget, so the turn's facts are still kept while compaction is considered. They
  // are dropped before the conversation is announced as settled.
  CompactWhenFull(ended.Status, turn);
  running_.Forget(turn.SessionID);
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), kTurnHookDeadline);
  auto [session, working] = Announce(ctx, turn.WorkspaceID, turn.SessionID, &ended);
  cancel();
  // No notice goes out while delegations or another run continue, since the chat is not finished.
  // A session present here also means there is a WebSocket, because Announce returns none without
  // it.
  if (!session || working) return;
  if (auto notice = ChatNoticeFor(*session, ended.Status)) {
    // Addressed to the person without naming a workspace, so the notice carries the workspace's id
    // in its payload.
    d_.WS->NotifyPerson(session->UserID, Notification("chat_notice", ToJson(*notice)));
  }
}

// ---- Compactions -------------------------------------------------------------

Compactions::Compactions() : ctx_(Context::Background()) {
  // Replaces the plain background context with one that can be cancelled. All work is handed this
  // same context, so a single cancel reaches every compaction.
  auto [ctx, cancel] = base::WithCancel(ctx_);
  ctx_ = ctx;
  cancel_ = cancel;
}

// The count goes up before the work is posted, not when it starts, so a Drain or Stop called
// straight after Run already waits for it. The posted work holds `this`, so the object must
// outlive it.
void Compactions::Run(std::function<void(const Context&)> work) {
  {
    std::lock_guard lock(mu_);
    ++running_;
  }
  base::Executor::Process().Post([this, work = std::move(work)] {
    work(ctx_);
    std::lock_guard lock(mu_);
    --running_;
    // Notified with the lock still held, so a waiter cannot see the count at zero and move on
    // before this call is made.
    cv_.notify_all();
  });
}

// Waits for the work without cancelling it. Returns true once nothing is running, and false if the
// caller's context ended first.
bool Compactions::Drain(const Context& ctx) {
  // A condition variable does not notice a context ending, so the cancellation has to wake it.
  // Taking the lock first closes the gap between the waiter's test and its sleep, in which a
  // wake-up would be lost.
  auto woken = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return running_ == 0 || ctx.Done(); });
  return running_ == 0;
}

// Cancels first and then waits without a limit, so work that ignores its context holds this up
// until it ends. Work posted afterwards still runs, but with a context already cancelled.
void Compactions::Stop() {
  cancel_();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return running_ == 0; });
}

int64_t Compactions::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace kuv::app
