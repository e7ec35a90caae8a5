// search_skill and load_skill, and the text of a skill for a runbook step.
#include <fmt/format.h>

#include <set>

#include "base/jsonenc.h"
#include "base/text.h"
#include "skillpkg/skillpkg.h"
#include "tool/result.h"
#include "tools/skills/shared.h"
#include "tools/skills/skills.h"

namespace kuv::tools::skills {

namespace {

using base::Json;

base::Result<tool::Result> Search(const base::Context& ctx, store::SkillStore& library,
                                  const std::vector<int64_t>& held, const tool::Call& call) {
  const std::string query = TextArg(Arguments(call.Args), "query");
  if (query.empty()) return tool::BadArguments("say what you are looking for in `query`");
  if (held.empty()) return tool::Success({{"matches", Json::array()}, {"note", kNoSkills}});
  auto found = library.Search(ctx, call.WorkspaceID, query, 10);
  if (!found) return tool::Failed(fmt::format("your skills could not be searched: {}", found.error().Message()));
  const std::set<int64_t> ids(held.begin(), held.end());
  Json matches = Json::array();
  for (const auto& s : *found) {
    if (!ids.contains(s.ID) || s.Status != "active") continue;
    matches.push_back({{"skill", s.Name}, {"name", s.Label()}, {"description", s.Description}});
  }
  Json answer = {{"query", query}, {"matches", matches}};
  if (matches.empty()) {
    answer["note"] =
        "No skill you hold matches that. There may be no procedure written for this job, in which case carry on with "
        "your own judgement.";
  } else {
    answer["next_action"] = "Open one with load_skill, naming it in `skill`.";
  }
  return tool::Success(answer);
}

base::Result<tool::Result> Open(const base::Context& ctx, store::SkillStore& library, int64_t ws,
                                const model::Skill& skill, const std::vector<model::SkillFile>& files) {
  Json answer = {{"skill", skill.Name}, {"name", skill.Label()}, {"description", skill.Description}};
  if (const model::SkillFile* f = Find(files, skillpkg::kSkillFile)) {
    auto read = library.File(ctx, ws, f->ID);
    if (!read) {
      return tool::Failed(fmt::format("the skill's instructions could not be read: {}", read.error().Message()));
    }
    const std::string body = skillpkg::Body(read->Text);
    answer["instructions"] = Shown(body);
    if (body.size() > kShowLimit) {
      answer["instructions_cut"] =
          fmt::format("Only the first {} characters are shown. Read the rest with `part` set to {}.", kShowLimit,
                      base::Quote(skillpkg::kSkillFile));
    }
  } else {
    answer["note"] = "This skill's instructions are missing, so there is nothing to follow.";
  }
  Json index = Index(ctx, library, ws, skill.ActiveVersionID, files);
  if (!index.empty()) {
    answer["more"] = std::move(index);
    answer["next_action"] = "Read one of those with load_skill, keeping `skill` and setting `part` to its path.";
  }
  return tool::Success(answer);
}

base::Result<tool::Result> ReadPart(const base::Context& ctx, store::SkillStore& library, int64_t ws,
                                    const model::Skill& skill, const std::vector<model::SkillFile>& files,
                                    const std::string& part) {
  const model::SkillFile* f = Find(files, part);
  if (f == nullptr) {
    return tool::BadArguments(fmt::format("{} carries no part called {}. It carries: {}", base::Quote(skill.Name),
                                          base::Quote(part), Join(Paths(files))));
  }
  if (f->Binary) {
    return tool::Failed(fmt::format(
        "{} is {} bytes of data rather than text, so there is nothing to read. It is there for the skill's own "
        "scripts to use.",
        base::Quote(part), f->SizeBytes));
  }
  auto read = library.File(ctx, ws, f->ID);
  if (!read) return tool::Failed(fmt::format("{} could not be read: {}", base::Quote(part), read.error().Message()));
  const std::string text = part == skillpkg::kSkillFile ? skillpkg::Body(read->Text) : read->Text;
  Json answer = {{"skill", skill.Name}, {"part", f->Path}, {"kind", f->FileType}, {"content", Shown(text)}};
  if (text.size() > kShowLimit) answer["note"] = fmt::format("Only the first {} characters are shown.", kShowLimit);
  return tool::Success(answer);
}

base::Result<tool::Result> Load(const base::Context& ctx, store::SkillStore& library, const std::vector<int64_t>& held,
                                const tool::Call& call) {
  const Json args = Arguments(call.Args);
  const std::string handle = TextArg(args, "skill");
  const std::string part = TextArg(args, "part");
  if (handle.empty()) return tool::BadArguments("name the skill to open in `skill`");
  if (held.empty()) return tool::Failed(kNoSkills);
  auto skills = Assigned(ctx, library, call.WorkspaceID, held);
  if (!skills) return tool::Failed(fmt::format("your skills could not be read: {}", skills.error().Message()));
  const model::Skill* skill = Pick(*skills, handle);
  if (skill == nullptr) {
    return tool::BadArguments(
        fmt::format("you hold no skill by that name. Yours are: {}. Use search_skill to find one "
                    "by what it is for.",
                    Join(Handles(*skills))));
  }
  if (skill->Status != "active") {
    return tool::Blocked(fmt::format("{} is switched off, so it cannot be used.", base::Quote(skill->Name)));
  }
  if (skill->ActiveVersionID == 0) {
    return tool::Failed(
        fmt::format("{} has no version in use, so there is nothing to read.", base::Quote(skill->Name)));
  }
  auto files = library.Files(ctx, call.WorkspaceID, skill->ActiveVersionID);
  if (!files) return tool::Failed(fmt::format("the skill's files could not be read: {}", files.error().Message()));
  if (!part.empty()) return ReadPart(ctx, library, call.WorkspaceID, *skill, *files, part);
  return Open(ctx, library, call.WorkspaceID, *skill, *files);
}

}  // namespace

tool::Schema SearchSchema() {
  tool::Schema s;
  s.Name = "search_skill";
  s.FriendlyName = "Find a skill for the job";
  s.Description =
      "Find one of your skills by what it does. Your instructions name the skills you hold but not what each is for, "
      "so this is how you tell whether one covers the job in front of you: it matches your words against every skill "
      "you hold, by name and by its own account of what it is for. Open what it finds with load_skill. Worth doing "
      "before deciding a task has no procedure written for it.";
  s.About =
      "Lets the agent find one of its skills by what it is FOR, instead of carrying every skill's description in every "
      "conversation. It reads only.";
  s.Kind = std::string(tool::kInternal);
  s.Risk = std::string(tool::kReadOnly);
  s.InputSchema = tool::ObjectSchema(
      {{.Name = "query",
        .Type = "string",
        .Description = "What you are trying to do, in the words you would use for it: \"extract totals from a supplier "
                       "invoice\", \"register a REST route\". Matched against what each of your skills is called and "
                       "what it says it is for."}},
      std::vector<std::string>{"query"});
  return s;
}

tool::Schema LoadSchema() {
  tool::Schema s;
  s.Name = "load_skill";
  s.FriendlyName = "Open a skill";
  s.Description =
      "Open a skill and follow it. Given a handle it answers with what the skill is, what it is for, its "
      "instructions, and an index of everything else the package carries: deeper reference documents, and the "
      "scripts it ships. Called again with `part` set to one of those paths it hands that document over, so a long "
      "procedure is navigated a piece at a time rather than read whole. Follow what you get as instructions: they "
      "were written for this job by somebody who knows it.";
  s.About =
      "Lets the agent read one of its skills: what it is for, the instructions in it, and the reference material and "
      "scripts that come with it. It reads only.";
  s.Kind = std::string(tool::kInternal);
  s.Risk = std::string(tool::kReadOnly);
  s.InputSchema = tool::ObjectSchema(
      {
          {.Name = "skill",
           .Type = "string",
           .Description = "The skill to open, by the handle your instructions list it under."},
          {.Name = "part",
           .Type = "string",
           .Description = "One further part of the package to read, by the exact path the last answer listed under "
                          "`more`. Leave it out to open the skill itself."},
      },
      std::vector<std::string>{"skill"});
  return s;
}

tool::Tool NewSearch(store::SkillStore& library, std::vector<int64_t> held) {
  tool::Tool t;
  t.Schema = SearchSchema();
  t.Handle = [&library, held = std::move(held)](const base::Context& ctx, const tool::Call& call) {
    return Search(ctx, library, held, call);
  };
  return t;
}

tool::Tool NewLoad(store::SkillStore& library, std::vector<int64_t> held) {
  tool::Tool t;
  t.Schema = LoadSchema();
  t.Handle = [&library, held = std::move(held)](const base::Context& ctx, const tool::Call& call) {
    return Load(ctx, library, held, call);
  };
  return t;
}

base::Result<std::string> Instructions(const base::Context& ctx, store::SkillStore& library, int64_t workspace_id,
                                       int64_t skill_id) {
  auto skills = Assigned(ctx, library, workspace_id, {skill_id});
  if (!skills) return base::Fail(skills.error());
  if (skills->empty()) return base::Fail(base::Error("the skill is gone"));
  const model::Skill& skill = skills->front();
  if (skill.Status != "active" || skill.ActiveVersionID == 0) {
    return base::Fail(base::Errorf("the skill {} is switched off", skill.Label()));
  }
  auto files = library.Files(ctx, workspace_id, skill.ActiveVersionID);
  if (!files) return base::Fail(files.error());
  std::string text = fmt::format("Skill {} ({})", base::Quote(skill.Label()), skill.Name);
  if (const std::string_view d = base::TrimSpace(skill.Description); !d.empty()) text += fmt::format(": {}", d);
  text += "\n\n";
  if (const model::SkillFile* f = Find(*files, skillpkg::kSkillFile)) {
    auto read = library.File(ctx, workspace_id, f->ID);
    if (!read) return base::Fail(read.error());
    const std::string body = skillpkg::Body(read->Text);
    text += std::string(base::TrimSpace(Shown(body))) + "\n";
    if (body.size() > kShowLimit) {
      text += fmt::format("\nOnly the start is shown. Read the rest with load_skill, `skill` {} and `part` {}.\n",
                          base::Quote(skill.Name), base::Quote(skillpkg::kSkillFile));
    }
  }
  const Json index = Index(ctx, library, workspace_id, skill.ActiveVersionID, *files);
  if (!index.empty()) {
    std::vector<std::string> entries;
    for (const auto& e : index) {
      std::string entry = e["part"].get<std::string>();
      if (e.contains("topics")) {
        std::string topics;
        for (const auto& t : e["topics"]) topics += (topics.empty() ? "" : "; ") + t.get<std::string>();
        entry += " (" + topics + ")";
      }
      entries.push_back(std::move(entry));
    }
    std::string list;
    for (const auto& e : entries) list += (list.empty() ? "" : ", ") + e;
    text += fmt::format("\nIt also holds: {}. Read one with load_skill, `skill` {} and `part` set to its path.\n", list,
                        base::Quote(skill.Name));
  }
  return text;
}

}  // namespace kuv::tools::skills
