// How far a workspace is set up for its first conversation: a vendor, a
// model, a Gateway that uses one, and, in the personal edition, whether the
// owner has told their name yet.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "logging/logging.h"

namespace kuv::store {
class AgentConfigStore;
class AIModelStore;
class Store;
class UserStore;
class VendorStore;
}  // namespace kuv::store

namespace kuv::app {

struct SetupProgress {
  bool Ready = false;  // the Gateway has a model
  bool HasName = false;
  int64_t OwnerID = 0;  // 0 outside the personal edition or before the owner exists
  bool HasVendor = false;
  bool HasModel = false;
  std::string GatewayModel;  // the Gateway model's key, empty when not ready
};

class SetupState {
 public:
  // `personal_owner` is the owner's e-mail address in the personal edition,
  // empty elsewhere.
  SetupState(store::Store& st, bool personal, std::string personal_owner, logging::Logger log);

  // The store's error when a list cannot be read; an owner who cannot be
  // read counts as one not there yet.
  base::Result<SetupProgress> Progress(const base::Context& ctx, int64_t workspace_id);
  const logging::Logger& Log() const { return log_; }

 private:
  store::VendorStore& vendors_;
  store::AIModelStore& models_;
  store::AgentConfigStore& agents_;
  store::UserStore& users_;
  bool personal_;
  std::string personal_owner_;
  logging::Logger log_;
};

}  // namespace kuv::app
