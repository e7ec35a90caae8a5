// The workspace's agents with their five lists (allowed tools, tools to
// confirm, skills, brains, file rules). Saving an agent writes the row and
// its lists in one transaction; a present list replaces the stored one
// whole, an absent list keeps it.
#include <chrono>
#include <unordered_map>

#include <fmt/format.h>

#include "base/text.h"
#include "model/names.h"
#include "store/sqlstore/identity_stores.h"
#include "store/sqlstore/store_util.h"

namespace kuv::store::sqlstore {
namespace {

using base::Context;
using base::Errorf;
using base::Fail;
using base::Result;
using model::Actor;
using model::Agent;

// Characters of the agent_key column.
constexpr size_t kAgentKeyMax = 64;

// The columns of an agent named a.
#define AGENT_COLUMNS                                                                                            \
  "a.id, a.workspace_id, a.agent_key, a.name, a.instructions, a.model_id, a.memory_brain_id, a.audio_model_id, " \
  "a.reasoning, a.settings, a.approval_ttl_seconds, a.max_iterations, a.max_fleet_agents, "                      \
  "a.background_timeout_seconds, a.compact_offer_percent, a.compact_at_percent, a.compact_model_id, a.status, "  \
  "a.delegation_mode, IFNULL(a.created_by, 0), a.created_by_name, IFNULL(a.updated_by, 0), a.updated_by_name, "  \
  "a.created_at, a.updated_at"

// Gives whole seconds for the columns that end in _seconds. The cast drops a part below a second,
// so 90.9 seconds would be stored as 90. An absent duration stays absent instead of turning into
// 0, so the two remain different in the row.
std::optional<int64_t> Seconds(const std::optional<model::Duration>& d) {
  if (!d) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(*d).count();
}

// The way back from Seconds: a NULL column gives an absent duration, a stored 0 gives a present
// duration of zero.
std::optional<model::Duration> FromSeconds(const std::optional<int64_t>& s) {
  if (!s) return std::nullopt;
  return std::chrono::seconds(*s);
}

// Reads by position, so the targets must stand in exactly the order of AGENT_COLUMNS; a column
// added there needs its target at the same place here. The five lists are not touched: callers
// that load them run EmptyLists and AddListEntry afterwards.
Result<Agent> ScanAgentRow(const store::sqldb::Row& row) {
  Agent a;
  std::optional<std::string> instructions, settings;
  std::optional<int64_t> ttl, background;
  if (auto r =
          row.Scan(a.ID, a.WorkspaceID, a.Key, a.Name, instructions, a.ModelID, a.MemoryBrainID, a.AudioModelID,
                   a.Reasoning, settings, ttl, a.MaxIterations, a.MaxFleetAgents, background, a.Compacting.OfferPercent,
                   a.Compacting.AutoPercent, a.Compacting.ModelID, a.Status, a.DelegationMode, a.CreatedBy,
                   a.CreatedByName, a.UpdatedBy, a.UpdatedByName, a.CreatedAt, a.UpdatedAt);
      !r) {
    return Fail(r.error());
  }
  // The columns scanned into optionals may be NULL. Instructions and settings then count as empty
  // text, while the two durations keep the difference and stay absent.
  a.Instructions = instructions.value_or("");
  a.Settings = model::ParseSettings(settings.value_or(""));
  a.ApprovalTTL = FromSeconds(ttl);
  a.BackgroundTimeout = FromSeconds(background);
  return a;
}

// The key derived from a name: its slug ("agent" when nothing is left,
// never the Gateway's "default"), then "-2", "-3", ... while taken. A long
// slug is shortened so that it and its suffix fit the key column.
std::string KeyCandidate(std::string_view base, int n) {
  // The first candidate, n = 1, is the bare slug; numbering starts with "-2".
  std::string suffix = n < 2 ? std::string() : fmt::format("-{}", n);
  std::string_view head = base;
  // The limit counts characters, not bytes. The suffix is plain ASCII, so its size in bytes is
  // also its length in characters.
  if (base::RuneCount(head) + suffix.size() > kAgentKeyMax) {
    // With a slug of 70 characters and n = 12 the suffix "-12" takes 3, so the slug is cut to 61
    // and the key has 64 characters. Hyphens left at the cut are removed, or the key would read
    // like "name--12".
    head = base::TruncateRunes(head, kAgentKeyMax - suffix.size());
    while (!head.empty() && head.back() == '-') head.remove_suffix(1);
  }
  return std::string(head) + suffix;
}

// Tries the candidates of KeyCandidate in order and returns the first one the workspace does not
// have. With "sales" and "sales-2" taken, the result is "sales-3". The query runs on the caller's
// Querier, so inside a transaction it also sees what that transaction has written.
Result<std::string> UniqueAgentKey(const Context& ctx, store::sqldb::Querier& q, int64_t workspace_id,
                                   std::string_view name) {
  std::string base = model::Slugify(name);
  if (base.empty()) base = "agent";
  // The reserved word gets a prefix instead of a number, so the candidates are "agent-default",
  // "agent-default-2" and so on.
  if (base == "default") base = "agent-" + base;
  for (int n = 1;; ++n) {
    std::string key = KeyCandidate(base, n);
    auto taken = Exists(ctx, q, "SELECT 1 FROM agents WHERE workspace_id = ? AND agent_key = ?", workspace_id, key);
    // A failed query ends the search. Counted as "taken" it would keep the loop running, because
    // the loop has no upper bound of its own.
    if (!taken) return Fail(Labeled("check agent key", taken.error()));
    if (!*taken) return key;
  }
}

// The agent's model and brain pointers must name rows of its own workspace;
// one of another workspace is refused like one that does not exist.
Result<> CheckPointers(const Context& ctx, store::sqldb::Querier& q, const Agent& a, std::string_view label) {
  // An absent pointer is valid and costs no query. The label comes from the caller, so an error
  // tells whether an insert or an update was refused.
  auto check = [&](const std::optional<int64_t>& id, const store::sqldb::Statement& sql) -> Result<> {
    if (!id) return {};
    auto found = Exists(ctx, q, sql, *id, a.WorkspaceID);
    if (!found) return Fail(Labeled(label, found.error()));
    if (!*found) return Fail(Labeled(label, store::ErrNotFound));
    return {};
  };
  // Placeholders are in the order id, workspace, which is how the lambda binds them; a statement
  // added here must keep that order.
  const store::sqldb::Statement model_sql = "SELECT 1 FROM ai_models WHERE id = ? AND workspace_id = ?";
  if (auto r = check(a.ModelID, model_sql); !r) return r;
  if (auto r = check(a.AudioModelID, model_sql); !r) return r;
  if (auto r = check(a.Compacting.ModelID, model_sql); !r) return r;
  return check(a.MemoryBrainID, "SELECT 1 FROM brains WHERE id = ? AND workspace_id = ?");
}

// Replaces one list of names or ids. Each element is one insert that takes
// the referenced row only when it is the workspace's; repeats add nothing.
template <typename T>
Result<> ReplaceList(const Context& ctx, store::sqldb::Querier& q, int64_t workspace_id, int64_t agent_id,
                     const std::optional<std::vector<T>>& list, const store::sqldb::Statement& clear,
                     std::string_view clear_label, const store::sqldb::Statement& insert,
                     std::string_view insert_label) {
  // Absent and empty differ: an absent list returns here and leaves the stored entries alone,
  // while a present but empty one goes on to the delete and inserts nothing, which clears the
  // list.
  if (!list) return {};
  // The delete has to come first, since the inserts below only add. Between the two the list is
  // incomplete, so the caller must run both in one transaction.
  if (auto r = q.Exec(ctx, clear, agent_id); !r) return Fail(Labeled(clear_label, r.error()));
  for (const T& item : *list) {
    // The insert statement must take its placeholders in this order: agent, item, workspace. An
    // item the workspace does not have selects no row, so it is dropped from the list without an
    // error.
    if (auto r = q.Exec(ctx, insert, agent_id, item, workspace_id); !r) {
      return Fail(Errorf("{} {}: {}", insert_label, item, r.error()));
    }
  }
  return {};
}

// Writes the lists of an agent whose row already exists. It needs a.ID and a.WorkspaceID to be set
// and a transaction around it, because a failure in a later list must also undo the lists replaced
// before it. In each insert the ON DUPLICATE KEY clause assigns a column to itself, which turns a
// repeated entry into a no-op instead of a key error.
Result<> SetAgentLists(const Context& ctx, store::sqldb::Querier& q, const Agent& a) {
  if (auto r = ReplaceList(ctx, q, a.WorkspaceID, a.ID, a.Tools, "DELETE FROM agent_allowed_tools WHERE agent_id = ?",
                           "clear agent tools",
                           "INSERT INTO agent_allowed_tools (agent_id, tool_id) SELECT ?, id FROM tools "
                           "WHERE name = ? AND workspace_id = ? "
                           "ON DUPLICATE KEY UPDATE agent_allowed_tools.tool_id = agent_allowed_tools.tool_id",
                           "allow tool");
      !r) {
    return r;
  }
  // The tools to confirm are stored on their own and are not compared with the allowed tools.
  // Either list can be replaced while the other is absent and stays as it was. Both name their
  // tools, and the SELECT turns the name into the id.
  if (auto r = ReplaceList(ctx, q, a.WorkspaceID, a.ID, a.ConfirmTools,
                           "DELETE FROM agent_confirm_tools WHERE agent_id = ?", "clear agent confirm tools",
                           "INSERT INTO agent_confirm_tools (agent_id, tool_id) SELECT ?, id FROM tools "
                           "WHERE name = ? AND workspace_id = ? "
                           "ON DUPLICATE KEY UPDATE agent_confirm_tools.tool_id = agent_confirm_tools.tool_id",
                           "confirm tool");
      !r) {
    return r;
  }
  // From here on the items are ids already, so the SELECT serves only to check that the row
  // belongs to the workspace.
  if (auto r = ReplaceList(ctx, q, a.WorkspaceID, a.ID, a.Skills, "DELETE FROM agent_skills WHERE agent_id = ?",
                           "clear agent skills",
                           "INSERT INTO agent_skills (agent_id, skill_id) SELECT ?, id FROM ai_skills "
                           "WHERE id = ? AND workspace_id = ? "
                           "ON DUPLICATE KEY UPDATE agent_skills.skill_id = agent_skills.skill_id",
                           "assign skill");
      !r) {
    return r;
  }
  if (auto r = ReplaceList(ctx, q, a.WorkspaceID, a.ID, a.Brains, "DELETE FROM agent_brains WHERE agent_id = ?",
                           "clear agent brains",
                           "INSERT INTO agent_brains (agent_id, brain_id) SELECT ?, id FROM brains "
                           "WHERE id = ? AND workspace_id = ? "
                           "ON DUPLICATE KEY UPDATE agent_brains.brain_id = agent_brains.brain_id",
                           "assign brain");
      !r) {
    return r;
  }
  // File rules do not fit ReplaceList, since each one carries a position, its types and a model.
  // The meaning is the same: absent keeps the stored rules, empty removes them.
  if (!a.FileRules) return {};
  if (auto r = q.Exec(ctx, "DELETE FROM gateway_file_rules WHERE agent_id = ?", a.ID); !r) {
    return Fail(Labeled("clear file rules", r.error()));
  }
  // A rule whose model is not the workspace's adds nothing and leaves a gap
  // in the positions; readers follow their order, not their numbers.
  for (size_t i = 0; i < a.FileRules->size(); ++i) {
    // The position is the index in the given list. If the second of three rules names a foreign
    // model, the stored positions are 0 and 2, and reading them in order still gives the first
    // rule before the third.
    const model::FileRule& rule = (*a.FileRules)[i];
    // The types share one column, joined by commas: "pdf" and "docx" become "pdf,docx".
    // AddListEntry splits at the comma again, so a type that contains a comma would come back as
    // two. A rule without types is stored as empty text.
    std::string types;
    for (size_t k = 0; k < rule.Types.size(); ++k) {
      if (k > 0) types += ",";
      types += rule.Types[k];
    }
    auto r = q.Exec(ctx,
                    "INSERT INTO gateway_file_rules (agent_id, position, file_types, model_id) "
                    "SELECT ?, ?, ?, id FROM ai_models WHERE id = ? AND workspace_id = ?",
                    a.ID, static_cast<int64_t>(i), types, rule.ModelID, a.WorkspaceID);
    // The index in the message counts from 0, like the stored position.
    if (!r) return Fail(Errorf("write file rule {}: {}", i, r.error()));
  }
  return {};
}

// The five lists of agents in one statement, a row per entry: the list
// (1 tools, 2 confirm tools, 3 skills, 4 brains, 5 file rules), the agent,
// a name (tools) or the file types (rules), an id (skills, brains) or the
// model (rules), and the entry's place in its list.
std::string AgentListsQuery(std::string_view from_agent, std::string_view where) {
  // Each part ends with the same join and condition, so the placeholders of the condition occur
  // five times in the finished text. Whoever runs the query has to bind their arguments once per
  // part, in that order.
  const auto part = [&](std::string_view columns, std::string_view table) {
    return fmt::format("SELECT {} FROM {}{} WHERE {}", columns, table, from_agent, where);
  };
  // NULL and 0 fill the columns a list has no use for, because UNION ALL needs the same number of
  // columns in every part. The final numbers are column positions: list, agent, place, text,
  // number. The queries that wrap this one in a WITH sort again themselves, since an order inside
  // it does not bind the outer result.
  return part("1, x.agent_id, t.name, NULL, 0", "agent_allowed_tools x JOIN tools t ON t.id = x.tool_id") +
         " UNION ALL " +
         part("2, x.agent_id, t.name, NULL, 0", "agent_confirm_tools x JOIN tools t ON t.id = x.tool_id") +
         " UNION ALL " + part("3, x.agent_id, NULL, x.skill_id, 0", "agent_skills x") + " UNION ALL " +
         part("4, x.agent_id, NULL, x.brain_id, 0", "agent_brains x") + " UNION ALL " +
         part("5, x.agent_id, x.file_types, x.model_id, x.position", "gateway_file_rules x") +
         " ORDER BY 1, 2, 5, 3, 4";
}

// Adds one entry, a row of AgentListsQuery's five columns, to the list of
// its agent among `by_id`.
Result<> AddListEntry(const store::sqldb::Row& row, const std::unordered_map<int64_t, Agent*>& by_id) {
  // The five lists of the agent must already be present, which EmptyLists sees to, because the
  // pushes below go straight through the optionals. Entries are appended in the order of the rows,
  // so the query's ORDER BY decides the order of each list.
  int64_t list = 0, agent_id = 0, place = 0;
  std::optional<std::string> text;
  std::optional<int64_t> number;
  if (auto r = row.Scan(list, agent_id, text, number, place); !r) return Fail(Labeled("scan agent list", r.error()));
  auto it = by_id.find(agent_id);
  // An entry of an agent that is not in the map is passed over and is not an error.
  if (it == by_id.end()) return {};
  Agent& a = *it->second;
  const int64_t id = number.value_or(0);
  switch (list) {
    case 1: a.Tools->push_back(text.value_or("")); break;
    case 2: a.ConfirmTools->push_back(text.value_or("")); break;
    case 3: a.Skills->push_back(id); break;
    case 4: a.Brains->push_back(id); break;
    // Takes the file rules, number 5. The place column is not kept, as the rows arrive sorted by
    // it and the order of the vector carries the same information.
    default: {
      model::FileRule rule;
      rule.ModelID = id;
      // Empty text is what SetAgentLists stores for a rule without types. It is not split, so
      // Types stays an empty list.
      if (text && !text->empty()) rule.Types = base::Split(*text, ",");
      a.FileRules->push_back(std::move(rule));
    }
  }
  return {};
}

// Makes the lists present and empty, so a loaded agent without entries says "none" and not "not
// loaded". Saving such an agent therefore clears its stored lists, while one with absent lists
// keeps them.
void EmptyLists(Agent& a) {
  a.Tools.emplace();
  a.ConfirmTools.emplace();
  a.Skills.emplace();
  a.Brains.emplace();
  a.FileRules.emplace();
}

// One agent and its five lists in one statement: the agent's columns on
// every row, followed by one entry of its lists (none when all are empty).
// `where` picks the agent (as "a.<column> = ?", its argument given after
// the workspace's); it is asked in each part of the lists and once for the
// agent.
std::string OneAgentQuery(std::string_view where) {
  // The argument is a bare column name and goes into the SQL text as it stands, so it has to be a
  // constant of the code such as "id" and not a value from outside.
  const std::string agent = fmt::format("a.workspace_id = ? AND a.{} = ?", where);
  // The condition has two placeholders and appears six times, so the statement takes twelve
  // arguments: five pairs for the lists inside the WITH and the last pair for the agent. The LEFT
  // JOIN keeps an agent without entries as one row whose list columns are NULL. The five list
  // columns come last, which lets the readers find them by counting back from the end.
  return fmt::format(
      "WITH l (list_no, list_agent, list_text, list_number, list_place) AS ({}) "
      "SELECT {}, l.list_no, l.list_agent, l.list_text, l.list_number, l.list_place FROM agents a "
      "LEFT JOIN l ON l.list_agent = a.id WHERE {} ORDER BY l.list_no, l.list_place, l.list_text, l.list_number",
      AgentListsQuery(" JOIN agents a ON a.id = x.agent_id", agent), AGENT_COLUMNS, agent);
}

// Writes run in a transaction that covers the agent's row and its lists; reads with lists fetch
// everything in one statement and sort the rows into objects afterwards. The store keeps
// references to the database and the clock, so both must outlive it.
class AgentConfigSQLStore final : public store::AgentConfigStore {
 public:
  AgentConfigSQLStore(store::sqldb::DB& db, const base::Clock& clock) : db_(db), clock_(clock) {}

  Result<> Create(const Context& ctx, Agent& a, const Actor& actor) override {
    // The time is taken once, before the transaction, so both stamps are equal and a repeated
    // attempt writes the same ones.
    a.CreatedAt = a.UpdatedAt = StoredNow(clock_);
    if (a.Status.empty()) a.Status = "active";
    const std::optional<std::string> settings = model::MarshalSettings(a.Settings);
    // The transaction body overwrites a.Key. Without this copy, a second attempt would take the
    // key derived by the first for one the caller had given.
    const std::string given_key = a.Key;
    return db_.Tx(ctx, [&](store::sqldb::Tx& tx) -> Result<> {
      // Derived again on every attempt: a key free before a retry may be
      // taken after it.
      a.Key = given_key;
      if (a.Key.empty()) {
        auto key = UniqueAgentKey(ctx, tx, a.WorkspaceID, a.Name);
        if (!key) return Fail(key.error());
        a.Key = std::move(*key);
      }
      // Asked on the same transaction as the insert and ahead of it, so a refused pointer leaves
      // no row behind.
      if (auto r = CheckPointers(ctx, tx, a, "insert agent"); !r) return r;
      // The values follow the order of the column list, where settings stands last, unlike in
      // Update. An empty delegation mode is stored as "auto", while the field of the caller's
      // object stays empty.
      auto r = tx.Exec(ctx,
                       "INSERT INTO agents (workspace_id, agent_key, name, instructions, model_id, memory_brain_id, "
                       "audio_model_id, reasoning, approval_ttl_seconds, max_iterations, max_fleet_agents, "
                       "background_timeout_seconds, compact_offer_percent, compact_at_percent, compact_model_id, "
                       "status, delegation_mode, created_by, created_by_name, updated_by, updated_by_name, created_at, "
                       "updated_at, settings) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       a.WorkspaceID, a.Key, a.Name, a.Instructions, a.ModelID, a.MemoryBrainID, a.AudioModelID,
                       a.Reasoning, Seconds(a.ApprovalTTL), a.MaxIterations, a.MaxFleetAgents,
                       Seconds(a.BackgroundTimeout), a.Compacting.OfferPercent, a.Compacting.AutoPercent,
                       a.Compacting.ModelID, a.Status, a.DelegationMode.empty() ? "auto" : a.DelegationMode,
                       ActorID(actor), actor.Name, ActorID(actor), actor.Name, a.CreatedAt, a.UpdatedAt, settings);
      if (!r) return Fail(WrapWriteErr("insert agent", r.error()));
      a.Made(actor);
      a.Changed(actor);
      // The id must be set before the lists are written, because every entry refers to the agent
      // by it.
      a.ID = static_cast<int64_t>(r->last_insert_id);
      return SetAgentLists(ctx, tx, a);
    });
  }

  Result<Agent> GetByID(const Context& ctx, int64_t workspace_id, int64_t id) override {
    // The text is built on the first call only and shared by later ones; C++ makes the
    // initialization of a local static safe between threads.
    static const store::sqldb::Statement kByID = OneAgentQuery("id");
    return GetOne(ctx, kByID, workspace_id, id);
  }

  Result<Agent> GetByKey(const Context& ctx, int64_t workspace_id, std::string_view key) override {
    static const store::sqldb::Statement kByKey = OneAgentQuery("agent_key");
    return GetOne(ctx, kByKey, workspace_id, key);
  }

  // Reads the agent's row alone, without the lists, which stay absent. An agent read this way can
  // be passed to Update without losing its stored lists.
  Result<Agent> SettingsByKey(const Context& ctx, int64_t workspace_id, std::string_view key) override {
    return OneOf<Agent>(ctx, db_, "scan agent",
                        "SELECT " AGENT_COLUMNS " FROM agents a WHERE a.workspace_id = ? AND a.agent_key = ?",
                        ScanAgentRow, workspace_id, key);
  }

  // The agents with their lists in one statement, as GetOne reads one:
  // each agent's rows together, in the order of its key.
  Result<std::vector<Agent>> List(const Context& ctx, int64_t workspace_id) override {
    static const store::sqldb::Statement kOfWorkspace(
        fmt::format("WITH l (list_no, list_agent, list_text, list_number, list_place) AS ({}) "
                    "SELECT {}, l.list_no, l.list_agent, l.list_text, l.list_number, l.list_place FROM agents a "
                    "LEFT JOIN l ON l.list_agent = a.id WHERE a.workspace_id = ? "
                    "ORDER BY a.agent_key, a.id, l.list_no, l.list_place, l.list_text, l.list_number",
                    AgentListsQuery(" JOIN agents a ON a.id = x.agent_id", "a.workspace_id = ?"), AGENT_COLUMNS));
    // Six arguments: one for each of the five list parts and one for the outer condition.
    auto rows = db_.Query(ctx, kOfWorkspace, workspace_id, workspace_id, workspace_id, workspace_id, workspace_id,
                          workspace_id);
    if (!rows) return Fail(Labeled("list agents", rows.error()));
    std::vector<Agent> agents;
    // Must come before the next line, which reads the width of a row from the first one.
    if (rows->Empty()) return agents;
    const size_t agent_columns = (*rows)[0].Size() - 5;
    for (const store::sqldb::Row& row : *rows) {
      auto id = row.Get<int64_t>(0);
      if (!id) return Fail(Labeled("scan agent", id.error()));
      // An agent with three entries comes on three rows, and only the first of them builds the
      // object. Comparing with the last agent is enough because the ORDER BY puts the rows of one
      // agent next to each other.
      if (!agents.empty() && agents.back().ID == *id) continue;
      auto agent = ScanAgentRow(row.Part(0, agent_columns));
      if (!agent) return Fail(Labeled("scan agent", agent.error()));
      EmptyLists(*agent);
      agents.push_back(std::move(*agent));
    }
    // The pointers are taken in a second pass, when the vector has stopped growing. A push_back
    // may move the agents to new memory and would leave earlier pointers dangling.
    std::unordered_map<int64_t, Agent*> by_id;
    for (Agent& a : agents) by_id[a.ID] = &a;
    for (const store::sqldb::Row& row : *rows) {
      // A NULL list number marks the single row the LEFT JOIN gives an agent with no entries.
      if (row.IsNull(agent_columns)) continue;
      if (auto r = AddListEntry(row.Part(agent_columns, 5), by_id); !r) return Fail(r.error());
    }
    return agents;
  }

  Result<> Update(const Context& ctx, Agent& a, const Actor& actor) override {
    const std::optional<std::string> settings = model::MarshalSettings(a.Settings);
    return db_.Tx(ctx, [&](store::sqldb::Tx& tx) -> Result<> {
      // The lock on the row is held to the end of the transaction, so two updates of one agent
      // follow each other and their list replacements do not mix. The check also settles that the
      // agent is the workspace's, which the number of rows changed by the UPDATE is not asked
      // about.
      if (auto r =
              RequireExists(ctx, tx, "update agent",
                            "SELECT 1 FROM agents WHERE id = ? AND workspace_id = ? FOR UPDATE", a.ID, a.WorkspaceID);
          !r) {
        return r;
      }
      if (auto r = CheckPointers(ctx, tx, a, "update agent"); !r) return r;
      a.UpdatedAt = StoredNow(clock_);
      // The key is written as given; an empty one is not derived from the name here as Create
      // does. The workspace and the creator are not among the columns set.
      auto r =
          tx.Exec(ctx,
                  "UPDATE agents SET agent_key = ?, name = ?, instructions = ?, model_id = ?, memory_brain_id = ?, "
                  "audio_model_id = ?, reasoning = ?, settings = ?, approval_ttl_seconds = ?, max_iterations = ?, "
                  "max_fleet_agents = ?, background_timeout_seconds = ?, compact_offer_percent = ?, "
                  "compact_at_percent = ?, compact_model_id = ?, status = ?, delegation_mode = ?, updated_by = ?, "
                  "updated_by_name = ?, updated_at = ? WHERE id = ? AND workspace_id = ?",
                  a.Key, a.Name, a.Instructions, a.ModelID, a.MemoryBrainID, a.AudioModelID, a.Reasoning, settings,
                  Seconds(a.ApprovalTTL), a.MaxIterations, a.MaxFleetAgents, Seconds(a.BackgroundTimeout),
                  a.Compacting.OfferPercent, a.Compacting.AutoPercent, a.Compacting.ModelID, a.Status,
                  a.DelegationMode.empty() ? "auto" : a.DelegationMode, ActorID(actor), actor.Name, a.UpdatedAt, a.ID,
                  a.WorkspaceID);
      if (!r) return Fail(WrapWriteErr("update agent", r.error()));
      a.Changed(actor);
      return SetAgentLists(ctx, tx, a);
    });
  }

  Result<> Delete(const Context& ctx, int64_t workspace_id, int64_t id) override {
    auto r = db_.Exec(ctx, "DELETE FROM agents WHERE id = ? AND workspace_id = ?", id, workspace_id);
    // A failed statement is told apart from one that ran: the number of rows it removed is judged
    // by RequireAffected, with the workspace in the condition keeping other workspaces' agents out
    // of reach.
    if (!r) return Fail(Labeled("delete agent", r.error()));
    return RequireAffected(*r);
  }

 private:
  // Reads a statement of OneAgentQuery: the workspace and the agent's
  // argument for each of the five lists and for the agent.
  template <typename A>
  Result<Agent> GetOne(const Context& ctx, const store::sqldb::Statement& sql, int64_t workspace_id, const A& arg) {
    // The six pairs match the twelve placeholders of OneAgentQuery; a list added to
    // AgentListsQuery needs one more pair here and one more workspace argument in List.
    auto rows = db_.Query(ctx, sql, workspace_id, arg, workspace_id, arg, workspace_id, arg, workspace_id, arg,
                          workspace_id, arg, workspace_id, arg);
    if (!rows) return Fail(Labeled("scan agent", rows.error()));
    // An agent that exists yields at least one row even with empty lists, so no rows means no such
    // agent in this workspace.
    if (rows->Empty()) return Fail(store::ErrNotFound);
    const size_t agent_columns = (*rows)[0].Size() - 5;
    auto agent = ScanAgentRow((*rows)[0].Part(0, agent_columns));
    if (!agent) return Fail(Labeled("scan agent", agent.error()));
    EmptyLists(*agent);
    // The map holds one pointer, into the agent inside the Result. The agent may be moved out only
    // after the loop has added the last entry through it.
    const std::unordered_map<int64_t, Agent*> by_id{{agent->ID, &*agent}};
    for (const store::sqldb::Row& row : *rows) {
      if (row.IsNull(agent_columns)) continue;
      if (auto r = AddListEntry(row.Part(agent_columns, 5), by_id); !r) return Fail(r.error());
    }
    return std::move(*agent);
  }

  store::sqldb::DB& db_;
  const base::Clock& clock_;
};

}  // namespace

std::unique_ptr<store::AgentConfigStore> NewAgentConfigStore(store::sqldb::DB& db, const base::Clock& clock) {
  return std::make_unique<AgentConfigSQLStore>(db, clock);
}

}  // namespace kuv::store::sqlstore
