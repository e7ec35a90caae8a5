// Reading a call's JSON arguments into typed fields, and the brain rules the
// three tools share (package-private).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "model/content.h"
#include "store/content.h"
#include "tool/tool.h"

namespace kuv::tools::brain {

// The arguments as an object; nothing when they are not JSON, not an object,
// or a named member has the wrong type.
class Args {
 public:
  static std::optional<Args> Parse(std::string_view json);
  std::string Text(const char* key) const;
  int64_t Int(const char* key) const;
  bool Bool(const char* key) const;
  std::vector<int64_t> Ints(const char* key) const;
  // Every listed member, when present and not null, has the JSON type given
  // ('s' string, 'i' integer, 'b' boolean, 'a' array of integers).
  bool Typed(std::initializer_list<std::pair<const char*, char>> members) const;

 private:
  base::Json v_;
};

inline constexpr char kNotJSON[] = "the arguments were not valid JSON.";

// The limit of a search: 10 when not positive, at most 25.
int SearchLimit(int64_t limit);

// Every brain of the workspace whose id is assigned, by name.
base::Result<std::vector<model::Brain>> Reachable(const base::Context& ctx, store::BrainStore& brains,
                                                  int64_t workspace_id, const std::vector<int64_t>& assigned);
// The first brain the name designates: by name under case folding, by slug,
// or by the name's slug.
const model::Brain* MatchBrain(const std::vector<model::Brain>& list, std::string_view name);

base::Json HitsJson(const std::vector<model::BrainHit>& hits);
// The first category of the brain whose name equals `name` under folding.
base::Result<std::optional<model::BrainCategory>> CategoryNamed(const base::Context& ctx, store::BrainStore& brains,
                                                                int64_t workspace_id, int64_t brain_id,
                                                                std::string_view name);
base::Json RelatedJson(const std::vector<model::BrainLink>& links);

}  // namespace kuv::tools::brain
