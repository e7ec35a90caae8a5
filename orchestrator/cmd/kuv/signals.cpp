#include "cmd/kuv/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace kuv::cmd {

struct SignalScope::State {
  base::CancelFunc cancel;
  std::atomic<bool> restored{false};
};

namespace {
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

SignalScope::SignalScope(base::CancelFunc cancel) : state_(new State) {
  state_->cancel = std::move(cancel);
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // The listener lives as long as the process (the state is never freed for
  // the same reason). Every thread blocks the signals, so they all reach it.
  std::thread([s = state_, set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (!s->restored.load()) {
        s->cancel();
        continue;
      }
      // Restored: the signal gets its default effect, here, where it is the
      // only thread that does not block it.
      signal(sig, SIG_DFL);
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, sig);
      pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
      kill(getpid(), sig);
    }
  }).detach();
}

void SignalScope::Restore() { state_->restored.store(true); }

}  // namespace kuv::cmd
