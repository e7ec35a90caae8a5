/*
 * Writes the items of a bundle into a workspace and reports one result for each. Import opens the
 * bundle and goes through the kinds in order of dependency, rebuilding its index of the workspace
 * between stages so that names resolve to IDs of items written moments earlier. Each item passes
 * through one shared closure that applies the decision, runs the matching import method and
 * records the outcome, so a failing item does not stop the others. Copy and PreviewCopy join this
 * to Export, carrying the bundle from one workspace to another under a random passphrase.
 */
#include <fmt/format.h>

#include <algorithm>

#include "app/customtools.h"
#include "app/keptsecrets.h"
#include "app/knowledge.h"
#include "app/mcpservers.h"
#include "app/transfer/transfer.h"
#include "app/vendors.h"
#include "base/jsonenc.h"
#include "base/text.h"
#include "crypto/aead.h"
#include "crypto/random.h"
#include "provider/dialect.h"
#include "skillpkg/skillpkg.h"
#include "store/store.h"

namespace kuv::app::transfer {

using base::Quote;

namespace {

// Returned as the note of an import that succeeded, not as an error; it ends up in the result's
// Reason.
constexpr std::string_view kAddressMoved = "enter its key again: its address changed";

// Gives a pointer into the map, or null if the key is absent. The pointer lasts as long as the
// entry, so one taken from the index must not be kept across a rebuild.
template <typename T>
const T* Find(const std::map<std::string, T>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

}  // namespace

// Creates the vendor, or updates the one that here points to. On success the string is a note for
// the user, empty when there is nothing to say; the other import methods follow the same
// convention. An empty key means the bundle brought none.
base::Result<std::string> Transfers::ImportVendor(const base::Context& ctx, int64_t ws, const std::string& key,
                                                  const model::AIVendor* here, const BundleVendor& v,
                                                  const model::Actor& actor) {
  if (std::string p = VendorProblem(v); !p.empty()) return base::Fail(p);
  // Starting from the existing row keeps its ID and whatever the bundle does not set.
  model::AIVendor target = here != nullptr ? *here : model::AIVendor{};
  target.WorkspaceID = ws;
  target.Name = v.Name;
  target.VendorKey = v.VendorKey;
  target.BaseURL = std::string(base::TrimSpace(v.BaseURL));
  target.Settings = v.Settings;
  target.Status = v.Status;
  // Old sealed credentials are dropped from the target, so that it holds a key just when the
  // bundle brought one. What becomes of the stored key is decided separately, by the last argument
  // of Update.
  target.Credentials.clear();
  if (!key.empty()) {
    auto sealed = d_.AI.SealCredentials(key);
    if (!sealed) return base::Fail(sealed.error());
    target.Credentials = std::move(*sealed);
  }
  // A new vendor has no stored key that could be tied to an old address, so it returns before that
  // question comes up.
  if (here == nullptr) {
    if (auto r = d_.Store.Vendors().Create(ctx, target, actor); !r) return base::Fail(r.error());
    return std::string();
  }
  // A kept key never goes to another address than the one it was given for.
  const bool moved = key.empty() && here->HasCredentials() && AddressMoved(here->BaseURL, target.BaseURL);
  // Example: the stored vendor has a key, the bundle brings none and the address differs, so the
  // key is forgotten and the note asks for it again. If the bundle brings a key, moved is false
  // and the new one goes in with the update.
  const auto stored =
      moved ? store::VendorStore::StoredCredentials::kForget : store::VendorStore::StoredCredentials::kKeep;
  if (auto r = d_.Store.Vendors().Update(ctx, target, actor, stored); !r) return base::Fail(r.error());
  return std::string(moved ? kAddressMoved : "");
}

// Needs an index built after the vendors were imported, because the vendor's ID is found by name
// in it.
base::Result<std::string> Transfers::ImportModel(const base::Context& ctx, int64_t ws, const model::AIModel* here,
                                                 const WorkspaceIndex& ix, const BundleModel& m,
                                                 const model::Actor& actor) {
  if (std::string p = ModelProblem(m); !p.empty()) return base::Fail(p);
  const model::AIVendor* vendor = Find(ix.Vendors, m.Vendor);
  if (vendor == nullptr) return base::Fail(fmt::format("its vendor {} is not here", Quote(m.Vendor)));
  ModelOffer offer = d_.AI.ModelOffered(ctx, ws, vendor->ID, m.ModelKey);
  // The model is refused when the offer is Listed and does not include it. If Listed is false, the
  // key is accepted without this check.
  if (offer.Listed && !offer.Offered) {
    return base::Fail(fmt::format("{} does not offer a model called {}", m.Vendor, Quote(m.ModelKey)));
  }
  model::AIModel target = here != nullptr ? *here : model::AIModel{};
  target.WorkspaceID = ws;
  target.VendorID = vendor->ID;
  target.ModelKey = m.ModelKey;
  target.Type = m.Type;
  target.ContextWindow = m.ContextWindow;
  target.Description = m.Description;
  target.InputPricePer1M = m.InputPricePer1M;
  target.OutputPricePer1M = m.OutputPricePer1M;
  target.Status = m.Status;
  // Settings are replaced, not merged. A value is taken over if the vendor here has a setting with
  // that key and the value is not empty; other keys in the bundle are dropped.
  target.Settings.clear();
  for (const model::SettingSpec& spec : provider::SettingsForVendor(vendor->VendorKey)) {
    if (auto it = m.Settings.find(spec.Key); it != m.Settings.end() && !it->second.empty()) {
      target.Settings[spec.Key] = it->second;
    }
  }
  auto r =
      here != nullptr ? d_.Store.AIModels().Update(ctx, target, actor) : d_.Store.AIModels().Create(ctx, target, actor);
  if (!r) return base::Fail(r.error());
  return std::string();
}

// Saves the server first, then settles its old secrets, then reads its tools. An empty field in
// secret means the bundle did not bring that value.
base::Result<std::string> Transfers::ImportMCP(const base::Context& ctx, int64_t ws, const MCPSecret& secret,
                                               const model::MCPServer* here, const BundleMCP& s,
                                               const model::Actor& actor) {
  if (std::string p = MCPProblem(s); !p.empty()) return base::Fail(p);
  model::MCPServer target = here != nullptr ? *here : model::MCPServer{};
  target.WorkspaceID = ws;
  // The prefix is derived from the name on creation alone. A server that is replaced keeps the
  // prefix it has.
  if (here == nullptr) target.ToolPrefix = MCPToolPrefix(s.Name);
  target.Name = s.Name;
  target.URL = std::string(base::TrimSpace(s.URL));
  target.AuthType = s.AuthType;
  target.OAuthClientID = s.OAuthClientID;
  target.Status = s.Status;
  // Both fields are emptied before the loop, so the target carries the secrets the bundle brings
  // and no sealed copies from the old row.
  target.APIKey.clear();
  target.OAuthClientSecret.clear();
  for (auto [plain, sealed] :
       {std::pair{&secret.APIKey, &target.APIKey}, std::pair{&secret.ClientSecret, &target.OAuthClientSecret}}) {
    if (plain->empty()) continue;
    auto out = d_.AI.SealCredentials(*plain);
    if (!out) return base::Fail(out.error());
    *sealed = std::move(*out);
  }
  std::string note;
  if (here == nullptr) {
    if (auto r = d_.Store.MCPServers().Create(ctx, target, actor); !r) return base::Fail(r.error());
  } else {
    if (auto r = d_.Store.MCPServers().Update(ctx, target, actor); !r) return base::Fail(r.error());
    // This compares the old row with the new one. It works after the update because here points
    // into the index, which the store write does not change. The two flags say which secrets were
    // just replaced.
    auto forgot = d_.MCP.ForgetMovedSecrets(ctx, *here, target, !secret.APIKey.empty(), !secret.ClientSecret.empty());
    if (!forgot) return base::Fail(forgot.error());
    if (*forgot) note = kAddressMoved;
  }
  // A server using oauth, or one that is not active, is not contacted. For a new server this
  // relies on Create having filled in target.ID.
  if (target.AuthType != "oauth" && target.Status == "active") {
    if (auto synced = d_.MCP.Sync(ctx, ws, target.ID); !synced) {
      // A failed sync is logged and nothing more: the server itself is saved, so the item still
      // counts as imported.
      d_.Log.Warn().Str("server", target.Name).Err(synced.error()).Msg("could not read an imported MCP server's tools");
    }
  }
  return note;
}

// The description, the lock and the sections come from the bundle; an existing brain keeps its
// other fields. Import runs BrainProblem before calling this, so the content is not checked again
// here.
base::Result<std::string> Transfers::ImportBrain(const base::Context& ctx, int64_t ws, const model::Brain* here,
                                                 const BundleBrain& b, const model::Actor& actor) {
  // One transaction: an import stopped half way (a failed step, a crash)
  // leaves no brain with some of its notes for a later import to take as
  // whole.
  model::Brain target;
  if (here != nullptr) {
    target = *here;
  } else {
    target.WorkspaceID = ws;
    target.Name = b.Name;
  }
  target.Description = b.Description;
  target.Locked = b.Locked;
  if (auto r = d_.Store.Brains().WriteWholeBrain(ctx, target, app::BrainSections(b.Categories), actor); !r)
    return base::Fail(r.error());
  return std::string();
}

// Hands the package to the library as if it were a single uploaded file and translates the
// library's status into this class's result.
base::Result<std::string> Transfers::ImportSkill(const base::Context& ctx, int64_t ws, const std::string& name,
                                                 const std::string& package, const model::Actor& actor) {
  auto read = skillpkg::Read(package);
  // The user's decision was made for the listed name. A package that calls itself something else
  // would write to a skill nobody was asked about.
  if (!read || read->Name != name) return base::Fail("its package is not the skill it is listed as");
  const std::string file = fmt::format("{}.zip", name);
  auto imported =
      d_.Library.ImportSkills(ctx, ws, {SkillUpload{file, package, static_cast<int64_t>(package.size())}}, actor);
  if (!imported) return base::Fail(imported.error());
  // One upload must give exactly one result, and front() below depends on it.
  if (imported->size() != 1) return base::Fail("the skill was not imported");
  const SkillImport& one = imported->front();
  // An unchanged skill counts as success, so importing the same bundle again does not report a
  // failure.
  if (one.Status != "imported" && one.Status != "unchanged") return base::Fail(one.Reason);
  return std::string();
}

// Saves the tool through the custom tool service, then applies a disabled status in a second write
// if it is needed.
base::Result<std::string> Transfers::ImportTool(const base::Context& ctx, int64_t ws,
                                                const std::map<std::string, std::string>& secrets,
                                                const model::Tool* here, const WorkspaceIndex& ix, const BundleTool& t,
                                                const model::Actor& actor) {
  std::vector<int64_t> skills;
  for (const std::string& s : t.Skills) {
    // A skill that is not here is left off the tool, whereas ImportAgent fails on one.
    if (const model::Skill* sk = Find(ix.Skills, s)) skills.push_back(sk->ID);
  }
  tool::Input in = ToolInput(secrets, t);
  std::string note;
  // The initial failure is a placeholder; both branches below overwrite it.
  base::Result<model::Tool> saved = base::Fail("no tool");
  if (here != nullptr) {
    // The secrets the file does not bring, and the sign-in, stay only
    // with the settings they were entered for.
    bool forgot = false;
    // Update sets forgot when it dropped stored secrets or a sign-in, and that becomes the note.
    saved = d_.Custom.Update(ctx, ws, here->ID, skills, in, actor, &forgot);
    if (!saved) return base::Fail(saved.error());
    if (forgot) note = kAddressMoved;
  } else {
    saved = d_.Custom.Create(ctx, ws, t.Template, skills, in, actor, false);
    if (!saved) return base::Fail(saved.error());
  }
  // Works in one direction: a tool marked disabled in the bundle is switched off, but a saved tool
  // that is already disabled is not switched on.
  if (t.Status == "disabled" && saved->Status != "disabled") {
    // The row is read again after the save, so writing it back changes the status and nothing else
    // that was just stored.
    auto row = d_.Store.Tools().GetByID(ctx, ws, saved->ID);
    if (!row) return base::Fail(row.error());
    row->Status = "disabled";
    // The tool's grants stay as they are: disabling never opens it.
    if (auto r = d_.Store.Tools().Update(ctx, *row, actor); !r) return base::Fail(r.error());
  }
  return note;
}

// Resolves every name the agent uses to an ID and runs the checks before the single write at the
// end, so an agent that fails leaves the stored one as it was. Needs an index that already
// includes the imported models, brains, skills and tools.
base::Result<std::string> Transfers::ImportAgent(const base::Context& ctx, int64_t ws, const model::Agent* here,
                                                 const WorkspaceIndex& ix, const BundleAgent& a,
                                                 const model::Actor& actor) {
  if (std::string p = AgentShape(a); !p.empty()) return base::Fail(p);
  // A name that is empty or unknown gives no ID. The lambda does not judge which of the two it
  // was; code that cares compares the result with the name.
  auto model_id = [&](const std::string& name) -> std::optional<int64_t> {
    if (const model::AIModel* m = Find(ix.Models, name)) return m->ID;
    return std::nullopt;
  };
  // Built from scratch and not from the existing row, so on a replacement the fields the bundle
  // does not set return to their defaults.
  model::Agent agent;
  agent.WorkspaceID = ws;
  agent.Key = a.Key;
  agent.Name = a.Name;
  agent.Instructions = a.Instructions;
  agent.ModelID = model_id(a.Model);
  agent.Reasoning = a.Reasoning;
  agent.Settings = a.Settings;
  agent.Status = a.Status;
  agent.DelegationMode = a.DelegationMode;
  agent.MaxIterations = a.MaxIterations;
  agent.MaxFleetAgents = a.MaxFleetAgents;
  agent.AudioModelID = model_id(a.AudioModel);
  agent.Compacting.OfferPercent = a.Compacting.OfferPercent;
  agent.Compacting.AutoPercent = a.Compacting.AutoPercent;
  agent.Compacting.ModelID = model_id(a.Compacting.Model);
  // The two durations are optional in the bundle. When one is absent, the default of a new agent
  // stands.
  if (a.ApprovalTTLSeconds) agent.ApprovalTTL = std::chrono::seconds(*a.ApprovalTTLSeconds);
  if (a.BackgroundTimeoutSeconds) agent.BackgroundTimeout = std::chrono::seconds(*a.BackgroundTimeoutSeconds);
  std::vector<std::string> tools, confirm, missing;
  // An unknown tool does not fail the agent. With tools a, b and c and no b here, the agent gets a
  // and c, and b is reported in the note.
  for (const std::string& t : a.Tools) {
    if (ix.Tools.contains(t)) {
      tools.push_back(t);
    } else {
      missing.push_back(t);
    }
  }
  // Confirmation is kept for tools the agent really received, so ConfirmTools stays a subset of
  // Tools.
  for (const std::string& c : a.ConfirmTools) {
    if (!c.empty() && std::ranges::find(tools, c) != tools.end()) confirm.push_back(c);
  }
  agent.Tools = tools;
  agent.ConfirmTools = confirm;
  std::vector<int64_t> brains, skills;
  // A missing brain is an error, unlike a missing tool. The same goes for the memory brain and the
  // skills below.
  for (const std::string& b : a.Brains) {
    const model::Brain* br = Find(ix.Brains, b);
    if (br == nullptr) return base::Fail(fmt::format("its brain {} is not here", Quote(b)));
    brains.push_back(br->ID);
  }
  agent.Brains = brains;
  if (!a.MemoryBrain.empty()) {
    const model::Brain* br = Find(ix.Brains, a.MemoryBrain);
    if (br == nullptr) return base::Fail(fmt::format("its memory brain {} is not here", Quote(a.MemoryBrain)));
    agent.MemoryBrainID = br->ID;
  }
  for (const std::string& s : a.Skills) {
    const model::Skill* sk = Find(ix.Skills, s);
    if (sk == nullptr) return base::Fail(fmt::format("its skill {} is not here", Quote(s)));
    skills.push_back(sk->ID);
  }
  agent.Skills = skills;
  std::vector<model::FileRule> rules;
  for (const BundleFileRule& r : LiveFileRules(a.FileRules)) {
    auto id = r.Model.empty() ? std::nullopt : model_id(r.Model);
    // A rule without a model name fails in the same way as one whose model is unknown, since a
    // rule has to lead to some model.
    if (!id) return base::Fail(fmt::format("the model {} that reads its files is not here", Quote(r.Model)));
    rules.push_back({r.Types, *id});
  }
  agent.FileRules = rules;
  // No name means the agent was exported without a model, which is allowed; a name without an ID
  // means the model is missing.
  if (!a.Model.empty() && !agent.ModelID) return base::Fail(fmt::format("its model {} is not here", Quote(a.Model)));
  // These checks take IDs, so they can run only after the names above are resolved. An empty
  // sentence means no problem.
  if (std::string p = d_.Library.MemoryBrainProblem(ctx, ws, agent.MemoryBrainID); !p.empty()) {
    return base::Fail(fmt::format("its memory brain: {}", p));
  }
  for (const auto& [key, sentence] : d_.AI.FileRulesProblems(ctx, ws, rules)) {
    if (!sentence.empty()) return base::Fail(fmt::format("which model reads its files: {}", sentence));
  }
  if (std::string p = d_.AI.AudioModelProblem(ctx, ws, agent.AudioModelID); !p.empty()) {
    return base::Fail(fmt::format("its transcribing model: {}", p));
  }
  if (here != nullptr) {
    // The ID is the one thing taken from the agent being replaced.
    agent.ID = here->ID;
    if (auto r = d_.Store.Agents().Update(ctx, agent, actor); !r) return base::Fail(r.error());
  } else {
    if (auto r = d_.Store.Agents().Create(ctx, agent, actor); !r) return base::Fail(r.error());
  }
  // Sorted so that the note names the tools in a steady order, whatever order the bundle had.
  std::ranges::sort(missing);
  return MCPToolNote(missing);
}

// RunbookHere turns the record's names into this workspace's IDs, given the existing ID on a
// replacement. The result is checked as a whole before it is written.
base::Result<std::string> Transfers::ImportRunbook(const base::Context& ctx, int64_t ws, const model::Runbook* here,
                                                   const WorkspaceIndex& ix, const BundleRunbook& r,
                                                   const model::Actor& actor) {
  if (std::string p = RunbookShape(r); !p.empty()) return base::Fail(p);
  model::Runbook rb = RunbookHere(ctx, ws, ix, here != nullptr ? std::optional<int64_t>(here->ID) : std::nullopt, r);
  // Two outcomes stop the import: an error means the check itself could not run, and a non-empty
  // string is a problem it found.
  auto problem = RunbookCheck(ctx, ws, ix, rb);
  if (!problem) return base::Fail(problem.error());
  if (!problem->empty()) return base::Fail(*problem);
  auto w = here != nullptr ? d_.Store.Runbooks().Update(ctx, rb, actor) : d_.Store.Runbooks().Create(ctx, rb, actor);
  if (!w) return base::Fail(w.error());
  return std::string();
}

// Returns an error if the bundle cannot be opened or the index cannot be rebuilt. Trouble with a
// single item goes into its result instead. No transaction spans the items: each is written by
// itself and stays written whatever happens to later ones.
base::Result<std::vector<TransferResult>> Transfers::Import(const base::Context& ctx, int64_t ws, std::string_view file,
                                                            std::string_view passphrase, const Decisions& decisions,
                                                            const MayWrite& may, const model::Actor& actor) {
  auto read = ReadBundle(ctx, file, passphrase);
  if (!read) return base::Fail(read.error());
  const Bundle& b = *read;
  std::vector<TransferResult> results;
  WorkspaceIndex ix;
  // Replaces the whole index, so pointers found in the old one end here. Each loop below therefore
  // looks its items up after the rebuild.
  auto reindex = [&]() -> base::Result<void> {
    auto index = Index(ctx, ws);
    if (!index) return base::Fail(index.error());
    ix = std::move(*index);
    return {};
  };
  // One item: the decision, then its own checks and write.
  auto item = [&](std::string_view kind, const std::string& name, bool here, const std::string& refusal,
                  const std::function<base::Result<std::string>()>& write) {
    // The result starts as skipped, which is what remains when no action is decided.
    TransferResult r{std::string(kind), name, "", "skipped", ""};
    // A refusal settles the matter before the user's decision is looked at, so no choice can
    // override it.
    if (!refusal.empty()) {
      r.Status = "failed";
      r.Reason = refusal;
      results.push_back(std::move(r));
      return;
    }
    auto d = decisions.find(fmt::format("{}:{}", kind, name));
    // An item without an entry in decisions passes an empty choice to Decide, which also weighs
    // whether the item exists and what the user may write. No action means skip, with the reason
    // given.
    const Decided decided = Decide(d == decisions.end() ? "" : d->second, here, may, kind);
    if (decided.Action.empty()) {
      r.Reason = decided.Reason;
      results.push_back(std::move(r));
      return;
    }
    // The write runs here, before item returns. The lambdas below depend on that, because they
    // capture loop variables by reference.
    auto written = write();
    if (!written) {
      r.Status = "failed";
      r.Reason = written.error().Message();
    } else {
      // On success Reason carries the note, such as the request to enter a key again, and is empty
      // if there is none.
      r.Status = decided.Action == "replace" ? "replaced" : "imported";
      r.Reason = *written;
    }
    results.push_back(std::move(r));
  };

  if (auto r = reindex(); !r) return base::Fail(r.error());
  for (const BundleVendor& v : b.Vendors) {
    const model::AIVendor* here = Find(ix.Vendors, v.Name);
    // With two vendors of that name here, there is no telling which one to replace, so the item is
    // refused.
    const std::string twice = ix.VendorTwice.contains(v.Name) ? "two vendors here are already called this" : "";
    const std::string key = b.Keys.contains(v.Name) ? b.Keys.at(v.Name) : "";
    item(kVendor, v.Name, here != nullptr, twice, [&] { return ImportVendor(ctx, ws, key, here, v, actor); });
  }
  // Models find their vendor by name, so the vendors just written must be in the index.
  if (auto r = reindex(); !r) return base::Fail(r.error());
  for (const BundleModel& m : b.Models) {
    const model::AIModel* here = Find(ix.Models, m.Name);
    item(kModel, m.Name, here != nullptr, "", [&] { return ImportModel(ctx, ws, here, ix, m, actor); });
  }
  // MCP servers, brains and skills share the index built before the models. Their import methods
  // take no index, so they do not depend on the new models being in it.
  for (const BundleMCP& s : b.MCPs) {
    const model::MCPServer* here = Find(ix.MCP, s.Name);
    const MCPSecret secret = b.MCPKeys.contains(s.Name) ? b.MCPKeys.at(s.Name) : MCPSecret{};
    item(kMCP, s.Name, here != nullptr, "", [&] { return ImportMCP(ctx, ws, secret, here, s, actor); });
  }
  for (const BundleBrain& br : b.Brains) {
    const model::Brain* here = Find(ix.Brains, br.Name);
    // A brain listed in Blank counts as absent for the decision, so the user is not treated as
    // replacing something. The pointer is still passed on, so the existing row is filled instead
    // of a second one being created.
    const bool counts = here != nullptr && !ix.Blank.contains(fmt::format("brain:{}", br.Name));
    item(kBrain, br.Name, counts, "", [&]() -> base::Result<std::string> {
      if (std::string p = BrainProblem(br); !p.empty()) return base::Fail(p);
      return ImportBrain(ctx, ws, here, br, actor);
    });
  }
  for (const std::string& name : b.Head.Skills) {
    // The lookup relies on the bundle holding a package for each skill named in its head.
    item(kSkill, name, ix.Skills.contains(name), "",
         [&] { return ImportSkill(ctx, ws, name, b.Skills.at(name), actor); });
  }
  // Tools refer to skills, including those imported just above.
  if (auto r = reindex(); !r) return base::Fail(r.error());
  for (const BundleTool& t : b.Tools) {
    const model::Tool* here = Find(ix.CustomByName, t.Name);
    // An empty map to refer to when the bundle has no secrets for this tool. It lives until the
    // end of the loop body, and so outlasts the write.
    const std::map<std::string, std::string> none;
    const auto& secrets = b.Secrets.contains(t.Name) ? b.Secrets.at(t.Name) : none;
    item(kTool, t.Name, here != nullptr, "", [&]() -> base::Result<std::string> {
      if (std::string p = ToolProblem(d_.Templates, secrets, t); !p.empty()) return base::Fail(p);
      return ImportTool(ctx, ws, secrets, here, ix, t, actor);
    });
  }
  // Agents refer to models, tools, brains and skills, so all of those stages have to be finished
  // and indexed first. That includes whatever tools the MCP syncs added.
  if (auto r = reindex(); !r) return base::Fail(r.error());
  for (const BundleAgent& a : b.Agents) {
    const model::Agent* here = Find(ix.Agents, a.Key);
    // A blank agent is treated like a blank brain: absent for the decision, yet updated in place.
    const bool counts = here != nullptr && !ix.Blank.contains(fmt::format("agent:{}", a.Key));
    item(kAgent, a.Key, counts, "", [&] { return ImportAgent(ctx, ws, here, ix, a, actor); });
  }
  // Runbooks are resolved and checked against a fresh index, after all the kinds they name have
  // been written.
  if (auto r = reindex(); !r) return base::Fail(r.error());
  for (const BundleRunbook& rb : b.Runbooks) {
    const model::Runbook* here = Find(ix.Runbooks, rb.Name);
    item(kRunbook, rb.Name, here != nullptr, "", [&] { return ImportRunbook(ctx, ws, here, ix, rb, actor); });
  }
  // Apps go last because they may use items of the earlier kinds; without apps the extra rebuild
  // is spared.
  if (!b.Apps.empty()) {
    if (auto r = reindex(); !r) return base::Fail(r.error());
    for (const CarriedApp& app : b.Apps) {
      const model::Artifact* here = Find(ix.Apps, app.Record.Name);
      item(kApp, app.Record.Name, here != nullptr, "", [&]() -> base::Result<std::string> {
        if (auto r = d_.Apps.Import(ctx, ws, app, here, ix, actor); !r) return base::Fail(r.error());
        return std::string();
      });
    }
  }
  // Labels are filled in at one place at the end, so skipped and failed items get theirs too.
  for (TransferResult& r : results) r.Label = b.Label(r.Kind, r.Name);
  return results;
}

// Exports from the source under a passphrase drawn for this one copy. Both returned strings are
// the caller's to wipe once they have been used.
base::Result<std::pair<std::string, std::string>> Transfers::CopyBundle(const base::Context& ctx, int64_t source,
                                                                        int64_t target, TransferSelection s,
                                                                        const MayCarry& carry) {
  if (source == target) return base::Fail("choose a workspace other than this one");
  // Switched off whatever the caller asked for, so a copy between workspaces does not carry it.
  s.AppSource = false;
  auto bytes = crypto::RandomBytes(32);
  if (!bytes) return base::Fail(base::Errorf("draw a passphrase: {}", bytes.error()));
  // Hex turns the 32 random bytes into 64 printable characters; the raw bytes are wiped right
  // after.
  std::string passphrase = base::HexEncode(*bytes);
  crypto::detail::Wipe(*bytes);
  auto file = Export(ctx, source, passphrase, s, carry);
  if (!file) {
    // On failure the caller receives no passphrase to clean up, so it is wiped here.
    crypto::detail::Wipe(passphrase);
    return base::Fail(file.error());
  }
  return std::pair{std::move(*file), std::move(passphrase)};
}

// Makes a real bundle and previews it against the target, so the user sees what Copy would meet.
// The bundle is not kept: Copy exports again and picks up changes made in between.
base::Result<TransferPreview> Transfers::PreviewCopy(const base::Context& ctx, int64_t source, int64_t target,
                                                     TransferSelection s, const MayCarry& carry, bool may_try,
                                                     bool may_try_records) {
  auto drawn = CopyBundle(ctx, source, target, std::move(s), carry);
  if (!drawn) return base::Fail(drawn.error());
  auto preview = Preview(ctx, target, drawn->first, drawn->second, may_try, may_try_records);
  // Both strings are wiped before the preview is returned, whether it succeeded or not.
  crypto::detail::Wipe(drawn->first);
  crypto::detail::Wipe(drawn->second);
  return preview;
}

// The two permission callbacks guard different ends: carry decides which secrets may leave the
// source, and may decides what can be written in the target.
base::Result<std::vector<TransferResult>> Transfers::Copy(const base::Context& ctx, int64_t source, int64_t target,
                                                          TransferSelection s, const MayCarry& carry,
                                                          const Decisions& decisions, const MayWrite& may,
                                                          const model::Actor& actor) {
  auto drawn = CopyBundle(ctx, source, target, std::move(s), carry);
  if (!drawn) return base::Fail(drawn.error());
  auto results = Import(ctx, target, drawn->first, drawn->second, decisions, may, actor);
  // As in PreviewCopy, the wipe comes before the results are handed back, so a failed import is
  // covered too.
  crypto::detail::Wipe(drawn->first);
  crypto::detail::Wipe(drawn->second);
  return results;
}

}  // namespace kuv::app::transfer
