// The conversations an app is built and used in, and which apps one turn
// is about: the app a conversation builds (with its brain), develops or
// uses.
#include "app/appchats.h"
#include "app/apprunning.h"
#include "app/apps.h"
#include "apprunner/publish.h"
#include "apprunner/runner.h"
#include "apprunner/smoke.h"
#include "dbserver/dbserver.h"
#include "run/manager.h"
#include "store/content.h"
#include "store/conversations.h"
#include "store/errors/errors.h"
#include "store/store.h"
#include "workshop/build.h"
#include "workshop/recipe.h"
#include "workshop/toolchain.h"

namespace kuv::app {

using base::Context;
using base::Fail;
using base::Result;

// Finds what one turn is about and moves an app between its conversations. AppsFor first looks for
// an own app whose current session is this conversation, and without one lets ConversationAbout
// ask the store which app the conversation is recorded for. NewAppConversation and
// ContinueAppConversation change the current session: they check that no run is busy in the old
// one, write the store, then announce a changed copy of the app. Refusals worded for the person
// travel as an error payload, which AsAppConversationError tells apart from other failures.
base::Error AppConversationError(std::string reason) {
  std::string text = reason;
  return base::Error::WithPayload(std::move(text), AppConversationRefusal{std::move(reason)});
}

std::optional<std::string> AsAppConversationError(const base::Error& err) {
  auto refusal = base::As<AppConversationRefusal>(err);
  if (!refusal) return std::nullopt;
  return refusal->Reason;
}

AppChats::AppChats(AppsRuntime& rt, const AppsDeps& deps)
    : rt_(rt),
      log_(deps.Log),
      rights_(deps.Rights),
      runs_(deps.Runs),
      resolve_profile_(deps.ResolveProfile),
      artifacts_(deps.Artifacts),
      agent_(deps.Agent),
      brains_(deps.Brains) {}

// Without a run manager no conversation counts as busy, so the check in NotWhileBuilding passes.
bool AppChats::Working(int64_t conversation_id) const { return runs_ && runs_->Busy(conversation_id); }

Result<> AppChats::NotWhileBuilding(const model::Artifact& app) {
  if (app.SessionID && Working(*app.SessionID)) {
    return Fail(AppConversationError(
        "The agent is changing the app in its current conversation. Try again once it has finished."));
  }
  return {};
}

Result<model::Artifact> AppChats::NewAppConversation(const Context& ctx, const model::Artifact& app) {
  // Checked before the conversation is made, so a refusal leaves no unused one behind.
  if (auto free = NotWhileBuilding(app); !free) return Fail(free.error());
  auto conversation = NewConversation(ctx, app);
  if (!conversation) return Fail(conversation.error());
  if (auto set = artifacts_.SetSession(ctx, app.ID, conversation->ID); !set) return Fail(set.error());
  // The caller's app is const and still names the old session; the announcement and the result
  // need the new one.
  model::Artifact out = app;
  out.SessionID = conversation->ID;
  rt_.Running().AppListChanged(out);
  return out;
}

Result<model::Artifact> AppChats::ContinueAppConversation(const Context& ctx, const model::Artifact& app,
                                                          const std::string& uid) {
  auto session = agent_.GetSessionByUID(ctx, app.WorkspaceID, uid);
  if (!session) {
    if (base::Is(session.error(), store::ErrNotFound)) {
      return Fail(AppConversationError("That conversation is not one about this app."));
    }
    return Fail(session.error());
  }
  auto about = artifacts_.AppOfConversation(ctx, session->ID);
  // Not found falls through to the refusal below, while other store errors are returned as they
  // are.
  if (!about && !base::Is(about.error(), store::ErrNotFound)) return Fail(about.error());
  // The mode counts as well as the app: a conversation that uses this app cannot become the one
  // that builds it.
  if (!about || about->App.ID != app.ID || about->Mode != "develop") {
    return Fail(AppConversationError("That conversation is not one about developing this app."));
  }
  // Comes before the busy check, so choosing the conversation that is already current succeeds
  // even while the agent works in it.
  if (app.SessionID == session->ID) return app;
  if (auto free = NotWhileBuilding(app); !free) return Fail(free.error());
  if (auto set = artifacts_.SetSession(ctx, app.ID, session->ID); !set) return Fail(set.error());
  model::Artifact out = app;
  out.SessionID = session->ID;
  rt_.Running().AppListChanged(out);
  return out;
}

Result<model::AgentSession> AppChats::MakingConversation(const Context& ctx, const model::Artifact& app) {
  if (!app.SessionID) return Fail(store::ErrNotFound);
  return agent_.GetSession(ctx, app.WorkspaceID, *app.SessionID);
}

Result<int64_t> AppChats::OtherDevelopConversations(const Context& ctx, const model::Artifact& app) {
  // An app without a current session passes 0, the id that ConversationAbout and AppsFor take for
  // no conversation.
  return artifacts_.OtherConversations(ctx, app.ID, app.SessionID.value_or(0), "develop");
}

Result<std::vector<model::AppConversation>> AppChats::AppConversations(const Context& ctx, const model::Artifact& app,
                                                                       int64_t user_id, const std::string& mode) {
  return artifacts_.Conversations(ctx, app.ID, user_id, mode);
}

TurnApps AppChats::ConversationAbout(const Context& ctx, const std::vector<model::Artifact>& usable, int64_t user_id,
                                     int64_t conversation_id) {
  TurnApps out;
  if (conversation_id == 0) return out;
  auto about = artifacts_.AppOfConversation(ctx, conversation_id);
  if (!about) {
    // Not found is the ordinary case of a chat about no app. Other failures are logged and the
    // turn goes on without an app.
    if (!base::Is(about.error(), store::ErrNotFound)) {
      log_.Warn().Err(about.error()).Int("session", conversation_id).Msg("read the app a conversation is about");
    }
    return out;
  }
  // Searched among the usable apps, so a conversation recorded for an app the person may no longer
  // use yields nothing.
  auto app = std::ranges::find(usable, about->App.ID, &model::Artifact::ID);
  if (app == usable.end()) return out;
  // Developing also takes ownership: in a "develop" conversation of another person's app neither
  // field is set.
  if (about->Mode == "develop" && app->UserID == user_id) out.Develops = *app;
  if (about->Mode == "use") out.Uses = *app;
  return out;
}

Result<TurnApps> AppChats::AppsFor(const Context& ctx, int64_t workspace_id, int64_t user_id, int64_t conversation_id) {
  if (!rt_.Unusable().empty()) return TurnApps{};
  auto usable = rt_.Running().Apps(ctx, workspace_id, user_id);
  if (!usable) return Fail(usable.error());
  TurnApps out;
  if (conversation_id != 0) {
    for (const model::Artifact& app : *usable) {
      if (app.UserID == user_id && app.SessionID == conversation_id) out.Builds = app;
    }
  }
  if (out.Builds) {
    // An unreadable brain does not fail the turn: Builds stays set and Brain stays empty.
    if (auto brain = BrainOf(ctx, *out.Builds, user_id)) {
      out.Brain = std::move(*brain);
    } else {
      log_.Warn().Err(brain.error()).Str("app", out.Builds->Handle).Msg("an app's brain could not be read");
    }
  } else {
    TurnApps about = ConversationAbout(ctx, *usable, user_id, conversation_id);
    out.Develops = std::move(about.Develops);
    out.Uses = std::move(about.Uses);
  }
  // Moved last, because the loop and ConversationAbout read the list; Builds, Develops and Uses
  // hold copies of their own.
  out.Usable = std::move(*usable);
  return out;
}

}  // namespace kuv::app
