/*
 * Works out, item by item, what importing a bundle into a workspace would do: new, exists, or
 * blocked with a reason. Preview reads the bundle and indexes the workspace, then goes through the
 * kinds so that models come after vendors, and agents, runbooks and apps after the tools, because
 * the later checks look up what the earlier loops found usable. A problem of one item blocks that
 * item alone, while a failed read, index, runbook check or app preview ends the whole preview with
 * an error. Connections of new tools are tried on a few threads in between, and a failed try adds
 * a note without blocking.
 */
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "app/transfer/transfer.h"
#include "app/vendors.h"
#include "base/text.h"
#include "runbook/rules.h"
#include "skillpkg/skillpkg.h"
#include "store/store.h"
#include "tool/template.h"

namespace kuv::app::transfer {

using base::Quote;

namespace {

// Connection tries of a preview: a few at a time, each bounded, so that an
// uploaded file cannot keep the server dialling.
constexpr size_t kTriesAtOnce = 4;
// The limit holds for one try, not for the whole preview: ten tools that each use up their time
// run as rounds of four, four and two, about 60 seconds in all.
constexpr auto kTryLimit = std::chrono::seconds(20);

// Label stays empty here; Preview fills it for all items at its very end.
TransferPreviewItem Item(std::string_view kind, const std::string& name, bool exists) {
  return TransferPreviewItem{std::string(kind), name, "", exists ? "exists" : "new", "", {}};
}

// Blocks the item with the first problem; false when it is blocked now.
bool Check(TransferPreviewItem& item, const std::string& problem) {
  // The first reason is never overwritten, so the order of the Check calls in Preview decides
  // which sentence is shown. An empty problem on a blocked item still gives false, which lets
  // callers chain checks with &&.
  if (item.Status == "blocked" || problem.empty()) return item.Status != "blocked";
  item.Status = "blocked";
  item.Reason = problem;
  return false;
}

}  // namespace

// Returns the error text of each failed try, keyed by the tool's position in b.Tools. A position
// absent from the result either connected or could not be tried at all, so the caller must not
// read absence as proof of a connection. Every position must be a valid index into b.Tools.
std::map<size_t, std::string> Transfers::TryConnections(const base::Context& ctx, const Bundle& b,
                                                        const std::vector<size_t>& positions) {
  std::map<size_t, std::string> failed;
  std::mutex mu;
  std::atomic<size_t> next{0};
  auto work = [&] {
    // The atomic counter hands each position to exactly one worker. With six positions, four
    // workers take 0 to 3, and whichever finishes first takes 4, then 5; a worker ends when its
    // number reaches the size.
    for (size_t at = next++; at < positions.size(); at = next++) {
      const BundleTool& t = b.Tools[positions[at]];
      auto tmpl = d_.Templates.Get(t.Template);
      if (!tmpl) continue;
      auto secrets = b.Secrets.find(t.Name);
      auto built = tmpl->Build(
          ToolInput(secrets == b.Secrets.end() ? std::map<std::string, std::string>{} : secrets->second, t));
      if (!built) continue;
      auto [limited, cancel] = base::WithTimeout(ctx, kTryLimit);
      auto tried = tmpl->Test(limited, built->Config);
      cancel();
      if (!tried) {
        // Only the write to the shared map is locked; holding the lock during the try itself would
        // make the workers dial one after another.
        std::lock_guard lock(mu);
        failed[positions[at]] = tried.error().Message();
      }
    }
  };
  std::vector<std::jthread> workers;
  // Never more threads than positions: two positions start two workers, none starts none.
  for (size_t i = 0; i < std::min(kTriesAtOnce, positions.size()); ++i) workers.emplace_back(work);
  // Destroying a jthread joins it. This has to happen before the return, since the workers write
  // to the map by reference.
  workers.clear();  // joins
  return failed;
}

// A failed listing gives the same empty answer as a model that is not here, so callers cannot tell
// the two apart. The qualified call below is needed because the member hides the free function of
// the same name.
std::optional<int64_t> Transfers::ModelFor(const base::Context& ctx, int64_t ws,
                                           const std::optional<BundleModelRef>& ref) {
  if (!ref) return std::nullopt;
  auto models = d_.Store.AIModels().List(ctx, ws);
  auto vendors = d_.Store.Vendors().List(ctx, ws);
  if (!models || !vendors) return std::nullopt;
  return transfer::ModelFor(*models, *vendors, ref);
}

std::string Transfers::ModelNote(const base::Context& ctx, int64_t ws, const std::optional<BundleModelRef>& ref,
                                 const std::map<std::string, bool>& usable_models) {
  if (!ref) return "";
  // The file's own model comes first, but only if it was not blocked; a blocked one falls through
  // to the search in the workspace.
  if (auto it = usable_models.find(ref->Item); !ref->Item.empty() && it != usable_models.end() && it->second) {
    return fmt::format("Model: {} / {} (in this file).", ref->Vendor, ref->Model);
  }
  if (ModelFor(ctx, ws, ref)) return fmt::format("Model: {} / {}.", ref->Vendor, ref->Model);
  // An unresolved model is told as a note and does not block the runbook.
  return fmt::format("Model {} / {} is missing: it will use the Gateway's model.", ref->Vendor, ref->Model);
}

// Turns the bundle's names into the ids of this workspace. Brains and skills the index does not
// know are dropped without a word, so the result stands for the whole runbook only if the caller
// has made sure they are all here, as Preview does with all_here.
model::Runbook Transfers::RunbookHere(const base::Context& ctx, int64_t ws, const WorkspaceIndex& ix,
                                      std::optional<int64_t> id, const BundleRunbook& r) {
  model::Runbook rb;
  rb.WorkspaceID = ws;
  rb.Name = r.Name;
  rb.Goal = r.Goal;
  rb.Reasoning = r.Reasoning;
  rb.Settings = r.Settings;
  rb.Status = r.Status;
  for (const BundleInput& in : r.Inputs)
    rb.Inputs.push_back({in.Key, in.Label, in.Type, in.Required, in.Help, in.Choices});
  rb.ModelID = ModelFor(ctx, ws, r.Model);
  for (const std::string& b : r.Brains) {
    if (auto it = ix.Brains.find(b); it != ix.Brains.end()) rb.Brains.push_back(it->second.ID);
  }
  // Positions are counted anew from 1 in the order of the bundle's steps.
  int64_t position = 1;
  for (const BundleStep& s : r.Steps) {
    model::RunbookStep step;
    step.Position = position++;
    step.Title = s.Title;
    step.Instructions = s.Instructions;
    for (const BundleStepTool& t : s.Tools) {
      model::RunbookStepTool st{t.Name, {}};
      // Preset values are kept as JSON text, so a string keeps its quotes. The arguments of the
      // checks below are treated the same way.
      for (const auto& [k, v] : t.Preset) st.Preset[k] = v.dump();
      step.Tools.push_back(std::move(st));
    }
    for (const std::string& sk : s.Skills) {
      if (auto it = ix.Skills.find(sk); it != ix.Skills.end()) step.Skills.push_back(it->second.ID);
    }
    for (const BundleCheck& c : s.Checks) {
      model::StepCheck check{c.Kind, c.Tool, {}, {}};
      for (const auto& [k, v] : c.Arguments) check.Arguments[k] = v.dump();
      for (const BundleCondition& k : c.Conditions) check.Conditions.push_back({k.Field, k.Is, k.Value});
      step.Checks.push_back(std::move(check));
    }
    step.MaxRounds = s.MaxRounds;
    rb.Steps.push_back(std::move(step));
  }
  if (id) rb.ID = *id;
  return rb;
}

// Checks the runbook against the tools of the index alone: a tool that only the file brings is
// unknown to the lookup. The result is the first non-empty sentence, or an empty string when there
// is none.
base::Result<std::string> Transfers::RunbookCheck(const base::Context& /*ctx*/, int64_t /*ws*/,
                                                  const WorkspaceIndex& ix, const model::Runbook& rb) {
  auto problems = runbook::Problems(rb, [&](const std::string& name) -> std::optional<model::ToolFacts> {
    auto it = ix.Tools.find(name);
    if (it == ix.Tools.end()) return std::nullopt;
    return model::ToolFacts{runbook::ArgumentsOf(it->second.InputSchema), runbook::RequiredOf(it->second.InputSchema),
                            it->second.Risk == "read_only"};
  });
  for (const auto& [key, sentence] : problems) {
    if (!sentence.empty()) return sentence;
  }
  return std::string();
}

base::Result<TransferPreview> Transfers::Preview(const base::Context& ctx, int64_t ws, std::string_view file,
                                                 std::string_view passphrase, bool may_try, bool may_try_records) {
  auto read = ReadBundle(ctx, file, passphrase, PreviewBudget(file.size()));
  if (!read) return base::Fail(read.error());
  const Bundle& b = *read;
  auto index = Index(ctx, ws);
  if (!index) return base::Fail(index.error());
  const WorkspaceIndex& ix = *index;

  TransferPreview out;
  out.Secrets = b.Head.Secrets;
  // False marks an item of the file that is blocked; a name the file does not hold has no entry.
  // The runbook loop relies on this difference to choose its sentence.
  std::map<std::string, bool> usable_vendors, usable_models, usable_tools;

  for (const BundleVendor& v : b.Vendors) {
    TransferPreviewItem item = Item(kVendor, v.Name, ix.Vendors.contains(v.Name));
    if (ix.VendorTwice.contains(v.Name)) Check(item, "two vendors here already have this name");
    Check(item, VendorProblem(v));
    usable_vendors[v.Name] = item.Status != "blocked";
    out.Items.push_back(std::move(item));
  }
  for (const BundleModel& m : b.Models) {
    TransferPreviewItem item = Item(kModel, m.Name, ix.Models.contains(m.Name));
    auto vendor = ix.Vendors.find(m.Vendor);
    Check(item, ModelProblem(m));
    // A vendor already here is enough, even if the file's own copy of it is blocked. For a vendor
    // found in neither place, operator[] adds a false entry, which reads as missing.
    if (vendor == ix.Vendors.end() && !usable_vendors[m.Vendor]) {
      Check(item, fmt::format("its vendor {} is missing", Quote(m.Vendor)));
    }
    if (item.Status != "blocked") {
      // A vendor that only the file holds has no id here yet, so its offer cannot be asked for.
      if (vendor == ix.Vendors.end()) {
        item.Notes.push_back("Checked with its vendor during import.");
      } else if (item.Status == "new") {
        ModelOffer offer = d_.AI.ModelOffered(ctx, ws, vendor->second.ID, m.ModelKey);
        // A vendor whose models could not be listed blocks nothing; only a list without this model
        // does.
        if (offer.Listed && !offer.Offered) {
          Check(item, fmt::format("{} does not offer a model called {}", m.Vendor, Quote(m.ModelKey)));
        }
      }
    }
    usable_models[m.Name] = item.Status != "blocked";
    out.Items.push_back(std::move(item));
  }
  for (const BundleMCP& s : b.MCPs) {
    auto here = ix.MCP.find(s.Name);
    TransferPreviewItem item = Item(kMCP, s.Name, here != ix.MCP.end());
    Check(item, MCPProblem(s));
    if (here != ix.MCP.end() && MCPToolPrefix(s.Name) != here->second.ToolPrefix) {
      Check(item, "an MCP server with this name here uses another tool prefix");
    }
    if (s.AuthType == "oauth") item.Notes.push_back("Sign in again after import.");
    out.Items.push_back(std::move(item));
  }
  for (const BundleBrain& br : b.Brains) {
    // A brain that was seeded and never changed counts as new, not as existing; agents are treated
    // likewise below.
    TransferPreviewItem item =
        Item(kBrain, br.Name, ix.Brains.contains(br.Name) && !ix.Blank.contains(fmt::format("brain:{}", br.Name)));
    Check(item, BrainProblem(br));
    out.Items.push_back(std::move(item));
  }
  for (const std::string& name : b.Head.Skills) {
    TransferPreviewItem item = Item(kSkill, name, ix.Skills.contains(name));
    // Every name in the head must have its package in Skills, since at() throws otherwise.
    auto package = skillpkg::Read(b.Skills.at(name));
    if (!package) {
      Check(item, fmt::format("unreadable package: {}", package.error().Message()));
    } else if (package->Name != name) {
      Check(item, fmt::format("the package is skill {}, not {}", Quote(package->Name), Quote(name)));
    }
    out.Items.push_back(std::move(item));
  }
  // Kept apart from out.Items so that tools[i] belongs to b.Tools[i]: the positions in to_try and
  // in the failures index both. In out.Items the vendors, models and others before them would
  // shift the positions.
  std::vector<TransferPreviewItem> tools;
  std::vector<size_t> to_try;
  for (size_t i = 0; i < b.Tools.size(); ++i) {
    const BundleTool& t = b.Tools[i];
    TransferPreviewItem item = Item(kTool, t.Name, ix.CustomByName.contains(t.Name));
    // A tool here with this name is replaceable only if it is custom and built on the same
    // template; with anything else the name is taken.
    if (auto here = ix.Tools.find(t.Name);
        here != ix.Tools.end() && !(here->second.Kind == "custom" && here->second.Template == t.Template)) {
      Check(item, "a tool of another kind already has this name");
    }
    auto secrets = b.Secrets.find(t.Name);
    const std::map<std::string, std::string> none;
    const auto& values = secrets == b.Secrets.end() ? none : secrets->second;
    // The && chain skips CheckTool once a problem is found, and keeps blocked or existing tools
    // from being dialled.
    if (Check(item, ToolProblem(d_.Templates, values, t)) && Check(item, CheckTool(values, t)) &&
        item.Status == "new") {
      to_try.push_back(i);
    }
    if (t.SignedIn) item.Notes.push_back("Reconnect after import.");
    usable_tools[t.Name] = item.Status != "blocked";
    tools.push_back(std::move(item));
  }
  // Trying connections dials addresses the file names: only for someone who
  // may set up tools here.
  if (may_try && !to_try.empty()) {
    const auto failed = TryConnections(tool::ForWorkspace(ctx, ws), b, to_try);
    // A failed try leaves the status and usable_tools as they are, so agents and runbooks that
    // need the tool are not blocked by it.
    for (const auto& [at, text] : failed) {
      if (text.empty()) continue;
      tools[at].Notes.push_back(fmt::format(
          "Could not connect from here: {}. It is imported, and works once the server can be reached.", text));
    }
  }
  for (TransferPreviewItem& t : tools) out.Items.push_back(std::move(t));

  // The names agents and runbooks may refer to: what is here together with what the file brings.
  std::set<std::string> brains, skills, models;
  for (const auto& [name, br] : ix.Brains) brains.insert(name);
  for (const BundleBrain& br : b.Brains) brains.insert(br.Name);
  for (const auto& [name, s] : ix.Skills) skills.insert(name);
  for (const std::string& s : b.Head.Skills) {
    if (!s.empty()) skills.insert(s);
  }
  for (const auto& [name, m] : ix.Models) models.insert(name);
  // A model blocked in the file is taken out even if one of that name is here, so an agent naming
  // it is judged as if it were absent.
  for (const auto& [name, usable] : usable_models) {
    if (usable) {
      models.insert(name);
    } else {
      models.erase(name);
    }
  }

  for (const BundleAgent& a : b.Agents) {
    TransferPreviewItem item =
        Item(kAgent, a.Key, ix.Agents.contains(a.Key) && !ix.Blank.contains(fmt::format("agent:{}", a.Key)));
    if (Check(item, AgentShape(a))) {
      // Only Problem blocks the agent; the tools listed beside it at most become a note.
      Missing missing = AgentMissing(ix, models, brains, skills, usable_tools, a);
      if (Check(item, missing.Problem)) {
        if (std::string note = MCPToolNote(missing.Tools); !note.empty()) item.Notes.push_back(std::move(note));
      }
    }
    out.Items.push_back(std::move(item));
  }
  for (const BundleRunbook& r : b.Runbooks) {
    TransferPreviewItem item = Item(kRunbook, r.Name, ix.Runbooks.contains(r.Name));
    if (Check(item, RunbookShape(r))) {
      std::string missing;
      for (const std::string& br : r.Brains) {
        if (missing.empty() && !brains.contains(br)) missing = fmt::format("missing brain {}", Quote(br));
      }
      // Stays true only while every brain, tool and skill of the runbook is already in the
      // workspace. Only then can RunbookHere resolve all names and RunbookCheck find all tools;
      // otherwise the full check is left to the import.
      bool all_here = std::ranges::all_of(r.Brains, [&](const std::string& br) { return ix.Brains.contains(br); });
      for (const BundleStep& s : r.Steps) {
        for (const BundleStepTool& t : s.Tools) {
          if (!ix.Tools.contains(t.Name)) {
            all_here = false;
            auto usable = usable_tools.find(t.Name);
            // Only the first gap is kept. A tool that is neither here nor in the file is
            // "missing", while one in the file with usable false "cannot be imported"; a usable
            // one leaves no sentence but still turns all_here off.
            if (missing.empty() && usable == usable_tools.end()) {
              missing = fmt::format("missing tool {}", Quote(t.Name));
            } else if (missing.empty() && !usable->second) {
              missing = fmt::format("needs tool {}, which cannot be imported", Quote(t.Name));
            }
          }
        }
        for (const std::string& sk : s.Skills) {
          if (!ix.Skills.contains(sk)) all_here = false;
          if (missing.empty() && !skills.contains(sk)) missing = fmt::format("missing skill {}", Quote(sk));
        }
      }
      if (Check(item, missing)) {
        if (!all_here) {
          item.Notes.push_back("Fully checked during import.");
        } else {
          auto problem = RunbookCheck(ctx, ws, ix, RunbookHere(ctx, ws, ix, std::nullopt, r));
          if (!problem) return base::Fail(problem.error());
          Check(item, *problem);
        }
      }
    }
    // Added to blocked runbooks too, since it stands outside the checks.
    if (std::string note = ModelNote(ctx, ws, r.Model, usable_models); !note.empty()) {
      item.Notes.push_back(std::move(note));
    }
    out.Items.push_back(std::move(item));
  }
  // Apps come last because their preview is given usable_tools, which is complete only after the
  // tools loop.
  for (const CarriedApp& app : b.Apps) {
    auto item = d_.Apps.Preview(ctx, ws, app, ix, usable_tools, may_try_records);
    if (!item) return base::Fail(item.error());
    out.Items.push_back(std::move(*item));
  }
  for (TransferPreviewItem& item : out.Items) item.Label = b.Label(item.Kind, item.Name);
  return out;
}

}  // namespace kuv::app::transfer
