/*
 * Tests the statistics that the store computes for a workspace by planting rows directly with SQL
 * and comparing the report with counts worked out by hand. The fixture prepares one conversation
 * with one step; its helpers then add turns, tool calls and token counts at chosen instants. Read
 * asks for the report once the rows are in place, while the approval test calls the store itself.
 * Planted times are UTC, and a day in the report is named by the UTC instant at which it begins in
 * the viewer's zone.
 */
#include <date/tz.h>

#include "store/sqlstore/content_test_util.h"

namespace kuv::store::sqlstore::contenttest {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An instant in UTC, with the year fixed at 2026 so that the daylight saving dates used below
// hold.
base::Time At(int month, int day, int hour, int minute) {
  return base::Time(std::chrono::sys_days(std::chrono::year(2026) / month / day)) + hours(hour) + minutes(minute);
}

class StatsStoreTest : public ContentStoreTest {
 protected:
  void SetUp() override {
    ContentStoreTest::SetUp();
    // A skip or a fatal failure in the base SetUp ends only that function, so it has to be looked
    // for here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    session = MakeSession(ws, ada, std::nullopt, "", "Quarterly");
    // Every call planted by Call hangs on this step, so it is stored once, after the session it
    // refers to.
    step = Insert(
        "INSERT INTO agent_steps (session_id, seq, kind, created_at, updated_at) VALUES (?, 1, 'assistant', ?, ?)",
        store::sqldb::MakeArgs(session, clock.Now(), clock.Now()));
  }

  // Uses EXPECT rather than ASSERT because gtest's fatal assertions need a function returning
  // void. A failed write is reported with its SQL and gives id 0, and the test goes on.
  int64_t Insert(const std::string& sql, const store::sqldb::Args& args) {
    auto r = db->ExecArgs(ctx, sql, args);
    EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().Message());
    return r ? static_cast<int64_t>(r->last_insert_id) : 0;
  }

  // A user of 0 stands for ada. The session is a parameter because the report counts distinct
  // conversations among the turns.
  void Turn(base::Time at, int64_t in_session, const std::string& status = "completed", int64_t user = 0) {
    Insert(
        "INSERT INTO agent_runs (uid, workspace_id, session_id, user_id, status, created_at) VALUES (?, ?, ?, ?, ?, ?)",
        store::sqldb::MakeArgs("run_" + std::to_string(++serial), ws, in_session, user ? user : ada, status, at));
  }
  // Each call belongs to the fixture's own step and session. Without a duration the column is
  // stored as NULL, which is distinct from the explicit 0 that some tests pass.
  void Call(base::Time at, const std::string& tool, const std::string& status = "completed",
            const std::string& args = "{}", std::optional<int64_t> duration = std::nullopt) {
    Insert(
        "INSERT INTO agent_tool_calls (step_id, session_id, workspace_id, tool_call_id, tool_name, args, status, "
        "duration_ms, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        store::sqldb::MakeArgs(step, session, ws, "call_" + std::to_string(++serial), tool, args, status, duration,
                               at));
  }
  void Tokens(base::Time at, int64_t model, int64_t in_session, int64_t in, int64_t out) {
    Insert(
        "INSERT INTO model_calls (workspace_id, session_id, model_id, input_tokens, output_tokens, status, "
        "created_at) VALUES (?, ?, ?, ?, ?, 'completed', ?)",
        store::sqldb::MakeArgs(ws, in_session, model, in, out, at));
  }

  // A null zone passes no time zone at all, and the default previous asks for no earlier period.
  // locate_zone throws on a name the zone database lacks. A failed read yields an empty report, so
  // a caller that indexes a list must assert its size first.
  model::Insights Read(base::Time since, const char* zone, base::Time previous = {}) {
    const date::time_zone* tz = zone ? date::locate_zone(zone) : nullptr;
    auto r = stats->Insights(ctx, ws, since, tz, previous);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    return r ? *r : model::Insights{};
  }

  // serial is shared by Turn and Call and raised before use, so run uids and tool call ids never
  // repeat within a test.
  int64_t session = 0, step = 0, serial = 0;
};

struct DayCount {
  base::Time day;
  int64_t turns;
};
// Keeps just the day and its turns, in the report's order, so that ElementsAre also catches a
// missing, extra or misplaced day.
std::vector<DayCount> Turns(const model::Insights& in) {
  std::vector<DayCount> out;
  for (const auto& d : in.Activity) out.push_back({d.Day, d.Turns});
  return out;
}
MATCHER_P2(Day, day, turns, "") { return arg.day == day && arg.turns == turns; }

TEST_F(StatsStoreTest, DaysFollowTheViewersZone) {
  Turn(At(3, 1, 23, 50), session);  // 1 March in UTC, 2 March in Kathmandu (05:35)
  Turn(At(3, 2, 18, 14), session);  // 23:59 on 2 March in Kathmandu
  Turn(At(3, 2, 18, 16), session);  // 00:01 on 3 March there: the quarter from 18:15 UTC
  // A month before the first turn, so the start of the period cuts off nothing in any of the zones
  // tried.
  base::Time since = At(2, 1, 0, 0);

  EXPECT_THAT(Turns(Read(since, nullptr)), ElementsAre(Day(At(3, 1, 0, 0), 1), Day(At(3, 2, 0, 0), 2)));
  EXPECT_THAT(Turns(Read(since, "UTC")), ElementsAre(Day(At(3, 1, 0, 0), 1), Day(At(3, 2, 0, 0), 2)));
  // Kathmandu is UTC+05:45: its midnight is 18:15 UTC the day before.
  EXPECT_THAT(Turns(Read(since, "Asia/Kathmandu")), ElementsAre(Day(At(3, 1, 18, 15), 2), Day(At(3, 2, 18, 15), 1)));
  // UTC+01:00 puts 23:50 on the next day, with the other two.
  EXPECT_THAT(Turns(Read(since, "Europe/Paris")), ElementsAre(Day(At(3, 1, 23, 0), 3)));
}

TEST_F(StatsStoreTest, DaysAcrossADaylightSavingChange) {
  // New York moves its clocks from 02:00 EST to 03:00 EDT on 8 March 2026.
  Turn(At(3, 8, 4, 30), session);  // 23:30 EST on 7 March
  Turn(At(3, 8, 6, 30), session);  // 01:30 EST on 8 March
  Turn(At(3, 9, 3, 30), session);  // 23:30 EDT on 8 March
  Turn(At(3, 9, 4, 30), session);  // 00:30 EDT on 9 March
  // A single offset for the whole period would fail here: at UTC-5 the last turn would fall at
  // 23:30 on 8 March, and at UTC-4 the first would fall at 00:30 that day.
  auto in = Read(At(3, 1, 0, 0), "America/New_York");
  EXPECT_THAT(Turns(in), ElementsAre(Day(At(3, 7, 5, 0), 1),    // midnight EST
                                     Day(At(3, 8, 5, 0), 2),    // midnight EST, a day of 23 hours
                                     Day(At(3, 9, 4, 0), 1)));  // midnight EDT
}

TEST_F(StatsStoreTest, TotalsDaysAndThePeriodBefore) {
  // The local variable does not get in the way of model::PersonInsight below, since a name before
  // :: is looked up only among namespaces, types and templates whose specializations are types.
  int64_t model = MakeModel(ws, "OpenAI", "gpt-x");
  int64_t second = MakeSession(ws, bob);
  base::Time since = At(3, 1, 0, 0);
  // The earlier period runs from here up to since, so the rows of 25 and 26 February belong to it
  // and must stay out of the main totals.
  base::Time before = At(2, 22, 0, 0);

  Turn(At(2, 25, 9, 0), session, "failed");  // the period before
  Turn(At(3, 1, 9, 0), session);
  Turn(At(3, 2, 9, 0), session, "failed");
  Turn(At(3, 2, 9, 5), second, "completed", bob);
  Call(At(3, 3, 9, 0), "search");  // a day of tool calls only
  Call(At(3, 3, 9, 1), "search", "rejected");
  Call(At(2, 26, 9, 0), "search", "failed");
  Tokens(At(3, 1, 9, 0), model, session, 100, 10);
  Tokens(At(2, 26, 9, 0), model, session, 7, 3);

  auto in = Read(since, nullptr, before);
  EXPECT_EQ(in.Since, since);
  EXPECT_EQ(in.Totals.Turns, 3);
  EXPECT_EQ(in.Totals.FailedTurns, 1);
  EXPECT_EQ(in.Totals.Conversations, 2);  // one conversation on two days counts once
  EXPECT_EQ(in.Totals.ToolCalls, 2);
  EXPECT_EQ(in.Totals.RefusedToolCalls, 1);
  EXPECT_EQ(in.Totals.InputTokens, 100);
  ASSERT_TRUE(in.Previous.has_value());
  EXPECT_EQ(in.Previous->Turns, 1);
  EXPECT_EQ(in.Previous->FailedTurns, 1);
  EXPECT_EQ(in.Previous->Conversations, 1);
  EXPECT_EQ(in.Previous->FailedToolCalls, 1);
  EXPECT_EQ(in.Previous->OutputTokens, 3);

  ASSERT_EQ(in.Activity.size(), 3u);
  EXPECT_EQ(in.Activity[0].Conversations, 1);
  // Input and output together: 100 + 10.
  EXPECT_EQ(in.Activity[0].Tokens, 110);
  EXPECT_EQ(in.Activity[1].Conversations, 2);
  EXPECT_EQ(in.Activity[1].Turns, 2);
  // The calls of 3 March belong to a conversation, but a day's conversations are counted from its
  // turns, and it has none.
  EXPECT_EQ(in.Activity[2].Conversations, 0);
  EXPECT_EQ(in.Activity[2].Turns, 0);
  EXPECT_EQ(in.Activity[2].ToolCalls, 2);

  // No earlier period is reported when none is asked for, when it would be empty (it starts at
  // since), or when it would start after since.
  EXPECT_FALSE(Read(since, nullptr).Previous.has_value());
  EXPECT_FALSE(Read(since, nullptr, since).Previous.has_value());
  EXPECT_FALSE(Read(since, nullptr, since + hours(1)).Previous.has_value());

  EXPECT_THAT(in.People, ElementsAre(::testing::Field(&model::PersonInsight::Name, "Ada"),
                                     ::testing::Field(&model::PersonInsight::Name, "Bob")));
  // Ada's failed turn counts; her turn of 25 February does not, or this would be 3.
  EXPECT_EQ(in.People[0].Turns, 2);
}

TEST_F(StatsStoreTest, Lists) {
  base::Time since = At(3, 1, 0, 0);
  base::Time t = At(3, 2, 9, 0);
  MakeTool(ws, "search", "mcp");
  MakeAgent(ws, "writer", "Writer");
  Exec(
      "INSERT INTO ai_skills (workspace_id, name, title, created_at, updated_at) VALUES (?, 'pdf', 'PDF', ?, ?), "
      "(?, 'unused', '', ?, ?)",
      store::sqldb::MakeArgs(ws, t, t, ws, t, t));
  Exec(
      "INSERT INTO mcp_servers (workspace_id, name, url, tool_prefix, last_error, created_at, updated_at) "
      "VALUES (?, 'Broken', 'http://x', 'b', 'timeout', ?, ?), (?, 'Fine', 'http://y', 'f', '', ?, ?)",
      store::sqldb::MakeArgs(ws, t, t, ws, t, t));

  // Seven distinct tool names follow. Only search was given a tool row, so the others show what
  // the report falls back on.
  Call(t, "search", "completed", "{}", 100);
  Call(t, "search", "failed", "{}", 300);
  Call(t, "search", "completed", "{}", 0);
  Call(t, "clock", "completed", "{}", 0);
  Call(t, "load_skill", "completed", R"({"skill":"pdf"})");
  Call(t, "skill_exec", "completed", R"({"skill":"pdf"})");
  Call(t, "brain", "completed", "{}");
  // The same tool counts as a read or a write by its operation: this search joins the brain call
  // as a read, and the save below joins brain_write as a write.
  Call(t, "memory", "completed", R"({"operation":"search"})");
  Call(t, "memory", "completed", R"({"operation":"save"})");
  Call(t, "brain_write", "completed", "{}");

  // Two finished delegations of 3 and 5 seconds for a known agent, and one still running, with no
  // end time, for a key that has no agent row.
  Insert(
      "INSERT INTO agent_delegations (session_id, workspace_id, parent_tool_call_id, agent_key, mode, status, "
      "created_at, completed_at) VALUES (?, ?, 'c1', 'writer', 'wait', 'done', ?, ?), "
      "(?, ?, 'c2', 'writer', 'wait', 'failed', ?, ?), (?, ?, 'c3', 'ghost', 'wait', 'running', ?, NULL)",
      store::sqldb::MakeArgs(session, ws, t, t + std::chrono::seconds(3), session, ws, t, t + std::chrono::seconds(5),
                             session, ws, t));
  Insert(
      "INSERT INTO runbook_runs (uid, workspace_id, session_id, user_id, name, plan, status, created_at, "
      "updated_at) VALUES ('rr_1', ?, ?, ?, 'Refund', '{}', 'waiting', ?, ?)",
      store::sqldb::MakeArgs(ws, session, ada, t, t));

  int64_t kept = MakeModel(ws, "OpenAI", "gpt");
  int64_t gone = MakeModel(ws, "Other", "old");
  // Conversations c0 to c6 take 10, 20, up to 70 input tokens, 280 in all, so their order by use
  // is the reverse of their creation.
  for (int i = 0; i < 7; ++i) {
    Tokens(t, kept, MakeSession(ws, ada, std::nullopt, "", "c" + std::to_string(i)), 10 * (i + 1), 1);
  }
  Tokens(t, gone, session, 5000, 0);
  // Deleted after its tokens were recorded, so the report meets usage whose model is gone.
  Exec("DELETE FROM ai_models WHERE id = ?", store::sqldb::MakeArgs(gone));

  auto in = Read(since, nullptr);
  ASSERT_EQ(in.Tools.size(), 7u);
  EXPECT_EQ(in.Tools[0].Name, "search");
  EXPECT_EQ(in.Tools[0].Kind, "mcp");
  EXPECT_EQ(in.Tools[0].Calls, 3);
  EXPECT_EQ(in.Tools[0].Failed, 1);
  // (100 + 300) / 2: the failed call's time counts, and including the 0 would give about 133.
  EXPECT_DOUBLE_EQ(in.Tools[0].AvgMillis, 200);  // the 0 is not a duration
  // Found by name, because clock ties with four other tools at one call each and the test does not
  // fix the order among them.
  const auto& clock_tool = *std::find_if(in.Tools.begin(), in.Tools.end(), [](auto& x) { return x.Name == "clock"; });
  EXPECT_EQ(clock_tool.Kind, "builtin");
  EXPECT_EQ(clock_tool.FriendlyName, "clock");
  EXPECT_DOUBLE_EQ(clock_tool.AvgMillis, 0);

  ASSERT_EQ(in.Skills.size(), 2u);
  EXPECT_EQ(in.Skills[0].Name, "pdf");
  EXPECT_EQ(in.Skills[0].Loads, 1);
  EXPECT_EQ(in.Skills[0].Runs, 1);
  EXPECT_EQ(in.Skills[1].Name, "unused");
  EXPECT_EQ(in.Skills[1].Loads, 0);
  EXPECT_EQ(in.BrainReads, 2);
  EXPECT_EQ(in.BrainWrites, 2);

  ASSERT_EQ(in.Agents.size(), 2u);
  EXPECT_EQ(in.Agents[0].Key, "writer");
  EXPECT_EQ(in.Agents[0].Name, "Writer");
  EXPECT_EQ(in.Agents[0].Failed, 1);
  // (3 + 5) / 2, the failed delegation included.
  EXPECT_DOUBLE_EQ(in.Agents[0].AvgSeconds, 4);
  EXPECT_EQ(in.Agents[1].Name, "ghost");
  // The only delegation here has not ended, so there is nothing to average and the result is 0.
  EXPECT_DOUBLE_EQ(in.Agents[1].AvgSeconds, 0);

  ASSERT_EQ(in.Runbooks.size(), 1u);
  // A run with status waiting counts as open.
  EXPECT_EQ(in.Runbooks[0].Open, 1);
  EXPECT_EQ(in.Runbooks[0].LastRun, t);

  ASSERT_EQ(in.Models.size(), 1u);  // the deleted model counts in the totals only
  EXPECT_EQ(in.Models[0].Vendor, "OpenAI");
  EXPECT_EQ(in.Models[0].Calls, 7);
  EXPECT_EQ(in.Totals.InputTokens, 5000 + 280);
  // Eight conversations used tokens, but the list stops at the five largest: Quarterly with 5000,
  // then c6 down to c3. Quarterly leads although its model was deleted.
  ASSERT_EQ(in.Conversations.size(), 5u);
  EXPECT_EQ(in.Conversations[0].Title, "Quarterly");
  EXPECT_EQ(in.Conversations[1].Title, "c6");
  EXPECT_EQ(in.Conversations[4].Title, "c3");

  EXPECT_THAT(in.MCPErrors, ElementsAre(::testing::Field(&model::MCPError::Name, "Broken")));
}

TEST_F(StatsStoreTest, WaitingApproval) {
  int64_t model = MakeModel(ws, "OpenAI", "gpt");
  auto park = [&](const std::string& hash, const std::string& status, base::Time expires) {
    // The token hash repeats the first letter of hash 64 times, so each snapshot needs a different
    // first letter to have a hash of its own.
    Insert(
        "INSERT INTO agent_park_snapshots (token_hash, workspace_id, session_id, user_id, model_id, tool_name, "
        "tool_call_id, tool_args, action_hash, status, expires_at, created_at) "
        "VALUES (?, ?, ?, ?, ?, 'send', 'c', '{}', ?, ?, ?, ?)",
        store::sqldb::MakeArgs(std::string(64, hash[0]), ws, session, ada, model, std::string(64, 'x'), status, expires,
                               clock.Now()));
  };
  // WaitingApproval is given no time to compare with, so the expiries are set around the real
  // clock, an hour either way to leave a wide margin.
  auto now = std::chrono::system_clock::now();
  park("a", "pending", now + hours(1));
  park("b", "pending", now - hours(1));  // expired
  park("c", "queued", now + hours(1));
  auto n = stats->WaitingApproval(ctx, ws);
  ASSERT_OK(n);
  // Only "a" is both pending and unexpired; "b" fails on its expiry alone and "c" on its status
  // alone, so each condition is tested separately.
  EXPECT_EQ(*n, 1);
}

}  // namespace
}  // namespace kuv::store::sqlstore::contenttest
