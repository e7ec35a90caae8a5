// What an Oracle routine's source or a view's query reads and calls.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sqlguard/analyzer.h"
#include "sqlguard/oracle/tree.h"

namespace kuv::sqlguard::oracle {

// One reading of one definition.
class DefinitionReader {
 public:
  DefinitionReader(const Tree& tree, std::optional<std::set<std::string>> local_names, std::set<std::string> bound)
      : tree_(tree), local_(std::move(local_names)), bound_(std::move(bound)) {}

  void Read(const Node* n);

  std::vector<Reference> reads;
  std::vector<std::string> calls;
  // The definition holds something whose reads cannot be known.
  bool cannot_read = false;

 private:
  void Visit(const Node* n, const Node* parent, const std::set<std::string>& queries);
  void Table(const Node* tv, const std::set<std::string>& queries);
  void Element(const std::vector<std::string>& parts, int call, bool link);
  void Call(const std::vector<std::string>& parts);
  bool IsLocal(const std::string& name) const { return local_ && local_->contains(name); }

  const Tree& tree_;
  std::optional<std::set<std::string>> local_;
  std::set<std::string> bound_;
  std::set<std::string> seen_calls_;
  std::set<std::string> seen_reads_;
};

// The names a dotted reference may start with because the definition binds
// them: table aliases, the last part of every table name, WITH names.
std::set<std::string> BoundNames(const Tree& tree, const Node* n);

}  // namespace kuv::sqlguard::oracle
