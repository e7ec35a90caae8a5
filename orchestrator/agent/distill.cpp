/*
 * Queues and carries out the rewriting of a user's or a workspace's memory note from a session's
 * recent conversation. ScheduleMemory queues a request when MemoryDue yields one; Distill loads
 * the transcript and resolves the model once, then has DistillScope ask the model about each
 * requested scope. Failures are logged and end there, since Distill returns nothing, and one
 * scope's failure does not keep the next from running.
 */
#include <fmt/format.h>

#include "agent/memory.h"
#include "agent/runner.h"
#include "base/text.h"

namespace kuv::agent {
namespace {

constexpr auto kDistillLimit = std::chrono::seconds(300);

base::Error UnknownScope(std::string_view scope) { return base::Errorf("unknown memory scope {}", base::Quote(scope)); }

}  // namespace

void Runner::ScheduleMemory(int64_t said, const MemoryFlag& memory, const Turn& turn) const {
  auto req = MemoryDue(said, memory, turn.WorkspaceID, turn.UserID, turn.SessionID, turn.ModelID, turn.Tools);
  if (req) memory_->Enqueue(std::move(*req));
}

void Runner::Distill(const DistillRequest& req) const {
  // Distilling runs on clocks of its own: the end of serving stops the
  // taking of new requests, not this one.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kDistillLimit);
  auto steps = Store().Agent().Transcript(ctx, req.SessionID);
  if (!steps) {
    Log().Warn().Err(steps.error()).Int("session_id", req.SessionID).Msg("memory: load transcript");
    cancel();
    return;
  }
  std::string recent = RecentConversation(*steps);
  if (recent.empty()) {
    cancel();
    return;
  }
  auto model = options_.Models(ctx, req.WorkspaceID, req.ModelID);
  cancel();
  if (!model) {
    Log().Warn().Err(model.error()).Int("session_id", req.SessionID).Msg("memory: resolve model");
    return;
  }
  for (const auto& scope : req.Scopes) {
    const auto start = std::chrono::steady_clock::now();
    // A fresh 300 seconds for each scope, so one that uses up its limit leaves the next its full
    // time. The first context covered just the transcript and the model lookup and is cancelled by
    // now.
    auto [scope_ctx, scope_cancel] = base::WithTimeout(base::Context::Background(), kDistillLimit);
    auto done = DistillScope(scope_ctx, req, scope, *model, recent);
    scope_cancel();
    const auto took = std::chrono::steady_clock::now() - start;
    if (!done) {
      Log()
          .Warn()
          .Err(done.error())
          .Int("session_id", req.SessionID)
          .Str("scope", scope)
          .Dur("took", took)
          .Msg("memory: distill");
      continue;
    }
    Log()
        .Info()
        .Int("session_id", req.SessionID)
        .Str("scope", scope)
        .Dur("took", took)
        .Msg("memory: note reconsidered");
  }
}

base::Result<void> Runner::DistillScope(const base::Context& ctx, const DistillRequest& req, const std::string& scope,
                                        const provider::Resolved& model, const std::string& recent) const {
  store::MemoryStore& notes = Store().Memory();
  // Starts as a failure that just the two known scopes replace, so an unknown one ends at the
  // check below, before the model is asked. Past that check a scope other than "user" must be
  // "workspace", which the last return relies on.
  base::Result<std::string> current = base::Fail(UnknownScope(scope));
  if (scope == "user") current = notes.UserMemory(ctx, req.WorkspaceID, req.UserID);
  if (scope == "workspace") current = notes.WorkspaceMemory(ctx, req.WorkspaceID);
  if (!current) return base::Fail(base::Errorf("read memory: {}", current.error()));

  Turn turn;
  turn.WorkspaceID = req.WorkspaceID;
  turn.SessionID = req.SessionID;
  turn.ModelID = req.ModelID;
  auto answer = AskOnce(ctx, model, MemoryInstructions(scope), MemoryTask(*current, req.Tools, req.Hint, recent),
                        kMemoryTokens, turn, false);
  if (!answer) return base::Fail(answer.error());
  auto keep = NoteToKeep(*current, *answer);
  // Nothing to keep is a success: the stored note stays as it is, and Distill still logs the scope
  // as reconsidered.
  if (!keep) return {};
  if (scope == "user") return notes.SetUserMemory(ctx, req.WorkspaceID, req.UserID, *keep);
  return notes.SetWorkspaceMemory(ctx, req.WorkspaceID, *keep);
}

}  // namespace kuv::agent
