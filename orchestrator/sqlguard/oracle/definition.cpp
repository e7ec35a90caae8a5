/*
 * Lists the tables a stored Oracle definition reads and the routines it may call, without asking a
 * catalog. ReadDefinitionText parses the text, accepts exactly one unit, and gives a
 * DefinitionReader the names that unit declares and binds. Read walks the tree through Visit,
 * which sends tables to Table and names to Element and Call; these fill reads and calls, each name
 * once, in order of first appearance. A construct that cannot be resolved sets cannot_read, which
 * stops the walk and discards both lists.
 */
#include "sqlguard/oracle/definition.h"

#include "sqlguard/oracle/analysis.h"

namespace kuv::sqlguard::oracle {
namespace {

bool DefinitionSequence(std::string_view part) { return part == "NEXTVAL" || part == "CURRVAL"; }

// DUAL and SYS.DUAL are left out of the reads; HR.DUAL is an ordinary table and is listed.
bool Dual(const std::vector<std::string>& parts) {
  return (parts.size() == 1 && parts[0] == "DUAL") || (parts.size() == 2 && parts[0] == "SYS" && parts[1] == "DUAL");
}

}  // namespace

std::set<std::string> BoundNames(const Tree& tree, const Node* n) {
  std::set<std::string> out;
  Walk(n, [&](const Node* k) {
    if (k->rule == Rule::kTableAlias && tree.Tokens()[k->last].Kind != TokenKind::kString) {
      out.insert(Stored(tree.TokenText(k->last)));
    } else if (k->rule == Rule::kTableviewName) {
      TableParts tp = TablePartsOf(tree, *k);
      // The last part of hr.emp is EMP, so a later emp.sal is known as a column and not taken for
      // a call.
      if (!tp.parts.empty()) out.insert(tp.parts.back());
    } else if (k->rule == Rule::kQueryName) {
      out.insert(NameOf(tree, k));
    }
  });
  return out;
}

void DefinitionReader::Read(const Node* n) {
  if (!Unreadable(tree_, n).empty()) {
    cannot_read = true;
    return;
  }
  // WITH names are gathered before the visit, so Table knows them wherever the clause stands. The
  // set covers the whole unit, not one query.
  std::set<std::string> queries;
  Walk(n, [&](const Node* k) {
    if (k->rule == Rule::kQueryName) queries.insert(NameOf(tree_, k));
  });
  Visit(n, nullptr, queries);
}

void DefinitionReader::Visit(const Node* n, const Node* parent, const std::set<std::string>& queries) {
  if (cannot_read) return;
  switch (n->rule) {
    case Rule::kXmltable:
    case Rule::kTableCollectionExpression:
    case Rule::kJsonTableClause: cannot_read = true; return;
    case Rule::kOtherFunction:
      if (IsXQueryCall(tree_, n)) {
        cannot_read = true;
        return;
      }
      break;
    case Rule::kTableviewName:
      // Only a table in the place of a read: a FROM item, the target of a
      // write, the source of a MERGE.
      if (parent != nullptr &&
          (parent->rule == Rule::kDmlTableExpressionClause || parent->rule == Rule::kSelectedTableview)) {
        Table(n, queries);
      }
      break;
    case Rule::kGeneralElement: {
      oracle::Element el = GeneralElementOf(tree_, *n);
      Element(el.parts, el.call, el.link);
      break;
    }
    case Rule::kRoutineName: {
      oracle::Element el = RoutineNameOf(tree_, *n);
      if (el.link) {
        cannot_read = true;
        return;
      }
      if (!el.parts.empty() && !IsLocal(el.parts.front())) Call(el.parts);
      break;
    }
    default: break;
  }
  for (const Node* k : n->kids) Visit(k, n, queries);
}

void DefinitionReader::Table(const Node* tv, const std::set<std::string>& queries) {
  TableParts tp = TablePartsOf(tree_, *tv);
  if (tp.link || tp.xmltable || tp.parts.empty() || tp.parts.size() > 2) {
    cannot_read = true;
    return;
  }
  if ((tp.parts.size() == 1 && queries.contains(tp.parts[0])) || Dual(tp.parts)) return;
  Reference r =
      tp.parts.size() == 1 ? Reference{.Name = tp.parts[0]} : Reference{.Schema = tp.parts[0], .Name = tp.parts[1]};
  // The key keeps the schema apart from the name, so HR.EMP and a bare EMP (".EMP") are two reads.
  if (seen_reads_.insert(r.Schema + "." + r.Name).second) reads.push_back(std::move(r));
}

void DefinitionReader::Element(const std::vector<std::string>& parts, int call, bool link) {
  if (link) {
    cannot_read = true;
    return;
  }
  if (parts.empty() || IsLocal(parts.front())) return;
  // call is the index of the called part: for pkg.f(1).x it is 1, and only PKG.F is listed.
  if (call >= 0) return Call({parts.begin(), parts.begin() + call + 1});
  if (parts.size() >= 2) {
    if (bound_.contains(parts[0])) return;
    // In hr.emp.sal the bound name comes second, after the schema.
    if (parts.size() >= 3 && bound_.contains(parts[1])) return;
    if (parts.size() == 2 && DefinitionSequence(parts[1])) return;
  }
  // A bare name may be a routine called without parentheses: listed, and
  // the catalog keeps only what it knows as a routine.
  Call(parts);
}

void DefinitionReader::Call(const std::vector<std::string>& parts) {
  if (parts.size() == 1 && IsXQueryFunction(parts[0])) {
    cannot_read = true;
    return;
  }
  std::vector<std::string> listed = parts;
  if (BuiltinListed(listed)) return;
  // The name comes from the parts as written, so SYS.OTHER_PKG.P keeps its schema.
  std::string name = Dotted(parts);
  if (seen_calls_.insert(name).second) calls.push_back(std::move(name));
}

std::optional<Definition> ReadDefinitionText(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos) return std::nullopt;
  Tree tree{std::string(body)};
  if (!Parse(tree)) return std::nullopt;
  bool sqlplus = false;
  std::vector<const Node*> units = Units(tree, sqlplus);
  // Two units would mix the reads of two definitions, so anything but one gives no answer.
  if (sqlplus || units.size() != 1) return std::nullopt;
  DefinitionReader reader(tree, DeclaredNames(tree, units.front()), BoundNames(tree, units.front()));
  reader.Read(units.front());
  if (reader.cannot_read) return std::nullopt;
  return Definition{.Reads = std::move(reader.reads), .Calls = std::move(reader.calls)};
}

}  // namespace kuv::sqlguard::oracle
