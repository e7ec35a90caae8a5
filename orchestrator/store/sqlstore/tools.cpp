// A workspace's tool list: the built-in catalogue, custom tools made from
// templates, and the tools projected from MCP connections, with the
// governance an administrator sets on each (status, approval, configuration,
// the groups it is granted to).
#include <charconv>
#include <functional>
#include <map>
#include <unordered_map>

#include "store/sqlstore/identity_stores.h"
#include "store/sqlstore/store_util.h"

namespace kuv::store::sqlstore {
namespace {

using base::Context;
using base::Errorf;
using base::Fail;
using base::Result;
using model::Actor;
using model::MCPSyncResult;
using model::Tool;

// The 22 columns of a tool, in table order.
#define TOOL_COLUMNS                                                                                           \
  "t.id, t.workspace_id, t.name, t.kind, t.template, t.friendly_name, t.description, t.input_schema, t.risk, " \
  "t.requires_approval, t.config, t.guide, t.status, t.mcp_server_id, t.remote_name, t.definition_hash, "      \
  "t.remote_missing, t.definition_changed_at, IFNULL(t.created_by, 0), t.created_by_name, "                    \
  "IFNULL(t.updated_by, 0), t.updated_by_name"

// Fields are filled by position, so this argument order must stay in step with TOOL_COLUMNS. The
// six columns that may be NULL go through optionals and come out as empty strings. Grants and
// Skills are not part of the row; a caller that needs them attaches them afterwards.
Result<Tool> ScanToolFields(const store::sqldb::Row& row) {
  Tool t;
  std::optional<std::string> tmpl, schema, config, guide, remote, hash;
  if (auto r = row.Scan(t.ID, t.WorkspaceID, t.Name, t.Kind, tmpl, t.FriendlyName, t.Description, schema, t.Risk,
                        t.RequiresApproval, config, guide, t.Status, t.MCPServerID, remote, hash, t.RemoteMissing,
                        t.DefinitionChangedAt, t.CreatedBy, t.CreatedByName, t.UpdatedBy, t.UpdatedByName);
      !r) {
    return Fail(r.error());
  }
  t.Template = tmpl.value_or("");
  t.InputSchema = schema.value_or("");
  t.Config = config.value_or("");
  t.Guide = guide.value_or("");
  t.RemoteName = remote.value_or("");
  t.DefinitionHash = hash.value_or("");
  return t;
}

// A tool's row followed by its skills' ids, comma-separated (NULL for none).
Result<Tool> ScanToolWithSkills(const store::sqldb::Row& row) {
  // Must equal the number of columns in TOOL_COLUMNS. The tool takes positions 0 to 21 and the
  // skill list sits at position 22, so a column added to the macro without raising this number
  // would shift the split.
  constexpr size_t kToolColumns = 22;
  auto t = ScanToolFields(row.Part(0, kToolColumns));
  if (!t) return t;
  std::optional<std::string> listed;
  if (auto r = row.Part(kToolColumns, 1).Scan(listed); !r) return Fail(r.error());
  // The list is made present before anything is parsed, so a tool without skills carries an empty
  // list, not an absent one. SetToolSkills treats the two differently.
  t->Skills.emplace();
  const std::string text = listed.value_or("");
  std::string_view rest = text;
  // For "3,17" the first pass takes "3" and leaves "17". The second finds no comma, so substr
  // takes everything left and the rest becomes empty, which ends the loop. A NULL list arrives
  // here as empty text and the loop never runs.
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view id = rest.substr(0, comma);
    int64_t skill = 0;
    // from_chars works on the slice directly, with no terminator needed. It reports an error when
    // no number starts the slice or the number does not fit 64 bits, and the whole read then fails
    // instead of dropping the skill.
    if (std::from_chars(id.data(), id.data() + id.size(), skill).ec != std::errc{}) {
      return Fail(Errorf("a skill id of tool {} reads {}", t->ID, id));
    }
    t->Skills->push_back(skill);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
  }
  return t;
}

// Shared by the listings that need no extra column. The statement must select exactly
// TOOL_COLUMNS, because the rows go to ScanToolFields, and Grants and Skills are still unfilled in
// what it returns.
template <typename... A>
Result<std::vector<Tool>> ScanTools(const Context& ctx, store::sqldb::Querier& q, std::string_view label,
                                    const store::sqldb::Statement& sql, const A&... args) {
  return ListOf<Tool>(ctx, q, label, "scan tool", sql, ScanToolFields, args...);
}

// Reads (tool id, other id) pairs for the whole workspace in one query and
// hands each to the tool it belongs to.
Result<> AttachPairs(const Context& ctx, store::sqldb::Querier& q, std::vector<Tool>& tools,
                     const store::sqldb::Statement& sql, std::string_view list_label, std::string_view scan_label,
                     const std::function<void(Tool&, int64_t)>& add) {
  // Has to come before the query, which takes the workspace from tools.front(); on an empty vector
  // that call is undefined.
  if (tools.empty()) return {};
  std::unordered_map<int64_t, Tool*> by_id;
  // The map points into the caller's vector, so the add callback may change a tool but must not
  // grow or reorder the vector.
  for (Tool& t : tools) by_id[t.ID] = &t;
  // The first tool's workspace stands for the whole list, so callers must pass tools of one
  // workspace. A tool of another workspace would get no pairs.
  auto rows = q.Query(ctx, sql, tools.front().WorkspaceID);
  if (!rows) return Fail(Labeled(list_label, rows.error()));
  for (const store::sqldb::Row& row : *rows) {
    int64_t tool_id = 0, other = 0;
    if (auto r = row.Scan(tool_id, other); !r) return Fail(Labeled(scan_label, r.error()));
    // The query covers the whole workspace while the list may be a part of it, such as the single
    // tool of GetByID or one connection's tools. Pairs of tools outside the list are therefore
    // expected, and skipped.
    if (auto it = by_id.find(tool_id); it != by_id.end()) add(*it->second, other);
  }
  return {};
}

// Lists are cleared first, so attaching twice gives the same result instead of doubled ids. The
// query's order leaves each tool's group ids ascending. A tool with no rows ends with empty
// Grants, which ListForUser's condition treats as open, not as closed.
Result<> AttachGrants(const Context& ctx, store::sqldb::Querier& q, std::vector<Tool>& tools) {
  for (Tool& t : tools) t.Grants.clear();
  return AttachPairs(ctx, q, tools,
                     "SELECT g.tool_id, g.group_id FROM tool_grants g JOIN tools t ON t.id = g.tool_id "
                     "WHERE t.workspace_id = ? ORDER BY g.tool_id, g.group_id",
                     "list tool grants", "scan tool grant", [](Tool& t, int64_t id) { t.Grants.push_back(id); });
}

// emplace has to run on each tool before the pairs are read, because the callback dereferences the
// optional. It also leaves a tool without links holding an empty list instead of an absent one.
Result<> AttachSkills(const Context& ctx, store::sqldb::Querier& q, std::vector<Tool>& tools) {
  for (Tool& t : tools) t.Skills.emplace();
  return AttachPairs(ctx, q, tools,
                     "SELECT s.tool_id, s.skill_id FROM tool_skills s JOIN tools t ON t.id = s.tool_id "
                     "WHERE t.workspace_id = ? ORDER BY s.skill_id",
                     "list tool skills", "scan tool skill", [](Tool& t, int64_t id) { t.Skills->push_back(id); });
}

// An absent list keeps the tool's skills; a present one replaces them. Only
// skills of the workspace are taken; repeats add nothing.
Result<> SetToolSkills(const Context& ctx, store::sqldb::Querier& q, int64_t workspace_id, int64_t tool_id,
                       const std::optional<std::vector<int64_t>>& skills) {
  if (!skills) return {};
  // The links are removed and then rebuilt, so this belongs inside the caller's transaction;
  // otherwise a failed insert would leave the tool with part of its skills. A list that is present
  // but empty stops after this step and leaves the tool with none.
  if (auto r = q.Exec(ctx, "DELETE FROM tool_skills WHERE tool_id = ?", tool_id); !r) {
    return Fail(Labeled("clear tool skills", r.error()));
  }
  for (int64_t id : *skills) {
    // The row to insert comes from a SELECT on ai_skills, so an id that is unknown or belongs to
    // another workspace yields no row and is passed over without an error. On a repeated id the
    // update assigns the column to itself, so [7, 7, 9] ends as links to 7 and 9.
    auto r = q.Exec(ctx,
                    "INSERT INTO tool_skills (tool_id, skill_id) SELECT ?, id FROM ai_skills WHERE id = ? "
                    "AND workspace_id = ? ON DUPLICATE KEY UPDATE tool_skills.skill_id = tool_skills.skill_id",
                    tool_id, id, workspace_id);
    if (!r) return Fail(Errorf("assign skill {} to tool: {}", id, r.error()));
  }
  return {};
}

// One row of a connection's current projection.
struct Projected {
  int64_t id = 0;
  std::string name;
  // The key that matches an offered tool to its row; the name column plays no part in the
  // matching.
  std::string remote_name;
  // Empty when the column is NULL. Compared with the offered hash to decide whether the definition
  // changed.
  std::string hash;
  // The flag as it was stored before the sync, so the closing pass can leave alone a row that is
  // already flagged.
  bool missing = false;
};

// Work that takes several statements runs in one transaction, and single statements go straight to
// the database. Editing is split by kind: UpdateCustom, SetConfig and Delete match only rows of
// kind 'custom', while Update accepts a tool of any kind but writes just its governance. The two
// sync methods refresh definitions and leave governance alone.
class ToolSQLStore final : public store::ToolStore {
 public:
  ToolSQLStore(store::sqldb::DB& db, const base::Clock& clock) : db_(db), clock_(clock) {}

  // The catalogue is written in one transaction, so an error on one tool fails the whole sync.
  // Rows whose tool is no longer in the catalogue are not touched.
  Result<> Sync(const Context& ctx, int64_t workspace_id, const std::vector<Tool>& catalogue) override {
    return db_.Tx(ctx, [&](store::sqldb::Tx& tx) -> Result<> {
      for (const Tool& t : catalogue) {
        // The update part leaves out requires_approval, config and status. The catalogue sets
        // those when a row is first inserted, and later syncs keep what an administrator has
        // chosen since. Adding them to the update list would reset those choices at each sync.
        auto r = tx.Exec(ctx,
                         "INSERT INTO tools (workspace_id, name, kind, friendly_name, description, input_schema, risk, "
                         "requires_approval, config, status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, NULL, 'active') "
                         "ON DUPLICATE KEY UPDATE kind = VALUES(kind), friendly_name = VALUES(friendly_name), "
                         "description = VALUES(description), input_schema = VALUES(input_schema), risk = VALUES(risk)",
                         workspace_id, t.Name, t.Kind, t.FriendlyName, t.Description, TextOrNull(t.InputSchema), t.Risk,
                         t.RequiresApproval);
        if (!r) return Fail(Errorf("sync tool {}: {}", t.Name, r.error()));
      }
      return {};
    });
  }

  // Returns tools of any status, including those flagged as missing from their connection, with
  // Grants filled. Skills are not read here.
  Result<std::vector<Tool>> List(const Context& ctx, int64_t workspace_id) override {
    auto tools =
        ScanTools(ctx, db_, "list tools",
                  "SELECT " TOOL_COLUMNS " FROM tools t WHERE t.workspace_id = ? ORDER BY t.name", workspace_id);
    if (!tools) return tools;
    if (auto r = AttachGrants(ctx, db_, *tools); !r) return Fail(r.error());
    return tools;
  }

  // Each tool with its skills in the same statement: their ids in order,
  // as one list of the row.
  Result<std::vector<Tool>> ListForUser(const Context& ctx, int64_t workspace_id, int64_t user_id) override {
    // A tool is shown when it is active, still offered, and either has no grants or is granted to
    // at least one of the user's groups. Granted to groups 4 and 9, it shows to a member of 9
    // alone; once its last grant is gone, it shows to everyone. Grants itself is not filled in the
    // result. The arguments follow the placeholders: workspace first, then user.
    return ListOf<Tool>(ctx, db_, "list tools for user", "scan tool",
                        "SELECT " TOOL_COLUMNS
                        ", (SELECT GROUP_CONCAT(s.skill_id ORDER BY s.skill_id SEPARATOR ',') FROM tool_skills s "
                        "WHERE s.tool_id = t.id) FROM tools t WHERE t.workspace_id = ? AND t.status = 'active' "
                        "AND t.remote_missing = 0 AND (NOT EXISTS (SELECT 1 FROM tool_grants g WHERE g.tool_id = "
                        "t.id) OR EXISTS (SELECT 1 FROM tool_grants g JOIN user_group_members m ON m.group_id = "
                        "g.group_id WHERE g.tool_id = t.id AND m.user_id = ?)) ORDER BY t.name",
                        ScanToolWithSkills, workspace_id, user_id);
  }

  Result<Tool> GetByID(const Context& ctx, int64_t workspace_id, int64_t id) override {
    auto row = OneRow(ctx, db_, "scan tool",
                      "SELECT " TOOL_COLUMNS " FROM tools t WHERE t.id = ? AND t.workspace_id = ?", id, workspace_id);
    if (!row) return Fail(row.error());
    auto tool = ScanToolFields(*row);
    if (!tool) return Fail(Labeled("scan tool", tool.error()));
    // The attach helpers work on lists, so the tool is wrapped in a list of one. Together they
    // make this the read that fills both Grants and Skills.
    std::vector<Tool> one{std::move(*tool)};
    if (auto r = AttachGrants(ctx, db_, one); !r) return Fail(r.error());
    if (auto r = AttachSkills(ctx, db_, one); !r) return Fail(r.error());
    // front() gives a reference, so without the explicit move the tool would be copied out of the
    // vector.
    return std::move(one.front());
  }

  // Writes the governance alone: status, approval, configuration and grants. Name, description,
  // schema and skills in the passed tool are ignored. Grants are the complete new set, so an empty
  // list removes them all and opens the tool to the whole workspace.
  Result<> Update(const Context& ctx, Tool& tool, const Actor& actor) override {
    return db_.Tx(ctx, [&](store::sqldb::Tx& tx) -> Result<> {
      // The lock on the tool's row is held to the end of the transaction, so two updates of one
      // tool cannot mix their deletes and inserts of grants. It also makes a missing tool an error
      // here, since the row count of the UPDATE below is not looked at.
      if (auto r =
              RequireExists(ctx, tx, "update tool", "SELECT 1 FROM tools WHERE id = ? AND workspace_id = ? FOR UPDATE",
                            tool.ID, tool.WorkspaceID);
          !r) {
        return r;
      }
      tool.Changed(actor);
      auto r = tx.Exec(ctx,
                       "UPDATE tools SET status = ?, requires_approval = ?, config = ?, updated_by = ?, "
                       "updated_by_name = ? WHERE id = ? AND workspace_id = ?",
                       tool.Status, tool.RequiresApproval, TextOrNull(tool.Config), ActorID(actor), actor.Name, tool.ID,
                       tool.WorkspaceID);
      if (!r) return Fail(Labeled("update tool", r.error()));
      if (auto c = tx.Exec(ctx, "DELETE FROM tool_grants WHERE tool_id = ?", tool.ID); !c) {
        return Fail(Labeled("clear tool grants", c.error()));
      }
      for (int64_t group : tool.Grants) {
        // Only a group of the tool's workspace can be granted.
        auto g = tx.Exec(ctx,
                         "INSERT INTO tool_grants (tool_id, group_id) SELECT ?, id FROM user_groups_def "
                         "WHERE id = ? AND workspace_id = ?",
                         tool.ID, group, tool.WorkspaceID);
        if (!g) return Fail(WrapWriteErr("grant tool", g.error()));
        // No row means the SELECT found no such group in the workspace. Unlike an unknown skill in
        // SetToolSkills, this fails the transaction, so the new status and the cleared grants are
        // given up along with it.
        if (g->rows_affected == 0) return Fail(Labeled("grant tool", store::ErrNotFound));
      }
      return {};
    });
  }

  Result<> CreateCustom(const Context& ctx, Tool& tool, const Actor& actor) override {
    tool.Made(actor);
    tool.Changed(actor);
    // The default goes into a local copy: the row is stored as active while tool.Status stays as
    // the caller passed it.
    const std::string status = tool.Status.empty() ? "active" : tool.Status;
    return db_.Tx(ctx, [&](store::sqldb::Tx& tx) -> Result<> {
      auto r =
          tx.Exec(ctx,
                  "INSERT INTO tools (workspace_id, name, kind, template, friendly_name, description, input_schema, "
                  "risk, requires_approval, config, guide, status, created_by, created_by_name, updated_by, "
                  "updated_by_name) VALUES (?, ?, 'custom', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                  tool.WorkspaceID, tool.Name, tool.Template, tool.FriendlyName, tool.Description,
                  TextOrNull(tool.InputSchema), tool.Risk, tool.RequiresApproval, TextOrNull(tool.Config),
                  TextOrNull(tool.Guide), status, ActorID(actor), actor.Name, ActorID(actor), actor.Name);
      if (!r) return Fail(WrapWriteErr("create custom tool", r.error()));
      // SetToolSkills links by this id, so it has to be set before the call below.
      tool.ID = static_cast<int64_t>(r->last_insert_id);
      return SetToolSkills(ctx, tx, tool.WorkspaceID, tool.ID, tool.Skills);
    });
  }

  // Rewrites a custom tool's definition. Its name, template, status and grants stay as stored. A
  // built-in or MCP tool fails the kind condition and is treated as missing.
  Result<> UpdateCustom(const Context& ctx, Tool& tool, const Actor& actor) override {
    return db_.Tx(ctx, [&](store::sqldb::Tx& tx) -> Result<> {
      // Locking the row first puts two edits of the same tool one after the other, which covers
      // the delete and insert of its skills as well as the UPDATE.
      if (auto r = RequireExists(ctx, tx, "update custom tool",
                                 "SELECT 1 FROM tools WHERE id = ? AND workspace_id = ? AND kind = 'custom' FOR UPDATE",
                                 tool.ID, tool.WorkspaceID);
          !r) {
        return r;
      }
      tool.Changed(actor);
      auto r = tx.Exec(ctx,
                       "UPDATE tools SET friendly_name = ?, description = ?, input_schema = ?, risk = ?, "
                       "requires_approval = ?, config = ?, guide = ?, updated_by = ?, updated_by_name = ? "
                       "WHERE id = ? AND workspace_id = ? AND kind = 'custom'",
                       tool.FriendlyName, tool.Description, TextOrNull(tool.InputSchema), tool.Risk,
                       tool.RequiresApproval, TextOrNull(tool.Config), TextOrNull(tool.Guide), ActorID(actor),
                       actor.Name, tool.ID, tool.WorkspaceID);
      if (!r) return Fail(WrapWriteErr("update custom tool", r.error()));
      // Passing Skills as an absent list keeps the links, so a caller that edits only the
      // definition need not load them first.
      return SetToolSkills(ctx, tx, tool.WorkspaceID, tool.ID, tool.Skills);
    });
  }

  // Writing the configuration a tool already holds changes no row; that is
  // still success as long as the custom tool is there.
  Result<> SetConfig(const Context& ctx, int64_t workspace_id, int64_t id, std::string_view config) override {
    // No actor is passed in, so updated_by and updated_by_name keep naming the last person who
    // edited the tool.
    auto r = db_.Exec(ctx, "UPDATE tools SET config = ? WHERE id = ? AND workspace_id = ? AND kind = 'custom'",
                      TextOrNull(config), id, workspace_id);
    if (!r) return Fail(WrapWriteErr("write tool config", r.error()));
    if (r->rows_affected > 0) return {};
    // A count of zero can mean an unchanged value or no such tool. This query repeats the UPDATE's
    // condition to tell them apart, so the two conditions must stay the same.
    auto found =
        Exists(ctx, db_, "SELECT 1 FROM tools WHERE id = ? AND workspace_id = ? AND kind = 'custom'", id, workspace_id);
    if (!found) return Fail(Labeled("write tool config", found.error()));
    if (!*found) return Fail(store::ErrNotFound);
    return {};
  }

  // The kind condition keeps built-in and MCP tools from being deleted here: their ids match no
  // row, and the affected count goes to RequireAffected.
  Result<> Delete(const Context& ctx, int64_t workspace_id, int64_t id) override {
    auto r = db_.Exec(ctx, "DELETE FROM tools WHERE id = ? AND workspace_id = ? AND kind = 'custom'", id, workspace_id);
    if (!r) return Fail(Labeled("delete custom tool", r.error()));
    return RequireAffected(*r);
  }

  // Includes tools that are disabled or flagged as missing, which ListForUser leaves out.
  Result<std::vector<Tool>> ListByMCPServer(const Context& ctx, int64_t workspace_id, int64_t server_id) override {
    auto tools = ScanTools(ctx, db_, "list mcp tools",
                           "SELECT " TOOL_COLUMNS
                           " FROM tools t WHERE t.workspace_id = ? AND t.mcp_server_id = ? ORDER BY t.name",
                           workspace_id, server_id);
    if (!tools) return tools;
    if (auto r = AttachGrants(ctx, db_, *tools); !r) return Fail(r.error());
    return tools;
  }

  // Brings a connection's rows in line with what it offers, matched by remote name: known tools
  // are refreshed, new ones inserted, and absent ones flagged instead of deleted, so their grants
  // and settings are still there if they return. With a and b stored, and b offered under a new
  // hash along with c, the result is Offered 2, Changed 1, Added 1, Missing 1.
  Result<MCPSyncResult> SyncMCPTools(const Context& ctx, int64_t workspace_id, int64_t server_id,
                                     const std::vector<Tool>& offered) override {
    // The counts are gathered in a variable local to the transaction body, which starts from zero,
    // and are copied here only after its last statement has succeeded.
    MCPSyncResult committed;
    auto done = db_.Tx(ctx, [&](store::sqldb::Tx& tx) -> Result<> {
      MCPSyncResult res;
      res.Offered = static_cast<int64_t>(offered.size());
      // The connection must be the workspace's; locking it also makes two
      // syncs of one connection run one after the other, even while it has
      // no projected tools yet.
      if (auto r = RequireExists(ctx, tx, "load projection",
                                 "SELECT 1 FROM mcp_servers WHERE id = ? AND workspace_id = ? FOR UPDATE", server_id,
                                 workspace_id);
          !r) {
        if (base::Is(r.error(), store::ErrNotFound)) return Fail(Labeled("load projection", store::ErrNotFound));
        return r;
      }
      auto rows = tx.Query(ctx,
                           "SELECT id, name, remote_name, definition_hash, remote_missing FROM tools "
                           "WHERE workspace_id = ? AND mcp_server_id = ? ORDER BY id FOR UPDATE",
                           workspace_id, server_id);
      if (!rows) return Fail(Labeled("load projection", rows.error()));
      std::vector<Projected> projection;
      for (const store::sqldb::Row& row : *rows) {
        Projected p;
        std::optional<std::string> remote, hash;
        if (auto r = row.Scan(p.id, p.name, remote, hash, p.missing); !r) {
          return Fail(Labeled("load projection", r.error()));
        }
        p.remote_name = remote.value_or("");
        p.hash = hash.value_or("");
        projection.push_back(std::move(p));
      }
      std::map<std::string, Projected*> by_remote;
      // These pointers stay valid because projection is complete by now and does not grow again.
      for (Projected& p : projection) by_remote[p.remote_name] = &p;
      std::map<std::string, bool> seen;
      std::vector<Projected> added;
      // by_remote keeps pointers into this vector. At most one entry is added per offered tool, so
      // reserving that many means push_back never reallocates; without it the pointers would
      // dangle.
      added.reserve(offered.size());

      // Read once, so all definitions that change in one sync carry the same time.
      const base::Time now = StoredNow(clock_);
      for (const Tool& t : offered) {
        seen[t.RemoteName] = true;
        if (auto it = by_remote.find(t.RemoteName); it != by_remote.end()) {
          Projected& p = *it->second;
          // A NULL hash was read as empty, so it counts as unchanged against an offered tool with
          // an empty hash and as changed against one that has a hash.
          const bool changed = p.hash != t.DefinitionHash;
          if (changed) ++res.Changed;
          // The text is refreshed even when the hash is the same. COALESCE keeps the old change
          // time when NULL is passed, so definition_changed_at moves only for a changed hash.
          // Name, risk, status, approval and configuration are left out, so they survive the
          // refresh.
          auto r =
              tx.Exec(ctx,
                      "UPDATE tools SET friendly_name = ?, description = ?, input_schema = ?, definition_hash = ?, "
                      "remote_missing = 0, definition_changed_at = COALESCE(?, definition_changed_at) WHERE id = ?",
                      t.FriendlyName, t.Description, TextOrNull(t.InputSchema), TextOrNull(t.DefinitionHash),
                      changed ? std::optional<base::Time>(now) : std::nullopt, p.id);
          if (!r) return Fail(Errorf("refresh tool {}: {}", t.Name, r.error()));
          // Keeps the copy in memory equal to the row, so a second offer of the same definition in
          // this list is not counted as changed again.
          p.hash = t.DefinitionHash;
          p.missing = false;
          continue;
        }
        // A new tool starts active, with no approval required and no grants, so ListForUser
        // returns it from then on.
        auto r = tx.Exec(ctx,
                         "INSERT INTO tools (workspace_id, name, kind, friendly_name, description, input_schema, risk, "
                         "requires_approval, config, status, mcp_server_id, remote_name, definition_hash, "
                         "remote_missing) VALUES (?, ?, 'mcp', ?, ?, ?, ?, 0, NULL, 'active', ?, ?, ?, 0)",
                         workspace_id, t.Name, t.FriendlyName, t.Description, TextOrNull(t.InputSchema), t.Risk,
                         server_id, t.RemoteName, TextOrNull(t.DefinitionHash));
        if (!r) return Fail(WrapWriteErr(fmt::format("project tool {}", t.Name), r.error()));
        ++res.Added;
        // A definition offered twice in one list refreshes the row just made.
        added.push_back(Projected{static_cast<int64_t>(r->last_insert_id), t.Name, t.RemoteName, t.DefinitionHash});
        by_remote[t.RemoteName] = &added.back();
      }
      // Walks just the rows loaded at the start; those in added were offered a moment ago and
      // cannot be missing. An empty offer flags the whole projection.
      for (const Projected& p : projection) {
        if (seen.contains(p.remote_name)) continue;
        // Counted before the flag is tested, so Missing is the number of tools absent now, not the
        // number newly absent. Rows already flagged are counted but not written again.
        ++res.Missing;
        if (p.missing) continue;
        if (auto r = tx.Exec(ctx, "UPDATE tools SET remote_missing = 1 WHERE id = ?", p.id); !r) {
          return Fail(Errorf("flag missing tool {}: {}", p.name, r.error()));
        }
      }
      committed = res;
      return {};
    });
    if (!done) return Fail(done.error());
    return committed;
  }

 private:
  store::sqldb::DB& db_;
  const base::Clock& clock_;
};

}  // namespace

// The class is local to this file, so other code gets it through this function. The store keeps
// references to db and clock, and both must outlive it.
std::unique_ptr<store::ToolStore> NewToolStore(store::sqldb::DB& db, const base::Clock& clock) {
  return std::make_unique<ToolSQLStore>(db, clock);
}

}  // namespace kuv::store::sqlstore
