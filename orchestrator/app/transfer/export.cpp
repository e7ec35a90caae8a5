/*
 * Packs chosen workspace items, and what they depend on, into one passphrase-locked archive.
 * Export reads an index of the workspace, lets WithNeeds widen the selection, then writes a JSON
 * record or package per item, using the helpers to turn store rows into records that refer to each
 * other by name instead of by ID. Plaintext secrets stay out of those records: they collect in one
 * struct that is sealed as its own entry near the end. The manifest is written after that, because
 * it says whether secrets are present. A failing step ends the export with an error and no
 * archive.
 */
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "app/customtools.h"
#include "app/transfer/transfer.h"
#include "app/vendors.h"
#include "base/jsonenc.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "crypto/aead.h"
#include "crypto/keyring.h"
#include "crypto/passphrase.h"
#include "store/store.h"
#include "ziparchive/ziparchive.h"

namespace kuv::app::transfer {

using base::Quote;

namespace {

bool ExportBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

std::vector<std::string> ExportSorted(const std::set<std::string>& s) { return {s.begin(), s.end()}; }

// Sorting comes first because std::unique drops equal neighbours only: {b, a, b} becomes {a, b, b}
// and then {a, b}.
std::vector<std::string> Unique(std::vector<std::string> names) {
  std::ranges::sort(names);
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// The kind travels as a payload beside the sentence, so a caller can tell this refusal from other
// failures without reading the text. The plural is made by appending an s, so the kind has to be a
// word that takes one.
base::Error Refused(std::string_view kind) {
  return base::Error::WithPayload(fmt::format("you may not export the secrets of {}s", kind),
                                  SecretsRefused{std::string(kind)});
}

}  // namespace

// Closes the selection over its dependencies in a single pass. Agents, runbooks and apps add their
// needs first, then tools add skills, then models add vendors, so each step feeds sets that are
// read later and nothing has to be repeated. For example, an agent that needs model M brings in M,
// and M then brings in its vendor. A new dependency between kinds must respect this order.
base::Result<TransferSelection> Transfers::WithNeeds(const base::Context& ctx, int64_t ws, const WorkspaceIndex& ix,
                                                     const TransferSelection& s) {
  for (const std::string& v : s.Vendors) {
    // Items are identified by name in the archive, so two vendors sharing one could not be told
    // apart.
    if (ix.VendorTwice.contains(v)) {
      return base::Fail(fmt::format("two vendors are called {}: rename one of them to export it", Quote(v)));
    }
  }
  std::map<std::string, std::set<std::string>, std::less<>> sets;
  // The sets start from the caller's own picks, so a need that was also picked by hand collapses
  // into one entry.
  for (std::string_view kind : {kVendor, kModel, kMCP, kBrain, kSkill, kTool}) {
    const auto& names = s.Of(kind);
    sets[std::string(kind)] = {names.begin(), names.end()};
  }
  auto collect = [&](const std::vector<TransferRef>& needs) {
    for (const TransferRef& r : needs) sets[r.Kind].insert(r.Name);
  };
  for (const std::string& a : s.Agents) {
    auto it = ix.Agents.find(a);
    if (it == ix.Agents.end()) return base::Fail(fmt::format("there is no agent {}", Quote(a)));
    collect(AgentNeeds(it->second, ix));
  }
  for (const std::string& r : s.Runbooks) {
    auto it = ix.Runbooks.find(r);
    if (it == ix.Runbooks.end()) return base::Fail(fmt::format("there is no runbook called {}", Quote(r)));
    // RunbookNeeds works on the stored runbook, so it is loaded here; the index supplies the ID
    // for the name.
    auto rb = d_.Store.Runbooks().GetByID(ctx, ws, it->second.ID);
    if (!rb) return base::Fail(rb.error());
    collect(RunbookNeeds(*rb, ix));
  }
  for (const std::string& a : s.Apps) {
    auto it = ix.Apps.find(a);
    if (it == ix.Apps.end()) return base::Fail(fmt::format("there is no app {}", Quote(a)));
    auto needs = d_.Apps.Needs(ctx, it->second, ix);
    if (!needs) return base::Fail(needs.error());
    collect(*needs);
  }
  // This runs after the three loops above so that tools pulled in by an agent, runbook or app are
  // covered as well as picked ones. A skill ID that the index cannot name is passed over.
  for (const std::string& t : std::set<std::string>(sets["tool"])) {
    auto it = ix.CustomByName.find(t);
    if (it == ix.CustomByName.end()) return base::Fail(fmt::format("there is no custom tool called {}", Quote(t)));
    // The skill list is optional, and an absent one is treated as empty.
    for (int64_t id : it->second.Skills.value_or(std::vector<int64_t>{})) {
      if (auto sk = ix.SkillByID.find(id); sk != ix.SkillByID.end()) sets["skill"].insert(sk->second);
    }
  }
  // ImportModel looks a model's vendor up by name and fails without it, so the vendor is added
  // even if nobody picked it. The at() call relies on the index naming the vendor of each model it
  // lists.
  for (const std::string& m : std::set<std::string>(sets["model"])) {
    auto it = ix.Models.find(m);
    if (it == ix.Models.end()) return base::Fail(fmt::format("there is no model called {}", Quote(m)));
    sets["vendor"].insert(ix.VendorByID.at(it->second.VendorID));
  }
  // Together with the checks above, these let Export use at() for vendors, models, MCP servers,
  // tools, agents, runbooks and apps. Brains and skills are not checked here; Export looks them up
  // with find and gives its own error.
  for (const std::string& v : sets["vendor"]) {
    if (!ix.Vendors.contains(v)) return base::Fail(fmt::format("there is no vendor called {}", Quote(v)));
  }
  for (const std::string& m : sets["mcp"]) {
    if (!ix.MCP.contains(m)) return base::Fail(fmt::format("there is no MCP server called {}", Quote(m)));
  }
  TransferSelection out;
  for (std::string_view kind : {kVendor, kModel, kMCP, kBrain, kSkill, kTool}) {
    out.Of(kind) = ExportSorted(sets[std::string(kind)]);
  }
  // These three kinds hold just what the caller picked, sorted and without repeats; the gathered
  // needs widen the other six. The sorted order matters, since Export numbers its entries by
  // position.
  out.Agents = Unique(s.Agents);
  out.Runbooks = Unique(s.Runbooks);
  out.Apps = Unique(s.Apps);
  out.AppSource = s.AppSource;
  out.AppRecords = s.AppRecords;
  return out;
}

// Document IDs mean nothing in another workspace, so each document gets a key made of its category
// and position, and links are rewritten to those keys. It takes two passes because a document can
// link to one that has not been visited yet.
base::Result<BundleBrain> Transfers::ExportBrain(const base::Context& ctx, int64_t ws, const model::Brain& b) {
  store::BrainStore& brains = d_.Store.Brains();
  BundleBrain out{b.Name, b.Description, b.Locked, {}};
  auto categories = brains.Categories(ctx, ws, b.ID);
  if (!categories) return base::Fail(categories.error());
  // Weight decides and the name breaks ties; entries equal in both keep the store's order. The
  // position becomes part of the document keys.
  std::ranges::stable_sort(*categories, [](const model::BrainCategory& x, const model::BrainCategory& y) {
    return std::tie(x.Weight, x.Name) < std::tie(y.Weight, y.Name);
  });
  std::map<int64_t, std::string> keys;
  // Each pointer leads into a Documents vector inside out. Those vectors, and Categories, are
  // reserved to their final size before filling, so no emplace_back moves the elements; adding
  // more than was reserved would leave the pointers dangling.
  std::vector<std::pair<BundleDocument*, std::vector<model::BrainLink>>> links;
  out.Categories.reserve(categories->size());
  for (size_t i = 0; i < categories->size(); ++i) {
    const model::BrainCategory& c = (*categories)[i];
    BundleCategory& bc = out.Categories.emplace_back(BundleCategory{c.Name, c.Description, c.Weight, {}});
    auto documents = brains.Documents(ctx, ws, c.ID);
    if (!documents) return base::Fail(documents.error());
    std::ranges::stable_sort(*documents, [](const model::BrainDocument& x, const model::BrainDocument& y) {
      return std::tie(x.Weight, x.Title) < std::tie(y.Weight, y.Title);
    });
    bc.Documents.reserve(documents->size());
    for (size_t j = 0; j < documents->size(); ++j) {
      // The listing serves for order and IDs, while the content and the related links are taken
      // from the document loaded on its own.
      auto d = brains.Document(ctx, ws, (*documents)[j].ID);
      if (!d) return base::Fail(d.error());
      // The third document of the first category gets c0-d2, as both counters start at zero.
      const std::string key = fmt::format("c{}-d{}", i, j);
      keys[d->ID] = key;
      BundleDocument& bd = bc.Documents.emplace_back(BundleDocument{key, d->Title, d->Content, d->Weight, {}});
      links.emplace_back(&bd, d->Related);
    }
  }
  for (auto& [doc, related] : links) {
    for (const model::BrainLink& l : related) {
      // A link to a document outside this brain has no key and is left out.
      if (auto k = keys.find(l.ID); k != keys.end()) doc->Related.push_back(k->second);
    }
  }
  return out;
}

// Rebuilds a skill's zip from the files of its active version. The caller must make sure there is
// one; Export refuses a skill whose ActiveVersionID is 0 before calling this.
base::Result<std::string> Transfers::SkillPackage(const base::Context& ctx, int64_t ws, const model::Skill& s) {
  auto files = d_.Store.Skills().Files(ctx, ws, s.ActiveVersionID);
  if (!files) return base::Fail(files.error());
  // Sorting by path makes the entry order independent of the order in which the store returns the
  // files.
  std::ranges::sort(*files, {}, &model::SkillFile::Path);
  ziparchive::Writer zip;
  for (const model::SkillFile& listed : *files) {
    auto f = d_.Store.Skills().File(ctx, ws, listed.ID);
    if (!f) return base::Fail(f.error());
    // The skill's name becomes the top folder, so file a/b.md of the skill notes is added as
    // notes/a/b.md.
    const std::string name = ziparchive::CleanPath(fmt::format("{}/{}", s.Name, f->Path));
    if (auto add = zip.Add(name, f->Binary ? f->Bytes : f->Text, true); !add) return base::Fail(add.error());
  }
  return zip.Finish();
}

// Splits a tool into a record that can be written openly into the archive and a map from secret
// path to plaintext value. The caller owns the second half: it has to ask for permission, and wipe
// the values if it does not pass them on.
base::Result<std::pair<BundleTool, std::map<std::string, std::string>>> Transfers::ExportTool(
    const model::Tool& t, const WorkspaceIndex& ix) {
  auto edit = d_.Custom.ForEdit(t);
  if (!edit) return base::Fail(edit.error());
  auto tmpl = d_.Templates.Get(t.Template);
  if (!tmpl) return base::Fail(fmt::format("{} tools are not available here", Quote(t.Template)));
  BundleTool out;
  // Settings of another JSON type are replaced by an empty object, because find and erase by key
  // below need one.
  out.Settings = edit->Settings.is_object() ? edit->Settings : base::Json::object();
  std::map<std::string, std::string> secrets;
  const std::vector<std::string> paths = tmpl->SecretPaths(edit->Variant);
  if (!paths.empty() && !t.Config.empty()) {
    auto opened = OpenConfigSecrets(d_.Keyring, t.Config);
    if (!opened) return base::Fail(base::Errorf("open its secrets: {}", opened.error()));
    base::Json config = base::ParseJsonValue(*opened);
    crypto::detail::Wipe(*opened);
    // A config that does not parse to an object gives no values, which leaves the settings as the
    // one source.
    const base::Json flat = config.is_object() ? FlattenConfig(config) : base::Json::object();
    for (const std::string& p : paths) {
      if (p.empty()) continue;
      std::string value;
      // A non-empty string in the settings wins. Otherwise the value comes from the opened config,
      // where anything but a string is written as JSON text, so a number 5 becomes the string 5.
      if (auto it = out.Settings.find(p); it != out.Settings.end() && it->is_string()) value = it->get<std::string>();
      if (value.empty()) {
        if (auto it = flat.find(p); it != flat.end()) value = it->is_string() ? it->get<std::string>() : it->dump();
      }
      if (!value.empty()) secrets[p] = std::move(value);
      // The path is erased whether or not a value was found, so that the open record does not show
      // it.
      out.Settings.erase(p);
    }
  }
  out.Name = t.Name;
  out.Template = t.Template;
  out.Variant = edit->Variant;
  out.DisplayName = t.FriendlyName;
  out.Description = t.Description;
  out.Guide = edit->Guide;
  out.ParamDescriptions = edit->ParamDescriptions;
  // Skills go out by name; IDs that the index does not know are dropped.
  for (int64_t id : t.Skills.value_or(std::vector<int64_t>{})) {
    if (auto s = ix.SkillByID.find(id); s != ix.SkillByID.end()) out.Skills.push_back(s->second);
  }
  out.Status = t.Status;
  // This passes on the fact that a grant exists, as a flag, and not the grant.
  out.SignedIn = ConfigHasGrant(t.Config);
  return std::pair{std::move(out), std::move(secrets)};
}

// Turns a stored runbook into a record whose model, brains and skills are named through the index,
// so it can be resolved again in a workspace with other IDs.
base::Result<BundleRunbook> Transfers::ExportRunbook(const base::Context& ctx, int64_t ws, int64_t id,
                                                     const WorkspaceIndex& ix) {
  auto rb = d_.Store.Runbooks().GetByID(ctx, ws, id);
  if (!rb) return base::Fail(rb.error());
  BundleRunbook out;
  out.Name = rb->Name;
  out.Goal = rb->Goal;
  out.Reasoning = rb->Reasoning;
  out.Settings = rb->Settings;
  for (const model::RunbookInput& in : rb->Inputs) {
    out.Inputs.push_back({in.Key, in.Label, in.Type, in.Required, in.Help, in.Choices});
  }
  out.Status = rb->Status;
  if (rb->ModelID) {
    // If the model or its vendor cannot be read, the reference stays unset and the export goes on.
    // Otherwise it holds both provider-side keys and the index's name for the model.
    if (auto m = d_.Store.AIModels().GetWithVendor(ctx, ws, *rb->ModelID); m && m->Vendor) {
      out.Model = BundleModelRef{m->Vendor->VendorKey, m->Model.ModelKey, ix.ModelName(rb->ModelID)};
    }
  }
  for (int64_t b : rb->Brains) {
    if (auto it = ix.BrainByID.find(b); it != ix.BrainByID.end()) out.Brains.push_back(it->second);
  }
  for (const model::RunbookStep& s : rb->Steps) {
    BundleStep step{s.Title, s.Instructions, {}, {}, {}, s.MaxRounds};
    for (const model::RunbookStepTool& t : s.Tools) {
      BundleStepTool bt{t.Name, {}};
      // Presets are stored as JSON text and exported as values: the text 3 becomes the number 3.
      // Text that does not parse becomes null, because a discarded value has no valid JSON form
      // when dumped.
      for (const auto& [k, v] : t.Preset) {
        bt.Preset[k] = base::ParseJsonValue(v);
        if (bt.Preset[k].is_discarded()) bt.Preset[k] = nullptr;
      }
      step.Tools.push_back(std::move(bt));
    }
    for (int64_t sk : s.Skills) {
      if (auto it = ix.SkillByID.find(sk); it != ix.SkillByID.end()) step.Skills.push_back(it->second);
    }
    for (const model::StepCheck& c : s.Checks) {
      BundleCheck bc{c.Kind, c.Tool, {}, {}};
      // Check arguments follow the same rule as the presets above, null included.
      for (const auto& [k, v] : c.Arguments) {
        bc.Arguments[k] = base::ParseJsonValue(v);
        if (bc.Arguments[k].is_discarded()) bc.Arguments[k] = nullptr;
      }
      for (const model::CheckCondition& k : c.Conditions) bc.Conditions.push_back({k.Field, k.Is, k.Value});
      step.Checks.push_back(std::move(bc));
    }
    out.Steps.push_back(std::move(step));
  }
  return out;
}

// The carry callback is asked per kind, and just when an item turns out to have a secret, so a
// caller without that right can still export items that have none. The passphrase is used twice:
// for the secrets entry and for the whole archive.
base::Result<std::string> Transfers::Export(const base::Context& ctx, int64_t ws, std::string_view passphrase,
                                            const TransferSelection& selection, const MayCarry& carry) {
  auto index = Index(ctx, ws);
  if (!index) return base::Fail(index.error());
  // One index serves the whole export, so the names, IDs and labels written below agree with each
  // other.
  const WorkspaceIndex& ix = *index;
  auto closed = WithNeeds(ctx, ws, ix, selection);
  if (!closed) return base::Fail(closed.error());
  // From here on s is the closed selection and the argument is no longer read. The position of a
  // name in these lists gives its entry number, so they must not change while entries are written.
  const TransferSelection& s = *closed;

  Manifest m;
  m.ExportedAt = base::FormatRFC3339(d_.Clock.Now());
  m.Vendors = s.Vendors;
  m.Models = s.Models;
  m.MCPServers = s.MCPServers;
  m.Agents = s.Agents;
  m.Brains = s.Brains;
  m.Skills = s.Skills;
  m.Tools = s.Tools;
  m.Runbooks = s.Runbooks;
  m.Apps = s.Apps;
  // Labels are keyed by kind and name joined with a colon, because two kinds may use the same
  // name.
  auto label = [&](std::string_view kind, const std::string& name, std::string value) {
    m.Labels[fmt::format("{}:{}", kind, name)] = std::move(value);
  };
  for (const std::string& n : s.Vendors) label(kVendor, n, n);
  for (const std::string& n : s.Models) {
    const model::AIModel& md = ix.Models.at(n);
    // A model is shown as its vendor's name and its model key, such as V / K.
    label(kModel, n, fmt::format("{} / {}", ix.VendorByID.at(md.VendorID), md.ModelKey));
  }
  for (const std::string& n : s.MCPServers) label(kMCP, n, n);
  for (const std::string& n : s.Agents) label(kAgent, n, AgentLabel(ix.Agents.at(n)));
  for (const std::string& n : s.Brains) label(kBrain, n, n);
  // A blank title falls back to the name. A skill missing from the index gets no label here; the
  // skill loop further down then fails the export.
  for (const std::string& n : s.Skills) {
    if (auto it = ix.Skills.find(n); it != ix.Skills.end())
      label(kSkill, n, ExportBlank(it->second.Title) ? n : it->second.Title);
  }
  for (const std::string& n : s.Tools) {
    if (auto it = ix.CustomByName.find(n); it != ix.CustomByName.end()) {
      label(kTool, n, ExportBlank(it->second.FriendlyName) ? n : it->second.FriendlyName);
    }
  }
  for (const std::string& n : s.Runbooks) label(kRunbook, n, n);
  for (const std::string& n : s.Apps) label(kApp, n, ix.Apps.at(n).Name);

  ArchiveWriter zip;
  SealedSecrets secrets;
  // Wipes the collected plaintext on each way out, including the many early returns. It is
  // declared after secrets, so it is destroyed first, while the struct it refers to is still
  // alive.
  struct WipeOnExit {
    SealedSecrets& s;
    ~WipeOnExit() { s.Wipe(); }
  } wipe{secrets};

  for (size_t i = 0; i < s.MCPServers.size(); ++i) {
    const model::MCPServer& srv = ix.MCP.at(s.MCPServers[i]);
    MCPSecret pair;
    // Both secrets of a server take the same path. An empty sealed value is skipped, which leaves
    // its plaintext field empty.
    for (auto [sealed, out] :
         {std::pair{&srv.APIKey, &pair.APIKey}, std::pair{&srv.OAuthClientSecret, &pair.ClientSecret}}) {
      if (sealed->empty()) continue;
      auto opened = d_.Keyring.Open(*sealed);
      if (!opened)
        return base::Fail(base::Errorf("open the MCP server {}'s secret: {}", Quote(srv.Name), opened.error()));
      *out = *opened;
      // The value was copied out above, not moved, so the decrypted buffer is still intact to be
      // wiped.
      crypto::detail::Wipe(*opened);
    }
    if (!pair.APIKey.empty() || !pair.ClientSecret.empty()) {
      if (!carry(kMCP)) return base::Fail(Refused(kMCP));
      secrets.MCPServers[srv.Name] = std::move(pair);
    }
    BundleMCP rec{srv.Name, srv.URL, srv.AuthType, srv.OAuthClientID, srv.Status};
    // Entries are named by position, matching the manifest's list, so an item's name does not have
    // to serve as a path.
    if (auto w = zip.AddJson(fmt::format("mcp_servers/{}.json", EntryNumber(i)), ToJson(rec)); !w)
      return base::Fail(w.error());
  }
  for (size_t i = 0; i < s.Agents.size(); ++i) {
    if (auto w = zip.AddJson(fmt::format("agents/{}.json", EntryNumber(i)),
                             ToJson(ExportAgent(ix.Agents.at(s.Agents[i]), ix)));
        !w) {
      return base::Fail(w.error());
    }
  }
  for (size_t i = 0; i < s.Vendors.size(); ++i) {
    const model::AIVendor& v = ix.Vendors.at(s.Vendors[i]);
    auto key = d_.AI.VendorCredentials(ctx, ws, v.ID);
    if (!key) return base::Fail(base::Errorf("open the vendor {}'s key: {}", Quote(v.Name), key.error()));
    if (!key->empty()) {
      // The key has to be opened before permission is asked, since an empty one needs none. At
      // this point it is not yet in secrets, so a refusal must wipe it by hand.
      if (!carry(kVendor)) {
        crypto::detail::Wipe(*key);
        return base::Fail(Refused(kVendor));
      }
      secrets.Vendors[v.Name] = std::move(*key);
    }
    BundleVendor rec{v.Name, v.VendorKey, v.BaseURL, v.Settings, v.Status};
    if (auto w = zip.AddJson(fmt::format("vendors/{}.json", EntryNumber(i)), ToJson(rec)); !w)
      return base::Fail(w.error());
  }
  for (size_t i = 0; i < s.Models.size(); ++i) {
    const model::AIModel& md = ix.Models.at(s.Models[i]);
    // The record's name is the one the index uses for the model, and its vendor is given by name,
    // which is how ImportModel finds it again.
    BundleModel rec{
        s.Models[i],        ix.VendorByID.at(md.VendorID), md.ModelKey, md.Type,  md.ContextWindow, md.Description,
        md.InputPricePer1M, md.OutputPricePer1M,           md.Settings, md.Status};
    if (auto w = zip.AddJson(fmt::format("models/{}.json", EntryNumber(i)), ToJson(rec)); !w)
      return base::Fail(w.error());
  }
  for (size_t i = 0; i < s.Brains.size(); ++i) {
    auto it = ix.Brains.find(s.Brains[i]);
    // WithNeeds does not check brains, so a name that is not in the index is caught here.
    if (it == ix.Brains.end()) return base::Fail(fmt::format("there is no brain called {}", Quote(s.Brains[i])));
    auto rec = ExportBrain(ctx, ws, it->second);
    if (!rec) return base::Fail(base::Errorf("export the brain {}: {}", Quote(s.Brains[i]), rec.error()));
    if (auto w = zip.AddJson(fmt::format("brains/{}.json", EntryNumber(i)), ToJson(*rec)); !w)
      return base::Fail(w.error());
  }
  for (const std::string& name : s.Skills) {
    auto it = ix.Skills.find(name);
    // A skill without an active version has no files to package, so it fails like an unknown one.
    if (it == ix.Skills.end() || it->second.ActiveVersionID == 0) {
      return base::Fail(fmt::format("there is no skill called {} with a live version", Quote(name)));
    }
    auto package = SkillPackage(ctx, ws, it->second);
    if (!package) return base::Fail(base::Errorf("export the skill {}: {}", Quote(name), package.error()));
    // Skills are filed under their own name, unlike the numbered entries.
    if (auto w = zip.Add(fmt::format("skills/{}.zip", name), *package); !w) return base::Fail(w.error());
  }
  for (size_t i = 0; i < s.Tools.size(); ++i) {
    auto rec = ExportTool(ix.CustomByName.at(s.Tools[i]), ix);
    if (!rec) return base::Fail(base::Errorf("export the tool {}: {}", Quote(s.Tools[i]), rec.error()));
    if (!rec->second.empty()) {
      if (!carry(kTool)) {
        // The map has not reached secrets yet, so the guard above would miss these values.
        for (auto& [k, v] : rec->second) crypto::detail::Wipe(v);
        return base::Fail(Refused(kTool));
      }
      secrets.Tools[s.Tools[i]] = std::move(rec->second);
    }
    if (auto w = zip.AddJson(fmt::format("tools/{}.json", EntryNumber(i)), ToJson(rec->first)); !w)
      return base::Fail(w.error());
  }
  for (size_t i = 0; i < s.Runbooks.size(); ++i) {
    auto rec = ExportRunbook(ctx, ws, ix.Runbooks.at(s.Runbooks[i]).ID, ix);
    if (!rec) return base::Fail(base::Errorf("export the runbook {}: {}", Quote(s.Runbooks[i]), rec.error()));
    if (auto w = zip.AddJson(fmt::format("runbooks/{}.json", EntryNumber(i)), ToJson(*rec)); !w)
      return base::Fail(w.error());
  }
  for (size_t i = 0; i < s.Apps.size(); ++i) {
    const model::Artifact& app = ix.Apps.at(s.Apps[i]);
    // The app side receives the closed selection, with the AppSource and AppRecords choices in it.
    // It returns a record and a list of named parts, which are stored in a folder beside the
    // record.
    auto rec = d_.Apps.Export(ctx, app, ix, s);
    if (!rec) return base::Fail(base::Errorf("export the app {}: {}", Quote(app.Name), rec.error()));
    const std::string base = fmt::format("apps/{}", EntryNumber(i));
    if (auto w = zip.AddJson(base + ".json", ToJson(rec->first)); !w) return base::Fail(w.error());
    for (const auto& [part, bytes] : rec->second) {
      if (auto w = zip.Add(fmt::format("{}/{}", base, part), bytes); !w) return base::Fail(w.error());
    }
  }
  if (!secrets.Empty()) {
    // Bytes that are not valid UTF-8 are replaced here, where dump would otherwise throw.
    std::string plain = ToJson(secrets).dump(-1, ' ', false, base::Json::error_handler_t::replace);
    auto sealed = crypto::SealWithPassphrase(passphrase, plain);
    // Wiping comes before the result is checked, so a failed seal leaves no plaintext behind in
    // this buffer.
    crypto::detail::Wipe(plain);
    if (!sealed) return base::Fail(sealed.error());
    if (auto w = zip.Add("secrets.bin", *sealed); !w) return base::Fail(w.error());
    // Set after the entry is in the archive; without secrets there is no secrets.bin and the flag
    // keeps its default.
    m.Secrets = true;
  }
  if (auto w = zip.AddJson("manifest.json", ToJson(m)); !w) return base::Fail(w.error());
  auto archive = zip.Finish();
  if (!archive) return base::Fail(archive.error());
  auto locked = LockBundle(passphrase, *archive);
  // The unlocked archive is wiped whether or not locking worked, and the result of locking is
  // returned as it is.
  crypto::detail::Wipe(*archive);
  return locked;
}

}  // namespace kuv::app::transfer
