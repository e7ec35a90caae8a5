#include "sqlguard/mysql/ast.h"

namespace kuv::sqlguard::mysql {

void Walk(NodePtr& slot, Visitor& v) {
  if (!slot) return;
  Node& n = *slot;
  if (!v.Enter(n)) {
    auto each = [&v](NodePtr& child) { Walk(child, v); };
    n.Children(ChildFn(each));
  }
  v.Leave(n);
}

}  // namespace kuv::sqlguard::mysql
