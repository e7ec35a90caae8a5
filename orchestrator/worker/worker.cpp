/*
 * Turns a comma-separated capability setting into running pools and reports how serving ended.
 * After the checks, the optional fleet listener and one task per pool start on a shared child
 * context. The caller then blocks until a pool's result arrives or its own context ends, cancels
 * the child context and joins the tasks.
 */
#include "worker/worker.h"

#include <memory>

#include "base/channel.h"
#include "base/executor.h"
#include "base/json.h"
#include "base/text.h"

namespace kuv::worker {

using base::Context;
using base::Result;

std::vector<std::string> Capabilities(std::string_view list) {
  std::vector<std::string> out;
  // Order and duplicates are kept, so "a,a" yields two entries and Run starts two pools for a.
  for (const std::string& part : base::Split(list, ",")) {
    std::string_view cap = base::TrimSpace(part);
    if (!cap.empty()) out.emplace_back(cap);
  }
  return out;
}

Result<> Run(const Context& ctx, const Services& svc) {
  const std::vector<std::string> capabilities = Capabilities(svc.config->WorkerCapabilities);
  if (capabilities.empty()) return base::Fail("worker: no capabilities configured");
  if (svc.queue == nullptr) return base::Fail("worker: no queue connected");
  svc.log.Info()
      .Any("capabilities", base::Json(capabilities))
      .Int("concurrency", svc.config->WorkerConcurrency)
      .Msg("worker started");

  // Everything started here ends with run_ctx and is joined before
  // returning, so nothing outlives the store and queue it borrows.
  auto [run_ctx, cancel] = base::WithCancel(ctx);
  std::vector<base::Task> tasks;
  constexpr auto kLong = base::Task::Kind::kLong;
  if (svc.fleet_ops) tasks.emplace_back([&svc, c = run_ctx] { svc.fleet_ops(c); }, kLong);

  base::Channel<Result<>> results(capabilities.size());
  std::vector<std::unique_ptr<Pool>> pools;
  for (const std::string& cap : capabilities) {
    auto pool = New(svc.store->Jobs(), *svc.queue, cap, svc.config->WorkerConcurrency, svc.log, svc.timing);
    for (const auto& [kind, handler] : svc.handlers) pool->Handle(kind, handler);
    // The channel has room for every pool's one result.
    tasks.emplace_back([p = pool.get(), cap, c = run_ctx, &results] { results.TrySend(p->Run(c, cap)); }, kLong);
    pools.push_back(std::move(pool));
  }

  std::optional<Result<>> first = results.Recv(ctx);
  // No value means ctx ended before a pool reported, which counts as success.
  Result<> outcome = first.value_or(Result<>{});
  if (outcome) svc.log.Info().Msg("worker stopping");
  cancel();
  // tasks was declared before results and pools, so leaving it to scope exit would destroy those
  // first, while the tasks still use them.
  tasks.clear();
  return outcome;
}

}  // namespace kuv::worker
