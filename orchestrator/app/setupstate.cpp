/*
 * Works out set-up progress afresh on each call from the workspace's vendors, models and agents,
 * plus the owner's user row in the personal edition. A failed list ends the call with its error.
 */
#include "app/setupstate.h"

#include <utility>

#include "app/app.h"
#include "app/turninputs.h"
#include "store/store.h"

namespace kuv::app {

SetupState::SetupState(store::Store& st, bool personal, std::string personal_owner, logging::Logger log)
    : vendors_(st.Vendors()),
      models_(st.AIModels()),
      agents_(st.Agents()),
      users_(st.Users()),
      personal_(personal),
      personal_owner_(std::move(personal_owner)),
      log_(std::move(log)) {}

base::Result<SetupProgress> SetupState::Progress(const base::Context& ctx, int64_t workspace_id) {
  auto vendors = vendors_.List(ctx, workspace_id);
  if (!vendors) return base::Fail(vendors.error());
  auto models = models_.List(ctx, workspace_id);
  if (!models) return base::Fail(models.error());
  auto agents = agents_.List(ctx, workspace_id);
  if (!agents) return base::Fail(agents.error());

  SetupProgress p;
  p.HasName = !personal_;
  if (personal_ && !personal_owner_.empty()) {
    // A failed lookup leaves OwnerID at 0 and HasName false.
    if (auto owner = users_.GetByEmail(ctx, personal_owner_)) {
      p.OwnerID = owner->ID;
      // An owner still called "Owner" counts as not having given a name.
      p.HasName = owner->Name != "Owner";
    }
  }
  for (const auto& agent : *agents) {
    if (agent.Key != kGatewayKey) continue;
    for (const auto& m : *models) {
      // A ModelID that matches none of the listed models leaves Ready false and GatewayModel
      // empty.
      if (agent.ModelID && m.ID == *agent.ModelID) {
        p.Ready = true;
        p.GatewayModel = m.ModelKey;
      }
    }
    break;
  }
  p.HasVendor = !vendors->empty();
  p.HasModel = !models->empty();
  return p;
}

}  // namespace kuv::app
