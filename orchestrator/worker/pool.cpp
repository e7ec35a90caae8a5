#include "worker/pool.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <exception>
#include <optional>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/text.h"
#include "store/errors.h"

namespace kuv::worker {

using base::Context;
using base::Result;
using std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Writes a job's outcome, trying again briefly when the store fails for
// another reason than having lost the job. An outcome that is not written
// leaves the job running until its claim goes stale, and then it runs
// again although it already ran: a statement that lost a deadlock or a
// connection that dropped must not cost that.
Result<> Record(const Context& ctx, const std::function<Result<>()>& write) {
  Result<> r = write();
  for (auto pause : {5ms, 10ms, 20ms, 40ms}) {
    if (r || base::Is(r.error(), store::ErrNotFound) || ctx.WaitFor(pause)) break;
    r = write();
  }
  return r;
}

}  // namespace

Pool::Pool(store::JobStore& jobs, queue::Queue& q, std::string_view capability, int64_t concurrency,
           logging::Logger log, Timing timing)
    : jobs_(jobs),
      q_(q),
      log_(std::move(log)),
      instance_(InstanceID()),
      prefix_(fmt::format("jobs.{}.", capability)),
      concurrency_(std::max<int64_t>(concurrency, 1)),
      timing_(timing) {}

Pool::~Pool() {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(running_mu_);
    cancel = cancel_;
  }
  if (cancel) cancel();
  StopTracked();
}

std::unique_ptr<Pool> New(store::JobStore& jobs, queue::Queue& q, std::string_view capability, int64_t concurrency,
                          logging::Logger log, Timing timing) {
  return std::make_unique<Pool>(jobs, q, capability, concurrency, std::move(log), timing);
}

void Pool::Handle(std::string kind, Handler handler) { handlers_[std::move(kind)] = std::move(handler); }

Result<> Pool::Run(const Context& ctx, std::string_view group) {
  auto [run_ctx, cancel] = base::WithCancel(ctx);
  {
    std::lock_guard lock(running_mu_);
    cancel_ = cancel;
    running_.emplace_back([this, c = run_ctx] { Scan(c); });
  }
  const std::string pattern = prefix_ + ">";
  for (int64_t i = 0; i < concurrency_; ++i) {
    auto sub = q_.Subscribe(run_ctx, pattern, group);
    if (!sub) return base::Fail(base::Errorf("subscribe worker {}: {}", i, sub.error()));
    std::lock_guard lock(running_mu_);
    running_.emplace_back(
        [this, c = run_ctx, i, s = std::move(*sub)]() mutable { Serve(c, static_cast<int>(i), std::move(s)); });
  }
  run_ctx.Wait();
  StopTracked();
  return {};
}

void Pool::StopTracked() {
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(running_mu_);
    tasks.swap(running_);
  }
  for (auto& t : tasks) t.join();
}

void Pool::Serve(const Context& ctx, int index, std::unique_ptr<queue::Subscription> sub) {
  const std::string owner_base = fmt::format("{}#{}", instance_, index);
  // Each serving task wakes on its own period so that the tasks of all
  // workers do not claim in step.
  const base::Duration period = timing_.scan_every + Jitter(timing_.scan_every);
  auto next_tick = steady_clock::now() + period;
  for (;;) {
    sub->Want();
    std::optional<queue::Task> task;
    {
      auto [wait_ctx, cancel] = base::WithDeadline(ctx, next_tick);
      task = sub->Tasks().Recv(wait_ctx);
      cancel();
    }
    if (ctx.Done()) break;
    if (task) {
      log_.Debug().Str("task_id", task->ID).Str("kind", task->Kind).Msg("worker took a job from the queue");
    } else if (sub->Tasks().Closed()) {
      break;
    } else {
      // A tick. One that fell due while a job ran fires at once; the ones
      // missed beyond it are dropped.
      auto now = steady_clock::now();
      next_tick += period;
      if (next_tick <= now) next_tick = now + period;
    }
    Take(ctx, owner_base);
  }
  if (auto closed = sub->Close(); !closed) log_.Warn().Err(closed.error()).Msg("close the queue subscription");
}

void Pool::Take(const Context& ctx, const std::string& owner_base) {
  // A fresh token per claim: the store reads a claim back by its owner, so
  // no two claims may share one.
  const std::string owner = owner_base + "#" + Token();
  auto claimed = jobs_.Claim(ctx, owner, prefix_, 1);
  if (!claimed) {
    log_.Error().Err(claimed.error()).Msg("claim a job");
    return;
  }
  for (const model::Job& job : *claimed) Work(ctx, owner, job);
}

void Pool::Work(const Context& ctx, const std::string& owner, const model::Job& job) {
  auto handler = handlers_.find(job.Kind);
  if (handler == handlers_.end()) {
    // Handing the job back uncounted would let it cycle through the
    // workers for ever when no worker knows its kind: the attempt counts,
    // so the job waits its back-off like a failure and dies when its
    // attempts are used up. A worker that does know the kind may still
    // take it in between.
    const std::string text = fmt::format("no handler for jobs of kind {}", base::Quote(job.Kind));
    const base::Time next = Backoff(base::SystemClock().Now(), job.Attempts, timing_.backoff_unit);
    auto r = Record(ctx, [&] { return jobs_.Fail(ctx, job.ID, owner, text, next); });
    if (!r) log_.Error().Err(r.error()).Str("job_id", job.ID).Msg("release a job this node cannot do");
    return;
  }

  auto [job_ctx, cancel] = base::WithCancel(ctx);
  std::thread beat([this, c = job_ctx, cancel, &owner, &job] { Beat(c, cancel, owner, job.ID); });

  Result<> outcome;
  try {
    outcome = handler->second(job_ctx, job);
  } catch (const std::exception& e) {
    outcome = base::Fail(fmt::format("job handler threw: {}", e.what()));
  } catch (...) {
    outcome = base::Fail("job handler threw");
  }

  // The outcome is written even while the process shuts down.
  const Context record_ctx = base::WithoutCancel(ctx);
  if (outcome) {
    auto r = Record(record_ctx, [&] { return jobs_.Complete(record_ctx, job.ID, owner); });
    if (!r) log_.Error().Err(r.error()).Str("job_id", job.ID).Msg("complete a job");
  } else {
    const base::Time next = Backoff(base::SystemClock().Now(), job.Attempts, timing_.backoff_unit);
    auto r = Record(record_ctx, [&] { return jobs_.Fail(record_ctx, job.ID, owner, outcome.error().Message(), next); });
    if (!r) log_.Error().Err(r.error()).Str("job_id", job.ID).Msg("record a failed job");
  }
  cancel();
  beat.join();
}

void Pool::Beat(const Context& job_ctx, const base::CancelFunc& cancel, const std::string& owner,
                const std::string& job_id) {
  while (!job_ctx.WaitFor(timing_.heartbeat)) {
    auto r = jobs_.Heartbeat(job_ctx, job_id, owner);
    if (r) continue;
    if (base::Is(r.error(), store::ErrNotFound)) {
      log_.Info().Str("job_id", job_id).Msg("this job was taken over, stopping");
      cancel();
      return;
    }
    if (job_ctx.Done() || base::Is(r.error(), base::ErrCanceled) || base::Is(r.error(), base::ErrDeadlineExceeded)) {
      continue;
    }
    log_.Error().Err(r.error()).Str("job_id", job_id).Msg("heartbeat");
  }
}

void Pool::Scan(const Context& ctx) {
  while (!ctx.WaitFor(timing_.scan_every)) {
    auto n = jobs_.Reclaim(ctx, timing_.stale, timing_.scan_every);
    if (!n) {
      log_.Error().Err(n.error()).Msg("reclaim stale jobs");
      continue;
    }
    if (*n > 0) log_.Info().Int("jobs", *n).Msg("returned work whose worker stopped");
  }
}

base::Time Backoff(base::Time now, int64_t attempts, base::Duration unit) {
  const int64_t shift = std::clamp<int64_t>(attempts, 0, 6);
  const base::Duration delay = unit * (int64_t{1} << shift);
  return now + std::chrono::duration_cast<base::Time::duration>(delay + Jitter(delay / 2));
}

base::Duration Jitter(base::Duration limit) {
  if (limit.count() <= 0) return base::Duration::zero();
  std::array<unsigned char, 8> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return base::Duration::zero();
  uint64_t n = 0;
  for (unsigned char b : raw) n = (n << 8) | b;
  return base::Duration(static_cast<base::Duration::rep>(n % static_cast<uint64_t>(limit.count())));
}

std::string Token() {
  std::array<unsigned char, 6> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    auto nanos = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(base::SystemClock().Now().time_since_epoch()).count());
    std::string out;
    do {
      out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[nanos % 36]);
      nanos /= 36;
    } while (nanos > 0);
    return out;
  }
  // Six bytes are two whole Base64 groups: eight characters, no padding.
  return base::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

std::string InstanceID() {
  std::array<char, 256> host{};
  std::string name;
  if (gethostname(host.data(), host.size() - 1) == 0) name = host.data();
  if (name.empty()) name = "worker";
  return name + "-" + Token();
}

}  // namespace kuv::worker
