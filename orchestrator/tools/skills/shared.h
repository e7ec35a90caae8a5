// What the skill tools share (package-private): the held skills, choosing a
// skill and a file, the listing of a skill's parts, the cut of long texts
// and lenient argument reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "model/content.h"
#include "store/content.h"

namespace kuv::tools::skills {

inline constexpr size_t kShowLimit = 24576;
inline constexpr std::string_view kNoSkills = "You hold no skills, so there is nothing to read.";

// The call's arguments as an object; empty when they do not decode.
base::Json Arguments(std::string_view json);
// A string member trimmed of white space; empty when absent or no string.
std::string TextArg(const base::Json& args, const char* key);

// The workspace's skills that are held, in the store's order (by name).
base::Result<std::vector<model::Skill>> Assigned(const base::Context& ctx, store::SkillStore& library,
                                                 int64_t workspace_id, const std::vector<int64_t>& held);
// By handle, else by label, without regard to letter case.
const model::Skill* Pick(const std::vector<model::Skill>& skills, std::string_view handle);
// By exact path, else without a leading "./" and without regard to case.
const model::SkillFile* Find(const std::vector<model::SkillFile>& files, std::string_view path);

// Sorted byte by byte.
std::vector<std::string> Handles(const std::vector<model::Skill>& skills);
std::vector<std::string> Paths(const std::vector<model::SkillFile>& files);
// Joined with ", ", or "none".
std::string Join(const std::vector<std::string>& texts);

// One entry per file but SKILL.md, in the order of `files`, with the
// heading trails of its sections; a failed section lookup leaves them out.
base::Json Index(const base::Context& ctx, store::SkillStore& library, int64_t workspace_id, int64_t version_id,
                 const std::vector<model::SkillFile>& files);

// At most the first kShowLimit bytes, never splitting a character.
std::string_view Shown(std::string_view text);

}  // namespace kuv::tools::skills
