// A view's SELECT described as the dialect-free outline that the lineage
// tracer follows.
#include <fmt/format.h>

#include "base/text.h"
#include "sqlguard/lineage.h"
#include "sqlguard/mysql/analysis.h"
#include "sqlguard/mysql/definition.h"

namespace kuv::sqlguard::mysql {
namespace {

std::vector<std::string> Strings(const NameList& names) { return {names.begin(), names.end()}; }

// Once set, unreadable stays set for the whole outline, so a failure deep in a nested query voids
// everything around it. Methods may therefore go on after Fail, or leave a null query in place:
// the flag is tested before a finished query is handed out.
class Outline {
 public:
  bool unreadable = false;

  std::shared_ptr<sqlguard::Query> QueryOf(Node* n) {
    if (auto* sel = As<Select>(n)) {
      std::optional<sqlguard::Select> s = SelectOf(*sel);
      if (!s) return nullptr;
      auto q = std::make_shared<sqlguard::Query>();
      q->With = WithOf(sel->with.get());
      q->Branches.push_back(std::move(*s));
      // Tested again because WithOf, run after SelectOf, can fail too.
      return unreadable ? nullptr : q;
    }
    if (auto* set = As<SetOp>(n)) return SetList(*set);
    Fail();
    return nullptr;
  }

 private:
  void Fail() { unreadable = true; }

  std::shared_ptr<sqlguard::Query> SetList(SetOp& set) {
    if (set.branches.empty()) {
      Fail();
      return nullptr;
    }
    auto q = std::make_shared<sqlguard::Query>();
    q->With = WithOf(set.with.get());
    for (SetBranch& b : set.branches) {
      std::optional<sqlguard::Select> s;
      auto* sel = As<Select>(b.query);
      // The WITH list belongs to a Query and not to a Select, so a branch that has one, or is
      // itself a set operation, is wrapped as SELECT * FROM (branch).
      if (sel != nullptr && !sel->with) {
        s = SelectOf(*sel);
      } else if (std::shared_ptr<sqlguard::Query> inner = QueryOf(b.query.get())) {
        s = Bracketed(std::move(inner));
      }
      if (!s) {
        Fail();
        return nullptr;
      }
      // The first branch has nothing before it to take rows from. In a flat list `a UNION b EXCEPT
      // c` only c gets Removes.
      s->Removes = !q->Branches.empty() && b.op == "EXCEPT";
      q->Branches.push_back(std::move(*s));
    }
    return unreadable ? nullptr : q;
  }

  static sqlguard::Select Bracketed(std::shared_ptr<sqlguard::Query> q) {
    sqlguard::Select s;
    s.From.push_back(sqlguard::From{.Query = std::move(q)});
    s.Items.push_back(Item{.Star = true});
    return s;
  }

  std::vector<Named> WithOf(Node* n) {
    std::vector<Named> out;
    auto* w = As<With>(n);
    if (w == nullptr) return out;
    for (Cte& c : w->ctes) {
      if (!c.query) {
        Fail();
        return {};
      }
      out.push_back(Named{.Name = std::string(c.name),
                          .Columns = Strings(c.columns),
                          .Recursive = w->recursive,
                          .Query = QueryOf(c.query.get())});
    }
    return out;
  }

  // Only the FROM sources and the fields are outlined: a clause such as WHERE decides which rows
  // come out, not where a column's value is read. A field that cannot be read does not stop the
  // loop, but the test after it then returns nothing.
  std::optional<sqlguard::Select> SelectOf(Select& sel) {
    if (sel.form != SelectForm::kNormal || sel.into || sel.fields.empty()) {
      Fail();
      return std::nullopt;
    }
    sqlguard::Select out;
    if (sel.from) JoinOf(sel.from.get(), out, false);
    for (NodePtr& f : sel.fields) {
      auto* field = As<Field>(f);
      if (field == nullptr) {
        Fail();
        continue;
      }
      if (field->star) {
        Item item{.Star = true};
        // Outermost first: `app.t.*` gives {app, t}, `t.*` gives {t}, and a bare star leaves the
        // qualifier empty.
        if (!field->star_schema.empty()) item.Qualifier.emplace_back(field->star_schema);
        if (!field->star_table.empty()) item.Qualifier.emplace_back(field->star_table);
        out.Items.push_back(std::move(item));
        continue;
      }
      if (!field->expr) {
        Fail();
        continue;
      }
      // `a AS x` is named x and `t.b` is named b; an expression such as `a + 1` without an alias
      // stays unnamed.
      Item item;
      if (field->has_alias) {
        item.Name = field->alias;
      } else if (auto* c = As<ColumnRef>(field->expr)) {
        item.Name = c->name;
      }
      ItemVisitor v{*this, item};
      Walk(field->expr, v);
      out.Items.push_back(std::move(item));
    }
    if (unreadable) return std::nullopt;
    return out;
  }

  // Goes left before right, so From keeps the written order. merged marks what is joined on the
  // right of NATURAL or USING, where a shared column comes out once: in `a JOIN b USING (id) JOIN
  // c ON ...` only b is marked. It passes down into a bracketed join, so `a NATURAL JOIN (b JOIN
  // c)` marks both b and c.
  void JoinOf(Node* n, sqlguard::Select& sel, bool merged) {
    if (auto* j = As<Join>(n)) {
      if (!j->left) return Fail();
      JoinOf(j->left.get(), sel, merged);
      if (j->right) JoinOf(j->right.get(), sel, merged || j->natural || !j->usings.empty());
      return;
    }
    auto* ts = As<TableSource>(n);
    if (ts == nullptr) return Fail();
    Node* content = ts->source.get();
    if (content != nullptr && content->kind == Kind::kJoin) return JoinOf(content, sel, merged);
    if (auto* t = As<TableName>(content)) {
      sel.From.push_back(sqlguard::From{.Name = std::string(ts->alias.empty() ? t->name : ts->alias),
                                        .Schema = std::string(t->schema),
                                        .Table = std::string(t->name),
                                        .Merged = merged});
      return;
    }
    if (content != nullptr && (content->kind == Kind::kSelect || content->kind == Kind::kSetOp)) {
      sel.From.push_back(sqlguard::From{.Name = std::string(ts->alias),
                                        .Query = QueryOf(content),
                                        .Lateral = ts->lateral,
                                        .Columns = Strings(ts->columns),
                                        .Merged = merged});
      return;
    }
    Fail();
  }

  struct ItemVisitor : Visitor {
    Outline& o;
    Item& item;
    ItemVisitor(Outline& outline, Item& i) : o(outline), item(i) {}
    // True marks a node as dealt with, false lets the walk go into it. A function's arguments are
    // thus still gathered, while a nested query gets an outline of its own and its columns do not
    // mix with this item's.
    bool Enter(Node& n) override {
      if (auto* c = As<ColumnRef>(&n)) {
        Ref r{.Column = std::string(c->name)};
        if (!c->schema.empty()) r.Qualifier.emplace_back(c->schema);
        if (!c->table.empty()) r.Qualifier.emplace_back(c->table);
        if (c->name.empty()) o.Fail();
        item.Refs.push_back(std::move(r));
        return true;
      }
      if (auto* f = As<Func>(&n)) {
        item.Calls.push_back(f->schema.empty() ? std::string(f->name) : fmt::format("{}.{}", f->schema, f->name));
        return false;
      }
      if (n.kind == Kind::kSelect || n.kind == Kind::kSetOp) {
        if (std::shared_ptr<sqlguard::Query> q = o.QueryOf(&n)) item.Queries.push_back(std::move(q));
        return true;
      }
      return false;
    }
  };
};

}  // namespace

// A step that fails gives nullopt, so no partial definition is returned. Reads and Calls come from
// walking the whole tree, Columns from tracing the outline.
std::optional<Definition> ReadViewDefinition(std::string_view definition, const Tables& tables) {
  ReadResult r = ReadStatement(definition);
  if (!r.refusal.empty()) return std::nullopt;
  DefinitionReader reader;
  Walk(r.tree.front(), reader);
  if (reader.unreadable) return std::nullopt;
  Outline outline;
  std::shared_ptr<sqlguard::Query> q = outline.QueryOf(r.tree.front().get());
  if (outline.unreadable || !q) return std::nullopt;
  std::optional<std::vector<std::vector<Source>>> columns = Trace(*q, tables);
  if (!columns) return std::nullopt;
  return Definition{.Reads = reader.reads, .Columns = std::move(*columns), .Calls = reader.calls};
}

}  // namespace kuv::sqlguard::mysql
