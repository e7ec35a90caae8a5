// An app's conversations and brain: the develop conversation its owner
// builds it in, the older ones continued, the use conversations, the apps
// one turn is about, and the brain the app's agent keeps its notes in.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/appsdeps.h"
#include "base/context.h"
#include "base/error.h"
#include "model/content.h"
#include "model/conversation.h"

namespace kuv::store {
class AgentStore;
class ArtifactStore;
class BrainStore;
}  // namespace kuv::store

namespace kuv::app {

class AppsRuntime;

// Why a person cannot switch to, or start, an app's conversation; its
// text is the reason, shown to the person as it is.
struct AppConversationRefusal {
  std::string Reason;
};
base::Error AppConversationError(std::string reason);
std::optional<std::string> AsAppConversationError(const base::Error& err);

// The apps one turn is about.
struct TurnApps {
  std::vector<model::Artifact> Usable;      // the apps the person may use
  std::optional<model::Artifact> Builds;    // the app whose current conversation this is
  std::optional<model::Brain> Brain;        // that app's brain
  std::optional<model::Artifact> Develops;  // the app an older develop conversation of its owner is about
  std::optional<model::Artifact> Uses;      // the app a use conversation is about
};

class AppChats {
 public:
  AppChats(AppsRuntime& rt, const AppsDeps& deps);

  // The app's brain, made when it has none.
  base::Result<model::Brain> BrainOf(const base::Context& ctx, const model::Artifact& app, int64_t user_id);
  // A new develop conversation about the app, stored.
  base::Result<model::AgentSession> NewConversation(const base::Context& ctx, const model::Artifact& app);

  // Whether a turn works in the conversation now.
  bool Working(int64_t conversation_id) const;
  // An AppConversationError while the agent works in the app's current
  // conversation.
  base::Result<> NotWhileBuilding(const model::Artifact& app);
  // The app with a new current develop conversation.
  base::Result<model::Artifact> NewAppConversation(const base::Context& ctx, const model::Artifact& app);
  // The app with the develop conversation of that public id as its current.
  base::Result<model::Artifact> ContinueAppConversation(const base::Context& ctx, const model::Artifact& app,
                                                        const std::string& uid);
  // The conversation the app is being made in; store::ErrNotFound when it
  // has none or it is gone.
  base::Result<model::AgentSession> MakingConversation(const base::Context& ctx, const model::Artifact& app);
  // How many other conversations, of anybody, develop the app.
  base::Result<int64_t> OtherDevelopConversations(const base::Context& ctx, const model::Artifact& app);
  // The person's conversations of the mode ("develop", "use") about the
  // app, latest activity first.
  base::Result<std::vector<model::AppConversation>> AppConversations(const base::Context& ctx,
                                                                     const model::Artifact& app, int64_t user_id,
                                                                     const std::string& mode);
  // The apps of one turn of the person in the conversation (0: none).
  base::Result<TurnApps> AppsFor(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                 int64_t conversation_id);
  // Among the usable apps, the one the conversation develops (for its
  // owner) or uses; only Develops and Uses are filled.
  TurnApps ConversationAbout(const base::Context& ctx, const std::vector<model::Artifact>& usable, int64_t user_id,
                             int64_t conversation_id);

 private:
  AppsRuntime& rt_;
  logging::Logger log_;
  Permissions& rights_;
  std::shared_ptr<run::Manager> runs_;
  ProfileResolver resolve_profile_;
  store::ArtifactStore& artifacts_;
  store::AgentStore& agent_;
  store::BrainStore& brains_;
};

}  // namespace kuv::app
