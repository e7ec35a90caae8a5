// The job store: work for workers, written before any queue task announces
// it, claimed by one worker at a time by subject prefix, kept alive by
// heartbeats, and finished as completed, given back, retried later or
// dead. Every time it writes comes from the database clock, so workers on
// several hosts agree on what is due and what is stale.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "model/conversation.h"

namespace kuv::store {

class JobStore {
 public:
  virtual ~JobStore() = default;

  // Claims up to `max` due pending jobs whose subject begins with `prefix`,
  // earliest run_after first, counting an attempt each. `owner` must be
  // unique to this one claim.
  virtual base::Result<std::vector<model::Job>> Claim(const base::Context& ctx, const std::string& owner,
                                                      const std::string& prefix, int max) = 0;
  // Errors of the owner operations: "<label>: store: not found" when the
  // job is no longer running under `owner` (it was reclaimed).
  virtual base::Result<> Complete(const base::Context& ctx, const std::string& id, const std::string& owner) = 0;
  // Mints a "job_" id when empty, stores it pending (MaxAttempts 5 when 0;
  // a zero RunAfter is due at once) and fills the record.
  virtual base::Result<> Enqueue(const base::Context& ctx, model::Job& job) = 0;
  // All or none, in statements of at most 100 rows.
  virtual base::Result<> EnqueueMany(const base::Context& ctx, std::vector<model::Job>& jobs) = 0;
  // Pending again at `next_run`, or dead once the attempts are used up.
  virtual base::Result<> Fail(const base::Context& ctx, const std::string& id, const std::string& owner,
                              const std::string& error_text, base::Time next_run) = 0;
  virtual base::Result<model::Job> Get(const base::Context& ctx, const std::string& id) = 0;
  // Renews the lock of a job the owner still holds.
  virtual base::Result<> Heartbeat(const base::Context& ctx, const std::string& id, const std::string& owner) = 0;
  // Running jobs whose lock is older than `staleness` go back to pending
  // (due after `delay`) or die when their attempts are used up; the count.
  virtual base::Result<int64_t> Reclaim(const base::Context& ctx, std::chrono::nanoseconds staleness,
                                        std::chrono::nanoseconds delay) = 0;
  // Gives a job back unrun: pending, due at once, the attempt returned.
  virtual base::Result<> Release(const base::Context& ctx, const std::string& id, const std::string& owner) = 0;
};

}  // namespace kuv::store
