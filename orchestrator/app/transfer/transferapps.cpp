/*
 * Decides whether an app can leave or enter a workspace as part of a bundle, and carries it both
 * ways. The free functions answer with a sentence saying why not, where an empty string means yes;
 * the seam class gathers what they need from the running installation, and its preview and import
 * share the same check. Export packs the published build, then the source and the records if
 * asked. Import either makes a new app or replaces a build-only one, and both paths fill a folder,
 * restore records, store the record and only then start the app. Until that end is reached, a
 * failure has to undo the steps already taken, so their order matters.
 */
#include "app/transfer/transferapps.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <filesystem>
#include <mutex>

#include "app/appchats.h"
#include "app/appconsole.h"
#include "app/appmaking.h"
#include "app/apprunning.h"
#include "app/apps.h"
#include "app/apptoolbox.h"
#include "app/appversions.h"
#include "apprunner/runner.h"
#include "crypto/aead.h"
#include "crypto/random.h"
#include "dbserver/dbserver.h"
#include "sqlguard/policy.h"
#include "store/store.h"
#include "workshop/history.h"
#include "workshop/identity.h"
#include "workshop/scaffold.h"

#include "apprunner/programs.h"
#include "apprunner/publish.h"
#include "base/base64.h"
#include "base/jsonenc.h"
#include "base/text.h"
#include "base/utf8.h"
#include "workshop/carried.h"
#include "workshop/catalog.h"
#include "workshop/icons.h"
#include "workshop/project.h"

namespace kuv::app::transfer {

namespace {

// Counted in decoded characters, after trimming, so 120 accented letters pass although they take
// more than 120 bytes; 121 do not.
constexpr size_t kMaxTitle = 120;
// Counted in bytes, unlike the title.
constexpr size_t kMaxDescription = 65535;
// The app a bundle's app came from, as the artifacts keep it.
constexpr size_t kMaxOrigin = 32;

// Whitespace alone counts as blank, so an origin of a few spaces is treated like a missing one.
bool TransferappsBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

// An engine name outside these three is refused whatever the settings say.
bool Allowed(const model::ArtifactSettings& s, std::string_view engine) {
  if (engine == "mariadb") return s.AllowMariaDB;
  if (engine == "postgres") return s.AllowPostgres;
  return engine == "sqlite" && s.AllowSQLite;
}

}  // namespace

// The identity an app keeps across workspaces. An app that was itself imported passes on the
// origin it came with, so exporting it again names the first app and not this copy; an app made
// here gives its own UID. The result is empty when both are blank.
std::string AppOrigin(const model::Artifact& app) {
  if (!TransferappsBlank(app.Origin)) return app.Origin;
  if (!TransferappsBlank(app.UID)) return app.UID;
  return "";
}

// Turns an error's words into a sentence for the reader: "source is damaged" becomes "Source is
// damaged.". Empty text gives just the full stop.
std::string Sentence(std::string_view text) {
  std::string out;
  if (!text.empty()) {
    char32_t r = 0;
    size_t n = base::DecodeRune(text, 0, r);
    // A first byte that does not decode as UTF-8 is copied unchanged, and n is set to 1 so the
    // append below continues after it and does not repeat it.
    if (n == 0) {
      out.push_back(text[0]);
      n = 1;
    } else {
      // The capital may take a different number of bytes from the small letter, so it is encoded
      // anew and not written over the old bytes.
      base::AppendRune(out, static_cast<char32_t>(u_toupper(static_cast<UChar32>(r))));
    }
    out.append(text.substr(n));
  }
  out.push_back('.');
  return out;
}

// Accepts a policy only if it is an object whose keys are all among the four known ones and whose
// values are all strings. {"table_mode": 1} and an object with one extra key both give nullopt, so
// a setting that would otherwise go unnoticed makes the whole policy unacceptable.
std::optional<sqlguard::Policy> StrictPolicy(std::string_view json) {
  base::Json j = base::ParseJsonValue(json);
  if (!j.is_object()) return std::nullopt;
  for (const auto& [key, value] : j.items()) {
    if (key != "table_mode" && key != "tables" && key != "field_mode" && key != "fields") return std::nullopt;
    if (!value.is_string()) return std::nullopt;
  }
  auto p = sqlguard::PolicyFromJson(j);
  if (!p) return std::nullopt;
  return *p;
}

// Checks what can be judged from the record alone, without the build, the workspace or the disk.
// The first problem found is the one reported. AppCannotCome relies on this having passed before
// it uses the engine.
std::string AppShape(const BundleApp& a) {
  const std::string_view title = base::TrimSpace(a.Title);
  if (title.empty()) return "It has no name.";
  // The trimmed title is measured, which is also the form the import stores.
  if (base::RuneCount(title) > kMaxTitle) return fmt::format("Its name is longer than {} characters.", kMaxTitle);
  if (a.Description.size() > kMaxDescription) return "Its description is longer than can be kept.";
  if (a.Name.size() > kMaxOrigin) return "The name of the app it came from is longer than can be kept.";
  if (workshop::EngineOf(a.Database) == nullptr) return "It keeps its records in a kind of database KUV does not know.";
  if (a.DataAccess != "none" && a.DataAccess != "read" && a.DataAccess != "records") {
    return "How the agent may reach its records is not one KUV knows.";
  }
  // An empty policy is accepted as it stands; only one that is present must parse strictly and
  // have no problems.
  if (!a.DataPolicy.empty()) {
    auto policy = StrictPolicy(a.DataPolicy);
    if (!policy || !PolicyProblems(*policy).empty()) {
      return "Which of its records the agent may see is not set as KUV sets it.";
    }
  }
  if (!a.IconTone.empty() && !workshop::CheckTone(a.IconTone)) return "Its icon's colour is not one KUV has.";
  if (!a.Icon.empty() && !workshop::CheckGlyphJSON(a.Icon)) return "Its icon is not drawn the way KUV draws one.";
  // The checker takes base64, while the record holds the image's raw bytes.
  if (!a.IconImage.empty() && !workshop::IconImage(base::Base64Encode(a.IconImage))) {
    return "Its icon's image cannot be used.";
  }
  return "";
}

// Has three outcomes: a failure when the settings could not be read, a sentence when the app
// cannot come, and an empty string when it can. The order matters: later checks use what earlier
// ones established, and the settings and the build are read only once the cheaper checks have
// passed.
base::Result<std::string> AppCannotCome(const AppsHere& installed, const CarriedApp& app, const model::Artifact* here,
                                        const WorkspaceIndex& ix, const ReadSettings& settings) {
  const BundleApp& r = app.Record;
  if (!installed.Runs) return std::string("Apps cannot run on this computer.");
  if (std::string shape = AppShape(r); !shape.empty()) return shape;
  // With two apps here sharing the origin, there is no telling which of them the import would
  // replace.
  if (ix.AppTwice.contains(r.Name)) return std::string("Two apps here came from the same app as this one.");
  // Only an app that is here as a build may be replaced, since replacing swaps the whole folder
  // and would take the work done in this workspace with it.
  if (here != nullptr && !here->BuildOnly) {
    return std::string("This app is developed in this workspace, so a file does not replace it.");
  }
  if (r.Server != installed.ServerKey) {
    return std::string("It runs on a kind of server this version of KUV does not have.");
  }
  // A replacement keeps the app's account and moves databases by renaming them within one server,
  // so the kind of database has to stay the same.
  if (here != nullptr && here->Database != r.Database) {
    return std::string("The app here keeps its records in another kind of database.");
  }
  // Cannot be null here: AppShape has already refused a database that EngineOf does not know.
  const workshop::Engine* engine = workshop::EngineOf(r.Database);
  auto allowed = settings();
  if (!allowed) return base::Fail(allowed.error());
  if (!Allowed(*allowed, r.Database)) {
    return fmt::format("It keeps its records in {}, which is not offered in this workspace.", engine->Name);
  }
  // A workspace may allow an engine that this installation has no server for, so permission and
  // presence are checked apart. The import later dereferences the server on the strength of this
  // check.
  if (!installed.Engines.contains(r.Database)) return fmt::format("{} is not part of this installation.", engine->Name);
  auto carried = workshop::ReadCarried(app.Build);
  if (!carried) return Sentence(carried.error().Message());
  if (!carried->Programs.contains(workshop::ThisPlatform())) {
    return std::string("It has no program for this kind of computer.");
  }
  // A build may be older than this installation, but not older than 2 and not newer. With an
  // installed contract of 4, builds of 2, 3 and 4 pass, while 1 and 5 are refused.
  if (carried->Contract < 2 || carried->Contract > installed.Contract) {
    return std::string("It was made by a version of KUV whose apps this one cannot run.");
  }
  if (r.Source) {
    // Source needs the exact contract, where a build alone may be older: with 4 installed, a build
    // of 3 comes in without source but not with it.
    if (carried->Contract != installed.Contract) {
      return std::string("Its source was written for another version of KUV, so it cannot be developed here.");
    }
    // AppFolder looks this key up in the catalog when it makes the app from source. A build alone
    // does not need the look, so it is not checked for one.
    if (!installed.Looks.contains(r.Look)) {
      return std::string("Its look is not one this version of KUV has, so it cannot be developed here.");
    }
  }
  return std::string();
}

// Answers with the reason the app cannot be exported, or empty. It looks at the published build on
// disk, so the answer can change with each publication.
std::string AppCannotGo(const model::Artifact& app, const WorkspaceIndex& ix, const std::string& folder) {
  if (ix.AppTwice.contains(AppOrigin(app))) {
    return "Two apps here came from the same app. Delete one of them to export the other.";
  }
  auto published = apprunner::ReadPublished(folder);
  // A publication that cannot be read and one that does not exist get the same answer.
  if (!published || !*published) return "It has not been published yet. Publish it first.";
  // A version of 0 or less counts as not whole, so Export can look up the version by its number
  // afterwards.
  bool whole = (*published)->Version > 0;
  const std::string build = folder + "/" + std::string(apprunner::kPublished);
  // Each build platform must have its program, not just this computer's, because the bundle may be
  // opened on another kind. One missing program is enough to refuse.
  for (const workshop::Platform& p : workshop::BuildPlatforms()) {
    std::error_code ec;
    // The error code keeps a missing or unreadable path from throwing; it then counts as no file.
    whole = whole && std::filesystem::is_regular_file(apprunner::ProgramOf(build, p), ec);
  }
  if (!whole) {
    return "The version in use was published before an app could go to another computer. Publish it again first.";
  }
  return "";
}

// Records may only travel with a build of the same structure, so the schema applied to the records
// is compared with the one in the published build. A failure means a schema could not be read; a
// text is the reason; empty means they match. The reasons start in lower case because Export
// returns them as error words.
base::Result<std::string> RecordsCannotGo(const std::string& folder) {
  auto applied = workshop::RecordsSchema(folder);
  if (!applied) return base::Fail(applied.error());
  auto published = workshop::BuildSchema(folder + "/" + std::string(apprunner::kPublished));
  if (!published) return base::Fail(published.error());
  // The records are ahead of the build, so the build must catch up by publishing.
  if (*published < *applied) {
    return std::string(
        "its records have changed structure since the version in use. Publish it again to export it with its records");
  }
  // The build is ahead of the records, so the records must catch up by starting the app.
  if (*applied < *published) {
    return std::string(
        "its records do not have the structure of the version in use yet. Start it once, then export it with its "
        "records");
  }
  return std::string();
}

namespace {

namespace fs = std::filesystem;
using base::Context;
using base::Fail;
using base::Result;

// The gap takes the verb of the refused action, as in "Export it once that has finished".
constexpr std::string_view kChanging = "it is changing version right now. {} it once that has finished";

// Gives an app's being-changed mark back however the holder ends.
class ChangingMark {
 public:
  // Taking the mark can fail when another holder has it, so the caller must ask Held() before
  // going on.
  ChangingMark(ChangingApps& marks, int64_t id) : marks_(marks), id_(id), held_(marks.Take(id)) {}
  ChangingMark(const ChangingMark&) = delete;
  ChangingMark& operator=(const ChangingMark&) = delete;
  ~ChangingMark() {
    // A mark that was not obtained belongs to another holder, and giving it back here would end
    // that holder's protection.
    if (held_) marks_.Give(id_);
  }
  bool Held() const { return held_; }

 private:
  ChangingApps& marks_;
  int64_t id_;
  bool held_;
};

// Removes a folder when the scope ends, unless kept.
class FolderUndo {
 public:
  // The folder need not exist yet; the path is taken first so that a half-made folder is removed
  // too.
  explicit FolderUndo(std::string dir) : dir_(std::move(dir)) {}
  FolderUndo(const FolderUndo&) = delete;
  FolderUndo& operator=(const FolderUndo&) = delete;
  ~FolderUndo() {
    if (dir_.empty()) return;
    std::error_code ec;
    // A destructor must not throw, so the error code is taken and a failed removal is ignored.
    fs::remove_all(dir_, ec);
  }
  // An empty path is what marks the folder as kept.
  void Keep() { dir_.clear(); }

 private:
  std::string dir_;
};

// The seam over the running apps. It owns neither the runtime nor the store, and both must outlive
// it; work it leaves in the background refers to the runtime and not to the seam.
class RuntimeAppSeam final : public AppSeam {
 public:
  RuntimeAppSeam(AppsRuntime& apps, store::Store& st, logging::Logger log, std::shared_ptr<std::mutex> trials)
      : apps_(apps), st_(st), log_(std::move(log)), trials_(std::move(trials)) {}

  Result<std::optional<std::vector<TransferItem>>> Items(const Context& ctx, const WorkspaceIndex& ix) override {
    // No value means apps cannot be used here at all, which the caller can tell from an empty
    // list, meaning there are none.
    if (!apps_.Unusable().empty()) return std::nullopt;
    std::vector<TransferItem> out;
    for (const auto& [origin, app] : ix.Apps) {
      auto needs = Needs(ctx, app, ix);
      if (!needs) return Fail(needs.error());
      // An app that cannot go is still listed, with its reason in the last field.
      out.push_back({origin, app.Name, std::move(*needs), false, AppCannotGo(app, ix, Folder(app.Handle))});
    }
    return std::optional<std::vector<TransferItem>>(std::move(out));
  }

  // The custom tools the app uses, each followed by the skills that tool uses. A skill shared by
  // two tools appears twice.
  Result<std::vector<TransferRef>> Needs(const Context& ctx, const model::Artifact& app,
                                         const WorkspaceIndex& ix) override {
    auto names = CustomToolNames(ctx, app, ix);
    if (!names) return Fail(names.error());
    std::vector<TransferRef> out;
    for (const std::string& name : *names) {
      out.push_back({std::string(kTool), name});
      // The name is present, because CustomToolNames returns only names found in CustomByName.
      const model::Tool& t = ix.CustomByName.at(name);
      for (int64_t skill : t.Skills.value_or(std::vector<int64_t>{})) {
        // A skill the index does not have is left out and does not fail the listing.
        if (auto it = ix.SkillByID.find(skill); it != ix.SkillByID.end())
          out.push_back({std::string(kSkill), it->second});
      }
    }
    return out;
  }

  Result<std::pair<BundleApp, std::map<std::string, std::string>>> Export(const Context& ctx,
                                                                          const model::Artifact& app,
                                                                          const WorkspaceIndex& ix,
                                                                          const TransferSelection& s) override {
    if (auto usable = apps_.Usable(); !usable) return Fail(usable.error());
    const std::string folder = Folder(app.Handle);
    if (std::string cannot = AppCannotGo(app, ix, folder); !cannot.empty()) return Fail(cannot);
    // Held until the function returns, so that nothing else taking this mark can change the app
    // between the packing of its build, its source and its records.
    ChangingMark mark(apps_.Changing(), app.ID);
    if (!mark.Held()) return Fail(fmt::format(kChanging, "Export"));
    auto build = workshop::PackBuild(folder);
    if (!build) return Fail(build.error());
    auto tools = CustomToolNames(ctx, app, ix);
    if (!tools) return Fail(tools.error());
    // The name in the bundle is the origin, not the handle, and it is what an import looks for to
    // find the app again. Source, Records and Files are set further down, only after the matching
    // part has been packed.
    BundleApp rec{.Name = AppOrigin(app),
                  .Title = app.Name,
                  .Description = app.Description,
                  .Brief = app.Brief,
                  .Server = app.Server,
                  .Database = app.Database,
                  .Look = app.Look,
                  .Icon = app.Icon,
                  .IconTone = app.IconTone,
                  .DataAccess = app.DataAccess,
                  .DataPolicy = app.DataPolicy,
                  .DataCallRoutines = app.DataCallRoutines,
                  .Tools = std::move(*tools)};
    if (app.HasIconImage) {
      auto image = st_.Artifacts().IconImage(ctx, app.ID);
      if (!image) return Fail(image.error());
      if (*image) rec.IconImage = **image;
    }
    std::map<std::string, std::string> parts;
    parts["build.zip"] = std::move(*build);
    if (s.AppSource) {
      // A build-only app has no source to pack, so asking for it is an error and the export does
      // not quietly shrink.
      if (app.BuildOnly) return Fail("it came here with its build and not its source, so it goes as its build only");
      auto published = apprunner::ReadPublished(folder);
      if (!published) return Fail(published.error());
      const int64_t number = *published ? (*published)->Version : 0;
      auto version = st_.Artifacts().Version(ctx, app.ID, number);
      if (!version) return Fail(base::Errorf("find version {} in its history: {}", number, version.error()));
      // The source is taken at the commit of the published version and not from the folder as it
      // stands, so it matches the packed build even when later edits exist.
      auto source = workshop::PackSource(folder, version->CommitHash);
      if (!source) return Fail(source.error());
      parts["source.zip"] = std::move(*source);
      rec.Source = true;
    }
    if (!s.AppRecords) return std::pair{std::move(rec), std::move(parts)};
    // Checked only when records are asked for: a mismatch of structure does not stop the build
    // from going alone.
    auto cannot = RecordsCannotGo(folder);
    if (!cannot) return Fail(cannot.error());
    if (!cannot->empty()) return Fail(*cannot);
    dbserver::Server* server = apps_.ServerFor(app.Database);
    if (server == nullptr) return Fail(fmt::format("{} is not available here", app.Database));
    if (auto up = server->Ensure(ctx); !up) {
      return Fail(base::Errorf("start the database apps keep their records in: {}", up.error()));
    }
    // The same naming as ImportNew uses when it makes the database: handle "notes" gives
    // "app_notes".
    auto records = server->Dump(ctx, "app_" + app.Handle);
    if (!records) return Fail(base::Errorf("read its records: {}", records.error()));
    parts["records"] = std::move(*records);
    auto files = workshop::PackFiles(folder);
    if (!files) return Fail(files.error());
    // The archive is added only when there are files, and Files says so, because the import
    // unpacks by that flag. Files travel only along with the records.
    if (files->Any) parts["files.zip"] = std::move(files->Archive);
    rec.Records = true;
    rec.Files = files->Any;
    return std::pair{std::move(rec), std::move(parts)};
  }

  // Tells what an import would do without changing any app. A reason not to import becomes a
  // blocked item and not a failure; a failure is left for checks that could not be made.
  Result<TransferPreviewItem> Preview(const Context& ctx, int64_t ws, const CarriedApp& app, const WorkspaceIndex& ix,
                                      const std::map<std::string, bool>& usable_tools, bool may_try_records) override {
    const BundleApp& r = app.Record;
    // "exists" is decided by origin alone and stands unless a reason below turns it into
    // "blocked".
    TransferPreviewItem item{std::string(kApp), r.Name, "", ix.Apps.contains(r.Name) ? "exists" : "new", "", {}};
    const model::Artifact* here = Here(ix, r.Name);
    auto reason = CannotCome(ctx, ws, app, here, ix);
    if (!reason) return Fail(reason.error());
    // Left until the other checks have passed, because it restores the records for real and
    // dereferences the server that CannotCome has found to be present.
    if (reason->empty() && may_try_records && r.Records) *reason = TryRecordsOnce(ctx, app);
    if (reason->empty()) {
      for (const std::string& tool : r.Tools) {
        // A tool already here is enough, whether or not the file brings one of the same name.
        if (ix.CustomByName.contains(tool)) continue;
        auto brought = usable_tools.find(tool);
        *reason = brought == usable_tools.end()
                      ? fmt::format("It uses the tool {}, which is neither here nor in the file.", base::Quote(tool))
                  : brought->second ? ""
                                    : fmt::format("It uses the tool {}, which cannot be imported.", base::Quote(tool));
        if (!reason->empty()) break;
      }
    }
    if (!reason->empty()) {
      item.Status = "blocked";
      item.Reason = std::move(*reason);
      return item;
    }
    item.Notes.push_back(r.Source ? "With its source: it can be developed here."
                                  : "Its build only: it is used here and developed where it came from.");
    item.Notes.push_back(r.Records ? "With its records." : "Without its records: it starts with none.");
    if (here != nullptr) item.Notes.push_back("Replacing it replaces the app here and its records.");
    return item;
  }

  // Checks again what Preview checked, because the workspace may have changed since. The trial of
  // the records is not repeated; the real restore takes its place.
  Result<void> Import(const Context& ctx, int64_t ws, const CarriedApp& app, const model::Artifact* here,
                      const WorkspaceIndex& ix, const model::Actor& actor) override {
    auto reason = CannotCome(ctx, ws, app, here, ix);
    if (!reason) return Fail(reason.error());
    if (!reason->empty()) return Fail(*reason);
    for (const std::string& tool : app.Record.Tools) {
      // Stricter than the preview: a tool the file brings must be in the index by now, so tools
      // have to be imported, and the index brought up to date, before the apps.
      if (!ix.CustomByName.contains(tool)) {
        return Fail(fmt::format("it uses the tool {}, which is not here", base::Quote(tool)));
      }
    }
    if (here != nullptr) return ImportOver(ctx, app, *here, ix, actor);
    return ImportNew(ctx, ws, app, ix, actor);
  }

 private:
  std::string Folder(const std::string& handle) const { return fmt::format("{}/{}", apps_.Root(), handle); }

  // Points into the index, so the result is good only while the index lives and keeps that entry.
  static const model::Artifact* Here(const WorkspaceIndex& ix, const std::string& name) {
    auto it = ix.Apps.find(name);
    return it == ix.Apps.end() ? nullptr : &it->second;
  }

  // The names of the app's tools that are custom tools here, in the
  // store's order.
  Result<std::vector<std::string>> CustomToolNames(const Context& ctx, const model::Artifact& app,
                                                   const WorkspaceIndex& ix) {
    auto ids = st_.Artifacts().Tools(ctx, app.ID);
    if (!ids) return Fail(ids.error());
    std::vector<std::string> out;
    for (int64_t id : *ids) {
      auto name = ix.ToolByID.find(id);
      // An app's tools that are not custom ones are skipped, as are ids the index does not know.
      if (name != ix.ToolByID.end() && ix.CustomByName.contains(name->second)) out.push_back(name->second);
    }
    return out;
  }

  // Gathered anew for each check, so it shows the engines and the catalog as they are at that
  // moment.
  AppsHere Installed() const {
    AppsHere h;
    h.Runs = apps_.Unusable().empty() && apps_.Catalog().has_value();
    // The other fields stay empty, and AppCannotCome looks at Runs before any of them.
    if (!h.Runs) return h;
    h.ServerKey = apps_.Catalog()->Server.Key;
    h.Contract = apps_.Catalog()->Server.Contract;
    for (const workshop::Look& look : apps_.Catalog()->Looks) h.Looks.insert(look.Key);
    for (const workshop::Engine& e : workshop::Engines()) {
      // An engine is listed only if it has a server, which is what lets the import use ServerFor
      // without a null check.
      if (apps_.ServerFor(e.Key) != nullptr) h.Engines.insert(e.Key);
    }
    return h;
  }

  Result<std::string> CannotCome(const Context& ctx, int64_t ws, const CarriedApp& app, const model::Artifact* here,
                                 const WorkspaceIndex& ix) {
    // The settings are passed as a call, so the store is read only if the earlier checks pass.
    return AppCannotCome(Installed(), app, here, ix, [&] { return st_.Artifacts().Settings(ctx, ws); });
  }

  // The records restored on trial into a database of their own; the
  // reason they cannot come, or empty. One trial runs on the server at a
  // time: while another runs, none is made and the import's own restore
  // stays the guard.
  std::string TryRecordsOnce(const Context& ctx, const CarriedApp& app) {
    std::unique_lock one(*trials_, std::try_to_lock);
    // An empty answer here means the records were not tried, not that they can be restored.
    if (!one.owns_lock()) return "";
    auto tried = TryRecords(ctx, *apps_.ServerFor(app.Record.Database), app.Records, app.Record.Title);
    if (tried) return "";
    // The detailed error goes to the log; the reader of the preview gets only the plain sentence.
    log_.Warn().Err(tried.error()).Str("app", app.Record.Title).Msg("an app's records in a file could not be restored");
    return "Its records could not be restored here.";
  }

  Result<> TryRecords(const Context& ctx, dbserver::Server& server, const std::string& records,
                      const std::string& title) {
    if (auto up = server.Ensure(ctx); !up) return up;
    // A random name keeps the trial apart from the apps' own databases.
    auto trying = SpareName("trying");
    if (!trying) return Fail(trying.error());
    const std::string& name = *trying;
    auto password = dbserver::NewPassword();
    if (!password) return Fail(password.error());
    if (auto made = server.Provision(ctx, name, *password); !made) return made;
    // The removal must still run when the request is cancelled halfway through the restore.
    const Context undo_ctx = base::WithoutCancel(ctx);
    // Removes the trial on each way out from here, success included. It holds references, so it
    // must be declared after the context and the name it uses: locals are destroyed in reverse
    // order.
    struct Drop {
      dbserver::Server& server;
      const Context& ctx;
      const std::string& name;
      logging::Logger& log;
      const std::string& title;
      ~Drop() { Undone(log, server.Drop(ctx, name), "its records on trial", title); }
    } drop{server, undo_ctx, name, log_, title};
    // Provision was needed for the account; the database it made is dropped so that Restore starts
    // from a name with no database, as it does in ImportOver.
    if (auto emptied = server.DropDatabase(ctx, name); !emptied) return emptied;
    return server.Restore(ctx, name, name, *password, records);
  }

  // Logs the step's failure and answers only its words.
  base::Error Failed(const CarriedApp& app, std::string_view step, const base::Error& err) {
    // The step must read on from "could not": "restore its records" gives "it could not restore
    // its records".
    log_.Warn().Err(err).Str("app", app.Record.Title).Msg(fmt::format("an app could not be imported: {}", step));
    return base::Error(fmt::format("it could not {}", step));
  }

  Result<> RestoreRecords(dbserver::Server& server, const Context& ctx, const std::string& database,
                          const std::string& password, const CarriedApp& app) {
    // Without records, the empty database that Provision made stays as the app's own.
    if (!app.Record.Records) return {};
    // Drops the database alone and keeps the account, which the restore below signs in with.
    if (auto emptied = server.DropDatabase(ctx, database); !emptied) {
      return Fail(Failed(app, "make room for its records", emptied.error()));
    }
    if (auto restored = server.Restore(ctx, database, database, password, app.Records); !restored) {
      return Fail(Failed(app, "restore its records", restored.error()));
    }
    return {};
  }

  // Fills the new app folder `dir` from the carried app.
  Result<> AppFolder(const CarriedApp& app, const std::string& dir, const std::string& handle) {
    // On failure the folder may be left half filled; removing it is up to the caller, which
    // ImportNew does by its undo and ImportOver by its staging guard.
    const std::string title(base::TrimSpace(app.Record.Title));
    if (app.Record.Source) {
      const workshop::Catalog& catalog = *apps_.Catalog();
      std::string temp = (fs::temp_directory_path() / "kuv-import-XXXXXX").string();
      // mkdtemp writes the chosen letters over the X's in place, so temp holds the real path
      // afterwards.
      if (::mkdtemp(temp.data()) == nullptr) return Fail(Failed(app, "unpack its source", base::Error("mkdtemp")));
      // Made only after mkdtemp has succeeded, so it removes a folder this call created. The copy
      // in dir does not depend on it.
      FolderUndo remove_temp(temp);
      const std::string source = temp + "/source";
      if (auto unpacked = workshop::UnpackInto(app.Source, source, workshop::kCarriedBudget); !unpacked) {
        return Fail(Failed(app, "unpack its source", unpacked.error()));
      }
      workshop::Spec spec{
          .Name = title, .Handle = handle, .Look = catalog.FindLook(app.Record.Look), .Database = app.Record.Database};
      if (auto made = workshop::CopyApp(catalog, source, dir, false, "Imported from " + title, spec); !made) {
        return Fail(Failed(app, "make the app from its source", made.error()));
      }
    } else {
      std::error_code ec;
      // An existing folder is not reported as an error here, so the callers pass a path that is
      // free.
      fs::create_directory(dir, ec);
      if (ec) return Fail(base::Errorf("make {}: {}", dir, ec.message()));
      fs::permissions(dir, fs::perms(0750), ec);
      fs::create_directory(dir + "/.kuv", ec);
      if (ec) return Fail(base::Errorf("make {}/.kuv: {}", dir, ec.message()));
      fs::permissions(dir + "/.kuv", fs::perms(0750), ec);
      if (ec) return Fail(base::Errorf("make {}/.kuv: {}", dir, ec.message()));
    }
    // Comes after the folder has been made by either branch, because the files are unpacked into
    // it.
    if (app.Record.Files) {
      if (auto unpacked = workshop::UnpackFiles(app.Files, dir); !unpacked) {
        return Fail(Failed(app, "unpack the files it keeps", unpacked.error()));
      }
    }
    return {};
  }

  // The icon, access, tools, history and build of an app whose record is
  // stored.
  Result<> ImportedInto(const Context& ctx, model::Artifact& a, const CarriedApp& app, const WorkspaceIndex& ix,
                        const model::Actor& actor) {
    // Works on a stored record and a folder already in place. It undoes nothing itself: ImportNew
    // deletes the app on failure, and ImportOver puts the old one back.
    const BundleApp& r = app.Record;
    std::string icon;
    if (!r.Icon.empty()) {
      // What is stored is the checker's own result and not the text from the file.
      auto checked = workshop::CheckGlyphJSON(r.Icon);
      if (!checked) return Fail(checked.error());
      icon = std::move(*checked);
    }
    std::string image;
    if (!r.IconImage.empty()) {
      auto checked = workshop::IconImage(base::Base64Encode(r.IconImage));
      if (!checked) return Fail(checked.error());
      image = std::move(*checked);
    }
    if (auto set = st_.Artifacts().SetIcon(ctx, a.ID, icon, r.IconTone, image); !set) return set;
    // The caller's copy is kept in step with the store, because the later steps and the start use
    // it.
    a.Icon = icon;
    a.IconTone = r.IconTone;
    a.HasIconImage = !image.empty();
    if (auto set = st_.Artifacts().SetDataAccess(ctx, a.ID, r.DataAccess, r.DataPolicy, r.DataCallRoutines); !set) {
      return set;
    }
    a.DataAccess = r.DataAccess;
    a.DataPolicy = r.DataPolicy;
    a.DataCallRoutines = r.DataCallRoutines;
    // The choices are those of the person importing, so an app does not gain a tool through the
    // import that this person could not give it.
    auto choices = apps_.Toolbox().ToolChoices(ctx, a.WorkspaceID, actor.UserID, false);
    if (!choices) return Fail(choices.error());
    std::vector<int64_t> ids;
    for (const std::string& name : r.Tools) {
      auto tool = ix.CustomByName.find(name);
      if (tool == ix.CustomByName.end()) continue;
      // A tool that is here but not among the choices is left out without failing the import.
      if (std::ranges::find(*choices, tool->second.ID, &AppTool::ID) != choices->end()) ids.push_back(tool->second.ID);
    }
    if (auto set = st_.Artifacts().SetTools(ctx, a.ID, ids); !set) return set;
    auto carried = workshop::ReadCarried(app.Build);
    if (!carried) return Fail(carried.error());
    // A build-only app keeps the version number it had where it was made; with source, the number
    // recorded here takes its place. A build carried as version 7 is thus installed as 7 without
    // source, and as whatever number RecordVersion gives with it.
    int version = carried->Version;
    const std::string folder = Folder(a.Handle);
    if (r.Source) {
      // As a publication records it, so the app's versions read the same as
      // those of an app published here.
      const std::string words = "Imported from " + a.Name;
      auto recorded = apps_.Publishing().RecordVersion(ctx, a, words);
      if (!recorded) return Fail(recorded.error());
      version = static_cast<int>(recorded->Number);
      if (auto tagged = workshop::TagPublished(folder, recorded->CommitHash, version, actor.Name, words); !tagged) {
        return Fail(tagged.error());
      }
      // An app with source is developed in a conversation. One that already has a session, as a
      // replaced app may, keeps it.
      if (!a.SessionID) {
        auto conversation = apps_.Chats().NewConversation(ctx, a);
        if (!conversation) return Fail(conversation.error());
        if (auto set = st_.Artifacts().SetSession(ctx, a.ID, conversation->ID); !set) return set;
        a.SessionID = conversation->ID;
      }
    }
    // Waits until the version is settled, since the build is installed under that number.
    if (auto installed = workshop::InstallBuild(app.Build, folder, version, workshop::kCarriedBudget); !installed) {
      return Fail(Failed(app, "install its build", installed.error()));
    }
    if (r.Records) {
      // The restored records already have the structure of this build, which Export made sure of,
      // so its migrations are noted as applied instead of being run on them again. They are read
      // from the published folder and so need the build installed first.
      const std::string migrations = fmt::format("{}/{}/server/migrations", folder, apprunner::kPublished);
      if (auto noted = workshop::NoteApplied(folder, migrations); !noted) return noted;
    }
    return {};
  }

  // The start runs on the runtime's own work, which may outlast this seam:
  // it holds nothing of the seam's.
  void StartImported(const model::Artifact& a) {
    apps_.InBackground([&apps = apps_, log = log_, a](const Context& work) {
      // By now the import has succeeded, so a start that fails is only logged.
      auto up = apps.Running().Up(work, a, false);
      if (up.Err) log.Warn().Err(*up.Err).Str("app", a.Handle).Msg("an imported app did not start");
    });
  }

  Result<void> ImportNew(const Context& ctx, int64_t ws, const CarriedApp& app, const WorkspaceIndex& ix,
                         const model::Actor& actor) {
    // Makes the database first, then the folder, then the record. Until the record is stored, undo
    // takes things away; after that, the app is deleted as a whole.
    const BundleApp& r = app.Record;
    const std::string title(base::TrimSpace(r.Title));
    dbserver::Server& server = *apps_.ServerFor(r.Database);
    // Held to the end, so that another creation under this lock cannot pick the same handle before
    // this app is stored.
    std::lock_guard creating(apps_.Creating());
    auto handle = apps_.Making().FreeHandle(ctx, HandleFor(title));
    if (!handle) return Fail(handle.error());
    auto password = dbserver::NewPassword();
    if (!password) return Fail(password.error());
    auto keys = workshop::NewKeys();
    if (!keys) return Fail(keys.error());
    auto sealed = apps_.SealSecrets({*password, keys->Identity, keys->Pass});
    // Wiped before the result of sealing is looked at, so the plain keys are gone on both
    // outcomes. The password is still needed for the database and is wiped at the end of the
    // scope.
    crypto::detail::Wipe(keys->Identity);
    crypto::detail::Wipe(keys->Pass);
    if (!sealed) return Fail(sealed.error());
    struct Wiped {
      std::string& s;
      ~Wiped() { crypto::detail::Wipe(s); }
    } wipe_password{*password};
    if (auto up = server.Ensure(ctx); !up) {
      return Fail(Failed(app, "start the database apps keep their records in", up.error()));
    }
    const std::string database = "app_" + *handle;
    if (auto made = server.Provision(ctx, database, *password); !made) {
      return Fail(Failed(app, "make a database of its own", made.error()));
    }
    // The undo has to run even if a cancelled request is what made the step fail.
    const Context undo_ctx = base::WithoutCancel(ctx);
    const std::string folder = Folder(*handle);
    // Does not run by itself: each failing step between Provision and a stored record must call it
    // before returning.
    auto undo = [&] {
      std::error_code ec;
      fs::remove_all(folder, ec);
      Undone(log_, server.Drop(undo_ctx, database), "its database", *handle);
    };
    if (auto restored = RestoreRecords(server, ctx, database, *password, app); !restored) {
      undo();
      return restored;
    }
    if (auto made = AppFolder(app, folder, *handle); !made) {
      undo();
      return made;
    }
    auto port = apprunner::FreePort(0);
    if (!port) {
      undo();
      return Fail(port.error());
    }
    model::Artifact a;
    a.WorkspaceID = ws;
    a.UserID = actor.UserID;
    a.Handle = *handle;
    a.Name = title;
    a.Description = r.Description;
    a.Brief = r.Brief;
    a.Server = r.Server;
    a.Database = r.Database;
    a.Look = r.Look;
    a.Port = *port;
    a.SecretsEnc = std::move(*sealed);
    // Kept so that a later import of the same bundle app finds this one and replaces it.
    a.Origin = r.Name;
    a.BuildOnly = !r.Source;
    if (auto stored = st_.Artifacts().Create(ctx, a); !stored) {
      undo();
      return Fail(stored.error());
    }
    if (auto filled = ImportedInto(ctx, a, app, ix, actor); !filled) {
      // Once the record exists, the folder and the database belong to an app, so it is removed by
      // the ordinary deletion and not by undo.
      if (auto deleted = apps_.Running().DeleteApp(undo_ctx, a); !deleted) {
        log_.Warn().Err(deleted.error()).Str("app", a.Handle).Msg("an import that failed could not be taken away");
      }
      return filled;
    }
    // Last, when the build and the records are both in place.
    StartImported(a);
    apps_.Running().AppListChanged(a);
    return {};
  }

  // A database name of its own for a step of a replacement.
  static Result<std::string> SpareName(std::string_view purpose) {
    // Six random bytes give twelve hex digits in the name.
    auto tail = crypto::RandomBytes(6);
    if (!tail) return Fail(tail.error());
    return dbserver::SpareName(purpose, base::HexEncode(*tail));
  }

  // Replaces a build-only app that came from the same bundle app. Its new
  // records are restored beside the old ones, which are put aside rather
  // than dropped until the app is whole again, so a failure at any step
  // leaves the app with its folder, record and records as they were.
  Result<void> ImportOver(const Context& ctx, const CarriedApp& app, const model::Artifact& listed,
                          const WorkspaceIndex& ix, const model::Actor& actor) {
    const BundleApp& r = app.Record;
    ChangingMark mark(apps_.Changing(), listed.ID);
    if (!mark.Held()) return Fail(fmt::format(kChanging, "Import"));
    // Read again under the mark, because the listed copy may be older than the last change. This
    // copy is also what put_back restores, so it stays const.
    auto fresh = st_.Artifacts().ByID(ctx, listed.ID);
    if (!fresh) return Fail(fresh.error());
    const model::Artifact old = *fresh;
    auto secrets = apps_.OpenSecrets(old);
    if (!secrets) return Fail(secrets.error());
    struct Wiped {
      AppSecrets& s;
      ~Wiped() {
        crypto::detail::Wipe(s.DatabasePassword);
        crypto::detail::Wipe(s.IdentityKey);
        crypto::detail::Wipe(s.PassKey);
      }
    } wipe{*secrets};
    // The icon's image and the tools are read separately from the record, so they are saved here
    // while they can still be read, for put_back to use.
    std::optional<model::Bytes> old_image;
    if (old.HasIconImage) {
      auto image = st_.Artifacts().IconImage(ctx, old.ID);
      if (!image) return Fail(image.error());
      old_image = *image;
    }
    auto old_tools = st_.Artifacts().Tools(ctx, old.ID);
    if (!old_tools) return Fail(old_tools.error());

    const std::string folder = Folder(old.Handle);
    // Both names lie beside the app's folder, so the swap further down is two renames and not a
    // copy.
    const std::string staging = folder + ".importing";
    const std::string replaced = folder + ".replaced";
    // An import that was interrupted may have left these behind. They must be gone before staging
    // is filled and before the old folder is renamed to the second name.
    for (const std::string& leftover : {staging, replaced}) {
      std::error_code ec;
      fs::remove_all(leftover, ec);
      if (ec) return Fail(base::Errorf("remove {}: {}", leftover, ec.message()));
    }
    // Covers each return before the swap, including a folder that AppFolder only half filled.
    FolderUndo remove_staging(staging);
    if (auto made = AppFolder(app, staging, old.Handle); !made) return made;

    dbserver::Server& server = *apps_.ServerFor(r.Database);
    if (auto up = server.Ensure(ctx); !up) {
      return Fail(Failed(app, "start the database apps keep their records in", up.error()));
    }
    const Context undo_ctx = base::WithoutCancel(ctx);
    const std::string database = "app_" + old.Handle;
    // The app keeps its handle, its database account and its password, so its sealed secrets stay
    // valid.
    const std::string& password = secrets->DatabasePassword;
    auto trying = SpareName("trying");
    auto aside = SpareName("replaced");
    if (!trying) return Fail(trying.error());
    if (!aside) return Fail(aside.error());
    // The records are replayed as the app's own account, into a database
    // the app does not use yet.
    bool restored = false;
    if (r.Records) {
      if (auto put = server.Restore(ctx, *trying, database, password, app.Records); !put) {
        // The app is still running on its own records at this point, so only the trial has to be
        // removed.
        Undone(log_, server.DropDatabase(undo_ctx, *trying), "its records on trial", old.Handle);
        return Fail(Failed(app, "restore its records", put.error()));
      }
      restored = true;
    }

    // From here on the app is stopped; every failure puts back what was
    // moved and starts it again.
    apps_.Published().Stop(old.ID);
    // Each flag tells put_back that a step must be undone. The first three are set after their
    // step has succeeded; recorded is set before its step.
    bool moved_aside = false, moved_in = false, swapped = false, recorded = false;
    // Undoes the steps in reverse: the record, then the folder, then the databases. A step that
    // fails here is logged and the rest goes on, so as much as possible comes back.
    auto put_back = [&] {
      if (recorded) {
        store::ArtifactStore& records = st_.Artifacts();
        Undone(log_, records.Replace(undo_ctx, old), "the imported record", old.Handle);
        Undone(log_, records.SetIcon(undo_ctx, old.ID, old.Icon, old.IconTone, old_image.value_or("")),
               "the imported icon", old.Handle);
        Undone(log_, records.SetDataAccess(undo_ctx, old.ID, old.DataAccess, old.DataPolicy, old.DataCallRoutines),
               "the imported data access", old.Handle);
        Undone(log_, records.SetTools(undo_ctx, old.ID, *old_tools), "the imported tools", old.Handle);
      }
      std::error_code ec;
      if (swapped) {
        // The imported folder must go first, since a folder cannot be renamed onto one that has
        // contents.
        fs::remove_all(folder, ec);
        fs::rename(replaced, folder, ec);
        if (ec)
          log_.Warn()
              .Str("app", old.Handle)
              .Str("error", ec.message())
              .Msg("a replaced app's folder could not be put back");
      }
      // The new records leave the app's name by a rename too: where rights
      // name a database, dropping it under that name would take the app's
      // rights with it.
      if (moved_in) {
        // Frees the app's name for the old records. If the rename fails, the database is dropped
        // instead, because the old records cannot come back while the name is taken.
        if (auto out = server.Rename(undo_ctx, database, *trying); !out) {
          log_.Warn().Err(out.error()).Str("app", old.Handle).Msg("an import's records could not be moved away");
          Undone(log_, server.DropDatabase(undo_ctx, database), "the imported records", old.Handle);
        }
      }
      if (moved_aside) {
        if (auto back = server.Rename(undo_ctx, *aside, database); !back) {
          log_.Warn().Err(back.error()).Str("app", old.Handle).Msg("a replaced app's records could not be put back");
        }
      }
      // Runs whether the new records were moved back to this name just above or never left it.
      Undone(log_, server.DropDatabase(undo_ctx, *trying), "the imported records", old.Handle);
      StartImported(old);
    };
    if (auto moved = server.Rename(ctx, database, *aside); !moved) {
      put_back();
      return Fail(Failed(app, "put its records aside", moved.error()));
    }
    moved_aside = true;
    // Records restored earlier only need the app's name; without records, the app gets a new,
    // empty database under it.
    auto in_place = restored ? server.Rename(ctx, *trying, database) : server.Provision(ctx, database, password);
    if (!in_place) {
      put_back();
      return Fail(Failed(app, "put its new records in place", in_place.error()));
    }
    moved_in = true;
    {
      std::error_code ec;
      fs::rename(folder, replaced, ec);
      if (!ec) {
        fs::rename(staging, folder, ec);
        if (ec) {
          std::error_code back;
          // The old folder goes back here, because swapped is still false and put_back would leave
          // the folder alone. A separate error code keeps the first failure for the message.
          fs::rename(replaced, folder, back);
        }
      }
      if (ec) {
        put_back();
        return Fail(Failed(app, "put its new folder in place", base::Error(ec.message())));
      }
      // The staging folder is now the app's folder, so there is nothing left under the old path to
      // remove.
      remove_staging.Keep();
      swapped = true;
    }
    // Starting from the old record keeps the id, handle, port, secrets and session; only what the
    // bundle decides is overwritten.
    model::Artifact a = old;
    a.Name = std::string(base::TrimSpace(r.Title));
    a.Description = r.Description;
    a.Brief = r.Brief;
    a.Look = r.Look;
    a.BuildOnly = !r.Source;
    a.Origin = r.Name;
    // Set before the call, so that a Replace that fails also has the old record written back.
    recorded = true;
    if (auto stored = st_.Artifacts().Replace(ctx, a); !stored) {
      put_back();
      return Fail(stored.error());
    }
    if (auto filled = ImportedInto(ctx, a, app, ix, actor); !filled) {
      // Writes the old icon, access and tools back as well, since any of them may have been
      // changed before the failure.
      put_back();
      return filled;
    }
    // The trial's name is gone; dropping it takes back the rights the
    // restore granted on it.
    for (const std::string& gone : {*aside, *trying}) {
      if (auto dropped = server.DropDatabase(undo_ctx, gone); !dropped) {
        // The new app is already whole, so leftovers are only logged and do not fail the import.
        log_.Warn().Err(dropped.error()).Str("app", a.Handle).Msg("a replaced app's old records could not be removed");
      }
    }
    std::error_code ec;
    // A failure is passed over; the next import of this app removes what is left before it begins.
    fs::remove_all(replaced, ec);
    StartImported(a);
    apps_.Running().AppListChanged(a);
    return {};
  }

  AppsRuntime& apps_;
  store::Store& st_;
  logging::Logger log_;
  // Shared by the seams that are given the same mutex, which is how one trial at a time holds
  // across them.
  std::shared_ptr<std::mutex> trials_;
};

}  // namespace

// The caller keeps the runtime and the store alive for as long as the seam, and passes the same
// mutex to each seam whose trials must not overlap.
std::unique_ptr<AppSeam> RuntimeApps(AppsRuntime& apps, store::Store& st, logging::Logger log,
                                     std::shared_ptr<std::mutex> trials) {
  return std::make_unique<RuntimeAppSeam>(apps, st, std::move(log), std::move(trials));
}

}  // namespace kuv::app::transfer
