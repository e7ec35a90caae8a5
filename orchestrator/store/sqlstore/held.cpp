/*
 * Keeps recently read transcripts in memory behind one mutex, so that a reader can take a held
 * one, fetch only later changes and hand the merged steps back. Find gives out a shared pointer
 * that stays valid after the entry is replaced or dropped. Keep sizes the new steps, by difference
 * from the earlier transcript where it can, and puts them into a map bounded by bytes.
 */
#include "store/sqlstore/held.h"

namespace kuv::store::sqlstore {
namespace {

// What a step holds in memory, near enough to bound what is held.
int64_t Size(const model::AgentStep& s) {
  // sizeof already covers the string and vector headers, so only their contents are added, by
  // length and not by capacity.
  size_t n = sizeof(s) + s.Text.size() + s.Reasoning.size() + s.Vendor.size() + s.Model.size();
  for (const std::string& a : s.Attachments) n += sizeof(std::string) + a.size();
  for (const model::ToolCall& c : s.ToolCalls) {
    n += sizeof(c) + c.Args.size() + c.Result.size() + c.ErrorText.size() + c.ToolName.size() + c.FriendlyName.size() +
         c.ToolCallID.size();
  }
  return static_cast<int64_t>(n);
}

int64_t Size(const HeldSteps& steps) {
  int64_t n = 0;
  for (const auto& s : steps) n += Size(*s);
  return n;
}

// How much larger `now` is than `was`, both in step order: only the steps
// that are not the very same objects in both are looked at.
int64_t Growth(const HeldSteps& was, const HeldSteps& now) {
  // If `was` holds steps 1 and 2, and `now` holds the same object for 1, a new object for 2 and a
  // step 3, then 1 costs nothing, 2 adds the difference of its two sizes and 3 adds its full size.
  int64_t n = 0;
  size_t i = 0, j = 0;
  while (i < was.size() || j < now.size()) {
    if (i < was.size() && j < now.size() && was[i] == now[j]) {
      ++i, ++j;
    } else if (j == now.size() || (i < was.size() && was[i]->Seq < now[j]->Seq)) {
      n -= Size(*was[i++]);
    } else if (i == was.size() || now[j]->Seq < was[i]->Seq) {
      n += Size(*now[j++]);
    } else {
      n += Size(*now[j++]) - Size(*was[i++]);
    }
  }
  return n;
}

}  // namespace

std::shared_ptr<const HeldTranscript> HeldTranscripts::Find(int64_t session_id) {
  std::lock_guard lock(mu_);
  auto* slot = held_.Find(session_id);
  return slot != nullptr ? slot->Value : nullptr;
}

std::shared_ptr<const HeldTranscript> HeldTranscripts::Keep(int64_t session_id, int64_t version, HeldSteps steps,
                                                            const std::shared_ptr<const HeldTranscript>& from) {
  // Measured before the lock is taken, and before the next line moves `steps` away.
  const int64_t size = from ? Growth(from->Steps, steps) : Size(steps);
  auto held = std::make_shared<const HeldTranscript>(HeldTranscript{version, std::move(steps)});
  std::vector<std::shared_ptr<const HeldTranscript>> dropped;  // let go of once unlocked
  std::lock_guard lock(mu_);
  int64_t measured = size;
  if (auto* slot = held_.Find(session_id)) {
    if (slot->Value->Version > version) return held;
    // The difference only fits the entry it was measured against. If another caller has replaced
    // that entry since, the steps are measured in full.
    if (from) measured = slot->Value == from ? static_cast<int64_t>(slot->Bytes) + size : Size(held->Steps);
  } else if (from) {
    measured = Size(held->Steps);
  }
  dropped = held_.Put(session_id, held, static_cast<size_t>(measured));
  return held;
}

size_t HeldTranscripts::Bytes() {
  std::lock_guard lock(mu_);
  return held_.Bytes();
}

void HeldTranscripts::Forget(int64_t session_id) {
  std::lock_guard lock(mu_);
  held_.Erase(session_id);
}

}  // namespace kuv::store::sqlstore
