// The app tools of one turn, and the Workshop of the app a conversation
// builds: the app-building tools reach that app only through it.
#include "app/appworkshop.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/appchats.h"
#include "app/appconsole.h"
#include "app/appdata.h"
#include "app/appdoor.h"
#include "app/apprunning.h"
#include "app/apps.h"
#include "app/appstructure.h"
#include "app/apptoolbox.h"
#include "app/customtools.h"
#include "app/seams.h"
#include "apprunner/runner.h"
#include "base/jsonenc.h"
#include "store/content.h"
#include "store/identity.h"
#include "tool/template.h"
#include "tools/apptools/apptools.h"
#include "tools/machine/computer.h"
#include "tools/machine/machines.h"
#include "workshop/actions.h"
#include "workshop/guide.h"
#include "workshop/history.h"
#include "workshop/kindgrid.h"
#include "workshop/kinds.h"
#include "workshop/refused.h"

namespace kuv::app {

using base::Context;
using base::Errorf;
using base::Fail;
using base::Json;
using base::Result;
namespace apptools = tools::apptools;

namespace {

// The tools of the person's computer that would change the app's files
// behind its door.
const std::set<std::string, std::less<>> kTakenFromBuilding = {"terminal", "write_file", "edit_file"};
// Append names to the model those of these that the turn has, in this order.
constexpr std::array<std::string_view, 3> kReaders = {"read_file", "find_files", "search_files"};

// The display name of an engine; empty for a key it does not know.
std::string EngineLabel(std::string_view key) {
  if (key == "mariadb") return "MariaDB";
  if (key == "postgres") return "PostgreSQL";
  if (key == "sqlite") return "SQLite";
  return {};
}

// An unknown key is shown as it stands where EngineLabel gives nothing: "postgres" becomes
// "PostgreSQL", while "other" stays "other".
std::string EngineName(std::string_view key) {
  std::string label = EngineLabel(key);
  return label.empty() ? std::string(key) : label;
}

// The words carry their article because Append sets them in brackets after a tool's name, as in
// "prices (an API)". Kinds not listed here pass through unchanged.
std::string TemplateLabel(std::string_view kind) {
  if (kind == "api") return "an API";
  if (kind == "database") return "a database";
  return std::string(kind);
}

// Every occurrence of the pass replaced, so that what reaches the model and
// the transcript never opens the app.
std::string WithoutPass(std::string text, std::string_view pass) {
  // An empty pass would be found at every position, and since each replacement lengthens the text,
  // the loop below would never end.
  if (pass.empty()) return text;
  constexpr std::string_view kHidden = "\u2026";
  // The search goes on behind the inserted sign, so replaced text is not scanned again. With the
  // pass "ab12", "/~ab12/x" matches at 2, becomes "/~…/x", and the search resumes at 5, as the
  // sign takes three bytes in UTF-8.
  for (size_t at = text.find(pass); at != std::string::npos; at = text.find(pass, at + kHidden.size())) {
    text.replace(at, pass.size(), kHidden);
  }
  return text;
}

// One step of looking at a screen: the browser tool with these arguments in
// place of the call's; its failure text with the pass hidden.
Result<Json> BrowserStep(const Context& ctx, const tool::Handler& browse, const tool::Call& call, const Json& args,
                         std::string_view pass) {
  // The copy keeps whatever else the call carries, such as its user, so the browser step runs on
  // behalf of the same person.
  tool::Call step = call;
  step.Name = "browser";
  step.Args = args.dump();
  auto r = browse(ctx, step);
  // A step can fail in two ways: the handler returns an error, or it returns a result marked as
  // failed. Both texts may quote the address that was opened, so the pass is hidden in each.
  if (!r) return Fail(Errorf("{}", WithoutPass(r.error().Message(), pass)));
  Json answer = base::ParseJsonValue(r->Content);
  if (r->Failed()) {
    // The message is taken from the answer's "error" string; without one, the whole content serves
    // as the message.
    std::string said = answer.is_object() && answer.contains("error") && answer["error"].is_string()
                           ? answer["error"].get<std::string>()
                           : r->Content;
    return Fail(WithoutPass(std::move(said), pass));
  }
  // Content that is not JSON counts as an answer without fields, so the look goes on and the
  // missing parts end up null or empty.
  if (answer.is_discarded()) return Json::object();
  return answer;
}

}  // namespace

// Opens the screen, lets it load, then reads the console and the network requests, all through the
// one browser handler. The order matters: errors and requests from loading can only be read once
// the page has had time to make them. If any step fails the whole look fails, with words saying
// which step it was.
Result<std::string> LookThrough(const Context& ctx, const tool::Handler& browse, const std::string& url,
                                const std::string& pass, const std::string& screen, const tool::Call& call) {
  auto opened = BrowserStep(ctx, browse, call, {{"action", "navigate"}, {"url", url}}, pass);
  if (!opened) return Fail(Errorf("open the app: {}", opened.error().Message()));
  auto waited = BrowserStep(ctx, browse, call, {{"action", "wait_for"}, {"time", 1}}, pass);
  if (!waited) return Fail(Errorf("let the screen load: {}", waited.error().Message()));
  auto console = BrowserStep(ctx, browse, call, {{"action", "console_messages"}, {"level", "error"}}, pass);
  if (!console) return Fail(Errorf("read what the page reported: {}", console.error().Message()));
  auto network = BrowserStep(ctx, browse, call, {{"action", "network_requests"}}, pass);
  if (!network) return Fail(Errorf("read what the page asked the server: {}", network.error().Message()));

  Json errors = Json::array();
  if (auto it = console->find("messages"); it != console->end() && it->is_array()) {
    for (const auto& m : *it) {
      // Messages without a string text are left out, so the list holds plain strings.
      if (m.is_object() && m.contains("text") && m["text"].is_string()) errors.push_back(m["text"]);
    }
  }
  Json failed = Json::array();
  if (auto it = network->find("requests"); it != network->end() && it->is_array()) {
    for (const auto& req : *it) {
      if (!req.is_object()) continue;
      const bool broke = req.contains("failed") && !req["failed"].is_null();
      // A request is listed when it broke off or was answered with an error status. A 404 is
      // listed, a 304 without a failure is not, and one that has a failure but no status is listed
      // through the first test.
      const bool refused = req.contains("status") && req["status"].is_number() && req["status"].get<double>() >= 400;
      if (!broke && !refused) continue;
      // Fields the browser left out become null, so each entry has the same four keys.
      failed.push_back({{"method", req.value("method", Json())},
                        {"url", req.value("url", Json())},
                        {"status", req.value("status", Json())},
                        {"failed", req.value("failed", Json())}});
    }
  }
  Json answer = {{"screen", screen}, {"title", opened->value("title", Json())}};
  // The snapshot taken after the wait is preferred, since it shows the screen as loaded; the one
  // from opening serves only when the wait gave none.
  answer["snapshot"] = waited->contains("snapshot") && !(*waited)["snapshot"].is_null()
                           ? (*waited)["snapshot"]
                           : opened->value("snapshot", Json());
  // Decided before the two lists are moved into the answer, because afterwards they no longer hold
  // their entries.
  const bool quiet = errors.empty() && failed.empty();
  answer["errors"] = std::move(errors);
  answer["failed"] = std::move(failed);
  if (quiet) {
    answer["note"] =
        "Nothing went wrong loading it. The browser stays on this screen: the browser tool can press and fill what "
        "the snapshot lists.";
  }
  auto encoded = base::EncodeJson(answer);
  if (!encoded) return Fail(Errorf("encode the screen: {}", encoded.error()));
  // The pass is hidden in the finished text and not field by field, as the title, the snapshot,
  // the messages and the request addresses could all contain it.
  return WithoutPass(std::move(*encoded), pass);
}

namespace {

// Ties the app-building tools to a single app. Each method passes on the artifact or project held
// here and takes no other app from its caller, so a tool cannot reach a different one. Both are
// copies made when the turn's tools are put together, so later changes to the app's row are not
// seen through them.
class AppWorkshop final : public apptools::Workshop {
 public:
  // What a Workshop reaches besides the runtime; each outlives it.
  struct Reach {
    store::ArtifactStore& Artifacts;
    store::UserStore& Users;
    CustomTools* Custom;  // may be null
    tools::machine::Machines* Computers;
    std::shared_ptr<Hub> WS;
  };

  AppWorkshop(AppsRuntime& rt, const Reach& reach, model::Artifact art, workshop::Project project, bool looks)
      : rt_(rt), reach_(reach), art_(std::move(art)), project_(std::move(project)), looks_(looks) {}

  apprunner::UpResult ApplyStructure(const Context& ctx, const std::string& change) override {
    return rt_.Structure().ApplyStructure(ctx, art_, change);
  }

  bool Blank() const override {
    const auto& catalog = rt_.Catalog();
    // Without a catalog, or with a look the catalog does not know, the app counts as not blank.
    if (!catalog) return false;
    const workshop::Look* look = catalog->FindLook(art_.Look);
    return look != nullptr && look->Layout == "blank";
  }

  Result<workshop::Blueprint> Blueprint() const override { return workshop::LoadBlueprint(project_.Root()); }

  Result<apptools::CallAnswer> Call(const Context& ctx, const std::string& method, const std::string& path,
                                    const std::string& body) override {
    // The state is read once and gives both the check and the address, so the request goes to the
    // app that was found running.
    const apprunner::State state = rt_.Running().DevState(art_.ID);
    if (state.Status != apprunner::kRunning) return Fail(workshop::Refuse(std::string(kNotRunning)));
    // The request carries an identity made for the app's owner, looked up afresh for each call.
    auto owner = reach_.Users.GetByID(ctx, art_.UserID);
    if (!owner) return Fail(owner.error());
    auto entry = rt_.Door().EntryFor(ctx, art_, *owner, true);
    if (!entry) return Fail(entry.error());
    auto token = entry->Identity(false);
    if (!token) return Fail(token.error());
    auto answered = workshop::CallApp(ctx, state.Addr(), *token, method, path, body);
    if (!answered) return Fail(answered.error());
    // The app's status is handed on as it is, so the tool can show an error status as an answer
    // and not as a failed call.
    return apptools::CallAnswer{answered->Status, std::move(answered->Body)};
  }

  Result<> DrawIcon(const Context& ctx, const std::string& glyph, const std::string& tone) override {
    return rt_.Console().DrawIcon(ctx, art_, glyph, tone);
  }

  Result<std::vector<workshop::Topic>> Guide() const override { return workshop::Guide(project_.Root()); }

  Result<std::vector<std::string>> KindGrid(const std::string& kind) override {
    return workshop::AddKindGrid(project_, art_.Database, kind, workshop::GofmtOf(rt_.BuildTools()));
  }

  // The running app's log comes first and the build's second, and the limit applies to each by
  // itself.
  std::pair<std::string, std::string> Logs(int lines) const override {
    return {apprunner::Logs(project_.Root(), lines), apprunner::BuildLog(project_.Root(), lines)};
  }

  Result<std::string> Look(const Context& ctx, const std::string& screen, const tool::Call& call) override {
    // The screens open in the browser of the person who makes the call, and the address holds the
    // pass to the app in development. Anyone but the owner is therefore refused before the address
    // is put together.
    if (call.UserID != art_.UserID) {
      return Fail(workshop::Refuse("only the app's owner can look at it while it is developed"));
    }
    const apprunner::State state = rt_.Running().DevState(art_.ID);
    auto screens = rt_.Running().DevScreens(art_.ID);
    // Both are needed: the running state and the screens' base path, from which the pass and the
    // address are taken.
    if (state.Status != apprunner::kRunning || !screens) return Fail(workshop::Refuse(std::string(kNotRunning)));
    // The pass is cut out of the base path so that it can be hidden later. For an app "shop" with
    // the base "/apps/shop/~k7/", removing "/apps/shop/~" leaves "k7/", and dropping the slash
    // leaves "k7". If the base path takes another form here, the wrong text would be hidden.
    std::string pass = screens->Base;
    const std::string prefix = fmt::format("/apps/{}/~", art_.Handle);
    if (pass.starts_with(prefix)) pass.erase(0, prefix.size());
    if (pass.ends_with('/')) pass.pop_back();
    // The person's browser opens the door on the server's own listening
    // port: the port apps call back on answers nothing else.
    const std::string url = fmt::format("http://127.0.0.1:{}{}#{}", rt_.MainPort(), screens->Base, screen);
    auto answer = LookThrough(ctx, tools::machine::Browse(reach_.Computers), url, pass, screen, call);
    if (!answer) return Fail(answer.error());
    // The open pages hear of the screen only after the look succeeded, so they do not follow one
    // that could not be opened.
    AppScreen(screen);
    return answer;
  }

  bool Looks() const override { return looks_; }

  Result<std::vector<std::string>> NewKind(const workshop::KindSpec& kind) override {
    auto made = workshop::MakeKind(project_, art_.Database, kind, workshop::GofmtOf(rt_.BuildTools()));
    if (!made) return Fail(made.error());
    // The kind can have been made while noting it failed. That is reported as a failure, and the
    // paths are not returned.
    if (made->SaveError) return Fail(Errorf("note the new kind: {}", *made->SaveError));
    return std::move(made->Paths);
  }

  const workshop::Project& Project() const override { return project_; }

  apprunner::UpResult Run(const Context& ctx) override { return rt_.Running().RunApp(ctx, art_, ""); }

  Result<std::optional<workshop::StructureChange>> Structure(const Context& ctx) override {
    return rt_.Structure().TryStructure(ctx, art_);
  }

  Result<std::vector<apptools::ToolNote>> Tools(const Context& ctx) override {
    auto rows = rt_.Toolbox().ToolsOf(ctx, art_);
    if (!rows) return Fail(rows.error());
    std::vector<apptools::ToolNote> notes;
    for (const auto& row : *rows) {
      apptools::ToolNote note{.Name = row.Name, .Kind = AppToolKind(row), .Description = row.Description};
      // The input's shape is an extra. Without custom tools, or when a row cannot be bound or its
      // schema is not a JSON object, the tool is still listed with its name, kind and description.
      if (reach_.Custom != nullptr) {
        if (auto bound = reach_.Custom->Bind(row, tool::OwnerOfApp(art_.UID).Text(), {})) {
          Json input = base::ParseJsonValue(bound->Schema.InputSchema);
          if (input.is_object()) note.Input = std::move(input);
        }
      }
      notes.push_back(std::move(note));
    }
    return notes;
  }

  Result<workshop::StructureChange> Tried(const Context& ctx, const std::string& change) override {
    // The last trial is reused when it was made for exactly this change text. Otherwise a new
    // trial is run, and its result can hold a different change from the one asked for, so a caller
    // that depends on the text must compare it.
    if (auto last = rt_.Structure().TriedChange(art_.ID); last && last->Change == change) return *last;
    auto tried = rt_.Structure().TryStructure(ctx, art_);
    if (!tried) return Fail(tried.error());
    if (!*tried) return Fail("nothing changes how the app keeps its records");
    return **tried;
  }

  Result<std::vector<apptools::VersionNote>> Versions(const Context& ctx) override {
    auto versions = reach_.Artifacts.Versions(ctx, art_.ID);
    if (!versions) return Fail(versions.error());
    auto published = workshop::Publications(project_.Root());
    if (!published) return Fail(published.error());
    // The publications are ordered by version number, so the last one is the highest: with 1 and 3
    // published, version 3 is marked live. Zero stands for no publication and matches no version.
    const int64_t live = published->empty() ? 0 : published->rbegin()->first;
    std::vector<apptools::VersionNote> notes;
    for (const auto& v : *versions) notes.push_back({v.Number, v.Note, v.Number == live});
    return notes;
  }

 private:
  static constexpr std::string_view kNotRunning = "the app is not running: run it with app_run first";

  // Tells the owner's open pages which screen of the app was opened.
  void AppScreen(const std::string& screen) {
    // Telling the pages is optional: without a hub the look still gives its answer.
    Hub* hub = reach_.WS.get();
    if (hub == nullptr) return;
    hub->Notify(art_.WorkspaceID, art_.UserID,
                Json{{"type", "app"}, {"payload", {{"id", art_.UID}, {"screen", screen}}}});
  }

  AppsRuntime& rt_;
  Reach reach_;
  model::Artifact art_;
  workshop::Project project_;
  bool looks_;
};

}  // namespace

// A tool has to leave both lists and the handlers. Taking away only its schema would hide it from
// the model but leave it able to answer a call by name. Names the loadout does not have are passed
// over.
void WithoutTools(tool::Loadout& loadout, const std::set<std::string, std::less<>>& names) {
  auto named = [&](const tool::Schema& s) { return names.contains(s.Name); };
  std::erase_if(loadout.Schemas, named);
  std::erase_if(loadout.OnDemand, named);
  for (const auto& name : names) loadout.Handlers.erase(name);
}

AppTurnTools::AppTurnTools(AppsRuntime& rt, const AppsDeps& deps)
    : rt_(rt),
      log_(deps.Log),
      artifacts_(deps.Artifacts),
      users_(deps.Users),
      custom_(deps.Custom),
      templates_(deps.Templates),
      computers_(deps.Computers),
      ws_(deps.WS) {}

Result<AppsView> AppendAppTools(AppsRuntime* apps, const Context& ctx, tool::Loadout& loadout,
                                const ProfileRequest& req) {
  // A server without apps gives an empty view and leaves the loadout as it was.
  if (apps == nullptr) return AppsView{};
  return apps->TurnTools().Append(ctx, loadout, req);
}

// Works in two parts: first the tools for the apps the person can use, then, if the conversation
// builds an app, the tools for building it. The loadout is changed in place, but both failing
// returns come before the first change, so an error never leaves it half filled. Later trouble is
// logged and the turn goes on with less.
Result<AppsView> AppTurnTools::Append(const Context& ctx, tool::Loadout& loadout, const ProfileRequest& req) {
  AppsView view;
  // Unusable apps are not an error here; the turn simply gets no app tools.
  if (!rt_.Unusable().empty()) return view;
  auto turn = rt_.Chats().AppsFor(ctx, req.WorkspaceID, req.UserID, req.SessionID);
  if (!turn) return Fail(turn.error());
  if (turn->Usable.empty()) return view;
  auto person = users_.GetByID(ctx, req.UserID);
  if (!person) return Fail(person.error());

  std::vector<apptools::Usable> usable;
  std::vector<apptools::Reachable> reachable;
  for (const auto& art : turn->Usable) {
    view.Apps.push_back({.App = art, .Mine = art.UserID == person->ID});
    // Whether this conversation builds the app decides how its data can be reached, both in
    // AppDataReach and in the query made below.
    const bool builds = turn->Builds && turn->Builds->ID == art.ID;
    apptools::Usable entry{.Handle = art.Handle, .Name = art.Name, .About = AboutApp(art.Description), .Actions = {}};
    entry.Actions = apptools::ActionTools(art.Handle, art.Name, ActionsOf(rt_, log_, ctx, art, *person));
    // An action gets its handler now, but its schema goes to the on-demand list and not among the
    // tools shown from the start.
    for (const auto& action : entry.Actions) {
      loadout.Handlers[action.Schema.Name] =
          ActionHandler(rt_, users_, art, apptools::ActionName(art.Handle, action.Schema.Name));
      loadout.OnDemand.push_back(action.Schema);
    }
    // Counted before the entry is moved into the list on the next line. The view's last app is the
    // one added at the top of this round.
    view.Apps.back().Actions = static_cast<int64_t>(entry.Actions.size());
    usable.push_back(std::move(entry));
    // An app whose data is out of reach keeps its actions but has no records entry in the view and
    // is left out of the data tool.
    if (auto reach = AppDataReach(art, builds)) {
      view.Apps.back().Records = reach->Access;
      view.Apps.back().Calls = reach->Calls;
      reachable.push_back({.Handle = art.Handle,
                           .Name = art.Name,
                           .Engine = EngineLabel(art.Database),
                           .ReadOnly = reach->Access == "read",
                           .Calls = reach->Calls,
                           .Query = AppQuery(rt_, *templates_, log_, art, builds)});
    }
  }
  tool::Tool apps = apptools::Use(std::move(usable));
  // The handler is stored first because its key is the schema's name, which is gone once the
  // schema has been moved.
  loadout.Handlers[apps.Schema.Name] = std::move(apps.Handle);
  loadout.Schemas.push_back(std::move(apps.Schema));
  // The data tool is added only if at least one app's data can be reached. It also gets the handle
  // of the app being built, or an empty one when none is.
  if (!reachable.empty()) {
    tool::Tool data = apptools::Data(std::move(reachable), turn->Builds ? turn->Builds->Handle : std::string());
    loadout.Handlers[data.Schema.Name] = std::move(data.Handle);
    loadout.Schemas.push_back(std::move(data.Schema));
  }
  if (turn->Develops) view.EarlierApp = turn->Develops->Name;
  if (turn->Uses) {
    view.UsedApp = turn->Uses->Name;
    view.UsedHandle = turn->Uses->Handle;
  }
  // All that follows concerns building, so a conversation that only uses apps ends here with its
  // view complete.
  if (!turn->Builds) return view;

  const model::Artifact& art = *turn->Builds;
  const workshop::Look* look = rt_.Catalog() ? rt_.Catalog()->FindLook(art.Look) : nullptr;
  rt_.Running().RefreshApp(art);
  const std::string folder = fmt::format("{}/{}", rt_.Root(), art.Handle);
  auto project = workshop::Project::Open(folder, rt_.BuildTools().Go());
  // A folder that cannot be opened costs the turn its building tools and the building part of the
  // view; the tools for using apps stay.
  if (!project) {
    log_.Warn().Err(project.error()).Str("app", art.Handle).Msg("an app's folder could not be opened");
    return view;
  }
  // Asked once, and used both for the workshop and for the view below, so the tools and the
  // description agree on whether screens can be looked at.
  const bool looks = tools::machine::Speaks(computers_.get(), req.UserID, req.DeviceID, "browser");
  // Shared, because the building tools work through it when they are called, long after this
  // function has returned.
  auto ws = std::make_shared<AppWorkshop>(
      rt_,
      AppWorkshop::Reach{
          .Artifacts = artifacts_, .Users = users_, .Custom = custom_.get(), .Computers = computers_.get(), .WS = ws_},
      art, *project, looks);
  for (auto& t : apptools::Building(ws)) {
    // The name is copied since the schema is moved away on the next line, yet it is still the key
    // for the three maps.
    const std::string name = t.Schema.Name;
    loadout.Schemas.push_back(std::move(t.Schema));
    loadout.Handlers[name] = std::move(t.Handle);
    // Validators and cards are optional; an empty function is not stored, so a tool without one
    // has no entry.
    if (t.Validate) loadout.Validators[name] = std::move(t.Validate);
    if (t.Card) loadout.Cards[name] = std::move(t.Card);
  }
  // Done once all tools have been added, so the names are gone whoever put them there, and before
  // the view lists what remains.
  WithoutTools(loadout, kTakenFromBuilding);

  AppBuilding b;
  b.Name = art.Name;
  b.Plan = art.Brief;
  b.Folder = project->Root();
  if (rt_.Catalog()) b.Server = rt_.Catalog()->Server.Name;
  b.Database = EngineName(art.Database);
  for (auto reader : kReaders) {
    // Only tools shown from the start count; a reader that is merely on demand is not named.
    if (std::ranges::any_of(loadout.Schemas, [&](const tool::Schema& s) { return s.Name == reader; })) {
      b.Readers.emplace_back(reader);
    }
  }
  if (turn->Brain) b.Brain = turn->Brain->Name;
  // This and the next line only ask whether the guide and the blueprint can be read. What they
  // contain is dropped here and read again when a tool asks for it.
  b.Guided = workshop::Guide(folder).has_value();
  b.Kinds = workshop::LoadBlueprint(folder).has_value();
  b.Looks = looks;
  b.Kit = workshop::KitParts(folder);
  // A list of tools that cannot be read leaves that part of the view empty and is logged, while
  // building goes on.
  if (auto tools = rt_.Toolbox().ToolsOf(ctx, art)) {
    for (const auto& t : *tools) b.Tools.push_back(fmt::format("{} ({})", t.Name, TemplateLabel(AppToolKind(t))));
  } else {
    log_.Warn().Err(tools.error()).Str("app", art.Handle).Msg("an app's tools could not be read");
  }
  // The pointer is null without a catalog or when the look is unknown, and the view then names no
  // look.
  if (look != nullptr) b.Look = look->Name;
  view.Building = std::move(b);
  return view;
}

}  // namespace kuv::app
