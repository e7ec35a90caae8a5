// Process leases: every server and worker process keeps a row with a
// heartbeat while it lives, and the runs and background agents it drives
// name its lease as their owner. A process whose heartbeat has not been
// seen for the lapse is taken for dead; exactly one live process takes its
// lease over and recovers what it left, and nobody touches a live one's
// work. Every time here comes from the database clock, so processes on
// several hosts agree on who is alive.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kuv::store {

// What the lease lapses after; beats come several times within it.
inline constexpr std::chrono::seconds kLeaseLapse{10};
inline constexpr std::chrono::seconds kLeaseBeat{2};

class LeaseStore {
 public:
  virtual ~LeaseStore() = default;

  // Writes a fresh lease of this process (`kind` "server", "worker",
  // "personal"), remembered as Mine from now on.
  virtual base::Result<std::string> Begin(const base::Context& ctx, const std::string& kind, const std::string& host,
                                          int64_t pid) = 0;
  // The lease this process holds; empty before Begin.
  virtual std::string Mine() const = 0;
  // Renews this process's lease; false when another process has taken it
  // over meanwhile (this one was taken for dead).
  virtual base::Result<bool> Beat(const base::Context& ctx) = 0;
  // A clean stop. Where nothing in the store is left running (no run, tool
  // call, background agent or runbook run, no conversation held), the lease
  // is handed back: nobody takes it over, and the next start needs no
  // recovery. Otherwise it lapses at once, so that the next process to start
  // takes over what this one leaves without waiting for the lapse. Leases
  // handed back before are forgotten.
  virtual base::Result<> End(const base::Context& ctx) = 0;
  // Whether a start must recover: a lease of another process is there that
  // was not handed back (live, lapsed or killed), or no other lease is
  // there at all (a new database, or work left from before leases).
  virtual base::Result<bool> RecoveryDue(const base::Context& ctx) = 0;
  // Takes over, for this process, every lease that lapsed and nobody live
  // took over; the ids taken.
  virtual base::Result<std::vector<std::string>> TakeOverLapsed(const base::Context& ctx,
                                                                std::chrono::seconds lapse = kLeaseLapse) = 0;
  // The live-looking leases of other processes on `host`, with their
  // process ids, so that a process can tell a predecessor that died on the
  // same computer without waiting for its lapse.
  virtual base::Result<std::vector<std::pair<std::string, int64_t>>> OnHost(const base::Context& ctx,
                                                                            const std::string& host) = 0;
  // That lease lapses at once (its process is known to be gone).
  virtual base::Result<> Lapse(const base::Context& ctx, const std::string& id) = 0;
  // The leases this process took over are forgotten once their work is
  // recovered.
  virtual base::Result<> ForgetTakenOver(const base::Context& ctx) = 0;
};

}  // namespace kuv::store
