// The tools through which agents use skills: `search_skill` finds a held
// skill by what it is for, `load_skill` opens one and hands over its further
// parts one at a time, `skill_exec` runs one of its scripts on the person's
// own computer, and `write_skill` writes a new skill or a new version of one
// an agent wrote. All read the skill store afresh at every call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "model/identity.h"
#include "store/content.h"
#include "tool/tool.h"
#include "tools/machine/machines.h"
#include "tools/source.h"

namespace kuv::tools::skills {

tool::Schema SearchSchema();
tool::Schema LoadSchema();
tool::Schema ExecSchema();
tool::Schema WriteSchema();

// The tools of one agent over the skills it holds.
tool::Tool NewSearch(store::SkillStore& library, std::vector<int64_t> held);
tool::Tool NewLoad(store::SkillStore& library, std::vector<int64_t> held);

// The versions being put on computers right now: calls that meet the same
// missing version on the same computer share one install.
class Installs;
std::shared_ptr<Installs> NewInstalls();
tool::Tool NewExec(store::SkillStore& library, machine::Machines& machines, std::vector<int64_t> held,
                   std::shared_ptr<Installs> installs);

// write_skill in the writer's name; a writer without a name (a call outside
// a conversation) is refused.
tool::Tool NewWrite(store::SkillStore& shelf, model::Actor writer);

// The text of one skill for a runbook step: header, instructions and what
// else it holds.
base::Result<std::string> Instructions(const base::Context& ctx, store::SkillStore& library, int64_t workspace_id,
                                       int64_t skill_id);

// A version's files with their contents, as the package they came from.
base::Result<std::vector<model::PackageFile>> PackageOf(const base::Context& ctx, store::SkillStore& shelf, int64_t ws,
                                                        int64_t version_id);

// What the source makes: the tools above over one store, or a test's.
struct Kit {
  // write_skill in the writer's name.
  std::function<tool::Tool(model::Actor writer)> Writer;
  // search_skill and load_skill over the held skills, and skill_exec when
  // `exec`: in that order.
  std::function<std::vector<tool::Tool>(const std::vector<int64_t>& held, bool exec)> Held;
  // Whether the person's linked computer runs that tool at the version the
  // server expects.
  std::function<bool(int64_t user_id, std::string_view device_id, std::string_view tool)> Speaks;
};
// `machines` may be null when no computer can be linked.
Kit Over(store::SkillStore& library, machine::Machines* machines);

// Registers write_skill at start and binds it in the agent's name in
// kAgent; in kSkills adds search_skill, load_skill and (when the person's
// computer runs skill scripts) skill_exec for an agent that holds skills.
std::shared_ptr<Source> NewSource(Kit kit);
std::shared_ptr<Source> NewSource(const Deps& deps);

}  // namespace kuv::tools::skills
