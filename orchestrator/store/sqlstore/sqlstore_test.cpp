/*
 * Tests how the store is opened and the helpers that turn database results into store errors. The
 * address and packet tests work on values alone, and the tests that use KUV_TEST_DATABASE run real
 * statements. The error helpers are tried on small tables made on the spot, so each constraint can
 * be broken by one statement.
 */
#include "store/sqlstore/sqlstore.h"

#include <gtest/gtest.h>

#include "store/sqlstore/errors.h"
#include "testing/mysql.h"
#include "testing/result.h"

namespace kuv::store::sqlstore {
namespace {

using base::Context;
using base::Error;
using base::Result;

Context Bg() { return Context::Background(); }

// Callers recognise these errors with base::Is after other layers have added text, so each must
// survive two wrappings and must not be mistaken for one of the others.
TEST(StoreErrorsTest, TextsAndIdentity) {
  const std::vector<std::pair<Error, std::string>> cases = {
      {store::ErrNotFound, "store: not found"},
      {store::ErrConflict, "store: conflict"},
      {store::ErrInUse, "store: in use"},
      {store::ErrExpired, "store: expired"},
      {store::ErrDocumentMove, "store: document cannot leave its brain"},
      {store::ErrNotAgentSkill, "store: skill not made by an agent"},
  };
  for (const auto& [err, text] : cases) {
    EXPECT_EQ(err.Message(), text);
    Error wrapped = base::Errorf("outer: {}", base::Errorf("inner: {}", err));
    EXPECT_TRUE(base::Is(wrapped, err)) << text;
    for (const auto& [other, other_text] : cases) {
      if (other_text != text) {
        EXPECT_FALSE(base::Is(wrapped, other)) << text << " is not " << other_text;
      }
    }
  }
}

// The address brings its own time_zone, '-05:00' in percent-encoded form, which has to give way to
// UTC, while parseTime has to come through untouched. An address without a slash fails at the
// parsing step.
TEST(SqlStoreTest, AdjustsTheAddress) {
  auto d = Connection("kuv:qzx@tcp(127.0.0.1:3306)/kuv?parseTime=true&time_zone=%27-05%3A00%27");
  ASSERT_OK(d);
  EXPECT_EQ(d->Param("parseTime"), "true");
  EXPECT_EQ(d->Param("time_zone"), "'+00:00'");
  EXPECT_EQ(d->Param("loc"), "UTC");
  EXPECT_EQ(d->Param("maxAllowedPacket"), "524288000");
  EXPECT_EQ(d->user, "kuv");
  EXPECT_EQ(d->database, "kuv");

  auto bad = Connection("kuv:qzx@tcp(127.0.0.1:3306)");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "parse database address: invalid DSN: missing the slash separating the database name");
}

TEST(SqlStoreTest, OpensWithSessionsInUtc) {
  KUV_TEST_DATABASE(tdb);
  for (const std::string suffix : {"", "&time_zone=%27-05%3A00%27"}) {
    // Makes sure there is a query part, so that a suffix starting with & can be appended to either
    // form of address.
    std::string address = tdb.Dsn() + (tdb.Dsn().find('?') == std::string::npos ? "?x=1" : "") + suffix;
    auto st = Open(Bg(), address);
    ASSERT_OK(st);
    ASSERT_OK((*st)->Ping(Bg()));
    std::string tz;
    // Asks the server for the zone of the session, which proves that the setting arrived and not
    // merely that the address contains it.
    ASSERT_OK((*st)->DB().QueryRow(Bg(), "SELECT @@session.time_zone").Scan(tz));
    EXPECT_EQ(tz, "+00:00") << address;
    ASSERT_OK((*st)->CheckPacket(Bg()));  // the test server allows 1 GiB
    ASSERT_OK((*st)->Close());
    // A closed store must report failure instead of connecting again.
    EXPECT_FALSE((*st)->Ping(Bg()).has_value());
  }
}

TEST(SqlStoreTest, OpenReportsWhatFailed) {
  // The address is well formed and only the connection cannot be made, so the error has to come
  // from the ping step.
  auto unreachable = Open(Bg(), "u:p@tcp(127.0.0.1:1)/x?parseTime=true");
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_TRUE(unreachable.error().Message().starts_with("ping database: ")) << unreachable.error().Message();

  auto unparsable = Open(Bg(), "no slash here");
  ASSERT_FALSE(unparsable.has_value());
  EXPECT_TRUE(unparsable.error().Message().starts_with("parse database address: "));

  // The same unreachable address with a bad option value fails one step earlier, when the pool is
  // opened, so the ping is not reached.
  auto bad_option = Open(Bg(), "u:p@tcp(127.0.0.1:1)/x?readTimeout=never");
  ASSERT_FALSE(bad_option.has_value());
  EXPECT_TRUE(bad_option.error().Message().starts_with("open database: invalid DSN: readTimeout: "))
      << bad_option.error().Message();
}

// Checks both sides of the limit, since one byte less than 524288000 must already be refused, and
// pins the text because it tells the operator which value to set: 524288000 / 1048576 = 500.
TEST(SqlStoreTest, PacketCheck) {
  EXPECT_TRUE(PacketEnough(524288000).has_value());
  EXPECT_TRUE(PacketEnough(1073741824).has_value());
  auto small = PacketEnough(524287999);
  ASSERT_FALSE(small.has_value());
  EXPECT_EQ(small.error().Message(),
            "the database accepts statements of at most 524287999 bytes (max_allowed_packet) and this server sends up "
            "to 524288000: start the database with --max-allowed-packet=500M");
  auto tiny = PacketEnough(16777216);
  ASSERT_FALSE(tiny.has_value());
  EXPECT_TRUE(tiny.error().Message().starts_with("the database accepts statements of at most 16777216 bytes"));
}

TEST(SqlStoreTest, WriteErrorsBecomeStoreErrors) {
  KUV_TEST_DATABASE(tdb);
  store::sqldb::DB& db = tdb.DB();
  // One parent with one child is enough to break three rules below: a second 'one' violates the
  // unique name, deleting parent 1 leaves its child without a parent, and a child of parent 99 has
  // none to begin with.
  for (const char* sql : {
           "CREATE TABLE parent (id BIGINT UNSIGNED PRIMARY KEY, name VARCHAR(20) NOT NULL UNIQUE) ENGINE=InnoDB",
           "CREATE TABLE child (id BIGINT UNSIGNED PRIMARY KEY, parent_id BIGINT UNSIGNED NOT NULL, "
           "CONSTRAINT fk_child_parent FOREIGN KEY (parent_id) REFERENCES parent (id)) ENGINE=InnoDB",
           "INSERT INTO parent (id, name) VALUES (1, 'one')",
           "INSERT INTO child (id, parent_id) VALUES (1, 1)",
       }) {
    ASSERT_OK(db.Exec(Bg(), store::sqldb::Statement(std::string(sql))));
  }

  struct Case {
    std::string label, sql;
    Error want;
  };
  const std::vector<Case> cases = {
      {"insert workspace", "INSERT INTO parent (id, name) VALUES (2, 'one')", store::ErrConflict},
      {"delete parent", "DELETE FROM parent WHERE id = 1", store::ErrInUse},
      {"add child", "INSERT INTO child (id, parent_id) VALUES (2, 99)", store::ErrNotFound},
  };
  for (const auto& c : cases) {
    auto r = db.Exec(Bg(), store::sqldb::Statement(c.sql));
    ASSERT_FALSE(r.has_value()) << c.sql;
    Error e = WrapWriteErr(c.label, r.error());
    EXPECT_EQ(e.Message(), c.label + ": " + c.want.Message());
    EXPECT_TRUE(base::Is(e, c.want));
    // Once translated, the error carries just the store's meaning; code further up cannot depend
    // on server numbers.
    EXPECT_FALSE(store::sqldb::ServerError(e).has_value()) << "the server error is dropped";
  }

  // Anything else keeps the server's error, so a deadlock stays visible to
  // the retrying transaction.
  auto other = db.Exec(Bg(), "INSERT INTO parent (id, name) VALUES (3, NULL)");
  ASSERT_FALSE(other.has_value());
  Error kept = WrapWriteErr("insert parent", other.error());
  EXPECT_EQ(kept.Message(), "insert parent: " + other.error().Message());
  // 1048 is MySQL's number for a NULL in a column that does not allow it.
  EXPECT_TRUE(store::sqldb::HasErrorNumber(kept, 1048));

  // The first two runs end in a simulated deadlock and the third succeeds. Each run inserts id 10
  // again, which works only if the previous attempt was rolled back; otherwise the duplicate key
  // would become a conflict.
  int runs = 0;
  auto retried = db.Tx(Bg(), [&](store::sqldb::Tx& tx) -> Result<> {
    auto r = tx.Exec(Bg(), "INSERT INTO parent (id, name) VALUES (?, ?)", 10, "ten");
    if (!r) return base::Fail(WrapWriteErr("insert parent", r.error()));
    if (++runs < 3) {
      // The number in the payload is what marks this as a deadlock, and it has to remain readable
      // through WrapWriteErr for the transaction to be tried again.
      Error deadlock = Error::WithPayload("Error 1213 (40001): Deadlock found",
                                          store::sqldb::MySQLError{1213, "40001", "Deadlock found"});
      return base::Fail(WrapWriteErr("insert parent", deadlock));
    }
    return {};
  });
  ASSERT_OK(retried);
  EXPECT_EQ(runs, 3);
}

TEST(SqlStoreTest, RequireAffectedAndExists) {
  KUV_TEST_DATABASE(tdb);
  store::sqldb::DB& db = tdb.DB();
  ASSERT_OK(db.Exec(Bg(),
                    "CREATE TABLE w (id BIGINT UNSIGNED PRIMARY KEY, workspace_id BIGINT UNSIGNED NOT NULL, "
                    "v INT NOT NULL) ENGINE=InnoDB"));
  ASSERT_OK(db.Exec(Bg(), "INSERT INTO w (id, workspace_id, v) VALUES (1, 7, 0)"));

  // The row belongs to workspace 7. Asking for it in workspace 8 is a valid statement that touches
  // nothing, and RequireAffected is what turns that into "not found".
  auto none = db.Exec(Bg(), "DELETE FROM w WHERE id = ? AND workspace_id = ?", 1, 8);
  ASSERT_OK(none);
  auto missing = RequireAffected(*none);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().SameAs(store::ErrNotFound));
  EXPECT_EQ(missing.error().Message(), "store: not found");
  // v is already 0, and the server counts changed rows, not matched ones. An update with equal
  // values therefore looks like a missing row, and RequireExists is the way to tell the two apart.
  auto unchanged = db.Exec(Bg(), "UPDATE w SET v = 0 WHERE id = 1");
  ASSERT_OK(unchanged);
  EXPECT_FALSE(RequireAffected(*unchanged).has_value());
  auto changed = db.Exec(Bg(), "UPDATE w SET v = 1 WHERE id = 1");
  ASSERT_OK(changed);
  EXPECT_TRUE(RequireAffected(*changed).has_value());

  const char exists[] = "SELECT 1 FROM w WHERE id = ? AND workspace_id = ?";
  ASSERT_OK(RequireExists(Bg(), db, "update thing", exists, 1, 7));
  // A missing row gives ErrNotFound itself, without the label; the label is added to failures of
  // the query, as with the unknown table below.
  auto other_ws = RequireExists(Bg(), db, "update thing", exists, 1, 8);
  ASSERT_FALSE(other_ws.has_value());
  EXPECT_TRUE(other_ws.error().SameAs(store::ErrNotFound));
  auto broken = RequireExists(Bg(), db, "update thing", "SELECT 1 FROM nowhere WHERE id = ?", 1);
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().Message().starts_with("update thing: Error 1146")) << broken.error().Message();

  // Inside a transaction, through the same helper, locking the row.
  ASSERT_OK(db.Tx(Bg(), [&](store::sqldb::Tx& tx) -> Result<> {
    if (auto r = RequireExists(Bg(), tx, "update thing", "SELECT 1 FROM w WHERE id = ? FOR UPDATE", 1); !r) return r;
    // Adding 1 changes the value whatever it was, so RequireAffected can be trusted here to mean
    // that the row exists.
    auto u = tx.Exec(Bg(), "UPDATE w SET v = v + 1 WHERE id = ?", 1);
    if (!u) return base::Fail(u.error());
    return RequireAffected(*u);
  }));
}

}  // namespace
}  // namespace kuv::store::sqlstore
