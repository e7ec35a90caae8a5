// The statement tree of the MySQL dialect, with a walker that enters every
// node before its children and leaves it after them. Nodes are owned by the
// slot that holds them (NodePtr); whoever changes a tree replaces what a slot
// holds.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kuv::sqlguard::mysql {

enum class Kind {
  // expressions
  kLiteral,
  kColumn,
  kVariable,
  kKeyword,
  kUnary,
  kBinary,
  kIs,
  kBetween,
  kIn,
  kLike,
  kQuantified,
  kFunc,
  kAggregate,
  kWindowFunc,
  kCase,
  kSubquery,
  kExists,
  kRow,
  kInterval,
  kCollate,
  kDefault,
  // query parts
  kSelect,
  kSetOp,
  kWith,
  kField,
  kTableName,
  kTableSource,
  kJoin,
  kOrderItem,
  kWindowSpec,
  // statements
  kInsert,
  kAssignment,
  kUpdate,
  kDelete,
  kCall,
  kCreateProcedure,
  kDropProcedure,
  kShow,
  kExplain,
  kPrepare,
  kExecute,
  kDeallocate,
  kOther,
  // compound statements of stored routines
  kBlock,
  kDeclareVar,
  kDeclareCursor,
  kDeclareHandler,
  kIf,
  kCaseStmt,
  kWhile,
  kRepeat,
  kLoop,
  kCursorStmt,
  kFlow,
  kTransaction,
};

struct Node;
using NodePtr = std::unique_ptr<Node>;
using NodeList = std::vector<NodePtr>;

// A callable reference for the walker: no allocation per call.
class ChildFn {
 public:
  template <typename F>
  ChildFn(F& f) : obj_(&f), call_([](void* o, NodePtr& p) { (*static_cast<F*>(o))(p); }) {}
  void operator()(NodePtr& p) const {
    if (p) call_(obj_, p);
  }
  void operator()(NodeList& list) const {
    for (NodePtr& p : list) (*this)(p);
  }

 private:
  void* obj_;
  void (*call_)(void*, NodePtr&);
};

struct Node {
  explicit Node(Kind k) : kind(k) {}
  virtual ~Node() = default;
  virtual void Children(ChildFn) {}
  const Kind kind;

  // A statement is read into a hundred nodes or so and freed soon after:
  // each thread keeps the freed nodes' memory for the next statement.
  static void* operator new(size_t size);
  static void operator delete(void* p, size_t size) noexcept;
};

template <Kind K>
struct NodeOf : Node {
  static constexpr Kind kKind = K;
  NodeOf() : Node(K) {}
};

// The node as T when it is of T's kind, else null.
template <typename T>
T* As(Node* n) {
  return n != nullptr && n->kind == T::kKind ? static_cast<T*>(n) : nullptr;
}
template <typename T>
T* As(const NodePtr& n) {
  return As<T>(n.get());
}

// ---- expressions ----

enum class Lit { kString, kInteger, kDecimal, kFloat, kHex, kBit, kNull, kTrue, kFalse };

struct Literal : NodeOf<Kind::kLiteral> {
  Lit lit = Lit::kString;
  // A string's value, or a number, hex or bit literal's digits as written.
  std::string text;
  // A charset introducer (_utf8mb4, N) or a temporal type (DATE, TIME,
  // TIMESTAMP) written before a string.
  std::string introducer;
};

struct ColumnRef : NodeOf<Kind::kColumn> {
  std::string schema;
  std::string table;
  std::string name;
};

struct Variable : NodeOf<Kind::kVariable> {
  std::string name;
  bool system = false;
};

// A bare keyword standing where an expression would (a unit of time).
struct Keyword : NodeOf<Kind::kKeyword> {
  std::string text;
};

struct Unary : NodeOf<Kind::kUnary> {
  std::string op;  // "-", "+", "~", "!", "NOT", "BINARY"
  NodePtr operand;
  void Children(ChildFn f) override { f(operand); }
};

struct Binary : NodeOf<Kind::kBinary> {
  std::string op;  // upper-case words, symbols as written
  NodePtr left;
  NodePtr right;
  void Children(ChildFn f) override {
    f(left);
    f(right);
  }
};

struct Is : NodeOf<Kind::kIs> {
  NodePtr operand;
  bool negated = false;
  std::string what;  // NULL, TRUE, FALSE, UNKNOWN
  void Children(ChildFn f) override { f(operand); }
};

struct Between : NodeOf<Kind::kBetween> {
  NodePtr operand, low, high;
  bool negated = false;
  void Children(ChildFn f) override {
    f(operand);
    f(low);
    f(high);
  }
};

struct In : NodeOf<Kind::kIn> {
  NodePtr operand;
  NodeList list;
  NodePtr query;  // IN (subquery)
  bool negated = false;
  void Children(ChildFn f) override {
    f(operand);
    f(list);
    f(query);
  }
};

struct Like : NodeOf<Kind::kLike> {
  NodePtr operand, pattern, escape;
  bool negated = false;
  void Children(ChildFn f) override {
    f(operand);
    f(pattern);
    f(escape);
  }
};

// ANY, SOME or ALL (subquery) on the right of a comparison.
struct Quantified : NodeOf<Kind::kQuantified> {
  std::string quantifier;
  NodePtr query;
  void Children(ChildFn f) override { f(query); }
};

enum class FuncForm {
  kPlain,         // f(a, b)
  kNoParens,      // CURRENT_DATE
  kCast,          // CAST(a AS type)
  kConvertType,   // CONVERT(a, type)
  kConvertUsing,  // CONVERT(a USING charset)
  kCharUsing,     // CHAR(a, b USING charset)
  kExtract,       // EXTRACT(unit FROM a)
  kPosition,      // POSITION(a IN b)
  kTrim,          // TRIM([BOTH|LEADING|TRAILING] [a] FROM b)
  kSubstringFrom  // SUBSTRING(a FROM b [FOR c])
};

struct Func : NodeOf<Kind::kFunc> {
  std::string schema;
  std::string name;     // as written
  bool quoted = false;  // written in backquotes
  NodeList args;
  FuncForm form = FuncForm::kPlain;
  // The type, charset, unit or trim direction of the special forms.
  std::string extra;
  void Children(ChildFn f) override { f(args); }
};

struct WindowFrameBound {
  std::string kind;  // UNBOUNDED PRECEDING, CURRENT ROW, PRECEDING, FOLLOWING, UNBOUNDED FOLLOWING
  NodePtr value;
};

struct WindowSpec : NodeOf<Kind::kWindowSpec> {
  std::string name;  // OVER name, or the base window of a spec
  NodeList partition;
  NodeList order;      // OrderItem
  std::string units;   // ROWS or RANGE; empty without frame
  NodePtr start, end;  // frame bounds' values where a bound has one
  std::string start_kind, end_kind;
  bool between = false;
  void Children(ChildFn f) override {
    f(partition);
    f(order);
    f(start);
    f(end);
  }
};

struct Aggregate : NodeOf<Kind::kAggregate> {
  std::string name;
  bool distinct = false;
  bool star = false;  // COUNT(*)
  NodeList args;
  NodeList order;  // GROUP_CONCAT ... ORDER BY
  NodePtr separator;
  NodePtr over;  // WindowSpec
  void Children(ChildFn f) override {
    f(args);
    f(order);
    f(separator);
    f(over);
  }
};

struct WindowFunc : NodeOf<Kind::kWindowFunc> {
  std::string name;
  NodeList args;
  std::string nulls;  // RESPECT NULLS / IGNORE NULLS, FROM FIRST/LAST
  NodePtr over;
  void Children(ChildFn f) override {
    f(args);
    f(over);
  }
};

struct CaseExpr : NodeOf<Kind::kCase> {
  NodePtr operand;
  NodeList whens;  // pairs: condition, result
  NodePtr otherwise;
  void Children(ChildFn f) override {
    f(operand);
    f(whens);
    f(otherwise);
  }
};

struct Subquery : NodeOf<Kind::kSubquery> {
  NodePtr query;
  void Children(ChildFn f) override { f(query); }
};

struct Exists : NodeOf<Kind::kExists> {
  NodePtr query;
  void Children(ChildFn f) override { f(query); }
};

struct Row : NodeOf<Kind::kRow> {
  NodeList items;
  bool keyword = false;  // written ROW(...)
  void Children(ChildFn f) override { f(items); }
};

struct Interval : NodeOf<Kind::kInterval> {
  NodePtr value;
  std::string unit;
  void Children(ChildFn f) override { f(value); }
};

struct Collate : NodeOf<Kind::kCollate> {
  NodePtr operand;
  std::string collation;
  void Children(ChildFn f) override { f(operand); }
};

// DEFAULT, or DEFAULT(column).
struct DefaultExpr : NodeOf<Kind::kDefault> {
  NodePtr column;
  void Children(ChildFn f) override { f(column); }
};

// ---- queries ----

struct Cte {
  std::string name;
  std::vector<std::string> columns;
  NodePtr query;
};

struct With : NodeOf<Kind::kWith> {
  bool recursive = false;
  std::vector<Cte> ctes;
  void Children(ChildFn f) override {
    for (Cte& c : ctes) f(c.query);
  }
};

struct OrderItem : NodeOf<Kind::kOrderItem> {
  NodePtr expr;
  bool desc = false;
  bool asc = false;
  void Children(ChildFn f) override { f(expr); }
};

struct Limit {
  NodePtr count;
  NodePtr offset;
  bool present() const { return count != nullptr; }
};

struct Field : NodeOf<Kind::kField> {
  NodePtr expr;  // null for a star
  bool star = false;
  std::string star_schema, star_table;
  std::string alias;
  bool has_alias = false;
  void Children(ChildFn f) override { f(expr); }
};

struct TableName : NodeOf<Kind::kTableName> {
  std::string schema;
  std::string name;
  bool star = false;  // t.* in a multi-table DELETE
};

struct TableSource : NodeOf<Kind::kTableSource> {
  NodePtr source;  // TableName, Select, SetOp or Join
  std::string alias;
  bool lateral = false;
  std::vector<std::string> columns;
  // PARTITION (...) and index hints, restored as written.
  std::string partition;
  std::string hints;
  void Children(ChildFn f) override { f(source); }
};

struct Join : NodeOf<Kind::kJoin> {
  NodePtr left, right;
  std::string type;  // ",", JOIN, INNER JOIN, CROSS JOIN, LEFT JOIN, RIGHT JOIN, STRAIGHT_JOIN
  bool natural = false;
  NodePtr on;
  std::vector<std::string> usings;
  void Children(ChildFn f) override {
    f(left);
    f(right);
    f(on);
  }
};

enum class SelectForm { kNormal, kTable, kValues };

struct NamedWindow {
  std::string name;
  NodePtr spec;
};

struct Select : NodeOf<Kind::kSelect> {
  NodePtr with;
  SelectForm form = SelectForm::kNormal;
  std::vector<std::string> options;  // DISTINCT, SQL_CALC_FOUND_ROWS, ...
  NodeList fields;
  NodePtr from;
  NodePtr where;
  NodeList group_by;
  bool rollup = false;
  NodePtr having;
  std::vector<NamedWindow> windows;
  NodeList order_by;
  Limit limit;
  bool into = false;
  std::string lock;  // FOR UPDATE, LOCK IN SHARE MODE, ...
  NodeList values;   // VALUES ROW(...) rows
  void Children(ChildFn f) override {
    f(with);
    f(fields);
    f(from);
    f(where);
    f(group_by);
    f(having);
    for (NamedWindow& w : windows) f(w.spec);
    f(order_by);
    f(limit.count);
    f(limit.offset);
    f(values);
  }
};

struct SetBranch {
  std::string op;          // empty for the first; UNION, EXCEPT, INTERSECT
  std::string quantifier;  // ALL, DISTINCT or empty
  NodePtr query;
};

struct SetOp : NodeOf<Kind::kSetOp> {
  NodePtr with;
  std::vector<SetBranch> branches;
  NodeList order_by;
  Limit limit;
  void Children(ChildFn f) override {
    f(with);
    for (SetBranch& b : branches) f(b.query);
    f(order_by);
    f(limit.count);
    f(limit.offset);
  }
};

// ---- statements ----

struct Assignment : NodeOf<Kind::kAssignment> {
  NodePtr column;
  NodePtr value;
  void Children(ChildFn f) override {
    f(column);
    f(value);
  }
};

struct Insert : NodeOf<Kind::kInsert> {
  bool replace = false;
  std::vector<std::string> options;
  NodePtr table;  // TableName
  NodeList columns;
  std::vector<NodeList> rows;
  NodePtr query;
  NodeList sets;
  NodeList on_duplicate;
  void Children(ChildFn f) override {
    f(table);
    f(columns);
    for (NodeList& r : rows) f(r);
    f(query);
    f(sets);
    f(on_duplicate);
  }
};

struct Update : NodeOf<Kind::kUpdate> {
  NodePtr with;
  std::vector<std::string> options;
  NodePtr tables;
  NodeList sets;
  NodePtr where;
  NodeList order_by;
  Limit limit;
  void Children(ChildFn f) override {
    f(with);
    f(tables);
    f(sets);
    f(where);
    f(order_by);
    f(limit.count);
  }
};

struct Delete : NodeOf<Kind::kDelete> {
  NodePtr with;
  std::vector<std::string> options;
  NodeList targets;         // TableName, multi-table form
  bool using_form = false;  // DELETE FROM targets USING tables
  NodePtr tables;
  NodePtr where;
  NodeList order_by;
  Limit limit;
  void Children(ChildFn f) override {
    f(with);
    f(targets);
    f(tables);
    f(where);
    f(order_by);
    f(limit.count);
  }
};

struct Call : NodeOf<Kind::kCall> {
  std::string schema;
  std::string name;
  NodeList args;
  void Children(ChildFn f) override { f(args); }
};

struct Param {
  std::string mode;  // IN, OUT, INOUT or empty
  std::string name;
  std::string type;
};

struct CreateProcedure : NodeOf<Kind::kCreateProcedure> {
  std::string head;  // OR REPLACE, DEFINER = ..., as restored text
  bool if_not_exists = false;
  std::string schema;
  std::string name;
  std::vector<Param> params;
  std::vector<std::string> characteristics;
  NodePtr body;
  void Children(ChildFn f) override { f(body); }
};

struct DropProcedure : NodeOf<Kind::kDropProcedure> {
  bool if_exists = false;
  std::string schema;
  std::string name;
};

enum class ShowKind { kTables, kTableStatus, kColumns, kIndex, kCreateTable, kOther };

struct Show : NodeOf<Kind::kShow> {
  ShowKind what = ShowKind::kOther;
  bool full = false;
  bool extended = false;
  std::string index_word;  // INDEX, INDEXES or KEYS
  NodePtr table;           // TableName
  std::string database;
  bool has_database = false;
  NodePtr like;  // a string literal
  NodePtr where;
  void Children(ChildFn f) override {
    f(table);
    f(like);
    f(where);
  }
};

struct Explain : NodeOf<Kind::kExplain> {
  bool analyze = false;
  bool describe = false;  // DESCRIBE t: the statement is SHOW COLUMNS of t
  std::string format;
  NodePtr stmt;
  void Children(ChildFn f) override { f(stmt); }
};

struct Prepare : NodeOf<Kind::kPrepare> {};
struct Execute : NodeOf<Kind::kExecute> {};
struct Deallocate : NodeOf<Kind::kDeallocate> {};

// A statement the analyzer never admits, kept as written.
struct Other : NodeOf<Kind::kOther> {
  std::string keyword;
  std::string text;
  // The values a SET assigns, so that what they read is seen.
  NodeList values;
  void Children(ChildFn f) override { f(values); }
};

// ---- compound statements ----

struct Block : NodeOf<Kind::kBlock> {
  std::string label;
  NodeList decls;
  NodeList stmts;
  void Children(ChildFn f) override {
    f(decls);
    f(stmts);
  }
};

struct DeclareVar : NodeOf<Kind::kDeclareVar> {
  std::vector<std::string> names;
  std::string type;
  NodePtr value;
  void Children(ChildFn f) override { f(value); }
};

struct DeclareCursor : NodeOf<Kind::kDeclareCursor> {
  std::string name;
  NodePtr query;
  void Children(ChildFn f) override { f(query); }
};

struct DeclareHandler : NodeOf<Kind::kDeclareHandler> {
  std::string action;      // CONTINUE, EXIT, UNDO
  std::string conditions;  // restored text
  NodePtr stmt;
  void Children(ChildFn f) override { f(stmt); }
};

struct IfBranch {
  NodePtr cond;  // null for ELSE
  NodeList stmts;
};

struct IfStmt : NodeOf<Kind::kIf> {
  std::vector<IfBranch> branches;
  void Children(ChildFn f) override {
    for (IfBranch& b : branches) {
      f(b.cond);
      f(b.stmts);
    }
  }
};

struct CaseStmt : NodeOf<Kind::kCaseStmt> {
  NodePtr value;
  std::vector<IfBranch> whens;  // the last may be ELSE (null condition)
  void Children(ChildFn f) override {
    f(value);
    for (IfBranch& b : whens) {
      f(b.cond);
      f(b.stmts);
    }
  }
};

struct While : NodeOf<Kind::kWhile> {
  std::string label;
  NodePtr cond;
  NodeList body;
  void Children(ChildFn f) override {
    f(cond);
    f(body);
  }
};

struct Repeat : NodeOf<Kind::kRepeat> {
  std::string label;
  NodeList body;
  NodePtr cond;
  void Children(ChildFn f) override {
    f(body);
    f(cond);
  }
};

struct Loop : NodeOf<Kind::kLoop> {
  std::string label;
  NodeList body;
  void Children(ChildFn f) override { f(body); }
};

// OPEN, FETCH ... INTO, CLOSE of a cursor, restored as written.
struct CursorStmt : NodeOf<Kind::kCursorStmt> {
  std::string text;
};

// LEAVE or ITERATE a label.
struct Flow : NodeOf<Kind::kFlow> {
  std::string verb;
  std::string label;
};

// COMMIT or ROLLBACK.
struct Transaction : NodeOf<Kind::kTransaction> {
  std::string verb;
};

// ---- walking ----

class Visitor {
 public:
  virtual ~Visitor() = default;
  // Called before the node's children; true skips them.
  virtual bool Enter(Node& n) = 0;
  virtual void Leave(Node&) {}
};

void Walk(Node& n, Visitor& v);
inline void Walk(NodePtr& slot, Visitor& v) {
  if (slot) Walk(*slot, v);
}
inline void WalkAll(NodeList& list, Visitor& v) {
  for (NodePtr& p : list) Walk(p, v);
}

}  // namespace kuv::sqlguard::mysql
