// The lexer: where each token starts and ends, which kind it is, and what it
// refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sqlguard/oracle/tree.h"

namespace kuv::sqlguard::oracle {
namespace {

using K = TokenKind;

struct Tok {
  K kind;
  std::string text;
  bool operator==(const Tok&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Tok& t) { return os << static_cast<int>(t.kind) << ":" << t.text; }

// Every token of the text, spaces included; nullopt when it does not lex.
std::optional<std::vector<Tok>> Tokens(const std::string& text) {
  Tree t(text);
  if (!Lex(t)) return std::nullopt;
  std::vector<Tok> out;
  for (size_t i = 0; i < t.Tokens().size(); ++i) out.push_back({t.Tokens()[i].Kind, std::string(t.TokenText(i))});
  return out;
}

// The tokens other than white space.
std::optional<std::vector<Tok>> Significant(const std::string& text) {
  auto all = Tokens(text);
  if (!all) return std::nullopt;
  std::vector<Tok> out;
  for (const Tok& t : *all) {
    if (t.kind != K::kSpace) out.push_back(t);
  }
  return out;
}

TEST(OracleLexerTest, SplitsTextIntoTokens) {
  struct Case {
    std::string text;
    std::vector<Tok> tokens;
  } cases[] = {
      // Comments, hints among them, end where the dialect ends them.
      {"a -- b 'c\nd", {{K::kWord, "a"}, {K::kComment, "-- b 'c"}, {K::kWord, "d"}}},
      {"a/* b\n'c */d", {{K::kWord, "a"}, {K::kComment, "/* b\n'c */"}, {K::kWord, "d"}}},
      {"SELECT /*+ INDEX(e) */ 1", {{K::kWord, "SELECT"}, {K::kComment, "/*+ INDEX(e) */"}, {K::kNumber, "1"}}},
      {"/* a /* b */ c */", {{K::kComment, "/* a /* b */"}, {K::kWord, "c"}, {K::kPunct, "*"}, {K::kPunct, "/"}}},
      // Literals: a doubled quote stays inside; q-quotes end only at their
      // closing mark followed by a quote.
      {"'it''s' 'a'", {{K::kString, "'it''s'"}, {K::kString, "'a'"}}},
      {"'--' '/*'", {{K::kString, "'--'"}, {K::kString, "'/*'"}}},
      {"q'[it's]' x", {{K::kString, "q'[it's]'"}, {K::kWord, "x"}}},
      {"Q'{a}' b}", {{K::kString, "Q'{a}'"}, {K::kWord, "b"}, {K::kPunct, "}"}}},
      {"q'<a>'", {{K::kString, "q'<a>'"}}},
      {"q'(a)b)' )", {{K::kString, "q'(a)b)'"}, {K::kPunct, ")"}}},
      {"q'!a'!' ", {{K::kString, "q'!a'!'"}}},
      {"q'#]'#'", {{K::kString, "q'#]'#'"}}},
      {"q'[a]b]' c", {{K::kString, "q'[a]b]'"}, {K::kWord, "c"}}},
      {"q'\xC3\xA9x'\xC3\xA9'", {{K::kString, "q'\xC3\xA9x'\xC3\xA9'"}}},
      {"N'caf\xC3\xA9' n'x'", {{K::kString, "N'caf\xC3\xA9'"}, {K::kString, "n'x'"}}},
      {"NQ'[a'b]' nq'|c|'", {{K::kString, "NQ'[a'b]'"}, {K::kString, "nq'|c|'"}}},
      {"nQ'xyx' Nq'[]'", {{K::kString, "nQ'xyx'"}, {K::kString, "Nq'[]'"}}},
      // A word that only begins like a literal prefix is a word.
      {"qq nn no", {{K::kWord, "qq"}, {K::kWord, "nn"}, {K::kWord, "no"}}},
      // Quoted names hold no double quote: two in a row end one name and
      // begin the next, as the server reads them.
      {"\"Emp\" \"a b\"", {{K::kQuoted, "\"Emp\""}, {K::kQuoted, "\"a b\""}}},
      {"\"a\"\"b\"", {{K::kQuoted, "\"a\""}, {K::kQuoted, "\"b\""}}},
      // Names carry $, # and _ after their first letter, and letters of any
      // script.
      {"emp_1$x#y caf\xC3\xA9", {{K::kWord, "emp_1$x#y"}, {K::kWord, "caf\xC3\xA9"}}},
      // Binds, the assignment mark beside them.
      {":x := :1 + :\"Q y\"",
       {{K::kBind, ":x"}, {K::kPunct, ":="}, {K::kBind, ":1"}, {K::kPunct, "+"}, {K::kBind, ":\"Q y\""}}},
      {":new.sal", {{K::kBind, ":new"}, {K::kPunct, "."}, {K::kWord, "sal"}}},
      // Database links.
      {"emp@remote.example",
       {{K::kWord, "emp"}, {K::kPunct, "@"}, {K::kWord, "remote"}, {K::kPunct, "."}, {K::kWord, "example"}}},
      // Numbers, a range between two of them.
      {"1..10", {{K::kNumber, "1"}, {K::kPunct, ".."}, {K::kNumber, "10"}}},
      {"1.5e-3 .5 2. 3E2", {{K::kNumber, "1.5e-3"}, {K::kNumber, ".5"}, {K::kNumber, "2."}, {K::kNumber, "3E2"}}},
      {"2.5f 3d 1e", {{K::kNumber, "2.5f"}, {K::kNumber, "3d"}, {K::kNumber, "1"}, {K::kWord, "e"}}},
      {"1a 10M", {{K::kNumber, "1"}, {K::kWord, "a"}, {K::kNumber, "10"}, {K::kWord, "M"}}},
      // Marks of more than one character.
      {"a=>b||c<>d!=e^=f~=g**2<=h>=i",
       {{K::kWord, "a"},
        {K::kPunct, "=>"},
        {K::kWord, "b"},
        {K::kPunct, "||"},
        {K::kWord, "c"},
        {K::kPunct, "<>"},
        {K::kWord, "d"},
        {K::kPunct, "!="},
        {K::kWord, "e"},
        {K::kPunct, "^="},
        {K::kWord, "f"},
        {K::kPunct, "~="},
        {K::kWord, "g"},
        {K::kPunct, "**"},
        {K::kNumber, "2"},
        {K::kPunct, "<="},
        {K::kWord, "h"},
        {K::kPunct, ">="},
        {K::kWord, "i"}}},
      {"<<l>> e(+)",
       {{K::kPunct, "<<"},
        {K::kWord, "l"},
        {K::kPunct, ">>"},
        {K::kWord, "e"},
        {K::kPunct, "("},
        {K::kPunct, "+"},
        {K::kPunct, ")"}}},
      {"c%TYPE", {{K::kWord, "c"}, {K::kPunct, "%"}, {K::kWord, "TYPE"}}},
      // Lines that SQL*Plus reads itself, only when they stand first on
      // their line; the whole line is the token.
      {"PROMPT it's done\nSELECT", {{K::kSqlPlus, "PROMPT it's done"}, {K::kWord, "SELECT"}}},
      {"  rem a ' b\nx", {{K::kSqlPlus, "rem a ' b"}, {K::kWord, "x"}}},
      {"pro", {{K::kSqlPlus, "pro"}}},
      {"@@setup.sql\n", {{K::kSqlPlus, "@@setup.sql"}}},
      {"x\n @file", {{K::kWord, "x"}, {K::kSqlPlus, "@file"}}},
      {"a prompt b", {{K::kWord, "a"}, {K::kWord, "prompt"}, {K::kWord, "b"}}},
      {"promptly\nremark,", {{K::kWord, "promptly"}, {K::kWord, "remark"}, {K::kPunct, ","}}},
      {"'a\n' rem", {{K::kString, "'a\n'"}, {K::kWord, "rem"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(Significant(c.text), c.tokens) << c.text;
}

TEST(OracleLexerTest, KeepsEveryByteInOrder) {
  const std::string texts[] = {
      "  SELECT /* a */ e.sal --x\n FROM hr.emp@l e WHERE q'[x]' = N'y'\r\n;\n/\n",
      "BEGIN\n\t:x := 1..2; END;",
      "",
      " \n ",
  };
  for (const std::string& text : texts) {
    Tree t(text);
    ASSERT_TRUE(Lex(t)) << text;
    size_t at = 0;
    for (const Token& tok : t.Tokens()) {
      EXPECT_EQ(tok.Begin, at) << text;
      EXPECT_LT(tok.Begin, tok.End) << text;
      at = tok.End;
    }
    EXPECT_EQ(at, text.size()) << text;
  }
}

TEST(OracleLexerTest, RefusesWhatIsNoToken) {
  const std::string texts[] = {
      "'open",
      "'it''s",
      "N'open",
      "/* open",
      "\"open",
      "\"\"",
      "\"a\nb\"",
      std::string("\"a\0b\"", 5),
      "q'[open'",
      "q'[open]",
      "q' x '",
      "q''a''",
      "q'",
      "nq'<a'",
      ":\"\"",
      "a \\ b",
      "a ` b",
      "_a",
      std::string("a \0 b", 5),
  };
  for (const std::string& text : texts) EXPECT_EQ(Tokens(text), std::nullopt) << text;
}

}  // namespace
}  // namespace kuv::sqlguard::oracle
