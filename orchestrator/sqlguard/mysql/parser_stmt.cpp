// Whole statements: the script, and the statement kinds the analyzer sorts.
#include "sqlguard/mysql/parser.h"
#include "sqlguard/mysql/parser_impl.h"

namespace kuv::sqlguard::mysql {
// Takes the words in any order, repeating until a pass finds none. What is stored is the spelling
// from the given list, not the script's own text.
void Parser::StatementOptions(mysql::NameList& out, std::initializer_list<std::string_view> words) {
  for (bool more = true; more;) {
    more = false;
    for (std::string_view w : words) {
      if (AcceptWordText(w)) {
        Add(out, w);
        more = true;
      }
    }
  }
}

void Parser::SkipToEnd() {
  while (!AtEnd()) Next();
}

bool ParseInto(std::string_view text, Tree& tree) {
  // The text is copied into the tree's arena before lexing, so the parser works on a copy that
  // lives with the tree and not on the caller's buffer.
  tree.text = tree.arena.Copy(text);
  TokenBuffer tokens;
  if (!LexInto(tree.text, *tokens)) return false;
  Parser p(tree.text, *tokens, tree.arena);
  // Any ParseError turns into false, so one bad statement refuses the whole script. The tree's
  // text has been set by then, so after a failure the tree must not be taken as untouched. Other
  // exceptions pass through.
  try {
    tree.stmts = p.Script();
  } catch (const ParseError&) {
    return false;
  }
  return true;
}

std::optional<Tree> Parse(std::string_view text) {
  std::optional<Tree> tree(std::in_place);
  if (!ParseInto(text, *tree)) tree.reset();
  return tree;
}

// Empty statements are skipped and the last ";" is optional: ";;SELECT 1" gives one statement, and
// an empty text gives an empty list, not a failure.
NodeList Parser::Script() {
  NodeList out;
  for (;;) {
    while (AcceptOp(";")) {
    }
    if (Peek().type == Tok::kEnd) return out;
    Add(out, Statement());
    if (Peek().type != Tok::kEnd) ExpectOp(";");
  }
}

Node* Parser::Statement() {
  Nest nest(*this);
  // WITH may introduce an UPDATE, a DELETE or a query, so it is read first and handed on to
  // whichever follows. This has to come before StartsQuery, which would accept the WITH as a
  // query.
  if (IsWord("WITH")) {
    Node* with = WithClause();
    if (IsWord("UPDATE")) return UpdateStmt(with);
    if (IsWord("DELETE")) return DeleteStmt(with);
    return QueryExprAfterWith(with);
  }
  if (StartsQuery()) return QueryExpr();
  const Token& t = Peek();
  if (t.type != Tok::kWord) Fail();
  const std::string w = Upper(t);
  if (w == "INSERT" || w == "REPLACE") return InsertStmt(w == "REPLACE");
  if (w == "UPDATE") return UpdateStmt(nullptr);
  if (w == "DELETE") return DeleteStmt(nullptr);
  if (w == "CALL") return CallStmt();
  if (w == "SHOW") return ShowStmt();
  if (w == "EXPLAIN" || w == "DESCRIBE" || w == "DESC") return ExplainStmt();
  if (w == "CREATE") return CreateStmt();
  if (w == "DROP") return DropStmt();
  // Only the kind is kept for these; their names and arguments are skipped. DEALLOCATE without
  // PREPARE goes on to OtherStmt, which does not list it and fails.
  if (w == "PREPARE" || w == "EXECUTE" || (w == "DEALLOCATE" && IsWord("PREPARE", 1))) {
    Node* n = nullptr;
    if (w == "PREPARE") {
      n = New<Prepare>();
    } else if (w == "EXECUTE") {
      n = New<Execute>();
    } else {
      n = New<Deallocate>();
    }
    SkipToEnd();
    return n;
  }
  if (w == "BEGIN") {
    // Outside a routine body BEGIN only starts a transaction.
    auto tx = New<Transaction>();
    Next();
    AcceptWord("WORK");
    // Only an optional WORK may follow, so "BEGIN SELECT 1" fails here and is not read as a block.
    if (!AtEnd()) Fail();
    tx->verb = "BEGIN";
    return tx;
  }
  if (w == "COMMIT" || w == "ROLLBACK") {
    auto tx = New<Transaction>();
    size_t from = Pos();
    SkipToEnd();
    tx->verb = TextFrom(from);
    return tx;
  }
  return OtherStmt();
}

namespace {

// Statements read only far enough to be refused by kind.
constexpr std::string_view kOtherStatements[] = {
    "ALTER",    "ANALYZE",  "BACKUP",  "BINLOG", "CACHE",    "CHANGE",    "CHECK",    "CHECKSUM", "CREATE", "DO",
    "DROP",     "FLUSH",    "GET",     "GRANT",  "HANDLER",  "HELP",      "INSTALL",  "KILL",     "LOAD",   "LOCK",
    "OPTIMIZE", "PURGE",    "RELEASE", "RENAME", "REPAIR",   "RESET",     "RESIGNAL", "RESTART",  "REVOKE", "SAVEPOINT",
    "SET",      "SHUTDOWN", "SIGNAL",  "START",  "TRUNCATE", "UNINSTALL", "UNLOCK",   "USE",      "XA"};

}  // namespace

// The assigned values of SET var = value, ... (nothing for the other forms).
void Parser::SetValues(NodeList& out) {
  // An attempt that may be given up: on any ParseError the values are cleared and the position
  // goes back to SET. "SET a = 1, NAMES utf8" first adds 1, then finds no "=" after NAMES and ends
  // with nothing. An empty list therefore does not mean that the statement holds no expressions.
  size_t from = Pos();
  Next();
  try {
    do {
      if (IsWord("GLOBAL") || IsWord("SESSION") || IsWord("LOCAL")) Next();
      const Token& t = Peek();
      if (t.type != Tok::kVariable && t.type != Tok::kSystemVariable && !IsName()) Parser::Fail();
      Next();
      if (!AcceptOp("=")) ExpectOp(":=");
      Add(out, Expr());
    } while (AcceptOp(","));
    // Tokens left over after the last value mean that this was another form, so the values found
    // so far are dropped too.
    if (!AtEnd()) Parser::Fail();
  } catch (const ParseError&) {
    out.clear();
    Rewind(from);
  }
}

// Must be called with the position on the statement's first word, which is both the keyword and
// the start of the kept text. CreateStmt and DropStmt rewind for that reason. A word outside the
// list fails the parse.
Node* Parser::OtherStmt() {
  auto o = New<Other>();
  size_t from = Pos();
  for (std::string_view k : kOtherStatements) {
    if (IsWordText(k)) o->keyword = k;
  }
  if (o->keyword.empty()) Fail();
  if (o->keyword == "SET") SetValues(o->values);
  // SetValues leaves the position either at the end or back at SET; in both cases the text below
  // covers the whole statement.
  SkipToEnd();
  o->text = TextFrom(from);
  return o;
}

Node* Parser::AssignmentItem() {
  auto a = New<Assignment>();
  a->column = Identifier();
  // Identifier can yield other nodes than a column, and only a column may be assigned to here.
  // INSERT ... SET, ON DUPLICATE KEY UPDATE and UPDATE all share this rule.
  if (!As<ColumnRef>(a->column)) Fail();
  ExpectOp("=");
  a->value = Expr();
  return a;
}

Node* Parser::InsertStmt(bool replace) {
  Next();
  auto ins = New<Insert>();
  ins->replace = replace;
  StatementOptions(ins->options, {"LOW_PRIORITY", "DELAYED", "HIGH_PRIORITY", "IGNORE"});
  AcceptWord("INTO");
  ins->table = TableNameRef();
  if (IsWord("PARTITION")) Fail();
  // A parenthesis after the table opens the column list, unless a query follows it: "t (a, b)
  // VALUES ..." against "t (SELECT ...)". An empty list is accepted and leaves columns empty.
  if (IsOp("(") && !StartsQuery()) {
    Next();
    if (!IsOp(")")) {
      do {
        Node* c = Identifier();
        if (!As<ColumnRef>(c)) Fail();
        Add(ins->columns, c);
      } while (AcceptOp(","));
    }
    ExpectOp(")");
  }
  if (AcceptWord("VALUES") || AcceptWord("VALUE")) {
    do {
      ExpectOp("(");
      NodeList row;
      // "VALUES ()" gives an empty row. Row lengths are not compared with each other or with the
      // column list.
      if (!IsOp(")")) ExprList(row);
      ExpectOp(")");
      Add(ins->rows, std::move(row));
    } while (AcceptOp(","));
  } else if (AcceptWord("SET")) {
    do {
      Add(ins->sets, AssignmentItem());
    } while (AcceptOp(","));
  } else {
    ins->query = QueryExpr();
  }
  if (AcceptWord("ON")) {
    ExpectWord("DUPLICATE");
    ExpectWord("KEY");
    ExpectWord("UPDATE");
    do {
      Add(ins->on_duplicate, AssignmentItem());
    } while (AcceptOp(","));
  }
  return ins;
}

Node* Parser::UpdateStmt(Node* with) {
  ExpectWord("UPDATE");
  auto u = New<Update>();
  u->with = with;
  StatementOptions(u->options, {"LOW_PRIORITY", "IGNORE"});
  u->tables = TableRefs();
  ExpectWord("SET");
  do {
    Add(u->sets, AssignmentItem());
  } while (AcceptOp(","));
  if (AcceptWord("WHERE")) u->where = Expr();
  if (AcceptWord("ORDER")) {
    ExpectWord("BY");
    OrderBy(u->order_by);
  }
  LimitClause(u->limit);
  // LimitClause is shared with SELECT and accepts an offset, which UPDATE does not allow; both
  // "LIMIT 5, 10" and "LIMIT 10 OFFSET 5" are refused here.
  if (u->limit.offset) Fail();
  return u;
}

Node* Parser::DeleteStmt(Node* with) {
  ExpectWord("DELETE");
  auto d = New<Delete>();
  d->with = with;
  StatementOptions(d->options, {"LOW_PRIORITY", "QUICK", "IGNORE"});
  auto targets = [&] {
    do {
      Add(d->targets, TableNameRef(true));
    } while (AcceptOp(","));
  };
  if (AcceptWord("FROM")) {
    // "DELETE FROM t" and "DELETE FROM t USING ..." look alike until USING, so the names are first
    // read as targets. If no USING follows, they are dropped and the same tokens are read again as
    // a single table, this time with alias and hints. Targets thus stay empty in the one-table
    // form.
    size_t from = Pos();
    targets();
    if (AcceptWord("USING")) {
      d->using_form = true;
      d->tables = TableRefs();
    } else {
      d->targets.clear();
      Rewind(from);
      d->tables = TableFactor();
      if (IsOp(",") || IsWord("JOIN")) Fail();
    }
  } else {
    targets();
    ExpectWord("FROM");
    d->tables = TableRefs();
  }
  if (AcceptWord("WHERE")) d->where = Expr();
  if (AcceptWord("ORDER")) {
    ExpectWord("BY");
    OrderBy(d->order_by);
  }
  LimitClause(d->limit);
  if (d->limit.offset) Fail();
  return d;
}

Node* Parser::CallStmt() {
  ExpectWord("CALL");
  auto c = New<Call>();
  c->name = Name();
  if (AcceptOp(".")) {
    c->schema = c->name;
    c->name = AnyName();
  }
  // The parentheses are optional, and "CALL p" gives the same node as "CALL p()".
  if (AcceptOp("(")) {
    if (!IsOp(")")) ExprList(c->args);
    ExpectOp(")");
  }
  return c;
}

// The forms that are understood in full return early. A combination that fits none of them, such
// as EXTENDED with TABLES, drops through to the scan at the end.
Node* Parser::ShowStmt() {
  ExpectWord("SHOW");
  auto s = New<Show>();
  auto database = [&] {
    if (AcceptWord("FROM") || AcceptWord("IN")) {
      s->database = Name();
      s->has_database = true;
    }
  };
  auto filter = [&] {
    if (AcceptWord("LIKE")) {
      if (Peek().type != Tok::kString) Fail();
      s->like = Primary();
    } else if (AcceptWord("WHERE")) {
      s->where = Expr();
    }
  };
  size_t from = Pos();
  s->extended = AcceptWord("EXTENDED");
  s->full = AcceptWord("FULL");
  if (!s->extended && AcceptWord("TABLES")) {
    s->what = ShowKind::kTables;
    database();
    filter();
    return s;
  }
  if (!s->extended && !s->full && IsWord("TABLE") && IsWord("STATUS", 1)) {
    Next();
    Next();
    s->what = ShowKind::kTableStatus;
    database();
    filter();
    return s;
  }
  if (AcceptWord("COLUMNS") || AcceptWord("FIELDS")) {
    s->what = ShowKind::kColumns;
  } else if (!s->full && (IsWord("INDEX") || IsWord("INDEXES") || IsWord("KEYS"))) {
    s->what = ShowKind::kIndex;
    s->index_word = IsWord("INDEX") ? "INDEX" : IsWord("INDEXES") ? "INDEXES" : "KEYS";
    Next();
  }
  // Relies on a new Show starting as kOther, so any other value means that one of the two branches
  // above matched. A second FROM or IN names the database, as in "SHOW COLUMNS FROM t FROM d".
  if (s->what != ShowKind::kOther) {
    if (!AcceptWord("FROM")) ExpectWord("IN");
    s->table = TableNameRef();
    database();
    filter();
    return s;
  }
  if (!s->extended && !s->full && IsWord("CREATE") && IsWord("TABLE", 1)) {
    Next();
    Next();
    s->what = ShowKind::kCreateTable;
    s->table = TableNameRef();
    return s;
  }
  // Every other SHOW is refused; only the database it names matters.
  Rewind(from);
  // Takes the name after each FROM or IN, and the last one wins: "SHOW EVENTS FROM d" records d.
  while (!AtEnd()) {
    if ((IsWord("FROM") || IsWord("IN")) && IsName(1)) {
      Next();
      s->database = TextOf(Next());
      s->has_database = true;
      continue;
    }
    Next();
  }
  return s;
}

Node* Parser::ExplainStmt() {
  Next();
  auto e = New<Explain>();
  if (IsWord("FOR") && IsWord("CONNECTION", 1)) return OtherStmt();
  e->analyze = AcceptWord("ANALYZE");
  if (AcceptWord("FORMAT")) {
    ExpectOp("=");
    e->format = AnyName();
  }
  if (AcceptWord("EXTENDED") || AcceptWord("PARTITIONS")) {
  }
  // A WITH counts as the start of a query here, and since Statement does the reading, "EXPLAIN
  // WITH ... UPDATE" works as well.
  if (StartsQuery() || IsWord("INSERT") || IsWord("REPLACE") || IsWord("UPDATE") || IsWord("DELETE")) {
    e->stmt = Statement();
    return e;
  }
  // What remains is "DESCRIBE t [column]", which takes neither ANALYZE nor FORMAT. It is stored as
  // a SHOW COLUMNS node with the column as its LIKE value, so the two can be handled alike.
  if (e->analyze || !e->format.empty() || !IsName()) Fail();
  e->describe = true;
  auto show = New<Show>();
  show->what = ShowKind::kColumns;
  show->table = TableNameRef();
  if (Peek().type == Tok::kString) {
    show->like = Primary();
  } else if (IsName()) {
    auto l = New<Literal>();
    l->text = TextOf(Next());
    show->like = l;
  }
  e->stmt = show;
  return e;
}

Node* Parser::CreateStmt() {
  // Two marks are kept: start, to rewind to when this is no procedure, and head_from, for the text
  // between CREATE and PROCEDURE. A mismatch in the head clears a flag and does not fail, so such
  // a CREATE still reaches OtherStmt.
  size_t start = Pos();
  Next();
  size_t head_from = Pos();
  // Only [OR REPLACE] [DEFINER = user] may stand before PROCEDURE; any other
  // CREATE is read no further, being refused by kind.
  bool head = true;
  if (AcceptWord("OR")) head = AcceptWord("REPLACE");
  if (head && AcceptWord("DEFINER")) {
    head = AcceptOp("=");
    if (head && AcceptWord("CURRENT_USER")) {
      if (AcceptOp("(")) head = AcceptOp(")");
    } else if (head) {
      Tok t = Peek().type;
      head = t == Tok::kString || t == Tok::kQuoted || t == Tok::kWord;
      if (head) Next();
      // The host part of a user arrives as a variable token of its own and is taken only when it
      // is not marked as spaced from the name.
      if (head && Peek().type == Tok::kVariable && !Peek().spaced) Next();
    }
  }
  std::string_view head_text = Pos() != head_from ? TextFrom(head_from) : "";
  if (!head || !IsWord("PROCEDURE")) {
    Rewind(start);
    return OtherStmt();
  }
  auto c = New<CreateProcedure>();
  c->head = head_text;
  Next();
  if (IsWord("IF") && IsWord("NOT", 1)) {
    Next();
    Next();
    ExpectWord("EXISTS");
    c->if_not_exists = true;
  }
  c->name = Name();
  if (AcceptOp(".")) {
    c->schema = c->name;
    c->name = AnyName();
  }
  ExpectOp("(");
  if (!IsOp(")")) {
    do {
      Param p;
      if (IsWord("IN") || IsWord("OUT") || IsWord("INOUT")) {
        p.mode = IsWord("IN") ? "IN" : IsWord("OUT") ? "OUT" : "INOUT";
        Next();
      }
      p.name = Name();
      // The comma and parenthesis inside "DECIMAL(10,2)" belong to the type; only those outside it
      // end the parameter.
      p.type = TypeText({",", ")"});
      Add(c->params, p);
    } while (AcceptOp(","));
  }
  ExpectOp(")");
  // Characteristics may come in any order and may repeat, each kept as its own text. The first
  // word that starts none of them begins the body.
  for (;;) {
    size_t from = Pos();
    if (AcceptWord("COMMENT")) {
      if (Next().type != Tok::kString) Fail();
    } else if (AcceptWord("LANGUAGE")) {
      ExpectWord("SQL");
    } else if (AcceptWord("NOT")) {
      ExpectWord("DETERMINISTIC");
    } else if (AcceptWord("DETERMINISTIC")) {
    } else if (AcceptWord("CONTAINS")) {
      ExpectWord("SQL");
    } else if (AcceptWord("NO")) {
      ExpectWord("SQL");
    } else if (AcceptWord("READS") || AcceptWord("MODIFIES")) {
      ExpectWord("SQL");
      ExpectWord("DATA");
    } else if (IsWord("SQL") && IsWord("SECURITY", 1)) {
      Next();
      Next();
      if (!AcceptWord("DEFINER")) ExpectWord("INVOKER");
    } else {
      break;
    }
    Add(c->characteristics, TextFrom(from));
  }
  // The body is a single statement, often a BEGIN block. The ";" marks inside a block are consumed
  // by RoutineStatements, so Script sees only the one after the whole procedure.
  c->body = RoutineStatement();
  return c;
}

Node* Parser::DropStmt() {
  size_t start = Pos();
  Next();
  // "DROP PREPARE" yields the same node as "DEALLOCATE PREPARE". Any DROP other than this and
  // PROCEDURE is rewound, so that its kept text starts at DROP.
  if (AcceptWord("PREPARE")) {
    SkipToEnd();
    return New<Deallocate>();
  }
  if (!AcceptWord("PROCEDURE")) {
    Rewind(start);
    return OtherStmt();
  }
  auto d = New<DropProcedure>();
  if (IsWord("IF") && IsWord("EXISTS", 1)) {
    Next();
    Next();
    d->if_exists = true;
  }
  d->name = Name();
  if (AcceptOp(".")) {
    d->schema = d->name;
    d->name = AnyName();
  }
  return d;
}

}  // namespace kuv::sqlguard::mysql
