/*
 * Checks the parts of the data-source layer that need no database server: how values are rendered,
 * how results are written as JSON, how catalogue rows merge into tables, and which settings are
 * refused with what message. The expected texts are compared in full, so a change of wording or
 * key order fails here. The tests share no state and may run in any order.
 */
#include "datasource/datasource.h"

#include <gtest/gtest.h>

#include "datasource/tls.h"

namespace kuv::datasource {
namespace {

using namespace std::chrono;

// The offset is stored beside the instant and does not shift it: hour 13 with an offset of 3600 is
// still 13:00 UTC.
DateTime At(int y, unsigned mo, unsigned d, hours h, minutes mi, nanoseconds s, int offset = 0) {
  return DateTime{sys_days(year(y) / mo / d) + h + mi + s, offset};
}

TEST(CellTest, RendersEachKindForItsColumnType) {
  std::string guid_bytes;
  // Gives the bytes 00, 11, 22 up to FF, so the expected text shows the order: the first three
  // groups are reversed (33221100, 5544, 7766) and the last eight bytes stay as they are.
  for (int i = 0; i < 16; ++i) guid_bytes.push_back(static_cast<char>(i * 0x11));
  struct Case {
    const char* name;
    Value value;
    std::string type;
    Json want;
  };
  // With an offset the instant is UTC and the text is local: 12:00 plus 5 h 45 min reads
  // 17:45:00+05:45. Trailing zeros of a fraction go, so 120 ns is written .00000012.
  const Case cases[] = {
      {"null stays null", std::monostate{}, "VARCHAR", nullptr},
      {"date of a lower-case date column", At(2024, 3, 9, hours(13), minutes(5), seconds(9)), "date", "2024-03-09"},
      {"time of day with fraction", At(2024, 3, 9, hours(13), minutes(5), milliseconds(9500)), "TIME(6)", "13:05:09.5"},
      {"time of day without fraction", At(2024, 3, 9, hours(1), minutes(2), seconds(3)), "timetz", "01:02:03"},
      {"date-time keeps its instant", At(2024, 3, 9, hours(13), minutes(5), nanoseconds(9'000'000'120)), "DATETIME",
       "2024-03-09T13:05:09.00000012Z"},
      {"date-time with an offset", DateTime{sys_days(year(2024) / 3 / 9) + hours(12), 5 * 3600 + 45 * 60},
       "TIMESTAMPTZ", "2024-03-09T17:45:00+05:45"},
      {"varchar bytes become text", Bytes{"héllo"}, "VARCHAR", "héllo"},
      {"bit is binary", Bytes{"\x01"}, "BIT", "[binary, 1 bytes, not returned]"},
      {"geometry is binary", Bytes{std::string(25, 'x')}, "GEOMETRY", "[binary, 25 bytes, not returned]"},
      {"guid in SQL Server byte order", Bytes{guid_bytes}, "UNIQUEIDENTIFIER", "33221100-5544-7766-8899-AABBCCDDEEFF"},
      {"guid of the wrong size", Bytes{guid_bytes.substr(0, 15)}, "uniqueidentifier",
       "[binary, 15 bytes, not returned]"},
      {"numbers unchanged", int64_t{-7}, "INT", -7},
      {"booleans unchanged", true, "BOOL", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Cell(c.value, c.type), c.want) << c.name;
}

TEST(CellTest, BinaryColumnsExceptGuids) {
  for (const char* t : {"VARBINARY", "LONGBLOB", "LONG RAW", "varbit", "bytea", "BIT", "IMAGE"}) {
    EXPECT_TRUE(IsBinaryColumn(t)) << t;
  }
  for (const char* t : {"UNIQUEIDENTIFIER", "VARCHAR", "TEXT", "DATE", ""}) EXPECT_FALSE(IsBinaryColumn(t)) << t;
}

TEST(ResultTest, WritesOnlyWhatItHas) {
  Result empty;
  EXPECT_EQ(ToJson(empty).dump(), R"({"row_count":0})");
  Result r;
  // Set to 0 on purpose: an optional that holds 0 is written, one that is unset is left out, as
  // the empty result above shows.
  r.Affected = 0;
  r.Columns = {"a"};
  r.Rows = {{1}};
  r.RowCount = 1;
  r.Truncated = true;
  EXPECT_EQ(ToJson(r).dump(), R"({"columns":["a"],"rows":[[1]],"row_count":1,"truncated":true,"rows_affected":0})");
}

TEST(OpenTest, UnknownDriverIsExact) {
  Config c;
  c.Driver = "MySQL";
  auto conn = Open(c);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Message(), R"(unsupported database driver "MySQL")");
}

TEST(AddressTest, BracketsIPv6Hosts) {
  EXPECT_EQ(JoinHostPort("fd00::5", 5432), "[fd00::5]:5432");
  EXPECT_EQ(JoinHostPort("db.example", 3306), "db.example:3306");
}

TEST(SchemaBuilderTest, MergesNamesThatDifferInCase) {
  SchemaBuilder b("shop");
  b.AddColumn("Orders", "", false, "id");
  // Differs in case and in its view flag, yet adds a column to the first table, whose name and
  // flag stay as the first row gave them.
  b.AddColumn("orders", "", true, "total");
  b.AddColumn("v", "", true, "x");
  b.SetView("V", "select 1");
  b.SetView("missing", "select 2");
  Schema s = b.Take();
  ASSERT_EQ(s.Tables.size(), 2u);
  EXPECT_EQ(s.Tables[0].Name, "Orders");
  EXPECT_FALSE(s.Tables[0].View);
  EXPECT_EQ(s.Tables[0].Columns, (std::vector<std::string>{"id", "total"}));
  EXPECT_TRUE(s.Tables[1].View);
  EXPECT_EQ(s.Tables[1].Definition, "select 1");
}

TEST(TLSTest, RefusesBadCertificatesByMode) {
  // The same unreadable CA passes under "require" and fails under "verify".
  EXPECT_TRUE(MakeTLS("require", "", "not pem", "", "")) << "require ignores the CA";
  auto bad_ca = MakeTLS("verify", "", "not pem", "", "");
  ASSERT_FALSE(bad_ca);
  EXPECT_EQ(bad_ca.error().Message(), "the CA certificate is not valid PEM");
  // A certificate without its key is refused even under "require".
  auto half_pair = MakeTLS("require", "", "", "-----BEGIN CERTIFICATE-----\n", "");
  ASSERT_FALSE(half_pair);
  EXPECT_EQ(half_pair.error().Message(), "the client certificate and key are not a valid pair");
  auto mode = MakeTLS("disable", "", "", "", "");
  ASSERT_FALSE(mode);
  EXPECT_EQ(mode.error().Message(), "a certificate needs TLS mode require or verify");
}

TEST(QueryTimeoutTest, FoundThroughWrapping) {
  // The plan must survive wrapping, since callers add context to errors on the way up.
  base::Error e = base::Wrap("open", TimedOut("plan text"));
  auto t = AsQueryTimeout(e);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Plan, "plan text");
  EXPECT_EQ(TimedOut("").Message(), "the query timed out and was cancelled");
}

}  // namespace
}  // namespace kuv::datasource
