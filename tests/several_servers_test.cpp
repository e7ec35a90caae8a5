// Several `kuv server` processes on one MariaDB database: each keeps a
// lease, recovers only what a process whose lease lapsed left, and never a
// live one's work.
#include <signal.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "process.h"
#include "testing/eventually.h"
#include "testing/mysql.h"

namespace kuv {
namespace {

using namespace std::chrono_literals;
using kuv::testing::Eventually;

std::map<std::string, std::string> ServerEnv(const std::string& dsn, int port) {
  const std::string keys(64, 'a');
  return {{"KUV_DB_DSN", dsn},
          {"KUV_HTTP_ADDR", "127.0.0.1:" + std::to_string(port)},
          {"KUV_ENCRYPTION_KEYS", "1:" + keys},
          {"KUV_SESSION_SECRET", keys},
          {"KUV_NATS_URL", "nats://127.0.0.1:1"},
          {"KUV_SHUTDOWN_GRACE", "5s"},
          {"KUV_LOG_FORMAT", "json"}};
}

std::string Text(store::sqldb::DB& db, const std::string& sql) {
  std::string out;
  auto r = db.QueryRow(base::Context::Background(), sql).Scan(out);
  return r ? out : "(" + r.error().Message() + ")";
}

int64_t Exec(store::sqldb::DB& db, const std::string& sql) {
  auto r = db.Exec(base::Context::Background(), sql);
  EXPECT_TRUE(r.has_value()) << sql << ": " << r.error().Message();
  return r ? static_cast<int64_t>(r->last_insert_id) : 0;
}

// A conversation with a running run, a running tool call and a running
// background agent, all driven by `owner` (NULL for none).
struct Driven {
  int64_t session = 0, run = 0, call = 0, delegation = 0;
};

Driven DrivenBy(store::sqldb::DB& db, int64_t ws, int64_t user, const std::string& owner, int n) {
  Driven d;
  d.session =
      Exec(db, fmt::format("INSERT INTO agent_sessions (uid, workspace_id, user_id, channel, status, started_at) "
                           "VALUES ('ch_{}', {}, {}, 'web', 'running', UTC_TIMESTAMP(3))",
                           n, ws, user));
  d.run = Exec(db, fmt::format("INSERT INTO agent_runs (uid, workspace_id, session_id, user_id, owner, status, "
                               "created_at) VALUES ('run_{}', {}, {}, {}, {}, 'running', UTC_TIMESTAMP(3))",
                               n, ws, d.session, user, owner));
  const int64_t step = Exec(db, fmt::format("INSERT INTO agent_steps (session_id, seq, kind, created_at, updated_at) "
                                            "VALUES ({}, 1, 'assistant', UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))",
                                            d.session));
  d.call = Exec(db, fmt::format("INSERT INTO agent_tool_calls (step_id, session_id, workspace_id, tool_call_id, "
                                "tool_name, status, created_at) VALUES ({}, {}, {}, 'call_{}', 'clock', 'running', "
                                "UTC_TIMESTAMP(3))",
                                step, d.session, ws, n));
  d.delegation = Exec(db, fmt::format("INSERT INTO agent_delegations (session_id, workspace_id, parent_tool_call_id, "
                                      "agent_key, mode, task, status, owner, created_at) VALUES ({}, {}, 'call_{}', "
                                      "'nobody', 'background', 'Say the time.', 'running', {}, UTC_TIMESTAMP(3))",
                                      d.session, ws, n, owner));
  return d;
}

struct State {
  std::string run, call, delegation;
  bool operator==(const State&) const = default;
};

State StateOf(store::sqldb::DB& db, const Driven& d) {
  return {Text(db, fmt::format("SELECT status FROM agent_runs WHERE id = {}", d.run)),
          Text(db, fmt::format("SELECT status FROM agent_tool_calls WHERE id = {}", d.call)),
          Text(db, fmt::format("SELECT status FROM agent_delegations WHERE id = {}", d.delegation))};
}

void PrintTo(const State& s, std::ostream* os) { *os << s.run << "/" << s.call << "/" << s.delegation; }

// A second server starting beside a live one recovers the work of a lapsed
// process and of none, and leaves the live one's alone; once the live one
// is killed, the survivor takes its work over within the lease's lapse.
TEST(SeveralServers, RecoverOnlyWhatALapsedProcessLeft) {
  KUV_MIGRATED_DATABASE(db);
  store::sqldb::DB& sql = db.DB();
  const int64_t ws = Exec(sql,
                          "INSERT INTO workspaces (slug, name, created_at, updated_at) VALUES ('ws', 'Workspace', "
                          "UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))");
  const int64_t user = Exec(sql,
                            "INSERT INTO users (email, name, password_hash, created_at, updated_at) VALUES "
                            "('ada@example.com', 'Ada', '', UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))");

  const int port_a = testproc::FreePort();
  testproc::Child a({KUV_BINARY, "server"}, ServerEnv(db.Dsn(), port_a));
  ASSERT_TRUE(a.WaitForErr("http server listening", 60s)) << "server A did not start";
  const std::string lease_a =
      Text(sql, fmt::format("SELECT id FROM process_leases WHERE pid = {} AND kind = 'server'", a.Pid()));
  ASSERT_TRUE(lease_a.starts_with("pl_")) << lease_a;

  Exec(sql,
       "INSERT INTO process_leases (id, kind, started_at, heartbeat_at) VALUES ('pl_lapsed', 'server', "
       "UTC_TIMESTAMP(3) - INTERVAL 1 HOUR, UTC_TIMESTAMP(3) - INTERVAL 1 MINUTE)");
  const Driven live = DrivenBy(sql, ws, user, "'" + lease_a + "'", 1);
  const Driven lapsed = DrivenBy(sql, ws, user, "'pl_lapsed'", 2);
  const Driven unowned = DrivenBy(sql, ws, user, "NULL", 3);
  const Driven gone = DrivenBy(sql, ws, user, "'pl_gone'", 4);

  const State running{"running", "running", "running"};
  const State recovered{"interrupted", "failed", "failed"};

  const int port_b = testproc::FreePort();
  testproc::Child b({KUV_BINARY, "server"}, ServerEnv(db.Dsn(), port_b));
  ASSERT_TRUE(b.WaitForErr("http server listening", 60s)) << "server B did not start";
  const struct {
    const char* name;
    const Driven& driven;
    State want;
  } cases[] = {
      {"driven by the live server", live, running},
      {"driven by a lapsed process", lapsed, recovered},
      {"driven by no process", unowned, recovered},
      {"driven by a lease that is gone", gone, recovered},
  };
  for (const auto& c : cases) EXPECT_EQ(StateOf(sql, c.driven), c.want) << c.name;
  EXPECT_EQ(Text(sql, "SELECT COUNT(*) FROM process_leases WHERE id = 'pl_lapsed'"), "0");
  EXPECT_EQ(Text(sql, fmt::format("SELECT owner FROM agent_delegations WHERE id = {}", live.delegation)), lease_a);

  // The live one's heartbeat keeps its work its own while both serve.
  std::this_thread::sleep_for(12s);
  EXPECT_EQ(StateOf(sql, live), running);

  a.Signal(SIGKILL);
  (void)a.Wait(10s);
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_TRUE(Eventually([&] { return StateOf(sql, live) == recovered; }, 30s))
      << ::testing::PrintToString(StateOf(sql, live));
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - killed);
  EXPECT_LE(took.count(), 15) << "the survivor took " << took.count() << " s";
  EXPECT_TRUE(Eventually(
      [&] { return Text(sql, fmt::format("SELECT COUNT(*) FROM process_leases WHERE id = '{}'", lease_a)) == "0"; },
      10s));

  b.Signal(SIGTERM);
  auto o = b.Wait(60s);
  EXPECT_EQ(o.status, 0) << o.err;
  // A clean stop lets the lease lapse at once.
  EXPECT_EQ(Text(sql, fmt::format("SELECT COUNT(*) FROM process_leases WHERE pid = {} AND heartbeat_at < "
                                  "UTC_TIMESTAMP(3) - INTERVAL 1 HOUR",
                                  b.Pid())),
            "1");
}

}  // namespace
}  // namespace kuv
