// Turns parked on a person's approval: their cards, one live per
// conversation and the rest queued. A store module: the interface and its
// SQL implementation live in this folder. Its table is older than store
// modules, so its migrations stay in migrations/sql.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "model/conversation.h"
#include "store/store.h"

namespace kuv::store::parks {

class ParkStore {
 public:
  virtual ~ParkStore() = default;

  // Inserts as given ("pending" when the status is empty).
  virtual base::Result<> CreatePark(const base::Context& ctx, model::ParkSnapshot& park) = 0;
  // Inserts "pending" when the conversation has no pending card, else
  // "queued"; true when the new card is the live one.
  virtual base::Result<bool> CreateParkSequenced(const base::Context& ctx, model::ParkSnapshot& park) = 0;
  // The single-use answer of the card's own person, in its workspace, to
  // the live card with that token hash: ErrNotOwner (the card untouched)
  // for anyone else, ErrNotFound when it is not pending, ErrExpired (and
  // the card expired) when too late.
  virtual base::Result<model::ParkSnapshot> ClaimPark(const base::Context& ctx, const std::string& token_hash,
                                                      const std::string& decision, int64_t workspace_id,
                                                      int64_t user_id) = 0;
  // An answered card ("approved", "rejected") becomes pending again.
  virtual base::Result<> ReopenPark(const base::Context& ctx, int64_t park_id) = 0;
  // A queued or pending card gets the status.
  virtual base::Result<> ResolveParkByID(const base::Context& ctx, int64_t park_id, const std::string& status) = 0;
  // Every queued card of the conversation gets the status; the unexpired
  // ones are returned as they were read, for the caller to carry out.
  virtual base::Result<std::vector<model::ParkSnapshot>> ResolveQueuedParks(const base::Context& ctx,
                                                                            int64_t session_id,
                                                                            const std::string& status) = 0;
  // Queues a live card that cannot be shown and makes the next queued one
  // live; true when another card became live.
  virtual base::Result<bool> PassOverPark(const base::Context& ctx, int64_t park_id) = 0;
  // Makes the oldest unexpired queued card live; ErrNotFound when none.
  virtual base::Result<model::ParkSnapshot> ReleaseNextQueuedPark(const base::Context& ctx, int64_t session_id) = 0;
  // The newest unexpired pending card; ErrNotFound when none.
  virtual base::Result<model::ParkSnapshot> PendingPark(const base::Context& ctx, int64_t session_id) = 0;
  virtual base::Result<std::vector<model::ParkSnapshot>> OpenParks(const base::Context& ctx, int64_t session_id) = 0;
  virtual base::Result<std::vector<model::ParkSnapshot>> QueuedParks(const base::Context& ctx, int64_t session_id) = 0;
  virtual base::Result<int64_t> CountWaitingParks(const base::Context& ctx, int64_t session_id) = 0;
};

// The SQL implementation over the database; the handle and the clock must
// outlive it.
std::shared_ptr<ParkStore> NewSQL(store::sqldb::DB& db, const base::Clock& clock);

inline const Module<ParkStore> kModule{&NewSQL};

// The store's park module.
inline ParkStore& Of(Store& store) { return store.Of(kModule); }

}  // namespace kuv::store::parks
