/*
 * Judges records carried in a bundle before they enter a workspace, and works out what happens to
 * each. The problem checks return one short sentence, or an empty string when they find nothing
 * wrong. Vendor, model and MCP records are copied into model types and handed to the field checks
 * for those types, while the other records are examined directly. A tool has two checks: one holds
 * its name and keys against its template, the other has the template build it from merged settings
 * and secrets.
 */
#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>

#include "app/transfer/transfer.h"
#include "app/vendors.h"
#include "base/jsonenc.h"
#include "base/text.h"
#include "tool/template.h"

namespace kuv::app::transfer {

using base::Quote;

namespace {

bool ChecksBlank(std::string_view s) { return base::TrimSpace(s).empty(); }
bool OnOrOff(std::string_view status) { return status == "active" || status == "disabled"; }
constexpr std::string_view kNeitherOnNorOff = "status is neither on nor off";

// The sentence of the key that sorts first.
std::string FirstProblem(const FieldProblems& p) {
  for (const auto& [key, sentence] : p) {
    if (!sentence.empty()) return sentence;
  }
  return "";
}

// Lower case only and looked up exactly, so PNG is not a match.
const std::set<std::string, std::less<>>& FileTypes() {
  static const std::set<std::string, std::less<>> types{"png", "jpg", "gif", "webp", "heic", "pdf"};
  return types;
}

}  // namespace

// Only the copied fields reach VendorProblems; the rest keep their defaults. The status sentence
// joins the others under its own key, so a problem whose key sorts before status is reported
// instead.
std::string VendorProblem(const BundleVendor& v) {
  model::AIVendor rec;
  rec.Name = v.Name;
  rec.VendorKey = v.VendorKey;
  rec.BaseURL = v.BaseURL;
  FieldProblems p = VendorProblems(rec);
  if (!OnOrOff(v.Status)) p["status"] = kNeitherOnNorOff;
  return FirstProblem(p);
}

std::string ModelProblem(const BundleModel& m) {
  model::AIModel rec;
  rec.ModelKey = m.ModelKey;
  rec.Type = m.Type;
  rec.ContextWindow = m.ContextWindow;
  rec.InputPricePer1M = m.InputPricePer1M;
  rec.OutputPricePer1M = m.OutputPricePer1M;
  FieldProblems p = ModelProblems(rec);
  if (!OnOrOff(m.Status)) p["status"] = kNeitherOnNorOff;
  return FirstProblem(p);
}

std::string MCPProblem(const BundleMCP& s) {
  model::MCPServer rec;
  rec.Name = s.Name;
  rec.URL = s.URL;
  rec.AuthType = s.AuthType;
  // The prefix is derived from the name, so the field checks see the one that belongs to it.
  rec.ToolPrefix = MCPToolPrefix(s.Name);
  FieldProblems p = MCPServerProblems(rec);
  if (!OnOrOff(s.Status)) p["status"] = kNeitherOnNorOff;
  return FirstProblem(p);
}

// Names and titles are trimmed for the blank test but compared untrimmed. Titles need only be
// unique within their category, while keys must be unique across the brain, because links name a
// key without its category.
std::string BrainProblem(const BundleBrain& b) {
  if (ChecksBlank(b.Name)) return "no name";
  std::set<std::string> categories;
  std::set<std::string> keys;
  for (const BundleCategory& c : b.Categories) {
    if (ChecksBlank(c.Name)) return "a category has no name";
    if (!categories.insert(c.Name).second) return fmt::format("two categories named {}", Quote(c.Name));
    std::set<std::string> titles;
    for (const BundleDocument& d : c.Documents) {
      if (ChecksBlank(d.Title)) return fmt::format("a document in {} has no title", Quote(c.Name));
      if (!titles.insert(d.Title).second) {
        return fmt::format("{} has two documents called {}", Quote(c.Name), Quote(d.Title));
      }
      if (d.Key.empty() || !keys.insert(d.Key).second) return "document ids are missing or repeated";
    }
  }
  // Links need a second pass because a document may link ahead: c0-d0 can point to c1-d0, whose
  // key is known only once every category has been read. A link to the document itself is refused
  // too.
  for (const BundleCategory& c : b.Categories) {
    for (const BundleDocument& d : c.Documents) {
      for (const std::string& r : d.Related) {
        if (!keys.contains(r) || r == d.Key) {
          return fmt::format("{} links to a document not in this brain", Quote(d.Title));
        }
      }
    }
  }
  return "";
}

std::string RunbookShape(const BundleRunbook& r) {
  if (ChecksBlank(r.Name)) return "no name";
  if (ChecksBlank(r.Goal)) return "no goal";
  if (r.Steps.empty()) return "no steps";
  if (!OnOrOff(r.Status)) return std::string(kNeitherOnNorOff);
  for (size_t i = 0; i < r.Steps.size(); ++i) {
    if (ChecksBlank(r.Steps[i].Title)) return fmt::format("step {} has no title", i + 1);
  }
  return "";
}

std::string AgentShape(const BundleAgent& a) {
  // An unset limit passes; a set one must lie between lo and hi, both included. With 60 and
  // 604800, 60 passes and 59 does not.
  auto outside = [](const std::optional<int64_t>& v, int64_t lo, int64_t hi) { return v && (*v < lo || *v > hi); };
  if (ChecksBlank(a.Key)) return "no key";
  if (ChecksBlank(a.Name)) return "no name";
  if (!OnOrOff(a.Status)) return std::string(kNeitherOnNorOff);
  if (outside(a.ApprovalTTLSeconds, 60, 604800)) return "approval wait is out of range";
  if (outside(a.MaxIterations, 1, 1000)) return "step limit is out of range";
  if (outside(a.MaxFleetAgents, 2, 1000)) return "parallel agent limit is out of range";
  if (outside(a.BackgroundTimeoutSeconds, 30, 3600)) return "background time limit is out of range";
  for (const std::string& c : a.ConfirmTools) {
    if (c.empty() || std::ranges::find(a.Tools, c) == a.Tools.end()) {
      return fmt::format("asks before {}, which is not one of its tools", Quote(c));
    }
  }
  return "";
}

// A rule without types is kept as it is. A rule that loses all its types is dropped, since an
// empty list would make it look like the first sort: png and docx become png, but docx alone
// removes the rule.
std::vector<BundleFileRule> LiveFileRules(const std::vector<BundleFileRule>& rules) {
  std::vector<BundleFileRule> out;
  for (const BundleFileRule& r : rules) {
    if (r.Types.empty()) {
      out.push_back(r);
      continue;
    }
    BundleFileRule kept{{}, r.Model};
    for (const std::string& t : r.Types) {
      if (FileTypes().contains(t)) kept.Types.push_back(t);
    }
    if (!kept.Types.empty()) out.push_back(std::move(kept));
  }
  return out;
}

// The first missing model, brain or skill ends the check and is returned as the problem. Missing
// tools are gathered instead and leave the problem empty, so a caller can tell the two cases
// apart.
Missing AgentMissing(const WorkspaceIndex& ix, const std::set<std::string>& models, const std::set<std::string>& brains,
                     const std::set<std::string>& skills, const std::map<std::string, bool>& usable_tools,
                     const BundleAgent& a) {
  std::vector<std::string> wanted{a.Model, a.AudioModel, a.Compacting.Model};
  for (const BundleFileRule& r : LiveFileRules(a.FileRules)) wanted.push_back(r.Model);
  for (const std::string& m : wanted) {
    // An empty model or brain is skipped as not chosen, whereas an empty skill below counts as
    // missing.
    if (!m.empty() && !models.contains(m)) return {fmt::format("missing model {}", Quote(m)), {}};
  }
  std::vector<std::string> wanted_brains = a.Brains;
  wanted_brains.push_back(a.MemoryBrain);
  for (const std::string& b : wanted_brains) {
    if (!b.empty() && !brains.contains(b)) return {fmt::format("missing brain {}", Quote(b)), {}};
  }
  for (const std::string& s : a.Skills) {
    if (s.empty() || !skills.contains(s)) return {fmt::format("missing skill {}", Quote(s)), {}};
  }
  Missing out;
  for (const std::string& t : a.Tools) {
    if (ix.Tools.contains(t)) continue;
    // A tool outside the index counts as present only if its entry is true; a false entry is the
    // same as none.
    if (auto it = usable_tools.find(t); it != usable_tools.end() && it->second) continue;
    out.Tools.push_back(t);
  }
  std::ranges::sort(out.Tools);
  return out;
}

std::string MCPToolNote(const std::vector<std::string>& missing) {
  if (missing.empty()) return "";
  return fmt::format("Missing tools: {}. Connect their MCP server, then add them.", fmt::join(missing, ", "));
}

// Looks first for the exact item, written as vendor name, slash, model key, then for the same
// model key under a vendor of the same kind. Without a match in either pass the result is nullopt.
std::optional<int64_t> ModelFor(const std::vector<model::AIModel>& models, const std::vector<model::AIVendor>& vendors,
                                const std::optional<BundleModelRef>& ref) {
  if (!ref) return std::nullopt;
  std::map<int64_t, std::string> kind;
  std::map<int64_t, std::string> name;
  for (const model::AIVendor& v : vendors) {
    kind[v.ID] = v.VendorKey;
    // Vendors tied to a node get no name here, so their models can be found only by kind.
    if (v.NodeID == 0) name[v.ID] = v.Name;
  }
  std::vector<const model::AIModel*> ordered;
  for (const model::AIModel& m : models) ordered.push_back(&m);
  // Both passes take the first match, so sorting makes the lowest ID win whatever order the caller
  // used.
  std::ranges::sort(ordered, {}, [](const model::AIModel* m) { return m->ID; });
  if (!ref->Item.empty()) {
    for (const model::AIModel* m : ordered) {
      auto n = name.find(m->VendorID);
      if (n != name.end() && fmt::format("{}/{}", n->second, m->ModelKey) == ref->Item) return m->ID;
    }
  }
  for (const model::AIModel* m : ordered) {
    auto k = kind.find(m->VendorID);
    if (m->ModelKey == ref->Model && k != kind.end() && k->second == ref->Vendor) return m->ID;
  }
  return std::nullopt;
}

// An empty action leaves the item alone, and a reason is given only when permission was refused.
// An item already here reacts to nothing but replace; a new one is imported on anything except
// skip. Permission is asked only when something would be written.
Decided Decide(std::string_view decision, bool here, const MayWrite& may, std::string_view kind) {
  if (decision == "skip") return {};
  if (here) {
    if (decision != "replace") return {};
    if (!may(kind, true)) return {"", "no permission to change this here"};
    return {"replace", ""};
  }
  if (!may(kind, false)) return {"", "no permission to add this here"};
  return {"import", ""};
}

// Settings that are not an object are treated as empty. Secrets are written last, so they win over
// a plain setting with the same key.
base::Json ToolSettings(const std::map<std::string, std::string>& secrets, const BundleTool& t) {
  base::Json settings = t.Settings.is_object() ? t.Settings : base::Json::object();
  for (const auto& [key, value] : secrets) settings[key] = value;
  return settings;
}

// Unparsable text, a null grant and an empty object all mean no grant. Any other value counts,
// even an empty string.
bool ConfigHasGrant(std::string_view config) {
  base::Json j = base::ParseJsonValue(config);
  if (j.is_discarded() || !j.is_object()) return false;
  auto it = j.find("grant");
  if (it == j.end()) return false;
  return !it->is_null() && !(it->is_object() && it->empty());
}

// Runs from the template down to the keys, because the allowed fields are known only once template
// and variant are. Setting values are not examined, only their keys.
std::string ToolProblem(const tool::TemplateRegistry& templates, const std::map<std::string, std::string>& secrets,
                        const BundleTool& t) {
  auto tmpl = templates.Get(t.Template);
  if (!tmpl) return fmt::format("{} tools are not available here", Quote(t.Template));
  const std::string prefix = t.Template + "_";
  // Something must follow the prefix: for api, api_crm passes and api_ does not.
  if (!t.Name.starts_with(prefix) || t.Name.size() == prefix.size()) {
    return fmt::format("not a valid {} tool name", Quote(t.Template));
  }
  if (!OnOrOff(t.Status)) return std::string(kNeitherOnNorOff);
  auto fields = tmpl->Fields(t.Variant);
  if (!fields) return fmt::format("{} tools have no {} kind here", Quote(t.Template), Quote(t.Variant));
  std::set<std::string> keys;
  for (const tool::Section& s : *fields) {
    for (const tool::Field& f : s.Fields) keys.insert(f.Key);
  }
  if (t.Settings.is_object()) {
    for (const auto& [k, v] : t.Settings.items()) {
      if (!keys.contains(k)) return fmt::format("unknown setting {}", Quote(k));
    }
  }
  std::set<std::string> secret;
  for (const std::string& p : tmpl->SecretPaths(t.Variant)) {
    if (!p.empty()) secret.insert(p);
  }
  for (const auto& [k, v] : secrets) {
    if (!secret.contains(k)) return fmt::format("{} is not a password field", Quote(k));
  }
  // A secret field among the plain settings is refused. The unknown-setting check ran earlier, so
  // a key that gets here is a field of this variant.
  if (t.Settings.is_object()) {
    for (const auto& [k, v] : t.Settings.items()) {
      if (secret.contains(k)) return fmt::format("{} is not encrypted", Quote(k));
    }
  }
  return "";
}

tool::Input ToolInput(const std::map<std::string, std::string>& secrets, const BundleTool& t) {
  tool::Input in;
  const std::string prefix = t.Template + "_";
  // api_crm becomes crm; a name without the prefix is used whole.
  in.Alias = t.Name.starts_with(prefix) ? t.Name.substr(prefix.size()) : t.Name;
  in.Variant = t.Variant;
  in.Settings = ToolSettings(secrets, t);
  in.DisplayName = t.DisplayName;
  in.Description = t.Description;
  in.Guide = t.Guide;
  in.ParamDescriptions = t.ParamDescriptions;
  return in;
}

namespace {

// Apps cannot run on a server without the app runtime.
constexpr std::string_view kNoApps = "Apps cannot run on this computer.";

// Used where apps cannot run. Listing, needs and preview still succeed, with nothing to offer or a
// blocked item, while export and import fail.
class AppsNotHere final : public AppSeam {
 public:
  base::Result<std::optional<std::vector<TransferItem>>> Items(const base::Context&, const WorkspaceIndex&) override {
    // This is a success holding nullopt, which a caller can tell from an empty list.
    return std::nullopt;
  }
  base::Result<std::vector<TransferRef>> Needs(const base::Context&, const model::Artifact&,
                                               const WorkspaceIndex&) override {
    return std::vector<TransferRef>{};
  }
  base::Result<std::pair<BundleApp, std::map<std::string, std::string>>> Export(const base::Context&,
                                                                                const model::Artifact&,
                                                                                const WorkspaceIndex&,
                                                                                const TransferSelection&) override {
    return base::Fail("apps are not available here");
  }
  base::Result<TransferPreviewItem> Preview(const base::Context&, int64_t, const CarriedApp& app, const WorkspaceIndex&,
                                            const std::map<std::string, bool>&, bool) override {
    return TransferPreviewItem{std::string(kApp), app.Record.Name, "", "blocked", std::string(kNoApps), {}};
  }
  base::Result<void> Import(const base::Context&, int64_t, const CarriedApp&, const model::Artifact*,
                            const WorkspaceIndex&, const model::Actor&) override {
    return base::Fail(std::string(kNoApps));
  }
};

}  // namespace

std::unique_ptr<AppSeam> NoApps() { return std::make_unique<AppsNotHere>(); }

// Has the template build the tool and passes on its error message. The built value is dropped;
// only the outcome matters here.
std::string Transfers::CheckTool(const std::map<std::string, std::string>& secrets, const BundleTool& t) const {
  auto tmpl = d_.Templates.Get(t.Template);
  if (!tmpl) return fmt::format("{} tools are not available here", Quote(t.Template));
  auto built = tmpl->Build(ToolInput(secrets, t));
  if (!built) return built.error().Message();
  return "";
}

}  // namespace kuv::app::transfer
