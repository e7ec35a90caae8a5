// The stores of the deployment's inference machines: the machines, the
// one-hour join tokens, the machines' certificate authority and the model
// library credential. Machines belong to the deployment, not to a workspace.
// Secrets arrive sealed and leave sealed; the join-token operations take the
// caller's `now` and never read the database's clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "model/config_records.h"
#include "model/identity.h"
#include "store/errors/errors.h"

namespace kuv::store {

class NodeStore {
 public:
  virtual ~NodeStore() = default;

  // By name, then id.
  virtual base::Result<std::vector<model::InferenceNode>> List(const base::Context& ctx) = 0;
  virtual base::Result<model::InferenceNode> Get(const base::Context& ctx, int64_t id) = 0;
  // The empty text gives ErrNotFound without asking the database.
  virtual base::Result<model::InferenceNode> ByNodeID(const base::Context& ctx, std::string_view node_id) = 0;
  virtual base::Result<> Create(const base::Context& ctx, model::InferenceNode& node, const model::Actor& actor) = 0;
  // ErrNotFound when no row changed; node_id never changes.
  virtual base::Result<> Update(const base::Context& ctx, model::InferenceNode& node, const model::Actor& actor) = 0;
  // Also deletes the vendors of every workspace that point at it.
  virtual base::Result<> Delete(const base::Context& ctx, int64_t id) = 0;
};

// A join token as stored: sealed, not hashed, so its signature can be checked.
struct NodeJoinToken {
  int64_t ID = 0;
  int64_t UserID = 0;
  model::Bytes Sealed;
  base::Time ExpiresAt;
};

class NodeJoinStore {
 public:
  virtual ~NodeJoinStore() = default;

  // The person's one token, replacing an earlier one (same id and creation time).
  virtual base::Result<> Mint(const base::Context& ctx, int64_t user_id, const model::Bytes& sealed,
                              base::Time expires_at, base::Time now) = 0;
  // Tokens that expire after `now`, by id.
  virtual base::Result<std::vector<NodeJoinToken>> Live(const base::Context& ctx, base::Time now) = 0;
  // Deletes a live token: true for exactly one of concurrent callers.
  virtual base::Result<bool> Spend(const base::Context& ctx, int64_t id, base::Time now) = 0;
  // Deletes the tokens that expire at `now` or earlier.
  virtual base::Result<> Sweep(const base::Context& ctx, base::Time now) = 0;
};

struct NodeAuthority {
  model::Bytes SealedKey;  // the private key in PEM form, sealed
  std::string CertPEM;
};

class NodeAuthorityStore {
 public:
  virtual ~NodeAuthorityStore() = default;

  // ErrNotFound while the deployment has none.
  virtual base::Result<NodeAuthority> Get(const base::Context& ctx) = 0;
  // ErrConflict when one exists already.
  virtual base::Result<> Create(const base::Context& ctx, const model::Bytes& sealed_key,
                                std::string_view cert_pem) = 0;
};

}  // namespace kuv::store
