// What a T-SQL text holds, read with our own T-SQL reader: how many
// statements, and of what kind the first one is. T-SQL needs no ";" between
// statements, so SELECT 1 DELETE FROM t is two statements, and a WITH may
// head a write.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kuv::sqlguard::sqlserver {

enum class Kind {
  kRead,   // one SELECT (WITH and set operations included) without INTO
  kWrite,  // INSERT, UPDATE, DELETE or MERGE, with or without a WITH; SELECT ... INTO
  kCall,   // EXEC of a procedure, or a procedure named at the head of a batch
  kOther,  // anything else: definitions, DECLARE, SET, blocks, transactions...
};

struct Reading {
  // The whole text reads without a single syntax error.
  bool Readable = false;
  // Statements as the grammar counts them: a BEGIN...END block and a CREATE
  // PROCEDURE with its body count one each; GO lines and semicolons none.
  size_t Statements = 0;
  // Procedures named without EXEC at the head of a batch, which the server
  // runs as calls.
  size_t NamedCalls = 0;
  // The kind of the first statement, and its verb, upper-cased: the word that
  // says what it does (DELETE for WITH ... DELETE, SELECT INTO for a SELECT
  // that makes a table).
  sqlserver::Kind Kind = Kind::kOther;
  std::string Verb;
};

Reading Read(std::string_view text);

// The number of statements; none when the text cannot be read.
std::optional<size_t> CountStatements(std::string_view text);

// The first word of the text, outside comments, is EXEC or EXECUTE.
bool StartsWithExec(std::string_view text);

}  // namespace kuv::sqlguard::sqlserver
