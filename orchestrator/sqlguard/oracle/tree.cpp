/*
 * Makes and searches the nodes of a parse tree and reads their text back through inclusive token
 * ranges into the statement.
 */
#include "sqlguard/oracle/tree.h"

namespace kuv::sqlguard::oracle {

std::string_view Tree::TokenText(size_t i) const {
  const Token& t = tokens_[i];
  return std::string_view(text_).substr(t.Begin, t.End - t.Begin);
}

std::string Tree::NodeText(const Node& n) const {
  std::string out;
  for (size_t i = n.first; i <= n.last && i < tokens_.size(); ++i) {
    // Leaving out spaces and comments lets two spellings of one name compare equal.
    if (tokens_[i].Kind == TokenKind::kSpace || tokens_[i].Kind == TokenKind::kComment) continue;
    out += TokenText(i);
  }
  return out;
}

Node* Tree::Make(Rule r, size_t first) {
  nodes_.push_back(Node{.rule = r, .first = first, .last = first});
  // Callers keep this address, so nodes_ must not move its elements as it grows.
  return &nodes_.back();
}

Node* Node::Kid(Rule r) const {
  for (Node* k : kids) {
    if (k->rule == r) return k;
  }
  return nullptr;
}

std::vector<Node*> Node::Kids(Rule r) const {
  std::vector<Node*> out;
  for (Node* k : kids) {
    if (k->rule == r) out.push_back(k);
  }
  return out;
}

}  // namespace kuv::sqlguard::oracle
