// Reading what stored code and views read and call, without running
// anything: the definition reader collects table references and function
// calls, the routine walker goes through the compound statements of a
// procedure body and collects its SQL statements.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sqlguard/analyzer.h"
#include "sqlguard/mysql/ast.h"

namespace kuv::sqlguard::mysql {

class DefinitionReader final : public Visitor {
 public:
  bool Enter(Node& n) override;
  void Leave(Node& n) override;

  std::vector<Reference> reads;
  std::vector<std::string> calls;
  bool unreadable = false;

 private:
  struct Frame {
    Node* node;
    std::set<std::string> ctes;
  };
  void Push(Node* node, Node* with);
  void Read(const TableName& t);

  std::vector<Frame> frames_;
  std::set<std::string> seen_;
};

// One SQL statement of a routine body, with the lower-cased names of the
// parameters and local variables in reach of it: inside a routine such a
// name means the variable, not a column.
struct BodyStatement {
  NodePtr* slot;
  std::set<std::string> variables;
};

class RoutineWalker {
 public:
  explicit RoutineWalker(DefinitionReader& reader) : reader_(reader) {}
  void Walk(NodePtr& slot);
  // The body of a procedure, its parameters in reach.
  void Procedure(CreateProcedure& c);

  bool unreadable = false;
  // The body's SQL statements, in the order they stand.
  std::vector<BodyStatement> statements;

 private:
  void All(NodeList& list);
  void Expr(NodePtr& slot);

  // Parameters and local variables in reach at the current statement.
  std::set<std::string> variables_;

  DefinitionReader& reader_;
};

// The statements of a routine body, with the tree that holds them.
struct BodyStatements {
  Tree tree;
  std::vector<BodyStatement> statements;
};
std::optional<BodyStatements> ReadBodyStatements(std::string_view body);

// What a routine body reads and calls.
std::optional<Definition> ReadRoutineDefinition(std::string_view body);
// What a view reads and calls, with its column lineage.
std::optional<Definition> ReadViewDefinition(std::string_view definition, const Tables& tables);

// The text after a leading word followed by a blank, tab, line feed or "(",
// trimmed; none when the text does not begin so.
std::optional<std::string_view> CutWord(std::string_view text, std::string_view word);

}  // namespace kuv::sqlguard::mysql
