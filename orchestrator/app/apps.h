// The apps runtime: the one object through which a server process makes,
// builds and runs apps. It holds the app templates, the build toolchain and
// builder, the three runners (development, published, checks), the database
// server of each engine, and the locks the app operations share.
//
// It exists only where an apps folder is configured. Nothing starts while it
// is set up: the engines' servers start at first use, an app's processes
// when it is developed or started. Stop ends the background app work first,
// then every app process, then the database servers.
//
//   auto apps = AppsRuntime::SetUp(app);   // null without an apps folder
//   auto made = apps->Create(ctx, workspace_id, user_id, request);
//   apps->Stop();
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "apprunner/publish.h"
#include "apprunner/runner.h"
#include "apprunner/smoke.h"
#include "base/context.h"
#include "base/error.h"
#include "base/executor.h"
#include "dbserver/dbserver.h"
#include "model/config_records.h"
#include "model/content.h"
#include "model/conversation.h"
#include "model/identity.h"
#include "sqlguard/policy.h"
#include "tool/tool.h"
#include "workshop/actions.h"
#include "workshop/build.h"
#include "workshop/catalog.h"
#include "workshop/history.h"
#include "workshop/icons.h"
#include "workshop/identity.h"
#include "workshop/pending.h"
#include "workshop/toolchain.h"

namespace kuv::store {
class BrainStore;
}  // namespace kuv::store

namespace kuv::app {

class App;

// Every app operation where there is no usable apps runtime.
extern const base::Error ErrAppsUnavailable;  // "apps are not available here"
// Recipes or secrets of an app that this server no longer runs.
extern const base::Error ErrEarlierVersion;  // "the app was made by an earlier version"
// An app that came with its build and not its source cannot be developed.
extern const base::Error ErrBuildOnly;  // "the app came with its build and not its source"
// A published start of an app that was never published.
extern const base::Error ErrNotPublished;  // "this app has not been published yet"

// A start refused because pending migrations would change records the app
// already keeps, and no approval names them.
extern const base::Error ErrStructureWaits;  // "a change to how the app keeps its records waits for approval"

inline constexpr std::string_view kStructureWaitsForYou =
    "A change to how the app keeps its records waits for your approval in its conversation.";
inline constexpr std::string_view kNoTemplates = "This installation is missing what apps are made from.";
inline constexpr std::string_view kMadeEarlier =
    "This app was made by an earlier version of KUV and cannot be opened. Delete it and describe it again.";

// An engine the new-app form offers.
struct AppChoice {
  std::string Key;
  std::string Name;
  std::string Summary;
  bool Ready = false;
  std::string Reason;
};

struct AppLook {
  std::string Key;
  std::string Name;
  std::string Summary;
  std::string Layout;
  bool Dark = false;
  base::Json Preview;
};

// A workspace tool a person may give an app.
struct AppTool {
  int64_t ID = 0;
  std::string Name;  // what agents call it by
  std::string Title;
  std::string Kind;  // "api" or "database"
  std::string Description;
};

// What the new-app form offers this person.
struct AppOptions {
  bool Available = false;
  std::string Reason;
  std::vector<AppChoice> Databases;
  std::vector<AppLook> Looks;
  bool Sample = false;
  std::vector<AppTool> Tools;
};

// A request for a new app.
struct NewApp {
  std::string Name;
  std::string Description;
  std::string Database;  // an engine's key
  std::string Look;      // a look's key
  std::vector<int64_t> Tools;
  std::string Plan;
};

// An app's secrets, kept only sealed in its record.
struct AppSecrets {
  std::string DatabasePassword;
  std::string IdentityKey;  // Ed25519, 64 bytes
  std::string PassKey;      // 32 bytes
};

// What a tried change does, one sentence per effect, and whether any of
// them loses or rewrites values that records hold.
struct DescribedEffects {
  std::vector<std::string> Sentences;
  bool Risky = false;
};
DescribedEffects DescribeEffects(const std::vector<dbserver::Effect>& effects);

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

// The handle a name gives: lower-case letters, digits and single "_", at
// most 32 bytes, beginning with a letter.
std::string HandleFor(std::string_view name);

// The problems of an app's name and description by field ("name",
// "description"); empty when both are sound.
std::map<std::string, std::string> NameProblems(std::string_view name, std::string_view description);

// Apps changing version right now (being published, put back, copied,
// exported or imported over), kept in memory only. Whoever takes a mark
// gives it back on every way out; any task may call these.
class ChangingApps {
 public:
  // True when the mark was free and is now set.
  bool Take(int64_t app_id);
  bool Held(int64_t app_id) const;
  void Give(int64_t app_id);

 private:
  mutable std::mutex mu_;
  std::set<int64_t> ids_;
};

// ---- Entering an app, the tools it uses, the console and the plan ---------

// Every refusal of the door.
extern const base::Error ErrWrongAddress;  // "this address does not open the app"
// A request of a running app that is not recognised as one for a person who
// may use it now.
extern const base::Error ErrAppMayNotAct;  // "this app may not act for this person now"
// A tool name that is none of the app's tools.
extern const base::Error ErrNoSuchAppTool;  // "this app has no such tool"

// One admitted use of an app.
struct AppEntry {
  model::Artifact Art;
  model::User User;
  bool Develop = false;
  std::string Screens;    // published: the folder of its screens
  int ScreensPort = 0;    // development: the screens server's port, else 0
  workshop::Addr Server;  // where its server answers; empty unless running
  workshop::Keys Keys;
  std::vector<std::string> Groups;  // the person's groups in the app's workspace

  // A token naming the entry's person for the app, marked as the
  // assistant's when `assistant` is set.
  base::Result<std::string> Identity(bool assistant) const;
};

// The refusal of a choice of tools that names one outside the choices.
inline constexpr std::string_view kAppToolsProblem = "can only be API and database tools that may be given to this app";

// The requested tool ids once each, in the order asked, when every one is a
// choice; else nothing.
std::optional<std::vector<int64_t>> ChosenAppTools(const std::vector<AppTool>& choices,
                                                   const std::vector<int64_t>& requested);
// One line for each choice, in the choices' order, whose id is requested.
std::string PlanToolLines(const std::vector<AppTool>& choices, const std::vector<int64_t>& ids);
// The template of a tool an app may be given gives its kind: "api" or
// "database"; empty for any other tool.
std::string AppToolKind(const model::Tool& t);

// Runs a bound tool for a running app, which nobody is there to approve:
// the validator first, then, when the tool's declaration, its workspace row
// (`row_asks`) or the validator would ask a person, a refusal and nothing
// run; else the handler.
base::Result<tool::Result> RunAppTool(const base::Context& ctx, const tool::Tool& bound, bool row_asks,
                                      const tool::Call& call);

// A refusal field by field, answered as field errors.
struct AppChangeProblems {
  std::map<std::string, std::string> Fields;
};
// An error carrying the problems; its text is each key, a blank and its
// problem, joined with "; ".
base::Error ErrAppChange(std::map<std::string, std::string> fields);
std::optional<AppChangeProblems> AppChangeOf(const base::Error& err);

// The problems of a data policy by field key.
std::map<std::string, std::string> PolicyProblems(const sqlguard::Policy& policy);

// What the console sends to change one app.
struct AppChange {
  std::string Name;
  std::string Tone;
  std::string Icon;    // "drawn", "symbol", "initial" or "image"
  std::string Symbol;  // with "symbol": an SVG on the 24 by 24 grid
  std::string Image;   // with "image": a PNG as a data address or bare Base64
  bool StartsWithKUV = false;
  std::string DataAccess;  // "records", "read" or "none"
  sqlguard::Policy DataPolicy;
  bool DataCallRoutines = false;
};

// One app of the console's list.
struct ManagedApp {
  model::Artifact Art;
  std::string Owner;
  std::vector<std::string> People;  // in the order of the grants
  std::vector<std::string> Groups;
  std::vector<std::string> Tools;  // friendly names
};

// The access form of one app.
struct AppAccess {
  model::Artifact Art;
  model::ArtifactGrants Grants;
  std::vector<model::User> People;  // the members but the owner
  std::vector<model::Group> Groups;
};

// The console's form of one app's tools.
struct AppToolsForm {
  model::Artifact Art;
  std::vector<int64_t> Assigned;
  std::vector<AppTool> Choices;
};

// Separates the status lines the planner writes between "<narration>" and
// "</narration>" from the plan, while the text streams in.
class PlanSplitter {
 public:
  explicit PlanSplitter(std::function<void(std::string_view)> status) : status_(std::move(status)) {}
  void Push(std::string_view piece);
  // The plan: runs of blank lines folded to one, trimmed.
  std::string Finish();

 private:
  std::string pending_;
  std::string plan_;
  std::function<void(std::string_view)> status_;
};

// The planner's instructions.
extern const std::string_view kPlannerPrompt;
// ---- Versions, publishing and copies of apps --------------------------------

// A refusal of a publication that the person can act on; its text is the
// reason, a sentence.
struct CannotPublish {
  std::string Reason;
};
base::Error CannotPublishError(std::string reason);
std::optional<std::string> AsCannotPublish(const base::Error& err);

// A refusal to put development back to a version; its text is the reason.
struct CannotGoBack {
  std::string Reason;
};
base::Error CannotGoBackError(std::string reason);
std::optional<std::string> AsCannotGoBack(const base::Error& err);

// What publishing would do now.
struct PublishingOffer {
  int64_t Number = 0;  // of the new version; 0 when none can be made now
  std::optional<apprunner::Published> InUse;
  std::string Cannot;  // why it cannot; empty when it can
};

// One line of the owner's list of an app's versions.
struct VersionChoice {
  model::ArtifactVersion Version;
  bool Latest = false;
  bool InUse = false;
  std::optional<workshop::Publication> Published;
  std::string Cannot;  // why development cannot go back to it
};

// A brain's notes in a form that carries them to another brain: its
// categories with their documents, links named by the documents' keys.
struct BrainNoteForm {
  std::string Key;
  std::string Title;
  std::string Content;
  int64_t Weight = 0;
  std::vector<std::string> Related;
};
struct BrainCategoryForm {
  std::string Name;
  std::string Description;
  int64_t Weight = 0;
  std::vector<BrainNoteForm> Documents;
};
struct BrainForm {
  std::string Name;
  std::string Description;
  bool Locked = false;
  std::vector<BrainCategoryForm> Categories;
};
// The brain with its categories and documents, by weight then name.
base::Result<BrainForm> ExportBrain(store::BrainStore& brains, const base::Context& ctx, int64_t workspace_id,
                                    const model::Brain& brain);
// Writes the form into `into` (its description and locked flag set from the
// form, its categories replaced), or into a new brain when it is null, in
// one transaction: a failed write leaves the brain as it was.
base::Result<model::Brain> ImportBrain(store::BrainStore& brains, const base::Context& ctx, int64_t workspace_id,
                                       const model::Brain* into, const BrainForm& form, const model::Actor& actor);

class AppsRuntime {
 public:
  // Null when the configuration names no apps folder. The runtime is made
  // also when apps cannot run here; Unusable then says why.
  static std::shared_ptr<AppsRuntime> SetUp(App& app);
  AppsRuntime(const AppsRuntime&) = delete;
  AppsRuntime& operator=(const AppsRuntime&) = delete;
  ~AppsRuntime();

  // Cancels the background app work and waits for it, then stops every app
  // process and every database server. Later calls do nothing.
  void Stop();

  ChangingApps& Changing() { return changing_; }
  // Held by whoever makes an app, from choosing its handle to storing it.
  std::mutex& Creating() { return creating_; }

  // Empty when apps can be made and run here; else the reason, for people.
  const std::string& Unusable() const { return unusable_; }
  // ErrAppsUnavailable while Unusable is set.
  base::Result<> Usable() const;
  // The templates' sample app folder; empty without one or when unusable.
  std::string SampleDir() const;
  const std::string& Root() const { return root_; }
  const std::optional<workshop::Catalog>& Catalog() const { return catalog_; }
  // The engine of that key, or null.
  dbserver::Server* ServerFor(std::string_view engine) const;
  apprunner::Runner& Dev() { return *dev_; }
  // The build programs the apps are built and their sources checked with.
  const workshop::Toolchain& BuildTools() const { return *toolchain_; }
  apprunner::Runner& Published() { return *published_; }
  apprunner::Runner& Checks() { return *checks_; }

  // The port of the server's own listening address (0 when it has none),
  // which people's browsers reach.
  int MainPort() const;
  // The loopback port that answers only the requests of running apps (0
  // when it could not be had), and the address apps reach the server at.
  // Apps may connect to this port and never to the main one.
  int KuvPort() const { return callback_port_; }
  std::string KuvURL() const;
  // The listening socket of KuvPort, handed once to whoever serves it; -1
  // after that or without one.
  int TakeCallbackListener();

  // ---- Making an app ------------------------------------------------------

  AppOptions Options(const base::Context& ctx, int64_t workspace_id, int64_t user_id);
  // The problems of the request by field; empty when it is sound.
  std::map<std::string, std::string> Check(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                           const NewApp& req);
  // Makes the app (handle, secrets, database, folder, port, record, tools,
  // brain, develop conversation) and starts it for development in the
  // background. A failing step undoes the steps before it.
  base::Result<model::Artifact> Create(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                       const NewApp& req);
  // The first handle from `handle` that no app and no file of the apps
  // folder has: itself, then with "_2" ... "_99".
  base::Result<std::string> FreeHandle(const base::Context& ctx, const std::string& handle);

  // Stores the tools of a new app: those asked for, once each, when every
  // one is a tool the person may give an app.
  base::Result<> KeepNewTools(const base::Context& ctx, const model::Artifact& app, int64_t user_id,
                              const std::vector<int64_t>& ids);

  base::Result<std::string> SealSecrets(const AppSecrets& secrets) const;
  base::Result<AppSecrets> OpenSecrets(const model::Artifact& app) const;

  // The app's brain, made when it has none.
  base::Result<model::Brain> BrainOf(const base::Context& ctx, const model::Artifact& app, int64_t user_id);
  // A new develop conversation about the app, stored.
  base::Result<model::AgentSession> NewConversation(const base::Context& ctx, const model::Artifact& app);

  // ---- Running an app -----------------------------------------------------

  // Brings the app's development (or published) processes up; `approved`
  // names the change to its records its owner allowed (may be empty).
  apprunner::UpResult Up(const base::Context& ctx, const model::Artifact& app, bool development,
                         const std::string& approved = {});
  // What one launch of the app is given: its target points into `recipes`,
  // which it reads from the app's folder. A development launch that has to
  // move the app to another port stores it, on the record in hand too. It
  // fails with ErrStructureWaits while a change to records already kept
  // waits and `approved` is not that change.
  using Recipes = std::pair<workshop::Recipe, workshop::Recipe>;
  base::Result<apprunner::Launch> LaunchIn(const base::Context& ctx, model::Artifact& app, const std::string& from,
                                           Recipes& recipes, const std::string& approved = {});
  // The development screens when they stay valid for another hour.
  std::optional<apprunner::ScreensLaunch> DevScreens(int64_t app_id) const;
  // Sends the owner's pages the app's new state.
  void PushState(int64_t app_id, const apprunner::State* published, const apprunner::State* dev);

  // Background app work on the runtime's own context, counted so that
  // Stop waits for it.
  void InBackground(std::function<void(const base::Context&)> work);

  // ---- Developing, launching and stopping an app --------------------------

  // The apps of the workspace the person may use, newest first.
  base::Result<std::vector<model::Artifact>> Apps(const base::Context& ctx, int64_t workspace_id, int64_t user_id);
  // The app when the person may use it; store::ErrNotFound when not.
  base::Result<model::Artifact> UsableApp(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                          const std::string& uid);
  // The person's own app.
  base::Result<model::Artifact> AppByUID(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                         const std::string& uid);
  // The one rule of who may use an app: an active member of its workspace
  // who owns it with "apps:build", or holds a grant for it.
  base::Result<bool> MayUseApp(const base::Context& ctx, const model::Artifact& app, const model::User& person);
  // The names of the person's groups in the workspace, in list order.
  base::Result<std::vector<std::string>> GroupNames(const base::Context& ctx, int64_t workspace_id, int64_t user_id);
  // The display names of the app's engine and look.
  struct PartNames {
    std::string Database;
    std::string Look;
  };
  PartNames AppPartNames(const model::Artifact& app) const;
  apprunner::State AppState(int64_t app_id) const { return published_->State(app_id); }
  apprunner::State DevState(int64_t app_id) const { return dev_->State(app_id); }

  // Starts the published build.
  apprunner::UpResult StartApp(const base::Context& ctx, const model::Artifact& app);
  // Starts the owner's live copy, unless it runs with screens valid for
  // another hour; a change to the records that its trial finds safe is
  // applied, any other waits for the owner.
  apprunner::UpResult DevelopApp(const base::Context& ctx, const model::Artifact& app);
  void StopApp(int64_t app_id, bool development);
  // The agent's start of the development build: started, checked and
  // smoke-tested; a change waiting for approval fails it with
  // workshop::StructureWaiting carrying the tried change.
  apprunner::UpResult RunApp(const base::Context& ctx, const model::Artifact& app, const std::string& approved);
  // The smoke test's failures for the app answering at the port.
  base::Result<std::vector<apprunner::Failure>> SmokeApp(const base::Context& ctx, const model::Artifact& app,
                                                         const std::string& folder, int port,
                                                         const std::string& sockets);
  // Ends the app's processes, then removes its data, folder and record, and
  // tells every member of its workspace.
  base::Result<> DeleteApp(const base::Context& ctx, const model::Artifact& app);
  // Brings the files KUV owns in the app's folder up to date; never fails.
  void RefreshApp(const model::Artifact& app);
  // Tells the owner's pages that the app itself changed.
  void AppListChanged(const model::Artifact& app);

  // ---- Structure changes of an app's records ------------------------------

  // Tries the app's pending migrations on a copy of its records and keeps
  // the outcome as the app's last tried change; none when nothing is
  // pending. Trials of one app run one at a time.
  base::Result<std::optional<workshop::StructureChange>> TryStructure(const base::Context& ctx,
                                                                      const model::Artifact& app);
  // The last change tried for the app.
  std::optional<workshop::StructureChange> TriedChange(int64_t app_id) const;
  // The title and text of the owner's approval request.
  std::pair<std::string, std::string> StructurePrompt(const model::Artifact& app,
                                                      const workshop::StructureChange& change);
  // ErrStructureWaits when migrations pending in `from` (the app folder
  // when empty) would change a database that has tables, unless `approved`
  // is their fingerprint.
  base::Result<> MayChangeStructure(const base::Context& ctx, const model::Artifact& app, dbserver::Server& server,
                                    const std::string& from, const std::string& approved);
  // Starts the development build with the approved change; when the
  // pending migrations changed since, nothing starts and the new change
  // comes back as workshop::StructureWaiting.
  apprunner::UpResult ApplyStructure(const base::Context& ctx, const model::Artifact& app, const std::string& approved);

  // ---- App conversations --------------------------------------------------

  // An AppConversationError while the agent works in the app's current
  // conversation.
  base::Result<> NotWhileBuilding(const model::Artifact& app);
  // The app with a new current develop conversation.
  base::Result<model::Artifact> NewAppConversation(const base::Context& ctx, const model::Artifact& app);
  // The app with the develop conversation of that public id as its current.
  base::Result<model::Artifact> ContinueAppConversation(const base::Context& ctx, const model::Artifact& app,
                                                        const std::string& uid);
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
  // ---- Actions of apps offered to agents --------------------------------------

  // The actions last read from an app's published build, and the launch of
  // it they were read from.
  struct KnownActions {
    int64_t Version = 0;
    std::vector<workshop::ActionInfo> List;
  };
  std::optional<KnownActions> Known(int64_t app_id) const {
    std::lock_guard lock(actions_mu_);
    auto it = actions_.find(app_id);
    if (it == actions_.end()) return std::nullopt;
    return it->second;
  }
  void Know(int64_t app_id, KnownActions known) {
    std::lock_guard lock(actions_mu_);
    actions_[app_id] = std::move(known);
  }

  // ---- The door's checks ----------------------------------------------------

  AppEntry EntryInto(const model::Artifact& app, const model::User& person, workshop::Keys keys,
                     std::vector<std::string> groups, bool develop) const;
  // An entry the server makes itself: ErrWrongAddress when the person may
  // not use the app.
  base::Result<AppEntry> EntryFor(const base::Context& ctx, const model::Artifact& app, const model::User& person,
                                  bool develop);
  // The entry a door address opens; every refusal is ErrWrongAddress.
  base::Result<AppEntry> Enter(const base::Context& ctx, const std::string& handle, std::string_view pass);
  // The address that opens the published app for the person.
  base::Result<std::string> OpenPublished(const model::Artifact& app, int64_t user_id);
  // Which app asks and for whom, from the identity token the door gave it;
  // ErrAppMayNotAct unless the app and the person are known and the person
  // may use the app.
  base::Result<std::pair<model::Artifact, model::User>> Caller(const base::Context& ctx, const std::string& handle,
                                                               std::string_view token);

  // ---- Tools an app may use --------------------------------------------------

  // The tools an app may be given: of the person, or with `all` of the
  // whole workspace, in the store's order.
  base::Result<std::vector<AppTool>> ToolChoices(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                                 bool all);
  // The planner's lines for those tools; empty also when they cannot be read.
  std::string ToolLines(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                        const std::vector<int64_t>& ids);
  // The app's tools that may still be given to an app.
  base::Result<std::vector<model::Tool>> ToolsOf(const base::Context& ctx, const model::Artifact& app);
  // Gives the copy those tools of the other app that the person may give.
  base::Result<> CopyTools(const base::Context& ctx, const model::Artifact& copy, const model::Artifact& from,
                           int64_t user_id);
  base::Result<AppToolsForm> ToolsFormFor(const base::Context& ctx, int64_t workspace_id, const std::string& uid);
  base::Result<> SetTools(const base::Context& ctx, int64_t workspace_id, const std::string& uid,
                          const std::vector<int64_t>& ids);
  // Runs one of the app's tools for the person the token names. A tool that
  // would ask a person first is refused and nothing runs.
  base::Result<tool::Result> UseTool(const base::Context& ctx, const std::string& handle, std::string_view token,
                                     const std::string& tool_name, const std::string& input);
  // A running app's question for the person's chat model.
  base::Result<std::string> Ask(const base::Context& ctx, const std::string& handle, std::string_view token,
                                const std::string& question);

  // ---- The console --------------------------------------------------------

  base::Result<std::vector<ManagedApp>> Managed(const base::Context& ctx, int64_t workspace_id);
  base::Result<AppAccess> AccessForm(const base::Context& ctx, int64_t workspace_id, const std::string& uid);
  // Replaces the app's grants and tells every member of the workspace.
  base::Result<> SetAccess(const base::Context& ctx, int64_t workspace_id, const std::string& uid,
                           const std::vector<int64_t>& user_ids, const std::vector<int64_t>& group_ids);
  // The workspace's members, in ascending id.
  base::Result<std::vector<model::User>> WorkspacePeople(const base::Context& ctx, int64_t workspace_id);
  workshop::Icon IconFor(const base::Context& ctx, const model::Artifact& app);
  // Draws the app's icon; refused when its owner chose an image.
  base::Result<> DrawIcon(const base::Context& ctx, model::Artifact& app, std::string_view svg, std::string_view tone);
  // The person's pins of apps they may still use, newest first.
  base::Result<std::vector<model::ArtifactPin>> Pinned(const base::Context& ctx, int64_t workspace_id, int64_t user_id);
  // Every problem first (ErrAppChange, nothing written); then the icon, the
  // start flag, the data access and the name, each written when changed.
  base::Result<model::Artifact> Change(const base::Context& ctx, int64_t workspace_id, const std::string& uid,
                                       const model::Actor& actor, const AppChange& change);
  base::Result<> Rename(const base::Context& ctx, const model::Artifact& app, const std::string& name,
                        const model::Actor& actor);
  // Whether the chat page offers apps to the person.
  base::Result<bool> Offers(const base::Context& ctx, int64_t workspace_id, int64_t user_id);

  // ---- The plan of a new app --------------------------------------------------

  // Streams the plan from the person's chat model; `status` gets each status
  // line, `thinking` each run of reasoning, on the caller's task.
  base::Result<std::string> DraftPlan(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                      const std::function<void(std::string_view)>& status,
                                      const std::function<void()>& thinking, const NewApp& idea);

  // ---- Versions, publishing and copies ------------------------------------

  // Keeps the present source as a commit of the app's history and stores it
  // as the app's next version, with the words (may be empty).
  base::Result<model::ArtifactVersion> RecordVersion(const base::Context& ctx, const model::Artifact& app,
                                                     const std::string& words);
  // Highest number first.
  base::Result<std::vector<model::ArtifactVersion>> AppVersions(const base::Context& ctx, const model::Artifact& app);
  base::Result<std::vector<VersionChoice>> VersionChoices(const base::Context& ctx, const model::Artifact& app);
  // Puts the development source back to the version and starts it; the
  // number gone back to. Refusals are CannotGoBack errors.
  base::Result<int64_t> GoBack(const base::Context& ctx, const model::Artifact& app, int64_t number);

  // The version published now; none when nothing is.
  base::Result<std::optional<apprunner::Published>> PublishedBuild(const model::Artifact& app);
  base::Result<PublishingOffer> PublishOffer(const base::Context& ctx, const model::Artifact& app);
  // Builds, checks, records, tags and swaps in the present source as the
  // app's published build; the new version's number. Refusals are
  // CannotPublish errors.
  base::Result<int64_t> PublishApp(const base::Context& ctx, const model::Artifact& app, int64_t user_id,
                                   const std::string& words);
  // In the background: publishes the builds apps had before publishing was
  // counted (once per apps folder), then starts the apps that start with
  // the server, while `server` lasts.
  void StartApps(const base::Context& server);
  // Publishes one app's build from before, when it has none published.
  base::Result<> PublishBuildFromBefore(const model::Artifact& app);

  // A new app of the person made from one of their own apps, with or
  // without its records. Refusals are ErrAppChange problems.
  base::Result<model::Artifact> CopyApp(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                        const std::string& from_uid, const std::string& name,
                                        const std::string& description, bool records);
  // The app page's sentence on why the app cannot be copied; empty when it
  // can.
  std::string CannotCopy(const model::Artifact& app) const;

  // Called with each step's label while a publication builds.
  std::function<void(std::string_view label)> OnPublishStep;
  // Puts the staged build in place as the published one.
  std::function<base::Result<>(const std::string& app_folder, int64_t version)> SwapStaged = apprunner::PublishStaged;

 private:
  explicit AppsRuntime(App& app);
  std::shared_ptr<std::mutex> TrialLock(int64_t app_id);
  // A new app's handle, database password and sealed secrets, with its
  // database and account made; the caller wipes the password.
  struct Fresh {
    std::string Handle;
    std::string Password;
    std::string Sealed;
  };
  base::Result<Fresh> Provisioned(const base::Context& ctx, dbserver::Server& server, const std::string& name);
  // Gives the new app a free port and stores its record; when either fails,
  // `undo` takes away what was made for it before.
  base::Result<> StoreNewApp(const base::Context& ctx, model::Artifact& app, const std::function<void()>& undo);
  std::string CopyRefusal(const model::Artifact& app) const;
  base::Result<model::Artifact> CopiedInto(const base::Context& ctx, model::Artifact made, const model::Artifact& from,
                                           int64_t user_id);
  struct Publishable {
    PublishingOffer Offer;
    Recipes Found;
  };
  base::Result<Publishable> PublishableNow(const base::Context& ctx, const model::Artifact& app);
  base::Result<> BuildToPublish(const base::Context& ctx, const model::Artifact& app, const workshop::Target& target);
  struct Checked {
    std::vector<apprunner::Failure> Failures;
    bool Started = false;
  };
  base::Result<Checked> CheckStaged(const base::Context& ctx, const model::Artifact& app);
  void PublishBuildsFromBefore(const std::vector<model::Artifact>& apps);

  App& app_;
  std::string root_;
  std::optional<workshop::Catalog> catalog_;
  std::string unusable_;
  std::shared_ptr<workshop::Toolchain> toolchain_;
  std::unique_ptr<apprunner::Runner> dev_;
  std::unique_ptr<apprunner::Runner> published_;
  std::unique_ptr<apprunner::Runner> checks_;
  std::map<std::string, std::unique_ptr<dbserver::Server>, std::less<>> servers_;
  std::optional<workshop::Builder> builder_;
  std::mutex creating_;
  ChangingApps changing_;
  mutable std::mutex changes_mu_;
  std::map<int64_t, workshop::StructureChange> tried_;
  std::map<int64_t, std::shared_ptr<std::mutex>> trial_locks_;
  mutable std::mutex actions_mu_;
  std::map<int64_t, KnownActions> actions_;
  std::mutex tasks_mu_;
  std::vector<base::Task> tasks_;
  std::shared_ptr<base::Tracker> work_ = std::make_shared<base::Tracker>();
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::atomic<bool> stopped_ = false;
  int callback_fd_ = -1;
  int callback_port_ = 0;
};

}  // namespace kuv::app
