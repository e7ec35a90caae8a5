// The apps console under /v1/apps: every app of the workspace with its
// owner, state and reach, the workspace's app settings, who may use each
// app and which tools it may call, its name, icon and data access, and its
// removal. Every route needs "apps:manage".
#include "api/apps/apps.h"
#include "api/conventions.h"
#include "api/guard/guard.h"
#include "app/appconsole.h"
#include "app/apprunning.h"
#include "app/apps.h"
#include "app/apptoolbox.h"
#include "apprunner/runner.h"
#include "base/jsonenc.h"
#include "sqlguard/policy.h"
#include "store/errors/errors.h"

namespace kuv::api::apps {
namespace {

// The app's stored policy; a text that does not read is the empty policy.
sqlguard::Policy PolicyOf(const model::Artifact& app) {
  if (app.DataPolicy.empty()) return {};
  auto j = base::ParseJsonValue(app.DataPolicy);
  auto policy = sqlguard::PolicyFromJson(j);
  // The failure stays here on purpose of the callers: Screen builds one list of many apps, and a
  // single policy that cannot be read must not cost the others their place in it.
  return policy ? *policy : sqlguard::Policy{};
}

// Starts from an explicit array, so an empty list goes out as [] and not as null.
base::Json Strings(const std::vector<std::string>& list) {
  base::Json out = base::Json::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

// Ids go out as JSON numbers, the same form as the "id" of the people, teams and tools offered
// beside them, so a client can match the two.
base::Json Ids(const std::vector<int64_t>& list) {
  base::Json out = base::Json::array();
  for (auto id : list) out.push_back(id);
  return out;
}

// Serves both the list and the answer to saving, and its keys are the ones SaveSettings reads, so
// a client can send back what it was given.
base::Json SettingsJson(const model::ArtifactSettings& s) {
  return {{"allow_mariadb", s.AllowMariaDB},
          {"allow_postgres", s.AllowPostgres},
          {"allow_sqlite", s.AllowSQLite},
          {"allow_ask", s.AllowAsk}};
}

// One object serves all console routes and keeps nothing between requests. It only refers to the
// runtime and the permissions, which must outlive the router that holds it.
struct Console {
  app::AppsRuntime& apps;
  app::Permissions& rights;
  logging::Logger log;

  // The workspace comes from the guarded request and not from the path or the body, and goes with
  // every uid that is looked up below.
  int64_t WS(const Request& req) const { return guard::WorkspaceOf(req); }

  void Screen(Request& req, Response& res) {
    // Apps and settings are both read before anything is written, so a failure of either is the
    // whole answer and no half-filled list goes out.
    auto managed = apps.Console().Managed(req.Ctx, WS(req));
    if (!managed) return WriteStoreError(res, log, managed.error());
    auto settings = apps.Console().Settings(req.Ctx, WS(req));
    if (!settings) return WriteStoreError(res, log, settings.error());
    base::Json list = base::Json::array();
    for (const auto& m : *managed) {
      const auto names = apps.Running().AppPartNames(m.Art);
      // The UID is what the client gets as "id" and sends back as {uid} in the other routes. The
      // numeric ID stays inside and is used to ask for the running state.
      list.push_back({{"id", m.Art.UID},
                      {"name", m.Art.Name},
                      {"owner", m.Owner},
                      {"database", {{"key", m.Art.Database}, {"name", names.Database}}},
                      {"look", {{"key", m.Art.Look}, {"name", names.Look}}},
                      {"status", apps.Running().AppState(m.Art.ID).Status},
                      {"icon", apps.Console().IconFor(req.Ctx, m.Art)},
                      {"people", Strings(m.People)},
                      {"groups", Strings(m.Groups)},
                      {"tools", Strings(m.Tools)},
                      {"starts_with_kuv", m.Art.StartsWithKUV},
                      {"data_access", m.Art.DataAccess},
                      {"data_policy", sqlguard::ToJson(PolicyOf(m.Art))},
                      {"data_call_routines", m.Art.DataCallRoutines}});
    }
    base::Json body;
    body["apps"] = std::move(list);
    body["settings"] = SettingsJson(*settings);
    WriteJSON(res, http::status::ok, body);
  }

  void SaveSettings(Request& req, Response& res) {
    // Starts from a new value and not from the stored settings, so this replaces the whole set: a
    // field the body leaves out is saved with its default, not with what was stored before.
    model::ArtifactSettings s;
    if (!DecodeJSON(req, res,
                    JsonFields()
                        .Bool("allow_mariadb", s.AllowMariaDB)
                        .Bool("allow_postgres", s.AllowPostgres)
                        .Bool("allow_sqlite", s.AllowSQLite)
                        .Bool("allow_ask", s.AllowAsk))) {
      return;
    }
    // allow_ask does not count as a database: a body with only that one true is refused. The error
    // is put on the first of the three fields because it belongs to no single one.
    if (!s.AllowMariaDB && !s.AllowPostgres && !s.AllowSQLite) {
      return WriteFieldErrors(res, {{"allow_mariadb", "at least one database must be offered, or no app can be made"}});
    }
    // Asked for only once the body has passed its checks. When there is no actor the answer has
    // already been written.
    auto actor = guard::ActingOr(rights, req, res);
    if (!actor) return;
    // Set after decoding, from the request, since the body has no field for it.
    s.WorkspaceID = WS(req);
    if (auto saved = apps.Console().SaveSettings(req.Ctx, s, *actor); !saved) {
      return WriteStoreError(res, log, saved.error());
    }
    WriteJSON(res, http::status::ok, SettingsJson(s));
  }

  void AccessForm(Request& req, Response& res) {
    auto form = apps.Console().AccessForm(req.Ctx, WS(req), req.Param("uid"));
    if (!form) return WriteStoreError(res, log, form.error());
    const std::string owner = apps.Console().OwnerName(req.Ctx, form->Art);
    base::Json people = base::Json::array();
    for (const auto& p : form->People) people.push_back({{"id", p.ID}, {"name", p.Name}, {"email", p.Email}});
    base::Json teams = base::Json::array();
    for (const auto& g : form->Groups) teams.push_back({{"id", g.ID}, {"name", g.Name}});
    // "users" and "groups" are the ids that have access now, while "people" and "teams" are all
    // the choices of the form with their names. "teams" therefore explains the ids in "groups".
    WriteJSON(res, http::status::ok,
              {{"name", form->Art.Name},
               {"owner", owner},
               {"users", Ids(form->Grants.UserIDs)},
               {"groups", Ids(form->Grants.GroupIDs)},
               {"people", std::move(people)},
               {"teams", std::move(teams)}});
  }

  void SaveAccess(Request& req, Response& res) {
    std::optional<std::vector<int64_t>> users, groups;
    if (!DecodeJSON(req, res, JsonFields().IntList("users", users).IntList("groups", groups))) return;
    // A list left out counts as an empty one: {"users": [4]} calls SetAccess with the user 4 and
    // no groups, just as if "groups" had been sent as []. A client that means to keep the groups
    // must send them.
    auto saved = apps.Console().SetAccess(req.Ctx, WS(req), req.Param("uid"), users.value_or(std::vector<int64_t>{}),
                                          groups.value_or(std::vector<int64_t>{}));
    if (!saved) {
      // Tested ahead of the general store error, so that the form can show the problem beside its
      // field.
      if (base::Is(saved.error(), store::ErrNotFound)) {
        return WriteFieldErrors(res, {{"users", "everybody it is given to must be in this workspace"}});
      }
      return WriteStoreError(res, log, saved.error());
    }
    res.Write(http::status::no_content, "");
  }

  void ToolsForm(Request& req, Response& res) {
    auto form = apps.Toolbox().ToolsFormFor(req.Ctx, WS(req), req.Param("uid"));
    if (!form) return WriteStoreError(res, log, form.error());
    base::Json choices = base::Json::array();
    for (const auto& t : form->Choices) {
      choices.push_back(
          {{"id", t.ID}, {"name", t.Name}, {"title", t.Title}, {"kind", t.Kind}, {"description", t.Description}});
    }
    // "tools" holds the ids assigned now and "choices" what may be assigned, so the form marks the
    // choices whose id is in "tools".
    WriteJSON(res, http::status::ok,
              {{"name", form->Art.Name}, {"tools", Ids(form->Assigned)}, {"choices", std::move(choices)}});
  }

  void SaveTools(Request& req, Response& res) {
    std::optional<std::vector<int64_t>> tools;
    if (!DecodeJSON(req, res, JsonFields().IntList("tools", tools))) return;
    // As with access, a missing list becomes an empty one, so {} and {"tools": []} ask for the
    // same.
    auto saved = apps.Toolbox().SetTools(req.Ctx, WS(req), req.Param("uid"), tools.value_or(std::vector<int64_t>{}));
    if (!saved) {
      // Problems with the fields are taken out first; only what is left is treated as a store
      // error.
      if (auto problems = app::AppChangeOf(saved.error())) return WriteFieldErrors(res, problems->Fields);
      return WriteStoreError(res, log, saved.error());
    }
    res.Write(http::status::no_content, "");
  }

  void Save(Request& req, Response& res) {
    app::AppChange change;
    // Read as raw JSON because it needs a parser of its own, and because null must stay distinct
    // from an empty policy.
    base::Json policy;
    if (!DecodeJSON(req, res,
                    JsonFields()
                        .Text("name", change.Name)
                        .Text("tone", change.Tone)
                        .Text("icon", change.Icon)
                        .Text("symbol", change.Symbol)
                        .Text("image", change.Image)
                        .Bool("starts_with_kuv", change.StartsWithKUV)
                        .Text("data_access", change.DataAccess)
                        .Value("data_policy", policy)
                        .Bool("data_call_routines", change.DataCallRoutines))) {
      return;
    }
    // Left out and null are the same: change.DataPolicy stays unset. {} goes to the policy parser,
    // while [] or 5 is a bad request without being parsed. Nothing has been changed yet when this
    // fails.
    if (!policy.is_null()) {
      auto read = policy.is_object() ? sqlguard::PolicyFromJson(policy) : base::Fail("not an object");
      if (!read) return WriteError(res, http::status::bad_request, "invalid_request", "malformed JSON body");
      change.DataPolicy = *read;
    }
    auto actor = guard::ActingOr(rights, req, res);
    if (!actor) return;
    auto changed = apps.Console().Change(req.Ctx, WS(req), req.Param("uid"), *actor, change);
    if (!changed) {
      if (auto problems = app::AppChangeOf(changed.error())) return WriteFieldErrors(res, problems->Fields);
      return WriteStoreError(res, log, changed.error());
    }
    // Built from the record that Change gave back and not from the request, so the client sees the
    // values that hold now, including those it did not send.
    WriteJSON(res, http::status::ok,
              {{"name", changed->Name},
               {"icon", apps.Console().IconFor(req.Ctx, *changed)},
               {"starts_with_kuv", changed->StartsWithKUV},
               {"data_access", changed->DataAccess},
               {"data_policy", sqlguard::ToJson(PolicyOf(*changed))},
               {"data_call_routines", changed->DataCallRoutines}});
  }

  void Remove(Request& req, Response& res) {
    // The lookup ties the uid to this workspace. It has to come first, because DeleteApp gets only
    // the record and is not told whose workspace asked.
    auto app = apps.Console().AppOfWorkspace(req.Ctx, WS(req), req.Param("uid"));
    if (!app) return WriteStoreError(res, log, app.error());
    if (auto gone = apps.Running().DeleteApp(req.Ctx, *app); !gone) {
      log.Error().Err(gone.error()).Str("app", app->Handle).Msg("an app could not be deleted");
      return WriteError(res, http::status::internal_server_error, "server_error",
                        "The app could not be deleted. Nothing of it was lost; try again.");
    }
    res.Write(http::status::no_content, "");
  }
};

}  // namespace

void MountAppsConsole(const Router& guarded, app::AppsRuntime* apps, app::Permissions& rights,
                      const logging::Logger& log) {
  // Without a runtime no route is added at all; this must stay ahead of the dereference in the
  // next statement.
  if (apps == nullptr) return;
  auto console = std::shared_ptr<Console>(new Console{*apps, rights, log});
  // The permission is put on the whole group, so the handlers do not check it themselves. A route
  // added outside r would go without it.
  Router r = guard::Need(guarded.Route("/apps"), rights, "apps:manage");
  // The local pointer ends with this function; the router's share keeps the object alive for as
  // long as requests can arrive.
  r.Hold(console);
  auto on = [&](std::string_view method, std::string_view pattern, void (Console::*fn)(Request&, Response&)) {
    r.Handle(method, pattern, BindTo(console, fn));
  };
  on("GET", "", &Console::Screen);
  on("PUT", "/settings", &Console::SaveSettings);
  on("GET", "/{uid}/access", &Console::AccessForm);
  on("PUT", "/{uid}/access", &Console::SaveAccess);
  on("GET", "/{uid}/tools", &Console::ToolsForm);
  on("PUT", "/{uid}/tools", &Console::SaveTools);
  // PUT to /settings fits this pattern as well as its own, and so would another fixed one-part
  // path under PUT.
  on("PUT", "/{uid}", &Console::Save);
  on("DELETE", "/{uid}", &Console::Remove);
}

}  // namespace kuv::api::apps
