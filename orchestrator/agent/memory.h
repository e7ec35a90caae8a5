// The memory flag of one turn: raised by the `remember` tool and by tool
// calls made with wrong arguments, it tells the distiller after the turn
// which notes to rewrite and what the assistant asked to remember.
//
// After the turn, a distilling request waits in a bounded queue; one task
// at a time takes them and has the turn's model rewrite the person's note
// and the workspace's note.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/executor.h"
#include "logging/logging.h"
#include "model/conversation.h"
#include "tool/registry.h"
#include "tool/tool.h"

namespace kuv::agent {

struct MemoryFlag {
  bool raised = false;
  std::vector<std::string> scopes;  // "user", "workspace"; no repeats, in the order first named
  std::string hint;                 // one entry a line

  // Raises the flag; "person" adds the scope "user", "workspace" adds
  // "workspace"; a non-blank note joins the hint.
  void Raise(std::string_view word, std::string_view note);
};

// The `remember` call's arguments {scope, note} (malformed counts as empty)
// raised on the flag.
void NoteMemoryFlag(MemoryFlag& flag, std::string_view args);

// A call answered "bad_arguments": the workspace note is to learn how the
// tool is used. Nothing without a flag.
void FlagToolMistake(MemoryFlag* flag, const tool::Result& result, const tool::Schema& schema);

inline constexpr size_t kMemoryRoom = 256;        // requests waiting
inline constexpr size_t kMemoryLines = 12;        // of the recent conversation
inline constexpr size_t kMemoryLineRunes = 500;   // each
inline constexpr size_t kMemoryNoteRunes = 2000;  // largest note
inline constexpr int64_t kMemoryTokens = 2000;

// One distilling waiting in the queue.
struct DistillRequest {
  int64_t WorkspaceID = 0;
  int64_t UserID = 0;
  int64_t SessionID = 0;
  int64_t ModelID = 0;  // the turn's model rewrites the notes
  std::vector<std::string> Scopes;
  std::string Hint;
  std::string Tools;  // the turn's tools, one a line
};

// Whether a turn's end calls for distilling, and the request if so: on the
// person's first message and every fifth, or when the flag was raised.
std::optional<DistillRequest> MemoryDue(int64_t said, const MemoryFlag& flag, int64_t workspace_id, int64_t user_id,
                                        int64_t session_id, int64_t model_id, const tool::Loadout& tools);

// The last lines said by the person and the assistant, each cut short.
std::string RecentConversation(const std::vector<model::AgentStep>& steps, size_t lines = kMemoryLines);

// The model's task for one note.
std::string MemoryTask(std::string_view note, std::string_view tools, std::string_view hint, std::string_view recent);
// The system message for a note of that scope.
std::string MemoryInstructions(std::string_view scope);

// The answer to keep as the note: trimmed and cut to its first
// kMemoryNoteRunes characters; nothing when it is empty or the same note.
std::optional<std::string> NoteToKeep(std::string_view current, std::string_view answer);

// The queue of distilling requests. Putting one in never waits; a full
// queue drops the request with a warning. Once Run has been given the
// serving context, one task at a time takes the requests in order, until
// that context ends; the request being distilled then still finishes.
class MemoryQueue {
 public:
  using Distill = std::function<void(const DistillRequest&)>;
  MemoryQueue(Distill distill, logging::Logger log, size_t room = kMemoryRoom);
  MemoryQueue(const MemoryQueue&) = delete;
  MemoryQueue& operator=(const MemoryQueue&) = delete;
  // Waits for the request being distilled.
  ~MemoryQueue();

  // False when the queue was full and the request was dropped.
  bool Enqueue(DistillRequest req);
  // Starts taking requests; returns at once.
  void Run(const base::Context& ctx);
  // Waits until no distilling runs.
  void Wait();
  size_t Waiting() const;

 private:
  void StartLocked();
  void Drain();

  const Distill distill_;
  const logging::Logger log_;
  const size_t room_;
  mutable std::mutex mu_;
  std::deque<DistillRequest> reqs_;
  std::optional<base::Context> ctx_;
  bool busy_ = false;
  std::shared_ptr<base::Tracker> tasks_ = std::make_shared<base::Tracker>();
};

}  // namespace kuv::agent
