// The statement tree of the MySQL dialect, with a walker that enters every
// node before its children and leaves it after them. A tree lives in the
// arena of the Tree that read it: nodes, lists and the names and values
// they hold (views into the Tree's copy of the text, or into the arena where
// a value had to be decoded) are freed together, and nothing in a node has a
// destructor to run. Each slot (NodePtr) holds one node; whoever changes a
// tree replaces what a slot holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kuv::sqlguard::mysql {

// The memory of one tree: allocation is a pointer bump, and everything goes
// at once when the arena does. A thread keeps one freed block for the next
// statement it reads.
class Arena {
 public:
  Arena() = default;
  Arena(Arena&& o) noexcept
      : blocks_(std::exchange(o.blocks_, nullptr)),
        next_(std::exchange(o.next_, nullptr)),
        end_(std::exchange(o.end_, nullptr)) {}
  Arena& operator=(Arena&& o) noexcept {
    if (this != &o) {
      Release();
      blocks_ = std::exchange(o.blocks_, nullptr);
      next_ = std::exchange(o.next_, nullptr);
      end_ = std::exchange(o.end_, nullptr);
    }
    return *this;
  }
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() { Release(); }

  // The free space starts and ends at a multiple of kAlign (both are null
  // before the first block), so that what needs no more than that is taken
  // from it without aligning.
  static constexpr size_t kAlign = 8;
  void* Allocate(size_t size, size_t align) {
    // (Nothing is taken here for size 0, nor before the first block.)
    if (align <= kAlign && size - 1 < static_cast<size_t>(end_ - next_)) {
      char* at = next_;
      next_ += Rounded(size);
      return at;
    }
    return AllocateAligned(size, align);
  }

  // A node or record in the arena. Nothing in it may need a destructor:
  // the arena never runs one.
  template <typename T>
  T* New() {
    static_assert(std::is_trivially_destructible_v<T>, "arena objects are never destroyed");
    return new (Allocate(sizeof(T), alignof(T))) T();
  }

  // A copy of the text in the arena.
  std::string_view Copy(std::string_view s);
  // The two texts one after the other, in the arena.
  std::string_view Join(std::string_view a, std::string_view b);

 private:
  struct Block {
    Block* next;
    size_t size;
  };
  static constexpr size_t Rounded(size_t size) { return (size + kAlign - 1) & ~(kAlign - 1); }
  void* AllocateAligned(size_t size, size_t align);
  void* Grow(size_t size, size_t align);
  void Release();

  Block* blocks_ = nullptr;
  char* next_ = nullptr;
  char* end_ = nullptr;
};

// A growable array in an arena: what it outgrows stays in the arena until
// the arena goes. Moving a list leaves the source empty.
template <typename T>
class List {
  static_assert(std::is_trivially_destructible_v<T>, "list items are never destroyed");

 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;

  List() = default;
  List(List&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), cap_(std::exchange(o.cap_, 0)) {}
  List& operator=(List&& o) noexcept {
    if (this != &o) {
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      cap_ = std::exchange(o.cap_, 0);
    }
    return *this;
  }
  List(const List&) = delete;
  List& operator=(const List&) = delete;

  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T& front() { return data_[0]; }
  const T& front() const { return data_[0]; }
  T& back() { return data_[size_ - 1]; }
  const T& back() const { return data_[size_ - 1]; }
  void clear() { size_ = 0; }
  void pop_back() { --size_; }

  void reserve(Arena& arena, size_t n) {
    if (n > cap_) Regrow(arena, n);
  }
  void push_back(Arena& arena, T v) {
    if (size_ == cap_) Regrow(arena, cap_ == 0 ? 4 : cap_ * 2);
    new (data_ + size_) T(std::move(v));
    ++size_;
  }

 private:
  void Regrow(Arena& arena, size_t cap) {
    // The items' own size, pointers as they are in a list of pointers.
    // NOLINTNEXTLINE(bugprone-sizeof-expression)
    T* data = static_cast<T*>(arena.Allocate(sizeof(T) * cap, alignof(T)));
    for (size_t i = 0; i < size_; ++i) new (data + i) T(std::move(data_[i]));
    data_ = data;
    cap_ = cap;
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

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

// A kind as a bit of a set of kinds.
constexpr uint64_t KindBit(Kind k) { return uint64_t{1} << static_cast<unsigned>(k); }
static_assert(static_cast<unsigned>(Kind::kTransaction) < 64, "every kind is a bit of a 64-bit set");

struct Node;

// The slot of one node: moving the node to another slot empties this one.
class NodePtr {
 public:
  NodePtr() = default;
  NodePtr(std::nullptr_t) {}
  template <typename T>
    requires std::is_convertible_v<T*, Node*>
  NodePtr(T* node) : node_(node) {}
  NodePtr(NodePtr&& o) noexcept : node_(std::exchange(o.node_, nullptr)) {}
  NodePtr& operator=(NodePtr&& o) noexcept {
    if (this != &o) node_ = std::exchange(o.node_, nullptr);
    return *this;
  }
  NodePtr(const NodePtr&) = delete;
  NodePtr& operator=(const NodePtr&) = delete;

  Node* get() const { return node_; }
  Node* operator->() const { return node_; }
  Node& operator*() const { return *node_; }
  explicit operator bool() const { return node_ != nullptr; }
  bool operator==(std::nullptr_t) const { return node_ == nullptr; }

 private:
  Node* node_ = nullptr;
};

using NodeList = List<NodePtr>;
// Names as written (unquoted), in the order written.
using NameList = List<std::string_view>;

// A node is its kind and its fields: the walker finds a node's children by
// its kind (EachChild), so a node has no virtual functions.
struct Node {
  explicit Node(Kind k) : kind(k) {}
  // Calls `f` on each slot (NodePtr) and list of slots (NodeList) holding a
  // child, in the order written; nodes with children say which.
  template <typename F>
  void Children(F&&) {}
  const Kind kind;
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

// kParam is a "?" placeholder, whose value the call sends beside the
// statement.
enum class Lit { kString, kInteger, kDecimal, kFloat, kHex, kBit, kNull, kTrue, kFalse, kParam };

struct Literal : NodeOf<Kind::kLiteral> {
  Lit lit = Lit::kString;
  // A string's value, or a number, hex or bit literal's digits as written.
  std::string_view text;
  // A charset introducer (_utf8mb4, N) or a temporal type (DATE, TIME,
  // TIMESTAMP) written before a string.
  std::string_view introducer;
};

struct ColumnRef : NodeOf<Kind::kColumn> {
  std::string_view schema;
  std::string_view table;
  std::string_view name;
};

struct Variable : NodeOf<Kind::kVariable> {
  std::string_view name;
  bool system = false;
};

// A bare keyword standing where an expression would (a unit of time).
struct Keyword : NodeOf<Kind::kKeyword> {
  std::string_view text;
};

struct Unary : NodeOf<Kind::kUnary> {
  std::string_view op;  // "-", "+", "~", "!", "NOT", "BINARY"
  NodePtr operand;
  template <typename F>
  void Children(F&& f) {
    f(operand);
  }
};

struct Binary : NodeOf<Kind::kBinary> {
  std::string_view op;  // upper-case words, symbols as written
  NodePtr left;
  NodePtr right;
  template <typename F>
  void Children(F&& f) {
    f(left);
    f(right);
  }
};

struct Is : NodeOf<Kind::kIs> {
  NodePtr operand;
  bool negated = false;
  std::string_view what;  // NULL, TRUE, FALSE, UNKNOWN
  template <typename F>
  void Children(F&& f) {
    f(operand);
  }
};

struct Between : NodeOf<Kind::kBetween> {
  NodePtr operand, low, high;
  bool negated = false;
  template <typename F>
  void Children(F&& f) {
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
  template <typename F>
  void Children(F&& f) {
    f(operand);
    f(list);
    f(query);
  }
};

struct Like : NodeOf<Kind::kLike> {
  NodePtr operand, pattern, escape;
  bool negated = false;
  template <typename F>
  void Children(F&& f) {
    f(operand);
    f(pattern);
    f(escape);
  }
};

// ANY, SOME or ALL (subquery) on the right of a comparison.
struct Quantified : NodeOf<Kind::kQuantified> {
  std::string_view quantifier;
  NodePtr query;
  template <typename F>
  void Children(F&& f) {
    f(query);
  }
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
  std::string_view schema;
  std::string_view name;  // as written
  bool quoted = false;    // written in backquotes
  NodeList args;
  FuncForm form = FuncForm::kPlain;
  // The type, charset, unit or trim direction of the special forms.
  std::string_view extra;
  template <typename F>
  void Children(F&& f) {
    f(args);
  }
};

struct WindowFrameBound {
  std::string_view kind;  // UNBOUNDED PRECEDING, CURRENT ROW, PRECEDING, FOLLOWING, UNBOUNDED FOLLOWING
  NodePtr value;
};

struct WindowSpec : NodeOf<Kind::kWindowSpec> {
  std::string_view name;  // OVER name, or the base window of a spec
  NodeList partition;
  NodeList order;          // OrderItem
  std::string_view units;  // ROWS or RANGE; empty without frame
  NodePtr start, end;      // frame bounds' values where a bound has one
  std::string_view start_kind, end_kind;
  bool between = false;
  template <typename F>
  void Children(F&& f) {
    f(partition);
    f(order);
    f(start);
    f(end);
  }
};

struct Aggregate : NodeOf<Kind::kAggregate> {
  std::string_view name;
  bool distinct = false;
  bool star = false;  // COUNT(*)
  NodeList args;
  NodeList order;  // GROUP_CONCAT ... ORDER BY
  NodePtr separator;
  NodePtr over;  // WindowSpec
  template <typename F>
  void Children(F&& f) {
    f(args);
    f(order);
    f(separator);
    f(over);
  }
};

struct WindowFunc : NodeOf<Kind::kWindowFunc> {
  std::string_view name;
  NodeList args;
  std::string_view nulls;  // RESPECT NULLS / IGNORE NULLS, FROM FIRST/LAST
  NodePtr over;
  template <typename F>
  void Children(F&& f) {
    f(args);
    f(over);
  }
};

struct CaseExpr : NodeOf<Kind::kCase> {
  NodePtr operand;
  NodeList whens;  // pairs: condition, result
  NodePtr otherwise;
  template <typename F>
  void Children(F&& f) {
    f(operand);
    f(whens);
    f(otherwise);
  }
};

struct Subquery : NodeOf<Kind::kSubquery> {
  NodePtr query;
  template <typename F>
  void Children(F&& f) {
    f(query);
  }
};

struct Exists : NodeOf<Kind::kExists> {
  NodePtr query;
  template <typename F>
  void Children(F&& f) {
    f(query);
  }
};

struct Row : NodeOf<Kind::kRow> {
  NodeList items;
  bool keyword = false;  // written ROW(...)
  template <typename F>
  void Children(F&& f) {
    f(items);
  }
};

struct Interval : NodeOf<Kind::kInterval> {
  NodePtr value;
  std::string_view unit;
  template <typename F>
  void Children(F&& f) {
    f(value);
  }
};

struct Collate : NodeOf<Kind::kCollate> {
  NodePtr operand;
  std::string_view collation;
  template <typename F>
  void Children(F&& f) {
    f(operand);
  }
};

// DEFAULT, or DEFAULT(column).
struct DefaultExpr : NodeOf<Kind::kDefault> {
  NodePtr column;
  template <typename F>
  void Children(F&& f) {
    f(column);
  }
};

// ---- queries ----

struct Cte {
  std::string_view name;
  NameList columns;
  NodePtr query;
};

struct With : NodeOf<Kind::kWith> {
  bool recursive = false;
  List<Cte> ctes;
  template <typename F>
  void Children(F&& f) {
    for (Cte& c : ctes) f(c.query);
  }
};

struct OrderItem : NodeOf<Kind::kOrderItem> {
  NodePtr expr;
  bool desc = false;
  bool asc = false;
  template <typename F>
  void Children(F&& f) {
    f(expr);
  }
};

struct Limit {
  NodePtr count;
  NodePtr offset;
  bool Present() const { return count != nullptr; }
};

struct Field : NodeOf<Kind::kField> {
  NodePtr expr;  // null for a star
  bool star = false;
  std::string_view star_schema, star_table;
  std::string_view alias;
  bool has_alias = false;
  template <typename F>
  void Children(F&& f) {
    f(expr);
  }
};

struct TableName : NodeOf<Kind::kTableName> {
  std::string_view schema;
  std::string_view name;
  bool star = false;  // t.* in a multi-table DELETE
};

struct TableSource : NodeOf<Kind::kTableSource> {
  NodePtr source;  // TableName, Select, SetOp or Join
  std::string_view alias;
  bool lateral = false;
  NameList columns;
  // PARTITION (...) and index hints, restored as written.
  std::string_view partition;
  std::string_view hints;
  template <typename F>
  void Children(F&& f) {
    f(source);
  }
};

struct Join : NodeOf<Kind::kJoin> {
  NodePtr left, right;
  std::string_view type;  // ",", JOIN, INNER JOIN, CROSS JOIN, LEFT JOIN, RIGHT JOIN, STRAIGHT_JOIN
  bool natural = false;
  NodePtr on;
  NameList usings;
  template <typename F>
  void Children(F&& f) {
    f(left);
    f(right);
    f(on);
  }
};

enum class SelectForm { kNormal, kTable, kValues };

struct NamedWindow {
  std::string_view name;
  NodePtr spec;
};

struct Select : NodeOf<Kind::kSelect> {
  NodePtr with;
  SelectForm form = SelectForm::kNormal;
  NameList options;  // DISTINCT, SQL_CALC_FOUND_ROWS, ...
  NodeList fields;
  NodePtr from;
  NodePtr where;
  NodeList group_by;
  bool rollup = false;
  NodePtr having;
  List<NamedWindow> windows;
  NodeList order_by;
  Limit limit;
  bool into = false;
  std::string_view lock;  // FOR UPDATE, LOCK IN SHARE MODE, ...
  NodeList values;        // VALUES ROW(...) rows
  template <typename F>
  void Children(F&& f) {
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
  std::string_view op;          // empty for the first; UNION, EXCEPT, INTERSECT
  std::string_view quantifier;  // ALL, DISTINCT or empty
  NodePtr query;
};

struct SetOp : NodeOf<Kind::kSetOp> {
  NodePtr with;
  List<SetBranch> branches;
  NodeList order_by;
  Limit limit;
  template <typename F>
  void Children(F&& f) {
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
  template <typename F>
  void Children(F&& f) {
    f(column);
    f(value);
  }
};

struct Insert : NodeOf<Kind::kInsert> {
  bool replace = false;
  NameList options;
  NodePtr table;  // TableName
  NodeList columns;
  List<NodeList> rows;
  NodePtr query;
  NodeList sets;
  NodeList on_duplicate;
  template <typename F>
  void Children(F&& f) {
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
  NameList options;
  NodePtr tables;
  NodeList sets;
  NodePtr where;
  NodeList order_by;
  Limit limit;
  template <typename F>
  void Children(F&& f) {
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
  NameList options;
  NodeList targets;         // TableName, multi-table form
  bool using_form = false;  // DELETE FROM targets USING tables
  NodePtr tables;
  NodePtr where;
  NodeList order_by;
  Limit limit;
  template <typename F>
  void Children(F&& f) {
    f(with);
    f(targets);
    f(tables);
    f(where);
    f(order_by);
    f(limit.count);
  }
};

struct Call : NodeOf<Kind::kCall> {
  std::string_view schema;
  std::string_view name;
  NodeList args;
  template <typename F>
  void Children(F&& f) {
    f(args);
  }
};

struct Param {
  std::string_view mode;  // IN, OUT, INOUT or empty
  std::string_view name;
  std::string_view type;
};

struct CreateProcedure : NodeOf<Kind::kCreateProcedure> {
  std::string_view head;  // OR REPLACE, DEFINER = ..., as restored text
  bool if_not_exists = false;
  std::string_view schema;
  std::string_view name;
  List<Param> params;
  NameList characteristics;
  NodePtr body;
  template <typename F>
  void Children(F&& f) {
    f(body);
  }
};

struct DropProcedure : NodeOf<Kind::kDropProcedure> {
  bool if_exists = false;
  std::string_view schema;
  std::string_view name;
};

enum class ShowKind { kTables, kTableStatus, kColumns, kIndex, kCreateTable, kOther };

struct Show : NodeOf<Kind::kShow> {
  ShowKind what = ShowKind::kOther;
  bool full = false;
  bool extended = false;
  std::string_view index_word;  // INDEX, INDEXES or KEYS
  NodePtr table;                // TableName
  std::string_view database;
  bool has_database = false;
  NodePtr like;  // a string literal
  NodePtr where;
  template <typename F>
  void Children(F&& f) {
    f(table);
    f(like);
    f(where);
  }
};

struct Explain : NodeOf<Kind::kExplain> {
  bool analyze = false;
  bool describe = false;  // DESCRIBE t: the statement is SHOW COLUMNS of t
  std::string_view format;
  NodePtr stmt;
  template <typename F>
  void Children(F&& f) {
    f(stmt);
  }
};

struct Prepare : NodeOf<Kind::kPrepare> {};
struct Execute : NodeOf<Kind::kExecute> {};
struct Deallocate : NodeOf<Kind::kDeallocate> {};

// A statement the analyzer never admits, kept as written.
struct Other : NodeOf<Kind::kOther> {
  std::string_view keyword;
  std::string_view text;
  // The values a SET assigns, so that what they read is seen.
  NodeList values;
  template <typename F>
  void Children(F&& f) {
    f(values);
  }
};

// ---- compound statements ----

struct Block : NodeOf<Kind::kBlock> {
  std::string_view label;
  NodeList decls;
  NodeList stmts;
  template <typename F>
  void Children(F&& f) {
    f(decls);
    f(stmts);
  }
};

struct DeclareVar : NodeOf<Kind::kDeclareVar> {
  NameList names;
  std::string_view type;
  NodePtr value;
  template <typename F>
  void Children(F&& f) {
    f(value);
  }
};

struct DeclareCursor : NodeOf<Kind::kDeclareCursor> {
  std::string_view name;
  NodePtr query;
  template <typename F>
  void Children(F&& f) {
    f(query);
  }
};

struct DeclareHandler : NodeOf<Kind::kDeclareHandler> {
  std::string_view action;      // CONTINUE, EXIT, UNDO
  std::string_view conditions;  // restored text
  NodePtr stmt;
  template <typename F>
  void Children(F&& f) {
    f(stmt);
  }
};

struct IfBranch {
  NodePtr cond;  // null for ELSE
  NodeList stmts;
};

struct IfStmt : NodeOf<Kind::kIf> {
  List<IfBranch> branches;
  template <typename F>
  void Children(F&& f) {
    for (IfBranch& b : branches) {
      f(b.cond);
      f(b.stmts);
    }
  }
};

struct CaseStmt : NodeOf<Kind::kCaseStmt> {
  NodePtr value;
  List<IfBranch> whens;  // the last may be ELSE (null condition)
  template <typename F>
  void Children(F&& f) {
    f(value);
    for (IfBranch& b : whens) {
      f(b.cond);
      f(b.stmts);
    }
  }
};

struct While : NodeOf<Kind::kWhile> {
  std::string_view label;
  NodePtr cond;
  NodeList body;
  template <typename F>
  void Children(F&& f) {
    f(cond);
    f(body);
  }
};

struct Repeat : NodeOf<Kind::kRepeat> {
  std::string_view label;
  NodeList body;
  NodePtr cond;
  template <typename F>
  void Children(F&& f) {
    f(body);
    f(cond);
  }
};

struct Loop : NodeOf<Kind::kLoop> {
  std::string_view label;
  NodeList body;
  template <typename F>
  void Children(F&& f) {
    f(body);
  }
};

// OPEN, FETCH ... INTO, CLOSE of a cursor, restored as written.
struct CursorStmt : NodeOf<Kind::kCursorStmt> {
  std::string_view text;
};

// LEAVE or ITERATE a label.
struct Flow : NodeOf<Kind::kFlow> {
  std::string_view verb;
  std::string_view label;
};

// COMMIT or ROLLBACK.
struct Transaction : NodeOf<Kind::kTransaction> {
  std::string_view verb;
};

// ---- the tree ----

// The statements of one text and the memory they live in: the nodes are
// reached through the Tree that owns their arena, so none outlives it.
// Moving a Tree moves no node.
struct Tree {
  Arena arena;
  // The Tree's own copy of the text read: names and values view into it.
  std::string_view text;
  NodeList stmts;

  size_t size() const { return stmts.size(); }
  bool empty() const { return stmts.empty(); }
  NodePtr& front() { return stmts.front(); }
  const NodePtr& front() const { return stmts.front(); }
  NodePtr* begin() { return stmts.begin(); }
  NodePtr* end() { return stmts.end(); }
};

// ---- walking ----

// Calls `f` on each child slot of `n` that holds a node, in the order
// written.
template <typename F>
void EachChild(Node& n, F&& f) {
  struct {
    F& f;
    void operator()(NodePtr& p) const {
      if (p) f(p);
    }
    void operator()(NodeList& list) const {
      for (NodePtr& p : list) (*this)(p);
    }
  } each{f};
  // Every kind is listed: a kind added without a case does not compile.
  switch (n.kind) {
    case Kind::kLiteral: return static_cast<Literal&>(n).Children(each);
    case Kind::kColumn: return static_cast<ColumnRef&>(n).Children(each);
    case Kind::kVariable: return static_cast<Variable&>(n).Children(each);
    case Kind::kKeyword: return static_cast<Keyword&>(n).Children(each);
    case Kind::kUnary: return static_cast<Unary&>(n).Children(each);
    case Kind::kBinary: return static_cast<Binary&>(n).Children(each);
    case Kind::kIs: return static_cast<Is&>(n).Children(each);
    case Kind::kBetween: return static_cast<Between&>(n).Children(each);
    case Kind::kIn: return static_cast<In&>(n).Children(each);
    case Kind::kLike: return static_cast<Like&>(n).Children(each);
    case Kind::kQuantified: return static_cast<Quantified&>(n).Children(each);
    case Kind::kFunc: return static_cast<Func&>(n).Children(each);
    case Kind::kAggregate: return static_cast<Aggregate&>(n).Children(each);
    case Kind::kWindowFunc: return static_cast<WindowFunc&>(n).Children(each);
    case Kind::kCase: return static_cast<CaseExpr&>(n).Children(each);
    case Kind::kSubquery: return static_cast<Subquery&>(n).Children(each);
    case Kind::kExists: return static_cast<Exists&>(n).Children(each);
    case Kind::kRow: return static_cast<Row&>(n).Children(each);
    case Kind::kInterval: return static_cast<Interval&>(n).Children(each);
    case Kind::kCollate: return static_cast<Collate&>(n).Children(each);
    case Kind::kDefault: return static_cast<DefaultExpr&>(n).Children(each);
    case Kind::kSelect: return static_cast<Select&>(n).Children(each);
    case Kind::kSetOp: return static_cast<SetOp&>(n).Children(each);
    case Kind::kWith: return static_cast<With&>(n).Children(each);
    case Kind::kField: return static_cast<Field&>(n).Children(each);
    case Kind::kTableName: return static_cast<TableName&>(n).Children(each);
    case Kind::kTableSource: return static_cast<TableSource&>(n).Children(each);
    case Kind::kJoin: return static_cast<Join&>(n).Children(each);
    case Kind::kOrderItem: return static_cast<OrderItem&>(n).Children(each);
    case Kind::kWindowSpec: return static_cast<WindowSpec&>(n).Children(each);
    case Kind::kInsert: return static_cast<Insert&>(n).Children(each);
    case Kind::kAssignment: return static_cast<Assignment&>(n).Children(each);
    case Kind::kUpdate: return static_cast<Update&>(n).Children(each);
    case Kind::kDelete: return static_cast<Delete&>(n).Children(each);
    case Kind::kCall: return static_cast<Call&>(n).Children(each);
    case Kind::kCreateProcedure: return static_cast<CreateProcedure&>(n).Children(each);
    case Kind::kDropProcedure: return static_cast<DropProcedure&>(n).Children(each);
    case Kind::kShow: return static_cast<Show&>(n).Children(each);
    case Kind::kExplain: return static_cast<Explain&>(n).Children(each);
    case Kind::kPrepare: return static_cast<Prepare&>(n).Children(each);
    case Kind::kExecute: return static_cast<Execute&>(n).Children(each);
    case Kind::kDeallocate: return static_cast<Deallocate&>(n).Children(each);
    case Kind::kOther: return static_cast<Other&>(n).Children(each);
    case Kind::kBlock: return static_cast<Block&>(n).Children(each);
    case Kind::kDeclareVar: return static_cast<DeclareVar&>(n).Children(each);
    case Kind::kDeclareCursor: return static_cast<DeclareCursor&>(n).Children(each);
    case Kind::kDeclareHandler: return static_cast<DeclareHandler&>(n).Children(each);
    case Kind::kIf: return static_cast<IfStmt&>(n).Children(each);
    case Kind::kCaseStmt: return static_cast<CaseStmt&>(n).Children(each);
    case Kind::kWhile: return static_cast<While&>(n).Children(each);
    case Kind::kRepeat: return static_cast<Repeat&>(n).Children(each);
    case Kind::kLoop: return static_cast<Loop&>(n).Children(each);
    case Kind::kCursorStmt: return static_cast<CursorStmt&>(n).Children(each);
    case Kind::kFlow: return static_cast<Flow&>(n).Children(each);
    case Kind::kTransaction: return static_cast<Transaction&>(n).Children(each);
  }
}

class Visitor {
 public:
  virtual ~Visitor() = default;
  // Called before the node's children; true skips them.
  virtual bool Enter(Node& n) = 0;
  virtual void Leave(Node&) {}
};

// Walks the tree under `n` with `v`: a Visitor, or a final class of one,
// whose calls are then direct.
template <typename V>
void Walk(Node& n, V& v) {
  if (!v.Enter(n)) EachChild(n, [&v](NodePtr& child) { Walk(*child, v); });
  v.Leave(n);
}
template <typename V>
void Walk(NodePtr& slot, V& v) {
  if (slot) Walk(*slot, v);
}

}  // namespace kuv::sqlguard::mysql
