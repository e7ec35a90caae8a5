// A person's conversations as the chat routes reach them: a conversation
// and its cards, background agents and batches, the runs of their turns,
// the inputs a turn resolves to (profile, tools, prompt), the timeline as
// the person may see it, and the context meter and compaction. The list,
// the history and the uploaded files have services of their own
// (chatlist.h, chathistory.h, chatfiles.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/seams.h"
#include "app/turninputs.h"
#include "base/context.h"
#include "base/error.h"
#include "logging/logging.h"
#include "model/conversation.h"

namespace kuv::agent {
struct AgentProfile;
struct Turn;
}  // namespace kuv::agent
namespace kuv::logging {
class Logger;
}  // namespace kuv::logging
namespace kuv::model {
struct Agent;
struct Profile;
}  // namespace kuv::model
namespace kuv::provider {
class Gateway;
}  // namespace kuv::provider
namespace kuv::run {
class Manager;
class Run;
}  // namespace kuv::run
namespace kuv::store {
class AgentStore;
class ArtifactStore;
class AttachmentStore;
class Store;
}  // namespace kuv::store
namespace kuv::tool {
struct Loadout;
class Registry;
class TemplateRegistry;
}  // namespace kuv::tool

namespace kuv::app {

class AgentWatch;
class AppsRuntime;
class BackgroundAgents;
class ChatActivity;
struct ChatMessage;
struct ContextMeter;
class Fleets;
class LivePeers;
class PersonZones;
class Said;
class TimelineView;
class TurnInputs;
struct Visibility;

extern const base::Error ErrNoAssistant;  // "app: the workspace has no assistant"
extern const base::Error ErrNoModel;      // "app: the turn names no model"
// The turn's profile or tools could not be resolved (the cause is logged).
extern const base::Error ErrTurnUnresolved;  // "app: the turn could not be resolved"

// A new message of the person in the chat.
struct NewMessage {
  // Who asks, from where, with which model; SessionID is the conversation's
  // once it is known.
  ProfileRequest Profile;
  Access Who;
  std::string ChatID;    // the person's own conversation; empty starts one
  std::string UsingApp;  // the app a new conversation is started in, by id
  std::string Prompt;
  std::vector<std::string> Files;  // public ids of the person's uploads
};

// A turn handed to the run manager, or refused there.
struct TurnStart {
  model::AgentSession Conversation;
  bool Created = false;  // the conversation is new
  base::Result<std::shared_ptr<run::Run>> Run;
};

// Reads every part at the time of the call: the process's parts that may be
// replaced before serving are taken as they are then.
class Conversations {
 public:
  struct Deps {
    logging::Logger Log;
    // The secret the cards' one-time tokens are made from.
    const std::string& SessionSecret;
    store::Store& Store;
    TurnInputs& Inputs;
    PersonZones& Zones;
    TimelineView& Timeline;
    ChatActivity& Activity;
    std::shared_ptr<run::Manager> Runs;
    std::shared_ptr<BackgroundAgents> Background;
    std::shared_ptr<Fleets> FleetRuns;
    std::shared_ptr<AgentWatch> Watch;
    std::shared_ptr<provider::Gateway> Gateway;
    std::shared_ptr<tool::Registry> Tools;
    std::shared_ptr<tool::TemplateRegistry> Templates;
    // The other serving processes, attached once this process shares its
    // runs with them; empty where it serves alone.
    Slot<LivePeers> Peers;
    std::shared_ptr<app::Said> Said;
    // Null where this server runs no apps.
    std::shared_ptr<AppsRuntime> Apps;
  };
  explicit Conversations(Deps deps) : d_(deps) {}
  Conversations(const Conversations&) = delete;
  Conversations& operator=(const Conversations&) = delete;

  // The turn's inputs: the profile of a chat turn, its tools and prompt
  // (see TurnInputs::Resolve, TurnInputs::ResolveProfile,
  // TurnInputs::ResolveTools).
  base::Result<std::pair<model::Profile, tool::Loadout>> Resolve(const base::Context& ctx, const ProfileRequest& req);
  base::Result<model::Profile> ResolveProfile(const base::Context& ctx, const ProfileRequest& req);
  base::Result<tool::Loadout> ResolveTools(const base::Context& ctx, model::Profile& profile,
                                           const ProfileRequest& req);
  static void Apply(agent::Turn& turn, const model::Profile& profile, tool::Loadout loadout);
  // Starts the person's turn on a new message: the profile, the app the new
  // conversation is in (one the person owns or was granted), the
  // conversation (the person's own, or a new one with the profile's agent),
  // the tools, and the hooks of the work the turn may hand off. Fails with
  // ErrTurnUnresolved, ErrNoAssistant, ErrNoModel or the store's
  // (ErrNotFound for an app or conversation the person may not use); a
  // refusal of the run manager comes back in TurnStart::Run.
  base::Result<TurnStart> StartTurn(const base::Context& ctx, NewMessage msg);
  // Whether the conversation's cards ask first ("manual") or are approved
  // as they come ("auto"); a missing conversation is no error.
  base::Result<> SetApprovalMode(const base::Context& ctx, int64_t conversation_id, const std::string& mode);
  // An answered card becomes pending again, as when its turn could not go
  // on.
  base::Result<> ReopenCard(const base::Context& ctx, int64_t park_id);
  // The conversation of that workspace, by its public id or its number;
  // ErrNotFound when there is none.
  base::Result<model::AgentSession> ByUID(const base::Context& ctx, int64_t workspace_id, const std::string& uid);
  base::Result<model::AgentSession> ByID(const base::Context& ctx, int64_t workspace_id, int64_t conversation_id);
  // Records a new conversation: its number, public id and start are filled
  // in.
  base::Result<> Create(const base::Context& ctx, model::AgentSession& conversation);
  // The person's single-use answer to the live card of that token hash:
  // ErrNotOwner for anyone else, ErrNotFound when it is not pending,
  // ErrExpired when too late.
  base::Result<model::ParkSnapshot> ClaimCard(const base::Context& ctx, const std::string& token_hash,
                                              const std::string& decision, int64_t workspace_id, int64_t user_id);
  // A background agent and a batch of them, by number; ErrNotFound when
  // there is none.
  base::Result<model::AgentDelegation> DelegationByID(const base::Context& ctx, int64_t delegation_id);
  base::Result<model::AgentFleet> FleetByID(const base::Context& ctx, int64_t fleet_id);
  // The workspace's default agent, whose settings say which files and
  // recordings its chats take; ErrNotFound when it has none.
  base::Result<model::Agent> GatewayAgent(const base::Context& ctx, int64_t workspace_id);
  // Whether the upload is one of the person's.
  bool IsOwnUpload(const base::Context& ctx, int64_t workspace_id, int64_t user_id, const std::string& public_id);
  // What a turn carries to resolve the agents it delegates to: an
  // agent::AgentResolver, spelled out so that this header needs none of the
  // turn.
  std::function<base::Result<agent::AgentProfile>(const base::Context&, const std::string& key)> AgentResolver(
      int64_t workspace_id, int64_t user_id, Computer computer);
  // The person's zone, and a zone the chat page reported kept when known.
  std::string PersonZone(const base::Context& ctx, int64_t user_id);
  std::string RememberZone(const base::Context& ctx, int64_t user_id, std::string_view zone);

  // The timeline as the person sees it.
  Visibility MaySee(const base::Context& ctx, const Access& who);
  std::optional<ChatMessage> ShownStep(const base::Context& ctx, int64_t workspace_id, const model::AgentStep& step,
                                       Visibility see);
  std::string OpenableID(const model::ToolCall& call) const;

  // The context meter and compaction (see ChatActivity::ContextMeterFor,
  // ChatActivity::StartCompaction).
  std::pair<ContextMeter, base::Result<>> ContextMeterFor(const base::Context& ctx, int64_t workspace_id,
                                                          int64_t conversation_id);
  base::Result<> StartCompaction(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                 std::string_view conversation_uid, int64_t preferred_model_id);

  // Which process answers the conversation: empty text for this one, the
  // lease of another serving process, nothing when none does.
  base::Result<std::optional<std::string>> Answerer(const base::Context& ctx, int64_t conversation_id);
  // Stops the conversation's turn, on this process or on the one that runs
  // it.
  void Cancel(const base::Context& ctx, int64_t conversation_id);
  // Words added to a running turn of the process `answerer` names.
  base::Result<> Say(const base::Context& ctx, int64_t conversation_id, const std::string& answerer,
                     std::string_view text, const std::vector<std::string>& attachments);
  // Whether this server runs apps.
  bool RunsApps() const;

  // The parts themselves.
  run::Manager& Runs();
  BackgroundAgents& Background();
  Fleets& FleetRuns();
  AgentWatch& Watch();
  const provider::Gateway& Gateway() const;
  const tool::Registry& Registry() const;
  const tool::TemplateRegistry& Templates() const;
  // The secret the cards' one-time tokens are made from.
  const std::string& SessionSecret() const;
  const logging::Logger& Log() const;

 private:
  store::AgentStore& Agent();
  store::ArtifactStore& Artifacts();
  store::AttachmentStore& Attachments();

  Deps d_;
};

}  // namespace kuv::app
