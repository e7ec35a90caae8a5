#include "sqlguard/mysql/fidelity.h"

#include <gtest/gtest.h>

#include "sqlguard/mysql/parser.h"

namespace kuv::sqlguard::mysql {
namespace {

constexpr std::string_view kUnreadable = "The statement could not be read back after the hidden field was replaced.";

// The check reads the restored text only into tokens. For texts that the
// restorer writes it must agree with reading the text into a tree again:
// it passes, and the text reads back into a tree that restores to the same
// text.
TEST(FidelityTest, AgreesWithReadingTheRestoredTextAgain) {
  const char* statements[] = {
      "SELECT 'it''s', 'a\\\\b', 'line\\nbreak', 'tab\\tnul\\0', \"dq\"\"x\", 'ctrl\\Z', '' FROM t",
      "SELECT 'a' 'b' 'c', _utf8mb4'x', _latin1 'spaced', N'y', n'z', DATE '2020-01-01', time '10:00' FROM t",
      "SELECT `we``ird`, `a b`.`c-d`, `select`, ```x``` FROM `s`.`t` AS `al``ias` WHERE `k` = 1",
      "SELECT X'0F', x'ab', 0x1F, b'101', 0b11, 1.5, .5, 1e3, 2E-4, NULL, \\N, TRUE, false FROM t",
      "SELECT @a, @@session.sql_mode, @@global.x, @`q v`, @'s', @\"d\" FROM t",
      // One statement over two lines.
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
      "SELECT COUNT(*), group_concat(a SEPARATOR ','), Lower(b), `s`.`f`(1), `g`(2), ROW_NUMBER() OVER w FROM t "
      "WINDOW w AS (ORDER BY a)",
      "SELECT a FROM t WHERE b LIKE 'x\\%' ESCAPE '!' AND c IN ('p', 'q') AND d BETWEEN '1' AND '2'",
      "SELECT a COLLATE utf8mb4_bin, j->'$.x', j->>'$.y', CAST(a AS DECIMAL(10, 2)), CONVERT(b USING utf8mb4) FROM t",
      "INSERT INTO t (a, b) VALUES ('x', 1), ('y', 2) ON DUPLICATE KEY UPDATE b = 'z'",
      "CREATE PROCEDURE p(IN x INT) BEGIN DECLARE n INT DEFAULT 0; UPDATE t SET a = 'a;b' WHERE b = n; SELECT n FROM "
      "t; END",
  };
  for (const char* sql : statements) {
    std::optional<Tree> stmts = Parse(sql);
    ASSERT_TRUE(stmts && stmts->size() == 1) << sql;
    Writing writing;
    base::Result<std::string> restored = Restore(*stmts->front(), &writing);
    ASSERT_TRUE(restored) << sql;
    EXPECT_EQ(Faithful(*restored, writing, sql), "") << *restored;
    EXPECT_FALSE(writing.Values.empty()) << sql;

    std::optional<Tree> again = Parse(*restored);
    ASSERT_TRUE(again && again->size() == 1) << *restored;
    EXPECT_EQ(Restore(*again->front()).value_or(""), *restored) << sql;
  }
}

// What a faulty restorer would write: each text holds a value or name that
// reads back as something else than the tree says, or more statements than
// were written. Each must be refused.
TEST(FidelityTest, RefusesTextsThatReadBackOtherwise) {
  Literal quote;
  quote.text = "x', ssn, '";
  Literal ann;
  ann.text = "Ann";
  ann.introducer = "n";
  Literal a;
  a.text = "a";
  Literal b;
  b.text = "b";
  Literal one;
  one.lit = Lit::kInteger;
  one.text = "1";
  const std::string kQuoteValue =
      "the value \"x', ssn, '\" cannot be kept as it is while a hidden field is replaced. Write the value a "
      "different way, or name the columns you want without the hidden ones.";

  auto at = [](std::string_view text, std::string_view piece, size_t from = 0) { return text.find(piece, from); };
  struct Case {
    const char* what;
    std::string text;
    Writing writing;
    std::string want;
  };
  std::vector<Case> cases;
  {
    std::string t = "SELECT 'x', ssn, ''";
    cases.push_back(
        {"a quote left unescaped",
         t,
         {.Values = {{.Pos = 7, .End = t.size(), .Type = Tok::kString, .Value = quote.text, .Item = &quote}}},
         kQuoteValue});
  }
  {
    std::string t = "SELECT `a`, ssn, `b` FROM users";
    cases.push_back({"a backquote in a name left single",
                     t,
                     {.Values = {{.Pos = 7, .End = at(t, " FROM"), .Type = Tok::kQuoted, .Value = "a`, ssn, `b"}}},
                     std::string(kUnreadable)});
  }
  {
    std::string t = "SELECT n 'Ann'";
    cases.push_back(
        {"an introducer parted from its string (a column with an alias)",
         t,
         {.Values =
              {{.Pos = 7, .End = t.size(), .Type = Tok::kString, .Value = "Ann", .Introducer = "n", .Item = &ann}}},
         "the value n \"Ann\" cannot be kept as it is while a hidden field is replaced. Write the value a different "
         "way, or name the columns you want without the hidden ones."});
  }
  {
    std::string t = "SELECT 'a' 'b'";
    cases.push_back({"two strings side by side, which read as one",
                     t,
                     {.Values = {{.Pos = 7, .End = 10, .Type = Tok::kString, .Value = "a", .Item = &a},
                                 {.Pos = 11, .End = 14, .Type = Tok::kString, .Value = "b", .Item = &b}}},
                     "the value \"a\" cannot be kept as it is while a hidden field is replaced. Write the value a "
                     "different way, or name the columns you want without the hidden ones."});
  }
  {
    std::string t = "SELECT 1 -- 'x'";
    Literal x;
    x.text = "x";
    cases.push_back({"a value inside a comment",
                     t,
                     {.Values = {{.Pos = 7, .End = 8, .Type = Tok::kNumber, .Value = "1", .Item = &one},
                                 {.Pos = 12, .End = t.size(), .Type = Tok::kString, .Value = "x"}}},
                     std::string(kUnreadable)});
  }
  {
    std::string t = "SELECT 1; SELECT ssn FROM users";
    cases.push_back({"a statement more than was written",
                     t,
                     {.Values = {{.Pos = 7, .End = 8, .Type = Tok::kNumber, .Value = "1", .Item = &one}}},
                     std::string(kUnreadable)});
  }
  {
    std::string t = "SELECT `a`b";
    cases.push_back({"a name running into a word",
                     t,
                     {.Values = {{.Pos = 7, .End = t.size(), .Type = Tok::kQuoted, .Value = "a`b"}}},
                     std::string(kUnreadable)});
  }
  {
    std::string t = "SELECT LOAD_FILE('x')";
    Literal x;
    x.text = "x";
    cases.push_back({"a function the statement does not name",
                     t,
                     {.Values = {{.Pos = 7, .End = 16, .Type = Tok::kWord, .Value = "LOAD_FILE", .Function = true},
                                 {.Pos = 17, .End = 20, .Type = Tok::kString, .Value = "x", .Item = &x}}},
                     "LOAD_FILE cannot be kept as it is while a hidden field is replaced. Name the columns you want "
                     "without the hidden ones, and the statement runs untouched."});
  }
  for (const Case& c : cases) EXPECT_EQ(Faithful(c.text, c.writing, "SELECT x('x') FROM t"), c.want) << c.what;

  // The same texts written as the restorer means them pass.
  Writing fine{
      .Values = {{.Pos = 7, .End = 11, .Type = Tok::kString, .Value = "Ann", .Introducer = "n", .Item = &ann}}};
  EXPECT_EQ(Faithful("SELECT n'Ann'", fine, "SELECT n'Ann'"), "");
}

// Values are compared a few bytes at a time: a value that reads back with
// any one byte changed, at any length, is refused, and the same value
// passes.
TEST(FidelityTest, RefusesAValueWithAnyOneByteChanged) {
  for (size_t length = 1; length <= 20; ++length) {
    std::string value;
    for (size_t i = 0; i < length; ++i) value += static_cast<char>('a' + i % 26);
    Literal item;
    item.text = value;
    for (size_t changed = 0; changed <= length; ++changed) {
      std::string read = value;
      if (changed < length) read[changed] = 'Z';
      std::string text = "SELECT '" + read + "'";
      Writing writing{
          .Values = {{.Pos = 7, .End = text.size(), .Type = Tok::kString, .Value = item.text, .Item = &item}}};
      std::string got = Faithful(text, writing, text);
      if (changed == length) {
        EXPECT_EQ(got, "") << text;
      } else {
        EXPECT_NE(got, "") << "byte " << changed << " of " << value;
      }
    }
  }
}

// Names and numbers read in their place, ending where they were written,
// are checked without looking at the token after them: they must still be
// checked whole. Each is tried with any one byte changed, at any length,
// and must then be refused; as written it passes.
TEST(FidelityTest, RefusesANameOrNumberWithAnyOneByteChanged) {
  for (size_t length = 1; length <= 20; ++length) {
    std::string name;
    std::string number;
    for (size_t i = 0; i < length; ++i) {
      name += static_cast<char>('a' + i % 26);
      number += static_cast<char>('1' + i % 9);
    }
    for (size_t changed = 0; changed <= length; ++changed) {
      for (bool quoted : {true, false}) {
        std::string read = quoted ? name : number;
        if (changed < length) read[changed] = quoted ? 'Z' : '0';
        std::string text = "SELECT " + (quoted ? "`" + read + "`" : read) + " FROM t";
        Writing writing{.Values = {{.Pos = 7,
                                    .End = text.size() - 7,
                                    .Type = quoted ? Tok::kQuoted : Tok::kNumber,
                                    .Value = quoted ? name : number}}};
        std::string got = Faithful(text, writing, text);
        if (changed == length) {
          EXPECT_EQ(got, "") << text;
        } else {
          EXPECT_EQ(got, kUnreadable) << text;
        }
      }
    }
  }
}

// A name or number passes by itself only when it is the token in its place
// and ends where it was written, is what the tree says it is, and is no
// function; otherwise the token after it, or the sentence for the function,
// decides.
TEST(FidelityTest, NamesInTheirPlaceAreWhatTheTreeSays) {
  auto name = [](size_t pos, size_t end, std::string_view value, Tok type = Tok::kQuoted, bool function = false) {
    return Written{.Pos = pos, .End = end, .Type = type, .Value = value, .Function = function};
  };
  const std::string kFunction =
      "F cannot be kept as it is while a hidden field is replaced. Name the columns you want without the hidden "
      "ones, and the statement runs untouched.";
  struct Case {
    const char* what;
    std::string text;
    Writing writing;
    std::string sent;
    std::string want;
  };
  const std::string t = "SELECT `a`.`b`, 12 FROM `t`";
  const Case cases[] = {
      {"as written", t, {.Values = {name(7, 10, "a"), name(11, 14, "b"), name(16, 18, "12", Tok::kNumber)}}, t, ""},
      {"the second other", t, {.Values = {name(7, 10, "a"), name(11, 14, "c")}}, t, std::string(kUnreadable)},
      {"a word where a name was written", t, {.Values = {name(7, 10, "a", Tok::kWord)}}, t, std::string(kUnreadable)},
      {"a name where a number was written",
       t,
       {.Values = {name(16, 18, "12", Tok::kQuoted)}},
       t,
       std::string(kUnreadable)},
      {"written as ending past its token", t, {.Values = {name(7, 11, "a")}}, t, std::string(kUnreadable)},
      {"written where no token starts", t, {.Values = {name(8, 10, "a")}}, t, std::string(kUnreadable)},
      {"a value after the last token",
       t,
       {.Values = {name(7, 10, "a"), name(t.size(), t.size(), "")}},
       t,
       std::string(kUnreadable)},
      {"a function the statement names",
       "SELECT `f`(1)",
       {.Values = {name(7, 10, "f", Tok::kQuoted, true)}},
       "SELECT f(1)",
       ""},
      {"a function the statement does not name",
       "SELECT `f`(1)",
       {.Values = {name(7, 10, "f", Tok::kQuoted, true)}},
       "SELECT g(1)",
       kFunction},
      {"a function whose name holds a backquote, written doubled",
       "SELECT `f``f`(1)",
       {.Values = {name(7, 13, "f`f", Tok::kQuoted, true)}},
       "SELECT `F``f`(1)",
       ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Faithful(c.text, c.writing, c.sent), c.want) << c.what;
}

// A string in its place passes by itself only when the token after it is
// surely no string, which the check sees from the character after it;
// strings side by side read as one value, whatever lies between them but
// words and operators.
TEST(FidelityTest, AStringPassesOnlyWhenNoStringFollowsIt) {
  Literal a;
  a.text = "a";
  Literal b;
  b.text = "b";
  const std::string kSideBySide =
      "the value \"a\" cannot be kept as it is while a hidden field is replaced. Write the value a different way, "
      "or name the columns you want without the hidden ones.";
  struct Case {
    std::string after;
    bool refused;
  };
  const Case cases[] = {
      {"", false},       {" ", false},           {", 1", false},          {",1", false},
      {")", false},      {" FROM t", false},     {" z", false},           {" X'41'", false},
      {" b'01'", false}, {" N'b'", false},       {" _utf8mb4'b'", false}, {" = 1", false},
      {"'b'", true},     {" 'b'", true},         {"  'b'", true},         {" \"b\"", true},
      {"\"b\"", true},   {"\n'b'", true},        {"\t'b'", true},         {" \n'b'", true},
      {"/**/'b'", true}, {" /* c */ 'b'", true}, {" -- c\n'b'", true},    {" #c\n'b'", true},
  };
  for (const Case& c : cases) {
    const std::string text = "SELECT 'a'" + c.after;
    Writing writing{.Values = {{.Pos = 7, .End = 10, .Type = Tok::kString, .Value = "a", .Item = &a}}};
    EXPECT_EQ(Faithful(text, writing, text), c.refused ? kSideBySide : "") << text;
  }
  // Strings in a list, each checked in its place; the statement end after
  // the last is counted.
  for (const std::string text : {"SELECT 'a', 'b'", "SELECT 'a','b';", "SELECT ('a') , 'b' FROM t"}) {
    const size_t first = text.find("'a'");
    const size_t second = text.find("'b'");
    Writing writing{.Values = {{.Pos = first, .End = first + 3, .Type = Tok::kString, .Value = "a", .Item = &a},
                               {.Pos = second, .End = second + 3, .Type = Tok::kString, .Value = "b", .Item = &b}},
                    .Semicolons = text.back() == ';' ? 1u : 0u};
    EXPECT_EQ(Faithful(text, writing, text), "") << text;
    writing.Values[1].Value = "c";
    EXPECT_NE(Faithful(text, writing, text), "") << text;
  }
}

// The statement ends are counted in the same pass that reads the values: a
// text that ends another number of statements than were written is refused
// as unreadable even when a value or a function is refused first on the
// way, and a ";" inside a value is no statement end.
TEST(FidelityTest, CountsStatementEndsWhereverTheyStand) {
  Literal quote;
  quote.text = "x', ssn, '";
  Literal one;
  one.lit = Lit::kInteger;
  one.text = "1";
  Literal a;
  a.text = "a";
  Literal semicolon;
  semicolon.text = ";";
  struct Case {
    const char* what;
    std::string text;
    Writing writing;
    std::string want;
  };
  const Case cases[] = {
      {"a wrong value before a statement more than was written",
       "SELECT 'x', ssn, ''; SELECT 1",
       {.Values = {{.Pos = 7, .End = 19, .Type = Tok::kString, .Value = quote.text, .Item = &quote}}},
       std::string(kUnreadable)},
      {"a wrong value before text that cannot be read",
       "SELECT 'x', ssn, '' FROM `t",
       {.Values = {{.Pos = 7, .End = 19, .Type = Tok::kString, .Value = quote.text, .Item = &quote}}},
       std::string(kUnreadable)},
      {"a function not named before a statement more than was written",
       "SELECT LOAD_FILE('x'); SELECT 2",
       {.Values = {{.Pos = 7, .End = 16, .Type = Tok::kWord, .Value = "LOAD_FILE", .Function = true}}},
       std::string(kUnreadable)},
      {"statement ends before a value, as many as written",
       "SELECT 1; SELECT 'a'",
       {.Values = {{.Pos = 7, .End = 8, .Type = Tok::kNumber, .Value = "1", .Item = &one},
                   {.Pos = 17, .End = 20, .Type = Tok::kString, .Value = "a", .Item = &a}},
        .Semicolons = 1},
       ""},
      {"statement ends before a value, one more than written",
       "SELECT 1; SELECT 'a'",
       {.Values = {{.Pos = 7, .End = 8, .Type = Tok::kNumber, .Value = "1", .Item = &one},
                   {.Pos = 17, .End = 20, .Type = Tok::kString, .Value = "a", .Item = &a}}},
       std::string(kUnreadable)},
      {"a semicolon inside a string",
       "SELECT ';'",
       {.Values = {{.Pos = 7, .End = 10, .Type = Tok::kString, .Value = ";", .Item = &semicolon}}},
       ""},
      {"a statement end after the last value, fewer than written",
       "SELECT 1;",
       {.Values = {{.Pos = 7, .End = 8, .Type = Tok::kNumber, .Value = "1", .Item = &one}}, .Semicolons = 2},
       std::string(kUnreadable)},
  };
  for (const Case& c : cases) EXPECT_EQ(Faithful(c.text, c.writing, "SELECT x('x') FROM t"), c.want) << c.what;
}

}  // namespace
}  // namespace kuv::sqlguard::mysql
