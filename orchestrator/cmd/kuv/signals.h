// The root context's signal handling: the first SIGINT or SIGTERM cancels
// it; later ones are swallowed while the process shuts down, until Restore
// gives them their default effect back.
#pragma once

#include "base/context.h"

namespace kuv::cmd {

class SignalScope {
 public:
  // Blocks SIGINT and SIGTERM in the calling thread (and so in every thread
  // started after it) and listens for them on a thread of its own. Call
  // before starting any other thread.
  explicit SignalScope(base::CancelFunc cancel);
  SignalScope(const SignalScope&) = delete;
  SignalScope& operator=(const SignalScope&) = delete;
  ~SignalScope() { Restore(); }

  // Gives the signals their default effect again: the next one ends the
  // process. Safe to call more than once and from any thread.
  void Restore();

 private:
  struct State;
  State* state_;
};

}  // namespace kuv::cmd
