// write_skill: an agent writes down a procedure it worked out as a new
// skill, or a new live version of a skill an agent wrote. Each validation
// and each call plans the whole write from a fresh read of the store; the
// store's Learn catches what changed in between.
#include <fmt/format.h>

#include <set>
#include <variant>

#include "base/jsonenc.h"
#include "base/text.h"
#include "model/unicode.h"
#include "skillpkg/skillpkg.h"
#include "store/errors/errors.h"
#include "tool/result.h"
#include "tools/skills/shared.h"
#include "tools/skills/skills.h"

namespace kuv::tools::skills {

namespace {

using base::Json;

// The call's arguments after decoding. Text that is absent or null becomes an empty string and a
// missing list an empty one, so from here on an omission and an empty value look the same.
struct WriteArgs {
  std::string Operation;
  std::string Skill;
  std::string Description;
  std::string Instructions;
  std::vector<skillpkg::Edit> Files;
  std::vector<std::string> Remove;
};

// A write that passed every check in MakePlan. The validator uses only the card texts, while Store
// uses the package, From, Label and Changed.
struct Plan {
  model::SkillPackage Package;
  // The version an edit was built on, or 0 for a new skill. Store tells the two operations apart
  // by this value alone.
  int64_t From = 0;
  std::string Label;
  std::vector<std::string> Changed;
  std::string CardTitle;
  std::string CardPrompt;
};

constexpr std::string_view kNotJSON = "the arguments were not valid JSON.";

// Gives nullopt for text that does not parse, for JSON that is not an object and for a member of
// the wrong type. Unknown members are ignored, and Precheck turns nullopt into the refusal the
// agent sees.
std::optional<WriteArgs> Decode(std::string_view json) {
  auto parsed = base::ParseJson(json);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Json& v = *parsed;
  WriteArgs a;
  try {
    // A value that is neither null nor a string makes get throw, and the catch below then rejects
    // the whole call rather than dropping one argument. Testing contains first keeps operator[]
    // from inserting a null member.
    auto text = [&](const char* key) { return v.contains(key) && !v[key].is_null() ? v[key].get<std::string>() : ""; };
    a.Operation = text("operation");
    a.Skill = text("skill");
    a.Description = text("description");
    a.Instructions = text("instructions");
    if (v.contains("files") && !v["files"].is_null()) {
      for (const auto& f : v["files"]) {
        // A missing path or content becomes an empty string here. An entry that is not an object,
        // or a member that is not a string, throws and ends in nullopt.
        a.Files.push_back({f.value("path", ""), f.value("content", "")});
      }
    }
    if (v.contains("remove") && !v["remove"].is_null()) a.Remove = v["remove"].get<std::vector<std::string>>();
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  return a;
}

using Planned = std::variant<Plan, tool::Result>;

// Carries an answer for the agent as the refusal side of Planned. If building that answer failed,
// the failure stays an error and is not mistaken for a refusal.
base::Result<Planned> Refuse(base::Result<tool::Result> r) {
  if (!r) return base::Fail(r.error());
  return Planned(std::move(*r));
}

// A package refusal reaches the agent word for word; any other error is a
// failure of the server.
base::Result<Planned> Refused(const base::Error& err) {
  if (auto r = skillpkg::RejectionOf(err)) return Refuse(tool::BadArguments(r->Reason));
  return base::Fail(err);
}

// Shared by MakePlan, which sees the ownership in the list it read, and by Store, for when the
// store itself refuses at the time of writing.
std::string PersonsSkill(std::string_view label) {
  return fmt::format("{} was added by a person, and an agent may only change a skill an agent wrote.",
                     base::Quote(label));
}

// Two paths a.md and b.py give "a.md, b.py"; an empty list gives an empty string.
std::string Joined(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) out += (out.empty() ? "" : ", ") + p;
  return out;
}

// Has three outcomes: a Plan, a refusal to pass on to the agent, or an error when the store could
// not be read or the package could not be built. It only reads from the store, so the validator
// can run it without changing anything.
base::Result<Planned> MakePlan(const base::Context& ctx, store::SkillStore& shelf, int64_t ws, const WriteArgs& a) {
  const std::string op(base::TrimSpace(a.Operation));
  const std::string name(base::TrimSpace(a.Skill));
  if (op != "create" && op != "edit") {
    return Refuse(tool::BadArguments(fmt::format("{} is create or edit.", base::Quote("operation"))));
  }
  if (name.empty())
    return Refuse(tool::BadArguments("name the skill in `skill`: its handle, lowercase words joined by hyphens."));
  // The paths this call sends, kept so that the script check at the end can tell them from files
  // the skill already had.
  std::set<std::string> written;
  for (const auto& f : a.Files) written.insert(f.Path);
  auto skills = shelf.Skills(ctx, ws);
  if (!skills) return base::Fail(base::Errorf("list skills: {}", skills.error()));

  Plan plan;
  // A placeholder, since a Result must hold something. Both branches assign it and return on
  // failure, so it holds a package once the branches are done.
  base::Result<skillpkg::Built> built = base::Fail(base::Error("unplanned"));
  if (op == "create") {
    for (const auto& s : *skills) {
      // Names are compared without regard to case, so creating "Ticket-Triage" is refused when
      // "ticket-triage" exists.
      if (!model::unicode::EqualFold(s.Name, name)) continue;
      // Who wrote the existing skill decides the advice: an agent's skill can be opened and
      // edited, while a person's leaves only another name.
      if (s.AgentCreated) {
        return Refuse(tool::BadArguments(fmt::format(
            "a skill called {} already exists, written by an agent. To change it, open it with {} and use operation "
            "edit.",
            base::Quote(s.Name), "load_skill")));
      }
      return Refuse(tool::BadArguments(fmt::format(
          "a skill called {} already exists and was added by a person, so it cannot be written over. Choose another "
          "name.",
          base::Quote(s.Name))));
    }
    // The empty second argument is the package to start from: a new skill has no earlier files,
    // where an edit passes those of its active version.
    built = skillpkg::Assemble(name, {}, a.Description, a.Instructions, a.Files, a.Remove);
    if (!built) return Refused(built.error());
    plan.Label = name;
    plan.CardTitle = "Write a new skill";
    plan.CardPrompt =
        fmt::format("Save {} as a new skill, in use at once: {}.", base::Quote(name), Joined(built->Changed));
  } else {
    const model::Skill* skill = Pick(*skills, name);
    if (skill == nullptr) {
      return Refuse(tool::BadArguments(
          fmt::format("there is no skill called {}. To write a new one, use operation create.", base::Quote(name))));
    }
    // Ownership is tested before status and version, so a person's skill that is also switched off
    // is refused for being a person's.
    if (!skill->AgentCreated) return Refuse(tool::Blocked(PersonsSkill(skill->Label())));
    if (skill->Status != "active") {
      return Refuse(
          tool::Blocked(fmt::format("{} is switched off, so it cannot be changed.", base::Quote(skill->Name))));
    }
    if (skill->ActiveVersionID == 0) {
      return Refuse(tool::Failed(
          fmt::format("{} has no version in use, so there is nothing to change.", base::Quote(skill->Name))));
    }
    // The edit starts from the files of the version in use, read in full, because Assemble builds
    // a whole package and not a difference.
    auto files = PackageOf(ctx, shelf, ws, skill->ActiveVersionID);
    if (!files) return base::Fail(files.error());
    built = skillpkg::Assemble(skill->Name, *files, a.Description, a.Instructions, a.Files, a.Remove);
    if (!built) return Refused(built.error());
    // Handed to Learn later, so that the store can report a conflict if the skill has moved on
    // from the version this package was built on.
    plan.From = skill->ActiveVersionID;
    plan.Label = skill->Label();
    plan.CardTitle = "Change a skill";
    plan.CardPrompt = fmt::format(
        "Save a new version of {}, in use at once, changing {}. The version before it stays in the skill's history.",
        base::Quote(plan.Label), Joined(built->Changed));
  }
  // Only scripts sent in this call must be runnable. If a skill already holds a script of another
  // kind, an edit that touches just its instructions still passes. The check comes after Assemble
  // because it needs the file type recorded in the package.
  for (const auto& f : built->Package.Files) {
    if (written.contains(f.Path) && f.FileType == "script" && !skillpkg::Runnable(f.Path)) {
      return Refuse(tool::BadArguments(
          fmt::format("{} cannot be run: a skill's scripts may be {}.", f.Path,
                      "Python (.py), JavaScript (.js, .mjs, .cjs), shell (.sh) or PowerShell (.ps1)")));
    }
  }
  // Moved only now, because the card prompts above and the script check still read from built.
  plan.Package = std::move(built->Package);
  plan.Changed = std::move(built->Changed);
  return Planned(std::move(plan));
}

// The refusals both the validator and the handler give before planning.
std::optional<base::Result<tool::Result>> Precheck(const model::Actor& writer, const std::optional<WriteArgs>& a) {
  // Tested before the arguments, so a call with no named writer gets this answer even when its
  // JSON is broken. This is also what stops a tool bound to a blank actor from writing.
  if (writer.Name.empty()) {
    return tool::Blocked("Skills are written by this workspace's agents in a conversation, and this call is not one.");
  }
  if (!a) return tool::BadArguments(kNotJSON);
  return std::nullopt;
}

// Hands the plan to Learn and turns the store errors an agent can act on into answers. Errors not
// matched below are returned as failures. The plan may be out of date by now, so each of these
// cases can occur even though MakePlan found nothing wrong.
base::Result<tool::Result> Store(const base::Context& ctx, store::SkillStore& shelf, int64_t ws, const Plan& plan,
                                 const model::Actor& writer) {
  // A new skill gets no change summary, as there is no earlier version to compare with.
  const std::string summary = plan.From == 0 ? "" : skillpkg::Summary(plan.Changed);
  auto learned = shelf.Learn(ctx, ws, plan.Package, plan.From, summary, writer);
  if (!learned) {
    const base::Error& err = learned.error();
    const std::string pkg = base::Quote(plan.Package.Name);
    // The same store error means different things by operation. With From at 0 the name was taken
    // after planning, so repeating the call cannot work and it is a bad argument. The case below
    // is an edit whose base version was replaced, which is answered as transient because it can be
    // redone on the new text.
    if (base::Is(err, store::ErrConflict) && plan.From == 0) {
      return tool::BadArguments(fmt::format(
          "a skill called {} was written a moment ago. Open it with {} and edit it instead.", pkg, "load_skill"));
    }
    if (base::Is(err, store::ErrConflict)) {
      return tool::Transient(fmt::format(
          "{} was changed by someone else just now. Open it again with {} and make your change to what it says now.",
          pkg, "load_skill"));
    }
    if (base::Is(err, store::ErrNotAgentSkill)) return tool::Blocked(PersonsSkill(plan.Label));
    if (base::Is(err, store::ErrNotFound)) return tool::BadArguments(fmt::format("there is no skill called {}.", pkg));
    return base::Fail(err);
  }
  Json answer = {{"skill", learned->Name}, {"name", learned->Label()}, {"changed", plan.Changed}};
  // The version number is left out of the answer when the store returns none.
  if (learned->Version) answer["version"] = learned->Version->Number;
  answer["note"] = plan.From == 0
                       ? "Written, and in use now. In later turns it can be found with search_skill and opened with "
                         "load_skill by any agent that writes skills."
                       : "Saved as a new version, and in use now. The version before it stays in the skill's history.";
  return tool::Success(answer);
}

Json Property(std::string_view type, std::string_view description) {
  return {{"type", type}, {"description", description}};
}

}  // namespace

tool::Schema WriteSchema() {
  tool::Schema s;
  s.Name = "write_skill";
  s.FriendlyName = "Write skills";
  s.Kind = std::string(tool::kBuiltin);
  s.Risk = std::string(tool::kInternalWrite);
  s.FriendlyNarration = "Writing a skill";
  s.Description =
      "Write a skill: a procedure for a job, kept so that you and other agents can follow it in later conversations. "
      "`create` writes a new one. `edit` changes a skill an agent wrote, whichever agent, and the change is in use at "
      "once; a skill a person added cannot be changed. Before editing, open the skill with load_skill (find it with "
      "search_skill) so you change what it says now. `instructions` is the Markdown an agent reads when it opens the "
      "skill: start it with a # title, and write no --- frontmatter block, because the description goes in "
      "`description`. `files` adds or replaces whole files beside it: documents such as references/<topic>.md, and "
      "scripts under scripts/, which skill_exec runs and which may be Python (.py), JavaScript (.js, .mjs, .cjs), "
      "shell (.sh) or PowerShell (.ps1). `remove` takes files out. On an edit, leave out whatever stays the same.";
  s.About =
      "Lets the agent write down a procedure it has worked out as a skill, with its scripts, and improve the skills "
      "agents have written, so a later conversation can follow it. A skill a person added cannot be changed this way.";
  Json operation = Property(
      "string", "create writes a new skill; edit changes one an agent wrote and makes the change live at once.");
  // A braced list becomes a JSON object only if each element is itself a pair starting with a
  // string. These are two plain strings, so the result is an array, as it is for the `required`
  // lists below.
  operation["enum"] = {"create", "edit"};
  Json file = {
      {"type", "object"},
      {"properties",
       {{"path",
         Property("string", "Where it sits in the skill, such as references/edge-cases.md or scripts/total.py.")},
        {"content", Property("string", "The whole file, as text.")}}},
      {"required", {"path", "content"}}};
  // Only operation and skill are required, because an edit may leave out the rest. The schema text
  // is guidance for the model: Decode and MakePlan check the arguments again for themselves.
  Json schema = {
      {"type", "object"},
      {"properties",
       {{"operation", operation},
        {"skill", Property("string",
                           "The skill's handle: lowercase letters, numbers and single hyphens, up to 64 characters, "
                           "such as \"ticket-triage\". To edit, the handle it is listed under.")},
        {"description",
         Property("string",
                  "What the skill is for and when to use it, in a sentence or two. This is what a "
                  "search matches, so name the job. Required to create; on an edit, only to change it.")},
        {"instructions", Property("string",
                                  "The procedure itself, as Markdown, starting with a # title. Required to create; on "
                                  "an edit, the whole new text, or leave it out to keep what it says.")},
        {"files",
         {{"type", "array"},
          {"items", file},
          {"description", "Documents to add or replace beside the instructions, each written whole."}}},
        {"remove",
         {{"type", "array"},
          {"items", {{"type", "string"}}},
          {"description", "On an edit: the paths of files to take out of the skill."}}}}},
      {"required", {"operation", "skill"}}};
  s.InputSchema = base::EncodeJson(schema).value_or("");
  return s;
}

// Both functions keep a reference to the shelf, which must outlive the tool, and their own copy of
// the writer. They run the same steps of decoding, Precheck and MakePlan, so a new rule belongs in
// those shared functions and not in one of the two.
tool::Tool NewWrite(store::SkillStore& shelf, model::Actor writer) {
  tool::Tool t;
  t.Schema = WriteSchema();
  t.Validate = [&shelf, writer](const base::Context& ctx, const tool::Call& call) -> tool::Validation {
    auto a = Decode(call.Args);
    auto refuse = [](base::Result<tool::Result> r) {
      // A Validation has no place for an error, so if the refusal itself could not be built an
      // empty Result is sent with OK false.
      return tool::Validation{.OK = false, .Result = r ? std::move(*r) : tool::Result{}};
    };
    if (auto early = Precheck(writer, a)) return refuse(std::move(*early));
    auto planned = MakePlan(ctx, shelf, call.WorkspaceID, *a);
    // Here a failed read becomes an answer asking to try again, whereas the handler returns the
    // same failure as an error.
    if (!planned) return refuse(tool::Transient("the skills could not be read just now; try again."));
    if (auto* r = std::get_if<tool::Result>(&*planned)) return refuse(std::move(*r));
    const Plan& p = std::get<Plan>(*planned);
    return tool::Validation{.OK = true, .ApprovalTitle = p.CardTitle, .ApprovalPrompt = p.CardPrompt};
  };
  t.Handle = [&shelf, writer](const base::Context& ctx, const tool::Call& call) -> base::Result<tool::Result> {
    auto a = Decode(call.Args);
    if (auto early = Precheck(writer, a)) return std::move(*early);
    // Plans again instead of reusing the validator's plan, so a skill that changed between
    // approval and this call is judged as it is now.
    auto planned = MakePlan(ctx, shelf, call.WorkspaceID, *a);
    if (!planned) return base::Fail(planned.error());
    if (auto* r = std::get_if<tool::Result>(&*planned)) return std::move(*r);
    return Store(ctx, shelf, call.WorkspaceID, std::get<Plan>(*planned), writer);
  };
  return t;
}

// Joins two reads into package files: the listing gives path, type, size and hash, and one further
// read per file gives the content. Any failed read fails the whole call, since an edit built on a
// partial list would lose the files that were skipped.
base::Result<std::vector<model::PackageFile>> PackageOf(const base::Context& ctx, store::SkillStore& shelf, int64_t ws,
                                                        int64_t version_id) {
  auto listed = shelf.Files(ctx, ws, version_id);
  if (!listed) return base::Fail(base::Errorf("list the version's files: {}", listed.error()));
  std::vector<model::PackageFile> files;
  for (const auto& f : *listed) {
    auto read = shelf.File(ctx, ws, f.ID);
    if (!read) return base::Fail(base::Errorf("read {}: {}", f.Path, read.error()));
    model::PackageFile p;
    p.Path = f.Path;
    p.FileType = f.FileType;
    p.MIMEType = f.MIMEType;
    p.Size = f.SizeBytes;
    p.SHA256 = f.SHA256;
    p.Text = std::move(read->Text);
    p.Bytes = std::move(read->Bytes);
    files.push_back(std::move(p));
  }
  return files;
}

}  // namespace kuv::tools::skills
