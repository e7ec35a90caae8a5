#include "app/people.h"

namespace kuv::app {

base::Result<> People::Furnish(const base::Context& ctx, int64_t workspace_id, int64_t maker,
                               const model::Actor& actor) {
  if (auto r = workspaces_.AddMember(ctx, workspace_id, maker); !r) return r;
  if (auto r = seeds_.SeedOwner(ctx, workspace_id, maker, actor); !r) return r;
  if (auto r = seeds_.SyncTools(ctx, workspace_id); !r) return r;
  if (personal_) return seeds_.SeedPersonalGateway(ctx, workspace_id);
  return {};
}

}  // namespace kuv::app
