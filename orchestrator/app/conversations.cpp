/*
 * Starts a person's chat turns and gives the chat routes one place to reach conversations, cards,
 * background agents and running turns. Starting a turn is the one long path: resolve the profile,
 * check the app, open or create the conversation, resolve the tools, fill in the turn and hand it
 * to the run manager. Answering, cancelling and adding words look at this process first and turn
 * to the other serving processes only when peers are attached. Most other methods pass straight on
 * to a store or service held in the shared dependencies, which have to outlive this object where
 * they are held by reference.
 */
#include "app/conversations.h"

#include "app/agentwork.h"
#include "app/background.h"
#include "app/fleets.h"
#include "app/inputs.h"
#include "app/livepeers.h"
#include "app/roster.h"
#include "app/said.h"
#include "app/timeline.h"
#include "app/turnhooks.h"
#include "app/zones.h"
#include "logging/logging.h"
#include "run/manager.h"
#include "store/config.h"
#include "store/content.h"
#include "store/conversations.h"
#include "store/delegations/delegations.h"
#include "store/errors/errors.h"
#include "store/parks/parks.h"
#include "store/store.h"

namespace kuv::app {

// StartTurn tests for an assistant before it tests for a model, so a profile with neither gives
// this error.
const base::Error ErrNoAssistant = base::Error::Sentinel("app: the workspace has no assistant");
const base::Error ErrNoModel = base::Error::Sentinel("app: the turn names no model");
const base::Error ErrTurnUnresolved = base::Error::Sentinel("app: the turn could not be resolved");

namespace {

// The app a new conversation is started in, when the person owns it or was
// granted it; nothing without one.
base::Result<std::optional<int64_t>> ConversationsAppToUse(store::ArtifactStore& artifacts, const base::Context& ctx,
                                                           const NewMessage& msg) {
  // An app matters only when a conversation is started: with a ChatID given, UsingApp is ignored
  // and not even looked up.
  if (!msg.ChatID.empty() || msg.UsingApp.empty()) return std::optional<int64_t>();
  const ProfileRequest& preq = msg.Profile;
  auto found = artifacts.ByUID(ctx, preq.WorkspaceID, msg.UsingApp);
  if (!found) return base::Fail(found.error());
  // The owner needs no grant, so the grant is looked up only for other people.
  if (found->UserID != preq.UserID) {
    auto granted = artifacts.Granted(ctx, found->ID, preq.UserID);
    if (!granted) return base::Fail(granted.error());
    // The answer is "not found" rather than a refusal, so it does not confirm that the app exists.
    if (!*granted) return base::Fail(store::ErrNotFound);
  }
  return std::optional<int64_t>(found->ID);
}

// The conversation of the turn: the person's own `ChatID`, or a new one
// with the profile's agent (in the app, if one).
base::Result<> ConversationsOpen(store::AgentStore& agent, const base::Context& ctx, const NewMessage& msg,
                                 const model::Profile& profile, std::optional<int64_t> app_id, TurnStart& out) {
  const ProfileRequest& preq = msg.Profile;
  // An existing conversation is loaded as it stands: neither the profile's agent nor the app is
  // written to it, and Created stays false.
  if (!msg.ChatID.empty()) {
    auto own = agent.GetSessionByUID(ctx, preq.WorkspaceID, msg.ChatID);
    if (!own) return base::Fail(own.error());
    // The lookup goes by workspace, so the owner is compared here; a colleague's conversation is
    // answered as not found.
    if (own->UserID != preq.UserID) return base::Fail(store::ErrNotFound);
    out.Conversation = std::move(*own);
    return {};
  }
  // This is a reference into the result, so what CreateSession fills in, such as the new number,
  // is there for StartTurn to read.
  model::AgentSession& session = out.Conversation;
  session.WorkspaceID = preq.WorkspaceID;
  session.UserID = preq.UserID;
  session.Channel = "chat";
  // Either of these two may be unset, but not both: StartTurn has already refused such a profile.
  session.AgentID = profile.AgentID;
  session.WorkflowVersionID = profile.WorkflowVersionID;
  if (app_id) {
    session.ArtifactID = app_id;
    session.ArtifactMode = "use";
  }
  if (auto r = agent.CreateSession(ctx, session); !r) return base::Fail(r.error());
  // Set only after the store has taken the conversation; StartTurn relies on it to know that there
  // are no earlier steps.
  out.Created = true;
  return {};
}

}  // namespace

// The order of the steps matters. The profile comes first because a new conversation takes its
// agent from it, and the assistant, model and app are checked before anything is stored, so those
// refusals leave no empty conversation behind. The tools come after the conversation because their
// request carries its number. The message is taken by value, since its profile request is
// completed here and its texts are moved into the turn.
base::Result<TurnStart> Conversations::StartTurn(const base::Context& ctx, NewMessage msg) {
  ProfileRequest& preq = msg.Profile;
  auto profile = ResolveProfile(ctx, preq);
  if (!profile) {
    Log().Error().Int("user_id", preq.UserID).Err(profile.error()).Msg("resolve profile");
    return base::Fail(ErrTurnUnresolved);
  }
  if (!profile->AgentID && !profile->WorkflowVersionID) return base::Fail(ErrNoAssistant);
  // Zero stands for no model chosen.
  if (profile->ModelID == 0) return base::Fail(ErrNoModel);
  auto app_id = ConversationsAppToUse(Artifacts(), ctx, msg);
  if (!app_id) return base::Fail(app_id.error());
  TurnStart out;
  if (auto opened = ConversationsOpen(Agent(), ctx, msg, *profile, *app_id, out); !opened) {
    return base::Fail(opened.error());
  }
  const model::AgentSession& session = out.Conversation;
  preq.SessionID = session.ID;
  // The request borrows a pointer into the local result, which is good only until this method
  // returns; anything that lives longer needs a copy of its own.
  preq.Conversation = &session;
  // ResolveTools takes the profile by non-const reference and may change it, so Apply has to come
  // later and be given this same object.
  auto loadout = ResolveTools(ctx, *profile, preq);
  if (!loadout) {
    Log().Error().Int("user_id", preq.UserID).Err(loadout.error()).Msg("resolve tools");
    return base::Fail(ErrTurnUnresolved);
  }

  agent::Turn turn;
  turn.WorkspaceID = preq.WorkspaceID;
  turn.UserID = preq.UserID;
  // What the person may see is settled once, at the start, and travels with the turn as its Show
  // flags.
  const Visibility see = MaySee(ctx, msg.Who);
  turn.Show = chat::Show{see.Reasoning, see.Tools};
  turn.DeviceID = preq.DeviceID;
  // The two fields together keep "no zone given" apart from a given one: without a zone the text
  // is empty and ZoneIsSetting is false.
  turn.Zone = preq.Zone.value_or("");
  turn.ZoneIsSetting = preq.Zone.has_value();
  turn.SessionID = session.ID;
  // The turn gets a shared copy of its own, because the original goes back to the caller with the
  // result.
  turn.Conversation = std::make_shared<const model::AgentSession>(session);
  // Nothing of a conversation made just now is on record yet.
  if (out.Created) turn.PendingSeq = 0;
  // Prompt and files are moved out, so the message must not be read for them below this point.
  turn.Prompt = std::move(msg.Prompt);
  turn.Attachments = std::move(msg.Files);
  // The tool names are gathered for the log before Apply, which takes the loadout over.
  base::Json names = base::Json::array();
  for (const auto& s : loadout->Schemas) names.push_back(s.Name);
  Log().Debug().Int("user_id", preq.UserID).Str("device_id", preq.DeviceID).Any("tools", std::move(names)).Msg("turn");
  Apply(turn, *profile, std::move(*loadout));
  // Only the exact text "auto" approves cards as they come; with any other value, empty text
  // included, they ask first.
  turn.AutoApprove = session.ApprovalMode == "auto";
  // A conversation without a title is marked to be named, whether it is new or an older one still
  // untitled.
  turn.NameConversation = session.Title.empty();
  turn.Agent = AgentResolver(preq.WorkspaceID, preq.UserID, {preq.DeviceID, preq.WorkingFolder, preq.Machine});
  // The two hooks let the turn start a background agent or a batch without knowing the services
  // behind them.
  turn.StartBackground = StartHook(Background());
  turn.StartFleet = FleetHook(FleetRuns());
  // The manager's answer is stored without being tested here, so a caller has to check this inner
  // result as well as the outer one before using the run.
  out.Run = Runs().Start(ctx, std::move(turn));
  return out;
}

base::Result<> Conversations::SetApprovalMode(const base::Context& ctx, int64_t conversation_id,
                                              const std::string& mode) {
  return Agent().SetSessionApprovalMode(ctx, conversation_id, mode);
}

base::Result<> Conversations::ReopenCard(const base::Context& ctx, int64_t park_id) {
  return store::parks::Of(d_.Store).ReopenPark(ctx, park_id);
}

base::Result<model::AgentSession> Conversations::ByUID(const base::Context& ctx, int64_t workspace_id,
                                                       const std::string& uid) {
  return Agent().GetSessionByUID(ctx, workspace_id, uid);
}

base::Result<model::AgentSession> Conversations::ByID(const base::Context& ctx, int64_t workspace_id,
                                                      int64_t conversation_id) {
  return Agent().GetSession(ctx, workspace_id, conversation_id);
}

base::Result<> Conversations::Create(const base::Context& ctx, model::AgentSession& conversation) {
  return Agent().CreateSession(ctx, conversation);
}

// Takes the hash of the card's token, not the token itself, so the caller has to hash it first.
base::Result<model::ParkSnapshot> Conversations::ClaimCard(const base::Context& ctx, const std::string& token_hash,
                                                           const std::string& decision, int64_t workspace_id,
                                                           int64_t user_id) {
  return store::parks::Of(d_.Store).ClaimPark(ctx, token_hash, decision, workspace_id, user_id);
}

base::Result<model::AgentDelegation> Conversations::DelegationByID(const base::Context& ctx, int64_t delegation_id) {
  return store::delegations::Of(d_.Store).GetDelegation(ctx, delegation_id);
}

base::Result<model::AgentFleet> Conversations::FleetByID(const base::Context& ctx, int64_t fleet_id) {
  return store::delegations::Of(d_.Store).Fleet(ctx, fleet_id);
}

// The default agent is found by its fixed key within the workspace.
base::Result<model::Agent> Conversations::GatewayAgent(const base::Context& ctx, int64_t workspace_id) {
  return d_.Store.Agents().GetByKey(ctx, workspace_id, kGatewayKey);
}

// The lookup is made with both the workspace and the person. A lookup that fails gives false, so
// the caller cannot tell an error from an upload that is not theirs.
bool Conversations::IsOwnUpload(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                const std::string& public_id) {
  return Attachments().ByPublicID(ctx, workspace_id, user_id, public_id).has_value();
}

// Gives profile and tools in one call. StartTurn uses the two separate steps below instead,
// because it has to open the conversation between them.
base::Result<std::pair<model::Profile, tool::Loadout>> Conversations::Resolve(const base::Context& ctx,
                                                                              const ProfileRequest& req) {
  return d_.Inputs.Resolve(ctx, req);
}

base::Result<model::Profile> Conversations::ResolveProfile(const base::Context& ctx, const ProfileRequest& req) {
  return d_.Inputs.ResolveProfile(ctx, req);
}

base::Result<tool::Loadout> Conversations::ResolveTools(const base::Context& ctx, model::Profile& profile,
                                                        const ProfileRequest& req) {
  return d_.Inputs.ResolveTools(ctx, profile, req);
}

agent::AgentResolver Conversations::AgentResolver(int64_t workspace_id, int64_t user_id, Computer computer) {
  return d_.Inputs.AgentResolver(workspace_id, user_id, std::move(computer));
}

// Static, as it needs nothing but its arguments. The loadout is taken by value and moved on, so a
// caller that is done with its own should move it in.
void Conversations::Apply(agent::Turn& turn, const model::Profile& profile, tool::Loadout loadout) {
  TurnInputs::Apply(turn, profile, std::move(loadout));
}

std::string Conversations::PersonZone(const base::Context& ctx, int64_t user_id) {
  return d_.Zones.PersonZone(ctx, user_id);
}

std::string Conversations::RememberZone(const base::Context& ctx, int64_t user_id, std::string_view zone) {
  return d_.Zones.RememberZone(ctx, user_id, zone);
}

Visibility Conversations::MaySee(const base::Context& ctx, const Access& who) { return d_.Timeline.MaySee(ctx, who); }

std::optional<ChatMessage> Conversations::ShownStep(const base::Context& ctx, int64_t workspace_id,
                                                    const model::AgentStep& step, Visibility see) {
  return d_.Timeline.ShownStep(ctx, workspace_id, step, see);
}

std::string Conversations::OpenableID(const model::ToolCall& call) const { return d_.Timeline.OpenableID(call); }

// The meter and the result come back side by side rather than one in place of the other, so the
// caller has to look at the result too.
std::pair<ContextMeter, base::Result<>> Conversations::ContextMeterFor(const base::Context& ctx, int64_t workspace_id,
                                                                       int64_t conversation_id) {
  return d_.Activity.ContextMeterFor(ctx, workspace_id, conversation_id);
}

base::Result<> Conversations::StartCompaction(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                              std::string_view conversation_uid, int64_t preferred_model_id) {
  return d_.Activity.StartCompaction(ctx, workspace_id, user_id, conversation_uid, preferred_model_id);
}

// Asks this process first, which needs no lookup elsewhere. A turn running here gives empty text,
// one under another process's lease gives that lease, and no turn gives no value. Callers must
// therefore test whether there is a value before testing whether the text is empty.
base::Result<std::optional<std::string>> Conversations::Answerer(const base::Context& ctx, int64_t conversation_id) {
  if (d_.Runs->Answering(conversation_id)) return std::optional<std::string>("");
  if (!d_.Peers) return std::optional<std::string>();
  auto owner = d_.Runs->AnsweringElsewhere(ctx, conversation_id);
  if (!owner) return base::Fail(owner.error());
  // The manager says "nobody" with empty text, which in this method's answer means "this process";
  // it has to be turned into no value.
  if (owner->empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*owner));
}

// Reports nothing to the caller: failures to find or reach the other process are only logged, and
// a conversation that nobody answers is left alone.
void Conversations::Cancel(const base::Context& ctx, int64_t conversation_id) {
  // The local attempt comes first and, when it stops a turn, ends the matter. Without peers there
  // is no one else to ask.
  if (d_.Runs->Cancel(conversation_id) || !d_.Peers) return;
  auto owner = d_.Runs->AnsweringElsewhere(ctx, conversation_id);
  if (!owner) {
    d_.Log.Error().Int("session_id", conversation_id).Err(owner.error()).Msg("find the server that answers");
    return;
  }
  if (owner->empty()) return;
  if (auto r = d_.Peers->CancelAt(ctx, *owner, conversation_id); !r) {
    d_.Log.Error().Int("session_id", conversation_id).Err(r.error()).Msg("stop a turn on another server");
  }
}

// Expects the text that Answerer gave, so the caller has to deal with "no value" beforehand. Empty
// text adds the words on this process and a lease sends them to its holder; where no peers are
// attached, the words stay here whatever the lease says.
base::Result<> Conversations::Say(const base::Context& ctx, int64_t conversation_id, const std::string& answerer,
                                  std::string_view text, const std::vector<std::string>& attachments) {
  if (answerer.empty() || !d_.Peers) return d_.Said->Add(ctx, conversation_id, text, attachments);
  return d_.Peers->SayTo(ctx, answerer, conversation_id, text, attachments);
}

bool Conversations::RunsApps() const { return d_.Apps != nullptr; }

store::AgentStore& Conversations::Agent() { return d_.Store.Agent(); }
store::ArtifactStore& Conversations::Artifacts() { return d_.Store.Artifacts(); }
store::AttachmentStore& Conversations::Attachments() { return d_.Store.Attachments(); }
// From here to Templates the accessors dereference shared pointers from the dependencies without a
// test, so each has to be set before its accessor is called. Apps is different: it may be null,
// and RunsApps tests for that.
run::Manager& Conversations::Runs() { return *d_.Runs; }
BackgroundAgents& Conversations::Background() { return *d_.Background; }
Fleets& Conversations::FleetRuns() { return *d_.FleetRuns; }
AgentWatch& Conversations::Watch() { return *d_.Watch; }
const provider::Gateway& Conversations::Gateway() const { return *d_.Gateway; }
const tool::Registry& Conversations::Registry() const { return *d_.Tools; }
const tool::TemplateRegistry& Conversations::Templates() const { return *d_.Templates; }
// The dependencies hold a reference to this string, not a copy, so its owner has to outlive this
// object.
const std::string& Conversations::SessionSecret() const { return d_.SessionSecret; }
const logging::Logger& Conversations::Log() const { return d_.Log; }

}  // namespace kuv::app
