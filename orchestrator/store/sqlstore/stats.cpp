/*
 * Computes a workspace's insights from SQL aggregates: totals for a period and, if asked for, the
 * one before it, activity per day, and ranked lists. Turns, ToolCalls and Tokens have the database
 * count in 15-minute quarters from kQuarterEpoch, and Activity assigns each quarter to a day in
 * the viewer's zone, so the SQL needs no zone. Insights settles whether there is a previous period
 * before these three run, because their rows are sorted into one or the other. The first query
 * that fails ends the whole call.
 */
#include <map>
#include <memory>
#include <set>

#include <date/tz.h>

#include "store/sqlstore/content_stores.h"
#include "store/sqlstore/store_util.h"

namespace kuv::store::sqlstore {

using base::Fail;
using base::Result;

namespace {

// Has to agree with the DIV 15 in the queries: they turn a time into a quarter number, and Day
// turns the number back into a time.
constexpr auto kQuarter = std::chrono::minutes(15);

// The period's days in the viewer's zone, filled as the counts come in.
class Activity {
 public:
  // The zone is borrowed, not owned; null means days in UTC.
  explicit Activity(const date::time_zone* zone) : zone_(zone) {}

  // The day of quarter `q`: the local date of its start, at local midnight.
  // Zones in use today are offset by whole quarter hours, so a quarter never
  // spans two local days.
  model::DayActivity& Day(int64_t q) {
    // Quarter 4 starts one hour after kQuarterEpoch. In a zone five hours behind UTC, a quarter
    // that starts at 03:00 UTC is 22:00 of the day before and counts for that day.
    base::Time at = kQuarterEpoch + q * kQuarter;
    base::Time midnight = Midnight(at);
    int64_t key = std::chrono::duration_cast<std::chrono::seconds>(midnight.time_since_epoch()).count();
    // The first quarter of a day creates its entry and later ones find it again. A std::map does
    // not move its entries, so the returned reference stays good while other days are added.
    auto [it, made] = days_.try_emplace(key);
    if (made) it->second.Day = midnight;
    return it->second;
  }

  // Remembers session IDs instead of counting, because one conversation can come up in several
  // quarters and with several statuses on the same day. Session 7 in quarters 40 and 41 of one day
  // is one conversation.
  void Talked(int64_t q, int64_t session_id) {
    model::DayActivity& d = Day(q);
    int64_t key = std::chrono::duration_cast<std::chrono::seconds>(d.Day.time_since_epoch()).count();
    talked_[key].insert(session_id);
  }

  // The days come out in time order, since the keys are times. A day without any counted row is
  // absent, not listed with zeros, and a day that had tool calls or tokens but no turns has 0
  // conversations.
  std::vector<model::DayActivity> List() const {
    std::vector<model::DayActivity> out;
    for (const auto& [key, day] : days_) {
      model::DayActivity d = day;
      auto it = talked_.find(key);
      d.Conversations = it == talked_.end() ? 0 : static_cast<int64_t>(it->second.size());
      out.push_back(d);
    }
    return out;
  }

 private:
  base::Time Midnight(base::Time at) const {
    auto sys = date::floor<std::chrono::milliseconds>(at);
    if (zone_ == nullptr) return date::floor<date::days>(sys);
    // Where clocks go back across midnight, that midnight happens twice; taking the earlier one
    // keeps the whole date under a single key.
    auto local_day = date::floor<date::days>(zone_->to_local(sys));
    // A midnight that a clock change skips starts the day at the change.
    return zone_->to_sys(local_day, date::choose::earliest);
  }

  const date::time_zone* zone_;
  std::map<int64_t, model::DayActivity> days_;  // by the Unix time of local midnight
  // Uses the same keys as days_, which is how List matches the two.
  std::map<int64_t, std::set<int64_t>> talked_;
};

// Keeps nothing between calls except the database reference, so the handle must outlive it.
class StatsSQLStore final : public store::StatsStore {
 public:
  explicit StatsSQLStore(store::sqldb::DB& db) : db_(db) {}

  Result<model::Insights> Insights(const base::Context& ctx, int64_t workspace_id, base::Time since,
                                   const date::time_zone* zone, base::Time previous_since) override {
    model::Insights out;
    out.Since = since;
    base::Time read_from = since;
    // A previous period counts only if its start is set and lies before `since`. The tables are
    // then read from that earlier start, and a flag in each query says which side a row is on:
    // with starts on 1 and 8 March, a run on 3 March goes to Previous and one at midnight on 8
    // March to Totals. Otherwise reading starts at `since`, so no row falls outside the period.
    if (previous_since != base::Time{} && previous_since < since) {
      out.Previous = model::InsightTotals{};
      read_from = previous_since;
    }
    Activity activity(zone);
    if (auto r = Turns(ctx, workspace_id, since, read_from, out, activity); !r) return Fail(r.error());
    if (auto r = ToolCalls(ctx, workspace_id, since, read_from, out, activity); !r) return Fail(r.error());
    if (auto r = Tokens(ctx, workspace_id, since, read_from, out, activity); !r) return Fail(r.error());
    // Can only be taken after the three counting queries, which all add to the same days.
    out.Activity = activity.List();
    if (auto r = Lists(ctx, workspace_id, since, out); !r) return Fail(r.error());
    return out;
  }

  // A snapshot that is still marked pending but has expired is not counted. The comparison uses
  // the database's clock in UTC, not this process's.
  Result<int64_t> WaitingApproval(const base::Context& ctx, int64_t workspace_id) override {
    int64_t n = 0;
    auto r = db_.QueryRow(ctx,
                          "SELECT COUNT(*) FROM agent_park_snapshots WHERE workspace_id = ? AND status = 'pending' "
                          "AND expires_at > UTC_TIMESTAMP(3)",
                          workspace_id)
                 .Scan(n);
    if (!r) return Fail(Labeled("count waiting approvals", r.error()));
    return n;
  }

 private:
  // Runs a query and hands each row to `fn`: "<label>: <cause>" when the
  // query fails, "scan <label>: <cause>" for a bad row.
  template <typename Fn, typename... A>
  Result<> Each(const base::Context& ctx, std::string_view label, const store::sqldb::Statement& sql, Fn&& fn,
                const A&... args) {
    auto rows = db_.Query(ctx, sql, args...);
    if (!rows) return Fail(Labeled(label, rows.error()));
    // The first row that `fn` rejects stops the loop; what earlier rows added stays with the
    // caller, and Insights drops it by returning the error alone.
    for (const store::sqldb::Row& row : *rows) {
      if (auto r = fn(row); !r) return Fail(Labeled(std::string("scan ") + std::string(label), r.error()));
    }
    return {};
  }

  // Needs out.Previous to be set when `in_period` is false. Insights ensures this: without a
  // previous period it reads no rows from before `since`.
  static model::InsightTotals& TotalsFor(model::Insights& out, bool in_period) {
    return in_period ? out.Totals : *out.Previous;
  }

  Result<> Turns(const base::Context& ctx, int64_t ws, base::Time since, base::Time from, model::Insights& out,
                 Activity& activity) {
    // Distinct sessions per period. A session active in both counts once in each.
    std::set<int64_t> current, previous;
    // Grouping by quarter, session and status lets one query supply the turns, the failures and
    // the sessions. DIV 15 cuts to whole quarters: minutes 30 to 44 after the epoch all give 2.
    // The arguments at the end follow the order of the question marks, so `since` comes before the
    // epoch.
    auto r = Each(
        ctx, "turns",
        "SELECT created_at >= ?, TIMESTAMPDIFF(MINUTE, ?, created_at) DIV 15, session_id, status, COUNT(*) "
        "FROM agent_runs WHERE workspace_id = ? AND created_at >= ? GROUP BY 1, 2, 3, 4",
        [&](const store::sqldb::Row& row) -> Result<> {
          bool in_period = false;
          int64_t q = 0, session = 0, n = 0;
          std::string status;
          if (auto s = row.Scan(in_period, q, session, status, n); !s) return s;
          model::InsightTotals& t = TotalsFor(out, in_period);
          t.Turns += n;
          // Failed turns are a part of Turns, not an addition to it.
          if (status == "failed") t.FailedTurns += n;
          (in_period ? current : previous).insert(session);
          // Daily activity covers the current period alone; earlier rows only feed the totals to
          // compare with.
          if (in_period) {
            activity.Day(q).Turns += n;
            activity.Talked(q, session);
          }
          return {};
        },
        since, kQuarterEpoch, ws, from);
    if (!r) return r;
    // Set after the rows are through, because the same session can return in many of them and
    // adding up per row would count it repeatedly.
    out.Totals.Conversations = static_cast<int64_t>(current.size());
    if (out.Previous) out.Previous->Conversations = static_cast<int64_t>(previous.size());
    return {};
  }

  // Works like Turns but without sessions. Failed and rejected calls are counted in ToolCalls too,
  // so the three figures overlap.
  Result<> ToolCalls(const base::Context& ctx, int64_t ws, base::Time since, base::Time from, model::Insights& out,
                     Activity& activity) {
    return Each(
        ctx, "tool calls",
        "SELECT created_at >= ?, TIMESTAMPDIFF(MINUTE, ?, created_at) DIV 15, status, COUNT(*) "
        "FROM agent_tool_calls WHERE workspace_id = ? AND created_at >= ? GROUP BY 1, 2, 3",
        [&](const store::sqldb::Row& row) -> Result<> {
          bool in_period = false;
          int64_t q = 0, n = 0;
          std::string status;
          if (auto s = row.Scan(in_period, q, status, n); !s) return s;
          model::InsightTotals& t = TotalsFor(out, in_period);
          t.ToolCalls += n;
          if (status == "failed") t.FailedToolCalls += n;
          if (status == "rejected") t.RefusedToolCalls += n;
          if (in_period) activity.Day(q).ToolCalls += n;
          return {};
        },
        since, kQuarterEpoch, ws, from);
  }

  Result<> Tokens(const base::Context& ctx, int64_t ws, base::Time since, base::Time from, model::Insights& out,
                  Activity& activity) {
    // SUM yields a decimal in MySQL, and the cast makes it an integer that fits the int64_t it is
    // read into. COALESCE covers a group in which every token count is NULL.
    return Each(
        ctx, "tokens",
        "SELECT created_at >= ?, TIMESTAMPDIFF(MINUTE, ?, created_at) DIV 15, "
        "CAST(COALESCE(SUM(input_tokens), 0) AS SIGNED), CAST(COALESCE(SUM(output_tokens), 0) AS SIGNED) "
        "FROM model_calls WHERE workspace_id = ? AND created_at >= ? GROUP BY 1, 2",
        [&](const store::sqldb::Row& row) -> Result<> {
          bool in_period = false;
          int64_t q = 0, in = 0, outp = 0;
          if (auto s = row.Scan(in_period, q, in, outp); !s) return s;
          model::InsightTotals& t = TotalsFor(out, in_period);
          t.InputTokens += in;
          t.OutputTokens += outp;
          // A day has one figure for both directions: 300 tokens in and 50 out add 350.
          if (in_period) activity.Day(q).Tokens += in + outp;
          return {};
        },
        since, kQuarterEpoch, ws, from);
  }

  // Fills the ranked lists one query at a time, each in the order its SQL gives, with a name or
  // key as the last sort term so that equal counts keep a steady order. Most look at the rows
  // since `since`; the brains and the MCP errors show the present state whatever the period.
  Result<> Lists(const base::Context& ctx, int64_t ws, base::Time since, model::Insights& out) {
    // The name is looked up by key, and the key itself stands in when no agent has it any more.
    // AVG skips runs without a completion time, so unfinished ones do not pull the average down,
    // and with none finished it is 0.
    if (auto r = Each(
            ctx, "agents",
            "SELECT d.agent_key, COALESCE((SELECT MAX(a.name) FROM agents a WHERE a.workspace_id = ? "
            "AND a.agent_key = d.agent_key), d.agent_key), COUNT(*), "
            "CAST(COALESCE(SUM(d.status = 'failed'), 0) AS SIGNED), "
            "CAST(COALESCE(SUM(d.status = 'cancelled'), 0) AS SIGNED), "
            "COALESCE(AVG(TIMESTAMPDIFF(MICROSECOND, d.created_at, d.completed_at)) / 1000000, 0) "
            "FROM agent_delegations d WHERE d.workspace_id = ? AND d.created_at >= ? "
            "GROUP BY d.agent_key ORDER BY COUNT(*) DESC, d.agent_key",
            [&](const store::sqldb::Row& row) -> Result<> {
              model::AgentInsight a;
              if (auto s = row.Scan(a.Key, a.Name, a.Runs, a.Failed, a.Cancelled, a.AvgSeconds); !s) return s;
              out.Agents.push_back(std::move(a));
              return {};
            },
            ws, ws, since);
        !r) {
      return r;
    }
    // Grouped by the name stored with the run. A run in some other status counts in Runs but in
    // none of the three narrower figures. The average again leaves out runs that have not
    // completed.
    if (auto r = Each(
            ctx, "runbooks",
            "SELECT name, COUNT(*), CAST(COALESCE(SUM(status = 'completed'), 0) AS SIGNED), "
            "CAST(COALESCE(SUM(status = 'failed'), 0) AS SIGNED), "
            "CAST(COALESCE(SUM(status IN ('running', 'waiting')), 0) AS SIGNED), "
            "COALESCE(AVG(TIMESTAMPDIFF(MICROSECOND, created_at, completed_at)) / 1000000, 0), MAX(created_at) "
            "FROM runbook_runs WHERE workspace_id = ? AND created_at >= ? GROUP BY name ORDER BY COUNT(*) DESC, name",
            [&](const store::sqldb::Row& row) -> Result<> {
              model::RunbookInsight rb;
              if (auto s = row.Scan(rb.Name, rb.Runs, rb.Completed, rb.Failed, rb.Open, rb.AvgSeconds, rb.LastRun);
                  !s) {
                return s;
              }
              out.Runbooks.push_back(std::move(rb));
              return {};
            },
            ws, since);
        !r) {
      return r;
    }
    // Starts from the skills and joins the usage, so an unused skill is listed with zeros, while
    // calls that name an unknown skill drop out. The skill's name comes from the arguments of the
    // tool call, and the binary collation makes the match exact, upper and lower case included.
    if (auto r = Each(
            ctx, "skills",
            "SELECT s.name, s.title, COALESCE(u.loads, 0), COALESCE(u.runs, 0) FROM ai_skills s LEFT JOIN ("
            "SELECT JSON_UNQUOTE(JSON_EXTRACT(args, '$.skill')) AS skill, "
            "CAST(SUM(tool_name = 'load_skill') AS SIGNED) AS loads, "
            "CAST(SUM(tool_name = 'skill_exec') AS SIGNED) AS runs FROM agent_tool_calls "
            "WHERE workspace_id = ? AND created_at >= ? AND tool_name IN ('load_skill', 'skill_exec') GROUP BY 1"
            ") u ON u.skill = s.name COLLATE utf8mb4_bin WHERE s.workspace_id = ? "
            "ORDER BY COALESCE(u.loads, 0) + COALESCE(u.runs, 0) DESC, s.name",
            [&](const store::sqldb::Row& row) -> Result<> {
              model::SkillInsight sk;
              if (auto s = row.Scan(sk.Name, sk.Title, sk.Loads, sk.Runs); !s) return s;
              out.Skills.push_back(std::move(sk));
              return {};
            },
            ws, since, ws);
        !r) {
      return r;
    }
    // Counts with a subquery per brain, so one without documents still appears, with 0.
    if (auto r = Each(
            ctx, "brains",
            "SELECT b.name, (SELECT COUNT(*) FROM brain_documents d WHERE d.brain_id = b.id) AS docs "
            "FROM brains b WHERE b.workspace_id = ? ORDER BY docs DESC, b.name",
            [&](const store::sqldb::Row& row) -> Result<> {
              model::BrainInsight b;
              if (auto s = row.Scan(b.Name, b.Documents); !s) return s;
              out.Brains.push_back(std::move(b));
              return {};
            },
            ws);
        !r) {
      return r;
    }
    {
      // A call to the memory tool is a read or a write depending on its `operation` argument:
      // search and get are reads, save is a write, and another operation counts as neither.
      // Without GROUP BY there is one row even if nothing matches, and COALESCE turns its NULL
      // sums into 0.
      auto r = db_.QueryRow(ctx,
                            "SELECT CAST(COALESCE(SUM(tool_name = 'brain' OR (tool_name = 'memory' AND "
                            "JSON_UNQUOTE(JSON_EXTRACT(args, '$.operation')) IN ('search', 'get'))), 0) AS SIGNED), "
                            "CAST(COALESCE(SUM(tool_name = 'brain_write' OR (tool_name = 'memory' AND "
                            "JSON_UNQUOTE(JSON_EXTRACT(args, '$.operation')) = 'save')), 0) AS SIGNED) "
                            "FROM agent_tool_calls WHERE workspace_id = ? AND created_at >= ? "
                            "AND tool_name IN ('brain', 'brain_write', 'memory')",
                            ws, since)
                   .Scan(out.BrainReads, out.BrainWrites);
      if (!r) return Fail(Labeled("brain use", r.error()));
    }
    // A tool with no row in `tools` is taken as builtin. NULLIF keeps durations of 0 out of the
    // average: 0, 100 and 300 ms give 200, not 133.
    if (auto r = Each(
            ctx, "tools",
            "SELECT c.tool_name, COALESCE(MAX(c.friendly_name), ''), COALESCE((SELECT t.kind FROM tools t "
            "WHERE t.workspace_id = ? AND t.name = c.tool_name LIMIT 1), 'builtin'), COUNT(*), "
            "CAST(COALESCE(SUM(c.status = 'failed'), 0) AS SIGNED), "
            "CAST(COALESCE(SUM(c.status = 'rejected'), 0) AS SIGNED), COALESCE(AVG(NULLIF(c.duration_ms, 0)), 0) "
            "FROM agent_tool_calls c WHERE c.workspace_id = ? AND c.created_at >= ? "
            "GROUP BY c.tool_name ORDER BY COUNT(*) DESC, c.tool_name",
            [&](const store::sqldb::Row& row) -> Result<> {
              model::ToolInsight t;
              if (auto s = row.Scan(t.Name, t.FriendlyName, t.Kind, t.Calls, t.Failed, t.Refused, t.AvgMillis); !s) {
                return s;
              }
              // The query turns a missing friendly name into an empty string, and the tool's own
              // name takes its place here.
              if (t.FriendlyName.empty()) t.FriendlyName = t.Name;
              out.Tools.push_back(std::move(t));
              return {};
            },
            ws, ws, since);
        !r) {
      return r;
    }
    // Both joins are inner ones, so calls whose model or vendor row no longer exists are missing
    // from this list although they still count in the token totals.
    if (auto r = Each(
            ctx, "models",
            "SELECT v.name, m.model_key, COUNT(*), CAST(COALESCE(SUM(c.input_tokens), 0) AS SIGNED), "
            "CAST(COALESCE(SUM(c.output_tokens), 0) AS SIGNED) FROM model_calls c "
            "JOIN ai_models m ON m.id = c.model_id JOIN ai_vendors v ON v.id = m.vendor_id "
            "WHERE c.workspace_id = ? AND c.created_at >= ? GROUP BY c.model_id, v.name, m.model_key "
            "ORDER BY SUM(c.input_tokens) + SUM(c.output_tokens) DESC, v.name, m.model_key",
            [&](const store::sqldb::Row& row) -> Result<> {
              model::ModelInsight m;
              if (auto s = row.Scan(m.Vendor, m.Model, m.Calls, m.InputTokens, m.OutputTokens); !s) return s;
              out.Models.push_back(std::move(m));
              return {};
            },
            ws, since);
        !r) {
      return r;
    }
    // The five sessions with the most tokens are picked before the join, so titles are looked up
    // for those alone. The join does not preserve the order, which is why it is stated again
    // outside. A session whose row is gone leaves the list shorter than five.
    if (auto r = Each(
            ctx, "conversations",
            "SELECT s.uid, COALESCE(s.title, ''), x.i, x.o FROM (SELECT session_id, "
            "CAST(SUM(input_tokens) AS SIGNED) AS i, CAST(SUM(output_tokens) AS SIGNED) AS o FROM model_calls "
            "WHERE workspace_id = ? AND created_at >= ? GROUP BY session_id "
            "ORDER BY SUM(input_tokens) + SUM(output_tokens) DESC, session_id LIMIT 5) x "
            "JOIN agent_sessions s ON s.id = x.session_id ORDER BY x.i + x.o DESC, x.session_id",
            [&](const store::sqldb::Row& row) -> Result<> {
              model::ConversationInsight c;
              if (auto s = row.Scan(c.UID, c.Title, c.InputTokens, c.OutputTokens); !s) return s;
              out.Conversations.push_back(std::move(c));
              return {};
            },
            ws, since);
        !r) {
      return r;
    }
    // A server appears only while it has an error text; NULL and empty both mean there is none.
    if (auto r = Each(
            ctx, "mcp",
            "SELECT name, last_error FROM mcp_servers WHERE workspace_id = ? AND last_error IS NOT NULL "
            "AND last_error <> '' ORDER BY name",
            [&](const store::sqldb::Row& row) -> Result<> {
              model::MCPError e;
              if (auto s = row.Scan(e.Name, e.Error); !s) return s;
              out.MCPErrors.push_back(std::move(e));
              return {};
            },
            ws);
        !r) {
      return r;
    }
    // Grouping by user ID as well as name keeps two people with the same name apart. Runs that
    // match no user are left out.
    return Each(
        ctx, "people",
        "SELECT u.name, COUNT(*) FROM agent_runs r JOIN users u ON u.id = r.user_id "
        "WHERE r.workspace_id = ? AND r.created_at >= ? GROUP BY r.user_id, u.name ORDER BY COUNT(*) DESC, u.name",
        [&](const store::sqldb::Row& row) -> Result<> {
          model::PersonInsight p;
          if (auto s = row.Scan(p.Name, p.Turns); !s) return s;
          out.People.push_back(std::move(p));
          return {};
        },
        ws, since);
  }

  store::sqldb::DB& db_;
};

}  // namespace

// The returned store keeps a reference to `db` and does not own it.
std::unique_ptr<store::StatsStore> NewStatsStore(store::sqldb::DB& db) { return std::make_unique<StatsSQLStore>(db); }

}  // namespace kuv::store::sqlstore
