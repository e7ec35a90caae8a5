// The walk over one statement: scopes, their FROM sources and the names met.
#include "base/text.h"
#include "sqlguard/mysql/analysis.h"
#include "sqlguard/names.h"

namespace kuv::sqlguard::mysql {
namespace {

constexpr std::string_view kPlainerWay =
    "Which tables that statement reads could not be established. Write the query a plainer way.";

class ColumnCollector : public Visitor {
 public:
  explicit ColumnCollector(std::set<const Node*>& out) : out_(out) {}
  bool Enter(Node& n) override {
    if (n.kind == Kind::kColumn) out_.insert(&n);
    return false;
  }

 private:
  std::set<const Node*>& out_;
};

}  // namespace

void Analysis::MarkWritten(Node* n) {
  if (n == nullptr) return;
  ColumnCollector c(written_);
  Walk(*n, c);
}

void Analysis::Visit(Node& n) {
  // A statement of a procedure body analyzed on its own is only left.
  if (!analyzed_.empty() && analyzed_.contains(&n)) {
    if ((KindBit(n.kind) & kClosing) != 0) Close(n);
    return;
  }
  switch (n.kind) {
    case Kind::kLiteral:
    case Kind::kKeyword: return;
    case Kind::kColumn: return Column(static_cast<ColumnRef&>(n));
    case Kind::kTableName: tables_.push_back(arena_, TableRef{static_cast<TableName*>(&n), Top()}); return;
    case Kind::kField: {
      auto& f = static_cast<Field&>(n);
      if (f.star) saw_star_ = true;
      fields_.push_back(arena_, FieldUse{&f, Top()});
      f.Children(EachChildOf{*this});
      // What Close does for a field: no scope is opened for one.
      if (!fields_.empty() && fields_.back().field == &f) fields_.pop_back();
      return;
    }
    case Kind::kJoin: {
      auto& j = static_cast<Join&>(n);
      joins_.push_back(arena_, JoinUse{&j, Top()});
      return j.Children(EachChildOf{*this});
    }
    case Kind::kTableSource: return static_cast<TableSource&>(n).Children(EachChildOf{*this});
    case Kind::kBinary: return static_cast<Binary&>(n).Children(EachChildOf{*this});
    case Kind::kOrderItem: return static_cast<OrderItem&>(n).Children(EachChildOf{*this});
    default: return VisitOther(n);
  }
}

// Every other kind, by Record and Close around the walk of its children.
void Analysis::VisitOther(Node& n) {
  if ((KindBit(n.kind) & kRecorded) != 0) Record(n);
  EachChild(n, [this](NodePtr& child) { VisitSlot(child); });
  if ((KindBit(n.kind) & kClosing) != 0) Close(n);
}

void Analysis::Column(ColumnRef& c) {
  // A bare name that no table could hide leaves Decide nothing to judge.
  // Most are told by SurelyPlain in place; the full test is a call apart, so
  // that the walk carries none of its weight.
  if (c.schema.empty() && guard_.SurelyPlain(c.name)) return;
  MaybeRecordColumn(c);
}

void Analysis::MaybeRecordColumn(ColumnRef& c) {
  if (c.schema.empty() && !guard_.CouldHide(c.name)) return;
  RecordColumn(c);
}

void Analysis::RecordColumn(ColumnRef& c) {
  Scope* top = Top();
  Field* field = !fields_.empty() && fields_.back().scope == top ? fields_.back().field : nullptr;
  bool written = !written_.empty() && written_.contains(&c);
  columns_.push_back(arena_, ColumnUse{&c, top, field, written, c.schema.empty() || guard_.CouldHide(c.name)});
}

void Analysis::Record(Node& n) {
  switch (n.kind) {
    case Kind::kVariable: Refuse("You are not permitted to set or read a variable."); break;
    case Kind::kAssignment: {
      auto& a = static_cast<Assignment&>(n);
      assigns_.push_back(arena_, &a);
      MarkWritten(a.column.get());
      MarkWritten(a.value.get());
      break;
    }
    case Kind::kDelete: {
      auto& d = static_cast<Delete&>(n);
      Push(&n, As<With>(d.with), d.tables.get());
      break;
    }
    case Kind::kUpdate: {
      auto& u = static_cast<Update&>(n);
      Push(&n, As<With>(u.with), u.tables.get());
      break;
    }
    case Kind::kSetOp: Push(&n, As<With>(static_cast<SetOp&>(n).with), nullptr); break;
    case Kind::kSelect: {
      auto& s = static_cast<Select&>(n);
      if (s.into) Refuse("You are not permitted to write rows to a file on the server.");
      if (s.form != SelectForm::kNormal) {
        Refuse("You are not permitted to run the short TABLE form. Write it as SELECT * FROM the table.");
      }
      Push(&n, As<With>(s.with), s.from.get());
      break;
    }
    case Kind::kInsert: {
      auto& ins = static_cast<Insert&>(n);
      inserts_.push_back(arena_, &ins);
      for (NodePtr& c : ins.columns) MarkWritten(c.get());
      Push(&n, nullptr, nullptr);
      if (auto* t = As<TableName>(ins.table)) AddTable(*Top(), *t, "");
      break;
    }
    case Kind::kFunc: {
      auto& f = static_cast<Func&>(n);
      if (base::EqualFoldAscii(f.name, "load_file")) Refuse("You are not permitted to read files on the server.");
      RoutineCall(f.schema, f.name);
      break;
    }
    default: break;
  }
}

void Analysis::Close(Node& n) {
  if (!fields_.empty() && fields_.back().field == &n) fields_.pop_back();
  if (Top() != nullptr && Top()->node == &n) stack_.pop_back();
}

void Analysis::Push(Node* node, With* with, Node* from) {
  Scope* scope = arena_.New<Scope>();
  scope->parent = Top();
  scope->node = node;
  scope->sel = As<Select>(node);
  if (with != nullptr) Declare(*scope, *with);
  for (const CteBody& body : cte_bodies_) {
    if (body.query != node) continue;
    scope->ctes.Insert(arena_, body.visible);
    scope->owned_by = body.owner;
    break;
  }
  if (from != nullptr) Sources(*scope, from);
  stack_.push_back(arena_, scope);
  scopes_.push_back(arena_, scope);
}

Scope* Analysis::ScopeOf(const Node* node) const {
  for (size_t i = scopes_.size(); i-- > 0;) {
    if (scopes_[i]->node == node) return scopes_[i];
  }
  return nullptr;
}

void Analysis::Declare(Scope& s, With& w) {
  declares_ctes_ = true;
  for (Cte& c : w.ctes) {
    CteBody body{.query = c.query.get(), .owner = &s};
    body.visible.Insert(arena_, s.ctes);
    if (w.recursive) body.visible.Insert(arena_, c.name);
    // A query appears once in a tree: a later CTE body cannot be this one.
    if (c.query) cte_bodies_.push_back(arena_, std::move(body));
    s.ctes.Insert(arena_, c.name);
  }
}

void Analysis::Sources(Scope& s, Node* n) {
  if (auto* j = As<Join>(n)) {
    Sources(s, j->left.get());
    if (j->right) Sources(s, j->right.get());
    return;
  }
  if (auto* ts = As<TableSource>(n)) return AddSource(s, *ts);
  Refuse(std::string(kPlainerWay));
}

void Analysis::AddSource(Scope& s, TableSource& ts) {
  Node* content = ts.source.get();
  if (auto* t = As<TableName>(content)) return AddTable(s, *t, ts.alias);
  if (content != nullptr && content->kind == Kind::kJoin) return Sources(s, content);
  if (content == nullptr || (content->kind != Kind::kSelect && content->kind != Kind::kSetOp)) {
    return Refuse(std::string(kPlainerWay));
  }
  s.order.push_back(arena_, FromItem{.alias = ts.alias, .derived = true, .derived_query = content});
}

void Analysis::AddTable(Scope& s, TableName& t, std::string_view alias) {
  FromItem src;
  src.name = &t;
  src.alias = alias.empty() ? t.name : alias;
  if (!t.schema.empty() && EqualFold(t.schema, "information_schema")) {
    src.catalog = t.name;
    reads_catalog_ = true;
  } else if (KnowsCte(&s, t)) {
    src.derived = true;
  } else if (const Guard::TableFacts* facts = guard().KnownTable(t.name)) {
    src.table = facts->table->Name;
    src.facts = facts;
  } else if (const Table* known = catalog().Lookup(t.name)) {
    src.table = known->Name;
  } else {
    src.table = t.name;
  }
  s.order.push_back(arena_, src);
}

bool Analysis::NamesCte(const Scope* scope, std::string_view name) const {
  for (const Scope* s = scope; s != nullptr; s = s->owned_by != nullptr ? s->owned_by->parent : s->parent) {
    if (s->ctes.Contains(name)) return true;
  }
  return false;
}

}  // namespace kuv::sqlguard::mysql
