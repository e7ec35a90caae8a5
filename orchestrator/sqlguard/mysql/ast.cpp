#include "sqlguard/mysql/ast.h"

namespace kuv::sqlguard::mysql {

void Walk(Node& n, Visitor& v) {
  if (!v.Enter(n)) {
    auto each = [&v](NodePtr& child) { Walk(child, v); };
    n.Children(ChildFn(each));
  }
  v.Leave(n);
}

}  // namespace kuv::sqlguard::mysql
