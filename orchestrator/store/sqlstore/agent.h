// The conversation stores over MySQL/MariaDB. The conversation store's
// operations are spread over files by subject: conversations.cpp
// (conversations and the step counter), chatlist.cpp, steps.cpp and
// compactions.cpp (summaries, context use, set-aside, model calls).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "store/conversations.h"
#include "store/sqldb/sqldb.h"
#include "store/sqlstore/held.h"

namespace kuv::store::sqlstore {

// Statuses that end a conversation's turn for good: completed_at is set.
bool FinalStatus(std::string_view status);

// The chat list's counters: the last message now, the messages counted
// afresh. Binds (now, session id).
extern const char kTouched[];

// How full the context is, carried by a write the turn makes anyway. A
// model removed meanwhile is recorded as none rather than failing the
// write it rides on. Binds those of AppendContextUse.
extern const char kContextUsed[];
void AppendContextUse(store::sqldb::Args& args, const model::ContextUse& use);

class AgentSQLStore final : public store::AgentStore {
 public:
  static constexpr size_t kHeldTranscriptBytes = 64 << 20;

  AgentSQLStore(store::sqldb::DB& db, const base::Clock& clock) : db_(db), clock_(clock) {}

  // Conversations.
  base::Result<> CreateSession(const base::Context& ctx, model::AgentSession& s) override;
  base::Result<model::AgentSession> GetSession(const base::Context& ctx, int64_t workspace_id,
                                               int64_t session_id) override;
  base::Result<model::AgentSession> GetSessionByUID(const base::Context& ctx, int64_t workspace_id,
                                                    const std::string& uid) override;
  base::Result<> SetSessionStatus(const base::Context& ctx, int64_t session_id, const std::string& status) override;
  base::Result<> SetSessionApprovalMode(const base::Context& ctx, int64_t session_id, const std::string& mode) override;
  base::Result<bool> NameSession(const base::Context& ctx, int64_t session_id, const std::string& title) override;
  base::Result<int64_t> NextSeq(const base::Context& ctx, int64_t session_id,
                                const model::ContextUse* use = nullptr) override;
  base::Result<int64_t> PendingSeq(const base::Context& ctx, int64_t session_id) override;

  // Chat list.
  base::Result<std::vector<model::ChatListItem>> ListChats(const base::Context& ctx,
                                                           const store::ChatQuery& q) override;
  base::Result<model::ChatListItem> GetChat(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                            const std::string& uid) override;
  base::Result<> UpdateChat(const base::Context& ctx, int64_t workspace_id, int64_t user_id, const std::string& uid,
                            const store::ChatUpdate& update) override;
  base::Result<> MarkChatFinished(const base::Context& ctx, int64_t session_id) override;
  base::Result<store::SettledChat> SettleChat(const base::Context& ctx, int64_t workspace_id, int64_t session_id,
                                              const store::RunEnd* ended = nullptr) override;
  base::Result<> MarkChatSeen(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                              const std::string& uid) override;
  base::Result<std::set<int64_t>> ChatsWithRunningAgents(const base::Context& ctx, int64_t workspace_id,
                                                         int64_t user_id) override;
  base::Result<> DeleteChat(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                            const std::string& uid) override;
  base::Result<> TouchChat(const base::Context& ctx, int64_t session_id, const model::ContextUse* use = nullptr,
                           int64_t unused = -1) override;
  base::Result<> FinishTurn(const base::Context& ctx, int64_t session_id, const std::string& status,
                            const model::ContextUse* use = nullptr, int64_t unused = -1) override;

  // Transcript.
  base::Result<> SaveStep(const base::Context& ctx, model::AgentStep& step) override;
  base::Result<> SaveStep(const base::Context& ctx, model::AgentStep& step, std::span<model::ModelCall> calls) override;
  base::Result<> SaveAnswer(const base::Context& ctx, model::AgentStep& step, std::span<model::ModelCall> calls,
                            store::AnswerWrite* also = nullptr) override;
  base::Result<> AddStep(const base::Context& ctx, model::AgentStep& step, int64_t* held = nullptr) override;
  base::Result<> ResolveToolCall(const base::Context& ctx, model::ToolCall& call) override;
  base::Result<bool> HoldsToolCall(const base::Context& ctx, int64_t session_id,
                                   const std::string& tool_call_id) override;
  base::Result<int64_t> MarkToolCallsInterrupted(const base::Context& ctx, const std::string& recovering) override;
  base::Result<model::ToolCall> ToolCall(const base::Context& ctx, int64_t workspace_id,
                                         int64_t tool_call_row_id) override;
  base::Result<std::vector<model::AgentStep>> Transcript(const base::Context& ctx, int64_t session_id) override;
  base::Result<std::shared_ptr<const store::TranscriptRead>> SharedTranscript(
      const base::Context& ctx, int64_t session_id, store::TranscriptMarks* marks = nullptr) override;
  base::Result<store::TranscriptPageResult> TranscriptPage(const base::Context& ctx, int64_t session_id, int64_t before,
                                                           int64_t limit) override;
  base::Result<model::AgentStep> Step(const base::Context& ctx, int64_t session_id, int64_t step_id) override;
  base::Result<std::vector<model::AgentStep>> DelegationSteps(const base::Context& ctx, int64_t session_id,
                                                              int64_t delegation_id) override;

  // Summaries, context use, set-aside, model calls.
  base::Result<> SaveCompaction(const base::Context& ctx, model::Compaction& c) override;
  base::Result<model::Compaction> LatestCompaction(const base::Context& ctx, int64_t session_id) override;
  base::Result<> SetContextUse(const base::Context& ctx, int64_t session_id, const model::ContextUse& use) override;
  base::Result<model::ContextUse> ContextUse(const base::Context& ctx, int64_t session_id) override;
  base::Result<int64_t> SetAsideBefore(const base::Context& ctx, int64_t session_id) override;
  base::Result<store::TranscriptMarks> Marks(const base::Context& ctx, int64_t session_id) override;
  base::Result<bool> SetAsideTo(const base::Context& ctx, int64_t session_id, int64_t seq) override;
  base::Result<> RecordModelCall(const base::Context& ctx, model::ModelCall& call) override;

 private:
  // SaveStep, or with `take_seq` AddStep; `calls` are the model calls
  // recorded with the step; with `answer`, SaveAnswer; `also`, when given,
  // what the write does besides (see AnswerWrite).
  base::Result<> WriteStep(const base::Context& ctx, model::AgentStep& step, bool take_seq,
                           std::span<model::ModelCall> calls = {}, bool answer = false,
                           store::AnswerWrite* also = nullptr);
  // The steps of `step_sql` (steps of the conversation `session_id`) with
  // their text and reasoning, then their tool calls; `newest`, when given,
  // is raised to the latest version that wrote a step read. With
  // `with_last_call`, each row ends in the id of the conversation's last
  // step that made a call, and the calls are read only up to it. With
  // `marks`, the rows end in two columns more, the conversation's set-aside
  // mark and the id of its newest summary (NULL for none), read into it
  // from the first row.
  struct MarkColumns {
    bool Read = false;  // false when no row came
    int64_t SetAsideBefore = 0;
    std::optional<int64_t> Latest;
  };
  base::Result<std::vector<model::AgentStep>> ReadSteps(const base::Context& ctx, int64_t session_id,
                                                        const store::sqldb::Statement& step_sql,
                                                        const store::sqldb::Args& step_args, int64_t* newest = nullptr,
                                                        bool with_last_call = false, MarkColumns* marks = nullptr);
  base::Result<std::vector<model::AgentStep>> StepRange(const base::Context& ctx, int64_t session_id, int64_t from,
                                                        int64_t to, bool own_timeline_only);
  // TouchChat, or FinishTurn with a status, handing back `unused`.
  base::Result<> EndTurnHandingBack(const base::Context& ctx, int64_t session_id, const std::string* status,
                                    const model::ContextUse* use, int64_t unused);
  // The id of the person's conversation with that uid; ErrNotFound itself.
  base::Result<int64_t> ChatRowID(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                  const std::string& uid);

  store::sqldb::DB& db_;
  const base::Clock& clock_;
  // The transcripts read lately, for reading only what changed since.
  HeldTranscripts held_{kHeldTranscriptBytes};
};

// The insert of a model call's record, and its values in that order; the
// caller sets the record's created_at first.
extern const char kInsertModelCall[];
void AppendModelCallArgs(store::sqldb::Args& args, const model::ModelCall& call);

}  // namespace kuv::store::sqlstore
