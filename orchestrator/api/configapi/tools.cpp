// Every tool of a workspace and who may use it: the listing, one tool with
// its settings form, the change of its status, grants and declared
// settings, the templates from which custom tools are made, the custom
// tools themselves with their settings actions, and the SQLite files that
// database tools keep.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <istream>

#include <fmt/format.h>

#include "api/chatroutes/chat.h"
#include "api/configapi/confighandlers.h"
#include "api/conventions.h"
#include "api/multipart.h"
#include "app/customtools.h"
#include "base/json.h"
#include "base/jsonenc.h"
#include "base/text.h"
#include "base/uniquefd.h"
#include "filestore/filestore.h"
#include "store/errors/errors.h"
#include "tool/forms.h"
#include "tool/template.h"

namespace kuv::api::configapi {
namespace {

// A size_t, so the upload limit in MountTools is computed in that type and not in int.
constexpr size_t kMiB = size_t{1} << 20;

// The address outside services send a tool sign-in back to.
std::string CallbackAddress(std::string base) {
  while (base.ends_with('/')) base.pop_back();
  return base + "/connect/tool/callback";
}

// Each section is copied by the loop, so writing the address into its callback fields leaves the
// declared sections untouched for the next request.
base::Json SectionsWithCallback(const std::vector<tool::Section>& sections, const std::string& callback) {
  base::Json out = base::Json::array();
  for (tool::Section s : sections) {
    for (auto& f : s.Fields) {
      if (f.Type == "callback") f.Default = callback;
    }
    out.push_back(tool::ToJson(s));
  }
  return out;
}

// The submitted settings as the configuration the sections declare; a
// sentence for the person when they cannot be.
base::Result<std::string> DeclaredConfig(const std::vector<tool::Section>& sections,
                                         const std::map<std::string, std::string>& settings) {
  // Walks the declared fields and not the submitted ones, so a submitted key that no section
  // declares is dropped, and a declared field that was not sent is simply absent from the result.
  base::Json flat = base::Json::object();
  for (const auto& s : sections) {
    for (const auto& f : s.Fields) {
      auto given = settings.find(f.Key);
      if (given == settings.end()) continue;
      // A field without options takes any text. With options the value must equal one of them
      // exactly: for the choices "read" and "write", "Read" is refused with the field's label in
      // the sentence.
      if (!f.Options.empty() && std::none_of(f.Options.begin(), f.Options.end(),
                                             [&](const tool::Option& o) { return o.Value == given->second; })) {
        return base::Fail(base::Errorf("{} is not one of the choices for {}", given->second, f.Label));
      }
      flat[f.Key] = given->second;
    }
  }
  auto encoded = base::EncodeJson(tool::Nest(flat));
  if (!encoded) return base::Fail(base::Errorf("these settings could not be stored"));
  return *encoded;
}

// The answer of a settings action; a failure with a message repeats it
// as "error".
base::Json ActionBody(const tool::ActionResult& r) {
  base::Json body = tool::ToJson(r);
  if (!r.OK && !r.Message.empty()) body["error"] = r.Message;
  return body;
}

// A failed action is still answered 200: the person reads why in it. A
// setting that cannot be stored names its field.
base::Json FailedActionBody(const base::Error& err) {
  // The same sentence goes out as "message" and "error". For a SettingProblem both are replaced by
  // its sentence, which is also filed under the setting's key in "fields".
  base::Json body{{"ok", false}, {"message", err.Message()}, {"error", err.Message()}};
  if (auto problem = base::As<app::SettingProblem>(err)) {
    body["message"] = body["error"] = problem->Sentence;
    body["fields"] = base::Json{{problem->Key, problem->Sentence}};
  }
  return body;
}

// The custom tool's form as sent: template input and skills.
struct CustomBody {
  // Filled only for a creation, along with the variant and the alias of the input.
  std::string Template;
  tool::Input Input;
  // Unset when the body has no skills; both the creation and the edit then pass on an empty list.
  std::optional<std::vector<int64_t>> Skills;
};

// Returns false only after a failure has been answered. An edit passes with_template as false, and
// then template, variant and alias are not read, so they stay empty in what is handed on.
bool ReadCustomBody(const Request& req, Response& res, CustomBody& into, bool with_template) {
  base::Json settings = base::Json::object();
  JsonFields fields;
  if (with_template) {
    fields.Text("template", into.Template).Text("variant", into.Input.Variant).Text("alias", into.Input.Alias);
  }
  fields.Text("display_name", into.Input.DisplayName)
      .Text("description", into.Input.Description)
      .Text("guide", into.Input.Guide)
      .TextMap("param_descriptions", into.Input.ParamDescriptions)
      .OptBool("requires_approval", into.Input.RequiresApproval)
      .Value("settings", settings)
      .IntList("skills", into.Skills);
  if (!DecodeJSON(req, res, fields)) return false;
  // Null settings count as none, while a list or a plain value is refused, so what goes into the
  // input is always an object.
  if (settings.is_null()) settings = base::Json::object();
  if (!settings.is_object()) {
    WriteError(res, http::status::bad_request, "invalid_request", "malformed JSON body");
    return false;
  }
  into.Input.Settings = std::move(settings);
  return true;
}

// The body of a settings action: the settings and the action's parts.
struct ActionBodyIn {
  // Template and Variant are read only when a tool not yet stored is tested; an edit finds its
  // tool by the id in the path.
  std::string Template;
  std::string Variant;
  base::Json Settings = base::Json::object();
  app::ToolAction Action;
};

// The counterpart of ReadCustomBody for settings actions, with the same treatment of null settings
// and the same rule that false means already answered.
bool ReadActionBody(const Request& req, Response& res, ActionBodyIn& into, bool with_template) {
  JsonFields fields;
  if (with_template) fields.Text("template", into.Template).Text("variant", into.Variant);
  fields.Value("settings", into.Settings)
      .Text("action", into.Action.Name)
      .Text("token", into.Action.Token)
      .TextMap("values", into.Action.Values);
  if (!DecodeJSON(req, res, fields)) return false;
  if (into.Settings.is_null()) into.Settings = base::Json::object();
  if (!into.Settings.is_object()) {
    WriteError(res, http::status::bad_request, "invalid_request", "malformed JSON body");
    return false;
  }
  return true;
}

// The cookie lasts as long as the sign-in it belongs to, given in seconds because that is the unit
// of Max-Age.
constexpr int64_t kConnectCookieSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(app::kToolConnectLife).count();

struct ToolHandlers {
  ToolDeps d;

  // Hands the browser the nonce of a sign-in it is sent to begin.
  void KeepNonce(Response& res, std::string_view nonce) const {
    res.Header.insert(http::field::set_cookie,
                      ToolConnectCookie(d.Custom.SignIns().ToolRedirectURI(), nonce, kConnectCookieSeconds));
  }

  // Fetched once per request and passed to ToolToBody, so a list of many tools does not fetch it
  // again for each one.
  MCPSources Sources(const Request& req) const { return SourcesOf(d.MCP, req.Ctx, guard::WorkspaceOf(req)); }

  // The shape shared by the list, the detail and the answers to changes. Fields put with
  // PutOmitEmpty are left out when they have nothing to say, so a reader must take their absence
  // as empty.
  base::Json ToolToBody(const model::Tool& t, const MCPSources& sources) const {
    auto [source, short_name] = ToolSourceOf(t, sources);
    std::string about;
    if (auto schema = d.Registry.Lookup(t.Name)) about = schema->About;
    base::Json j = base::Json::object();
    j["id"] = t.ID;
    j["name"] = t.Name;
    j["kind"] = t.Kind;
    base::PutOmitEmpty(j, "template", t.Template);
    j["friendly_name"] = t.FriendlyName;
    j["description"] = t.Description;
    base::PutOmitEmpty(j, "about", about);
    // A schema that does not parse is left out, and the tool is still answered with the rest.
    if (!t.InputSchema.empty()) {
      if (auto schema = base::ParseJson(t.InputSchema)) j["input_schema"] = std::move(*schema);
    }
    j["risk"] = t.Risk;
    j["requires_approval"] = t.RequiresApproval;
    j["status"] = t.Status;
    j["source"] = source;
    j["short_name"] = short_name;
    j["grants"] = t.Grants;
    if (t.Skills && !t.Skills->empty()) j["skills"] = *t.Skills;
    base::PutOmitEmpty(j, "connects", d.Custom.Connects(t));
    base::PutOmitEmpty(j, "mcp_server_id", t.MCPServerID);
    base::PutOmitEmpty(j, "remote_missing", t.RemoteMissing);
    base::PutOmitEmpty(j, "definition_changed_at", t.DefinitionChangedAt);
    return j;
  }

  void ListTools(Request& req, Response& res) {
    auto tools = d.Tools.ToolList(req.Ctx, guard::WorkspaceOf(req));
    if (!tools) return WriteStoreError(res, d.Log, tools.error());
    const MCPSources sources = Sources(req);
    base::Json list = base::Json::array();
    for (const auto& t : *tools) {
      // Tools hidden by the registry are left out here, so the list can be shorter than what the
      // store holds.
      if (!HiddenIn(d.Registry, t.Name)) list.push_back(ToolToBody(t, sources));
    }
    WriteJSON(res, http::status::ok, list);
  }

  // The edit view's parts of a custom tool's detail; false when it has
  // answered a failure.
  bool AddCustomView(Request& req, Response& res, const model::Tool& t, base::Json& body) {
    // Adds to the body that ToolToBody made, and may overwrite its keys: "description" stays the
    // tool's, while "about" comes from this view.
    auto view = d.Custom.ForEdit(t);
    if (!view) {
      WriteStoreError(res, d.Log, view.error());
      return false;
    }
    base::PutOmitEmpty(body, "variant", view->Variant);
    base::PutOmitEmpty(body, "variant_label", view->VariantLabel);
    base::PutOmitEmpty(body, "about", view->About);
    if (!view->Params.empty()) {
      base::Json params = base::Json::array();
      for (const auto& p : view->Params) {
        params.push_back(
            base::Json{{"key", p.Key}, {"type", p.Type}, {"required", p.Required}, {"description", p.Description}});
      }
      body["params"] = std::move(params);
    }
    // Callback fields get this server's address here, so the person can copy it into the service's
    // own settings.
    if (!view->Sections.empty()) body["sections"] = SectionsWithCallback(view->Sections, CallbackAddress(d.BaseURL));
    base::PutOmitEmpty(body, "guide", view->Guide);
    if (!view->Settings.empty()) body["settings"] = std::move(view->Settings);
    if (!view->ParamDescriptions.empty()) body["param_descriptions"] = view->ParamDescriptions;
    // Read last, but a failure still ends the request: false tells GetTool that the error has been
    // written and the half-built body must not be sent.
    auto skills = SkillChoiceList(d.Library, req.Ctx, guard::WorkspaceOf(req));
    if (!skills) {
      WriteStoreError(res, d.Log, skills.error());
      return false;
    }
    if (!skills->empty()) body["skill_choices"] = std::move(*skills);
    return true;
  }

  void GetTool(Request& req, Response& res) {
    auto id = PathID(req, res, "id");
    if (!id) return;
    const int64_t ws = guard::WorkspaceOf(req);
    auto t = d.Tools.ToolByID(req.Ctx, ws, *id);
    if (!t) return WriteStoreError(res, d.Log, t.error());
    auto groups = d.Tools.GroupList(req.Ctx, ws);
    if (!groups) return WriteStoreError(res, d.Log, groups.error());
    base::Json body = ToolToBody(*t, Sources(req));
    // The detail does not carry the registry's "about". For a custom tool AddCustomView may put
    // its own in its place, so this has to come before that call.
    body.erase("about");
    base::Json group_list = base::Json::array();
    for (const auto& g : *groups) group_list.push_back(base::Json{{"id", g.ID}, {"name", g.Name}});
    body["groups"] = std::move(group_list);
    // Custom tools take their form from the view and return here; what follows reads the settings
    // a tool in the registry declares.
    if (t->Kind == tool::kCustom) {
      if (!AddCustomView(req, res, *t, body)) return;
      const app::ToolConnectionStatus connection = d.Custom.SignIns().ToolConnection(req.Ctx, ws, t->ID);
      // The connection appears only for a tool that needs a sign-in. Who connected it and when are
      // added only if known, so "connected": false can stand alone.
      if (connection.Needed) {
        base::Json c{{"connected", connection.Held}};
        base::PutOmitEmpty(c, "connected_by", connection.ByName);
        if (connection.At) c["connected_at"] = base::TimeJson(*connection.At);
        body["connection"] = std::move(c);
      }
      return WriteJSON(res, http::status::ok, body);
    }
    auto schema = d.Registry.Lookup(t->Name);
    if (schema && !schema->Settings.empty()) {
      body["sections"] = SectionsWithCallback(schema->Settings, CallbackAddress(d.BaseURL));
      // The stored configuration is read back through the declared sections, giving the form
      // values by field. With no values "settings" is left out, though the sections are still
      // sent.
      auto values = tool::Settings(schema->Settings, t->Config).Values;
      if (!values.empty()) body["settings"] = std::move(values);
    }
    WriteJSON(res, http::status::ok, body);
  }

  // All changes are made on the record just read and stored by one ChangeTool at the end, so a
  // refusal on the way leaves the tool as it was.
  void UpdateTool(Request& req, Response& res) {
    auto id = PathID(req, res, "id");
    if (!id) return;
    std::string status;
    std::optional<std::vector<int64_t>> grants;
    std::map<std::string, std::string> settings;
    base::Json body;
    // Decoded to plain JSON first, because the typed fields alone cannot tell grants that were
    // left out from grants sent as null, and the two mean different things here.
    if (!DecodeJSONValue(req, res, body)) return;
    if (!JsonFields().Text("status", status).IntList("grants", grants).TextMap("settings", settings).Assign(body)) {
      return WriteError(res, http::status::bad_request, "invalid_request", "malformed JSON body");
    }
    // A body that leaves grants out keeps them; null or [] opens the tool to
    // everyone in the workspace.
    bool grants_sent = false;
    // Compared without regard to ASCII case, so "Grants" also counts as sent.
    for (const auto& [key, value] : body.items()) grants_sent = grants_sent || base::EqualFoldAscii(key, "grants");
    // Status is required: a body without it leaves the text empty, which is neither word and is
    // refused.
    if (status != "active" && status != "disabled")
      return WriteFieldErrors(res, {{"status", "must be active or disabled"}});
    auto t = d.Tools.ToolByID(req.Ctx, guard::WorkspaceOf(req), *id);
    if (!t) return WriteStoreError(res, d.Log, t.error());
    t->Status = status;
    // Sent as null or [] this stores an empty list; sent as [3, 5] it stores those two. Left out,
    // the line does not run.
    if (grants_sent) t->Grants = grants.value_or(std::vector<int64_t>{});
    // Settings sent for a custom tool are not applied here; UpdateCustomTool is where they change.
    // For other tools an empty map leaves the stored configuration alone.
    if (t->Kind != "custom" && !settings.empty()) {
      auto schema = d.Registry.Lookup(t->Name);
      if (!schema || schema->Settings.empty())
        return WriteFieldErrors(res, {{"settings", "this tool has no settings"}});
      // The new configuration is built from the submitted settings alone and replaces the old one
      // whole, so a declared field missing from a non-empty map is not kept.
      auto config = DeclaredConfig(schema->Settings, settings);
      if (!config) return WriteFieldErrors(res, {{"settings", config.error().Message()}});
      // The tool's own check sees the encoded configuration before it is put on the record, and
      // its sentence is shown under "settings".
      if (schema->CheckSettings) {
        if (auto r = schema->CheckSettings(*config); !r)
          return WriteFieldErrors(res, {{"settings", r.error().Message()}});
      }
      t->Config = std::move(*config);
    }
    auto actor = guard::ActingOr(d.Rights, req, res);
    if (!actor) return;
    if (auto r = d.Tools.ChangeTool(req.Ctx, *t, *actor); !r) return WriteStoreError(res, d.Log, r.error());
    WriteJSON(res, http::status::ok, ToolToBody(*t, Sources(req)));
  }

  // Needs nothing from the request, as the templates are the same for every workspace. The form
  // fields are not included; TemplateFields gives them for one template and variant.
  void ListTemplates(Request&, Response& res) {
    base::Json list = base::Json::array();
    for (const auto& tmpl : d.Templates.All()) {
      base::Json variants = base::Json::array();
      for (const auto& v : tmpl->Variants()) variants.push_back(base::Json{{"key", v.Key}, {"label", v.Label}});
      base::Json params = base::Json::array();
      for (const auto& p : tmpl->Params()) {
        params.push_back(
            base::Json{{"key", p.Key}, {"type", p.Type}, {"required", p.Required}, {"description", p.Description}});
      }
      list.push_back(base::Json{{"name", tmpl->Name()},
                                {"title", tmpl->Title()},
                                {"description", tmpl->Description()},
                                {"variants", std::move(variants)},
                                {"params", std::move(params)},
                                {"default_description", tmpl->DefaultDescription()},
                                {"default_guide", tmpl->DefaultGuide()}});
    }
    WriteJSON(res, http::status::ok, list);
  }

  void TemplateFields(Request& req, Response& res) {
    // Asked first so that an unknown template is a 404. A failure of NewForm after this is about
    // the request, such as its variant, and is a 400.
    if (!d.Templates.Get(req.Param("name"))) {
      return WriteError(res, http::status::not_found, "not_found", "no such tool template");
    }
    auto form = d.Custom.NewForm(req.Param("name"), req.QueryValue("variant"));
    if (!form) return WriteError(res, http::status::bad_request, "invalid_request", form.error().Message());
    auto skills = SkillChoiceList(d.Library, req.Ctx, guard::WorkspaceOf(req));
    if (!skills) return WriteStoreError(res, d.Log, skills.error());
    WriteJSON(res, http::status::ok,
              base::Json{{"sections", SectionsWithCallback(form->Sections, CallbackAddress(d.BaseURL))},
                         {"values", std::move(form->Values)},
                         {"skills", std::move(*skills)}});
  }

  // ---- Custom tools ----------------------------------------------------

  // A failure of a create or an edit: a setting that cannot be stored
  // names its field; anything else is the operation's own sentence.
  static void WriteRefusal(Response& res, const base::Error& err) {
    if (auto problem = base::As<app::SettingProblem>(err)) {
      return WriteFieldErrors(res, {{problem->Key, problem->Sentence}});
    }
    WriteError(res, http::status::bad_request, "invalid_request", err.Message());
  }

  // Stores the tool first and then offers to begin its sign-in, all in one answer. The row must
  // exist by then because the offer is made for its id.
  void CreateCustomTool(Request& req, Response& res) {
    CustomBody body;
    if (!ReadCustomBody(req, res, body, true)) return;
    auto actor = guard::ActingOr(d.Rights, req, res);
    if (!actor) return;
    auto row = d.Custom.Create(req.Ctx, guard::WorkspaceOf(req), body.Template,
                               body.Skills.value_or(std::vector<int64_t>{}), std::move(body.Input), *actor);
    if (!row) return WriteRefusal(res, row.error());
    base::Json created = ToolToBody(*row, Sources(req));
    // A sign-in that cannot begin does not undo the creation: the answer is still 201, with the
    // reason in "connect_error" in place of an address to go to.
    const app::ConnectionOffer offer =
        d.Custom.SignIns().OfferConnectionFor(req.Ctx, guard::WorkspaceOf(req), row->ID, req.Claims->UserID);
    base::PutOmitEmpty(created, "connect_url", offer.Start.AuthorizeURL);
    base::PutOmitEmpty(created, "connect_error", offer.Reason);
    // The nonce has to reach the browser with the same answer as the address, since the callback
    // compares this cookie with the sign-in that was begun. No nonce means no cookie is set.
    if (!offer.Start.BrowserNonce.empty()) KeepNonce(res, offer.Start.BrowserNonce);
    WriteJSON(res, http::status::created, created);
  }

  // A body without skills passes an empty list, not "unchanged", so a client has to send the
  // skills that should stay.
  void UpdateCustomTool(Request& req, Response& res) {
    auto id = PathID(req, res, "id");
    if (!id) return;
    CustomBody body;
    if (!ReadCustomBody(req, res, body, false)) return;
    auto actor = guard::ActingOr(d.Rights, req, res);
    if (!actor) return;
    bool forgot = false;
    auto row = d.Custom.Update(req.Ctx, guard::WorkspaceOf(req), *id, body.Skills.value_or(std::vector<int64_t>{}),
                               std::move(body.Input), *actor, &forgot);
    if (!row) {
      // A missing tool is answered as the store's error; other failures go to WriteRefusal as a
      // 400 or as a problem of one field.
      if (base::Is(row.error(), store::ErrNotFound)) return WriteStoreError(res, d.Log, row.error());
      return WriteRefusal(res, row.error());
    }
    // Secrets are never shown, so the answer says when settings that now
    // point elsewhere left the stored ones and the sign-in behind.
    base::Json answer = ToolToBody(*row, Sources(req));
    answer["secrets_forgotten"] = forgot;
    WriteJSON(res, http::status::ok, answer);
  }

  void TestCustomTool(Request& req, Response& res) {
    ActionBodyIn body;
    if (!ReadActionBody(req, res, body, true)) return;
    // The action runs under a context that carries the workspace, since there is no stored tool
    // from which it could be known.
    const base::Context ctx = tool::ForWorkspace(req.Ctx, guard::WorkspaceOf(req));
    auto result = d.Custom.RunAction(ctx, body.Template, body.Variant, body.Settings, body.Action);
    if (!result) return WriteJSON(res, http::status::ok, FailedActionBody(result.error()));
    WriteJSON(res, http::status::ok, ActionBody(*result));
  }

  void TestCustomToolEdit(Request& req, Response& res) {
    auto id = PathID(req, res, "id");
    if (!id) return;
    ActionBodyIn body;
    if (!ReadActionBody(req, res, body, false)) return;
    const int64_t ws = guard::WorkspaceOf(req);
    const base::Context ctx = tool::ForWorkspace(req.Ctx, ws);
    std::string nonce;
    // Unlike TestCustomTool this works on a stored tool, so the workspace, the user and the tool's
    // id go along. The action may begin a sign-in, in which case it fills the nonce.
    auto result = d.Custom.RunActionForEdit(ctx, ws, req.Claims->UserID, *id, body.Settings, body.Action, &nonce);
    if (!result) {
      if (base::Is(result.error(), store::ErrNotFound)) return WriteStoreError(res, d.Log, result.error());
      return WriteJSON(res, http::status::ok, FailedActionBody(result.error()));
    }
    // Set before the body is written, because the cookie travels in the headers.
    if (!nonce.empty()) KeepNonce(res, nonce);
    WriteJSON(res, http::status::ok, ActionBody(*result));
  }

  // ---- Sign-in ---------------------------------------------------------

  void BeginConnect(Request& req, Response& res) {
    auto id = PathID(req, res, "id");
    if (!id) return;
    // Begins the sign-in for the person asking, whose user id goes along; the browser is then sent
    // to the address in the answer.
    auto start = d.Custom.SignIns().BeginToolConnect(req.Ctx, guard::WorkspaceOf(req), *id, req.Claims->UserID);
    if (!start) return WriteStoreError(res, d.Log, start.error());
    // Without this cookie the callback would find no nonce and refuse the sign-in that was just
    // begun.
    KeepNonce(res, start->BrowserNonce);
    WriteJSON(res, http::status::ok, base::Json{{"authorize_url", start->AuthorizeURL}});
  }

  void Disconnect(Request& req, Response& res) {
    auto id = PathID(req, res, "id");
    if (!id) return;
    // Forgets the sign-in only; the tool itself stays, and BeginConnect can start a new one.
    if (auto r = d.Custom.SignIns().DisconnectTool(req.Ctx, guard::WorkspaceOf(req), *id); !r) {
      return WriteStoreError(res, d.Log, r.error());
    }
    res.Write(http::status::no_content, "");
  }

  void DeleteCustomTool(Request& req, Response& res) {
    auto id = PathID(req, res, "id");
    if (!id) return;
    if (auto r = d.Custom.Delete(req.Ctx, guard::WorkspaceOf(req), *id); !r) {
      return WriteStoreError(res, d.Log, r.error());
    }
    res.Write(http::status::no_content, "");
  }

  // ---- Kept databases --------------------------------------------------

  static base::Json KeptBody(const app::KeptDatabase& k) {
    return base::Json{{"id", k.ID}, {"name", k.Name}, {"added", k.Added}};
  }

  // Streams the upload part by part into the store, so the file is never held whole in this
  // handler. Nothing counts as kept until the body has been read to its end.
  void KeepDatabase(Request& req, Response& res) {
    const int64_t ws = guard::WorkspaceOf(req);
    // One sentence for a body that is not multipart and for one that breaks off, since going over
    // the size limit can look like either.
    const std::string broken =
        fmt::format("that was not a database upload, or it is larger than {} MB", d.Custom.DatabaseMaxMB());
    auto form = Multipart::Open(req.Header("Content-Type"), req.Body.get());
    if (!form) return WriteError(res, http::status::bad_request, "invalid_request", broken);
    bool sent = false;
    bool cut = false;
    // Has three states: unset while no file has come, an error when the file was refused, and the
    // kept database.
    std::optional<base::Result<app::KeptDatabase>> kept;
    // Goes on after the file has been taken, so that a body broken off in a later part is noticed
    // as well. A failed read ends it as cut, an empty part is the regular end.
    for (;;) {
      auto part = form->Next();
      if (!part) {
        cut = true;
        break;
      }
      if (!*part) break;
      // Takes only the first part named "file" that has a file name. Other fields and further
      // files are passed over without an error.
      if (sent || (*part)->Name != "file" || (*part)->FileName.empty()) continue;
      sent = true;
      // Reads the current part from the form, so the file must be consumed here before the loop
      // asks for the next part.
      PartStream data(*form);
      std::istream in(&data);
      kept = d.Custom.KeepDatabase(req.Ctx, ws, chatroutes::DisplayName((*part)->FileName), in);
      // The file ended where the body broke: what was kept is not the file.
      if (data.Error()) {
        cut = true;
        break;
      }
    }
    if (cut) {
      // A database may already have been kept when the break shows, so it is removed again before
      // the refusal; otherwise it would stay behind with no one told its id.
      if (kept && *kept) d.Custom.ForgetDatabase(ws, (*kept)->ID);
      return WriteError(res, http::status::bad_request, "invalid_request", broken);
    }
    if (!sent) return WriteError(res, http::status::bad_request, "invalid_request", "no file was sent");
    // Reached only when a file was sent and the body was whole, so the optional is set and may be
    // opened. What is tested here is the result inside it.
    if (!*kept) {
      if (base::Is(kept->error(), app::ErrNotADatabase)) {
        return WriteError(res, http::status::bad_request, "not_a_database",
                          "That is not a SQLite database, so it was not kept.");
      }
      return WriteError(res, http::status::bad_request, "not_kept", kept->error().Message());
    }
    WriteJSON(res, http::status::created, KeptBody(**kept));
  }

  void NewDatabase(Request& req, Response& res) {
    // Makes a database without an upload and answers in the same form as KeepDatabase, so a client
    // can treat both alike.
    auto kept = d.Custom.NewDatabase(req.Ctx, guard::WorkspaceOf(req));
    if (!kept) {
      return WriteError(res, http::status::internal_server_error, "server_error", "a new database could not be made");
    }
    WriteJSON(res, http::status::created, KeptBody(*kept));
  }

  void DownloadDatabase(Request& req, Response& res) {
    // A copy is sent instead of the kept file, so a tool that writes to the database meanwhile
    // does not change the bytes being downloaded.
    auto copy = d.Custom.CopyDatabase(req.Ctx, guard::WorkspaceOf(req), req.Param("file"));
    if (!copy) {
      if (base::Is(copy.error(), filestore::ErrNoSuchFile)) {
        return WriteError(res, http::status::not_found, "not_found", "there is no such database here");
      }
      d.Log.Warn().Err(copy.error()).Msg("a kept database could not be copied");
      return WriteError(res, http::status::internal_server_error, "server_error", "the database could not be copied");
    }
    // The open file outlives its folder: the answer reads it after the
    // folder is gone.
    base::UniqueFd fd(::open(copy->Path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    // The size is taken from the open descriptor, not from the path, so it belongs to the very
    // file that will be sent.
    const bool opened = fd && ::fstat(fd.Get(), &st) == 0;
    // Runs before the outcome is tested, so the folder is removed whether or not the file could be
    // opened. It must come after the open, which needs the path.
    copy->Remove();
    if (!opened) {
      return WriteError(res, http::status::internal_server_error, "server_error", "the database could not be copied");
    }
    res.Header.set(http::field::content_type, "application/vnd.sqlite3");
    res.Header.set(http::field::content_disposition, "attachment; filename=\"database.db\"");
    // The descriptor moves into the answer, which closes it when done. The part starts at 0 and
    // covers the whole size.
    res.File = FilePart{std::make_shared<OpenFile>(std::move(fd)), 0, static_cast<uint64_t>(st.st_size)};
    res.Status = http::status::ok;
    // The status and the file are set by hand here without a Write, so the answer has to be marked
    // as written explicitly.
    res.MarkWritten();
  }
};

}  // namespace

void MountTools(const Router& guarded, const ToolDeps& deps) {
  // One handler object is shared by all the routes below, each of which holds the pointer and so
  // keeps it alive.
  auto h = std::make_shared<ToolHandlers>(ToolHandlers{deps});
  auto bind = [h](void (ToolHandlers::*fn)(Request&, Response&)) { return BindTo(h, fn); };
  using H = ToolHandlers;
  app::Permissions& rights = deps.Rights;
  // One MiB more than the file limit leaves room for the multipart boundaries and headers around
  // it. A limit of 50 MB gives 51 MiB, or 53477376 bytes.
  const size_t upload_limit = static_cast<size_t>(deps.Custom.DatabaseMaxMB()) * kMiB + kMiB;

  // A fixed path of this group goes before "/{id}", which would take it.
  Router tools = guarded.Route("/tools");
  // Each route names its own right: reading the tools and templates needs "tools:view", and what
  // changes or tests them needs "tools:edit".
  guard::Need(tools, rights, "tools:view").Get("", bind(&H::ListTools));
  guard::Need(tools, rights, "tools:view").Get("/templates", bind(&H::ListTemplates));
  guard::Need(tools, rights, "tools:view").Get("/templates/{name}/fields", bind(&H::TemplateFields));
  guard::Need(tools, rights, "tools:edit").Post("/custom", bind(&H::CreateCustomTool));
  guard::Need(tools, rights, "tools:edit").Post("/custom/test", bind(&H::TestCustomTool));
  // Mounted as a stream with its own limit, because KeepDatabase reads the body itself while it
  // arrives.
  guard::Need(tools, rights, "tools:edit").Stream("/databases", bind(&H::KeepDatabase), upload_limit);
  guard::Need(tools, rights, "tools:edit").Post("/databases/new", bind(&H::NewDatabase));
  // Needs the right to edit although it only reads: it hands out the contents of a database, not a
  // description of a tool.
  guard::Need(tools, rights, "tools:edit").Get("/databases/{file}", bind(&H::DownloadDatabase));
  guard::Need(tools, rights, "tools:edit").Put("/custom/{id}", bind(&H::UpdateCustomTool));
  guard::Need(tools, rights, "tools:edit").Post("/custom/{id}/test", bind(&H::TestCustomToolEdit));
  guard::Need(tools, rights, "tools:edit").Post("/{id}/connection", bind(&H::BeginConnect));
  guard::Need(tools, rights, "tools:edit").Delete("/{id}/connection", bind(&H::Disconnect));
  guard::Need(tools, rights, "tools:view").Get("/{id}", bind(&H::GetTool));
  guard::Need(tools, rights, "tools:edit").Put("/{id}", bind(&H::UpdateTool));
  // Shares its path with the routes that show and change any tool, but its handler asks the custom
  // tools to delete.
  guard::Need(tools, rights, "tools:edit").Delete("/{id}", bind(&H::DeleteCustomTool));
}

}  // namespace kuv::api::configapi
