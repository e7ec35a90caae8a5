// The one message the job queue carries, and its JSON form on the wire.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kuv::queue {

struct Task {
  // Names the task; on the NATS server it is also the message id, so a
  // second publication with the same id inside the duplicate window is
  // dropped.
  std::string ID;
  // What the task is about: agent.run, agent.resume, model.pull, fleet.cancel.
  std::string Kind;
  int64_t WorkspaceID = 0;
  // The content as JSON text, embedded in the message as a value (not as a
  // string). Empty means none and is written as null.
  std::string Payload;
  // Publishers send 0.
  int64_t Attempt = 0;

  bool operator==(const Task&) const = default;
};

// {"id":…,"kind":…,"workspace_id":…,"payload":…,"attempt":…}. Fails when the
// payload is not valid JSON.
base::Result<std::string> EncodeTask(const Task& task);

// Reads a message written by EncodeTask. Unknown keys are ignored, missing
// keys and nulls leave the zero value; anything else that is not a task (not
// JSON, not an object, a value of the wrong type) is an error.
base::Result<Task> DecodeTask(std::string_view data);

}  // namespace kuv::queue
