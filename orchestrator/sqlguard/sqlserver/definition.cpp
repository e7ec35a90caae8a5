/*
 * Parses a routine's or view's text and lists the tables it reads and the routines it calls, or
 * gives nothing when part of that cannot be accounted for. ReadDefinition builds the tree and
 * hands it to a DefinitionReader, which walks it several times because the order of the result and
 * the meaning of a name depend on earlier walks. One flag shared by the walks turns the whole
 * result into none. Parts, which splits a dotted name, also serves the code that judges
 * statements.
 */
#include "sqlguard/sqlserver/definition.h"

#include <set>

#include "base/text.h"

namespace kuv::sqlguard::sqlserver {
namespace {

// Serves one Read, which moves the collected lists out. The tree is borrowed and must outlive the
// reader.
class DefinitionReader {
 public:
  explicit DefinitionReader(const Tree& tree) : tree_(tree) {}

  std::optional<Definition> Read() {
    const Node* root = tree_.Root();
    // EXEC names first, so that a body's procedure calls come before its
    // function calls whatever their order in the text.
    Walk(root, [&](const Node* n) {
      if (n->rule == Rule::kExecuteStatement) Executes(*n);
      if (n->rule == Rule::kExecuteVarString || n->rule == Rule::kExecuteBodyBatch) unreadable_ = true;
    });
    if (unreadable_) return std::nullopt;
    Walk(root, [&](const Node* n) {
      if (n->rule != Rule::kScalarFunctionName) return;
      if (const Node* name = n->Kid(Rule::kFuncProcNameServerDatabaseSchema)) Called(*name);
    });
    // Every common table expression's name, whatever statement it belongs to.
    Walk(root, [&](const Node* n) {
      if (n->rule != Rule::kCommonTableExpression || n->kids.empty()) return;
      ctes_.insert(base::AsciiLower(Ident(tree_.NodeText(*n->kids.front()))));
    });
    Walk(root, [&](const Node* n) {
      if (n->rule != Rule::kTableSourceItem) return;
      if (const Node* name = n->Kid(Rule::kFullTableName)) Reads(*name);
    });
    // Checked again because function calls and table names can also set the flag.
    if (unreadable_) return std::nullopt;
    return Definition{.Reads = std::move(reads_), .Calls = std::move(calls_)};
  }

 private:
  void Executes(const Node& exec) {
    const Node* body = exec.Kid(Rule::kExecuteBody);
    const Node* name = body == nullptr ? nullptr : body->Kid(Rule::kFuncProcNameServerDatabaseSchema);
    if (exec.flag || name == nullptr) {
      unreadable_ = true;
      return;
    }
    Called(*name);
  }

  // Repeated calls are kept. A name of three or more parts makes the text unreadable, even if it
  // names the routine's own database.
  void Called(const Node& name) {
    std::vector<std::string> parts = Parts(tree_, name);
    if (parts.size() == 1) {
      calls_.push_back(parts[0]);
    } else if (parts.size() == 2) {
      calls_.push_back(parts[0] + "." + parts[1]);
    } else {
      unreadable_ = true;
    }
  }

  void Reads(const Node& name) {
    std::vector<std::string> parts = Parts(tree_, name);
    if (parts.empty() || parts.back().empty()) {
      unreadable_ = true;
      return;
    }
    // Only a bare name can mean a common table expression; dbo.recent is a real table even where
    // recent is defined.
    if (parts.size() == 1 && ctes_.contains(base::AsciiLower(parts[0]))) return;
    std::string key;
    // The key holds the whole name in lower case, so orders and ORDERS count once, while
    // dbo.orders and orders are two keys and give the name twice.
    for (const std::string& p : parts) key += (key.empty() ? "" : ".") + base::AsciiLower(p);
    if (!seen_.insert(key).second) return;
    if (parts.size() > 2) {
      unreadable_ = true;
      return;
    }
    reads_.push_back(Reference{.Name = parts.back()});
  }

  const Tree& tree_;
  std::vector<Reference> reads_;
  std::set<std::string> seen_;
  std::set<std::string> ctes_;
  std::vector<std::string> calls_;
  bool unreadable_ = false;
};

}  // namespace

std::vector<std::string> Parts(const Tree& tree, const Node& name) {
  std::vector<std::string> out;
  out.reserve(4);    // a name has four parts at most
  bool open = true;  // a part may follow
  for (size_t i = name.first; i <= name.last && i < tree.Tokens().size(); ++i) {
    TokenKind k = tree.Tokens()[i].Kind;
    if (k == TokenKind::kSpace || k == TokenKind::kComment) continue;
    std::string_view text = tree.TokenText(i);
    if (k == TokenKind::kPunct && text == ".") {
      // A dot with no part before it stands for an empty one. For db..t, the first dot follows db
      // and just opens a part, the second finds it still open and adds the empty string, and t
      // completes the three.
      if (open) out.emplace_back();
      open = true;
      continue;
    }
    out.push_back(Ident(text));
    open = false;
  }
  return out;
}

std::optional<Definition> ReadDefinition(std::string_view text) {
  if (base::TrimSpace(text).empty()) return std::nullopt;
  Tree tree{std::string(text)};
  if (!Parse(tree)) return std::nullopt;
  return DefinitionReader(tree).Read();
}

}  // namespace kuv::sqlguard::sqlserver
