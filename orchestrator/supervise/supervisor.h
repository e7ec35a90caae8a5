// Keeping child programs alive while the server runs, and stopping them
// when it stops.
//
// A Supervisor starts its children in the order they were added, waiting
// until each is ready before starting the next; restarts a child that exits
// (giving up when one restarts more often than its Intensity allows); and
// on the way out stops the children in reverse order of start, asking
// first and killing after each child's grace. Every started child is also
// named to the end-on-exit watcher, so it is ended even if the server is
// killed outright.
//
//   supervise::Supervisor sup(log, supervise::kDefaultIntensity);
//   sup.Add(db.Child());
//   auto result = sup.Run(ctx);  // until ctx is cancelled or a child gives up
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "logging/logging.h"
#include "supervise/process.h"

namespace kuv::supervise {

// At most MaxRestarts restarts within any Period.
struct Intensity {
  int MaxRestarts = 0;
  base::Duration Period{};
};

inline constexpr Intensity kDefaultIntensity{5, std::chrono::seconds(60)};

// Restart policies: a kPermanent child is started again after every exit, a
// kTemporary one never.
inline constexpr int kPermanent = 0;
inline constexpr int kTemporary = 2;

struct Child {
  std::string Name;
  std::function<base::Result<std::unique_ptr<Process>>(const base::Context&)> Start;
  // Optional: answers whether the started program serves yet.
  std::function<base::Result<>(const base::Context&)> Ready;
  base::Duration ReadyTimeout{};  // 0 or less: 30 seconds
  base::Duration Shutdown{};      // grace before a kill; 0 or less: 10 seconds
  int Restart = kPermanent;
};

// Run's error when a child restarts too often, found through the chain.
extern const base::Error ErrRestartedTooOften;  // "supervise: restarted too often, giving up"

class Supervisor {
 public:
  // `clock` times the restart window.
  Supervisor(logging::Logger log, Intensity intensity, const base::Clock* clock = &base::SystemClock());
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Children are added before Run; Run works on the list as it stood then.
  void Add(Child child);

  // Blocks until `ctx` is cancelled (no error) or the children cannot be
  // kept running (the error). Either way every started child has been
  // stopped when it returns. A Supervisor runs once.
  base::Result<> Run(const base::Context& ctx);

 private:
  struct Supervised;
  struct Exits;

  base::Result<> Launch(const base::Context& ctx, const std::shared_ptr<Supervised>& child,
                        const std::shared_ptr<Exits>& exits);
  base::Result<> HandleExit(const base::Context& ctx, const std::shared_ptr<Supervised>& child,
                            const std::shared_ptr<Exits>& exits);
  void Relaunch(const base::Context& ctx, const std::shared_ptr<Supervised>& child,
                const std::shared_ptr<Exits>& exits);
  void Shutdown(const std::vector<std::shared_ptr<Supervised>>& children);

  logging::Logger log_;
  Intensity intensity_;
  const base::Clock* clock_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Supervised>> children_;
};

}  // namespace kuv::supervise
