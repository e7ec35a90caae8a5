// The apps of a workspace as the administrators' console and the chat page
// see and change them: the list with owners, grants and tools, who else may
// use an app, an app's icon, the console's change of an app, and the pins.
// They read and write through the store and leave the app's processes alone.
#include <map>
#include <string>

#include "app/appconsole.h"
#include "app/apprunning.h"
#include "app/apps.h"
#include "app/apptoolbox.h"
#include "app/hub.h"
#include "app/permissions.h"
#include "apprunner/publish.h"
#include "apprunner/runner.h"
#include "apprunner/smoke.h"
#include "base/text.h"
#include "dbserver/dbserver.h"
#include "store/content.h"
#include "store/errors/errors.h"
#include "store/identity.h"
#include "store/store.h"
#include "workshop/build.h"
#include "workshop/recipe.h"
#include "workshop/refused.h"
#include "workshop/toolchain.h"

namespace kuv::app {

using base::Context;
using base::Fail;
using base::Result;

namespace {

// Held against a count of characters, not bytes: 120 letters of two bytes each, 240 bytes in all,
// still pass.
constexpr std::size_t kAppconsoleMaxName = 120;
constexpr std::string_view kAppDbVersion = "app_db_version";

// Joins the problems in key order, so each one is worded to follow its key: name with "is
// required" and tone with "is unknown" give "name is required; tone is unknown".
std::string ProblemsText(const std::map<std::string, std::string>& fields) {
  std::string out;
  for (const auto& [key, problem] : fields) {
    if (!out.empty()) out += "; ";
    out += fmt::format("{} {}", key, problem);
  }
  return out;
}

// The stored form of a policy: its JSON when it restricts anything, else
// the empty text.
std::string PolicyText(const sqlguard::Policy& p) { return p.Active() ? sqlguard::ToJson(p).dump() : std::string(); }

}  // namespace

base::Error ErrAppChange(std::map<std::string, std::string> fields) {
  // The text has to be made before the map is moved into the payload on the next line.
  std::string text = ProblemsText(fields);
  return base::Error::WithPayload(std::move(text), AppChangeProblems{std::move(fields)});
}

std::optional<AppChangeProblems> AppChangeOf(const base::Error& err) { return base::As<AppChangeProblems>(err); }

// The keys name the form's fields and an empty map means the policy can be stored. An empty mode
// is accepted for tables and for fields alike; the lists must hold something only when the mode is
// the allowlist.
std::map<std::string, std::string> PolicyProblems(const sqlguard::Policy& p) {
  std::map<std::string, std::string> out;
  if (!p.TableMode.empty() && p.TableMode != sqlguard::kAllowlist && p.TableMode != sqlguard::kDenylist) {
    out["data_policy.table_mode"] = "is all tables except the ones you list, or only the tables you list";
  } else if (p.TableMode == sqlguard::kAllowlist) {
    if (base::TrimSpace(p.Tables).empty()) {
      out["data_policy.tables"] = "cannot be empty when only the tables you list are used: list them, one per line";
    } else if (p.AllowsTable(kAppDbVersion)) {
      // Asked of the policy itself rather than searched for in the list's text, so the answer is
      // the one the policy would give when it is applied.
      out["data_policy.tables"] =
          "reaches app_db_version, the app's own record of changes to how its data is kept, which the agent never "
          "uses: list the tables by name";
    }
  }
  if (!p.FieldMode.empty() && p.FieldMode != sqlguard::kAllowlist && p.FieldMode != sqlguard::kDenylist) {
    out["data_policy.field_mode"] = "is all fields except the ones you list, or only the fields you list";
  } else if (p.FieldMode == sqlguard::kAllowlist && base::TrimSpace(p.Fields).empty()) {
    out["data_policy.fields"] =
        "cannot be empty when only the fields you list are shown: list them, one per line, each with its table";
  }
  if (!out.contains("data_policy.fields")) {
    // Validated in a policy that holds nothing but the fields, so an error found here can only be
    // about them and belongs under their key. It is skipped when the empty list was already
    // reported, which keeps that message.
    const sqlguard::Policy fields_only{.Fields = p.Fields};
    if (auto valid = fields_only.Validate(); !valid) out["data_policy.fields"] = valid.error().Message();
  }
  return out;
}

AppConsole::AppConsole(AppsRuntime& rt, const AppsDeps& deps)
    : rt_(rt),
      log_(deps.Log),
      rights_(deps.Rights),
      ws_(deps.WS),
      artifacts_(deps.Artifacts),
      users_(deps.Users),
      groups_(deps.Groups),
      brains_(deps.Brains),
      workspaces_(deps.Workspaces) {}

// Joins the list of users with the memberships in memory. A user without an entry in the
// memberships belongs nowhere and is left out; a user's status is not looked at here. The result
// is ordered by id, whatever order the store gave.
Result<std::vector<model::User>> AppConsole::WorkspacePeople(const Context& ctx, int64_t workspace_id) {
  auto users = users_.List(ctx);
  if (!users) return Fail(users.error());
  auto memberships = workspaces_.AllMemberships(ctx);
  if (!memberships) return Fail(memberships.error());
  std::vector<model::User> out;
  for (model::User& u : *users) {
    auto it = memberships->find(u.ID);
    if (it != memberships->end() && std::ranges::find(it->second, workspace_id) != it->second.end()) {
      out.push_back(std::move(u));
    }
  }
  std::ranges::sort(out, {}, &model::User::ID);
  return out;
}

// People and groups are read once and turned into name maps for all the apps, while grants and
// tools are read for each app. Apart from the owner's name, a read that fails ends the whole list
// with its error, so the console does not get a partial one.
Result<std::vector<ManagedApp>> AppConsole::Managed(const Context& ctx, int64_t workspace_id) {
  auto apps = artifacts_.InWorkspace(ctx, workspace_id);
  if (!apps) return Fail(apps.error());
  auto people = WorkspacePeople(ctx, workspace_id);
  if (!people) return Fail(people.error());
  auto groups = groups_.List(ctx, workspace_id);
  if (!groups) return Fail(groups.error());
  std::map<int64_t, std::string> person_names;
  for (const model::User& u : *people) person_names[u.ID] = u.Name;
  std::map<int64_t, std::string> group_names;
  for (const model::Group& g : *groups) group_names[g.ID] = g.Name;
  // An id that is not in the map gives an empty name, so a grant to somebody outside the workspace
  // still takes its place in the list.
  auto name_in = [](const std::map<int64_t, std::string>& names, int64_t id) {
    auto it = names.find(id);
    return it == names.end() ? std::string() : it->second;
  };

  std::vector<ManagedApp> out;
  for (model::Artifact& art : *apps) {
    ManagedApp m;
    m.Owner = name_in(person_names, art.UserID);
    if (m.Owner.empty()) {
      // The map holds only people of the workspace, so an owner who is no longer a member is
      // looked up by id. If that fails too, the name stays empty and the list goes on.
      if (auto owner = users_.GetByID(ctx, art.UserID)) m.Owner = owner->Name;
    }
    auto grants = artifacts_.Grants(ctx, art.ID);
    if (!grants) return Fail(grants.error());
    for (int64_t id : grants->UserIDs) m.People.push_back(name_in(person_names, id));
    for (int64_t id : grants->GroupIDs) m.Groups.push_back(name_in(group_names, id));
    auto tools = rt_.Toolbox().ToolsOf(ctx, art);
    if (!tools) return Fail(tools.error());
    for (const model::Tool& t : *tools) m.Tools.push_back(t.FriendlyName);
    // Moved last, because the owner, the grants and the tools above are all read through the
    // artifact.
    m.Art = std::move(art);
    out.push_back(std::move(m));
  }
  return out;
}

Result<AppAccess> AppConsole::AccessForm(const Context& ctx, int64_t workspace_id, const std::string& uid) {
  auto app = artifacts_.ByUID(ctx, workspace_id, uid);
  if (!app) return Fail(app.error());
  auto grants = artifacts_.Grants(ctx, app->ID);
  if (!grants) return Fail(grants.error());
  auto people = WorkspacePeople(ctx, workspace_id);
  if (!people) return Fail(people.error());
  // The owner is not offered as somebody to share with. The comparison reads the app, so it has to
  // run before the app is moved into the result.
  std::erase_if(*people, [&](const model::User& u) { return u.ID == app->UserID; });
  auto groups = groups_.List(ctx, workspace_id);
  if (!groups) return Fail(groups.error());
  std::ranges::sort(*groups, {}, &model::Group::ID);
  return AppAccess{std::move(*app), std::move(*grants), std::move(*people), std::move(*groups)};
}

Result<> AppConsole::SetAccess(const Context& ctx, int64_t workspace_id, const std::string& uid,
                               const std::vector<int64_t>& user_ids, const std::vector<int64_t>& group_ids) {
  auto app = artifacts_.ByUID(ctx, workspace_id, uid);
  if (!app) return Fail(app.error());
  // The grants are stored before anybody is told, so a page that reloads on the message finds the
  // new ones.
  if (auto set = artifacts_.SetGrants(ctx, app->ID, {user_ids, group_ids}); !set) {
    return Fail(set.error());
  }
  Hub* hub = ws_.get();
  if (hub == nullptr) return {};
  // Everyone of the workspace: a person who lost the app must see it go.
  auto people = WorkspacePeople(ctx, workspace_id);
  // The grants are already stored, so a failure to find whom to tell is not reported as a failure
  // of the change.
  if (!people) return {};
  const base::Json message = {
      {"type", "app"}, {"payload", {{"id", app->UID}, {"state", rt_.Published().State(app->ID)}, {"changed", true}}}};
  for (const model::User& u : *people) hub->Notify(workspace_id, u.ID, message);
  return {};
}

// An image that cannot be read is logged and treated as none, so the caller gets an icon in either
// case, made from the glyph and tone the app carries.
workshop::Icon AppConsole::IconFor(const Context& ctx, const model::Artifact& app) {
  std::string image;
  if (app.HasIconImage) {
    auto bytes = artifacts_.IconImage(ctx, app.ID);
    if (!bytes) {
      log_.Warn().Err(bytes.error()).Str("app", app.Handle).Msg("an app's icon image could not be read");
    } else if (*bytes) {
      // Two layers are taken off here: the result of the read, then the optional image, which may
      // be absent though the read went well.
      image = std::move(**bytes);
    }
  }
  return workshop::IconOf(app.UID, app.Icon, app.IconTone, image);
}

// Glyph and tone are both checked before anything is stored, so a refused drawing leaves the app
// as it was. An empty tone keeps the present one. The caller's app is updated only once the store
// has accepted the icon.
Result<> AppConsole::DrawIcon(const Context& ctx, model::Artifact& app, std::string_view svg, std::string_view tone) {
  if (app.HasIconImage) {
    return Fail(
        workshop::Refuse("its owner chose an image of their own as the app's icon, and it stays: draw nothing"));
  }
  auto glyph = workshop::ParseGlyph(svg);
  if (!glyph) return Fail(glyph.error());
  std::string new_tone = app.IconTone;
  if (!tone.empty()) {
    if (auto ok = workshop::CheckTone(tone); !ok) return Fail(ok.error());
    new_tone = std::string(tone);
  }
  auto json = workshop::GlyphJSON(*glyph);
  if (!json) return Fail(json.error());
  if (auto stored = artifacts_.SetIcon(ctx, app.ID, *json, new_tone, {}); !stored) {
    return Fail(stored.error());
  }
  app.Icon = std::move(*json);
  app.IconTone = std::move(new_tone);
  app.HasIconImage = false;
  // Comes after the fields above are set, since the app is passed on as it now stands.
  rt_.Running().AppListChanged(app);
  return {};
}

// Pins are filtered at each read and none is deleted: one whose app the person may not use at
// present is left out here, and shows again if the right comes back.
Result<std::vector<model::ArtifactPin>> AppConsole::Pinned(const Context& ctx, int64_t workspace_id, int64_t user_id) {
  auto pins = artifacts_.Pins(ctx, workspace_id, user_id);
  // Passes on an error as well as an empty list, and spares the lookup of the person when there is
  // nothing to filter.
  if (!pins || pins->empty()) return pins;
  auto person = users_.GetByID(ctx, user_id);
  if (!person) return Fail(person.error());
  std::vector<model::ArtifactPin> out;
  for (model::ArtifactPin& pin : *pins) {
    if (!pin.App) continue;
    auto may = rt_.Running().MayUseApp(ctx, *pin.App, *person);
    // A check that fails is not taken for a "no": the whole list fails, rather than a pin
    // vanishing without a reason.
    if (!may) return Fail(may.error());
    if (*may) out.push_back(std::move(pin));
  }
  return out;
}

Result<> AppConsole::Pin(const Context& ctx, int64_t app_id, int64_t user_id) {
  return artifacts_.Pin(ctx, app_id, user_id);
}

Result<> AppConsole::Unpin(const Context& ctx, int64_t app_id, int64_t user_id) {
  return artifacts_.Unpin(ctx, app_id, user_id);
}

Result<> AppConsole::ChangePin(const Context& ctx, int64_t app_id, int64_t user_id, const store::PinUpdate& changes) {
  return artifacts_.UpdatePin(ctx, app_id, user_id, changes);
}

Result<model::ArtifactSettings> AppConsole::Settings(const Context& ctx, int64_t workspace_id) {
  return artifacts_.Settings(ctx, workspace_id);
}

Result<> AppConsole::SaveSettings(const Context& ctx, model::ArtifactSettings& settings, const model::Actor& actor) {
  return artifacts_.SetSettings(ctx, settings, actor);
}

Result<model::Artifact> AppConsole::AppOfWorkspace(const Context& ctx, int64_t workspace_id, const std::string& uid) {
  return artifacts_.ByUID(ctx, workspace_id, uid);
}

// An owner who cannot be read gives an empty name, not an error.
std::string AppConsole::OwnerName(const Context& ctx, const model::Artifact& app) {
  auto owner = users_.GetByID(ctx, app.UserID);
  return owner ? owner->Name : std::string();
}

// The right to build is enough by itself, even with no app to use yet, so the usable apps are read
// only for people without it.
Result<bool> AppConsole::Offers(const Context& ctx, int64_t workspace_id, int64_t user_id) {
  auto builds = rights_.Authorize(ctx, {.UserID = user_id, .WorkspaceID = workspace_id}, "apps:build");
  if (!builds) return Fail(builds.error());
  if (*builds) return true;
  auto usable = artifacts_.Usable(ctx, workspace_id, user_id);
  if (!usable) return Fail(usable.error());
  return !usable->empty();
}

// An app's brain carries the app's name, so both are written, the app first. An app without a
// brain is an ordinary case and ends the rename with success.
Result<> AppConsole::Rename(const Context& ctx, const model::Artifact& app, const std::string& name,
                            const model::Actor& actor) {
  if (auto set = artifacts_.SetName(ctx, app.ID, name); !set) return Fail(set.error());
  auto brain = brains_.AppBrain(ctx, app.ID);
  if (!brain) {
    if (base::Is(brain.error(), store::ErrNotFound)) return {};
    return Fail(brain.error());
  }
  brain->Name = name;
  return brains_.UpdateBrain(ctx, *brain, actor);
}

// Works in two steps. The first checks every field and gathers the problems by field, so the form
// can show them together; the second writes, and begins only when there are none. A check that
// fails for a reason other than a refusal ends the change at once with its own error, since it
// says nothing about what the person entered.
Result<model::Artifact> AppConsole::Change(const Context& ctx, int64_t workspace_id, const std::string& uid,
                                           const model::Actor& actor, const AppChange& change) {
  auto found = artifacts_.ByUID(ctx, workspace_id, uid);
  if (!found) return Fail(found.error());
  model::Artifact app = std::move(*found);

  std::map<std::string, std::string> problems;
  const std::string name(base::TrimSpace(change.Name));
  if (name.empty()) {
    problems["name"] = "is required";
  } else if (base::RuneCount(name) > kAppconsoleMaxName) {
    problems["name"] = fmt::format("is at most {} characters", kAppconsoleMaxName);
  }
  if (auto tone = workshop::CheckTone(change.Tone); !tone) {
    // Only a refusal carries a reason meant for the person; any other error is returned as it is.
    auto refused = workshop::RefusalOf(tone.error());
    if (!refused) return Fail(tone.error());
    problems["tone"] = refused->Reason;
  }
  // At most one of the two is filled below. Both left empty is the choice "initial", which is why
  // that choice needs no branch of its own except to be let through.
  std::string glyph;
  std::string image;
  if (change.Icon == "drawn") {
    // Keeps the stored glyph but leaves the image empty, so an app that had an image goes back to
    // its symbol.
    glyph = app.Icon;
  } else if (change.Icon == "symbol") {
    auto parsed = workshop::ParseGlyph(change.Symbol);
    if (!parsed) {
      auto refused = workshop::RefusalOf(parsed.error());
      if (!refused) return Fail(parsed.error());
      problems["icon"] = refused->Reason;
    } else {
      auto json = workshop::GlyphJSON(*parsed);
      if (!json) return Fail(json.error());
      glyph = std::move(*json);
    }
  } else if (change.Icon == "image") {
    if (!base::TrimSpace(change.Image).empty()) {
      auto png = workshop::IconImage(change.Image);
      if (!png) {
        auto refused = workshop::RefusalOf(png.error());
        if (!refused) return Fail(png.error());
        problems["icon"] = refused->Reason;
      } else {
        image = std::move(*png);
      }
    } else {
      // A blank image with the choice "image" means the one already stored. It is read back
      // because the icon is written as a whole below, and an empty image there would drop it.
      auto kept = artifacts_.IconImage(ctx, app.ID);
      if (!kept) return Fail(kept.error());
      if (*kept) {
        image = std::move(**kept);
      } else {
        problems["icon"] = "is an image: choose one";
      }
    }
  } else if (change.Icon != "initial") {
    problems["icon"] = "is the symbol it has, a symbol chosen, its first letter, or an image";
  }
  if (change.DataAccess != "read" && change.DataAccess != "records" && change.DataAccess != "none") {
    problems["data_access"] = "is read and write, read only, or no access";
  }
  // Merging leaves a key that is already present alone, but none can clash: the policy's keys all
  // begin with "data_policy.".
  problems.merge(PolicyProblems(change.DataPolicy));
  if (!problems.empty()) return Fail(ErrAppChange(std::move(problems)));

  auto& store = artifacts_;
  // Written at every change without a comparison, unlike the settings below. From here the writes
  // run one after another, and the first that fails ends the change with its error.
  if (auto set = store.SetIcon(ctx, app.ID, glyph, change.Tone, image); !set) return Fail(set.error());
  app.Icon = glyph;
  app.IconTone = change.Tone;
  app.HasIconImage = !image.empty();
  if (change.StartsWithKUV != app.StartsWithKUV) {
    if (auto set = store.SetStartsWithKUV(ctx, app.ID, change.StartsWithKUV); !set) return Fail(set.error());
    app.StartsWithKUV = change.StartsWithKUV;
  }
  // Compared in its stored form: a policy that restricts nothing becomes the empty text and so
  // equals that of an app which never had one.
  const std::string policy = PolicyText(change.DataPolicy);
  if (change.DataAccess != app.DataAccess || policy != app.DataPolicy ||
      change.DataCallRoutines != app.DataCallRoutines) {
    // Access, policy and routines go in one call, so a difference in any one of them writes all
    // three.
    if (auto set = store.SetDataAccess(ctx, app.ID, change.DataAccess, policy, change.DataCallRoutines); !set) {
      return Fail(set.error());
    }
    app.DataAccess = change.DataAccess;
    app.DataPolicy = policy;
    app.DataCallRoutines = change.DataCallRoutines;
  }
  // The name was trimmed above, so " Notes " sent for an app called "Notes" renames nothing and
  // leaves its brain alone.
  if (name != app.Name) {
    if (auto renamed = Rename(ctx, app, name, actor); !renamed) return Fail(renamed.error());
    app.Name = name;
  }
  // Called once after the last write, with the app already carrying the new values, so a change
  // that stopped on an error is not announced here.
  rt_.Running().AppListChanged(app);
  return app;
}

}  // namespace kuv::app
