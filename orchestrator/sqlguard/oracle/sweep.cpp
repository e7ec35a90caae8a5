// The sweep: after the walk, anything that names a table, a column or a
// routine, or stands for columns, and that the walk did not account for is
// refused, so that a construct the walk does not understand never carries a
// name past the policy.
#include "base/text.h"
#include "sqlguard/oracle/analysis.h"

namespace kuv::sqlguard::oracle {

void Analysis::Sweep(const Node& stmt) {
  Walk(&stmt, [&](const Node* n) {
    if (!reason.empty()) return;
    switch (n->rule) {
      case Rule::kTableviewName:
        if (n->Kid(Rule::kXmltable) != nullptr) return Refuse(std::string(kXQuery));
        if (!seen_.contains(n)) {
          Refuse("What " + base::Quote(Text(n)) + " is in this statement could not be established.");
        }
        return;
      case Rule::kGeneralElement:
      case Rule::kColumnName:
      case Rule::kTableWild:
      case Rule::kRoutineName:
        if (!seen_.contains(n)) {
          Refuse("What " + base::Quote(Text(n)) + " refers to in this statement could not be established.");
        }
        return;
      case Rule::kXmltable: return Refuse(std::string(kXQuery));
      case Rule::kOtherFunction:
        if (IsXQueryCall(tree(), n)) Refuse(std::string(kXQuery));
        return;
      case Rule::kExpression:
        if (IsStarExpression(tree(), n) && !seen_.contains(n)) {
          Refuse("What * stands for here could not be established. Name the columns you want.");
        }
        return;
      default: return;
    }
  });
}

}  // namespace kuv::sqlguard::oracle
