#include "app/people.h"

#include "base/executor.h"

namespace kuv::app {

void People::SessionsMayHaveEnded(const base::Context& ctx, int64_t user_id) const {
  if (!sockets_) return;
  base::Go(ctx, [hub = sockets_, user_id] { hub->Recheck(user_id); });
}

base::Result<> People::Furnish(const base::Context& ctx, int64_t workspace_id, int64_t maker,
                               const model::Actor& actor) {
  if (auto r = workspaces_.AddMember(ctx, workspace_id, maker); !r) return r;
  if (auto r = seeds_.SeedOwner(ctx, workspace_id, maker, actor); !r) return r;
  if (auto r = seeds_.SyncTools(ctx, workspace_id); !r) return r;
  if (personal_) return seeds_.SeedPersonalGateway(ctx, workspace_id);
  return {};
}

}  // namespace kuv::app
