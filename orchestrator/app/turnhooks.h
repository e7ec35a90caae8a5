// What the person's clients hear around a turn, and the bookkeeping of
// compactions that run in the background: the context meter of a
// conversation, the notice a chat gives when it comes to rest, and the
// count of running background compactions that shut-down drains and stops.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/turnfacts.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "logging/logging.h"
#include "model/conversation.h"

namespace kuv::agent {
class Runner;
struct Turn;
}  // namespace kuv::agent
namespace kuv::model {
struct Actor;
struct AIModel;
struct Attachment;
struct Profile;
}  // namespace kuv::model
namespace kuv::run {
class Manager;
class Run;
}  // namespace kuv::run
namespace kuv::store {
class AgentConfigStore;
class AgentStore;
class AIModelStore;
class AttachmentStore;
struct RunEnd;
}  // namespace kuv::store
namespace kuv::store::delegations {
class DelegationStore;
}  // namespace kuv::store::delegations

namespace kuv::app {

class Hub;
class Permissions;
class PersonZones;
struct ProfileRequest;

// A turn is answering, another compaction runs, the conversation waits for
// an approval, or work it delegated is still running.
extern const base::Error ErrStillWorking;  // "app: the conversation is still working"
// Neither the compaction settings nor the assistant's profile name a model.
extern const base::Error ErrNoSummaryModel;  // "app: no model to write the summary"

// How full a conversation's last request was, for the page's meter.
struct ContextMeter {
  std::optional<int64_t> Percent;  // "percent"; absent when unknown
  int64_t WarnAt = 0;              // "warn_at": where compaction is offered
  bool Compacting = false;         // "compacting": held or being compacted
  std::string Failed;              // "failed": a compaction that failed; left out when empty
};
base::Json ToJson(const ContextMeter& m);

// What a chat that came to rest tells its person, in every workspace.
struct ChatNotice {
  std::string ChatUID;      // "chat_uid"
  int64_t WorkspaceID = 0;  // "workspace_id"
  std::string Reason;       // "approval", "answer", "done", "failed"
  std::string Title;        // "title"
  std::string Text;         // "text"
};
base::Json ToJson(const ChatNotice& n);

// The notice of a top-level chat for that reason (a turn's outcome, or
// "waiting_approval"); none for a sub-conversation, another channel or a
// reason that asks for none.
std::optional<ChatNotice> ChatNoticeFor(const model::AgentSession& session, std::string_view reason);

// One notification for the hub: {"type": kind, "payload": payload}.
base::Json Notification(std::string_view kind, base::Json payload);

// The compactions running in the background. Their context is cancelled
// only by Stop.
class Compactions {
 public:
  Compactions();
  Compactions(const Compactions&) = delete;
  Compactions& operator=(const Compactions&) = delete;
  ~Compactions() { Stop(); }

  // Starts the work as a task of the blocking pool with the compactions'
  // context.
  void Run(std::function<void(const base::Context&)> work);
  // Waits for the running compactions; false when the context ends first.
  bool Drain(const base::Context& ctx);
  // Cancels the running compactions and waits for them to return.
  void Stop();
  int64_t Running() const;

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t running_ = 0;
};

// A conversation's activity as its person's clients hear it (working or at
// rest, the context meter, the title, the notice of a chat that came to
// rest) and its compaction: asked for by the person, automatic after a
// turn, or inside a turn before a model request that would not fit.
class ChatActivity {
 public:
  struct Deps {
    logging::Logger Log;
    store::AgentStore& Conversations;
    store::delegations::DelegationStore& Delegations;
    store::AIModelStore& Models;
    store::AgentConfigStore& Agents;
    store::AttachmentStore& Attachments;
    Permissions& Rights;
    run::Manager& Runs;
    agent::Runner& Agent;
    // Where the person's clients are told; null tells nobody.
    std::shared_ptr<Hub> WS;
    PersonZones& Zones;
    // The assistant's profile, whose model writes a summary when the
    // compaction settings name none.
    std::function<base::Result<model::Profile>(const base::Context&, const ProfileRequest&)> Profile;
    // The server-wide percentage at which compaction is offered; 0 for the
    // built-in one.
    int64_t OfferPercent = 0;
  };
  explicit ChatActivity(Deps deps);
  ChatActivity(const ChatActivity&) = delete;
  ChatActivity& operator=(const ChatActivity&) = delete;

  // Hooks the run manager's turns: what the person's clients hear around a
  // turn, and compaction inside and after it.
  void HookTurns();

  // The conversation has work in progress: a turn, queued turns or running
  // delegations.
  bool ChatWorking(const base::Context& ctx, int64_t conversation_id);
  // Tells the conversation's person whether it is working, and stamps a
  // conversation at rest as finished; (the conversation, working).
  // With `ended`, the run's end is recorded too: with the mark when the
  // conversation is at rest, else on its own first.
  std::pair<std::optional<model::AgentSession>, bool> Announce(const base::Context& ctx, int64_t workspace_id,
                                                               int64_t conversation_id,
                                                               const store::RunEnd* ended = nullptr);
  // The same for a conversation already read; whether it is working.
  bool AnnounceActivity(const base::Context& ctx, const model::AgentSession& session);
  // Only the telling.
  void NotifyActivity(const model::AgentSession& session, bool working);
  // Pushes the conversation's context meter to the person, with the
  // sentence of a failed compaction when there is one.
  void AnnounceContext(const base::Context& ctx, int64_t workspace_id, int64_t user_id, int64_t conversation_id,
                       std::string_view failed);
  // The meter, and the error of a read that left it incomplete.
  std::pair<ContextMeter, base::Result<>> ContextMeterFor(const base::Context& ctx, int64_t workspace_id,
                                                          int64_t conversation_id);
  // The meter without the fullness: where compaction is offered, and
  // whether the conversation is being compacted.
  std::pair<ContextMeter, base::Result<>> MeterFrame(const base::Context& ctx, int64_t workspace_id,
                                                     int64_t conversation_id);
  // Sends the meter to the person; a meter whose reads failed is logged
  // instead.
  void PushMeter(const base::Context& ctx, int64_t workspace_id, int64_t user_id, int64_t conversation_id,
                 ContextMeter meter, const base::Result<>& read);
  base::Result<int64_t> ContextWarnAt(const base::Context& ctx, int64_t workspace_id);
  // The server-wide percentage at which compaction is offered.
  int64_t CompactOfferDefault() const;
  // The attachments of these public ids the person may see, in order.
  std::vector<model::Attachment> AnnouncedAttachments(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                                      const std::vector<std::string>& ids);

  // A person asks to compact their conversation: nil once a summary is
  // being written in the background, or once setting aside was enough.
  // Errors: the store's (ErrNotFound for another person's), ErrStillWorking,
  // ErrNoSummaryModel, agent::ErrNothingToCompact, run::ErrRestarting.
  base::Result<> StartCompaction(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                 std::string_view conversation_uid, int64_t preferred_model_id);
  // After a turn: compacts a completed turn's conversation in the background
  // when it reached the workspace's automatic threshold. Logs its failures.
  void CompactWhenFull(const std::string& status, const agent::Turn& turn);
  // Inside a turn, before a model request of `chars` whose floor is
  // `floor`: true when the transcript changed and must be built again.
  base::Result<bool> CompactIfFull(const base::Context& ctx, const agent::Turn& turn, const model::AIModel& model,
                                   int64_t chars, int64_t floor);
  // Shut-down: waits for the background compactions (false when the context
  // ends first), or cancels them and waits.
  bool DrainCompactions(const base::Context& ctx) { return compactions_.Drain(ctx); }
  void StopCompactions() { compactions_.Stop(); }

 private:
  // The hooks of the run manager around a turn.
  void NotifyTurnStarted(const std::shared_ptr<run::Run>& run, const agent::Turn& turn);
  void RecordContextUse(int64_t workspace_id, int64_t user_id, int64_t conversation_id, const model::AIModel& model,
                        int64_t chars, int64_t base_chars);
  void AnnounceTitle(int64_t workspace_id, int64_t user_id, int64_t conversation_id);
  void OnTurnEnded(const store::RunEnd& ended, const agent::Turn& turn);

  // Compaction's steps.
  struct SetAsideOutcome {
    bool Done = false;  // something was set aside
    int64_t Chars = 0;
    int64_t Floor = 0;
    base::Result<> Failed;
  };
  // The Gateway's own settings (its lists absent); none when the workspace
  // has no Gateway.
  base::Result<std::optional<model::Agent>> GatewayOf(const base::Context& ctx, int64_t workspace_id);
  // The same as the running turn of the conversation read it at its start,
  // or read now when no turn of it runs.
  base::Result<std::optional<model::Agent>> GatewayDuring(const base::Context& ctx, int64_t workspace_id,
                                                          int64_t conversation_id);
  int64_t WarnAtOf(const std::optional<model::Agent>& gateway) const;
  base::Result<bool> CompactionDue(const base::Context& ctx, int64_t workspace_id, int64_t conversation_id,
                                   int64_t percent);
  std::optional<model::AIModel> MeasuredModel(const base::Context& ctx, int64_t workspace_id, int64_t conversation_id);
  SetAsideOutcome SetAside(const base::Context& ctx, int64_t workspace_id, int64_t conversation_id,
                           const std::string& zone, const model::AIModel* model);
  base::Result<int64_t> CompactionModel(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                        int64_t preferred_model_id);
  using Enough = std::function<bool(const model::AIModel* model, int64_t chars, int64_t floor)>;
  base::Result<> StartCompactionOf(const base::Context& ctx, const model::AgentSession& session,
                                   int64_t preferred_model_id, const model::Actor& author, const Enough& enough);
  void CompactInBackground(const base::Context& ctx, int64_t workspace_id, int64_t owner,
                           const std::function<void()>& release, int64_t conversation_id, int64_t model_id,
                           const model::Actor& author);
  void AnnounceAfter(int64_t workspace_id, int64_t user_id, int64_t conversation_id, std::string_view failed);

  Deps d_;
  // What the hooks of each running turn read once.
  RunningTurns running_;
  // Last, so that it stops, and waits for its tasks, before anything they use goes.
  Compactions compactions_;
};

}  // namespace kuv::app
