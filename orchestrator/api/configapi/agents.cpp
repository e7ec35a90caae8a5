// The agents of a workspace, the Gateway among them, and the choice lists
// that every configuration form offers (models, tools, brains, skills).
#include <fmt/format.h>

#include "api/configapi/confighandlers.h"
#include "app/knowledge.h"
#include "app/vendors.h"
#include "base/json.h"
#include "model/config_records.h"
#include "provider/dialect.h"
#include "tool/registry.h"

namespace kuv::api::configapi {

using std::chrono::seconds;

// Strips a server's prefix from a tool name. The name is expected to start with the prefix, every
// character other than letters, digits, '-' and '_' turned into '_', followed by one more '_'.
// With prefix "my.app", "my_app_search" gives "search"; a name that departs from this pattern
// comes back whole.
std::string UnprefixedToolName(std::string_view prefix, std::string_view name) {
  // The length test also keeps the index `name[prefix.size()]` further down in range.
  if (prefix.empty() || name.size() <= prefix.size()) return std::string(name);
  for (size_t i = 0; i < prefix.size(); ++i) {
    const char p = prefix[i];
    // std::isalnum is undefined for negative values other than EOF, and a plain char may be
    // negative, hence the cast.
    const bool kept = std::isalnum(static_cast<unsigned char>(p)) || p == '-' || p == '_';
    if (name[i] != (kept ? p : '_')) return std::string(name);
  }
  if (name[prefix.size()] != '_') return std::string(name);
  return std::string(name.substr(prefix.size() + 1));
}

// Words a duration for the limits in error messages. Days and hours are used only when they divide
// it evenly: 604800 gives "7 days" and 3600 gives "1 hour", but 5400 gives "90 minutes".
std::string Spoken(base::Duration d) {
  using namespace std::chrono;
  const int64_t s = duration_cast<seconds>(d).count();
  std::string unit = "second";
  int64_t count = s;
  if (s >= 86400 && s % 86400 == 0) {
    unit = "day", count = s / 86400;
  } else if (s >= 3600 && s % 3600 == 0) {
    unit = "hour", count = s / 3600;
  } else if (s >= 60) {
    unit = "minute", count = s / 60;
  }
  return count == 1 ? "1 " + unit : fmt::format("{} {}s", count, unit);
}

// Lists the workspace's models whose type is in `types`. Models and vendors come from two separate
// reads joined by vendor id, and if either read fails the whole list fails.
base::Result<base::Json> ConfigHandlers::ModelChoices(const Request& req, const std::vector<std::string>& types) {
  const int64_t ws = guard::WorkspaceOf(req);
  auto models = d.AI.ModelList(req.Ctx, ws);
  if (!models) return base::Fail(base::Errorf("list models: {}", models.error()));
  auto vendors = d.AI.VendorList(req.Ctx, ws);
  if (!vendors) return base::Fail(base::Errorf("list vendors: {}", vendors.error()));
  std::map<int64_t, std::string> vendor_names;
  for (const auto& v : *vendors) vendor_names[v.ID] = v.Name;
  base::Json out = base::Json::array();
  for (const auto& m : *models) {
    if (std::find(types.begin(), types.end(), m.Type) == types.end()) continue;
    auto found = vendor_names.find(m.VendorID);
    // A vendor that is not in the list or has no name shows as the word "vendor", so the label
    // never starts with a bare slash.
    std::string vendor = found == vendor_names.end() || found->second.empty() ? "vendor" : found->second;
    out.push_back(base::Json{{"id", m.ID}, {"label", vendor + " / " + m.ModelKey}});
  }
  return out;
}

// A failed read is logged and gives an empty map, so the caller can still answer without the
// names. ModelChoices, by contrast, passes its error on.
std::map<int64_t, std::string> ConfigHandlers::ModelNames(const Request& req) {
  std::map<int64_t, std::string> names;
  auto models = d.AI.ModelList(req.Ctx, guard::WorkspaceOf(req));
  if (!models) {
    d.Log.Warn().Err(models.error()).Msg("load model names for agent response");
    return names;
  }
  for (const auto& m : *models) names[m.ID] = m.ModelKey;
  return names;
}

// Takes the library as an argument, so it can be used without a ConfigHandlers; SkillChoices is
// the member form.
base::Result<base::Json> SkillChoiceList(app::Knowledge& library, const base::Context& ctx, int64_t workspace_id) {
  auto all = library.SkillList(ctx, workspace_id);
  if (!all) return base::Fail(all.error());
  base::Json out = base::Json::array();
  for (const auto& s : *all) {
    // No skill is left out because of its status; the status is sent along with each one instead.
    out.push_back(base::Json{{"id", s.ID}, {"name", s.Title.empty() ? s.Name : s.Title}, {"status", s.Status}});
  }
  return out;
}

namespace {

// A failed read gives an empty map, not an error. Tools of connected servers are then still
// listed, labelled "Connected service" and under their full names, because ToolSourceOf finds no
// entry for them.
MCPSources AgentsSourcesOf(const base::Result<std::vector<model::MCPServer>>& all) {
  MCPSources sources;
  if (!all) return sources;
  for (const auto& s : *all) sources[s.ID] = {s.Name, s.ToolPrefix};
  return sources;
}

}  // namespace

// Each call reads the server list again, so fetch the map once before looping over tools, as
// ToolChoices does.
MCPSources SourcesOf(app::MCPConnections& mcp, const base::Context& ctx, int64_t workspace_id) {
  return AgentsSourcesOf(mcp.ServerList(ctx, workspace_id));
}

// Gives the source label and the short name, in that order. A server id decides first, so `Kind`
// matters only for tools without one.
std::pair<std::string, std::string> ToolSourceOf(const model::Tool& t, const MCPSources& sources) {
  if (t.MCPServerID) {
    auto found = sources.find(*t.MCPServerID);
    // An entry with an empty name gets the general label but still lends its prefix below; a
    // server missing from the map has no prefix to strip.
    std::string name = found == sources.end() || found->second.Name.empty() ? "Connected service" : found->second.Name;
    std::string prefix = found == sources.end() ? "" : found->second.Prefix;
    return {name, UnprefixedToolName(prefix, t.Name)};
  }
  return {t.Kind == "custom" ? "Custom" : "Built-in", t.Name};
}

// A name the registry doesn't know counts as visible.
bool HiddenIn(const tool::Registry& registry, std::string_view name) {
  auto schema = registry.Lookup(name);
  return schema && schema->Hidden;
}

base::Result<base::Json> ConfigHandlers::SkillChoices(const base::Context& ctx, int64_t workspace_id) {
  return SkillChoiceList(d.Library, ctx, workspace_id);
}

MCPSources ConfigHandlers::ToolSources(const Request& req) {
  return SourcesOf(d.MCP, req.Ctx, guard::WorkspaceOf(req));
}

std::pair<std::string, std::string> ConfigHandlers::SourceOf(const model::Tool& t, const MCPSources& sources) const {
  return ToolSourceOf(t, sources);
}

bool ConfigHandlers::Hidden(std::string_view name) const { return HiddenIn(d.Registry, name); }

FieldErrors ConfigHandlers::CheckFileRules(const Request& req, const std::vector<model::FileRule>& rules) {
  return d.AI.FileRulesProblems(req.Ctx, guard::WorkspaceOf(req), rules);
}

// The check answers with text, and empty text means no problem, so an empty map tells the caller
// that the model passed.
FieldErrors ConfigHandlers::CheckAudioModel(const Request& req, std::optional<int64_t> model_id) {
  FieldErrors out;
  if (auto problem = d.AI.AudioModelProblem(req.Ctx, guard::WorkspaceOf(req), model_id); !problem.empty()) {
    out["audio_model_id"] = problem;
  }
  return out;
}

// Null leaves `into` as it was, an array replaces it even when empty, and anything malformed
// returns false. The rules are collected aside and moved over only at the end, so a bad third item
// leaves no partial list behind.
bool ReadFileRules(const base::Json& v, std::optional<std::vector<model::FileRule>>& into) {
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  std::vector<model::FileRule> rules;
  for (const auto& item : v) {
    std::optional<std::vector<std::string>> types;
    model::FileRule rule;
    // The explicit null test turns down a null item even where Assign would take it.
    if (!JsonFields().TextList("types", types).Int("model_id", rule.ModelID).Assign(item) || item.is_null()) {
      return false;
    }
    rule.Types = types.value_or(std::vector<std::string>{});
    rules.push_back(std::move(rule));
  }
  into = std::move(rules);
  return true;
}

// An absent number becomes JSON null, so its key is present in the answer either way.
base::Json Nullable(const std::optional<int64_t>& v) { return v ? base::Json(*v) : base::Json(nullptr); }

namespace {

// An absent list and an empty one both come out as [], so a client never meets null here but can't
// tell the two apart.
template <typename T>
base::Json ListOf(const std::optional<std::vector<T>>& list) {
  base::Json arr = base::Json::array();
  if (list) {
    for (const auto& v : *list) arr.push_back(v);
  }
  return arr;
}

// Whole seconds, the unit in which AgentBody takes the same fields back; a fraction is cut off.
std::optional<int64_t> SecondsOf(const std::optional<base::Duration>& d) {
  if (!d) return std::nullopt;
  return std::chrono::duration_cast<seconds>(*d).count();
}

// Builds the agent answer that the list, single, form and save handlers share. Each key here is
// also accepted by AgentBody::Fields, so a key added here needs its counterpart there.
base::Json AgentToBody(const model::Agent& a) {
  base::Json j = base::Json::object();
  j["id"] = a.ID;
  j["key"] = a.Key;
  j["name"] = a.Name;
  j["instructions"] = a.Instructions;
  j["model_id"] = Nullable(a.ModelID);
  j["reasoning"] = a.Reasoning;
  // Unlike the lists, empty settings are left out of the answer altogether.
  if (!a.Settings.empty()) j["settings"] = a.Settings;
  j["status"] = a.Status;
  j["created_by"] = a.CreatedBy;
  j["created_by_name"] = a.CreatedByName;
  j["updated_by"] = a.UpdatedBy;
  j["updated_by_name"] = a.UpdatedByName;
  j["delegation_mode"] = a.DelegationMode;
  j["tools"] = ListOf(a.Tools);
  j["confirm_tools"] = ListOf(a.ConfirmTools);
  j["brains"] = ListOf(a.Brains);
  j["skills"] = ListOf(a.Skills);
  base::Json rules = base::Json::array();
  if (a.FileRules) {
    for (const auto& r : *a.FileRules) rules.push_back(model::ToJson(r));
  }
  j["file_rules"] = std::move(rules);
  j["audio_model_id"] = Nullable(a.AudioModelID);
  j["memory_brain_id"] = Nullable(a.MemoryBrainID);
  j["created_at"] = base::TimeJson(a.CreatedAt);
  j["updated_at"] = base::TimeJson(a.UpdatedAt);
  j["approval_ttl_seconds"] = Nullable(SecondsOf(a.ApprovalTTL));
  j["max_iterations"] = Nullable(a.MaxIterations);
  j["max_fleet_agents"] = Nullable(a.MaxFleetAgents);
  j["background_timeout_seconds"] = Nullable(SecondsOf(a.BackgroundTimeout));
  return j;
}

// The request body of create and update, used in a fixed order: Fields fills the members during
// decoding, Validate turns the numeric limits into checked ones, and Record builds the model from
// both. Record checks nothing itself, so the caller must stop first if Validate reported a
// problem.
struct AgentBody {
  std::string Key, Name, Instructions, Status, DelegationMode;
  std::optional<int64_t> ModelID, AudioModelID, MemoryBrainID;
  bool Reasoning = false;
  std::map<std::string, std::string> Settings;
  std::optional<std::vector<std::string>> Tools, ConfirmTools;
  std::optional<std::vector<int64_t>> Brains, Skills;
  // Kept as raw JSON and read by CreateAgent through ReadFileRules; it stays null when the field
  // isn't sent.
  base::Json FileRules;
  std::optional<int64_t> ApprovalTTL, MaxIterations, MaxFleetAgents, BackgroundTimeout;
  // A shared sink for the read-only keys of AgentToBody. A client may send an agent back as it
  // received it, and the id, authors and times in it have no effect.
  base::Json ignored;

  // The returned object writes into this body's members while decoding, so the body must outlive
  // it.
  JsonFields Fields() {
    return JsonFields()
        .Value("id", ignored)
        .Text("key", Key)
        .Text("name", Name)
        .Text("instructions", Instructions)
        .OptInt("model_id", ModelID)
        .Bool("reasoning", Reasoning)
        .TextMap("settings", Settings)
        .Text("status", Status)
        .Value("created_by", ignored)
        .Value("created_by_name", ignored)
        .Value("updated_by", ignored)
        .Value("updated_by_name", ignored)
        .Text("delegation_mode", DelegationMode)
        .TextList("tools", Tools)
        .TextList("confirm_tools", ConfirmTools)
        .IntList("brains", Brains)
        .IntList("skills", Skills)
        .Value("file_rules", FileRules)
        .OptInt("audio_model_id", AudioModelID)
        .OptInt("memory_brain_id", MemoryBrainID)
        .Value("created_at", ignored)
        .Value("updated_at", ignored)
        .OptInt("approval_ttl_seconds", ApprovalTTL)
        .OptInt("max_iterations", MaxIterations)
        .OptInt("max_fleet_agents", MaxFleetAgents)
        .OptInt("background_timeout_seconds", BackgroundTimeout);
  }

  // The checked limits; a value that failed its check comes back absent.
  struct Limits {
    std::optional<base::Duration> ApprovalTTL, BackgroundTimeout;
    std::optional<int64_t> MaxIterations, MaxFleetAgents;
  };
  // Adds to `problems` without clearing it and goes on after a failure, so one answer can report
  // several fields. A limit that wasn't sent is no problem and stays absent.
  Limits Validate(FieldErrors& problems) const {
    Limits out;
    if (Name.empty()) problems["name"] = "a name is required";
    // Both bounds are in seconds and inclusive. For the approval time, 60 passes, while 59 is
    // refused with "must be between 1 minute and 7 days".
    auto duration = [&](const char* key, const std::optional<int64_t>& v, int64_t lo, int64_t hi,
                        std::optional<base::Duration>& into) {
      if (!v) return;
      if (*v < lo || *v > hi) {
        problems[key] = fmt::format("must be between {} and {}", Spoken(seconds(lo)), Spoken(seconds(hi)));
        return;
      }
      into = seconds(*v);
    };
    auto count = [&](const char* key, const std::optional<int64_t>& v, int64_t lo, int64_t hi,
                     std::optional<int64_t>& into) {
      if (!v) return;
      if (*v < lo || *v > hi) {
        problems[key] = fmt::format("must be between {} and {}", lo, hi);
        return;
      }
      into = v;
    };
    duration("approval_ttl_seconds", ApprovalTTL, 60, 604800, out.ApprovalTTL);
    count("max_iterations", MaxIterations, 1, 1000, out.MaxIterations);
    count("max_fleet_agents", MaxFleetAgents, 2, 1000, out.MaxFleetAgents);
    duration("background_timeout_seconds", BackgroundTimeout, 30, 3600, out.BackgroundTimeout);
    if (ConfirmTools) {
      // A body without `tools` counts as one with an empty list, so any name in `confirm_tools` is
      // then refused.
      const auto& tools = Tools.value_or(std::vector<std::string>{});
      for (const auto& name : *ConfirmTools) {
        if (std::find(tools.begin(), tools.end(), name) == tools.end()) {
          problems["confirm_tools"] = "must be tools this agent can use";
          // One message covers the whole field, so the first unlisted name settles it.
          break;
        }
      }
    }
    return out;
  }

  // The record as sent, the list fields as the body has them.
  model::Agent Record(int64_t ws, const Limits& limits) const {
    // `ID`, `FileRules`, `AudioModelID` and `Compacting` are not set here. CreateAgent adds the
    // rules and the audio model from the body, while UpdateAgent takes the id from the path and
    // the other three from the stored agent.
    model::Agent a;
    a.WorkspaceID = ws;
    a.Key = Key;
    a.Name = Name;
    a.Instructions = Instructions;
    a.ModelID = ModelID;
    a.Reasoning = Reasoning;
    a.Settings = Settings;
    a.ApprovalTTL = limits.ApprovalTTL;
    a.BackgroundTimeout = limits.BackgroundTimeout;
    a.MaxIterations = limits.MaxIterations;
    a.MaxFleetAgents = limits.MaxFleetAgents;
    // Unknown or missing text falls back instead of failing: anything but "disabled" becomes
    // "active", and a delegation mode outside the three named below becomes "auto". An update
    // therefore has to send "disabled" again to keep that status in the record.
    a.Status = Status == "disabled" ? "disabled" : "active";
    a.DelegationMode = DelegationMode == "inline" || DelegationMode == "background" || DelegationMode == "fleet"
                           ? DelegationMode
                           : "auto";
    a.Tools = Tools;
    a.ConfirmTools = ConfirmTools;
    a.Brains = Brains;
    a.Skills = Skills;
    a.MemoryBrainID = MemoryBrainID;
    return a;
  }
};

// The reasoning-effort setting alone: what the agent and runbook forms offer.
base::Json SettingsList() { return base::Json::array({model::ToJson(provider::ReasoningEffortSetting())}); }

}  // namespace

void ConfigHandlers::ListAgents(Request& req, Response& res) {
  auto agents = d.Agents.AgentList(req.Ctx, guard::WorkspaceOf(req));
  if (!agents) return WriteStoreError(res, d.Log, agents.error());
  base::Json list = base::Json::array();
  for (const auto& a : *agents) list.push_back(AgentToBody(a));
  WriteJSON(res, http::status::ok, list);
}

void ConfigHandlers::GetAgent(Request& req, Response& res) {
  auto id = PathID(req, res, "id");
  // Returning bare relies on PathID having already written the error answer.
  if (!id) return;
  auto agent = d.Agents.AgentByID(req.Ctx, guard::WorkspaceOf(req), *id);
  if (!agent) return WriteStoreError(res, d.Log, agent.error());
  WriteJSON(res, http::status::ok, AgentToBody(*agent));
}

// Serves both "/agents/form" and "/agents/{id}/form"; without an id in the path, `agent` stays
// null. The body is written only after every lookup has succeeded, so a late failure can still
// answer with its own error.
void ConfigHandlers::AgentForm(Request& req, Response& res) {
  const int64_t ws = guard::WorkspaceOf(req);
  base::Json body = base::Json::object();
  body["agent"] = nullptr;
  if (req.Params.contains("id")) {
    auto id = PathID(req, res, "id");
    if (!id) return;
    auto agent = d.Agents.AgentByID(req.Ctx, ws, *id);
    if (!agent) return WriteStoreError(res, d.Log, agent.error());
    body["agent"] = AgentToBody(*agent);
  }
  auto models = ModelChoices(req, {"chat"});
  if (!models) return WriteStoreError(res, d.Log, models.error());
  body["models"] = std::move(*models);
  auto tools = ToolChoices(req, ws);
  if (!tools) return WriteStoreError(res, d.Log, tools.error());
  body["tools"] = std::move(*tools);
  if (auto r = KnowledgeChoices(req, ws, body); !r) return WriteStoreError(res, d.Log, r.error());
  WriteJSON(res, http::status::ok, body);
}

// `more`, where given, receives the tool, its schema and the prepared choice, and can add keys
// before the choice joins the list. Hidden tools are skipped earlier, so it never sees one.
base::Result<base::Json> ConfigHandlers::ToolChoices(
    const Request& req, int64_t ws,
    const std::function<void(const model::Tool&, const std::optional<tool::Schema>&, base::Json&)>& more) {
  auto tools = d.Tools.ToolList(req.Ctx, ws);
  if (!tools) return base::Fail(tools.error());
  const MCPSources sources = ToolSources(req);
  base::Json tool_list = base::Json::array();
  for (const auto& t : *tools) {
    auto schema = d.Registry.Lookup(t.Name);
    if (schema && schema->Hidden) continue;
    auto [source, short_name] = SourceOf(t, sources);
    // A tool that the registry has no schema for is still offered, with `approval_locked` false.
    base::Json choice{{"id", t.ID},
                      {"name", t.Name},
                      {"friendly_name", t.FriendlyName},
                      {"approval_locked", schema && schema->RequiresApproval},
                      {"source", source},
                      {"short_name", short_name}};
    if (more) more(t, schema, choice);
    tool_list.push_back(std::move(choice));
  }
  return tool_list;
}

// Sets `brains`, `skills` and `settings` in `body`. If the skills can't be read, `brains` is
// already set, so the caller must drop the body on failure, as AgentForm does.
base::Result<void> ConfigHandlers::KnowledgeChoices(const Request& req, int64_t ws, base::Json& body) {
  auto brains = d.Library.BrainList(req.Ctx, ws);
  if (!brains) return base::Fail(brains.error());
  base::Json brain_list = base::Json::array();
  for (const auto& b : *brains) brain_list.push_back(base::Json{{"id", b.ID}, {"name", b.Name}, {"locked", b.Locked}});
  body["brains"] = std::move(brain_list);
  auto skills = SkillChoices(req.Ctx, ws);
  if (!skills) return base::Fail(skills.error());
  body["skills"] = std::move(*skills);
  body["settings"] = SettingsList();
  return {};
}

// Problems from all the checks are gathered before anything is saved, so the client gets them in
// one answer and a refused agent is never stored.
void ConfigHandlers::CreateAgent(Request& req, Response& res) {
  AgentBody body;
  auto fields = body.Fields();
  if (!DecodeJSON(req, res, fields)) return;
  std::optional<std::vector<model::FileRule>> rules;
  // A wrongly shaped rule list ends the request like broken JSON, while a well-shaped list that
  // fails CheckFileRules becomes a field error below.
  if (!ReadFileRules(body.FileRules, rules)) {
    return WriteError(res, http::status::bad_request, "invalid_request", "malformed JSON body");
  }
  FieldErrors problems;
  auto limits = body.Validate(problems);
  for (auto& [k, v] : CheckFileRules(req, rules.value_or(std::vector<model::FileRule>{}))) problems[k] = v;
  for (auto& [k, v] : CheckAudioModel(req, body.AudioModelID)) problems[k] = v;
  if (auto p = d.Library.MemoryBrainProblem(req.Ctx, guard::WorkspaceOf(req), body.MemoryBrainID); !p.empty()) {
    problems["memory_brain_id"] = p;
  }
  if (!problems.empty()) return WriteFieldErrors(res, problems);
  model::Agent agent = body.Record(guard::WorkspaceOf(req), limits);
  // Stays absent when the body had no rules; the empty list above stood in for the check alone.
  agent.FileRules = rules;
  agent.AudioModelID = body.AudioModelID;
  auto actor = guard::ActingOr(d.Rights, req, res);
  if (!actor) return;
  if (auto r = d.Agents.AddAgent(req.Ctx, agent, *actor); !r) {
    return WriteSaveError(res, d.Log, r.error(), "key", "another agent already uses this key");
  }
  // Read back because the answer carries values the body doesn't supply, such as the authors'
  // names and the times. Nothing in this function sets `agent.ID`, so this relies on AddAgent
  // having filled it in.
  auto stored = d.Agents.AgentByID(req.Ctx, agent.WorkspaceID, agent.ID);
  if (!stored) return WriteStoreError(res, d.Log, stored.error());
  WriteJSON(res, http::status::created, AgentToBody(*stored));
}

// Builds a full record from the body instead of merging single fields: apart from the key and the
// three values carried over below, a field left out is not filled in from the stored agent.
void ConfigHandlers::UpdateAgent(Request& req, Response& res) {
  auto id = PathID(req, res, "id");
  if (!id) return;
  AgentBody body;
  if (!DecodeJSON(req, res, body.Fields())) return;
  FieldErrors problems;
  auto limits = body.Validate(problems);
  if (auto p = d.Library.MemoryBrainProblem(req.Ctx, guard::WorkspaceOf(req), body.MemoryBrainID); !p.empty()) {
    problems["memory_brain_id"] = p;
  }
  if (!problems.empty()) return WriteFieldErrors(res, problems);
  // Reading within the caller's workspace first makes an unknown id fail before any write, and
  // supplies the values kept below.
  auto stored = d.Agents.AgentByID(req.Ctx, guard::WorkspaceOf(req), *id);
  if (!stored) return WriteStoreError(res, d.Log, stored.error());
  model::Agent agent = body.Record(guard::WorkspaceOf(req), limits);
  agent.ID = *id;
  // An empty key means "unchanged", whereas an empty name has already been refused by Validate.
  if (agent.Key.empty()) agent.Key = stored->Key;
  // These three keep their stored values, since Record leaves them blank and ChangeAgent would
  // otherwise receive them that way. `file_rules` and `audio_model_id` in the body are decoded but
  // have no effect on this route.
  agent.FileRules = stored->FileRules;
  agent.AudioModelID = stored->AudioModelID;
  agent.Compacting = stored->Compacting;
  auto actor = guard::ActingOr(d.Rights, req, res);
  if (!actor) return;
  if (auto r = d.Agents.ChangeAgent(req.Ctx, agent, *actor); !r) {
    return WriteSaveError(res, d.Log, r.error(), "key", "another agent already uses this key");
  }
  // `stored` holds the state before the change, so the answer needs a fresh read.
  auto saved = d.Agents.AgentByID(req.Ctx, agent.WorkspaceID, agent.ID);
  if (!saved) return WriteStoreError(res, d.Log, saved.error());
  WriteJSON(res, http::status::ok, AgentToBody(*saved));
}

void ConfigHandlers::DeleteAgent(Request& req, Response& res) {
  auto id = PathID(req, res, "id");
  if (!id) return;
  if (auto r = d.Agents.RemoveAgent(req.Ctx, guard::WorkspaceOf(req), *id); !r) {
    return WriteStoreError(res, d.Log, r.error());
  }
  // A 204 answer carries no body, hence the empty text.
  res.Write(http::status::no_content, "");
}

}  // namespace kuv::api::configapi
