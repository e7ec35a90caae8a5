/*
 * Checks runbooks, prepares them for one person on one computer, and turns their runs into agent
 * turns. Prepare gathers the model, the form values and a plan per step, and Begin records a run
 * from them. A waiting run goes on through ResumeCard or Continue, which prepare the steps again
 * from the plan saved with the run, or ends through Stop. Throughout, something the person can act
 * on comes back as a problem keyed by its path, while a failed Result means the work itself could
 * not be done.
 */
#include "app/runbooks.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>

#include <date/date.h>
#include <nlohmann/json.hpp>

#include "agent/runbook.h"
#include "agent/turn.h"
#include "app/inputs.h"
#include "app/lookback.h"
#include "app/roster.h"
#include "base/clock.h"
#include "base/jsonenc.h"
#include "base/text.h"
#include "chat/stream.h"
#include "runbook/text.h"
#include "store/errors/errors.h"
#include "store/parks/parks.h"
#include "store/store.h"
#include "tool/registry.h"
#include "tool/template.h"
#include "tools/skills/skills.h"
#include "tools/source.h"
#include "tools/toolguide/toolguide.h"

namespace kuv::app {
namespace {

constexpr std::string_view kToolGuide = "tool_guide";
constexpr std::string_view kStatementRefusal =
    "a form value cannot be written into a statement; pass it as a parameter";

// The cast matters: a byte above 127 can be negative as a char, and isspace is undefined for that.
bool IsSpaceByte(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// A calendar date written yyyy-mm-dd that exists.
bool IsDate(std::string_view v) {
  // The length is checked first, which makes the fixed positions below valid to read.
  if (v.size() != 10 || v[4] != '-' || v[7] != '-') return false;
  // The eight digit positions. Once they are known to be digits, the stoi calls below cannot
  // throw.
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (std::isdigit(static_cast<unsigned char>(v[i])) == 0) return false;
  }
  const int y = std::stoi(std::string(v.substr(0, 4)));
  const auto m = static_cast<unsigned>(std::stoi(std::string(v.substr(5, 2))));
  const auto d = static_cast<unsigned>(std::stoi(std::string(v.substr(8, 2))));
  // ok() knows the length of each month and leap years, so 2026-02-30 is refused although its
  // shape is right.
  return date::year_month_day{date::year{y}, date::month{m}, date::day{d}}.ok();
}

// Counts from 0, so the first step is steps.0, while the messages people read call it step 1.
std::string StepPath(size_t i) { return fmt::format("steps.{}", i); }

// Names of the sent fields a tool shows as a statement.
std::set<std::string> StatementFields(const tool::Display& d) {
  std::set<std::string> out;
  for (const auto& s : d.Sent) {
    if (s.As == "sql" || s.As == "command") out.insert(s.Field);
  }
  return out;
}

// A JSON text value holding a placeholder that is not the whole text.
bool EmbedsPlaceholder(std::string_view json) {
  // Text that is not valid JSON becomes null here and so counts as holding no placeholder.
  const nlohmann::json v = base::ParseSortedJson(json).value_or(nullptr);
  if (!v.is_string()) return false;
  const std::string& text = v.get_ref<const std::string&>();
  // A value that is one placeholder and nothing else passes; one with words around the placeholder
  // does not.
  return !runbook::Placeholders(text).empty() && !runbook::OnlyPlaceholder(text);
}

}  // namespace

base::Json ToJson(const RunbookChoice& c) {
  base::Json j = base::Json::object();
  j["id"] = c.ID;
  j["name"] = c.Name;
  j["about"] = c.About;
  j["steps"] = c.Steps;
  j["inputs"] = base::Json::array();
  for (const auto& in : c.Inputs) j["inputs"].push_back(model::ToJson(in));
  j["asks_first"] = c.AsksFirst;
  // Written only when there is one, so a reader can go by whether the key is present.
  if (!c.Problem.empty()) j["problem"] = c.Problem;
  return j;
}

std::string FirstSentence(std::string_view text) {
  std::string_view line = base::TrimSpace(text);
  if (auto nl = line.find_first_of("\r\n"); nl != std::string_view::npos) line = line.substr(0, nl);
  line = base::TrimSpace(line);
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c != '.' && c != '!' && c != '?') continue;
    if (i + 1 == line.size()) return std::string(line);
    size_t j = i + 1;
    if (!IsSpaceByte(line[j])) continue;
    while (j < line.size() && IsSpaceByte(line[j])) ++j;
    // A digit or a small letter does not start a sentence, so "Use form no. 5 today" stays whole.
    if (j < line.size() && std::isupper(static_cast<unsigned char>(line[j])) != 0) {
      return std::string(line.substr(0, i + 1));
    }
  }
  return std::string(line);
}

// Names the tool together with the arguments the runbook fixes, so the person sees what will be
// asked. A tool shown as Post message with count 3 and channel "ops" gives "Post message (channel:
// ops, count: 3)".
std::string AskedFirst(const runbook::Preset& fixed, const tool::Schema& declared) {
  std::string out = declared.FriendlyName.empty() ? declared.Name : declared.FriendlyName;
  if (fixed.empty()) return out;
  std::vector<std::string> entries;
  for (const auto& [name, value] : fixed) {
    // Preset values are JSON text; one that does not parse is shown as it stands. Strings lose
    // their quotes below, other values keep their JSON form.
    const nlohmann::json v = base::ParseSortedJson(value).value_or(nlohmann::json(value));
    entries.push_back(fmt::format("{}: {}", name, v.is_string() ? v.get<std::string>() : v.dump()));
  }
  // Sorted so that the wording does not depend on the order the preset is stored in.
  std::sort(entries.begin(), entries.end());
  std::string joined;
  for (const auto& e : entries) joined += (joined.empty() ? "" : ", ") + e;
  return fmt::format("{} ({})", out, joined);
}

// Returns a trimmed value for each declared field, blank ones included, and adds what is wrong to
// problems. The values are returned even when some are bad, so the caller must look at problems
// before using them.
std::map<std::string, std::string> CheckInputs(const std::vector<model::RunbookInput>& fields,
                                               const std::map<std::string, std::string>& given,
                                               RunbookProblemMap& problems) {
  std::map<std::string, std::string> values;
  std::set<std::string> known;
  for (const auto& f : fields) {
    known.insert(f.Key);
    const std::string path = "inputs." + f.Key;
    auto it = given.find(f.Key);
    std::string v = it == given.end() ? "" : std::string(base::TrimSpace(it->second));
    // A blank value is only checked for being required; an optional date left empty is fine.
    if (v.empty()) {
      if (f.Required) problems[path] = "this is needed";
    } else if (f.Type == "date" && !IsDate(v)) {
      // The options are trimmed for the comparison because the value already is; otherwise an
      // option stored with a space at its end could not be chosen.
      problems[path] = "a date, like 2026-10-31";
    } else if (f.Type == "choice" && std::none_of(f.Choices.begin(), f.Choices.end(),
                                                  [&](const std::string& c) { return base::TrimSpace(c) == v; })) {
      problems[path] = "one of the options";
    } else if (f.Type == "number" && !runbook::ParseNumber(v)) {
      problems[path] = "a number";
    }
    values[f.Key] = std::move(v);
  }
  for (const auto& [key, value] : given) {
    // Unknown keys share one path, so with several of them the last in key order is the one
    // reported.
    if (!known.contains(key)) problems["inputs"] = key + " is not a field of this runbook's form";
  }
  return values;
}

// First in the map's own order, which need not be the order the problems were found in.
std::string FirstProblem(const RunbookProblemMap& problems) { return problems.empty() ? "" : problems.begin()->second; }

// Refuses a form value placed inside a longer SQL statement or command, where it would become part
// of the text that gets run. The display lookup is passed in, and a tool it does not know is
// skipped.
void StatementProblems(const model::Runbook& rb,
                       const std::function<std::optional<tool::Display>(std::string_view)>& display,
                       RunbookProblemMap& problems) {
  for (size_t i = 0; i < rb.Steps.size(); ++i) {
    const model::RunbookStep& step = rb.Steps[i];
    for (size_t t = 0; t < step.Tools.size(); ++t) {
      auto shown = display(step.Tools[t].Name);
      if (!shown) continue;
      const std::set<std::string> fields = StatementFields(*shown);
      for (const auto& [arg, value] : step.Tools[t].Preset) {
        if (fields.contains(arg) && EmbedsPlaceholder(value)) {
          problems[fmt::format("{}.tools.{}.preset.{}", StepPath(i), t, arg)] = std::string(kStatementRefusal);
        }
      }
    }
    for (size_t c = 0; c < step.Checks.size(); ++c) {
      const model::StepCheck& check = step.Checks[c];
      // The other kinds of check are not run by the gateway with arguments from here, so they are
      // passed over.
      if (check.Kind != "gateway_runs") continue;
      auto shown = display(check.Tool);
      if (!shown) continue;
      const std::set<std::string> fields = StatementFields(*shown);
      for (const auto& [arg, value] : check.Arguments) {
        if (fields.contains(arg) && EmbedsPlaceholder(value)) {
          problems[fmt::format("{}.checks.{}.arguments.{}", StepPath(i), c, arg)] = std::string(kStatementRefusal);
        }
      }
    }
  }
}

// Checks a runbook as it is written, with no person or computer involved; whether someone may use
// its tools is left to PrepareSteps. The workspace's tools are read once and indexed by name for
// both passes below.
base::Result<RunbookProblemMap> Runbooks::Problems(const base::Context& ctx, int64_t workspace_id,
                                                   const model::Runbook& rb) {
  auto tools = d_.Store.Tools().List(ctx, workspace_id);
  if (!tools) return base::Fail(base::Errorf("list tools: {}", tools.error()));
  std::map<std::string, model::ToolFacts> facts;
  std::map<std::string, const model::Tool*> rows;
  for (const auto& t : *tools) {
    model::ToolFacts f;
    f.Arguments = runbook::ArgumentsOf(t.InputSchema);
    f.Required = runbook::RequiredOf(t.InputSchema);
    f.ReadOnly = t.Risk == tool::kReadOnly;
    facts[t.Name] = std::move(f);
    // Points into the list read above, so that list must stay alive and unchanged until the checks
    // are done.
    rows[t.Name] = &t;
  }
  RunbookProblemMap problems = runbook::Problems(rb, [&](const std::string& name) -> std::optional<model::ToolFacts> {
    auto it = facts.find(name);
    if (it == facts.end()) return std::nullopt;
    return it->second;
  });
  StatementProblems(
      rb,
      [&](std::string_view name) -> std::optional<tool::Display> {
        auto row = rows.find(std::string(name));
        if (row == rows.end()) return std::nullopt;
        // A custom tool's display comes from its template. When the template has none to offer,
        // the lookup goes on to the registry, as it does for other kinds of tool.
        if (row->second->Kind == tool::kCustom && d_.Templates) {
          auto tmpl = d_.Templates->Get(row->second->Template);
          if (const auto* shown = dynamic_cast<const tool::Displayed*>(tmpl.get())) return shown->Display();
        }
        if (auto s = d_.Tools->Lookup(name)) return s->Shown;
        return std::nullopt;
      },
      problems);
  if (rb.ModelID) {
    auto m = d_.Store.AIModels().GetByID(ctx, workspace_id, *rb.ModelID);
    if (!m) {
      // A model that does not exist is a problem with the runbook; a store that cannot be read is
      // a failure of this call.
      if (!base::Is(m.error(), store::ErrNotFound)) return base::Fail(base::Errorf("read model: {}", m.error()));
      problems["model_id"] = "no such model";
    } else if (m->Type != "chat") {
      problems["model_id"] =
          fmt::format("must be a model that answers in words; {} is a {} model", m->ModelKey, m->Type);
    }
  }
  return problems;
}

// Prepares each active runbook for this person and computer, so one they cannot run is still
// listed, with the reason beside it. The model is not checked here, so Prepare can still refuse a
// choice that shows no problem. If one runbook fails to prepare, the whole list fails.
base::Result<std::vector<RunbookChoice>> Runbooks::Choices(const base::Context& ctx, int64_t workspace_id,
                                                           int64_t user_id, const std::string& device_id) {
  auto all = d_.Store.Runbooks().List(ctx, workspace_id);
  if (!all) return base::Fail(all.error());
  std::vector<RunbookChoice> out;
  for (const auto& rb : *all) {
    if (rb.Status != "active") continue;
    auto steps = PrepareSteps(ctx, workspace_id, user_id, rb, device_id);
    if (!steps) return base::Fail(steps.error());
    RunbookChoice c{.ID = rb.ID,
                    .Name = rb.Name,
                    .About = FirstSentence(rb.Goal),
                    .Steps = static_cast<int64_t>(rb.Steps.size()),
                    .Inputs = rb.Inputs,
                    .AsksFirst = std::move(steps->AsksFirst),
                    .Problem = FirstProblem(steps->Problems)};
    out.push_back(std::move(c));
  }
  return out;
}

// Gathers all the problems before giving up, so the person can mend the form in one go. Prepared
// is set only when there are none; a missing or inactive runbook returns early because nothing
// further could be checked.
base::Result<Runbooks::Preparation> Runbooks::Prepare(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                                      int64_t runbook_id, int64_t preferred_model_id,
                                                      const std::map<std::string, std::string>& inputs,
                                                      const std::string& device_id) {
  Preparation out;
  auto rb = d_.Store.Runbooks().GetByID(ctx, workspace_id, runbook_id);
  if (!rb) {
    if (!base::Is(rb.error(), store::ErrNotFound)) return base::Fail(rb.error());
    out.Problems["runbook"] = "there is no such runbook";
    return out;
  }
  if (rb->Status != "active") {
    out.Problems["runbook"] = "this runbook is switched off";
    return out;
  }
  auto chosen = Model(ctx, workspace_id, user_id, preferred_model_id, *rb);
  if (!chosen) return base::Fail(chosen.error());
  if (!chosen->second.empty()) out.Problems["runbook"] = chosen->second;
  std::map<std::string, std::string> values = CheckInputs(rb->Inputs, inputs, out.Problems);
  auto steps = PrepareSteps(ctx, workspace_id, user_id, *rb, device_id);
  if (!steps) return base::Fail(steps.error());
  // emplace keeps a message already stored under the same path.
  for (auto& [path, message] : steps->Problems) out.Problems.emplace(path, std::move(message));
  if (!out.Problems.empty()) return out;
  // Moves the runbook out, so it has to come after the last use of rb.
  out.Prepared = PreparedRunbook{.Runbook = std::move(*rb),
                                 .ModelID = chosen->first,
                                 .Steps = std::move(steps->Plans),
                                 .Inputs = std::move(values)};
  return out;
}

// Returns a model id and an empty text, or 0 and the reason there is none. The runbook's own model
// wins over the preferred one, and when it is gone the run is refused instead of moving to another
// model unasked.
base::Result<std::pair<int64_t, std::string>> Runbooks::Model(const base::Context& ctx, int64_t workspace_id,
                                                              int64_t user_id, int64_t preferred_model_id,
                                                              const model::Runbook& rb) {
  if (rb.ModelID) {
    auto m = d_.Store.AIModels().GetByID(ctx, workspace_id, *rb.ModelID);
    if (!m && !base::Is(m.error(), store::ErrNotFound)) {
      return base::Fail(base::Errorf("read the runbook's model: {}", m.error()));
    }
    // Looked up again although Problems checks it on writing, since the model can be removed or
    // changed afterwards.
    if (!m || m->Type != "chat")
      return std::make_pair(int64_t{0}, std::string("the model this runbook runs on is not available"));
    return std::make_pair(m->ID, std::string());
  }
  // Without a model of its own, the runbook uses what a chat message from this person would,
  // including their preferred model.
  ProfileRequest req;
  req.WorkspaceID = workspace_id;
  req.UserID = user_id;
  req.Channel = "chat";
  req.PreferredModelID = preferred_model_id;
  auto profile = d_.Inputs.ResolveProfile(ctx, req);
  if (!profile) return base::Fail(base::Errorf("resolve the Gateway's model: {}", profile.error()));
  // Asked before the model id, so the person hears that the set-up is missing and not merely that
  // a model is.
  if (!profile->AgentID && !profile->WorkflowVersionID) {
    return std::make_pair(int64_t{0},
                          std::string("the Gateway is not set up yet, so there is no model to run this on"));
  }
  if (profile->ModelID == 0) {
    return std::make_pair(int64_t{0}, std::string("the Gateway has no model, so this runbook has none to run on"));
  }
  return std::make_pair(profile->ModelID, std::string());
}

// Passes the store's answer on unchanged, so a conversation with no waiting run gives ErrNotFound.
base::Result<model::RunbookRun> Runbooks::WaitingRun(const base::Context& ctx, int64_t conversation_id) {
  return d_.Store.Runbooks().WaitingRun(ctx, conversation_id);
}

base::Result<> Runbooks::SaveRun(const base::Context& ctx, model::RunbookRun& run) {
  return d_.Store.Runbooks().SaveRun(ctx, run);
}

base::Result<std::vector<model::Runbook>> Runbooks::RunbookList(const base::Context& ctx, int64_t workspace_id) {
  return d_.Store.Runbooks().List(ctx, workspace_id);
}

base::Result<model::Runbook> Runbooks::RunbookByID(const base::Context& ctx, int64_t workspace_id, int64_t runbook_id) {
  return d_.Store.Runbooks().GetByID(ctx, workspace_id, runbook_id);
}

// Stores the runbook as given; finding its problems is a separate call to Problems.
base::Result<> Runbooks::AddRunbook(const base::Context& ctx, model::Runbook& rb, const model::Actor& actor) {
  return d_.Store.Runbooks().Create(ctx, rb, actor);
}

base::Result<> Runbooks::ChangeRunbook(const base::Context& ctx, model::Runbook& rb, const model::Actor& actor) {
  return d_.Store.Runbooks().Update(ctx, rb, actor);
}

base::Result<> Runbooks::RemoveRunbook(const base::Context& ctx, int64_t workspace_id, int64_t runbook_id) {
  return d_.Store.Runbooks().Delete(ctx, workspace_id, runbook_id);
}

// Gives the model for a chat without a preference. It can be 0, which Model would report as a
// problem and this leaves to the caller.
base::Result<int64_t> Runbooks::GatewayModel(const base::Context& ctx, int64_t workspace_id, int64_t user_id) {
  ProfileRequest req;
  req.WorkspaceID = workspace_id;
  req.UserID = user_id;
  req.Channel = "chat";
  auto profile = d_.Inputs.ResolveProfile(ctx, req);
  if (!profile) return base::Fail(profile.error());
  return profile->ModelID;
}

// Asks for exactly the named tools under the runbook's name and brains, with no extra tools marked
// for confirmation. What the person or the computer cannot use is found by comparing the result
// with the names, as PrepareSteps does.
base::Result<tool::Loadout> Runbooks::StepLoadout(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                                  const std::string& device_id, const tool::Owner& owner,
                                                  const model::Runbook& rb, const std::vector<std::string>& names) {
  TurnInputs::Grants grants{.Tools = names, .Confirm = {}, .Brains = rb.Brains, .WriterID = 0, .WriterName = rb.Name};
  return d_.Inputs.Loadout(ctx, workspace_id, user_id, device_id, owner, grants);
}

namespace {

// Looks in both lists, since a tool that is only loaded on demand is still available to the step.
bool Has(const tool::Loadout& l, std::string_view name) {
  auto same = [&](const tool::Schema& s) { return s.Name == name; };
  return std::any_of(l.Schemas.begin(), l.Schemas.end(), same) ||
         std::any_of(l.OnDemand.begin(), l.OnDemand.end(), same);
}

// The loadout narrowed to the step's tools, with the tool guide when one
// of them has a guide, bound over the narrowed tools alone.
tool::Loadout StepTools(const std::vector<std::string>& names, const tool::Loadout& given) {
  std::set<std::string, std::less<>> kept(names.begin(), names.end());
  for (const auto* list : {&given.Schemas, &given.OnDemand}) {
    for (const auto& s : *list) {
      // Adds to kept while walking the given lists, not kept itself, so the loop is not disturbed.
      if (kept.contains(s.Name) && (!s.Guide.empty() || !s.Topics.empty())) kept.insert(std::string(kToolGuide));
    }
  }
  tool::Loadout out;
  for (const auto& s : given.Schemas) {
    if (kept.contains(s.Name)) out.Schemas.push_back(s);
  }
  for (const auto& s : given.OnDemand) {
    if (kept.contains(s.Name)) out.OnDemand.push_back(s);
  }
  for (const auto& [name, h] : given.Handlers) {
    // Handlers, validators and cards are narrowed by the same names as the schemas; a handler left
    // behind could be called without having been offered.
    if (kept.contains(name)) out.Handlers[name] = h;
  }
  for (const auto& [name, v] : given.Validators) {
    if (kept.contains(name)) out.Validators[name] = v;
  }
  for (const auto& [name, c] : given.Cards) {
    if (kept.contains(name)) out.Cards[name] = c;
  }
  out.Skills = given.Skills;
  if (out.Handlers.contains(std::string(kToolGuide))) {
    // The given guide handler was made for the wider loadout, so it is replaced by one over a copy
    // of the narrowed lists. There are no agents to describe here, hence the empty second list.
    std::vector<tool::Schema> shown = out.Schemas;
    shown.insert(shown.end(), out.OnDemand.begin(), out.OnDemand.end());
    out.Handlers[std::string(kToolGuide)] =
        tools::toolguide::Handler(std::make_shared<const tools::toolguide::TurnTools>(
            std::move(shown), std::vector<tools::toolguide::AgentTool>{}));
  }
  return out;
}

}  // namespace

// Builds one plan per step and notes what stands in the way. A problem does not stop the loop, so
// later steps are still checked, and plans are made even for steps with problems; callers must use
// Plans only when Problems is empty. A step has one path, so a later problem in it replaces an
// earlier one.
base::Result<Runbooks::StepsPrepared> Runbooks::PrepareSteps(const base::Context& ctx, int64_t workspace_id,
                                                             int64_t user_id, const model::Runbook& rb,
                                                             const std::string& device_id) {
  StepsPrepared out;
  // One owner for all the steps and their checks, so they share a session key for the whole run.
  // Each call draws a new one.
  const tool::Owner owner = NextAgentOwner();
  for (size_t i = 0; i < rb.Steps.size(); ++i) {
    const model::RunbookStep& step = rb.Steps[i];
    const std::string path = StepPath(i);
    const size_t position = i + 1;
    agent::RunbookStepPlan plan;
    std::vector<std::string> names;
    for (const auto& t : step.Tools) {
      names.push_back(t.Name);
      // Tools without fixed arguments get no entry, so a lookup in Preset finds only tools that
      // have some.
      if (!t.Preset.empty()) plan.Preset[t.Name] = t.Preset;
    }
    auto loadout = StepLoadout(ctx, workspace_id, user_id, device_id, owner, rb, names);
    if (!loadout) return base::Fail(loadout.error());
    plan.Tools = StepTools(names, *loadout);
    for (const auto& t : step.Tools) {
      // A tool the person may not use is simply absent from the loadout, and this is where that is
      // noticed.
      if (!Has(plan.Tools, t.Name)) {
        out.Problems[path] = fmt::format("step {} uses {}, which you may not use, or which this computer cannot reach",
                                         position, t.Name);
        continue;
      }
      // Collected per use and not per tool, so a tool that two steps use is listed twice, each
      // time with its own fixed arguments.
      if (auto s = plan.Tools.Schema(t.Name); s && s->RequiresApproval)
        out.AsksFirst.push_back(AskedFirst(t.Preset, *s));
    }
    std::vector<std::string> skills;
    for (int64_t id : step.Skills) {
      // Any failure to read the skill, a store error included, is told to the person as a problem
      // of this step and does not fail the call.
      auto text = tools::skills::Instructions(ctx, d_.Store.Skills(), workspace_id, id);
      if (!text) {
        out.Problems[path] =
            fmt::format("step {} needs a skill that cannot be used: {}", position, text.error().Message());
        continue;
      }
      skills.push_back(std::move(*text));
    }
    if (!step.Skills.empty()) {
      // Done after the narrowing, which would strip whatever a source adds beyond the step's own
      // names.
      tools::Fitting fit{.Ctx = ctx,
                         .Loadout = plan.Tools,
                         .WorkspaceID = workspace_id,
                         .UserID = user_id,
                         .DeviceID = device_id,
                         .Owner = owner,
                         .Brains = rb.Brains,
                         .WriterName = rb.Name,
                         .Skills = step.Skills};
      if (auto r = d_.Sources->Fit(tools::Phase::kSkills, fit); !r) return base::Fail(r.error());
    }
    // The tools of the checks the gateway runs itself, each only looking.
    std::vector<std::string> checked;
    for (const auto& c : step.Checks) {
      // Two checks may use the same tool; it is asked for once.
      if (c.Kind == "gateway_runs" && std::find(checked.begin(), checked.end(), c.Tool) == checked.end()) {
        checked.push_back(c.Tool);
      }
    }
    if (!checked.empty()) {
      // Loaded apart from the step's tools and kept in CheckTools, so a check does not widen what
      // the step itself may use.
      auto checks = StepLoadout(ctx, workspace_id, user_id, device_id, owner, rb, checked);
      if (!checks) return base::Fail(checks.error());
      for (const auto& name : checked) {
        auto s = checks->Schema(name);
        if (!s) {
          out.Problems[path] = fmt::format(
              "step {} is checked with {}, which you may not use, or which this computer cannot reach", position, name);
          break;
        }
        // A check that could change things would alter the very state it is meant to judge.
        if (s->Risk != tool::kReadOnly) {
          out.Problems[path] = fmt::format(
              "step {} is checked with {}, which can change things, and a check may only look", position, name);
          break;
        }
      }
      plan.CheckTools = std::move(*checks);
    }
    // The skill texts are joined with a blank line between them and none at either end.
    for (const auto& s : skills) plan.Skills += (plan.Skills.empty() ? "" : "\n\n") + s;
    out.Plans.push_back(std::move(plan));
  }
  return out;
}

// Records what the person said as a step of the run and then marks the conversation as touched.
// Step 0 stands for words outside the numbered steps, such as the request that starts the run.
base::Result<void> Runbooks::SaveWords(const base::Context& ctx, int64_t session_id, int64_t run_id, int64_t step,
                                       const std::string& text) {
  store::AgentStore& st = d_.Store.Agent();
  model::AgentStep said;
  said.SessionID = session_id;
  said.Kind = "user";
  said.Text = text;
  said.RunbookRunID = run_id;
  said.RunbookStep = step;
  if (auto r = st.AddStep(ctx, said); !r) return base::Fail(r.error());
  return st.TouchChat(ctx, session_id);
}

namespace {

// Pairs labels with values in the order of the form. Blank answers are left out, and so are values
// with no matching field.
std::vector<chat::RunbookInputValue> InputValues(const model::Runbook& plan,
                                                 const std::map<std::string, std::string>& values) {
  std::vector<chat::RunbookInputValue> out;
  for (const auto& f : plan.Inputs) {
    auto it = values.find(f.Key);
    if (it != values.end() && !it->second.empty()) out.push_back({f.Label, it->second});
  }
  return out;
}

}  // namespace

// Builds the turn from the plan stored in the run and not from the runbook as it is now, so
// editing the runbook does not change a run under way. The caller must have saved the run already,
// because the look-back handler is bound to its id.
agent::Turn Runbooks::TurnOf(const model::AgentSession& session, int64_t user_id,
                             std::shared_ptr<model::RunbookRun> run, int64_t model_id, const std::string& device_id,
                             std::vector<agent::RunbookStepPlan> plans, std::optional<chat::Show> show) const {
  agent::Turn turn;
  turn.WorkspaceID = session.WorkspaceID;
  turn.SessionID = session.ID;
  turn.UserID = user_id;
  turn.Show = show;
  turn.DeviceID = device_id;
  turn.ModelID = model_id;
  turn.SystemPrompt = run->Plan.Goal;
  turn.Reasoning = run->Plan.Reasoning;
  turn.Settings = run->Plan.Settings;
  turn.AutoApprove = true;
  // Every step reads back over the work of this run only.
  const tool::Handler look_back = d_.ReadBack.RunLookBack(run->ID);
  const tool::Schema look_back_schema = LookBackSchema();
  // Added here and not in PrepareSteps because it needs the run, which does not exist yet when the
  // steps are prepared for a first start.
  for (auto& plan : plans) {
    plan.Tools.Schemas.push_back(look_back_schema);
    plan.Tools.Handlers[look_back_schema.Name] = look_back;
  }
  auto rb = std::make_shared<agent::RunbookTurn>();
  // Reads the run, so it must come before the run is moved on the next line.
  rb->Inputs = InputValues(run->Plan, run->Inputs);
  rb->Run = std::move(run);
  rb->Steps = std::move(plans);
  turn.Runbook = std::move(rb);
  return turn;
}

// Records the run, then the person's request, then builds the turn. The order matters: the request
// carries run->ID, which is only there once CreateRun has succeeded.
base::Result<agent::Turn> Runbooks::Begin(const base::Context& ctx, const model::AgentSession& session, int64_t user_id,
                                          const PreparedRunbook& prepared, const std::string& device_id,
                                          std::optional<chat::Show> show) {
  auto run = std::make_shared<model::RunbookRun>();
  run->WorkspaceID = session.WorkspaceID;
  run->SessionID = session.ID;
  run->UserID = user_id;
  run->RunbookID = prepared.Runbook.ID;
  run->Name = prepared.Runbook.Name;
  // A full copy, which ResumeCard and Continue later prepare from.
  run->Plan = prepared.Runbook;
  run->Inputs = prepared.Inputs;
  run->Status = "running";
  // Steps count from 1 here because 0 marks words that belong to no step.
  run->Step = 1;
  for (const auto& s : prepared.Runbook.Steps) {
    model::RunStep state;
    state.Position = s.Position;
    state.Title = s.Title;
    state.Status = "pending";
    run->Steps.push_back(std::move(state));
  }
  if (auto r = d_.Store.Runbooks().CreateRun(ctx, *run); !r)
    return base::Fail(base::Errorf("record the run: {}", r.error()));
  // Written as the person would have put it: Run the runbook "Month end". and then a line for each
  // filled field, such as Closing date: 2026-10-31.
  std::string words = fmt::format("Run the runbook {}.", base::Quote(prepared.Runbook.Name));
  for (const auto& in : InputValues(prepared.Runbook, prepared.Inputs))
    words += fmt::format("\n{}: {}", in.Label, in.Value);
  if (auto r = SaveWords(ctx, session.ID, run->ID, 0, words); !r) return base::Fail(r.error());
  return TurnOf(session, user_id, std::move(run), prepared.ModelID, device_id, prepared.Steps, show);
}

// Tells whether a tool call was made by a step of this run. An empty optional means it was not,
// which is no error. Entries at step 0 are passed over, since they are the run's opening and
// closing words.
base::Result<std::optional<model::ToolCall>> Runbooks::RunCall(const base::Context& ctx, int64_t session_id,
                                                               int64_t run_id, const std::string& tool_call_id) {
  auto steps = d_.Store.Agent().Transcript(ctx, session_id);
  if (!steps) return base::Fail(steps.error());
  for (const auto& step : *steps) {
    if (step.RunbookRunID != run_id || step.RunbookStep == 0) continue;
    for (const auto& call : step.ToolCalls) {
      if (call.ToolCallID == tool_call_id) return std::optional<model::ToolCall>(call);
    }
  }
  return std::optional<model::ToolCall>();
}

// Finds the run that a waiting approval belongs to. It is empty both when no run waits in the
// conversation and when the card comes from an ordinary turn, so the caller can treat the card as
// a usual one.
base::Result<std::optional<model::RunbookRun>> Runbooks::CardRun(const base::Context& ctx,
                                                                 const model::ParkSnapshot& park) {
  auto run = d_.Store.Runbooks().WaitingRun(ctx, park.SessionID);
  if (!run) {
    if (base::Is(run.error(), store::ErrNotFound)) return std::optional<model::RunbookRun>();
    return base::Fail(run.error());
  }
  auto call = RunCall(ctx, park.SessionID, run->ID, park.ToolCallID);
  if (!call) return base::Fail(call.error());
  if (!*call) return std::optional<model::RunbookRun>();
  return std::optional<model::RunbookRun>(std::move(*run));
}

// Turns down the approval this run is waiting on, if there is one. No pending card, or one that
// belongs to something else in the conversation, counts as success and changes nothing.
base::Result<void> Runbooks::DeclineCard(const base::Context& ctx, int64_t session_id, int64_t run_id) {
  auto park = store::parks::Of(d_.Store).PendingPark(ctx, session_id);
  if (!park) {
    if (base::Is(park.error(), store::ErrNotFound)) return {};
    return base::Fail(park.error());
  }
  auto call = RunCall(ctx, session_id, run_id, park->ToolCallID);
  if (!call) return base::Fail(call.error());
  if (!*call) return {};
  // Both records are updated: the park, so that the card stops waiting, and the tool call, so that
  // the transcript does not keep an open call.
  if (auto r = store::parks::Of(d_.Store).ResolveParkByID(ctx, park->ID, "rejected"); !r) return base::Fail(r.error());
  model::ToolCall& c = **call;
  c.Status = "rejected";
  // The call needs a result to read back later, and this one says that the person refused, which
  // differs from a tool that failed.
  c.Result = R"({"error":"The user did not approve this action.","rejected":true,"success":false})";
  c.CompletedAt = base::SystemClock().Now();
  return d_.Store.Agent().ResolveToolCall(ctx, c);
}

// Goes on after the person answered an approval card. The steps are prepared again because access
// to tools, skills or the computer may have changed while the run waited. With problems the turn
// is empty and nothing has been saved, so the run stays waiting and can be tried again.
base::Result<std::pair<RunbookProblemMap, agent::Turn>> Runbooks::ResumeCard(
    const base::Context& ctx, const model::AgentSession& session, int64_t user_id, model::RunbookRun run,
    agent::Resume resume, const std::string& device_id, std::optional<chat::Show> show) {
  auto steps = PrepareSteps(ctx, session.WorkspaceID, user_id, run.Plan, device_id);
  if (!steps) return base::Fail(steps.error());
  // The 0 means no preferred model: the runbook's own is used, or else the Gateway's.
  auto chosen = Model(ctx, session.WorkspaceID, user_id, 0, run.Plan);
  if (!chosen) return base::Fail(chosen.error());
  RunbookProblemMap problems = std::move(steps->Problems);
  if (!chosen->second.empty()) problems["runbook"] = chosen->second;
  if (!problems.empty()) return std::make_pair(std::move(problems), agent::Turn{});
  run.Status = "running";
  // Saved before the run is moved into the shared pointer, and before the turn exists, so a failed
  // save starts nothing.
  if (auto r = d_.Store.Runbooks().SaveRun(ctx, run); !r) return base::Fail(r.error());
  auto shared = std::make_shared<model::RunbookRun>(std::move(run));
  agent::Turn turn =
      TurnOf(session, user_id, std::move(shared), chosen->first, device_id, std::move(steps->Plans), show);
  turn.Resume = std::move(resume);
  return std::make_pair(RunbookProblemMap{}, std::move(turn));
}

// Goes on after the person wrote an answer instead of using a card. It differs from ResumeCard in
// declining any card still open, recording the answer, and honouring a preferred model.
base::Result<std::pair<RunbookProblemMap, agent::Turn>> Runbooks::Continue(
    const base::Context& ctx, const model::AgentSession& session, int64_t user_id, model::RunbookRun run,
    int64_t preferred_model_id, const std::string& answer, const std::string& device_id,
    std::optional<chat::Show> show) {
  auto steps = PrepareSteps(ctx, session.WorkspaceID, user_id, run.Plan, device_id);
  if (!steps) return base::Fail(steps.error());
  auto chosen = Model(ctx, session.WorkspaceID, user_id, preferred_model_id, run.Plan);
  if (!chosen) return base::Fail(chosen.error());
  RunbookProblemMap problems = std::move(steps->Problems);
  if (!chosen->second.empty()) problems["runbook"] = chosen->second;
  if (!problems.empty()) return std::make_pair(std::move(problems), agent::Turn{});
  // Nothing is written until the problems are ruled out, so a refused answer leaves both the run
  // and its card as they were.
  if (auto r = DeclineCard(ctx, session.ID, run.ID); !r) return base::Fail(r.error());
  // Filed under the run's current step, so that looking back over the run finds the answer where
  // it was given.
  if (auto r = SaveWords(ctx, session.ID, run.ID, run.Step, answer); !r) return base::Fail(r.error());
  run.Status = "running";
  if (auto r = d_.Store.Runbooks().SaveRun(ctx, run); !r) return base::Fail(r.error());
  auto shared = std::make_shared<model::RunbookRun>(std::move(run));
  return std::make_pair(RunbookProblemMap{}, TurnOf(session, user_id, std::move(shared), chosen->first, device_id,
                                                    std::move(steps->Plans), show));
}

// Ends a waiting run for good. No steps are prepared and no model is looked up, so a run can be
// stopped even by someone who could no longer continue it.
base::Result<void> Runbooks::Stop(const base::Context& ctx, const model::AgentSession& session,
                                  model::RunbookRun& run) {
  if (auto r = DeclineCard(ctx, session.ID, run.ID); !r) return base::Fail(r.error());
  // Set before the closing words are made, since StoppedText is given the run.
  run.Status = "stopped";
  if (auto r = d_.Store.Runbooks().SaveRun(ctx, run); !r) return base::Fail(r.error());
  model::AgentStep said;
  said.SessionID = session.ID;
  said.Kind = "assistant";
  said.Text = agent::StoppedText(run);
  said.RunbookRunID = run.ID;
  // Step 0, as with the opening request: the closing words belong to the run as a whole.
  said.RunbookStep = 0;
  return d_.Store.Agent().AddStep(ctx, said);
}

}  // namespace kuv::app
