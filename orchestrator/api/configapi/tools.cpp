// Every tool of a workspace and who may use it: the listing, one tool with
// its settings form, the change of its status, grants and declared
// settings, and the templates from which custom tools are made.
#include <fmt/format.h>

#include "api/configapi/confighandlers.h"
#include "base/jsonenc.h"
#include "base/text.h"
#include "tool/forms.h"

namespace kuv::api::configapi {
namespace {

// The address outside services send a tool sign-in back to.
std::string CallbackAddress(const app::App& a) {
  std::string base = a.Config.BaseURL;
  if (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/connect/tool/callback";
}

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
  base::Json flat = base::Json::object();
  for (const auto& s : sections) {
    for (const auto& f : s.Fields) {
      auto given = settings.find(f.Key);
      if (given == settings.end()) continue;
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

}  // namespace

base::Json ConfigHandlers::ToolToBody(const model::Tool& t, const MCPSources& sources) const {
  auto [source, short_name] = SourceOf(t, sources);
  std::string about;
  if (auto schema = app.Tools->Lookup(t.Name)) about = schema->About;
  std::string connects;
  if (t.Kind == "custom") {
    if (auto tmpl = app.Templates->Get(t.Template)) connects = tmpl->Connects(t.Config);
  }
  base::Json j = base::Json::object();
  j["id"] = t.ID;
  j["name"] = t.Name;
  j["kind"] = t.Kind;
  base::PutOmitEmpty(j, "template", t.Template);
  j["friendly_name"] = t.FriendlyName;
  j["description"] = t.Description;
  base::PutOmitEmpty(j, "about", about);
  if (!t.InputSchema.empty()) {
    if (auto schema = base::ParseJson(t.InputSchema)) j["input_schema"] = std::move(*schema);
  }
  j["risk"] = t.Risk;
  j["status"] = t.Status;
  j["source"] = source;
  j["short_name"] = short_name;
  j["grants"] = t.Grants;
  if (t.Skills && !t.Skills->empty()) j["skills"] = *t.Skills;
  base::PutOmitEmpty(j, "connects", connects);
  base::PutOmitEmpty(j, "mcp_server_id", t.MCPServerID);
  base::PutOmitEmpty(j, "remote_missing", t.RemoteMissing);
  base::PutOmitEmpty(j, "definition_changed_at", t.DefinitionChangedAt);
  return j;
}

void ConfigHandlers::ListTools(Request& req, Response& res) {
  auto tools = app.Store.Tools().List(req.Ctx, guard::WorkspaceOf(req));
  if (!tools) return WriteStoreError(res, app.Log, tools.error());
  const MCPSources sources = ToolSources(req);
  base::Json list = base::Json::array();
  for (const auto& t : *tools) {
    if (!Hidden(t.Name)) list.push_back(ToolToBody(t, sources));
  }
  WriteJSON(res, http::status::ok, list);
}

void ConfigHandlers::GetTool(Request& req, Response& res) {
  auto id = PathID(req, res, "id");
  if (!id) return;
  const int64_t ws = guard::WorkspaceOf(req);
  auto t = app.Store.Tools().GetByID(req.Ctx, ws, *id);
  if (!t) return WriteStoreError(res, app.Log, t.error());
  auto groups = app.Store.Groups().List(req.Ctx, ws);
  if (!groups) return WriteStoreError(res, app.Log, groups.error());
  base::Json body = ToolToBody(*t, ToolSources(req));
  body.erase("about");
  base::Json group_list = base::Json::array();
  for (const auto& g : *groups) group_list.push_back(base::Json{{"id", g.ID}, {"name", g.Name}});
  body["groups"] = std::move(group_list);
  if (t->Kind == "custom") {
    auto skills = SkillChoices(req.Ctx, ws);
    if (!skills) return WriteStoreError(res, app.Log, skills.error());
    if (!skills->empty()) body["skill_choices"] = std::move(*skills);
    if (!t->Guide.empty()) body["guide"] = t->Guide;
    return WriteJSON(res, http::status::ok, body);
  }
  auto schema = app.Tools->Lookup(t->Name);
  if (schema && !schema->Settings.empty()) {
    body["sections"] = SectionsWithCallback(schema->Settings, CallbackAddress(app));
    auto values = tool::Settings(schema->Settings, t->Config).Values;
    if (!values.empty()) body["settings"] = std::move(values);
  }
  WriteJSON(res, http::status::ok, body);
}

void ConfigHandlers::UpdateTool(Request& req, Response& res) {
  auto id = PathID(req, res, "id");
  if (!id) return;
  std::string status;
  std::optional<std::vector<int64_t>> grants;
  std::map<std::string, std::string> settings;
  base::Json body;
  if (!DecodeJSONValue(req, res, body)) return;
  if (!JsonFields().Text("status", status).IntList("grants", grants).TextMap("settings", settings).Assign(body)) {
    return WriteError(res, http::status::bad_request, "invalid_request", "malformed JSON body");
  }
  // A body that leaves grants out keeps them; null or [] opens the tool to
  // everyone in the workspace.
  bool grants_sent = false;
  for (const auto& [key, value] : body.items()) grants_sent = grants_sent || base::EqualFoldAscii(key, "grants");
  if (status != "active" && status != "disabled")
    return WriteFieldErrors(res, {{"status", "must be active or disabled"}});
  auto t = app.Store.Tools().GetByID(req.Ctx, guard::WorkspaceOf(req), *id);
  if (!t) return WriteStoreError(res, app.Log, t.error());
  t->Status = status;
  if (grants_sent) t->Grants = grants.value_or(std::vector<int64_t>{});
  if (t->Kind != "custom" && !settings.empty()) {
    auto schema = app.Tools->Lookup(t->Name);
    if (!schema || schema->Settings.empty()) return WriteFieldErrors(res, {{"settings", "this tool has no settings"}});
    auto config = DeclaredConfig(schema->Settings, settings);
    if (!config) return WriteFieldErrors(res, {{"settings", config.error().Message()}});
    if (schema->CheckSettings) {
      if (auto r = schema->CheckSettings(*config); !r)
        return WriteFieldErrors(res, {{"settings", r.error().Message()}});
    }
    t->Config = std::move(*config);
  }
  auto actor = guard::ActingOr(*app.Rights, req, res);
  if (!actor) return;
  if (auto r = app.Store.Tools().Update(req.Ctx, *t, *actor); !r) return WriteStoreError(res, app.Log, r.error());
  WriteJSON(res, http::status::ok, ToolToBody(*t, ToolSources(req)));
}

void ConfigHandlers::ListTemplates(Request&, Response& res) {
  base::Json list = base::Json::array();
  for (const auto& tmpl : app.Templates->All()) {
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

void ConfigHandlers::TemplateFields(Request& req, Response& res) {
  auto tmpl = app.Templates->Get(req.Param("name"));
  if (!tmpl) return WriteError(res, http::status::not_found, "not_found", "no such tool template");
  auto sections = tmpl->Fields(req.QueryValue("variant"));
  if (!sections) return WriteError(res, http::status::bad_request, "invalid_request", sections.error().Message());
  base::Json values = base::Json::object();
  for (const auto& s : *sections) {
    for (const auto& f : s.Fields) values[f.Key] = f.Default;
  }
  auto skills = SkillChoices(req.Ctx, guard::WorkspaceOf(req));
  if (!skills) return WriteStoreError(res, app.Log, skills.error());
  WriteJSON(res, http::status::ok,
            base::Json{{"sections", SectionsWithCallback(*sections, CallbackAddress(app))},
                       {"values", std::move(values)},
                       {"skills", std::move(*skills)}});
}

}  // namespace kuv::api::configapi
