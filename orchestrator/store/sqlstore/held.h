// Transcripts this process read lately, each as of the transcript version
// it was read at, so that the next read fetches only what changed since.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "model/conversation.h"

namespace kuv::sqlstore {

// Steps are shared between the transcripts held one after another, so that
// holding the next version copies only what changed.
using HeldSteps = std::vector<std::shared_ptr<const model::AgentStep>>;

struct HeldTranscript {
  int64_t Version = 0;
  HeldSteps Steps;
};

// Bounded by the size of what they hold: the least recently used go first,
// and a transcript larger than the bound is not held.
class HeldTranscripts {
 public:
  explicit HeldTranscripts(size_t max_bytes) : max_bytes_(max_bytes) {}

  std::shared_ptr<const HeldTranscript> Find(int64_t session_id);
  // Holds `steps` as of `version`, unless a later version is held already.
  void Keep(int64_t session_id, int64_t version, HeldSteps steps);
  void Forget(int64_t session_id);

 private:
  struct Entry {
    std::shared_ptr<const HeldTranscript> Held;
    size_t Bytes = 0;
    uint64_t Used = 0;
  };
  void Drop(std::unordered_map<int64_t, Entry>::iterator it);

  std::mutex mu_;
  std::unordered_map<int64_t, Entry> entries_;
  const size_t max_bytes_;
  size_t bytes_ = 0;
  uint64_t uses_ = 0;
};

}  // namespace kuv::sqlstore
