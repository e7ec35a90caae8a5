#include "worker/pool.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <exception>
#include <optional>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/executor.h"
#include "base/text.h"
#include "crypto/random.h"
#include "store/errors/errors.h"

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
    std::lock_guard lock(slots_mu_);
    cancel = cancel_;
  }
  if (cancel) cancel();
  tasks_->Wait();
}

std::unique_ptr<Pool> New(store::JobStore& jobs, queue::Queue& q, std::string_view capability, int64_t concurrency,
                          logging::Logger log, Timing timing) {
  return std::make_unique<Pool>(jobs, q, capability, concurrency, std::move(log), timing);
}

void Pool::Handle(std::string kind, Handler handler) { handlers_[std::move(kind)] = std::move(handler); }

Result<> Pool::Run(const Context& ctx, std::string_view group) {
  auto [run_ctx, cancel] = base::WithCancel(ctx);
  {
    std::lock_guard lock(slots_mu_);
    cancel_ = cancel;
    free_.clear();
    for (int64_t i = concurrency_ - 1; i >= 0; --i) free_.push_back(static_cast<int>(i));
  }
  auto sub = q_.Subscribe(run_ctx, prefix_ + ">", group);
  if (!sub) return base::Fail(base::Errorf("subscribe worker 0: {}", sub.error()));
  base::Ticker scan(
      timing_.scan_every,
      [this, run_ctx] {
        if (run_ctx.Done()) return false;
        Scan(run_ctx);
        return true;
      },
      base::Ticker::Runs::kBlocking);
  Serve(run_ctx, **sub);
  if (auto closed = (*sub)->Close(); !closed) log_.Warn().Err(closed.error()).Msg("close the queue subscription");
  run_ctx.Wait();
  scan.Stop();
  tasks_->Wait();
  return {};
}

void Pool::Serve(const Context& ctx, queue::Subscription& sub) {
  // The pool wakes on its own period, jittered so that the pools of all
  // workers do not claim in step.
  const base::Duration period = timing_.scan_every + Jitter(timing_.scan_every);
  auto next_tick = steady_clock::now() + period;
  for (;;) {
    if (!WaitForFreeSlot(ctx)) return;
    sub.Want();
    std::optional<queue::Task> task;
    {
      auto [wait_ctx, cancel] = base::WithDeadline(ctx, next_tick);
      task = sub.Tasks().Recv(wait_ctx);
      cancel();
    }
    if (ctx.Done()) return;
    if (task) {
      log_.Debug().Str("task_id", task->ID).Str("kind", task->Kind).Msg("worker took a job from the queue");
      StartSlots(ctx, 1);
    } else if (sub.Tasks().Closed()) {
      return;
    } else {
      // A tick: every free slot claims. One that fell due while every slot
      // was busy fires at once; the ones missed beyond it are dropped.
      auto now = steady_clock::now();
      next_tick += period;
      if (next_tick <= now) next_tick = now + period;
      StartSlots(ctx, concurrency_);
    }
  }
}

bool Pool::WaitForFreeSlot(const Context& ctx) {
  auto wake = ctx.OnCancel([this] {
    std::lock_guard lock(slots_mu_);
    slot_freed_.notify_all();
  });
  std::unique_lock lock(slots_mu_);
  slot_freed_.wait(lock, [&] { return !free_.empty() || ctx.Done(); });
  return !ctx.Done();
}

void Pool::StartSlots(const Context& ctx, int64_t most) {
  std::lock_guard lock(slots_mu_);
  for (int64_t n = 0; n < most && !free_.empty(); ++n) {
    const int index = free_.back();
    free_.pop_back();
    // A long task of the blocking pool: the job's handler may wait for
    // blocking calls of its own.
    tasks_->Add();
    base::Executor::Process().Spawn([this, ctx, index] {
      Take(ctx, fmt::format("{}#{}", instance_, index));
      {
        std::lock_guard inner(slots_mu_);
        free_.push_back(index);
        slot_freed_.notify_all();
      }
      tasks_->Done();
    });
  }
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
  base::Ticker beat(
      timing_.heartbeat, [this, c = job_ctx, cancel, &owner, &job] { return Beat(c, cancel, owner, job.ID); },
      base::Ticker::Runs::kBlocking);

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
  beat.Stop();
}

bool Pool::Beat(const Context& job_ctx, const base::CancelFunc& cancel, const std::string& owner,
                const std::string& job_id) {
  if (job_ctx.Done()) return false;
  auto r = jobs_.Heartbeat(job_ctx, job_id, owner);
  if (r) return true;
  if (base::Is(r.error(), store::ErrNotFound)) {
    log_.Info().Str("job_id", job_id).Msg("this job was taken over, stopping");
    cancel();
    return false;
  }
  if (job_ctx.Done() || base::Is(r.error(), base::ErrCanceled) || base::Is(r.error(), base::ErrDeadlineExceeded)) {
    return !job_ctx.Done();
  }
  log_.Error().Err(r.error()).Str("job_id", job_id).Msg("heartbeat");
  return true;
}

void Pool::Scan(const Context& ctx) {
  auto n = jobs_.Reclaim(ctx, timing_.stale, base::Duration::zero());
  if (!n) {
    log_.Error().Err(n.error()).Msg("reclaim stale jobs");
    return;
  }
  if (*n > 0) {
    log_.Info().Int("jobs", *n).Msg("returned work whose worker stopped");
    StartSlots(ctx, *n);
  }
}

base::Time Backoff(base::Time now, int64_t attempts, base::Duration unit) {
  const int64_t shift = std::clamp<int64_t>(attempts, 0, 6);
  const base::Duration delay = unit * (int64_t{1} << shift);
  return now + std::chrono::duration_cast<base::Time::duration>(delay + Jitter(delay / 2));
}

base::Duration Jitter(base::Duration limit) {
  if (limit.count() <= 0) return base::Duration::zero();
  auto raw = crypto::RandomBytes(8);
  if (!raw) return base::Duration::zero();
  uint64_t n = 0;
  for (char b : *raw) n = (n << 8) | static_cast<unsigned char>(b);
  return base::Duration(static_cast<base::Duration::rep>(n % static_cast<uint64_t>(limit.count())));
}

std::string Token() {
  auto raw = crypto::RandomBytes(6);
  if (!raw) {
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
  return base::Base64URLEncode(*raw);
}

std::string InstanceID() {
  std::array<char, 256> host{};
  std::string name;
  if (gethostname(host.data(), host.size() - 1) == 0) name = host.data();
  if (name.empty()) name = "worker";
  return name + "-" + Token();
}

}  // namespace kuv::worker
