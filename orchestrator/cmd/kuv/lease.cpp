#include "cmd/kuv/lease.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <array>

#include "app/background.h"
#include "run/manager.h"

namespace kuv::cmd::kuv {

using base::Fail;
using base::Result;

namespace {

std::string HostName() {
  std::array<char, 256> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0) return "";
  return name.data();
}

}  // namespace

Result<std::unique_ptr<ProcessLease>> ProcessLease::Begin(const base::Context& ctx, app::BackgroundAgents& background,
                                                          store::Store& st, const std::string& kind, bool recovers,
                                                          const logging::Logger& log) {
  auto id = st.Leases().Begin(ctx, kind, HostName(), static_cast<int64_t>(::getpid()));
  if (!id) return Fail(base::Errorf("begin the process lease: {}", id.error()));
  log.Info().Str("lease", *id).Str("kind", kind).Msg("process lease begun");
  std::unique_ptr<ProcessLease> lease(new ProcessLease(background, st, kind, recovers, log));
  if (recovers) {
    // After a clean stop that left nothing, a start has nothing to recover;
    // the beats still take over any process that lapses from now on.
    auto due = st.Leases().RecoveryDue(ctx);
    if (!due) return Fail(due.error());
    if (*due) {
      if (auto r = lease->Recover(ctx, true); !r) return Fail(r.error());
    } else {
      log.Debug().Msg("the last process stopped cleanly and left nothing to recover");
    }
  }
  ProcessLease* self = lease.get();
  lease->beat_ = std::make_unique<base::Ticker>(
      store::kLeaseBeat,
      [self] {
        self->Beat();
        return true;
      },
      base::Ticker::Runs::kBlocking);
  return lease;
}

ProcessLease::~ProcessLease() {
  ending_.second();
  beat_.reset();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  if (auto r = st_.Leases().End(ctx); !r) log_.Warn().Err(r.error()).Msg("end the process lease");
  cancel();
}

void ProcessLease::Beat() {
  auto [ctx, cancel] = base::WithTimeout(ending_.first, store::kLeaseBeat * 5);
  auto ours = st_.Leases().Beat(ctx);
  if (!ours) {
    log_.Warn().Err(ours.error()).Msg("renew the process lease");
  } else if (!*ours) {
    // Another process took this one for dead and took over its work; what
    // this one starts from now on carries a lease of its own again.
    log_.Error().Str("lease", st_.Leases().Mine()).Msg("the process lease was taken over; beginning a new one");
    if (auto id = st_.Leases().Begin(ctx, kind_, HostName(), static_cast<int64_t>(::getpid())); !id) {
      log_.Error().Err(id.error()).Msg("begin the process lease");
    }
  } else if (recovers_) {
    if (auto r = Recover(ctx, false); !r) log_.Error().Err(r.error()).Msg("recover the work of lapsed processes");
  }
  cancel();
}

void ProcessLease::LapseTheDeadHere(const base::Context& ctx) {
  auto here = st_.Leases().OnHost(ctx, HostName());
  if (!here) {
    log_.Warn().Err(here.error()).Msg("read the leases of this computer");
    return;
  }
  for (const auto& [id, pid] : *here) {
    // A process of this computer that is no longer there: a predecessor
    // killed before a restart, whose work need not wait for the lapse.
    if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    if (auto r = st_.Leases().Lapse(ctx, id); !r) log_.Warn().Err(r.error()).Msg("lapse the lease of a gone process");
  }
}

Result<> ProcessLease::Recover(const base::Context& ctx, bool at_start) {
  LapseTheDeadHere(ctx);
  auto taken = st_.Leases().TakeOverLapsed(ctx);
  if (!taken) return Fail(taken.error());
  if (taken->empty() && !at_start) return {};
  if (!taken->empty())
    log_.Warn().Int("processes", static_cast<int64_t>(taken->size())).Msg("took over lapsed processes");
  const std::string mine = st_.Leases().Mine();
  if (auto r = run::RecoverOrphans(ctx, st_, log_, mine); !r) return r;
  if (at_start) {
    // A runbook run waits between its turns with no run to show for it, so
    // only a start tells one left behind.
    auto runbooks = st_.Runbooks().InterruptRuns(ctx, "The app stopped while this step was working.", true);
    if (!runbooks) return Fail(runbooks.error());
    if (*runbooks > 0) {
      log_.Warn().Int("runbook_runs", *runbooks).Msg("runbook runs interrupted by a previous shutdown");
    }
  }
  auto agents = background_.RecoverInterrupted(ctx);
  if (!agents) return Fail(agents.error());
  if (*agents > 0) log_.Info().Int("agents", *agents).Msg("background agents interrupted by a previous shutdown");
  return st_.Leases().ForgetTakenOver(ctx);
}

}  // namespace kuv::cmd::kuv
