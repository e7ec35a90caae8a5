/*
 * Runs the SQL layer against a live database, and against a loopback listener that does not answer
 * where connect timeouts are the subject. Most tests take their handle from KUV_TEST_DATABASE;
 * those that need particular pool limits, or that close the handle, open one of their own, mostly
 * on the same DSN. Failures are told apart by identity or server number through the error chain,
 * and by text where the exact wording or prefix matters. Tests of locking, cancelling and closing
 * use a second thread or session, with sleeps and a promise setting the order of events.
 */
#include "store/sqldb/sqldb.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include "base/context.h"
#include "store/sqldb/pool.h"
#include "testing/mysql.h"
#include "testing/result.h"

namespace kuv::store::sqldb {
namespace {

using base::Context;
using base::Error;
using base::Result;
using std::chrono::milliseconds;

// The context for calls that must not end early: it has no deadline and nobody cancels it, so an
// error under it comes from somewhere else.
Context Bg() { return Context::Background(); }

// Builds the instant from a UTC calendar day plus offsets. Microseconds are a separate argument so
// that a test can pass a time finer than DATETIME(3) stores: 891 and 999 give .891999 before the
// cast to the resolution of base::Time.
base::Time At(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms, int us = 0) {
  auto day = std::chrono::sys_days(std::chrono::year(y) / mo / d);
  return std::chrono::time_point_cast<base::Time::duration>(day + std::chrono::hours(h) + std::chrono::minutes(mi) +
                                                            std::chrono::seconds(s) + milliseconds(ms) +
                                                            std::chrono::microseconds(us));
}

// Stands in for a lost deadlock without two sessions having to lock each other. The number 1213
// sits in the payload, where HasErrorNumber and TransientConflict can find it even after the error
// has been wrapped.
Error Deadlock() {
  return Error::WithPayload("Error 1213 (40001): Deadlock found when trying to get lock; try restarting transaction",
                            MySQLError{1213, "40001", "Deadlock found when trying to get lock"});
}

TEST(SqldbTest, TypedValuesRoundTrip) {
  KUV_TEST_DATABASE(tdb);
  DB& db = tdb.DB();
  // Every column except the key accepts NULL, so the same table can take a row of extreme values,
  // a row of NULLs and a row with one large text.
  ASSERT_OK(db.Exec(Bg(),
                    "CREATE TABLE kinds (id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY, i BIGINT NULL, "
                    "u BIGINT UNSIGNED NULL, d DOUBLE NULL, b TINYINT(1) NULL, s MEDIUMTEXT NULL, by_ BLOB NULL, "
                    "t DATETIME(3) NULL, dec_ DECIMAL(10,2) NULL) CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci"));

  // The emoji takes four bytes in UTF-8, which needs utf8mb4 on both the connection and the table.
  const std::string text = "naïve 😀 日本";
  // The length of 8 must be given: the first byte is NUL, so a string built from the bare literal
  // would be empty. The bytes also include 0xff, which is not valid UTF-8, so they have to travel
  // as binary.
  const std::string bytes("\0\x01\xff\0zero", 8);
  // Longer than the 65,535 bytes a TEXT column holds, hence the MEDIUMTEXT column. A reader that
  // assumed short cells would cut it.
  const std::string big(300000, 'x');
  const base::Time when = At(2026, 3, 4, 5, 6, 7, 891, 999);  // microseconds are not kept

  // The integers are the ends of their ranges: the unsigned maximum would turn into -1 if it were
  // sent as signed. The decimal goes as text, so no binary rounding touches it.
  auto ins = db.Exec(Bg(), "INSERT INTO kinds (i, u, d, b, s, by_, t, dec_) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                     std::numeric_limits<int64_t>::min(), std::numeric_limits<uint64_t>::max(), -2.5, true, text,
                     Bytes{bytes}, when, "12.50");
  ASSERT_OK(ins);
  EXPECT_EQ(ins->last_insert_id, 1u);
  EXPECT_EQ(ins->rows_affected, 1u);
  std::optional<int> none;
  // The ways to say NULL, side by side: an empty optional of several types, Null{} and
  // std::nullopt. Each must bind as NULL whatever the type of its column.
  ASSERT_OK(db.Exec(Bg(), "INSERT INTO kinds (i, u, d, b, s, by_, t, dec_) VALUES (?, ?, ?, ?, ?, ?, ?, ?)", none,
                    Null{}, std::nullopt, std::optional<bool>(), std::optional<std::string>(), none, none, none));
  ASSERT_OK(db.Exec(Bg(), "INSERT INTO kinds (s) VALUES (?)", big));

  auto rows = db.Query(Bg(), "SELECT id, i, u, d, b, s, by_, t, dec_ FROM kinds ORDER BY id");
  ASSERT_OK(rows);
  ASSERT_EQ(rows->Size(), 3u);
  EXPECT_EQ(rows->Columns()[6], "by_");

  uint64_t id;
  int64_t i;
  uint64_t u;
  double d;
  bool b;
  std::string s, dec;
  Bytes by;
  base::Time t;
  // Scan wants exactly one destination per selected column, nine here, in the order of the SELECT
  // list.
  ASSERT_OK((*rows)[0].Scan(id, i, u, d, b, s, by, t, dec));
  EXPECT_EQ(i, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(u, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(d, -2.5);
  EXPECT_TRUE(b);
  EXPECT_EQ(s, text);
  EXPECT_EQ(by.data, bytes);
  // The 999 microseconds are cut off, not rounded: a rounding step would have given .892.
  EXPECT_EQ(t, At(2026, 3, 4, 5, 6, 7, 891));
  EXPECT_EQ(dec, "12.50");

  const Row& nulls = (*rows)[1];
  // Starts at 1 because column 0 is the generated key, which has a value in this row too.
  for (size_t c = 1; c < nulls.Size(); ++c) EXPECT_TRUE(nulls.IsNull(c)) << c;
  std::optional<int64_t> oi;
  std::optional<std::string> os;
  std::optional<base::Time> ot;
  std::optional<bool> ob;
  // These start out holding values, so the check below proves that scanning a NULL clears the
  // optional and does not merely leave it alone.
  std::optional<uint64_t> ou = 1;
  std::optional<double> od = 1;
  std::optional<Bytes> oby = Bytes{"x"};
  std::optional<std::string> odec = "x";
  ASSERT_OK(nulls.Scan(id, oi, ou, od, ob, os, oby, ot, odec));
  EXPECT_FALSE(oi || ou || od || ob || os || oby || ot || odec);
  EXPECT_FALSE(nulls.Scan(id, oi, u, od, ob, os, oby, ot, odec).has_value());  // NULL into uint64
  // Column 7 is t, counting id as 0. T is the optional itself, so a NULL cell is a success holding
  // an empty value, not an error.
  auto single = nulls.Get<std::optional<base::Time>>(7);
  ASSERT_OK(single);
  EXPECT_FALSE(single->has_value());

  EXPECT_EQ((*rows)[2].Get<std::string>(5).value_or(""), big);

  // Times compare on the server as UTC values with milliseconds.
  int64_t n = 0;
  // The argument has no microseconds, yet it matches the row written with .891999, because the
  // stored value ends at the millisecond. The other two rows hold NULL in t and equal nothing.
  ASSERT_OK(db.QueryRow(Bg(), "SELECT COUNT(*) FROM kinds WHERE t = ?", At(2026, 3, 4, 5, 6, 7, 891)).Scan(n));
  EXPECT_EQ(n, 1);
  std::string shown;
  ASSERT_OK(db.QueryRow(Bg(), "SELECT DATE_FORMAT(t, '%Y-%m-%d %H:%i:%s.%f') FROM kinds WHERE id = 1").Scan(shown));
  EXPECT_EQ(shown, "2026-03-04 05:06:07.891000");

  // Values the server computes come back typed as well.
  int64_t one;
  double half;
  base::Time now;
  std::optional<std::string> null_text;
  // The exponent makes 0.5e0 a DOUBLE; a plain 0.5 would be a DECIMAL in SQL.
  ASSERT_OK(db.QueryRow(Bg(), "SELECT 1, 0.5e0, UTC_TIMESTAMP(3), NULL").Scan(one, half, now, null_text));
  EXPECT_EQ(one, 1);
  EXPECT_EQ(half, 0.5);
  // Five minutes leave room for the clocks of the server and this machine to differ, while a value
  // shifted by a time zone of half an hour or more would still fail.
  EXPECT_LT(std::chrono::abs(now - std::chrono::system_clock::now()), std::chrono::minutes(5));
  std::string span, sum;
  // The lowest value a TIME can hold, negative and far beyond 24 hours, and a DECIMAL sum are both
  // read as text. One row has a non-NULL dec_, so the sum is that row's 12.50.
  ASSERT_OK(db.QueryRow(Bg(), "SELECT TIME('-838:59:59'), SUM(dec_) FROM kinds").Scan(span, sum));
  EXPECT_EQ(span, "-838:59:59");
  EXPECT_EQ(sum, "12.50");
}

TEST(SqldbTest, OneRowQueriesAndWriteCounts) {
  KUV_TEST_DATABASE(tdb);
  DB& db = tdb.DB();
  ASSERT_OK(db.Exec(Bg(), "CREATE TABLE t (id INT PRIMARY KEY, v INT NOT NULL)"));
  // Rows(3, 2) appends "(?,?),(?,?),(?,?)", and the six arguments fill it row by row: (1,10),
  // (2,20), (3,30).
  ASSERT_OK(db.Exec(Bg(), Statement("INSERT INTO t (id, v) VALUES ").Rows(3, 2), 1, 10, 2, 20, 3, 30));

  int v = 0;
  auto missing = db.QueryRow(Bg(), "SELECT v FROM t WHERE id = ?", 9).Scan(v);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), ErrNoRows));

  // Rows changed, not rows matched.
  auto same = db.Exec(Bg(), "UPDATE t SET v = ? WHERE id = ?", 10, 1);
  ASSERT_OK(same);
  EXPECT_EQ(same->rows_affected, 0u);
  auto changed = db.Exec(Bg(), "UPDATE t SET v = v + 1 WHERE id >= ?", 1);
  ASSERT_OK(changed);
  EXPECT_EQ(changed->rows_affected, 3u);
  // The update before left 11, 21 and 31. Row 1 already holds 11, so of the two rows matched just
  // row 2 changes and the count is 1.
  auto partly = db.Exec(Bg(), "UPDATE t SET v = 11 WHERE id IN (1, 2)");
  ASSERT_OK(partly);
  EXPECT_EQ(partly->rows_affected, 1u);

  // Two placeholders but one argument. The message is compared whole, so it must come back without
  // any prefix.
  auto wrong_count = db.Exec(Bg(), "UPDATE t SET v = ? WHERE id = ?", 1);
  ASSERT_FALSE(wrong_count.has_value());
  EXPECT_EQ(wrong_count.error().Message(), "sql: expected 2 arguments, got 1");

  auto dup = db.Exec(Bg(), "INSERT INTO t (id, v) VALUES (1, 0)");
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(HasErrorNumber(dup.error(), 1062));
  EXPECT_EQ(ServerError(dup.error())->sqlstate, "23000");

  // Every session runs in UTC.
  std::string tz;
  ASSERT_OK(db.QueryRow(Bg(), "SELECT @@session.time_zone").Scan(tz));
  EXPECT_EQ(tz, "+00:00");
}

TEST(SqldbTest, StatementsThatDoNotPrepareAreReportedAndNotCached) {
  KUV_TEST_DATABASE(tdb);
  DB& db = tdb.DB();
  // The shared handle may already hold prepared statements, so the counts below are taken relative
  // to this one.
  size_t before = db.Stats().prepared_statements;

  auto q = db.Query(Bg(), "SELEC 1");
  ASSERT_FALSE(q.has_value());
  EXPECT_TRUE(q.error().Message().starts_with("sqldb: prepare: Error 1064 (42000): ")) << q.error().Message();
  EXPECT_TRUE(HasErrorNumber(q.error(), 1064));
  auto e = db.Exec(Bg(), "SELEC 1");
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(e.error().Message().starts_with("sqldb: prepare: Error 1064")) << e.error().Message();
  // A one-row query shows the server's own error when the row is read.
  int x;
  auto row = db.QueryRow(Bg(), "SELEC 1").Scan(x);
  ASSERT_FALSE(row.has_value());
  EXPECT_TRUE(row.error().Message().starts_with("Error 1064 (42000): ")) << row.error().Message();
  EXPECT_EQ(db.Stats().prepared_statements, before);

  // A new text adds one statement, and running it again adds none: the calls follow each other, so
  // the second finds both the idle connection and its cached statement. Stats sums over
  // connections, so a second copy prepared elsewhere would show as two.
  ASSERT_OK(db.QueryRow(Bg(), "SELECT 1").Scan(x));
  EXPECT_EQ(db.Stats().prepared_statements, before + 1);
  ASSERT_OK(db.QueryRow(Bg(), "SELECT 1").Scan(x));
  EXPECT_EQ(db.Stats().prepared_statements, before + 1);
}

TEST(SqldbTest, ConcurrentUsersOfANewStatementAllSucceed) {
  KUV_TEST_DATABASE(tdb);
  // Sixteen callers share at most four connections, so most have to wait for one, and several
  // connections meet the new statement at about the same time.
  auto db = DB::Open(tdb.Dsn(), Options{.max_open = 4, .max_idle = 4});
  ASSERT_OK(db);
  std::vector<std::future<Result<int64_t>>> runs;
  for (int k = 0; k < 16; ++k) {
    // k is captured by value because the loop goes on changing it while the threads start. The
    // rest is by reference, which holds since every future is collected before the test ends.
    runs.push_back(std::async(std::launch::async, [&, k]() -> Result<int64_t> {
      int64_t v = 0;
      // SLEEP returns 0 when it runs its full time, so the row equals k and an answer handed to
      // the wrong caller would show. The 50 ms make the callers overlap.
      auto r = (*db)->QueryRow(Bg(), "SELECT ? + SLEEP(0.05)", k).Scan(v);
      if (!r) return base::Fail(r.error());
      return v;
    }));
  }
  for (int k = 0; k < 16; ++k) {
    auto v = runs[k].get();
    ASSERT_OK(v);
    EXPECT_EQ(*v, k);
  }
  PoolStats s = (*db)->Stats();
  EXPECT_LE(s.open, 4);
  // One prepared statement per connection that ran it, no more.
  EXPECT_LE(s.prepared_statements, static_cast<size_t>(s.open));
  EXPECT_GE(s.prepared_statements, 1u);
}

TEST(SqldbTest, PoolLimitsHold) {
  KUV_TEST_DATABASE(tdb);

  // A caller waiting for a connection gives up when its context ends.
  auto one = DB::Open(tdb.Dsn(), Options{.max_open = 1, .max_idle = 1});
  ASSERT_OK(one);
  // Takes the pool's single connection, so the Exec below cannot get one and has to wait until its
  // 100 ms are over.
  auto held = (*one)->Raw(Bg());
  ASSERT_OK(held);
  auto [ctx, cancel] = base::WithTimeout(Bg(), milliseconds(100));
  auto waited = (*one)->Exec(ctx, "DO 1");
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(base::Is(waited.error(), base::ErrDeadlineExceeded)) << waited.error().Message();
  held->Release();
  ASSERT_OK((*one)->Exec(Bg(), "DO 1"));

  // A held connection given back inside a transaction is not lent again:
  // its work is rolled back with it.
  ASSERT_OK((*one)->Exec(Bg(), "CREATE TABLE t (id INT PRIMARY KEY) ENGINE=InnoDB"));
  auto open_tx = (*one)->Raw(Bg());
  ASSERT_OK(open_tx);
  ASSERT_OK(open_tx->ExecText(Bg(), "START TRANSACTION"));
  ASSERT_OK(open_tx->Exec(Bg(), "INSERT INTO t (id) VALUES (1)"));
  open_tx->Release();
  int64_t rows = -1;
  // The pool has one slot. Had the same session been lent again with its transaction open, it
  // would have seen its own uncommitted row and counted 1.
  ASSERT_OK((*one)->QueryRow(Bg(), "SELECT COUNT(*) FROM t").Scan(rows));
  EXPECT_EQ(rows, 0);

  // Connections are retired after their lifetime.
  auto brief = DB::Open(tdb.Dsn(), Options{.max_lifetime = std::chrono::nanoseconds(1)});
  ASSERT_OK(brief);
  ASSERT_OK((*brief)->Exec(Bg(), "DO 1"));
  EXPECT_EQ((*brief)->Stats().open, 0);

  // The statement cache of a connection keeps the most recently used.
  auto small = DB::Open(tdb.Dsn(), Options{.max_open = 1, .statements_per_connection = 2});
  ASSERT_OK(small);
  // Three texts go round a cache of two. After 0 and 1, preparing 2 drops 0; in the second round 0
  // drops 1, and so on. Each run has to prepare afresh, still gets the right answer, and the cache
  // ends with two entries.
  for (int round = 0; round < 2; ++round) {
    for (int k = 0; k < 3; ++k) {
      int64_t v = 0;
      ASSERT_OK((*small)->QueryRow(Bg(), std::string("SELECT ") + std::to_string(k)).Scan(v));
      EXPECT_EQ(v, k);
    }
  }
  EXPECT_EQ((*small)->Stats().prepared_statements, 2u);

  // An idle connection the server dropped is noticed and replaced.
  auto lone = DB::Open(tdb.Dsn(), Options{.max_open = 1, .max_idle = 1});
  ASSERT_OK(lone);
  int64_t id = 0;
  ASSERT_OK((*lone)->QueryRow(Bg(), "SELECT CONNECTION_ID()").Scan(id));
  // Sent over the other handle, since the pool under test has one connection and that is the one
  // to kill. The pause after it lets the disconnect arrive before the next use.
  ASSERT_OK(tdb.DB().Exec(Bg(), "KILL CONNECTION ?", id));
  std::this_thread::sleep_for(milliseconds(50));
  int64_t other = 0;
  ASSERT_OK((*lone)->QueryRow(Bg(), "SELECT CONNECTION_ID()").Scan(other));
  EXPECT_NE(other, id);
}

TEST(SqldbTest, TransactionsCommitOrLeaveNoTrace) {
  KUV_TEST_DATABASE(tdb);
  DB& db = tdb.DB();
  ASSERT_OK(db.Exec(Bg(), "CREATE TABLE t (id INT PRIMARY KEY) ENGINE=InnoDB"));

  // The count runs on the transaction's own connection and so sees the row just inserted, before
  // the commit.
  ASSERT_OK(db.Tx(Bg(), [&](Tx& tx) -> Result<> {
    if (auto r = tx.Exec(Bg(), "INSERT INTO t (id) VALUES (?)", 1); !r) return base::Fail(r.error());
    int64_t n = 0;
    if (auto r = tx.QueryRow(Bg(), "SELECT COUNT(*) FROM t").Scan(n); !r) return r;
    EXPECT_EQ(n, 1);
    return {};
  }));

  const Error mine = Error::Sentinel("mine");
  int runs = 0;
  auto failed = db.Tx(Bg(), [&](Tx& tx) -> Result<> {
    ++runs;
    if (auto r = tx.Exec(Bg(), "INSERT INTO t (id) VALUES (?)", 2); !r) return base::Fail(r.error());
    return base::Fail(mine);
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().SameAs(mine));  // unchanged, not wrapped
  EXPECT_EQ(runs, 1);

  // runs is not reset and still holds 1 from the transaction above, so a single run of this body
  // makes it 2.
  auto dup = db.Tx(Bg(), [&](Tx& tx) -> Result<> {
    ++runs;
    auto r = tx.Exec(Bg(), "INSERT INTO t (id) VALUES (?)", 1);
    return r ? Result<>() : base::Fail(r.error());
  });
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(HasErrorNumber(dup.error(), 1062));
  EXPECT_EQ(runs, 2);  // not a conflict worth retrying

  // A context that ends before the commit rolls the work back.
  auto [ctx, cancel] = base::WithCancel(Bg());
  auto late = db.Tx(ctx, [&](Tx& tx) -> Result<> {
    auto r = tx.Exec(ctx, "INSERT INTO t (id) VALUES (?)", 3);
    // Cancelled after the insert has finished, and the body then reports success, so the failure
    // falls on the commit and carries its prefix.
    cancel();
    return r ? Result<>() : base::Fail(r.error());
  });
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Message(), "sqldb: commit: context canceled");

  int64_t n = 0;
  ASSERT_OK(db.QueryRow(Bg(), "SELECT COUNT(*) FROM t").Scan(n));
  // Only row 1 was committed; rows 2 and 3 went with their rolled back transactions.
  EXPECT_EQ(n, 1);
}

TEST(SqldbTest, RetriesConflictsAtMostFourRuns) {
  KUV_TEST_DATABASE(tdb);
  DB& db = tdb.DB();

  int runs = 0;
  // Three conflicts and then a success, the most a transaction can survive: the waits are 5, 10
  // and 20 ms, and the fourth run is the last. The deadlock is wrapped each time, so it has to be
  // recognised through the chain.
  auto ok = db.Tx(Bg(), [&](Tx&) -> Result<> {
    if (++runs < 4) return base::Fail(base::Errorf("insert thing: {}", Deadlock()));
    return {};
  });
  ASSERT_OK(ok);
  EXPECT_EQ(runs, 4);

  runs = 0;
  // Each run makes a new error and keeps it here, so the identity check below shows that the
  // caller gets the conflict of the last run, not of the first.
  std::vector<Error> returned;
  auto failed = db.Tx(Bg(), [&](Tx&) -> Result<> {
    ++runs;
    returned.push_back(base::Errorf("insert thing: {}", Deadlock()));
    return base::Fail(returned.back());
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(runs, 4);
  EXPECT_TRUE(failed.error().SameAs(returned.back()));
  EXPECT_TRUE(TransientConflict(failed.error()));

  runs = 0;
  auto changed = db.Tx(Bg(), [&](Tx&) -> Result<> {
    if (++runs == 1) {
      return base::Fail(Error::WithPayload("Error 1020 (HY000): Record has changed since last read",
                                           MySQLError{1020, "HY000", "Record has changed since last read"}));
    }
    return {};
  });
  ASSERT_OK(changed);
  EXPECT_EQ(runs, 2);

  // A context that ends while waiting to retry returns the conflict at once.
  auto [ctx, cancel] = base::WithCancel(Bg());
  runs = 0;
  Error conflict = Deadlock();
  auto stopped = db.Tx(ctx, [&](Tx&) -> Result<> {
    ++runs;
    cancel();
    return base::Fail(conflict);
  });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(stopped.error().SameAs(conflict));
}

TEST(SqldbTest, AStatementThatLosesADeadlockIsRunAgain) {
  KUV_TEST_DATABASE(tdb);
  DB& db = tdb.DB();
  ASSERT_OK(db.Exec(Bg(), "CREATE TABLE acct (id INT PRIMARY KEY, v INT NOT NULL) ENGINE=InnoDB"));
  ASSERT_OK(db.Exec(Bg(), "CREATE TABLE ballast (id INT PRIMARY KEY) ENGINE=InnoDB"));

  // A write, and a block that writes and reports what it wrote as a row.
  struct Case {
    const char* name;
    std::function<Result<uint64_t>()> run;
  };
  const std::vector<Case> cases = {
      {"exec",
       [&]() -> Result<uint64_t> {
         // ORDER BY id fixes the order of locking: row 1 is taken before the wait on row 2. In the
         // other order there would be no cycle and so no deadlock.
         auto r = db.Exec(Bg(), "UPDATE acct SET v = v + 1 WHERE id IN (1, 2) ORDER BY id");
         if (!r) return base::Fail(r.error());
         return r->rows_affected;
       }},
      {"query",
       [&]() -> Result<uint64_t> {
         // BEGIN NOT ATOMIC is MariaDB's compound statement outside a stored routine. The whole
         // block is one statement to the client, and its result is the single ROW_COUNT() row.
         auto r = db.Query(Bg(),
                           "BEGIN NOT ATOMIC UPDATE acct SET v = v + 1 WHERE id IN (1, 2) ORDER BY id; "
                           "SELECT ROW_COUNT(); END");
         if (!r) return base::Fail(r.error());
         return (*r)[0].Get<uint64_t>(0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both tables are reset for each case: leftover ballast rows would collide with the keys 1 to
    // 500 inserted again below, and the accounts must start from 0 for the final sums.
    ASSERT_OK(db.Exec(Bg(), "DELETE FROM ballast"));
    ASSERT_OK(db.Exec(Bg(), "REPLACE INTO acct (id, v) VALUES (1, 0), (2, 0)"));

    // The heavier transaction holds row 2; the statement under test takes
    // row 1 and waits for row 2; then the transaction asks for row 1, and
    // the server gives up the statement as the lighter side.
    auto other = db.Raw(Bg());
    ASSERT_OK(other);
    ASSERT_OK(other->ExecText(Bg(), "START TRANSACTION"));
    // seq_1_to_500 is a table of MariaDB's sequence engine. The 500 inserted rows give this
    // transaction weight, and InnoDB prefers to roll back the side that has changed less.
    ASSERT_OK(other->ExecText(Bg(), "INSERT INTO ballast (id) SELECT seq FROM seq_1_to_500"));
    ASSERT_OK(other->Exec(Bg(), "UPDATE acct SET v = v + 10 WHERE id = 2"));
    std::future<Result<>> other_side = std::async(std::launch::async, [&]() -> Result<> {
      std::this_thread::sleep_for(milliseconds(300));  // let the statement block on row 2
      auto r = other->Exec(Bg(), "UPDATE acct SET v = v + 10 WHERE id = 1");
      if (!r) return base::Fail(r.error());
      auto done = other->ExecText(Bg(), "COMMIT");
      if (!done) return base::Fail(done.error());
      return {};
    });

    auto changed = c.run();
    ASSERT_OK(changed);
    // Two rows, as counted by the run that went through; the attempt lost to the deadlock adds
    // nothing.
    EXPECT_EQ(*changed, 2u);
    // Must come before the Release: until this future is ready, the other thread may still be
    // using the held connection.
    ASSERT_OK(other_side.get());
    other->Release();
    auto rows = db.Query(Bg(), "SELECT v FROM acct ORDER BY id");
    ASSERT_OK(rows);
    // 0 + 10 from the other side + 1 from the statement. A first attempt that had left its change
    // behind would give 12 in row 1.
    EXPECT_EQ((*rows)[0].Get<int>(0).value_or(-1), 11);
    EXPECT_EQ((*rows)[1].Get<int>(0).value_or(-1), 11);
  }
}

TEST(SqldbTest, ARealDeadlockIsRetriedAndSucceeds) {
  KUV_TEST_DATABASE(tdb);
  DB& db = tdb.DB();
  ASSERT_OK(db.Exec(Bg(), "CREATE TABLE acct (id INT PRIMARY KEY, v INT NOT NULL) ENGINE=InnoDB"));
  ASSERT_OK(db.Exec(Bg(), "CREATE TABLE ballast (id INT PRIMARY KEY) ENGINE=InnoDB"));
  ASSERT_OK(db.Exec(Bg(), "INSERT INTO acct (id, v) VALUES (1, 0), (2, 0)"));

  // The other side holds row 2 and has written much, so the server picks
  // the lighter transaction under test as the deadlock's victim.
  auto other = db.Raw(Bg());
  ASSERT_OK(other);
  ASSERT_OK(other->ExecText(Bg(), "START TRANSACTION"));
  ASSERT_OK(other->ExecText(Bg(), "INSERT INTO ballast (id) SELECT seq FROM seq_1_to_500"));
  ASSERT_OK(other->Exec(Bg(), "UPDATE acct SET v = v + 10 WHERE id = 2"));

  // Tells the other side that row 1 is locked. Without it that side could take row 1 first and
  // commit, and no deadlock would form.
  std::promise<void> holds_row_1;
  std::future<Result<>> other_side = std::async(std::launch::async, [&]() -> Result<> {
    holds_row_1.get_future().wait();
    std::this_thread::sleep_for(milliseconds(100));  // let the first side block on row 2
    auto r = other->Exec(Bg(), "UPDATE acct SET v = v + 10 WHERE id = 1");
    if (!r) return base::Fail(r.error());
    auto c = other->ExecText(Bg(), "COMMIT");
    if (!c) return base::Fail(c.error());
    return {};
  });

  int runs = 0;
  std::vector<Error> seen;
  auto done = db.Tx(Bg(), [&](Tx& tx) -> Result<> {
    ++runs;
    if (auto r = tx.Exec(Bg(), "UPDATE acct SET v = v + 1 WHERE id = 1"); !r) {
      seen.push_back(r.error());
      return base::Fail(r.error());
    }
    // Done on the first run only: the body runs again after the deadlock, and setting a promise
    // twice throws.
    if (runs == 1) holds_row_1.set_value();
    if (auto r = tx.Exec(Bg(), "UPDATE acct SET v = v + 1 WHERE id = 2"); !r) {
      seen.push_back(r.error());
      return base::Fail(r.error());
    }
    return {};
  });
  ASSERT_OK(done);
  ASSERT_OK(other_side.get());
  // The first run loses at row 2, which gives the one error in seen. The second starts over from
  // row 1, waits there for the other side if need be, and commits.
  EXPECT_EQ(runs, 2);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(HasErrorNumber(seen[0], 1213)) << seen[0].Message();

  auto rows = db.Query(Bg(), "SELECT v FROM acct ORDER BY id");
  ASSERT_OK(rows);
  EXPECT_EQ((*rows)[0].Get<int>(0).value_or(-1), 11);
  EXPECT_EQ((*rows)[1].Get<int>(0).value_or(-1), 11);
}

// Counts the long sleeps still running in the current database. The pattern is anchored at the
// start, so this query, which begins with SELECT COUNT, does not count itself. A failed query
// leaves -1, which callers cannot mistake for none.
int64_t SleepersRunning(DB& db) {
  int64_t n = -1;
  (void)db
      .QueryRow(Bg(),
                "SELECT COUNT(*) FROM information_schema.processlist "
                "WHERE info LIKE 'SELECT SLEEP(10)%' AND db = DATABASE()")
      .Scan(n);
  return n;
}

TEST(SqldbTest, CancellingInterruptsALongStatement) {
  KUV_TEST_DATABASE(tdb);
  DB& db = tdb.DB();

  auto [ctx, cancel] = base::WithCancel(Bg());
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(milliseconds(200));
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = db.Query(ctx, "SELECT SLEEP(10)");
  auto took = std::chrono::steady_clock::now() - start;
  // Joined before any ASSERT, which returns from the test on failure: destroying a thread that is
  // still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().Message();
  EXPECT_LT(took, std::chrono::seconds(5));  // long before the statement would have ended

  // The statement is stopped on the server too, and the pool goes on.
  int64_t left = -1;
  // Polls for up to 100 times 50 ms, about five seconds, because the interrupt may reach the
  // server a little after the client has its error.
  for (int k = 0; k < 100 && (left = SleepersRunning(db)) != 0; ++k) std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(left, 0);
  int64_t one = 0;
  ASSERT_OK(db.QueryRow(Bg(), "SELECT 1").Scan(one));

  // A deadline does the same, inside a transaction too, and what the
  // transaction wrote is gone.
  ASSERT_OK(db.Exec(Bg(), "CREATE TABLE t (id INT PRIMARY KEY) ENGINE=InnoDB"));
  // One deadline covers the insert and the sleep. The insert is expected to fit well within it, so
  // that the transaction has something to undo when the sleep is cut short.
  auto [dctx, dcancel] = base::WithTimeout(Bg(), milliseconds(200));
  auto tx = db.Tx(dctx, [&](Tx& t) -> Result<> {
    if (auto w = t.Exec(dctx, "INSERT INTO t (id) VALUES (1)"); !w) return base::Fail(w.error());
    auto s = t.Query(dctx, "SELECT SLEEP(10)");
    return s ? Result<>() : base::Fail(s.error());
  });
  ASSERT_FALSE(tx.has_value());
  EXPECT_TRUE(base::Is(tx.error(), base::ErrDeadlineExceeded)) << tx.error().Message();
  int64_t n = -1;
  ASSERT_OK(db.QueryRow(Bg(), "SELECT COUNT(*) FROM t").Scan(n));
  EXPECT_EQ(n, 0);

  // An ended context runs nothing.
  auto gone = db.Exec(ctx, "INSERT INTO t (id) VALUES (2)");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(base::Is(gone.error(), base::ErrCanceled));
}

TEST(SqldbTest, ClosedHandleRefusesEverything) {
  KUV_TEST_DATABASE(tdb);
  auto db = DB::Open(tdb.Dsn());
  ASSERT_OK(db);
  ASSERT_OK((*db)->Ping(Bg()));
  ASSERT_OK((*db)->Exec(Bg(), "DO 1"));
  ASSERT_OK((*db)->Close());
  EXPECT_EQ((*db)->Stats().prepared_statements, 0u);
  EXPECT_EQ((*db)->Stats().open, 0);

  // The same text ran and was cached before the Close, so this shows that a known statement is
  // refused too. The text carries the prepare prefix, while ErrClosed stays reachable through the
  // chain.
  auto e = (*db)->Exec(Bg(), "DO 1");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Message(), "sqldb: prepare: sql: database is closed");
  EXPECT_TRUE(base::Is(e.error(), ErrClosed));
  EXPECT_FALSE((*db)->Query(Bg(), "SELECT 1").has_value());
  EXPECT_FALSE((*db)->Ping(Bg()).has_value());
  EXPECT_FALSE((*db)->Tx(Bg(), [](Tx&) -> Result<> { return {}; }).has_value());
  EXPECT_FALSE((*db)->Raw(Bg()).has_value());
}

TEST(SqldbTest, UnreachableServerFailsOnUse) {
  // Nothing listens on port 1 of the loopback address.
  auto db = DB::Open("u:p@tcp(127.0.0.1:1)/x?timeout=2s");
  // Open succeeds because nothing is dialled yet; the refused connection appears at Ping. It comes
  // from the client library, not from a server, and still carries a MySQLError.
  ASSERT_OK(db);
  auto p = (*db)->Ping(Bg());
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(ServerError(p.error()).has_value()) << p.error().Message();
  // A timeout that does not parse is a fault of the address itself, so this one fails in Open.
  auto bad = DB::Open("u:p@tcp(127.0.0.1:1)/x?timeout=soon");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("invalid DSN: timeout: ")) << bad.error().Message();
}

// A server that takes connections and never says a word, as a frozen
// (SIGSTOPped) or black-holed database does: the kernel completes the
// handshake from the listen queue, and the client waits for a greeting.
class SilentServer {
 public:
  // Binds to port 0 so the kernel picks a free port, then reads the choice back with getsockname.
  // There is no accept anywhere: connections stay in the listen queue, whose length of 64 leaves
  // ample room for the eight connects made at once below.
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "silent server: " << std::strerror(errno);
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { Hangup(); }
  // Resets every waiting connection, so a client the test gave up on ends.
  void Hangup() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the socket as closed, so the destructor does nothing after an earlier Hangup and
    // cannot close a descriptor number reused in the meantime.
    fd_ = -1;
  }
  // params goes straight after the database name, so it is either empty or starts with "?".
  std::string Dsn(std::string_view params = "") const {
    return fmt::format("u:p@tcp(127.0.0.1:{})/x{}", port_, params);
  }

 private:
  int fd_ = -1;
  unsigned port_ = 0;
};

// Runs `op` on a thread of its own and gives its outcome with the time it
// took, or fails the test when it takes longer than `limit` (then hangs up
// the server so the operation ends after all).
template <typename Op>
std::pair<Result<>, std::chrono::steady_clock::duration> Bounded(SilentServer& server, std::chrono::seconds limit,
                                                                 Op op) {
  auto start = std::chrono::steady_clock::now();
  auto done = std::async(std::launch::async, op);
  // Reporting the failure is not enough: get() below blocks until op returns, so the server has to
  // hang up to let a stuck op finish.
  if (done.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "still waiting on a silent server after " << limit.count() << "s";
    server.Hangup();
  }
  Result<> r = done.get();
  return {r, std::chrono::steady_clock::now() - start};
}

// No wait on the database is without an end, whatever the address says.
TEST(SqldbTest, ConnectionsAlwaysHaveTimeouts) {
  struct Case {
    std::string params;
    unsigned connect, read, write;
  };
  // A timeout that is missing or zero gets the default, not an endless wait. The values are whole
  // seconds: 1m becomes 60, and 1500ms is rounded up to 2 so that it does not shrink.
  const std::vector<Case> cases = {
      {"", 10, 300, 300},
      {"?timeout=0&readTimeout=0s&writeTimeout=0", 10, 300, 300},
      {"?timeout=2s&readTimeout=1m&writeTimeout=1500ms", 2, 60, 2},
  };
  for (const Case& c : cases) {
    auto dsn = ParseDsn("u:p@tcp(127.0.0.1:3306)/x" + c.params);
    ASSERT_OK(dsn);
    auto cfg = detail::ConfigFromDsn(*dsn);
    ASSERT_OK(cfg);
    EXPECT_EQ(cfg->connect_timeout_s, c.connect) << c.params;
    EXPECT_EQ(cfg->read_timeout_s, c.read) << c.params;
    EXPECT_EQ(cfg->write_timeout_s, c.write) << c.params;
  }

  // Nothing in the address and nothing in the context: the connect still
  // ends, after the default timeout.
  SilentServer server;
  auto db = DB::Open(server.Dsn());
  ASSERT_OK(db);
  auto [r, took] = Bounded(server, std::chrono::seconds(30), [&] { return (*db)->Ping(Bg()); });
  EXPECT_FALSE(r.has_value());
  // The lower bound shows that the ten-second default ended the connect, with a second of slack,
  // and not some early failure.
  EXPECT_GE(took, std::chrono::seconds(9));
}

// Cancelling a context, or closing the handle as a shutdown does, breaks
// off connects that wait on a server that does not answer.
TEST(SqldbTest, ConnectsToASilentServerEndWithTheirContextOrTheHandle) {
  SilentServer server;
  auto db = DB::Open(server.Dsn());
  ASSERT_OK(db);

  auto [ctx, cancel] = base::WithCancel(Bg());
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(milliseconds(200));
    cancel();
  });
  auto [r, took] = Bounded(server, std::chrono::seconds(5), [&] { return (*db)->Ping(ctx); });
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().Message();
  // Far below the ten-second connect timeout, so it was the cancel at 200 ms that broke off the
  // wait.
  EXPECT_LT(took, std::chrono::seconds(2));

  // Eight connects of callers whose contexts never end, and a close.
  std::vector<std::future<Result<>>> waiting;
  // Eight is below the default max_open of 32, so each caller gets a connect of its own and none
  // queues for a slot.
  for (int i = 0; i < 8; ++i) {
    waiting.push_back(std::async(std::launch::async, [&] { return (*db)->Ping(Bg()); }));
  }
  std::this_thread::sleep_for(milliseconds(200));
  // The callers are collected inside the timed operation, so the limit covers Close and the end of
  // all eight connects. Each must fail with ErrClosed; a timeout or a success counts as a failure
  // here.
  auto [closed, close_took] = Bounded(server, std::chrono::seconds(5), [&]() -> Result<> {
    (void)(*db)->Close();
    for (auto& w : waiting) {
      auto one = w.get();
      if (one) return base::Fail("a connect to a silent server succeeded");
      if (!base::Is(one.error(), ErrClosed)) return base::Fail(one.error());
    }
    return {};
  });
  EXPECT_OK(closed);
  EXPECT_LT(close_took, std::chrono::seconds(2));
  // Connects that were broken off must give their slots back, or they would still be counted as
  // open.
  EXPECT_EQ((*db)->Stats().open, 0);
}

}  // namespace
}  // namespace kuv::store::sqldb
