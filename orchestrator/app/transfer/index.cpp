/*
 * Builds a name-based picture of one workspace and answers from it what can be transferred and
 * what each item depends on. Index reads the store once into maps that link database ids to names;
 * the need-collecting functions, the agent export and the catalogue then resolve ids through those
 * maps, so nothing they produce carries a raw id. Within Index, vendors must be loaded before
 * models, because a model's name is built from its vendor's. Store errors end the work and are
 * passed up, whereas an id that the index does not know is never an error. The ToJson overloads
 * turn the results into JSON.
 */
#include <fmt/format.h>

#include <algorithm>

#include "app/customtools.h"
#include "app/transfer/transfer.h"
#include "base/text.h"
#include "store/identity.h"
#include "store/store.h"
#include "tool/template.h"

namespace kuv::app::transfer {

using base::Json;

// Catalogue and its ToJson both walk this list, so a kind missing here gets neither an entry nor a
// JSON key.
const std::vector<std::string_view>& Kinds() {
  static const std::vector<std::string_view> kinds{kVendor, kModel, kMCP,     kAgent, kBrain,
                                                   kSkill,  kTool,  kRunbook, kApp};
  return kinds;
}

namespace {

// The catalogue's and the selection's key of each kind.
std::string_view ListKey(std::string_view kind) {
  // Any kind not matched above the last line is treated as an app, so a new kind needs its own
  // line both here and in TransferSelection::Of.
  if (kind == kVendor) return "vendors";
  if (kind == kModel) return "models";
  if (kind == kMCP) return "mcp_servers";
  if (kind == kAgent) return "agents";
  if (kind == kBrain) return "brains";
  if (kind == kSkill) return "skills";
  if (kind == kTool) return "tools";
  if (kind == kRunbook) return "runbooks";
  return "apps";
}

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Adds each need once, at its first place.
void AddNeed(std::vector<TransferRef>& out, std::string_view kind, const std::string& name) {
  // Lookups in the index answer an unknown id with an empty name, and this check keeps such names
  // out of the needs.
  if (name.empty()) return;
  TransferRef ref{std::string(kind), name};
  if (std::ranges::find(out, ref) == out.end()) out.push_back(std::move(ref));
}

// Adds the model and then its vendor. An unset id, or one that Index left out, adds nothing at
// all.
void AddModelNeed(std::vector<TransferRef>& out, const WorkspaceIndex& ix, std::optional<int64_t> id) {
  if (!id) return;
  auto it = ix.ModelByID.find(*id);
  if (it == ix.ModelByID.end()) return;
  AddNeed(out, kModel, it->second);
  AddNeed(out, kVendor, ix.VendorOfModel(*id));
}

// True only if both creation and last edit carry user id 0 and the name Gateway, so one edit by a
// user makes it false.
bool MadeBySystem(const model::Authored& a, const model::Edited& e) {
  return a.CreatedBy == 0 && e.UpdatedBy == 0 && a.CreatedByName == "Gateway" && e.UpdatedByName == "Gateway";
}

}  // namespace

const std::vector<std::string>& TransferSelection::Of(std::string_view kind) const {
  // The cast is sound because the non-const overload only picks a member and changes nothing; it
  // keeps the kind-to-list mapping in one place.
  return const_cast<TransferSelection*>(this)->Of(kind);
}

std::vector<std::string>& TransferSelection::Of(std::string_view kind) {
  if (kind == kVendor) return Vendors;
  if (kind == kModel) return Models;
  if (kind == kMCP) return MCPServers;
  if (kind == kAgent) return Agents;
  if (kind == kBrain) return Brains;
  if (kind == kSkill) return Skills;
  if (kind == kTool) return Tools;
  if (kind == kRunbook) return Runbooks;
  return Apps;
}

Json ToJson(const TransferCatalogue& c) {
  Json j = Json::object();
  for (std::string_view kind : Kinds()) {
    const std::string key(ListKey(kind));
    auto it = c.Kinds.find(kind);
    // A kind that was not asked for becomes null, while one that was asked for but has no items
    // becomes an empty array, so a reader can tell the two apart.
    if (it == c.Kinds.end() || !it->second) {
      j[key] = nullptr;
      continue;
    }
    Json list = Json::array();
    for (const TransferItem& item : *it->second) {
      Json ij = Json::object();
      ij["name"] = item.Name;
      ij["label"] = item.Label;
      Json needs = Json::array();
      for (const TransferRef& r : item.Needs) needs.push_back(Json{{"kind", r.Kind}, {"name", r.Name}});
      ij["needs"] = std::move(needs);
      // Secrets and cannot are written only when they say something; a missing key means false or
      // empty.
      if (item.Secrets) ij["secrets"] = true;
      if (!item.Cannot.empty()) ij["cannot"] = item.Cannot;
      list.push_back(std::move(ij));
    }
    j[key] = std::move(list);
  }
  return j;
}

Json ToJson(const TransferPreview& p) {
  Json items = Json::array();
  for (const TransferPreviewItem& i : p.Items) {
    Json ij = Json::object();
    ij["kind"] = i.Kind;
    ij["name"] = i.Name;
    ij["label"] = i.Label;
    ij["status"] = i.Status;
    // Reason and notes are left out when empty, so a reader must not expect the keys to be
    // present.
    if (!i.Reason.empty()) ij["reason"] = i.Reason;
    if (!i.Notes.empty()) ij["notes"] = i.Notes;
    items.push_back(std::move(ij));
  }
  return Json{{"secrets", p.Secrets}, {"items", std::move(items)}};
}

Json ToJson(const TransferResult& r) {
  Json j = Json::object();
  j["kind"] = r.Kind;
  j["name"] = r.Name;
  j["label"] = r.Label;
  j["status"] = r.Status;
  if (!r.Reason.empty()) j["reason"] = r.Reason;
  return j;
}

std::string WorkspaceIndex::ModelName(std::optional<int64_t> id) const {
  if (!id) return "";
  auto it = ModelByID.find(*id);
  return it == ModelByID.end() ? "" : it->second;
}

// Goes from id to model name, from there to the model record, and from its VendorID to the
// vendor's name. A gap at any step gives an empty string, which AddNeed then drops.
std::string WorkspaceIndex::VendorOfModel(int64_t model_id) const {
  auto name = ModelByID.find(model_id);
  if (name == ModelByID.end()) return "";
  auto m = Models.find(name->second);
  if (m == Models.end()) return "";
  auto v = VendorByID.find(m->second.VendorID);
  return v == VendorByID.end() ? "" : v->second;
}

std::string AgentLabel(const model::Agent& a) {
  // The default agent is labelled Gateway even if it has a name of its own. For others a name of
  // only spaces counts as missing and the key is used instead.
  if (a.Key == "default") return "Gateway";
  if (!Blank(a.Name)) return a.Name;
  if (!Blank(a.Key)) return a.Key;
  return "";
}

// Lists what one tool, given by name, relies on. An MCP tool needs its server; a custom tool needs
// itself and then its skills; other kinds and unknown names need nothing. Repeats are not removed
// here, since AgentNeeds and RunbookNeeds pass each result through AddNeed.
std::vector<TransferRef> ToolNeeds(std::string_view tool, const WorkspaceIndex& ix) {
  std::vector<TransferRef> out;
  auto it = ix.Tools.find(std::string(tool));
  if (it == ix.Tools.end()) return out;
  const model::Tool& t = it->second;
  if (t.Kind == "mcp") {
    if (t.MCPServerID) {
      if (auto s = ix.MCPByID.find(*t.MCPServerID); s != ix.MCPByID.end())
        out.push_back({std::string(kMCP), s->second});
    }
  } else if (t.Kind == "custom") {
    out.push_back({std::string(kTool), t.Name});
    auto custom = ix.CustomByName.find(t.Name);
    // Prefers the fully loaded record for the skill list and falls back to the tool's own entry if
    // there is none.
    const model::Tool& full = custom == ix.CustomByName.end() ? t : custom->second;
    for (int64_t id : full.Skills.value_or(std::vector<int64_t>{})) {
      if (auto s = ix.SkillByID.find(id); s != ix.SkillByID.end()) out.push_back({std::string(kSkill), s->second});
    }
  }
  return out;
}

// Collects needs in a fixed order: models with their vendors, tools, brains, skills. If an agent
// uses model 7 both as its main and its audio model, and 7 is acme/m1, the result holds acme/m1
// and acme once each.
std::vector<TransferRef> AgentNeeds(const model::Agent& a, const WorkspaceIndex& ix) {
  std::vector<TransferRef> out;
  AddModelNeed(out, ix, a.ModelID);
  AddModelNeed(out, ix, a.AudioModelID);
  AddModelNeed(out, ix, a.Compacting.ModelID);
  for (const model::FileRule& r : a.FileRules.value_or(std::vector<model::FileRule>{})) {
    AddModelNeed(out, ix, r.ModelID);
  }
  for (const std::string& t : a.Tools.value_or(std::vector<std::string>{})) {
    for (const TransferRef& r : ToolNeeds(t, ix)) AddNeed(out, r.Kind, r.Name);
  }
  for (int64_t id : a.Brains.value_or(std::vector<int64_t>{})) {
    if (auto b = ix.BrainByID.find(id); b != ix.BrainByID.end()) AddNeed(out, kBrain, b->second);
  }
  // The memory brain may also be in the brains list; AddNeed then keeps only the first mention.
  if (a.MemoryBrainID) {
    if (auto b = ix.BrainByID.find(*a.MemoryBrainID); b != ix.BrainByID.end()) AddNeed(out, kBrain, b->second);
  }
  for (int64_t id : a.Skills.value_or(std::vector<int64_t>{})) {
    if (auto s = ix.SkillByID.find(id); s != ix.SkillByID.end()) AddNeed(out, kSkill, s->second);
  }
  return out;
}

// Gathers the runbook's own model and brains first, then the tools and skills of each step, so a
// skill shared by several steps appears once, where it was first met.
std::vector<TransferRef> RunbookNeeds(const model::Runbook& rb, const WorkspaceIndex& ix) {
  std::vector<TransferRef> out;
  AddModelNeed(out, ix, rb.ModelID);
  for (int64_t id : rb.Brains) {
    if (auto b = ix.BrainByID.find(id); b != ix.BrainByID.end()) AddNeed(out, kBrain, b->second);
  }
  for (const model::RunbookStep& step : rb.Steps) {
    for (const model::RunbookStepTool& t : step.Tools) {
      for (const TransferRef& r : ToolNeeds(t.Name, ix)) AddNeed(out, r.Kind, r.Name);
    }
    for (int64_t id : step.Skills) {
      if (auto s = ix.SkillByID.find(id); s != ix.SkillByID.end()) AddNeed(out, kSkill, s->second);
    }
  }
  return out;
}

void CatalogueOrder(std::vector<std::string>& keys) {
  // Sorts by key, then moves default to the front; the second sort must be stable to keep the rest
  // in order. For example, zeta, default, alpha becomes alpha, default, zeta and then default,
  // alpha, zeta.
  std::ranges::sort(keys);
  std::ranges::stable_sort(keys,
                           [](const std::string& a, const std::string& b) { return a == "default" && b != "default"; });
}

// Copies an agent into its portable form, with ids replaced by the names that the index gives
// them.
BundleAgent ExportAgent(const model::Agent& a, const WorkspaceIndex& ix) {
  BundleAgent out;
  out.Key = a.Key;
  out.Name = a.Name;
  out.Instructions = a.Instructions;
  out.Model = ix.ModelName(a.ModelID);
  out.Reasoning = a.Reasoning;
  out.Settings = a.Settings;
  out.Status = a.Status;
  out.DelegationMode = a.DelegationMode;
  // The cast drops any part of a second, so 1500 ms is exported as 1. An unset duration leaves the
  // field as it was constructed.
  if (a.ApprovalTTL) out.ApprovalTTLSeconds = std::chrono::duration_cast<std::chrono::seconds>(*a.ApprovalTTL).count();
  out.MaxIterations = a.MaxIterations;
  out.MaxFleetAgents = a.MaxFleetAgents;
  if (a.BackgroundTimeout) {
    out.BackgroundTimeoutSeconds = std::chrono::duration_cast<std::chrono::seconds>(*a.BackgroundTimeout).count();
  }
  out.Tools = a.Tools.value_or(std::vector<std::string>{});
  out.ConfirmTools = a.ConfirmTools.value_or(std::vector<std::string>{});
  // An id without a name yields an empty string, so the exported brain and skill lists keep the
  // length and order of the agent's own.
  auto name_of = [](const std::map<int64_t, std::string>& by_id, int64_t id) {
    auto it = by_id.find(id);
    return it == by_id.end() ? std::string() : it->second;
  };
  for (int64_t id : a.Brains.value_or(std::vector<int64_t>{})) out.Brains.push_back(name_of(ix.BrainByID, id));
  if (a.MemoryBrainID) out.MemoryBrain = name_of(ix.BrainByID, *a.MemoryBrainID);
  for (int64_t id : a.Skills.value_or(std::vector<int64_t>{})) out.Skills.push_back(name_of(ix.SkillByID, id));
  for (const model::FileRule& r : a.FileRules.value_or(std::vector<model::FileRule>{})) {
    out.FileRules.push_back({r.Types, ix.ModelName(r.ModelID)});
  }
  out.AudioModel = ix.ModelName(a.AudioModelID);
  out.Compacting.OfferPercent = a.Compacting.OfferPercent;
  out.Compacting.AutoPercent = a.Compacting.AutoPercent;
  out.Compacting.Model = ix.ModelName(a.Compacting.ModelID);
  return out;
}

base::Result<bool> Transfers::ActiveMember(const base::Context& ctx, int64_t workspace_id, int64_t user_id) {
  auto member = d_.Store.Workspaces().IsMember(ctx, workspace_id, user_id);
  // Passes on both a store error and a plain false, so the workspace is looked up only for
  // members.
  if (!member || !*member) return member;
  auto ws = d_.Store.Workspaces().GetByID(ctx, workspace_id);
  if (!ws) return base::Fail(ws.error());
  // Membership alone is not enough: the result is true only if the workspace status is active.
  return ws->Status == "active";
}

base::Result<WorkspaceIndex> Transfers::Index(const base::Context& ctx, int64_t ws) {
  WorkspaceIndex ix;
  store::Store& st = d_.Store;

  auto vendors = st.Vendors().List(ctx, ws);
  if (!vendors) return base::Fail(vendors.error());
  std::ranges::sort(*vendors, {}, &model::AIVendor::ID);
  for (const model::AIVendor& v : *vendors) {
    // Vendors with a nonzero NodeID stay out of VendorByID as well, which makes the model loop
    // below skip their models too.
    if (v.NodeID != 0) continue;
    if (ix.Vendors.contains(v.Name)) ix.VendorTwice.insert(v.Name);
    ix.VendorByID[v.ID] = v.Name;
    ix.Vendors[v.Name] = v;
  }
  // Names used twice are erased only after the loop. Erasing inside it would let a third vendor of
  // the same name look new and slip back in.
  for (const std::string& n : ix.VendorTwice) ix.Vendors.erase(n);

  auto models = st.AIModels().List(ctx, ws);
  if (!models) return base::Fail(models.error());
  std::ranges::sort(*models, {}, &model::AIModel::ID);
  for (const model::AIModel& m : *models) {
    auto v = ix.VendorByID.find(m.VendorID);
    // A model is indexed only if its vendor is known and has a unique name, since vendor/key must
    // point to a single vendor.
    if (v == ix.VendorByID.end() || ix.VendorTwice.contains(v->second)) continue;
    const std::string name = fmt::format("{}/{}", v->second, m.ModelKey);
    ix.Models[name] = m;
    ix.ModelByID[m.ID] = name;
  }

  auto servers = st.MCPServers().List(ctx, ws);
  if (!servers) return base::Fail(servers.error());
  for (const model::MCPServer& s : *servers) {
    ix.MCP[s.Name] = s;
    ix.MCPByID[s.ID] = s.Name;
  }

  auto agents = st.Agents().List(ctx, ws);
  if (!agents) return base::Fail(agents.error());
  for (const model::Agent& listed : *agents) {
    auto a = st.Agents().GetByID(ctx, ws, listed.ID);
    if (!a) return base::Fail(a.error());
    // Marks a default agent that has no model and was never touched by a user. This must run
    // before the move below empties the record.
    if (a->Key == "default" && !a->ModelID && MadeBySystem(*a, *a)) ix.Blank.insert("agent:default");
    ix.Agents[a->Key] = std::move(*a);
  }

  auto brains = st.Brains().Brains(ctx, ws);
  if (!brains) return base::Fail(brains.error());
  for (const model::Brain& b : *brains) {
    // A brain counts as blank only if the system made it and it has no categories; the categories
    // are queried just for such brains.
    if (MadeBySystem(b, b)) {
      auto categories = st.Brains().Categories(ctx, ws, b.ID);
      if (!categories) return base::Fail(categories.error());
      if (categories->empty()) ix.Blank.insert(fmt::format("brain:{}", b.Name));
    }
    ix.Brains[b.Name] = b;
    ix.BrainByID[b.ID] = b.Name;
  }

  auto skills = st.Skills().Skills(ctx, ws);
  if (!skills) return base::Fail(skills.error());
  for (const model::Skill& s : *skills) {
    ix.Skills[s.Name] = s;
    ix.SkillByID[s.ID] = s.Name;
  }

  auto tools = st.Tools().List(ctx, ws);
  if (!tools) return base::Fail(tools.error());
  std::ranges::sort(*tools, {}, &model::Tool::Name);
  for (const model::Tool& t : *tools) {
    ix.ToolByID[t.ID] = t.Name;
    if (t.Kind != "custom") {
      ix.Tools[t.Name] = t;
      continue;
    }
    // Custom tools are loaded again by id, and the full record replaces the listed one in both
    // maps.
    auto full = st.Tools().GetByID(ctx, ws, t.ID);
    if (!full) return base::Fail(full.error());
    // Copy first, move second: after the next line the loaded record is no longer usable.
    ix.Tools[t.Name] = *full;
    ix.CustomByName[t.Name] = std::move(*full);
  }

  auto runbooks = st.Runbooks().List(ctx, ws);
  if (!runbooks) return base::Fail(runbooks.error());
  // With equal names the higher id comes later and overwrites the earlier one: of runbooks 4 and 9
  // with one name, 9 stays.
  std::ranges::sort(*runbooks, [](const model::Runbook& a, const model::Runbook& b) {
    return std::tie(a.Name, a.ID) < std::tie(b.Name, b.ID);
  });
  for (const model::Runbook& rb : *runbooks) ix.Runbooks[rb.Name] = rb;

  auto apps = st.Artifacts().InWorkspace(ctx, ws);
  if (!apps) return base::Fail(apps.error());
  // Here ids run downwards, so the lowest id is written last and wins: of apps 8 and 3 sharing a
  // name, 3 stays. Unlike a repeated vendor, the app remains indexed and its name is also noted in
  // AppTwice.
  std::ranges::sort(*apps, [](const model::Artifact& a, const model::Artifact& b) { return a.ID > b.ID; });
  for (const model::Artifact& app : *apps) {
    // An app goes by its origin, or by its UID when the origin is blank.
    const std::string name = !Blank(app.Origin) ? app.Origin : app.UID;
    if (ix.Apps.contains(name)) ix.AppTwice.insert(name);
    ix.Apps[name] = app;
  }
  return ix;
}

// Lists the requested kinds only, but always builds the whole index, because the needs of one kind
// refer to names of others.
base::Result<TransferCatalogue> Transfers::Catalogue(const base::Context& ctx, int64_t ws,
                                                     const std::set<std::string, std::less<>>& kinds) {
  auto index = Index(ctx, ws);
  if (!index) return base::Fail(index.error());
  const WorkspaceIndex& ix = *index;
  TransferCatalogue c;
  // Every kind starts without a value, which ToJson writes as null. The emplace in each branch
  // below gives a requested kind an empty list even if nothing follows.
  for (std::string_view kind : Kinds()) c.Kinds[std::string(kind)] = std::nullopt;
  auto wanted = [&](std::string_view kind) { return kinds.contains(kind); };

  if (wanted(kVendor)) {
    auto& list = c.Kinds[std::string(kVendor)].emplace();
    for (const auto& [name, v] : ix.Vendors) list.push_back({name, name, {}, v.HasCredentials(), ""});
  }
  if (wanted(kModel)) {
    auto& list = c.Kinds[std::string(kModel)].emplace();
    for (const auto& [name, m] : ix.Models) {
      // The lookup cannot throw, because Index adds a model only after finding its vendor in this
      // same map.
      const std::string vendor = ix.VendorByID.at(m.VendorID);
      list.push_back({name, fmt::format("{} / {}", vendor, m.ModelKey), {{std::string(kVendor), vendor}}, false, ""});
    }
  }
  if (wanted(kMCP)) {
    auto& list = c.Kinds[std::string(kMCP)].emplace();
    for (const auto& [name, s] : ix.MCP) {
      list.push_back({name, name, {}, s.HasAPIKey() || !s.OAuthClientSecret.empty(), ""});
    }
  }
  if (wanted(kAgent)) {
    auto& list = c.Kinds[std::string(kAgent)].emplace();
    std::vector<std::string> keys;
    for (const auto& [key, a] : ix.Agents) keys.push_back(key);
    // The map is already sorted by key, but the default agent still has to be moved to the front.
    CatalogueOrder(keys);
    for (const std::string& key : keys) {
      const model::Agent& a = ix.Agents.at(key);
      list.push_back({key, AgentLabel(a), AgentNeeds(a, ix), false, ""});
    }
  }
  if (wanted(kBrain)) {
    auto& list = c.Kinds[std::string(kBrain)].emplace();
    for (const auto& [name, b] : ix.Brains) list.push_back({name, name, {}, false, ""});
  }
  if (wanted(kSkill)) {
    auto& list = c.Kinds[std::string(kSkill)].emplace();
    for (const auto& [name, s] : ix.Skills) {
      // A skill whose ActiveVersionID is 0 is not offered.
      if (s.ActiveVersionID == 0) continue;
      list.push_back({name, Blank(s.Title) ? name : s.Title, {}, false, ""});
    }
  }
  if (wanted(kTool)) {
    auto& list = c.Kinds[std::string(kTool)].emplace();
    for (const auto& [name, t] : ix.CustomByName) {
      // Unlike ToolNeeds, the tool does not name itself here; its needs are just the skills that
      // the index can resolve.
      TransferItem item{name, Blank(t.FriendlyName) ? name : t.FriendlyName, {}, false, ""};
      for (int64_t id : t.Skills.value_or(std::vector<int64_t>{})) {
        if (auto s = ix.SkillByID.find(id); s != ix.SkillByID.end())
          item.Needs.push_back({std::string(kSkill), s->second});
      }
      if (auto tmpl = d_.Templates.Get(t.Template)) {
        auto edit = d_.Custom.ForEdit(t);
        const std::string variant = edit ? edit->Variant : "";
        // One non-empty secret path for the tool's variant is enough to set the flag. If the
        // template is not found, the flag stays false.
        for (const std::string& p : tmpl->SecretPaths(variant)) item.Secrets = item.Secrets || !p.empty();
      }
      list.push_back(std::move(item));
    }
  }
  if (wanted(kRunbook)) {
    auto& list = c.Kinds[std::string(kRunbook)].emplace();
    for (const auto& [name, listed] : ix.Runbooks) {
      // The index holds runbooks as the listing returned them, so each is fetched by id before its
      // needs are read. One failed fetch fails the whole catalogue.
      auto rb = d_.Store.Runbooks().GetByID(ctx, ws, listed.ID);
      if (!rb) return base::Fail(rb.error());
      list.push_back({name, name, RunbookNeeds(*rb, ix), false, ""});
    }
  }
  if (wanted(kApp)) {
    auto items = d_.Apps.Items(ctx, ix);
    if (!items) return base::Fail(items.error());
    c.Kinds[std::string(kApp)] = std::move(*items);
  }
  return c;
}

}  // namespace kuv::app::transfer
