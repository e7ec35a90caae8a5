#include "sqlguard/mysql/restore.h"

#include <algorithm>
#include <cstring>

#include "sqlguard/mysql/lexer.h"

namespace kuv::sqlguard::mysql {
namespace {

struct CannotRestore {};

// A name to append in backquotes; `function` when it is a function's.
struct Name {
  std::string_view name;
  bool function = false;
};

// The text being written: one buffer, grown by doubling, that appends
// without the bookkeeping of a std::string per piece.
class Text {
 public:
  explicit Text(size_t room) { Resize(room); }
  Text& operator+=(char c) {
    if (at_ == end_) Grow(1);
    *at_++ = c;
    return *this;
  }
  Text& operator+=(std::string_view piece) {
    // An empty view may point nowhere, which memcpy must not be given.
    if (piece.empty()) return *this;
    std::memcpy(Room(piece.size()), piece.data(), piece.size());
    at_ += piece.size();
    return *this;
  }
  // Room for `n` more characters: where to write them, and then to say
  // where the writing ended with Wrote. (Writing through a local pointer
  // spares reloading the end after every character, which a char could
  // have overwritten as far as the compiler knows.)
  char* Room(size_t n) {
    if (static_cast<size_t>(end_ - at_) < n) Grow(n);
    return at_;
  }
  void Wrote(char* end) { at_ = end; }
  size_t size() const { return static_cast<size_t>(at_ - buf_.data()); }
  std::string Take() && {
    buf_.resize(size());
    return std::move(buf_);
  }

 private:
  void Resize(size_t n) {
    size_t used = buf_.empty() ? 0 : size();
    buf_.resize_and_overwrite(n, [](char*, size_t size) { return size; });
    at_ = buf_.data() + used;
    end_ = buf_.data() + buf_.size();
  }
  [[gnu::noinline]] void Grow(size_t n) { Resize(std::max(2 * buf_.size(), size() + n)); }

  std::string buf_;
  char* at_ = nullptr;
  char* end_ = nullptr;
};

void AppendQuoted(Text& out, std::string_view name) {
  char* at = out.Room(2 * name.size() + 2);
  *at++ = '`';
  for (char c : name) {
    *at++ = c;
    if (c == '`') *at++ = '`';
  }
  *at++ = '`';
  out.Wrote(at);
}

void AppendQuotedString(Text& out, std::string_view value) {
  char* at = out.Room(2 * value.size() + 2);
  *at++ = '\'';
  for (char c : value) {
    char escape = 0;
    switch (c) {
      case '\0': escape = '0'; break;
      case '\'': escape = '\''; break;
      case '\\': escape = '\\'; break;
      case '\n': escape = 'n'; break;
      case '\r': escape = 'r'; break;
      case '\x1a': escape = 'Z'; break;
      default: *at++ = c; continue;
    }
    *at++ = '\\';
    *at++ = escape;
  }
  *at++ = '\'';
  out.Wrote(at);
}

// The token a literal reads as, and that token's text.
Tok LiteralToken(Lit lit) {
  switch (lit) {
    case Lit::kString: return Tok::kString;
    case Lit::kInteger:
    case Lit::kDecimal:
    case Lit::kFloat: return Tok::kNumber;
    case Lit::kHex: return Tok::kHex;
    case Lit::kBit: return Tok::kBit;
    default: return Tok::kWord;
  }
}
std::string_view LiteralText(const Literal& l) {
  switch (l.lit) {
    case Lit::kNull: return "NULL";
    case Lit::kTrue: return "TRUE";
    case Lit::kFalse: return "FALSE";
    default: return l.text;
  }
}

class Printer {
 public:
  // Room for a typical statement without growing.
  Text out{512};
  // Where the values and names written are noted; null when no one asks.
  Writing* writing = nullptr;

  template <typename... Parts>
  void Add(const Parts&... parts) {
    (Append(parts), ...);
  }

  void Any(const Node* n) {
    if (n == nullptr) throw CannotRestore{};
    switch (n->kind) {
      case Kind::kLiteral: return Lit(static_cast<const Literal&>(*n));
      case Kind::kColumn: {
        auto& c = static_cast<const ColumnRef&>(*n);
        if (!c.schema.empty()) Add(Name{c.schema}, '.');
        if (!c.table.empty()) Add(Name{c.table}, '.');
        Add(Name{c.name});
        return;
      }
      case Kind::kVariable: {
        auto& v = static_cast<const Variable&>(*n);
        size_t pos = out.size();
        Add(v.system ? "@@" : "@", v.name);
        return Note(pos, v.system ? Tok::kSystemVariable : Tok::kVariable, v.name);
      }
      case Kind::kKeyword: out += static_cast<const Keyword&>(*n).text; return;
      case Kind::kUnary: {
        auto& u = static_cast<const Unary&>(*n);
        out += u.op;
        if (u.op == "NOT" || u.op == "BINARY") out += ' ';
        return Operand(u.operand.get());
      }
      case Kind::kBinary: {
        auto& b = static_cast<const Binary&>(*n);
        Operand(b.left.get());
        Add(' ', b.op, ' ');
        return Operand(b.right.get());
      }
      case Kind::kIs: {
        auto& i = static_cast<const Is&>(*n);
        Operand(i.operand.get());
        out += i.negated ? " IS NOT " : " IS ";
        out += i.what;
        return;
      }
      case Kind::kBetween: {
        auto& b = static_cast<const Between&>(*n);
        Operand(b.operand.get());
        out += b.negated ? " NOT BETWEEN " : " BETWEEN ";
        Operand(b.low.get());
        out += " AND ";
        return Operand(b.high.get());
      }
      case Kind::kIn: {
        auto& i = static_cast<const In&>(*n);
        Operand(i.operand.get());
        out += i.negated ? " NOT IN (" : " IN (";
        if (i.query) {
          Any(i.query.get());
        } else {
          List(i.list);
        }
        out += ')';
        return;
      }
      case Kind::kLike: {
        auto& l = static_cast<const Like&>(*n);
        Operand(l.operand.get());
        out += l.negated ? " NOT LIKE " : " LIKE ";
        Operand(l.pattern.get());
        if (l.escape) {
          out += " ESCAPE ";
          Operand(l.escape.get());
        }
        return;
      }
      case Kind::kQuantified: {
        auto& q = static_cast<const Quantified&>(*n);
        Add(q.quantifier, " (");
        Any(q.query.get());
        out += ')';
        return;
      }
      case Kind::kFunc: return Function(static_cast<const Func&>(*n));
      case Kind::kAggregate: {
        auto& a = static_cast<const Aggregate&>(*n);
        Bare(Tok::kWord, a.name, true);
        out += '(';
        if (a.distinct) out += "DISTINCT ";
        if (a.star) out += '*';
        List(a.args);
        if (!a.order.empty()) {
          out += " ORDER BY ";
          List(a.order);
        }
        if (a.separator) {
          out += " SEPARATOR ";
          Any(a.separator.get());
        }
        out += ')';
        if (a.over) Over(a.over.get());
        return;
      }
      case Kind::kWindowFunc: {
        auto& w = static_cast<const WindowFunc&>(*n);
        Bare(Tok::kWord, w.name, true);
        out += '(';
        List(w.args);
        out += ')';
        return Over(w.over.get());
      }
      case Kind::kWindowSpec: return WindowBody(static_cast<const WindowSpec&>(*n));
      case Kind::kCase: {
        auto& c = static_cast<const CaseExpr&>(*n);
        out += "CASE";
        if (c.operand) {
          out += ' ';
          Operand(c.operand.get());
        }
        for (size_t i = 0; i + 1 < c.whens.size(); i += 2) {
          out += " WHEN ";
          Any(c.whens[i].get());
          out += " THEN ";
          Any(c.whens[i + 1].get());
        }
        if (c.otherwise) {
          out += " ELSE ";
          Any(c.otherwise.get());
        }
        out += " END";
        return;
      }
      case Kind::kSubquery:
        out += '(';
        Any(static_cast<const Subquery&>(*n).query.get());
        out += ')';
        return;
      case Kind::kExists:
        out += "EXISTS (";
        Any(static_cast<const Exists&>(*n).query.get());
        out += ')';
        return;
      case Kind::kRow: {
        auto& r = static_cast<const Row&>(*n);
        out += r.keyword ? "ROW(" : "(";
        List(r.items);
        out += ')';
        return;
      }
      case Kind::kInterval: {
        auto& i = static_cast<const Interval&>(*n);
        out += "INTERVAL ";
        Operand(i.value.get());
        Add(' ', i.unit);
        return;
      }
      case Kind::kCollate: {
        auto& c = static_cast<const Collate&>(*n);
        Operand(c.operand.get());
        Add(" COLLATE ", Name{c.collation});
        return;
      }
      case Kind::kDefault: {
        auto& d = static_cast<const DefaultExpr&>(*n);
        out += "DEFAULT";
        if (d.column) {
          out += '(';
          Any(d.column.get());
          out += ')';
        }
        return;
      }
      case Kind::kSelect: return SelectStmt(static_cast<const Select&>(*n));
      case Kind::kSetOp: return SetOperation(static_cast<const SetOp&>(*n));
      case Kind::kWith: return WithClause(static_cast<const With&>(*n));
      case Kind::kField: return FieldItem(static_cast<const Field&>(*n));
      case Kind::kTableName: {
        auto& t = static_cast<const TableName&>(*n);
        if (!t.schema.empty()) Add(Name{t.schema}, '.');
        Add(Name{t.name});
        if (t.star) out += ".*";
        return;
      }
      case Kind::kTableSource: return Source(static_cast<const TableSource&>(*n));
      case Kind::kJoin: return JoinClause(static_cast<const Join&>(*n));
      case Kind::kOrderItem: {
        auto& o = static_cast<const OrderItem&>(*n);
        Any(o.expr.get());
        if (o.desc) out += " DESC";
        if (o.asc) out += " ASC";
        return;
      }
      case Kind::kInsert: return InsertStmt(static_cast<const Insert&>(*n));
      case Kind::kAssignment: {
        auto& a = static_cast<const Assignment&>(*n);
        Any(a.column.get());
        out += " = ";
        return Any(a.value.get());
      }
      case Kind::kUpdate: return UpdateStmt(static_cast<const Update&>(*n));
      case Kind::kDelete: return DeleteStmt(static_cast<const Delete&>(*n));
      case Kind::kCall: {
        auto& c = static_cast<const Call&>(*n);
        out += "CALL ";
        if (!c.schema.empty()) Add(Name{c.schema}, '.');
        Add(Name{c.name}, '(');
        List(c.args);
        out += ')';
        return;
      }
      case Kind::kCreateProcedure: return Procedure(static_cast<const CreateProcedure&>(*n));
      case Kind::kDropProcedure: {
        auto& d = static_cast<const DropProcedure&>(*n);
        out += d.if_exists ? "DROP PROCEDURE IF EXISTS " : "DROP PROCEDURE ";
        if (!d.schema.empty()) Add(Name{d.schema}, '.');
        Add(Name{d.name});
        return;
      }
      case Kind::kShow: return ShowStmt(static_cast<const Show&>(*n));
      case Kind::kExplain: {
        auto& e = static_cast<const Explain&>(*n);
        if (e.describe) {
          auto& s = static_cast<const Show&>(*e.stmt);
          out += "DESCRIBE ";
          Any(s.table.get());
          if (s.like) {
            out += ' ';
            Any(s.like.get());
          }
          return;
        }
        out += e.analyze ? "EXPLAIN ANALYZE " : "EXPLAIN ";
        if (!e.format.empty()) Add("FORMAT = ", e.format, ' ');
        return Any(e.stmt.get());
      }
      case Kind::kOther: out += static_cast<const Other&>(*n).text; return;
      case Kind::kBlock: {
        auto& b = static_cast<const Block&>(*n);
        Label(b.label);
        out += "BEGIN ";
        Statements(b.decls);
        Statements(b.stmts);
        out += "END";
        return;
      }
      case Kind::kDeclareVar: {
        auto& d = static_cast<const DeclareVar&>(*n);
        out += "DECLARE ";
        Names(d.names);
        Add(' ', d.type);
        if (d.value) {
          out += " DEFAULT ";
          Any(d.value.get());
        }
        return;
      }
      case Kind::kDeclareCursor: {
        auto& d = static_cast<const DeclareCursor&>(*n);
        Add("DECLARE ", Name{d.name}, " CURSOR FOR ");
        return Any(d.query.get());
      }
      case Kind::kDeclareHandler: {
        auto& d = static_cast<const DeclareHandler&>(*n);
        Add("DECLARE ", d.action, " HANDLER FOR ", d.conditions, ' ');
        return Any(d.stmt.get());
      }
      case Kind::kIf: {
        auto& s = static_cast<const IfStmt&>(*n);
        for (size_t i = 0; i < s.branches.size(); ++i) {
          const IfBranch& b = s.branches[i];
          if (b.cond) {
            out += i == 0 ? "IF " : "ELSEIF ";
            Any(b.cond.get());
            out += " THEN ";
          } else {
            out += "ELSE ";
          }
          Statements(b.stmts);
        }
        out += "END IF";
        return;
      }
      case Kind::kCaseStmt: {
        auto& s = static_cast<const CaseStmt&>(*n);
        out += "CASE ";
        if (s.value) {
          Any(s.value.get());
          out += ' ';
        }
        for (const IfBranch& b : s.whens) {
          if (b.cond) {
            out += "WHEN ";
            Any(b.cond.get());
            out += " THEN ";
          } else {
            out += "ELSE ";
          }
          Statements(b.stmts);
        }
        out += "END CASE";
        return;
      }
      case Kind::kWhile: {
        auto& s = static_cast<const While&>(*n);
        Label(s.label);
        out += "WHILE ";
        Any(s.cond.get());
        out += " DO ";
        Statements(s.body);
        out += "END WHILE";
        return;
      }
      case Kind::kRepeat: {
        auto& s = static_cast<const Repeat&>(*n);
        Label(s.label);
        out += "REPEAT ";
        Statements(s.body);
        out += "UNTIL ";
        Any(s.cond.get());
        out += " END REPEAT";
        return;
      }
      case Kind::kLoop: {
        auto& s = static_cast<const Loop&>(*n);
        Label(s.label);
        out += "LOOP ";
        Statements(s.body);
        out += "END LOOP";
        return;
      }
      case Kind::kCursorStmt: out += static_cast<const CursorStmt&>(*n).text; return;
      case Kind::kFlow: {
        auto& f = static_cast<const Flow&>(*n);
        Add(f.verb, ' ', Name{f.label});
        return;
      }
      case Kind::kTransaction: out += static_cast<const Transaction&>(*n).verb; return;
      default: throw CannotRestore{};
    }
  }

 private:
  void Append(char c) { out += c; }
  void Append(std::string_view text) { out += text; }
  void Append(Name n) {
    size_t pos = out.size();
    AppendQuoted(out, n.name);
    Note(pos, Tok::kQuoted, n.name, {}, nullptr, n.function);
  }
  // A value written as it reads: a number, a variable, a bare word.
  void Bare(Tok type, std::string_view text, bool function = false) {
    size_t pos = out.size();
    out += text;
    Note(pos, type, text, {}, nullptr, function);
  }
  // Notes what was written from `pos` up to here. Filled in field by field
  // where it stays: a note built aside and copied whole is read back in
  // wider pieces than it was written in, which stalls the processor.
  void Note(size_t pos, Tok type, std::string_view value, std::string_view introducer = {},
            const Literal* item = nullptr, bool function = false) {
    if (writing == nullptr) return;
    Written& w = writing->Values.emplace_back();
    w.Pos = pos;
    w.End = out.size();
    w.Type = type;
    w.Value = value;
    w.Introducer = introducer;
    w.Item = item;
    w.Function = function;
  }

  void Operand(const Node* n) {
    if (n == nullptr) throw CannotRestore{};
    switch (n->kind) {
      case Kind::kUnary:
      case Kind::kBinary:
      case Kind::kIs:
      case Kind::kBetween:
      case Kind::kIn:
      case Kind::kLike:
      case Kind::kCollate:
      case Kind::kInterval:
      case Kind::kCase:
        out += '(';
        Any(n);
        out += ')';
        return;
      default: Any(n);
    }
  }

  void List(const NodeList& list) {
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out += ", ";
      Any(list[i].get());
    }
  }

  template <typename List>
  void Names(const List& names) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (i > 0) out += ", ";
      Add(Name{names[i]});
    }
  }

  void Label(std::string_view label) {
    if (!label.empty()) Add(Name{label}, ": ");
  }

  void Statements(const NodeList& list) {
    for (const NodePtr& s : list) {
      Any(s.get());
      out += "; ";
      if (writing != nullptr) ++writing->Semicolons;
    }
  }

  void Lit(const Literal& l) {
    size_t pos = out.size();
    switch (l.lit) {
      case Lit::kString:
        if (!l.introducer.empty()) {
          // N'..' in either case, like _charset'..', must stay joined to its string to read back as one value.
          out += l.introducer;
          if (!JoinedIntroducer(l.introducer)) out += ' ';
        }
        AppendQuotedString(out, l.text);
        return Note(pos, Tok::kString, l.text, l.introducer, &l);
      case Lit::kInteger:
      case Lit::kDecimal:
      case Lit::kFloat: out += l.text; break;
      case Lit::kHex: Add("X'", l.text, '\''); break;
      case Lit::kBit: Add("B'", l.text, '\''); break;
      case Lit::kNull: out += "NULL"; break;
      case Lit::kTrue: out += "TRUE"; break;
      case Lit::kFalse: out += "FALSE"; break;
    }
    Note(pos, LiteralToken(l.lit), LiteralText(l), {}, &l);
  }

  void Function(const Func& f) {
    if (!f.schema.empty()) {
      Add(Name{f.schema}, '.', Name{f.name, true});
    } else if (f.quoted) {
      Add(Name{f.name, true});
    } else {
      Bare(Tok::kWord, f.name, true);
    }
    if (f.form == FuncForm::kNoParens) return;
    out += '(';
    switch (f.form) {
      case FuncForm::kCast:
        Any(f.args.at(0).get());
        Add(" AS ", f.extra);
        break;
      case FuncForm::kConvertType:
        Any(f.args.at(0).get());
        Add(", ", f.extra);
        break;
      case FuncForm::kConvertUsing:
      case FuncForm::kCharUsing:
        List(f.args);
        Add(" USING ", f.extra);
        break;
      case FuncForm::kExtract:
        Add(f.extra, " FROM ");
        Any(f.args.at(0).get());
        break;
      case FuncForm::kPosition:
        Operand(f.args.at(0).get());
        out += " IN ";
        Any(f.args.at(1).get());
        break;
      case FuncForm::kTrim:
        if (!f.extra.empty()) Add(f.extra, ' ');
        if (f.args.size() == 2) {
          Any(f.args[0].get());
          out += ' ';
        }
        out += "FROM ";
        Any(f.args.back().get());
        break;
      case FuncForm::kSubstringFrom:
        Any(f.args.at(0).get());
        out += " FROM ";
        Any(f.args.at(1).get());
        if (f.args.size() > 2) {
          out += " FOR ";
          Any(f.args[2].get());
        }
        break;
      default: List(f.args);
    }
    out += ')';
  }

  void Over(const Node* n) {
    auto& w = static_cast<const WindowSpec&>(*n);
    out += " OVER ";
    if (w.partition.empty() && w.order.empty() && w.units.empty() && !w.name.empty()) {
      Add(Name{w.name});
      return;
    }
    out += '(';
    WindowBody(w);
    out += ')';
  }

  void Bound(std::string_view kind, const NodePtr& value) {
    if (value) {
      Any(value.get());
      out += ' ';
    }
    out += kind;
  }

  void WindowBody(const WindowSpec& w) {
    std::string_view sep;
    if (!w.name.empty()) {
      Add(Name{w.name});
      sep = " ";
    }
    if (!w.partition.empty()) {
      Add(sep, "PARTITION BY ");
      List(w.partition);
      sep = " ";
    }
    if (!w.order.empty()) {
      Add(sep, "ORDER BY ");
      List(w.order);
      sep = " ";
    }
    if (!w.units.empty()) {
      Add(sep, w.units, ' ');
      if (w.between) out += "BETWEEN ";
      Bound(w.start_kind, w.start);
      if (w.between) {
        out += " AND ";
        Bound(w.end_kind, w.end);
      }
    }
  }

  void Tail(const NodeList& order_by, const Limit& limit) {
    if (!order_by.empty()) {
      out += " ORDER BY ";
      List(order_by);
    }
    if (limit.count) {
      out += " LIMIT ";
      Any(limit.count.get());
      if (limit.offset) {
        out += " OFFSET ";
        Any(limit.offset.get());
      }
    }
  }

  void WithClause(const With& w) {
    out += w.recursive ? "WITH RECURSIVE " : "WITH ";
    for (size_t i = 0; i < w.ctes.size(); ++i) {
      const Cte& c = w.ctes[i];
      if (i > 0) out += ", ";
      Add(Name{c.name});
      if (!c.columns.empty()) {
        out += " (";
        Names(c.columns);
        out += ')';
      }
      out += " AS (";
      Any(c.query.get());
      out += ')';
    }
    out += ' ';
  }

  void SelectStmt(const Select& s) {
    if (s.with) Any(s.with.get());
    if (s.form == SelectForm::kTable) {
      out += "TABLE ";
      Any(static_cast<const TableSource&>(*s.from).source.get());
      return Tail(s.order_by, s.limit);
    }
    if (s.form == SelectForm::kValues) {
      out += "VALUES ";
      List(s.values);
      return Tail(s.order_by, s.limit);
    }
    if (s.into) throw CannotRestore{};
    out += "SELECT ";
    for (const auto& o : s.options) Add(o, ' ');
    List(s.fields);
    if (s.from) {
      out += " FROM ";
      Any(s.from.get());
    }
    if (s.where) {
      out += " WHERE ";
      Any(s.where.get());
    }
    if (!s.group_by.empty()) {
      out += " GROUP BY ";
      List(s.group_by);
      if (s.rollup) out += " WITH ROLLUP";
    }
    if (s.having) {
      out += " HAVING ";
      Any(s.having.get());
    }
    if (!s.windows.empty()) {
      out += " WINDOW ";
      for (size_t i = 0; i < s.windows.size(); ++i) {
        if (i > 0) out += ", ";
        Add(Name{s.windows[i].name}, " AS (");
        Any(s.windows[i].spec.get());
        out += ')';
      }
    }
    Tail(s.order_by, s.limit);
    if (!s.lock.empty()) Add(' ', s.lock);
  }

  void SetOperation(const SetOp& s) {
    if (s.with) Any(s.with.get());
    for (size_t i = 0; i < s.branches.size(); ++i) {
      const SetBranch& b = s.branches[i];
      if (i > 0) {
        Add(' ', b.op, ' ');
        if (!b.quantifier.empty()) Add(b.quantifier, ' ');
      }
      const Select* sel = As<Select>(b.query.get());
      bool wrap = sel == nullptr || sel->with || !sel->order_by.empty() || sel->limit.count || !sel->lock.empty() ||
                  s.branches.size() == 1;
      if (wrap) out += '(';
      Any(b.query.get());
      if (wrap) out += ')';
    }
    Tail(s.order_by, s.limit);
  }

  void FieldItem(const Field& f) {
    if (f.star) {
      if (!f.star_schema.empty()) Add(Name{f.star_schema}, '.');
      if (!f.star_table.empty()) Add(Name{f.star_table}, '.');
      out += '*';
      return;
    }
    Any(f.expr.get());
    if (f.has_alias) Add(" AS ", Name{f.alias});
  }

  void Source(const TableSource& t) {
    const Node* src = t.source.get();
    if (src == nullptr) throw CannotRestore{};
    if (src->kind == Kind::kSelect || src->kind == Kind::kSetOp) {
      if (t.lateral) out += "LATERAL ";
      out += '(';
      Any(src);
      out += ')';
    } else if (src->kind == Kind::kJoin) {
      out += '(';
      Any(src);
      out += ')';
    } else {
      Any(src);
    }
    if (!t.partition.empty()) Add(' ', t.partition);
    if (!t.alias.empty()) Add(" AS ", Name{t.alias});
    if (!t.columns.empty()) {
      out += " (";
      Names(t.columns);
      out += ')';
    }
    if (!t.hints.empty()) Add(' ', t.hints);
  }

  void JoinClause(const Join& j) {
    Any(j.left.get());
    if (j.type == ",") {
      out += ", ";
    } else {
      Add(j.natural ? " NATURAL " : " ", j.type, ' ');
    }
    const Node* right = j.right.get();
    if (right != nullptr && right->kind == Kind::kJoin) {
      out += '(';
      Any(right);
      out += ')';
    } else {
      Any(right);
    }
    if (j.on) {
      out += " ON ";
      Any(j.on.get());
    }
    if (!j.usings.empty()) {
      out += " USING (";
      Names(j.usings);
      out += ')';
    }
  }

  void InsertStmt(const Insert& ins) {
    out += ins.replace ? "REPLACE " : "INSERT ";
    for (const auto& o : ins.options) Add(o, ' ');
    out += "INTO ";
    Any(ins.table.get());
    if (!ins.columns.empty()) {
      out += " (";
      List(ins.columns);
      out += ')';
    }
    if (!ins.rows.empty()) {
      out += " VALUES ";
      for (size_t i = 0; i < ins.rows.size(); ++i) {
        out += i ? ", (" : "(";
        List(ins.rows[i]);
        out += ')';
      }
    } else if (!ins.sets.empty()) {
      out += " SET ";
      List(ins.sets);
    } else {
      out += ' ';
      Any(ins.query.get());
    }
    if (!ins.on_duplicate.empty()) {
      out += " ON DUPLICATE KEY UPDATE ";
      List(ins.on_duplicate);
    }
  }

  void UpdateStmt(const Update& u) {
    if (u.with) Any(u.with.get());
    out += "UPDATE ";
    for (const auto& o : u.options) Add(o, ' ');
    Any(u.tables.get());
    out += " SET ";
    List(u.sets);
    if (u.where) {
      out += " WHERE ";
      Any(u.where.get());
    }
    Tail(u.order_by, u.limit);
  }

  void DeleteStmt(const Delete& d) {
    if (d.with) Any(d.with.get());
    out += "DELETE ";
    for (const auto& o : d.options) Add(o, ' ');
    if (d.targets.empty()) {
      out += "FROM ";
      Any(d.tables.get());
    } else if (d.using_form) {
      out += "FROM ";
      List(d.targets);
      out += " USING ";
      Any(d.tables.get());
    } else {
      List(d.targets);
      out += " FROM ";
      Any(d.tables.get());
    }
    if (d.where) {
      out += " WHERE ";
      Any(d.where.get());
    }
    Tail(d.order_by, d.limit);
  }

  void Procedure(const CreateProcedure& c) {
    out += "CREATE ";
    if (!c.head.empty()) Add(c.head, ' ');
    out += "PROCEDURE ";
    if (c.if_not_exists) out += "IF NOT EXISTS ";
    if (!c.schema.empty()) Add(Name{c.schema}, '.');
    Add(Name{c.name}, '(');
    for (size_t i = 0; i < c.params.size(); ++i) {
      const Param& p = c.params[i];
      if (i > 0) out += ", ";
      if (!p.mode.empty()) Add(p.mode, ' ');
      Add(Name{p.name}, ' ', p.type);
    }
    out += ") ";
    for (const auto& ch : c.characteristics) Add(ch, ' ');
    Any(c.body.get());
  }

  void ShowStmt(const Show& s) {
    out += "SHOW ";
    if (s.extended) out += "EXTENDED ";
    if (s.full) out += "FULL ";
    switch (s.what) {
      case ShowKind::kTables: out += "TABLES"; break;
      case ShowKind::kTableStatus: out += "TABLE STATUS"; break;
      case ShowKind::kColumns:
        out += "COLUMNS FROM ";
        Any(s.table.get());
        break;
      case ShowKind::kIndex:
        Add(s.index_word, " FROM ");
        Any(s.table.get());
        break;
      case ShowKind::kCreateTable:
        out += "CREATE TABLE ";
        Any(s.table.get());
        return;
      case ShowKind::kOther: throw CannotRestore{};
    }
    if (s.has_database) Add(" FROM ", Name{s.database});
    if (s.like) {
      out += " LIKE ";
      Any(s.like.get());
    }
    if (s.where) {
      out += " WHERE ";
      Any(s.where.get());
    }
  }
};

}  // namespace

std::string QuoteName(std::string_view name) {
  Text out(name.size() + 2);
  AppendQuoted(out, name);
  return std::move(out).Take();
}

std::string QuoteString(std::string_view value) {
  Text out(value.size() + 2);
  AppendQuotedString(out, value);
  return std::move(out).Take();
}

base::Result<std::string> Restore(const Node& n, Writing* writing) {
  Printer p;
  p.writing = writing;
  // Room for the names and values of a typical statement without growing.
  if (writing != nullptr) writing->Values.reserve(64);
  try {
    p.Any(&n);
  } catch (const CannotRestore&) {
    return base::Fail("a part of the statement cannot be written back out");
  } catch (const std::out_of_range&) {
    return base::Fail("a part of the statement cannot be written back out");
  }
  return std::move(p.out).Take();
}

}  // namespace kuv::sqlguard::mysql
