// The tools through which agents use skills: `search_skill` finds a held
// skill by what it is for, `load_skill` opens one and hands over its further
// parts one at a time, `skill_exec` runs one of its scripts on the person's
// own computer, and `write_skill` writes a new skill or a new version of one
// an agent wrote. All read the skill store afresh at every call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "model/identity.h"
#include "store/content.h"
#include "tool/tool.h"
#include "tools/builtin.h"
#include "tools/machine/machines.h"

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

// Hands the skill tools to the tool kit: write_skill registered at start and
// bound for each turn, search_skill, load_skill and (when the person's
// computer runs skill scripts) skill_exec added for an agent that holds
// skills. `machines` may be null when no computer can be linked.
void Give(tools::Makers& makers, store::SkillStore& library, machine::Machines* machines);

}  // namespace kuv::tools::skills
