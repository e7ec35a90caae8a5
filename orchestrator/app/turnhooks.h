// What the person's clients hear around a turn, and the bookkeeping of
// compactions that run in the background: the context meter of a
// conversation, the notice a chat gives when it comes to rest, and the
// count of running background compactions that shut-down drains and stops.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "model/conversation.h"

namespace kuv::app {

// A turn is answering, another compaction runs, the conversation waits for
// an approval, or work it delegated is still running.
extern const base::Error ErrStillWorking;  // "app: the conversation is still working"
// Neither the compaction settings nor the assistant's profile name a model.
extern const base::Error ErrNoSummaryModel;  // "app: no model to write the summary"

// How full a conversation's last request was, for the page's meter.
struct ContextMeter {
  std::optional<int64_t> Percent;  // "percent"; absent when unknown
  int64_t WarnAt = 0;              // "warn_at": where compaction is offered
  bool Compacting = false;         // "compacting": held or being compacted
  std::string Failed;              // "failed": a compaction that failed; left out when empty
};
base::Json ToJson(const ContextMeter& m);

// What a chat that came to rest tells its person, in every workspace.
struct ChatNotice {
  std::string ChatUID;      // "chat_uid"
  int64_t WorkspaceID = 0;  // "workspace_id"
  std::string Reason;       // "approval", "answer", "done", "failed"
  std::string Title;        // "title"
  std::string Text;         // "text"
};
base::Json ToJson(const ChatNotice& n);

// The notice of a top-level chat for that reason (a turn's outcome, or
// "waiting_approval"); none for a sub-conversation, another channel or a
// reason that asks for none.
std::optional<ChatNotice> ChatNoticeFor(const model::AgentSession& session, std::string_view reason);

// One notification for the hub: {"type": kind, "payload": payload}.
base::Json Notification(std::string_view kind, base::Json payload);

// The compactions running in the background. Their context is cancelled
// only by Stop.
class Compactions {
 public:
  Compactions();
  Compactions(const Compactions&) = delete;
  Compactions& operator=(const Compactions&) = delete;
  ~Compactions() { Stop(); }

  // Starts the work as a task of the blocking pool with the compactions'
  // context.
  void Run(std::function<void(const base::Context&)> work);
  // Waits for the running compactions; false when the context ends first.
  bool Drain(const base::Context& ctx);
  // Cancels the running compactions and waits for them to return.
  void Stop();
  int64_t Running() const;

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t running_ = 0;
};

}  // namespace kuv::app
