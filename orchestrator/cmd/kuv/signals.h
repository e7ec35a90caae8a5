// The root context's signal handling: the first SIGINT or SIGTERM cancels
// it; later ones are swallowed while the process shuts down, until Restore
// gives them their default effect back.
#pragma once

#include <memory>

#include "base/context.h"

namespace kuv::cmd::kuv {

class SignalScope {
 public:
  // Listens for SIGINT and SIGTERM on the I/O thread of the process's
  // executor (a signal set: any thread may take the signal, the I/O thread
  // acts on it).
  explicit SignalScope(base::CancelFunc cancel);
  SignalScope(const SignalScope&) = delete;
  SignalScope& operator=(const SignalScope&) = delete;
  ~SignalScope() { Restore(); }

  // Gives the signals their default effect again: the next one ends the
  // process. Safe to call more than once and from any thread.
  void Restore();

 private:
  struct State;
  static void Listen(const std::shared_ptr<State>& s);
  std::shared_ptr<State> state_;
};

}  // namespace kuv::cmd::kuv
