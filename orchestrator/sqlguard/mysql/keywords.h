// The keywords the MySQL lexer tells apart: every word is looked up once
// as it is read, so the parser tests a word by a number instead of its text
// in whatever case it was written.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace kuv::sqlguard::mysql {

// Words that are never bare names, then the other words the parser tests.
inline constexpr std::string_view kReservedWords[] = {"ALL",
                                                      "AND",
                                                      "AS",
                                                      "ASC",
                                                      "BETWEEN",
                                                      "BINARY",
                                                      "BOTH",
                                                      "BY",
                                                      "CALL",
                                                      "CASE",
                                                      "COLLATE",
                                                      "CROSS",
                                                      "CURRENT_DATE",
                                                      "CURRENT_TIME",
                                                      "CURRENT_TIMESTAMP",
                                                      "CURRENT_USER",
                                                      "CURSOR",
                                                      "DECLARE",
                                                      "DEFAULT",
                                                      "DELETE",
                                                      "DESC",
                                                      "DISTINCT",
                                                      "DISTINCTROW",
                                                      "DIV",
                                                      "ELSE",
                                                      "ELSEIF",
                                                      "ESCAPE",
                                                      "EXCEPT",
                                                      "EXISTS",
                                                      "FALSE",
                                                      "FETCH",
                                                      "FOR",
                                                      "FORCE",
                                                      "FROM",
                                                      "GROUP",
                                                      "HAVING",
                                                      "HIGH_PRIORITY",
                                                      "IF",
                                                      "IGNORE",
                                                      "IN",
                                                      "INDEX",
                                                      "INNER",
                                                      "INSERT",
                                                      "INTERSECT",
                                                      "INTERVAL",
                                                      "INTO",
                                                      "IS",
                                                      "ITERATE",
                                                      "JOIN",
                                                      "KEY",
                                                      "LATERAL",
                                                      "LEADING",
                                                      "LEAVE",
                                                      "LEFT",
                                                      "LIKE",
                                                      "LIMIT",
                                                      "LOCALTIME",
                                                      "LOCALTIMESTAMP",
                                                      "LOCK",
                                                      "LOOP",
                                                      "MATCH",
                                                      "MOD",
                                                      "NATURAL",
                                                      "NOT",
                                                      "NULL",
                                                      "OFFSET",
                                                      "ON",
                                                      "OR",
                                                      "ORDER",
                                                      "OUTER",
                                                      "OVER",
                                                      "PARTITION",
                                                      "PROCEDURE",
                                                      "RANGE",
                                                      "RECURSIVE",
                                                      "REGEXP",
                                                      "REPEAT",
                                                      "REPLACE",
                                                      "RETURN",
                                                      "RETURNING",
                                                      "RIGHT",
                                                      "RLIKE",
                                                      "ROWS",
                                                      "SELECT",
                                                      "SEPARATOR",
                                                      "SET",
                                                      "SQL_CALC_FOUND_ROWS",
                                                      "STRAIGHT_JOIN",
                                                      "TABLE",
                                                      "THEN",
                                                      "TRAILING",
                                                      "TRUE",
                                                      "UNION",
                                                      "UNTIL",
                                                      "UPDATE",
                                                      "USE",
                                                      "USING",
                                                      "UTC_DATE",
                                                      "UTC_TIME",
                                                      "UTC_TIMESTAMP",
                                                      "VALUES",
                                                      "WHEN",
                                                      "WHERE",
                                                      "WHILE",
                                                      "WINDOW",
                                                      "WITH",
                                                      "XOR"};
// These words are numbered after the reserved ones, so the lexer knows them but leaves a token's
// `reserved` false. Moving a word between the two lists therefore changes whether it can stand as
// a bare name. A word may stand in one list only, and once: two equal words have the same key, so
// no multiplier in lexer_read.h could give each a slot of its own and the build would fail. That
// build step also rejects a word with a character other than A-Z and _, so digits and lower case
// cannot be used here.
inline constexpr std::string_view kOtherKeywords[] = {"ANALYZE",
                                                      "ANY",
                                                      "BEGIN",
                                                      "CLOSE",
                                                      "COLUMNS",
                                                      "COMMENT",
                                                      "CONDITION",
                                                      "CONNECTION",
                                                      "CONTAINS",
                                                      "CONTINUE",
                                                      "CREATE",
                                                      "CURRENT",
                                                      "DATA",
                                                      "DATE",
                                                      "DEFINER",
                                                      "DETERMINISTIC",
                                                      "DO",
                                                      "DUAL",
                                                      "DUPLICATE",
                                                      "END",
                                                      "EXIT",
                                                      "EXTENDED",
                                                      "FIELDS",
                                                      "FOLLOWING",
                                                      "FORMAT",
                                                      "FOUND",
                                                      "FULL",
                                                      "GLOBAL",
                                                      "HANDLER",
                                                      "INDEXES",
                                                      "INOUT",
                                                      "INVOKER",
                                                      "KEYS",
                                                      "LANGUAGE",
                                                      "LOCAL",
                                                      "LOCKED",
                                                      "MODE",
                                                      "MODIFIES",
                                                      "NO",
                                                      "NOWAIT",
                                                      "OPEN",
                                                      "OUT",
                                                      "PARTITIONS",
                                                      "PRECEDING",
                                                      "PREPARE",
                                                      "READS",
                                                      "ROLLUP",
                                                      "ROW",
                                                      "SECURITY",
                                                      "SESSION",
                                                      "SHARE",
                                                      "SHOW",
                                                      "SKIP",
                                                      "SOME",
                                                      "SOUNDS",
                                                      "SQL",
                                                      "SQLSTATE",
                                                      "SQL_BIG_RESULT",
                                                      "SQL_BUFFER_RESULT",
                                                      "SQL_CACHE",
                                                      "SQL_NO_CACHE",
                                                      "SQL_SMALL_RESULT",
                                                      "STATUS",
                                                      "TABLES",
                                                      "TIME",
                                                      "TIMESTAMP",
                                                      "UNBOUNDED",
                                                      "UNDO",
                                                      "UNKNOWN",
                                                      "VALUE",
                                                      "WORK"};

// The border between the two kinds of keyword: a number below it is a reserved word. The lexer
// sets Token::reserved with this one comparison, and IsReserved answers with the same one. With
// 107 reserved words, XOR is 106 and passes, while ANALYZE, the first of the other list, is 107
// and does not. kNotKeyword is above the border as well, so a plain name comes out as not reserved
// without a test of its own.
inline constexpr size_t kReservedCount = std::size(kReservedWords);
// Both lists joined while compiling, where a word's position is its number: ALL is 0, SELECT is
// 83, ANALYZE is 107 and WORK, the last, is 177. The numbers shift whenever a word is added before
// others, so code should name a keyword through Kw and not write its number down or store it
// outside the program.
inline constexpr auto kKeywords = [] {
  // The size is taken from the two lists, so the loops below fill the array exactly. An entry left
  // empty would make the shortest keyword zero characters long, and WordAt in lexer_read.h asserts
  // that it is longer than one.
  std::array<std::string_view, std::size(kReservedWords) + std::size(kOtherKeywords)> out{};
  // One counter serves both loops, so the second goes on where the first stopped.
  size_t k = 0;
  // The reserved words have to go in first: kReservedCount tells them from the rest by position
  // alone.
  for (std::string_view w : kReservedWords) out[k++] = w;
  // Here k starts at 107, the number of reserved words, which becomes the number of ANALYZE.
  for (std::string_view w : kOtherKeywords) out[k++] = w;
  return out;
}();
// A word's number when it is none of the keywords (or not a word at all).
inline constexpr unsigned char kNotKeyword = 0xFF;
// Numbers are kept in one byte, and 0xFF is taken by kNotKeyword, so the lists may hold 254 words
// together at most; they hold 178 now. Without this check a longer list would still compile up to
// here, and the casts to unsigned char would wrap: word 256 would get the number 0 and be taken
// for ALL. The keyword index also relies on entry 0xFF of its key and size tables staying zero,
// which a keyword with that number would overwrite.
static_assert(kKeywords.size() < kNotKeyword);

// Finds the number by walking the whole table, which costs nothing at run time because consteval
// makes each call happen while compiling. The comparison is exact, so "SELECT" gives 83 but
// "select" does not compile. Words read from a text take another way, the hash lookup in
// lexer_read.h, which folds case and yields the same numbers.
consteval unsigned char KeywordId(std::string_view upper) {
  for (size_t k = 0; k < kKeywords.size(); ++k) {
    // The cast loses nothing, since the assertion above keeps each position below 0xFF.
    if (kKeywords[k] == upper) return static_cast<unsigned char>(k);
  }
  // Reaching a throw during constant evaluation is a compile error, so this is never thrown in a
  // running program. It is what turns a misspelt keyword into a failed build instead of a test
  // that silently never matches.
  throw "not a keyword the lexer tells apart";
}

// A keyword written in upper case, as the number the lexer gives it: a word
// that is not in the lists above does not compile.
struct Kw {
  // Not explicit on purpose, so that a function taking a Kw can be called with a plain literal
  // such as "FROM". Being consteval, it accepts only text known while compiling; a string built at
  // run time cannot become a Kw.
  consteval Kw(const char* upper) : id(KeywordId(upper)) {}  // NOLINT: written as a plain string
  // In the same numbering as Token::keyword, so the two can be compared directly, whatever case
  // the word was written in. The constructor only gives numbers of real keywords, never
  // kNotKeyword, so a token that is no keyword is equal to no Kw made by it.
  unsigned char id;
  // The upper-case spelling, for example "SELECT" for 83. The index is not checked here: it is in
  // range because the constructor took it from the same table. The view points at a string
  // literal, so it stays valid after the Kw is gone.
  constexpr std::string_view Text() const { return kKeywords[id]; }
};

}  // namespace kuv::sqlguard::mysql
