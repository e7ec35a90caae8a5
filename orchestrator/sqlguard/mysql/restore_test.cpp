#include "sqlguard/mysql/restore.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sqlguard/mysql/fidelity.h"
#include "sqlguard/mysql/lexer.h"
#include "sqlguard/mysql/parser.h"

namespace kuv::sqlguard::mysql {
namespace {

// The quoting, one character at a time.
std::string OneByOneName(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    out += c;
    if (c == '`') out += '`';
  }
  return out + "`";
}
std::string OneByOneString(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    switch (c) {
      case '\0': out += "\\0"; break;
      case '\'': out += "\\'"; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\x1a': out += "\\Z"; break;
      default: out += c;
    }
  }
  return out + "'";
}

// A value of `n` letters with `special` at `at` (none when at is n), and at
// the end too when `twice`.
std::string Value(size_t n, size_t at, char special, bool twice = false) {
  std::string v;
  for (size_t i = 0; i < n; ++i) v += static_cast<char>('a' + (i * 7) % 26);
  if (at < n) v[at] = special;
  if (twice && n > 0) v[n - 1] = special;
  return v;
}

// Names and strings are copied a word at a time, and only those that hold
// a character to double or escape are copied with care: at every length
// around the sizes of the words, with such a character (or one like it
// that needs nothing) at every place, the quoting is the same as one
// character at a time.
TEST(RestoreTest, QuotesNamesAndStringsOfEveryLengthLikeOneCharacterAtATime) {
  const char specials[] = {'`',    '\'', '\\', '\0', '\n',   '\r',   '\x1a', '\t',
                           '\x1f', ' ',  '"',  '_',  '\x7f', '\x80', '\xe9', '\xff'};
  for (size_t n = 0; n <= 40; ++n) {
    for (size_t at = 0; at <= n; ++at) {
      for (char special : specials) {
        for (bool twice : {false, true}) {
          std::string v = Value(n, at, special, twice);
          ASSERT_EQ(QuoteName(v), OneByOneName(v)) << n << " " << at << " " << int{special};
          ASSERT_EQ(QuoteString(v), OneByOneString(v)) << n << " " << at << " " << int{special};
        }
      }
    }
  }
}

// What a note says was written at its place, as the restorer writes it.
std::string Expected(const Written& w) {
  switch (w.Type) {
    case Tok::kQuoted: return OneByOneName(w.Value);
    case Tok::kString: {
      std::string intro(w.Introducer);
      if (!intro.empty() && !JoinedIntroducer(intro)) intro += ' ';
      return intro + OneByOneString(w.Value);
    }
    case Tok::kVariable: return "@" + std::string(w.Value);
    case Tok::kSystemVariable: return "@@" + std::string(w.Value);
    case Tok::kHex: return "X'" + std::string(w.Value) + "'";
    case Tok::kBit: return "B'" + std::string(w.Value) + "'";
    default: return std::string(w.Value);
  }
}

// Each note says where its name or value stands in the text, and the text
// there is that name or value: for names of every length around the sizes
// of the words they are copied in, with and without backquotes to double,
// in each place a name is written with what comes before or after it in
// one piece (schema, table and column; an alias; a table's name and alias).
TEST(RestoreTest, NotesSayWhereEachNameAndValueIsWritten) {
  for (size_t n = 1; n <= 18; ++n) {
    for (size_t at : {n, size_t{0}, n - 1}) {
      const std::string name = Value(n, at, '`');
      const std::string sql_name = OneByOneName(name);
      const std::string value = Value(n, at, '\'');
      const std::string sql_value = OneByOneString(value);
      const std::string sql = fmt::format(
          "SELECT {0}.{0}.{0}, {0}.{0} AS {0}, {0}, {1}, _utf8mb4{1}, N{1}, DATE '2020-01-01', 12, 1.5, X'0F', "
          "b'101', NULL, @v, @@sql_mode, f({0}), {0}(1), {0}.{0}(2) FROM {0}.{0} AS {0} JOIN {0} ON {0}.{0} = x.{0} "
          "WHERE {0} LIKE {1} ORDER BY {0}",
          sql_name, sql_value);
      std::optional<Tree> tree = Parse(sql);
      ASSERT_TRUE(tree && tree->size() == 1) << sql;
      Writing writing;
      base::Result<std::string> text = Restore(*tree->front(), &writing);
      ASSERT_TRUE(text) << sql;
      EXPECT_EQ(Restore(*tree->front()).value_or(""), *text) << sql;
      EXPECT_EQ(writing.Values.size(), 36u) << *text;
      size_t last = 0;
      for (const Written& w : writing.Values) {
        ASSERT_LE(last, w.Pos) << *text;
        ASSERT_LE(w.Pos, w.End) << *text;
        ASSERT_LE(w.End, text->size()) << *text;
        EXPECT_EQ(text->substr(w.Pos, w.End - w.Pos), Expected(w)) << *text;
        last = w.End;
      }
      EXPECT_EQ(Faithful(*text, writing, sql), "") << *text;
    }
  }
}

// A table's column is written in one piece when both names are short: the
// table name and the column name each decide alone whether their
// backquotes are doubled, at every length around the short ones.
TEST(RestoreTest, WritesATablesColumnWithEachNameQuotedOnItsOwn) {
  std::vector<std::string> names;
  for (size_t n = 1; n <= 10; ++n) {
    for (size_t at : {n, size_t{0}, n / 2, n - 1}) names.push_back(Value(n, at, '`'));
  }
  for (const std::string& table : names) {
    for (const std::string& column : names) {
      const std::string column_sql = OneByOneName(table) + "." + OneByOneName(column);
      const std::string sql = "SELECT " + column_sql + " FROM t";
      std::optional<Tree> tree = Parse(sql);
      ASSERT_TRUE(tree && tree->size() == 1) << sql;
      Writing writing;
      base::Result<std::string> text = Restore(*tree->front(), &writing);
      ASSERT_TRUE(text) << sql;
      ASSERT_EQ(*text, "SELECT " + column_sql + " FROM `t`");
      ASSERT_EQ(writing.Values.size(), 3u) << *text;
      const size_t second = 7 + OneByOneName(table).size() + 1;
      EXPECT_EQ(writing.Values[0].Pos, 7u) << *text;
      EXPECT_EQ(writing.Values[0].End, second - 1) << *text;
      EXPECT_EQ(writing.Values[0].Value, table) << *text;
      EXPECT_EQ(writing.Values[1].Pos, second) << *text;
      EXPECT_EQ(writing.Values[1].End, 7 + column_sql.size()) << *text;
      EXPECT_EQ(writing.Values[1].Value, column) << *text;
      EXPECT_EQ(Faithful(*text, writing, sql), "") << *text;
    }
  }
}

// A node without a part the parser always gives it is a fault of ours:
// an error of its own, which the analyzer passes on instead of refusing.
TEST(RestoreTest, AFunctionWithoutTheArgumentsOfItsFormIsABrokenTree) {
  for (FuncForm form :
       {FuncForm::kCast, FuncForm::kConvertType, FuncForm::kExtract, FuncForm::kPosition, FuncForm::kSubstringFrom}) {
    Tree tree;
    auto* f = tree.arena.New<Func>();
    f->name = "F";
    f->form = form;
    base::Result<std::string> text = Restore(*f);
    ASSERT_FALSE(text);
    EXPECT_TRUE(base::Is(text.error(), ErrBrokenTree)) << text.error().Message();
  }
}

}  // namespace
}  // namespace kuv::sqlguard::mysql
