#include "store/sqlstore/held.h"

#include <algorithm>

namespace kuv::sqlstore {
namespace {

// What a transcript holds in memory, near enough to bound it.
size_t Size(const HeldSteps& steps) {
  size_t n = 0;
  for (const auto& held : steps) {
    const model::AgentStep& s = *held;
    n += sizeof(s) + s.Text.size() + s.Reasoning.size() + s.Vendor.size() + s.Model.size();
    for (const std::string& a : s.Attachments) n += sizeof(a) + a.size();
    for (const model::ToolCall& c : s.ToolCalls) {
      n += sizeof(c) + c.Args.size() + c.Result.size() + c.ErrorText.size() + c.ToolName.size() +
           c.FriendlyName.size() + c.ToolCallID.size();
    }
  }
  return n;
}

}  // namespace

std::shared_ptr<const HeldTranscript> HeldTranscripts::Find(int64_t session_id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(session_id);
  if (it == entries_.end()) return nullptr;
  it->second.Used = ++uses_;
  return it->second.Held;
}

void HeldTranscripts::Keep(int64_t session_id, int64_t version, HeldSteps steps) {
  const size_t bytes = Size(steps);
  auto held = std::make_shared<const HeldTranscript>(HeldTranscript{version, std::move(steps)});
  std::lock_guard lock(mu_);
  auto it = entries_.find(session_id);
  if (it != entries_.end()) {
    if (it->second.Held->Version > version) return;
    Drop(it);
  }
  if (bytes > max_bytes_) return;
  while (bytes_ + bytes > max_bytes_ && !entries_.empty()) {
    Drop(std::min_element(entries_.begin(), entries_.end(),
                          [](const auto& a, const auto& b) { return a.second.Used < b.second.Used; }));
  }
  entries_[session_id] = Entry{std::move(held), bytes, ++uses_};
  bytes_ += bytes;
}

void HeldTranscripts::Forget(int64_t session_id) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(session_id); it != entries_.end()) Drop(it);
}

void HeldTranscripts::Drop(std::unordered_map<int64_t, Entry>::iterator it) {
  bytes_ -= it->second.Bytes;
  entries_.erase(it);
}

}  // namespace kuv::sqlstore
