/*
 * Lists a person's conversations in one workspace and applies the changes made from that list,
 * such as renaming, pinning, marking as seen and deleting. The list reads join one shared select
 * with optional search, page and order pieces, and ScanChat turns each row into an item, so the
 * select's columns and the scan must stay in step. Changes made by uid first resolve it through
 * ChatRowID, which also checks the workspace and the user, and then write by row id alone. The
 * pin, ListedAt and id of a page's last item form the cursor for the next page.
 */
#include "store/errors/errors.h"
#include "store/sqlstore/agent.h"
#include "store/sqlstore/errors.h"
#include "store/sqlstore/store_util.h"
#include "store/sqlstore/texts.h"

namespace kuv::store::sqlstore {

using base::Fail;
using base::Result;

namespace {

// Unseen: a turn finished after its person last looked (equal times are seen).
constexpr char kChatSelect[] =
    "SELECT s.id, s.uid, s.title, s.title_color, "
    "(s.finished_at IS NOT NULL AND (s.seen_at IS NULL OR s.finished_at > s.seen_at)), "
    "s.is_pinned, s.last_message_at, COALESCE(s.last_message_at, s.started_at), s.message_count, a.uid, "
    "s.artifact_mode "
    "FROM agent_sessions s LEFT JOIN artifacts a ON a.id = s.artifact_id "
    "WHERE s.workspace_id = ? AND s.user_id = ? ";

// The conversations that sort after a place in the list (the order below,
// read backwards): bound as pinned, pinned, at, at, id.
constexpr char kChatAfter[] =
    "AND (s.is_pinned < ? OR (s.is_pinned = ? AND (COALESCE(s.last_message_at, s.started_at) < ? OR "
    "(COALESCE(s.last_message_at, s.started_at) = ? AND s.id < ?)))) ";

// The id breaks ties between equal times, so the order is total and a cursor names exactly one
// place. kChatAfter must compare these same three keys in the same direction, or pages would skip
// or repeat rows. After the place (unpinned, 10:00, id 7) come unpinned rows before 10:00, and
// rows at 10:00 with an id below 7.
constexpr char kChatOrder[] =
    "ORDER BY s.is_pinned DESC, COALESCE(s.last_message_at, s.started_at) DESC, s.id DESC "
    "LIMIT ?";

// The term is bound as a parameter of both matches; a text matches through
// an existence test, so a conversation with many matching texts is listed
// once.
constexpr char kChatSearch[] =
    "AND (MATCH(s.title) AGAINST(? IN BOOLEAN MODE) OR EXISTS (SELECT 1 FROM agent_messages m "
    "WHERE m.session_id = s.id AND MATCH(m.content) AGAINST(? IN BOOLEAN MODE))) ";

// Fills an item from the eleven columns of kChatSelect by position, so a column added there needs
// a target at the same place here.
Result<model::ChatListItem> ScanChat(const store::sqldb::Row& row) {
  model::ChatListItem c;
  // These columns can be null: the left join gives no app uid when a conversation has no app, and
  // an empty title is stored as null. Each null becomes an empty string below.
  std::optional<std::string> title, color, app_uid, app_mode;
  int64_t unseen = 0;
  auto r = row.Scan(c.ID, c.UID, title, color, unseen, c.IsPinned, c.LastMessageAt, c.ListedAt, c.MessageCount, app_uid,
                    app_mode);
  if (!r) return Fail(Labeled("scan chat", r.error()));
  c.Title = title.value_or("");
  c.TitleColor = color.value_or("");
  c.Unseen = unseen != 0;
  // Set before AppMode, because the mode's line tests AppUID to decide whether to keep the mode.
  c.AppUID = app_uid.value_or("");
  // A deleted app leaves its mode behind; without the app it means nothing.
  c.AppMode = c.AppUID.empty() ? "" : app_mode.value_or("");
  return c;
}

}  // namespace

// Picks one of four prepared texts by whether there is a search term and whether there is a
// cursor. The arguments of each call must follow the order of the placeholders in its text.
Result<std::vector<model::ChatListItem>> AgentSQLStore::ListChats(const base::Context& ctx, const store::ChatQuery& q) {
  // Function statics are built once, on the first call, and shared by later calls.
  static const store::sqldb::Statement list(std::string(kChatSelect) + kChatOrder);
  static const store::sqldb::Statement search(std::string(kChatSelect) + kChatSearch + kChatOrder);
  static const store::sqldb::Statement list_after(std::string(kChatSelect) + kChatAfter + kChatOrder);
  static const store::sqldb::Statement search_after(std::string(kChatSelect) + kChatSearch + kChatAfter + kChatOrder);
  // A limit outside 1 to 200 falls back to 50 and is not clamped: 0, -5 and 201 all give 50, while
  // 200 stays 200.
  int64_t limit = (q.Limit >= 1 && q.Limit <= 200) ? q.Limit : 50;
  // The term is empty when the query holds nothing searchable, for example "is a"; the list is
  // then read unfiltered instead of coming back empty.
  std::string term = BooleanTerm(q.Query);
  if (q.After) {
    const store::ChatCursor& a = *q.After;
    if (term.empty()) {
      return List<model::ChatListItem>(ctx, db_, "list chats", list_after, ScanChat, q.WorkspaceID, q.UserID, a.Pinned,
                                       a.Pinned, a.At, a.At, a.ID, limit);
    }
    // The term is bound twice, for the title match and the message match, and comes before the
    // cursor values because kChatSearch stands before kChatAfter in the text.
    return List<model::ChatListItem>(ctx, db_, "list chats", search_after, ScanChat, q.WorkspaceID, q.UserID, term,
                                     term, a.Pinned, a.Pinned, a.At, a.At, a.ID, limit);
  }
  if (term.empty()) {
    return List<model::ChatListItem>(ctx, db_, "list chats", list, ScanChat, q.WorkspaceID, q.UserID, limit);
  }
  return List<model::ChatListItem>(ctx, db_, "list chats", search, ScanChat, q.WorkspaceID, q.UserID, term, term,
                                   limit);
}

Result<model::ChatListItem> AgentSQLStore::GetChat(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                                   const std::string& uid) {
  // Uses the list's select and scan, so a conversation read alone carries the same fields as its
  // list entry.
  static const store::sqldb::Statement one(std::string(kChatSelect) + "AND s.uid = ?");
  return OneOf<model::ChatListItem>(ctx, db_, "get chat", one, ScanChat, workspace_id, user_id, uid);
}

// Resolves a uid to the row id only within the given workspace and user. Another person's
// conversation gives the same ErrNotFound as a uid that does not exist.
Result<int64_t> AgentSQLStore::ChatRowID(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                         const std::string& uid) {
  int64_t id = 0;
  auto r = db_.QueryRow(ctx, "SELECT id FROM agent_sessions WHERE uid = ? AND workspace_id = ? AND user_id = ?", uid,
                        workspace_id, user_id)
               .Scan(id);
  if (!r) {
    if (base::Is(r.error(), store::sqldb::ErrNoRows)) return Fail(store::ErrNotFound);
    return Fail(Labeled("resolve chat", r.error()));
  }
  return id;
}

// Writes the fields that are present, one statement each, and leaves the columns of absent ones
// alone. An update with no fields still resolves the uid, so an unknown conversation is reported
// even then.
Result<> AgentSQLStore::UpdateChat(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                   const std::string& uid, const store::ChatUpdate& update) {
  auto id = ChatRowID(ctx, workspace_id, user_id, uid);
  if (!id) return Fail(id.error());
  if (update.Title) {
    // An empty title is stored as null, which ScanChat reads back as an empty string.
    auto r = db_.Exec(ctx, "UPDATE agent_sessions SET title = ? WHERE id = ?", TextOrNull(*update.Title), *id);
    if (!r) return Fail(Labeled("rename chat", r.error()));
  }
  if (update.IsPinned) {
    auto r = db_.Exec(ctx, "UPDATE agent_sessions SET is_pinned = ? WHERE id = ?", *update.IsPinned, *id);
    if (!r) return Fail(Labeled("pin chat", r.error()));
  }
  if (update.TitleColor) {
    auto r =
        db_.Exec(ctx, "UPDATE agent_sessions SET title_color = ? WHERE id = ?", TextOrNull(*update.TitleColor), *id);
    if (!r) return Fail(Labeled("colour chat title", r.error()));
  }
  return {};
}

// Takes the row id directly and does not look at the affected rows, so an id without a row is no
// error.
Result<> AgentSQLStore::MarkChatFinished(const base::Context& ctx, int64_t session_id) {
  auto r = db_.Exec(ctx, "UPDATE agent_sessions SET finished_at = ? WHERE id = ?", StoredNow(clock_), session_id);
  if (!r) return Fail(Labeled("mark chat finished", r.error()));
  return {};
}

Result<> AgentSQLStore::MarkChatSeen(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                     const std::string& uid) {
  auto id = ChatRowID(ctx, workspace_id, user_id, uid);
  if (!id) return Fail(id.error());
  // Both marks are taken from StoredNow on the same clock, which lets the select compare
  // finished_at with seen_at to decide what is unseen.
  auto r = db_.Exec(ctx, "UPDATE agent_sessions SET seen_at = ? WHERE id = ?", StoredNow(clock_), *id);
  if (!r) return Fail(Labeled("mark chat seen", r.error()));
  return {};
}

// Delegations carry only a session id here, so the join to the sessions is what limits the result
// to this workspace and user. A conversation with several running delegations appears once.
Result<std::set<int64_t>> AgentSQLStore::ChatsWithRunningAgents(const base::Context& ctx, int64_t workspace_id,
                                                                int64_t user_id) {
  auto rows = db_.Query(ctx,
                        "SELECT DISTINCT d.session_id FROM agent_delegations d "
                        "JOIN agent_sessions s ON s.id = d.session_id "
                        "WHERE s.workspace_id = ? AND s.user_id = ? AND d.status = 'running'",
                        workspace_id, user_id);
  if (!rows) return Fail(Labeled("chats with running agents", rows.error()));
  std::set<int64_t> out;
  for (const store::sqldb::Row& row : *rows) {
    int64_t id = 0;
    if (auto r = row.Scan(id); !r) return Fail(Labeled("scan chat with running agents", r.error()));
    out.insert(id);
  }
  return out;
}

Result<> AgentSQLStore::DeleteChat(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                   const std::string& uid) {
  auto id = ChatRowID(ctx, workspace_id, user_id, uid);
  if (!id) return Fail(id.error());
  auto r = db_.Exec(ctx, "DELETE FROM agent_sessions WHERE id = ?", *id);
  if (!r) return Fail(Labeled("delete chat", r.error()));
  // Runs only after the delete statement succeeded, so a failed delete leaves what is held for the
  // id in place.
  held_.Forget(*id);
  // The row can vanish between the lookup and the delete, so the number of deleted rows is checked
  // as well.
  return RequireAffected(*r);
}

}  // namespace kuv::store::sqlstore
