#include "shared/tools/mod/calltable.h"

#include <algorithm>
#include <vector>

#include "base/executor.h"

#include <boost/asio/io_context.hpp>

namespace kuv::desktop {

namespace asio = boost::asio;

const std::string_view kRestartedMessage =
    "the chat application was restarted while this was running, so it was interrupted and did not finish. Nothing "
    "was run again: start it over if it should still happen.";

CallTable::Entry::Entry(std::chrono::steady_clock::time_point at)
    : guard(base::Executor::Process().IO().get_executor()), made(at) {}

CallTable::CallTable(CallTableLimits limits, Clock now)
    : limits_(limits),
      now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })),
      lock_(base::Executor::Process().IO().get_executor()) {}

CallTable& CallTable::Process() {
  static auto* table = new CallTable();
  return *table;
}

size_t CallTable::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

size_t CallTable::FinishedBytes() const {
  std::lock_guard lock(mu_);
  return finished_bytes_;
}

void CallTable::Forget(Entry& e) {
  if (e.result) finished_bytes_ -= e.bytes;
  e.kept = false;
}

void CallTable::TrimLocked() {
  auto now = now_();
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second->result && now - it->second->made >= limits_.MaxAge) {
      Forget(*it->second);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  if (entries_.size() <= limits_.MaxEntries && finished_bytes_ <= limits_.MaxBytes) return;
  std::vector<std::unordered_map<std::string, std::shared_ptr<Entry>>::iterator> finished;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second->result) finished.push_back(it);
  }
  std::sort(finished.begin(), finished.end(),
            [](const auto& a, const auto& b) { return a->second->made < b->second->made; });
  for (auto& it : finished) {
    if (entries_.size() <= limits_.MaxEntries && finished_bytes_ <= limits_.MaxBytes) break;
    Forget(*it->second);
    entries_.erase(it);
  }
}

std::optional<ToolResult> CallTable::FinishedCopy(const std::shared_ptr<Entry>& e) const {
  std::lock_guard lock(mu_);
  return e->result;
}

void CallTable::Finish(const std::shared_ptr<Entry>& e, const ToolResult& result) {
  std::lock_guard lock(mu_);
  e->result = result;
  e->bytes = ResultBytes(result);
  // An entry the table let go while it ran counts for nothing here.
  if (e->kept) finished_bytes_ += e->bytes;
}

asio::awaitable<ToolResult> CallTable::Answer(Request request,
                                              std::function<asio::awaitable<ToolResult>(Request)> run) {
  if (request.Call.empty()) co_return co_await run(std::move(request));
  std::shared_ptr<Entry> entry;
  {
    auto held = co_await lock_.Hold();
    std::lock_guard lock(mu_);
    // The trims leave room for the entry about to be made.
    TrimLocked();
    if (auto it = entries_.find(request.Call); it != entries_.end()) {
      entry = it->second;
    } else {
      entry = std::make_shared<Entry>(now_());
      if (request.Resume) co_return ToolResult::Failed(std::string(kRestartedMessage));
      entry->kept = true;
      entries_.emplace(request.Call, entry);
    }
  }
  if (auto done = FinishedCopy(entry)) co_return *done;
  auto guard = co_await entry->guard.Hold();
  if (auto done = FinishedCopy(entry)) co_return *done;
  ToolResult result = co_await run(std::move(request));
  Finish(entry, result);
  guard.Release();
  co_return result;
}

}  // namespace kuv::desktop
