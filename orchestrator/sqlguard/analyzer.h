// The contract between the guard and a dialect's analyzer, and the registry
// through which the guard finds the analyzer of a database's dialect. The
// guard never parses SQL: statements, routine bodies and view definitions
// go to the analyzer, which calls back into the guard for every decision.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kuv::sqlguard {

class Guard;

// Dialect keys, the same words the data-source drivers use.
inline constexpr std::string_view kMySQL = "mysql";
inline constexpr std::string_view kPostgres = "postgres";
inline constexpr std::string_view kSQLServer = "sqlserver";
inline constexpr std::string_view kOracle = "oracle";
inline constexpr std::string_view kSQLite = "sqlite";

// The answer to an allowed statement.
struct Decision {
  // The text to run: the input (less what the analyzer strips) when nothing
  // had to change, else the rewritten statement.
  std::string SQL;
  // SQL differs from the input.
  bool Rewritten = false;
  // The statement names an object the catalog did not know: read the
  // catalog again, build a fresh guard and check once more.
  bool SawUnknownTable = false;
  // The answer lists tables by name in its first column; rows naming a table
  // that Guard::Shows rejects must be dropped before the agent sees them.
  bool ListsTables = false;
  // The statement names a table or view that has hidden fields. An error
  // from the database may then carry a hidden value (a failed conversion, a
  // duplicate key): answer such an error with a plain sentence, never with
  // the engine's text.
  bool TouchesHidden = false;
};

// The outcome of Check: allowed (Refusal empty, Decision filled) or refused
// (Refusal is the sentence for the agent, Decision empty). An internal
// failure is the error of the Result instead.
struct Verdict {
  sqlguard::Decision Decision;
  std::string Refusal;
};

// A yes, or a no with the sentence (or sentence fragment) that says why.
struct Permission {
  bool Allowed = true;
  std::string Reason;
};

// A table or view that a text reads, unquoted, as written.
struct Reference {
  std::string Schema;
  std::string Name;
};

// One origin of a view column's values: a base column (Table and Column), a
// routine (Routine), an unresolved qualified name (Routine holds the dotted
// name) or an unresolved bare name (Routine holds it and Loose is set).
struct Source {
  std::string Table;
  std::string Column;
  std::string Routine;
  bool Loose = false;
};

// What a routine body or a view definition reads and calls.
struct Definition {
  std::vector<Reference> Reads;
  // For a view: per output column, in order, where its values come from.
  std::vector<std::vector<Source>> Columns;
  // Routine names called; a qualified name keeps its dots.
  std::vector<std::string> Calls;
};

// The column lists a view's definition is read against.
class Tables {
 public:
  virtual ~Tables() = default;
  // The table's column names; null when the table is unknown or has none.
  virtual const std::vector<std::string>* Columns(std::string_view table) const = 0;
};

// Everything that depends on one dialect's grammar. Analyzers keep no state
// between calls and may be called from any number of threads at once.
class Analyzer {
 public:
  virtual ~Analyzer() = default;
  // Whether an existing routine's body, run unchanged, keeps the policy;
  // when not, Reason is a fragment without subject or final full stop that
  // the routine rules complete ("You cannot run "x": it " + Reason + ".").
  virtual Permission BodyKeepsPolicy(const Guard& guard, std::string_view body) const = 0;
  // Decides one statement. A text that does not parse is a refusal, never
  // an error.
  virtual base::Result<Verdict> Check(const Guard& guard, std::string_view statement) const = 0;
  // The number of statements by the dialect's grammar (a routine body's
  // inner semicolons do not count); none when the text does not parse.
  virtual std::optional<size_t> CountStatements(std::string_view text) const = 0;
  // What a stored routine's body reads and calls; none when unreadable.
  virtual std::optional<Definition> ReadDefinition(std::string_view body) const = 0;
  // What a view reads and calls, with its column lineage; none when the
  // definition cannot be read, outlined or traced.
  virtual std::optional<Definition> ReadView(std::string_view definition, const Tables& tables) const = 0;
};

// Stores the analyzer under the key, replacing an earlier one.
void Register(std::string key, std::shared_ptr<const Analyzer> analyzer);
// Keys are compared exactly: "MySQL" is not "mysql".
bool Supports(std::string_view key);
// The registered analyzer, or null.
std::shared_ptr<const Analyzer> AnalyzerFor(std::string_view key);
// The analyzer's count of statements; none when no analyzer is registered
// under the key or the text does not parse.
std::optional<size_t> CountStatements(std::string_view key, std::string_view text);

}  // namespace kuv::sqlguard
