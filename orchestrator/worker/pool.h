// The worker pool: runs the jobs of the job store for one capability.
//
// Queue tasks only wake the pool; which job runs is decided by the claim in
// the store, so a job whose task was lost still runs at the next periodic
// wake-up. Run's own thread waits for wake-ups while a slot is free; each of
// the `concurrency` slots, when woken, claims one job at a time under an
// owner string of its own as a long task of the blocking pool, keeps the
// claim alive with heartbeats (a timer) while the handler runs and records
// the outcome. A scanning timer returns jobs whose worker went silent to
// the due work of every pool.
//
//   auto pool = worker::New(st.Jobs(), queue, "default", 8, log);
//   pool->Handle("agent.run", RunFleetMemberJob);
//   auto r = pool->Run(ctx, "default");   // until ctx ends
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/executor.h"
#include "logging/logging.h"
#include "model/conversation.h"
#include "queue/queue.h"
#include "store/jobs.h"

namespace kuv::worker {

// Runs one job. Success completes the job; any error is a failed attempt,
// its text kept as the job's last error. The context ends when the pool
// stops or when another worker has taken the job over.
using Handler = std::function<base::Result<>(const base::Context& ctx, const model::Job& job)>;

// The pool's clocks. The defaults are what every process uses; tests shorten
// them so that staleness and back-off play out in seconds.
struct Timing {
  // How often a running job's claim is renewed.
  base::Duration heartbeat = std::chrono::seconds(3);
  // A claim not renewed for this long belongs to a worker that stopped.
  base::Duration stale = std::chrono::seconds(10);
  // How often stale claims are looked for, and the base of each serving
  // task's periodic wake-up. A returned job is due at once and claimed at
  // once by the pool that returned it when it has room, so the job of a
  // worker that died runs again within stale + scan_every.
  base::Duration scan_every = std::chrono::seconds(3);
  // A failed attempt n waits 2^min(n, 6) of these, plus up to half as much.
  base::Duration backoff_unit = std::chrono::seconds(1);
};

class Pool {
 public:
  // Use New.
  Pool(store::JobStore& jobs, queue::Queue& q, std::string_view capability, int64_t concurrency, logging::Logger log,
       Timing timing);
  // Stops the jobs still running and waits for them.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Registers the handler of a job kind; only before Run.
  void Handle(std::string kind, Handler handler);

  // Serves until the context ends, then waits for every job it runs to
  // finish. A subscription that cannot be made ends it at once with
  // "subscribe worker 0: <cause>". Call once.
  base::Result<> Run(const base::Context& ctx, std::string_view group);

  // This process's worker name: host name, "-", a token.
  const std::string& Instance() const { return instance_; }
  // "jobs." + capability + ".": the subjects this pool claims.
  const std::string& Prefix() const { return prefix_; }
  int64_t Concurrency() const { return concurrency_; }

 private:
  void Serve(const base::Context& ctx, queue::Subscription& sub);
  // False when the context ended first.
  bool WaitForFreeSlot(const base::Context& ctx);
  // Starts up to `most` free slots claiming.
  void StartSlots(const base::Context& ctx, int64_t most);
  void Take(const base::Context& ctx, const std::string& owner_base);
  void Work(const base::Context& ctx, const std::string& owner, const model::Job& job);
  // One renewal of a running job's claim; false when beating should stop.
  bool Beat(const base::Context& job_ctx, const base::CancelFunc& cancel, const std::string& owner,
            const std::string& job_id);
  void Scan(const base::Context& ctx);

  store::JobStore& jobs_;
  queue::Queue& q_;
  std::map<std::string, Handler, std::less<>> handlers_;
  logging::Logger log_;
  const std::string instance_;
  const std::string prefix_;
  const int64_t concurrency_;
  const Timing timing_;

  // The free slots by index, and the jobs running; cancel_ stops them.
  std::mutex slots_mu_;
  std::condition_variable slot_freed_;
  std::vector<int> free_;
  std::shared_ptr<base::Tracker> tasks_ = std::make_shared<base::Tracker>();
  base::CancelFunc cancel_;
};

std::unique_ptr<Pool> New(store::JobStore& jobs, queue::Queue& q, std::string_view capability, int64_t concurrency,
                          logging::Logger log, Timing timing = {});

// When a job whose claim counted `attempts` and that just failed is due
// again: `now` plus 2^min(attempts, 6) units plus a jitter of half that.
base::Time Backoff(base::Time now, int64_t attempts, base::Duration unit = std::chrono::seconds(1));

// A random span in [0, limit); 0 when the limit is not positive or the
// random source fails.
base::Duration Jitter(base::Duration limit);

// Six random bytes as unpadded URL-safe Base64 (8 characters); the current
// time in nanoseconds in base 36 when the random source fails.
std::string Token();

// The host name (or "worker" when it cannot be read), "-" and a token.
std::string InstanceID();

}  // namespace kuv::worker
