/*
 * Checks the conversions in both directions, then how a row and a statement use them. Arguments
 * are built with MakeArgs and compared value by value; cells are read back with Assign, once where
 * the value fits and once where it must be refused. The refusals compare whole error messages, so
 * rewording an error in the conversions means changing the expected text here. The last tests
 * cover Row::Scan, which adds the column to such an error, and the placeholder groups of
 * Statement::Rows.
 */
#include "store/sqldb/value.h"

#include <gtest/gtest.h>

#include "store/sqldb/sqldb.h"

namespace kuv::store::sqldb {
namespace {

using std::chrono::milliseconds;

Value V(Value::Variant v) { return Value(std::move(v)); }

TEST(ValueTest, ArgumentsKeepTheirKind) {
  std::optional<int> none;
  std::optional<std::string> some = "x";
  // The explicit length 2 keeps the zero byte, at which a plain literal would end. The empty
  // optional, Null and nullopt must all arrive as the same NULL.
  Args args = MakeArgs(int8_t{-1}, uint16_t{7}, true, 1.5, "lit", std::string("s"), std::string_view("v"),
                       Bytes{std::string("\0b", 2)}, base::Time{milliseconds(5)}, none, some, Null{}, std::nullopt);
  Args want = {V(int64_t{-1}),
               V(uint64_t{7}),
               V(true),
               V(1.5),
               V(std::string("lit")),
               V(std::string("s")),
               V(std::string("v")),
               V(Bytes{std::string("\0b", 2)}),
               V(base::Time{milliseconds(5)}),
               Value(),
               V(std::string("x")),
               Value(),
               Value()};
  EXPECT_EQ(args, want);

  // An Args list among the arguments is spliced in.
  Args spliced = MakeArgs(1, Args{V(int64_t{2}), V(int64_t{3})}, 4);
  // Three arguments become four values, with the list's own values in its place; the plain ints
  // around it are widened to int64.
  EXPECT_EQ(spliced, (Args{V(int64_t{1}), V(int64_t{2}), V(int64_t{3}), V(int64_t{4})}));
}

TEST(ValueTest, CellsConvertWhereTheValueFits) {
  int64_t i = 0;
  ASSERT_TRUE(Assign(V(uint64_t{42}), i));
  EXPECT_EQ(i, 42);
  ASSERT_TRUE(Assign(V(std::string("-17")), i));
  EXPECT_EQ(i, -17);

  uint32_t u32 = 0;
  // 4000000000 is too large for a signed 32-bit integer but below the unsigned limit of
  // 4294967295, so this fails if the check uses the wrong signedness.
  ASSERT_TRUE(Assign(V(int64_t{4000000000}), u32));
  EXPECT_EQ(u32, 4000000000u);

  bool b = false;
  ASSERT_TRUE(Assign(V(int64_t{1}), b));
  EXPECT_TRUE(b);

  std::string s;
  ASSERT_TRUE(Assign(V(int64_t{12}), s));
  EXPECT_EQ(s, "12");
  ASSERT_TRUE(Assign(V(Bytes{"raw"}), s));
  EXPECT_EQ(s, "raw");

  base::Time t;
  // Goes through text both ways, so parsing and formatting must agree down to the millisecond.
  ASSERT_TRUE(Assign(V(std::string("2026-01-02 03:04:05.678")), t));
  EXPECT_EQ(FormatDateTime(t), "2026-01-02 03:04:05.678");

  // Starts with a value, so the test shows that NULL clears the optional and doesn't merely leave
  // it alone.
  std::optional<std::string> opt = "was";
  ASSERT_TRUE(Assign(Value(), opt));
  EXPECT_EQ(opt, std::nullopt);
}

TEST(ValueTest, CellsThatDoNotFitAreRefused) {
  // The function hides the target type, which lets one table hold cases for different targets.
  struct Case {
    Value cell;
    std::function<base::Result<>(const Value&)> assign;
    std::string want;
  };
  auto to_int = [](const Value& c) {
    int64_t x;
    return Assign(c, x);
  };
  // Narrow integers are read as int64 first and then checked against their own range, so 300
  // passes the first step and fails at the limit of 127.
  auto to_i8 = [](const Value& c) {
    int8_t x;
    return Assign(c, x);
  };
  auto to_u64 = [](const Value& c) {
    uint64_t x;
    return Assign(c, x);
  };
  auto to_bool = [](const Value& c) {
    bool x;
    return Assign(c, x);
  };
  auto to_string = [](const Value& c) {
    std::string x;
    return Assign(c, x);
  };
  auto to_time = [](const Value& c) {
    base::Time x;
    return Assign(c, x);
  };
  // The numbers sit just outside their range where they can: 1 << 63 is one above the int64
  // maximum, and -1 one below zero. "2026-13-01" has the right shape and fails only as a calendar
  // date.
  std::vector<Case> cases = {
      {Value(), to_string, "converting NULL to string is unsupported"},
      {Value(), to_int, "converting NULL to int64 is unsupported"},
      {V(std::string("12x")), to_int, "converting string \"12x\" to int64: invalid syntax"},
      {V(uint64_t{1} << 63), to_int, "converting 9223372036854775808 to int64: value out of range"},
      {V(int64_t{300}), to_i8, "converting 300 to a 8-bit integer: value out of range"},
      {V(int64_t{-1}), to_u64, "converting -1 to uint64: value out of range"},
      {V(int64_t{2}), to_bool, "converting 2 to bool: only 0 and 1 are booleans"},
      {V(1.5), to_time, "converting float64 to time is unsupported"},
      {V(std::string("2026-13-01")), to_time, "converting string \"2026-13-01\" to time: invalid syntax"},
  };
  for (const auto& c : cases) {
    auto r = c.assign(c.cell);
    // Stops here on an unexpected success, because there would be no error to read on the next
    // line; the expected message tells which case it was.
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(ValueTest, ScanNamesTheColumnThatFailed) {
  // The column names are shared with the row, which needs them to name the failing column. Indexes
  // count from 0, so "note" is column 1.
  auto cols = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"id", "note"});
  Row row(cols, {V(int64_t{1}), Value()});
  int64_t id;
  std::string note;
  auto r = row.Scan(id, note);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "sql: Scan error on column index 1, name \"note\": converting NULL to string is unsupported");
  // The same NULL that failed above is accepted once the target is an optional.
  std::optional<std::string> maybe;
  ASSERT_TRUE(row.Scan(id, maybe));
  EXPECT_EQ(id, 1);
  EXPECT_FALSE(maybe.has_value());
  // The number of targets must equal the number of columns; leaving out the last one is an error,
  // not a partial read.
  auto few = row.Scan(id);
  ASSERT_FALSE(few.has_value());
  EXPECT_EQ(few.error().Message(), "sql: expected 2 destination arguments in Scan, not 1");
}

// The first number is the count of groups, the second the placeholders in each. Every line starts
// again from the same `s`, so Rows must return a new statement and leave the original as it was.
TEST(StatementTest, RowsAppendsPlaceholderGroups) {
  Statement s("INSERT INTO t (a, b) VALUES ");
  EXPECT_EQ(s.Rows(3, 2).Text(), "INSERT INTO t (a, b) VALUES (?,?),(?,?),(?,?)");
  EXPECT_EQ(s.Rows(2, 3).Text(), "INSERT INTO t (a, b) VALUES (?,?,?),(?,?,?)");
  EXPECT_EQ(s.Rows(1, 1).Text(), "INSERT INTO t (a, b) VALUES (?)");
  // A count of zero or less, for either number, adds nothing to the text.
  EXPECT_EQ(s.Rows(0, 2).Text(), s.Text());
  EXPECT_EQ(s.Rows(2, 0).Text(), s.Text());
  EXPECT_EQ(s.Rows(-1, 2).Text(), s.Text());
}

}  // namespace
}  // namespace kuv::store::sqldb
