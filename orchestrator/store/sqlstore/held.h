// Transcripts this process read lately, each as of the transcript version
// it was read at, so that the next read fetches only what changed since.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/sizedmap.h"
#include "store/conversations.h"

namespace kuv::store::sqlstore {

// Steps are shared between the transcripts held one after another, so that
// holding the next version copies only what changed.
using HeldTranscript = store::TranscriptRead;
using HeldSteps = decltype(HeldTranscript::Steps);

// Bounded by the size of what they hold: the least recently used go first,
// and a transcript larger than the bound is not held.
class HeldTranscripts {
 public:
  explicit HeldTranscripts(size_t max_bytes) : held_(max_bytes) {}

  std::shared_ptr<const HeldTranscript> Find(int64_t session_id);
  // Holds `steps` as of `version`, unless a later version is held already;
  // they come back whether held or not. Steps merged into what Find gave
  // name it `from`: only the steps changed since are measured.
  std::shared_ptr<const HeldTranscript> Keep(int64_t session_id, int64_t version, HeldSteps steps,
                                             const std::shared_ptr<const HeldTranscript>& from = nullptr);
  void Forget(int64_t session_id);
  size_t Bytes();  // of all that is held

 private:
  std::mutex mu_;
  base::SizedMap<int64_t, std::shared_ptr<const HeldTranscript>> held_;
};

}  // namespace kuv::store::sqlstore
