#include "sqlguard/mysql/parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <forward_list>
#include <string>
#include <vector>

#include "base/text.h"
#include "sqlguard/mysql/fidelity.h"
#include "sqlguard/mysql/lexer.h"
#include "sqlguard/mysql/lexer_read.h"
#include "sqlguard/mysql/restore.h"

namespace kuv::sqlguard::mysql {
namespace {

std::string RoundTrip(std::string_view sql) {
  std::optional<Tree> stmts = Parse(sql);
  if (!stmts || stmts->size() != 1) return "<unreadable>";
  auto text = Restore(*stmts->front());
  return text ? *text : "<unrestorable>";
}

TEST(ParserTest, RestoredTextReadsBackTheSame) {
  const char* statements[] = {
      "SELECT a, b AS c, t.d, s.t.e FROM s.t WHERE a = 1 AND (b > 2 OR c LIKE 'x%' ESCAPE '!')",
      "select distinct a from t1 join t2 on t1.id = t2.id left outer join t3 using (id) natural join t4",
      "SELECT * FROM t, u CROSS JOIN v STRAIGHT_JOIN w ON w.a = v.a",
      // One statement over two lines.
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
      "SELECT COUNT(*), COUNT(DISTINCT a), GROUP_CONCAT(DISTINCT b ORDER BY b DESC SEPARATOR ';') FROM t "
      "GROUP BY c WITH ROLLUP HAVING COUNT(*) > 1 ORDER BY 1 LIMIT 10 OFFSET 5",
      "SELECT ROW_NUMBER() OVER (PARTITION BY a ORDER BY b ROWS BETWEEN 1 PRECEDING AND CURRENT ROW), "
      "SUM(x) OVER w FROM t WINDOW w AS (ORDER BY y)",
      "WITH RECURSIVE c (n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 5) SELECT n FROM c",
      "(SELECT a FROM t ORDER BY a LIMIT 1) UNION (SELECT b FROM u) ORDER BY 1 LIMIT 3",
      "SELECT a FROM t EXCEPT SELECT a FROM u INTERSECT ALL SELECT a FROM v",
      "SELECT CAST(a AS CHAR(10)), CONVERT(b, SIGNED), CONVERT(c USING utf8mb4), EXTRACT(YEAR FROM d), "
      "POSITION('x' IN e), TRIM(LEADING 'x' FROM f), TRIM(g), SUBSTRING(h FROM 2 FOR 3), SUBSTRING(h, 1, 2), "
      "TIMESTAMPDIFF(DAY, a, b), d + INTERVAL 1 DAY, CURRENT_DATE, NOW(), IF(a, b, c), LEFT(a, 2) FROM t",
      "SELECT CASE WHEN a THEN 'x' ELSE 'y' END, CASE a WHEN 1 THEN 2 END, EXISTS (SELECT 1 FROM u), "
      "a IN (1, 2), a NOT IN (SELECT b FROM u), a BETWEEN 1 AND 2, a IS NOT NULL, NOT a, -a, ~a, !a, "
      "a = ANY (SELECT b FROM u), (a, b) = (1, 2), a COLLATE utf8mb4_bin, j->'$.x', j->>'$.y', "
      "_utf8mb4'x', N'y', X'0F', 0x1F, b'101', 1.5, 1e3, DATE '2020-01-01', \\N, TRUE FROM t",
      "SELECT x FROM (SELECT a AS x FROM t) AS d (x) JOIN LATERAL (SELECT d.x) AS l",
      "SELECT a FROM t USE INDEX (i1) WHERE b = 'it''s \\\\ \\n'",
      "SELECT a FROM t FOR UPDATE",
      "SELECT `my fn`(1), shop.`f`(2), `db`.`t`.`c` FROM `db`.`t`",
      "SELECT `a``b` AS `c``` FROM `t``u` AS ```v`",
      "INSERT INTO t (a, b) VALUES (1, DEFAULT), (2, 3) ON DUPLICATE KEY UPDATE b = VALUES(b)",
      "INSERT IGNORE INTO t SET a = 1, b = 2",
      "REPLACE INTO t (a) SELECT a FROM u",
      "UPDATE t JOIN u ON t.id = u.id SET t.a = u.b, b = DEFAULT WHERE c = 1 ORDER BY d LIMIT 2",
      "DELETE FROM t WHERE a = 1 ORDER BY b LIMIT 3",
      "DELETE t, u FROM t JOIN u ON t.id = u.id WHERE t.a = 1",
      "DELETE FROM t USING t JOIN u ON t.id = u.id",
      "WITH x AS (SELECT 1 AS id) DELETE FROM t WHERE id IN (SELECT id FROM x)",
      "CALL shop.report(1, 'a')",
      "SHOW FULL TABLES FROM shop LIKE 'a%'",
      "SHOW TABLE STATUS",
      "SHOW EXTENDED FULL COLUMNS FROM t",
      "SHOW INDEX FROM t FROM shop",
      "SHOW CREATE TABLE t",
      "DESCRIBE t",
      "EXPLAIN SELECT a FROM t",
      "EXPLAIN ANALYZE SELECT a FROM t",
      "DROP PROCEDURE IF EXISTS p",
      "CREATE OR REPLACE DEFINER = 'app'@'localhost' PROCEDURE p() SELECT 1",
      "CREATE DEFINER = CURRENT_USER PROCEDURE p() SELECT 1",
      "CREATE PROCEDURE p (IN a INT, OUT b VARCHAR(10)) READS SQL DATA BEGIN DECLARE x INT DEFAULT 0; "
      "DECLARE done INT DEFAULT FALSE; DECLARE c CURSOR FOR SELECT id FROM t; "
      "DECLARE CONTINUE HANDLER FOR NOT FOUND SET done = TRUE; OPEN c; l: LOOP FETCH c INTO x; "
      "IF done THEN LEAVE l; ELSEIF x > 1 THEN SELECT x; ELSE ITERATE l; END IF; END LOOP; CLOSE c; "
      "WHILE x < 3 DO SET x = x + 1; END WHILE; REPEAT SELECT 1; UNTIL x > 5 END REPEAT; "
      "CASE x WHEN 1 THEN SELECT 1; ELSE SELECT 2; END CASE; COMMIT; END",
      // A parenthesis may open an expression whose first operand is a
      // parenthesized query, as the restorer writes one.
      "SELECT ((SELECT a FROM u) ^ 1) ^ 2, ((SELECT 1) + 1), ((SELECT 1)), ((SELECT 1) UNION (SELECT 2)) FROM t",
      "SELECT a FROM t WHERE ((SELECT b FROM u) IN (1, 2)) < 3 AND a IN ((SELECT 1), 2) AND a IN ((SELECT 1))",
      // A statement kept as written ends with its last token, not with a
      // comment after it that would hide what is written after it.
      "CREATE PROCEDURE p() BEGIN COMMIT # done\n; SET @a = 1 /* one */; SELECT @a; DROP---- x\n; END",
      "COMMIT /*!50000 WORK */",
      // INTERVAL (n) DAY is an interval, INTERVAL(n, ...) a function.
      "SELECT (INTERVAL (+1) DAY) + d, INTERVAL (1 + 1) MONTH + d, INTERVAL(1, 2), INTERVAL(a, b) AS day FROM t",
  };
  for (const char* sql : statements) {
    std::string once = RoundTrip(sql);
    ASSERT_NE(once, "<unreadable>") << sql;
    ASSERT_NE(once, "<unrestorable>") << sql;
    EXPECT_EQ(RoundTrip(once), once) << sql;
  }
}

// Keywords are words in any case: a statement in lower or mixed case reads
// into the same tree as in upper case (function names and introducers are
// written back as written, so the texts are compared in upper case), and
// reserved words stay reserved whatever their case, while longer or shorter
// names that merely begin like one are names.
// The restorer writes into a buffer that starts at a typical statement's
// size and doubles: names and strings whose every character must be
// doubled or escaped, far longer than that, are written whole.
TEST(ParserTest, RestoresTextsLongerThanTheFirstBuffer) {
  std::string columns;
  std::string restored_columns;
  for (int i = 0; i < 100; ++i) {
    columns += ", c" + std::to_string(i);
    restored_columns += ", `c" + std::to_string(i) + "`";
  }
  const std::string backquotes(600, '`');
  std::string escaped_quotes;
  for (int i = 0; i < 600; ++i) escaped_quotes += "\\'";
  const std::string sql = "SELECT `" + backquotes + "`, '" + std::string(1200, '\'') + "'" + columns + " FROM t";
  const std::string want = "SELECT `" + backquotes + "`, '" + escaped_quotes + "'" + restored_columns + " FROM `t`";

  auto stmts = Parse(sql);
  ASSERT_TRUE(stmts && stmts->size() == 1);
  Writing writing;
  base::Result<std::string> restored = Restore(*stmts->front(), &writing);
  ASSERT_TRUE(restored);
  EXPECT_EQ(*restored, want);
  EXPECT_EQ(writing.Values.size(), 103u);
  EXPECT_EQ(Faithful(*restored, writing, sql), "");
  EXPECT_EQ(QuoteName(std::string(300, '`')), "`" + backquotes + "`");
  EXPECT_EQ(QuoteString(std::string(600, '\'')), "'" + escaped_quotes + "'");
}

TEST(ParserTest, KeywordsInAnyCase) {
  const char* upper =
      "SELECT NULL, TRUE, FALSE, DATE '2020-01-01', TIME '10:00', TIMESTAMP '2020-01-01 10:00', _utf8mb4'x', N'y', "
      "ROW(1, 2) = ROW(1, 2), CURRENT_DATE, LEFT(a, 2), EXISTS (SELECT 1), INTERVAL 1 DAY + d, CASE WHEN a THEN 1 END, "
      "DEFAULT(a) FROM t";
  const char* spellings[] = {
      "select null, true, false, date '2020-01-01', time '10:00', timestamp '2020-01-01 10:00', _utf8mb4'x', n'y', "
      "row(1, 2) = row(1, 2), current_date, left(a, 2), exists (select 1), interval 1 day + d, case when a then 1 end, "
      "default(a) from t",
      "Select Null, True, False, Date '2020-01-01', tIME '10:00', TimeStamp '2020-01-01 10:00', _utf8mb4'x', N'y', "
      "Row(1, 2) = rOW(1, 2), Current_Date, Left(a, 2), Exists (Select 1), Interval 1 Day + d, Case When a Then 1 End, "
      "Default(a) From t",
  };
  std::string expected = RoundTrip(upper);
  ASSERT_NE(expected, "<unreadable>");
  for (const char* sql : spellings) {
    std::string once = RoundTrip(sql);
    EXPECT_EQ(base::AsciiUpper(once), base::AsciiUpper(expected)) << sql;
    EXPECT_EQ(RoundTrip(once), once) << sql;
  }

  const char* reserved[] = {"SELECT select FROM t", "SELECT a FROM Where", "SELECT sql_calc_found_rows FROM t",
                            "SELECT a, Xor FROM t", "SELECT utc_timestamp FROM t WHERE InTo = 1"};
  for (const char* sql : reserved) EXPECT_EQ(RoundTrip(sql), "<unreadable>") << sql;
  const char* names[] = {"SELECT selects FROM t", "SELECT a FROM wher", "SELECT sql_calc_found_rows_x FROM t",
                         "SELECT a, xo, o, x FROM t", "SELECT utc_timestamps, n, _ FROM t"};
  for (const char* sql : names) EXPECT_NE(RoundTrip(sql), "<unreadable>") << sql;
}

TEST(ParserTest, UnreadableTexts) {
  const char* texts[] = {
      "SELECT 'unterminated",
      "SELECT `unterminated",
      "SELECT a /* unterminated",
      "SELECT a /*! , b",
      "SELECT a FROM t WHERE",
      "SELECT a FROM t ORDER BY a UNION SELECT b FROM u",
      "SELECT MATCH (a) AGAINST ('x') FROM t",
      "SELECT a FROM JSON_TABLE('[]', '$[*]' COLUMNS (x INT PATH '$')) AS j",
      "INSERT INTO t (a) VALUES (1) RETURNING a",
      "DELETE FROM t RETURNING a",
      "SELECT 1abc",
      "SELECT a ` FROM t",
      // A type never holds a statement's end.
      "SELECT CAST(a AS ; SIGNED) FROM t",
      "CREATE PROCEDURE p() BEGIN DECLARE v INT DEFA((ULT 0; SEL))ECT 1; END",
      "SELECT ((SELECT 1) + 1",
      "VALUES ROW",
  };
  for (const char* t : texts) EXPECT_FALSE(Parse(t)) << t;
  std::string deep(400, '(');
  EXPECT_FALSE(Parse("SELECT " + deep + "1" + std::string(400, ')'))) << "nesting is bounded";
}

// A number or a name that the next token does not carry on into the
// operators from | down is read at once and handed to the levels above:
// its tree must be the one those levels make of the same operand in
// parentheses, which they read the long way.
TEST(ParserTest, OperandsReadAtOnceMakeTheTreesOfTheLevels) {
  struct Case {
    const char* marked;    // an expression, the operands to read both ways in [ ]
    const char* restored;  // its tree, as Restore writes it
  };
  const Case cases[] = {
      {"[a]", "`a`"},
      {"[s.t.a]", "`s`.`t`.`a`"},
      {"[`q`.`r`] <=> [1.5e3]", "`q`.`r` <=> 1.5e3"},
      {"[a] = [1] AND [b] OR [c]", "((`a` = 1) AND `b`) OR `c`"},
      {"[a] OR [b] XOR [c] AND NOT [d]", "`a` OR (`b` XOR (`c` AND (NOT `d`)))"},
      {"[a] || [b] && [c]", "`a` || (`b` AND `c`)"},
      {"[a] = [b] = [c]", "(`a` = `b`) = `c`"},
      {"[a] <=> [t.b] <> [2.5]", "(`a` <=> `t`.`b`) <> 2.5"},
      {"[a] IS NOT NULL = [b]", "(`a` IS NOT NULL) = `b`"},
      {"[x] = [1] IS NULL", "(`x` = 1) IS NULL"},
      {"[a] NOT BETWEEN [1] AND [2] OR [c]", "(`a` NOT BETWEEN 1 AND 2) OR `c`"},
      {"[a] NOT IN ([1], [2]) AND [b] LIKE 'x%'", "(`a` NOT IN (1, 2)) AND (`b` LIKE 'x%')"},
      {"[a] SOUNDS LIKE [b] XOR [a] NOT RLIKE [b]", "(`a` SOUNDS LIKE `b`) XOR (`a` NOT RLIKE `b`)"},
      {"[a] + [1] = [b] * [2]", "(`a` + 1) = (`b` * 2)"},
      {"[a] DIV [2] MOD [3] | [4]", "((`a` DIV 2) MOD 3) | 4"},
      {"[a] COLLATE utf8mb4_bin = [b]", "(`a` COLLATE `utf8mb4_bin`) = `b`"},
      {"[j]->'$.x' = [1]", "(`j` -> '$.x') = 1"},
      {"[x] = [a] + [1] AND [y]", "(`x` = (`a` + 1)) AND `y`"},
      {"[x] LIKE [a] COLLATE c", "`x` LIKE (`a` COLLATE `c`)"},
  };
  for (const Case& c : cases) {
    std::string bare, parenthesized;
    for (const char* p = c.marked; *p != '\0'; ++p) {
      if (*p != '[' && *p != ']') bare += *p;
      parenthesized += *p == '[' ? '(' : *p == ']' ? ')' : *p;
    }
    const std::string want = "SELECT " + std::string(c.restored) + " FROM `t`";
    EXPECT_EQ(RoundTrip("SELECT " + bare + " FROM t"), want) << bare;
    EXPECT_EQ(RoundTrip("SELECT " + parenthesized + " FROM t"), want) << parenthesized;
  }
}

// The parts of a name are looked at past the current token without a test
// for the end of the tokens, which end with one kEnd. A text that ends
// within a name reads as it would anywhere, whatever tokens of a longer
// text read before are left in the thread's buffer past its own.
TEST(ParserTest, NamesAtTheEndOfTheText) {
  struct Case {
    const char* text;
    const char* restored;
  };
  const Case cases[] = {
      {"SELECT a", "SELECT `a`"},
      {"SELECT a.", "<unreadable>"},
      {"SELECT a.b", "SELECT `a`.`b`"},
      {"SELECT `a`.`b`.", "<unreadable>"},
      {"SELECT a.b.c", "SELECT `a`.`b`.`c`"},
      {"SELECT a.b.c.", "<unreadable>"},
      {"SELECT a.b.c.d", "<unreadable>"},
      {"SELECT t.*", "SELECT `t`.*"},
      {"SELECT s.t.*", "SELECT `s`.`t`.*"},
      {"SELECT s.t.", "<unreadable>"},
      {"SELECT 1", "SELECT 1"},
      {"SELECT x FROM t WHERE a = b.c", "SELECT `x` FROM `t` WHERE `a` = `b`.`c`"},
      {"SELECT x FROM t WHERE a = b.", "<unreadable>"},
  };
  // Texts before that leave names, dots, stars and their own end at every
  // place past the tokens of the case.
  std::vector<std::string> before;
  for (const char* part : {" . y", " . *"}) {
    for (std::string dots = "SELECT x"; dots.size() < 40; dots += part) {
      before.push_back(dots);
      before.push_back(dots + " .");
    }
  }
  for (const Case& c : cases) {
    for (const std::string& b : before) {
      Parse("SELECT x . y . z . w . v . u . r . q . p . o . n . m . l . k . j . i");
      Parse(b);
      EXPECT_EQ(RoundTrip(c.text), c.restored) << c.text << " after " << b;
    }
  }
}

// The arena's free space stays aligned whatever sizes and alignments were
// asked for before: what is taken is aligned as asked, and nothing taken
// overlaps, within a block, across blocks, or in a block of its own.
TEST(ArenaTest, AllocationsAreAlignedAndApart) {
  Arena arena;
  struct Taken {
    unsigned char* at;
    size_t size;
  };
  std::vector<Taken> taken;
  for (size_t i = 0; i < 4000; ++i) {
    size_t size = i % 500 == 7 ? 20000 : (i * 7919) % 97;  // 0 among them
    size_t align = size_t{1} << (i % 7);                   // 1 to 64
    auto* at = static_cast<unsigned char*>(arena.Allocate(size, align));
    ASSERT_NE(at, nullptr) << i;
    ASSERT_EQ(reinterpret_cast<uintptr_t>(at) % align, 0u) << i;
    std::memset(at, static_cast<unsigned char>(i), size);
    taken.push_back({at, size});
  }
  for (size_t i = 0; i < taken.size(); ++i) {
    for (size_t k = 0; k < taken[i].size; ++k) ASSERT_EQ(taken[i].at[k], static_cast<unsigned char>(i)) << i;
  }
  std::string_view copy = arena.Copy("odd");
  EXPECT_EQ(reinterpret_cast<uintptr_t>(arena.New<ColumnRef>()) % alignof(ColumnRef), 0u);
  EXPECT_EQ(copy, "odd");
}

TEST(ParserTest, CommentsAndStatementCounts) {
  struct Case {
    const char* text;
    size_t count;
  };
  const Case cases[] = {
      {"SELECT 1; SELECT 2", 2},
      {";;SELECT 1;;", 1},
      {"SELECT ';' -- ; comment\n", 1},
      {"SELECT 1 # ; comment\n; SELECT 2", 2},
      {"SELECT 1 /* ; */", 1},
      {"SELECT 1 /*! ; SELECT 2 */", 2},
      {"CREATE PROCEDURE p() BEGIN SELECT 1; SELECT 2; END", 1},
      {"", 0},
  };
  for (const Case& c : cases) {
    auto stmts = Parse(c.text);
    ASSERT_TRUE(stmts) << c.text;
    EXPECT_EQ(stmts->size(), c.count) << c.text;
  }
  // "--" without a blank after it is two minus signs.
  auto minus = Parse("SELECT 1--1");
  ASSERT_TRUE(minus);
  EXPECT_EQ(Restore(*minus->front()).value_or(""), "SELECT 1 - (-1)");
}

// A tree holds its own copy of the text and of every value the lexer had to
// decode, in memory that moves with the Tree: it reads the same after the
// text it came from is overwritten, after other texts were read on the same
// thread (whose decoded values take the lexer's buffers), and after the Tree
// was moved, whatever the size of the text or the number of its nodes.
TEST(ParserTest, TreesKeepTheirTextAndValues) {
  struct Case {
    std::string text;
    std::string restored;
  };
  // Longer than one block of a tree's memory.
  const std::string long_value(40000, 'v');
  const std::string long_name(20000, 'n');
  std::string many_in = "SELECT ", many_out = "SELECT ";
  for (int i = 0; i < 3000; ++i) {
    std::string sep = i > 0 ? ", " : "";
    many_in += sep + "c" + std::to_string(i) + " + " + std::to_string(i);
    many_out += sep + "`c" + std::to_string(i) + "` + " + std::to_string(i);
  }
  const Case cases[] = {
      {"SELECT 'it''s', \"d\"\"q\", 'a\\nb' AS `x``y` FROM `t``u`",
       "SELECT 'it\\'s', 'd\"q', 'a\\nb' AS `x``y` FROM `t``u`"},
      {"SELECT 'a' 'b''c' FROM t", "SELECT 'ab\\'c' FROM `t`"},
      {"SELECT '" + long_value + "''' AS `" + long_name + "```",
       "SELECT '" + long_value + "\\'' AS `" + long_name + "```"},
      {many_in + " FROM t", many_out + " FROM `t`"},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    std::optional<Tree> tree = Parse(text);
    ASSERT_TRUE(tree) << c.text.substr(0, 80);
    text.assign(text.size(), '?');
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(Parse("SELECT 'other''s' AS `o``ther` FROM `z``z`"));
    Tree moved = std::move(*tree);
    tree.reset();
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(Restore(*moved.front()).value_or("<unrestorable>"), c.restored) << c.text.substr(0, 80);
  }
}

// The tokens of a text as "type:text" words, for comparing with a table.
std::string Tokens(std::string_view text) {
  std::optional<mysql::Tokens> tokens = Lex(text);
  if (!tokens) return "<unreadable>";
  static constexpr const char* kNames[] = {"word", "quoted", "string", "number", "hex",   "bit",
                                           "var",  "sysvar", "null",   "op",     "param", "end"};
  std::string out;
  for (const Token& t : tokens->list) {
    if (!out.empty()) out += ' ';
    out += kNames[static_cast<int>(t.type)];
    if (t.type != Tok::kEnd) out += ":" + std::string(t.text);
  }
  return out;
}

TEST(LexerTest, TokensAsTheServerReadsThem) {
  struct Case {
    const char* text;
    const char* tokens;
  };
  const Case cases[] = {
      // Every operator, the longest that matches.
      {"a<=>b<=c>=d<>e!=f<<g>>h||i&&j:=k->l->>m",
       "word:a op:<=> word:b op:<= word:c op:>= word:d op:<> word:e "
       "op:!= word:f op:<< word:g op:>> word:h op:|| word:i op:&& "
       "word:j op::= word:k op:-> word:l op:->> word:m end"},
      {"()=<>!~^|&%*/+-,.;:{}",
       "op:( op:) op:= op:<> op:! op:~ op:^ op:| op:& op:% op:* op:/ op:+ op:- op:, op:. op:; op:: op:{ op:} "
       "end"},
      {"a< =b - >c", "word:a op:< op:= word:b op:- op:> word:c end"},
      // Strings decode escapes and doubled quotes; names only doubled backquotes.
      {"'plain' 'it''s' 'a\\nb' \"d\"\"q\" 'x\\%'", "string:plain string:it's string:a\nb string:d\"q string:x\\% end"},
      {"`plain` `a``b` `c\\d`", "quoted:plain quoted:a`b quoted:c\\d end"},
      // Literals, variables and the rest.
      {"X'0f' b'10' 0x1F 0b01 1.5e3 .5 \\N ? @v @@global.x @'q r'",
       "hex:0f bit:10 hex:1F bit:01 number:1.5e3 number:.5 null:\\N param:? var:v sysvar:global.x var:'q r' end"},
      {"xy x1 $a _b é t.5", "word:xy word:x1 word:$a word:_b word:é word:t op:. number:5 end"},
      {"SeLeCt /* c */ a -- c\n#c\nb /*!50000 c */", "word:SeLeCt word:a word:b word:c end"},
      {"'open", "<unreadable>"},
      {"a \\ b", "<unreadable>"},
      {"1abc", "<unreadable>"},
  };
  for (const Case& c : cases) EXPECT_EQ(Tokens(c.text), c.tokens) << c.text;
}

// Reserved words are told apart by their first sixteen bytes, read from one
// load when the word is shorter and the text goes on far enough, and byte
// by byte near its end or for a longer word. Each word is tried alone,
// ending a text, and with more text after it; the near misses share a
// reserved word's length and all but one byte.
TEST(LexerTest, ReservedWordsWhereverTheyStand) {
  struct Case {
    const char* word;
    bool reserved;
  };
  const Case cases[] = {
      {"as", true},
      {"As", true},
      {"a", false},
      {"ax", false},
      {"select", true},
      {"SeLeCt", true},
      {"selecu", false},
      {"selects", false},
      {"distinctrow", true},
      {"distinctroz", false},
      {"distinctxow", false},
      {"straight_join", true},
      {"straight_joix", false},
      {"straight_jo", false},
      {"current_date", true},
      {"current_time", true},
      {"current_datf", false},
      {"current_timestamp", true},
      {"current_timestamq", false},
      {"current_timestxmp", false},
      // 19 bytes: past the sixteen of the key, the rest is compared once the key matches.
      {"sql_calc_found_rows", true},
      {"sql_calc_xound_rows", false},
      {"sql_calc_found_rowz", false},
      {"sql_calc_found_rowss", false},
      {"f0r", false},
      {"a$", false},
      {"\xc9s", false},
  };
  for (const Case& c : cases) {
    std::string word = c.word;
    EXPECT_EQ(IsReserved(word), c.reserved) << word;
    const std::string texts[] = {word, "x " + word, word + " , more text after the word", "x." + word + "(1)"};
    for (const std::string& text : texts) {
      std::optional<mysql::Tokens> tokens = Lex(text);
      ASSERT_TRUE(tokens) << text;
      auto it = std::find_if(tokens->list.begin(), tokens->list.end(), [&](const Token& t) { return t.text == word; });
      ASSERT_NE(it, tokens->list.end()) << text;
      EXPECT_EQ(it->type, Tok::kWord) << text;
      EXPECT_EQ(it->reserved, c.reserved) << text;
    }
  }
}

// Every keyword is numbered as it is read, in any case and wherever it
// stands, and a word that differs from it by one byte, or by a byte more or
// less, is numbered only when it is another keyword. The expected number
// comes from a plain search of the list with the word folded to upper case.
TEST(LexerTest, KeywordsAreNumberedInAnyCaseAndNothingElseIs) {
  auto expected = [](std::string_view word) -> unsigned {
    std::string upper = base::AsciiUpper(word);
    auto it = std::find(kKeywords.begin(), kKeywords.end(), upper);
    return it == kKeywords.end() ? kNotKeyword : static_cast<unsigned>(it - kKeywords.begin());
  };
  auto check = [&](const std::string& word) {
    unsigned want = expected(word);
    // Words of digits and the like are not words; only real words are tried.
    if (word.empty() || (word[0] >= '0' && word[0] <= '9')) return;
    for (const std::string& text : {word, "x " + word, word + " , and more text after the word"}) {
      std::optional<mysql::Tokens> tokens = Lex(text);
      ASSERT_TRUE(tokens) << text;
      auto it = std::find_if(tokens->list.begin(), tokens->list.end(), [&](const Token& t) { return t.text == word; });
      ASSERT_NE(it, tokens->list.end()) << text;
      EXPECT_EQ(unsigned{it->keyword}, want) << text;
      EXPECT_EQ(it->reserved, want < kReservedCount) << text;
    }
  };
  for (std::string_view keyword : kKeywords) {
    std::string upper(keyword);
    std::string lower = base::AsciiLower(keyword);
    std::string mixed = upper;
    for (size_t i = 0; i < mixed.size(); i += 2) mixed[i] = lower[i];
    for (const std::string& word : {upper, lower, mixed}) check(word);
    check(upper + "S");
    check(upper + "$");
    check(upper.substr(0, upper.size() - 1));
    check(upper.substr(1));
    for (size_t i = 0; i < upper.size(); ++i) {
      for (char c : {'Q', '0', '$', '\xc9'}) {
        std::string near = upper;
        near[i] = c;
        check(near);
      }
    }
  }
  // Strings, backquoted names and variables are never keywords, whatever
  // they hold.
  for (const char* text : {"'select'", "`select`", "@select", "@@select"}) {
    std::optional<mysql::Tokens> tokens = Lex(text);
    ASSERT_TRUE(tokens) << text;
    EXPECT_EQ(tokens->list.front().keyword, kNotKeyword) << text;
    EXPECT_FALSE(tokens->list.front().reserved) << text;
  }
}

// An operator one character long carries that character for the parser's
// tests; a longer one, and every other token, carries none.
TEST(LexerTest, OneCharacterOperatorsAreMarked) {
  std::optional<mysql::Tokens> tokens = Lex("()=<>!~^|&%*/+-,.;:{} <=> <= >= <> != << >> || && := -> ->> a 'b' ? 1");
  ASSERT_TRUE(tokens);
  for (const Token& t : tokens->list) {
    char want = t.type == Tok::kOp && t.text.size() == 1 ? t.text[0] : '\0';
    EXPECT_EQ(t.op, want) << t.text;
  }
}

// Words are scanned sixteen bytes at a time while the text has sixteen more,
// and byte by byte after that: a word must end where it ends whichever way it
// was read, at any length and any distance from the end of the text.
TEST(LexerTest, WordsEndWhereTheyEndAtAnyLength) {
  for (size_t length : {1, 2, 15, 16, 17, 31, 32, 33, 40}) {
    for (size_t before : {0, 1, 9, 15, 16}) {
      for (std::string_view after : {"", ".", " x", "(1)", "'s'", "\xc3\xa9z$_9 q", "-- comment\n"}) {
        constexpr std::string_view kWordChars = "a_Z$9\xc3\xa9";
        std::string word;
        for (size_t i = 0; i < length; ++i) word += kWordChars[i % kWordChars.size()];
        std::string text = std::string(before, ' ') + word + std::string(after);
        std::optional<mysql::Tokens> tokens = Lex(text);
        ASSERT_TRUE(tokens) << text;
        const Token& first = tokens->list.front();
        // The word characters that follow are the word's too.
        std::string_view rest = after.substr(0, after.find_first_of(" .('-"));
        EXPECT_EQ(first.text, word + std::string(rest)) << text;
        EXPECT_EQ(first.pos, before) << text;
        EXPECT_EQ(first.type, Tok::kWord) << text;
      }
    }
  }
}

// Quoted names and strings are read to their closing quote, and runs of
// blanks skipped, sixteen bytes at a time while the text has sixteen more
// and byte by byte after that: each must end where it ends either way, with
// an escape or a doubled quote at any place, at any length and any distance
// from the end of the text.
TEST(LexerTest, QuotedTextAndBlanksEndWhereTheyEndAtAnyLength) {
  for (size_t length : {0, 1, 14, 15, 16, 17, 31, 32, 33, 40}) {
    for (size_t before : {0, 1, 15, 16, 17}) {
      for (char quote : {'`', '\'', '"'}) {
        // The body as written and the value it reads as: plain, then with a
        // doubled quote, then (in strings) an escaped quote, at the last place.
        std::string plain(length, 'a');
        std::vector<std::pair<std::string, std::string>> bodies = {{plain, plain}};
        if (length > 0) {
          std::string doubled = plain.substr(0, length - 1) + quote + quote;
          bodies.push_back({doubled, plain.substr(0, length - 1) + quote});
          if (quote != '`')
            bodies.push_back({plain.substr(0, length - 1) + "\\" + quote, plain.substr(0, length - 1) + quote});
        }
        for (const auto& [body, value] : bodies) {
          std::string blanks;
          for (size_t i = 0; i < length; ++i) blanks += " \t\n\r\v\f"[(i + before) % 6];
          std::string text(before, ' ');
          text += quote;
          text += body;
          text += quote;
          text += blanks;
          text += 'x';
          std::optional<mysql::Tokens> tokens = Lex(text);
          ASSERT_TRUE(tokens) << text;
          ASSERT_EQ(tokens->list.size(), 3u) << text;
          EXPECT_EQ(tokens->list[0].type, quote == '`' ? Tok::kQuoted : Tok::kString) << text;
          EXPECT_EQ(tokens->list[0].text, value) << text;
          EXPECT_EQ(tokens->list[0].pos, before) << text;
          EXPECT_EQ(tokens->list[1].pos, before + body.size() + 2 + length) << text;
          EXPECT_EQ(tokens->list[1].spaced, length > 0) << text;
        }
        // Unclosed: no closing quote, or (in strings) only an escaped one.
        std::string open = std::string(before, ' ') + quote + plain;
        if (quote != '`') open += std::string("\\") + quote;
        EXPECT_FALSE(Lex(open).has_value()) << open;
      }
    }
  }
}

// A quoted stretch closed within sixteen bytes of its quote, with text
// after it, is read from one load; one nearer the end of the text byte by
// byte. Each body reads as the same value either way: the other quotes and
// a backslash in a name are ordinary, an escape or doubled quote anywhere
// is decoded.
TEST(LexerTest, QuotedTextReadsTheSameNearTheEndAndFarFromIt) {
  struct Case {
    const char* text;
    Tok type;
    const char* value;
  };
  const Case cases[] = {
      {"`a\\b`", Tok::kQuoted, "a\\b"},
      {"`a'b\"c`", Tok::kQuoted, "a'b\"c"},
      {"`\\`", Tok::kQuoted, "\\"},
      {"`a``b`", Tok::kQuoted, "a`b"},
      {"``", Tok::kQuoted, ""},
      {"'a\"b`c'", Tok::kString, "a\"b`c"},
      {"\"a'b`c\"", Tok::kString, "a'b`c"},
      {"'\\\\'", Tok::kString, "\\"},
      {"'\\''", Tok::kString, "'"},
      {"'a\\nb'", Tok::kString, "a\nb"},
      {"''''", Tok::kString, "'"},
      {"'a''b'", Tok::kString, "a'b"},
      {"''", Tok::kString, ""},
      {"'fifteen bytes..'", Tok::kString, "fifteen bytes.."},
      {"'sixteen bytes...'", Tok::kString, "sixteen bytes..."},
  };
  for (const Case& c : cases) {
    const std::string texts[] = {c.text, std::string(c.text) + ", and more text after it", std::string(c.text) + "x"};
    for (const std::string& text : texts) {
      std::optional<mysql::Tokens> tokens = Lex(text);
      ASSERT_TRUE(tokens) << text;
      EXPECT_EQ(tokens->list[0].type, c.type) << text;
      EXPECT_EQ(tokens->list[0].text, c.value) << text;
      EXPECT_EQ(tokens->list[1].pos, std::string_view(c.text).size()) << text;
    }
  }
}

// The reading takes a space right after a token with the token; every other
// blank, and a comment, is read on its own. Either way the next token knows
// that something came between.
TEST(LexerTest, TokensKnowWhetherABlankCameBefore) {
  struct Case {
    const char* text;
    // A mark for each token, the end too: s when spaced, - when not.
    const char* spaced;
  };
  const Case cases[] = {
      {"a b", "-s-"},
      {"a  b ", "-ss"},
      {"a\tb\n", "-ss"},
      {" a,b, c", "s---s-"},
      {"f(x) (y)", "----s---"},
      {"_utf8mb4'x' _latin1 'y'", "--ss-"},
      {"a/*c*/b /* c */ c", "-ss-"},
      {"a-- c\nb #c\nc", "-ss-"},
      {"a /*!50000 b*/c", "-ss-"},
      {"`a` `b`'c' 'd'1 2", "-s-s-s-"},
  };
  for (const Case& c : cases) {
    std::optional<mysql::Tokens> tokens = Lex(c.text);
    ASSERT_TRUE(tokens) << c.text;
    std::string marks;
    for (const Token& t : tokens->list) marks += t.spaced ? 's' : '-';
    EXPECT_EQ(marks, c.spaced) << c.text;
  }
}

// The reading takes the characters that start only a one-character operator
// as one without asking for the longest operator there: for each of them,
// whatever follows, the longest is that one character.
TEST(LexerTest, OneCharacterOperatorsGoOnByNothing) {
  std::string ones;
  for (int c = 0; c < 256; ++c) {
    if (reading::kStarts[static_cast<size_t>(c)] == reading::kOneChar) ones += static_cast<char>(c);
  }
  EXPECT_EQ(ones, "%()+,;=^{}~");
  for (char c : ones + ".*/") {
    for (int next = 0; next < 256; ++next) {
      std::string text = {c, static_cast<char>(next), '='};
      EXPECT_EQ(reading::OpLength(text, 0), 1u) << text;
    }
  }
}

// The re-read of a restored text reads without telling keywords apart, by
// the same loop: it must read every text into the same tokens as the
// lexer, at every length of word and distance from the end of the text.
TEST(LexerTest, ReadingWithoutKeywordsGivesTheSameTokens) {
  struct Collect {
    std::vector<Token> tokens;
    std::forward_list<std::string> kept;
    bool Take(const Token& t, size_t /*end*/) {
      tokens.push_back(t);
      return true;
    }
    std::string_view Keep(std::string value) { return kept.emplace_front(std::move(value)); }
  };
  std::vector<std::string> texts = {
      "SELECT `a`.`b`, 'it''s', \"d\"\"q\", x'0f', b'1', 0x1F, .5, t.5, 1e3, @v, @@global.x, \\N, ? FROM t",
      "a<=>b<=c>=d<>e!=f<<g>>h||i&&j:=k->l->>m -- c\n#c\n/* c */ /*!50000 AS */ as IN in BY",
      "é$_9 _utf8mb4'x' N'y' `x``y` 'a\\nb'",
  };
  for (size_t length : {1, 2, 3, 4, 8, 9, 15, 16, 17, 33}) {
    for (size_t before : {0, 1, 14, 15, 16}) {
      for (std::string_view after : {"", ".", " x", "(1)", "'s'", ",more text after the word"}) {
        std::string word;
        for (size_t i = 0; i < length; ++i) word += "aS_$9\xc3\xa9"[i % 7];
        texts.push_back(std::string(before, ' ') + word + std::string(after));
      }
    }
  }
  for (const std::string& text : texts) {
    std::optional<mysql::Tokens> lexed = Lex(text);
    ASSERT_TRUE(lexed) << text;
    Collect read;
    ASSERT_TRUE(reading::Read<false>(text, read)) << text;
    ASSERT_EQ(read.tokens.size(), lexed->list.size()) << text;
    for (size_t k = 0; k < read.tokens.size(); ++k) {
      const Token& a = read.tokens[k];
      const Token& b = lexed->list[k];
      EXPECT_TRUE(a.type == b.type && a.spaced == b.spaced && a.op == b.op && a.pos == b.pos && a.text == b.text)
          << text << " token " << k;
      EXPECT_EQ(a.keyword, kNotKeyword) << text;
    }
  }
}

TEST(StripTest, ExecutableCommentsGoAndNothingElse) {
  struct Case {
    const char* in;
    const char* out;
    bool stripped;
  };
  const Case cases[] = {
      {"SELECT a /*!, ssn */ FROM t", "SELECT a   FROM t", true},
      {"SELECT a /*!50000 , ssn */ FROM t", "SELECT a   FROM t", true},
      {"SELECT a /*M!100000 , ssn */ FROM t", "SELECT a   FROM t", true},
      {"SELECT '/*!, ssn */' FROM t", "SELECT '/*!, ssn */' FROM t", false},
      {"SELECT a /*!, ssn FROM t", "SELECT a /*!, ssn FROM t", false},
      {"SELECT a /* , ssn */ FROM t", "SELECT a /* , ssn */ FROM t", false},
      // A quote inside an ordinary comment opens nothing.
      {"SELECT a /* ' */ /*!, ssn */ FROM t /* ' */", "SELECT a /* ' */   FROM t /* ' */", true},
      {"SELECT a -- '\n/*!, ssn */ FROM t", "SELECT a -- '\n  FROM t", true},
      {"SELECT a # \"\n/*!, ssn */ FROM t", "SELECT a # \"\n  FROM t", true},
      // A backslash escapes in strings but not in backquoted names.
      {"SELECT 'x\\' /*!, b */' FROM t", "SELECT 'x\\' /*!, b */' FROM t", false},
      {"SELECT `x\\` /*!, b */ FROM t", "SELECT `x\\`   FROM t", true},
      // The comment's own strings may hold the closing marks.
      {"SELECT a /*! , '*/' */ FROM t", "SELECT a   FROM t", true},
  };
  for (const Case& c : cases) {
    std::optional<std::string> out = StripExecutableComments(c.in);
    EXPECT_EQ(out.value_or(c.in), c.out) << c.in;
    EXPECT_EQ(out.has_value(), c.stripped) << c.in;
  }
}

}  // namespace
}  // namespace kuv::sqlguard::mysql
