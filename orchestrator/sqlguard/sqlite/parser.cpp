/*
 * Reads the tokens of SQLite text into a tree of nodes by recursive descent. Parse runs Lex, then
 * a Parser, which first drops white space and comments into the compact list sig_ and from then on
 * moves pos_ forward through it. Each grammar method begins at pos_, takes its tokens and returns
 * a node that spans them. Expressions go from Expr down to PrimaryInner, one method for each level
 * of precedence. An error sets failed_ and moves pos_ to the end, so the methods still running
 * find nothing more to match and unwind.
 */
#include <algorithm>
#include <array>
#include <cstdint>

#include "base/text.h"
#include "sqlguard/sqlite/tree.h"

namespace kuv::sqlguard::sqlite {

// Defined with the lexer; Parse calls it before a Parser is built, since the constructor reads the
// tokens it leaves.
bool Lex(Tree& tree);

namespace {

// Words that never stand for a name where the grammar would also accept a
// keyword: a bare alias or column of one of these spellings is a syntax
// error, so the reader never mistakes a clause for a name.
constexpr std::string_view kReserved[] = {
    "all",       "and",       "as",       "between",      "by",           "case",
    "cast",      "collate",   "cross",    "current_date", "current_time", "current_timestamp",
    "default",   "delete",    "distinct", "do",           "else",         "end",
    "escape",    "except",    "exists",   "from",         "full",         "glob",
    "group",     "having",    "in",       "indexed",      "inner",        "insert",
    "intersect", "into",      "is",       "isnull",       "join",         "left",
    "like",      "limit",     "match",    "natural",      "not",          "notnull",
    "null",      "offset",    "on",       "or",           "order",        "outer",
    "regexp",    "returning", "right",    "select",       "set",          "then",
    "union",     "update",    "using",    "values",       "when",         "where",
    "window",    "with"};

// First words of statements that Other takes as a run of tokens, without reading what is inside.
constexpr std::string_view kOtherStatements[] = {"alter",    "analyze",   "attach", "begin",  "commit",  "end",
                                                 "create",   "detach",    "drop",   "pragma", "reindex", "release",
                                                 "rollback", "savepoint", "vacuum", "replace"};

// Deeper nesting than this is refused rather than risking the stack.
constexpr int kMaxDepth = 150;

// kReserved in an open-addressed table by a hash of the lower-case word:
// every word of a statement is looked up, most of them names.
constexpr uint32_t WordHash(std::string_view lower) {
  uint32_t h = 2166136261u;
  for (char c : lower) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}
// Far more slots than words, so empty ones always remain. Reserved depends on that, because an
// empty slot is what ends its search for a word that is not there.
constexpr size_t kReservedSlots = 256;
constexpr auto kReservedTable = [] {
  std::array<std::string_view, kReservedSlots> out{};
  for (std::string_view w : kReserved) {
    // On a collision the word goes into the next free slot, wrapping at the end. Reserved must
    // probe in the same order with the same hash.
    size_t i = WordHash(w) % kReservedSlots;
    while (!out[i].empty()) i = (i + 1) % kReservedSlots;
    out[i] = w;
  }
  return out;
}();
// Comes to 17, the length of current_timestamp, and grows by itself if a longer word is added.
constexpr size_t kLongestReserved = std::ranges::max(kReserved, {}, &std::string_view::size).size();

bool Reserved(std::string_view word) {
  char lower[kLongestReserved];
  // A longer word cannot be reserved, and this test also keeps the loop below inside the buffer.
  if (word.size() > sizeof(lower)) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string_view w(lower, word.size());
  for (size_t i = WordHash(w) % kReservedSlots; !kReservedTable[i].empty(); i = (i + 1) % kReservedSlots) {
    if (kReservedTable[i] == w) return true;
  }
  return false;
}

}  // namespace

// Punctuation of up to four characters as one number, so that the reader's
// many tries of an operator compare numbers, not text; longer punctuation
// packs to a value no short one has.
constexpr uint32_t PackPunct(std::string_view p) {
  if (p.size() > 4) return UINT32_MAX;
  uint32_t v = 0;
  // Each character takes eight bits: "->" packs to 0x2D3E.
  for (char c : p) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

// Reads one Tree once. The methods keep to a few rules: a node pointer is never null except from
// Alias, and an optional WITH that is passed in; Kw and P only look, AcceptKw and AcceptP step
// over a match, ExpectKw and ExpectP fail without one.
class Parser {
 public:
  // Sig entries hold views of the tree's text, so the tree must stay in place and unchanged while
  // the parser runs.
  explicit Parser(Tree& t) : t_(t) {
    sig_.reserve(t.tokens_.size());
    for (size_t i = 0; i < t.tokens_.size(); ++i) {
      TokenKind k = t.tokens_[i].Kind;
      if (k == TokenKind::kSpace || k == TokenKind::kComment) continue;
      std::string_view text = t.TokenText(i);
      Sig s{.token = i, .text = text, .kind = k};
      if (k == TokenKind::kWord) {
        s.reserved = Reserved(text);
        // Keywords are ASCII letters: a word of another first letter or
        // length never spells the one asked for.
        s.first = static_cast<char>(text.empty() ? 0 : text[0] | 0x20);
      } else if (k == TokenKind::kPunct) {
        s.punct = PackPunct(text);
      }
      sig_.push_back(s);
    }
  }

  bool Run() {
    Node* root = t_.Make(Rule::kParse, 0);
    // The root spans every token, blanks and comments included. Empty text has no tokens, gives a
    // root without statements and counts as read.
    root->last = t_.tokens_.empty() ? 0 : t_.tokens_.size() - 1;
    // The root is set before anything is read, so a tree that failed has one too. Only the
    // returned bool tells whether the text was understood.
    t_.root_ = root;
    while (!failed_ && !AtEnd()) {
      // Empty statements are skipped, so ";;" and a closing semicolon add no nodes.
      if (P(";")) {
        ++pos_;
        continue;
      }
      root->kids.push_back(SqlStmt());
      // Two statements need a semicolon between them; leftover tokens that no method took also end
      // up here.
      if (!AtEnd() && !P(";")) Fail();
    }
    return !failed_;
  }

 private:
  // ---- Tokens ----

  bool AtEnd(size_t ahead = 0) const { return pos_ + ahead >= sig_.size(); }
  // Gives an index into all the tokens, not into sig_. At the end it repeats the last significant
  // token, so that a node opened there still points at a real one.
  size_t Tok() const { return AtEnd() ? (sig_.empty() ? 0 : sig_.back().token) : sig_[pos_].token; }
  // kSpace is never in sig_, so past the end it serves as "no token" and matches no kind the
  // reader asks for.
  TokenKind Kind(size_t ahead = 0) const { return AtEnd(ahead) ? TokenKind::kSpace : sig_[pos_ + ahead].kind; }
  std::string_view Text(size_t ahead = 0) const { return AtEnd(ahead) ? "" : sig_[pos_ + ahead].text; }
  // Takes the keyword in lower case and not empty. Only bare words match, so a quoted "select"
  // stays a name, and the word need not be reserved: first and plan are keywords only where they
  // are asked for.
  bool Kw(std::string_view kw, size_t ahead = 0) const {
    if (AtEnd(ahead)) return false;
    const Sig& s = sig_[pos_ + ahead];
    // Keywords are ASCII: no name with other letters can spell one.
    return s.kind == TokenKind::kWord && s.text.size() == kw.size() && s.first == kw[0] &&
           base::EqualFoldAscii(s.text, kw);
  }
  bool P(std::string_view p, size_t ahead = 0) const {
    if (AtEnd(ahead)) return false;
    const Sig& s = sig_[pos_ + ahead];
    // The packed numbers are compared first; the text then settles longer marks, which all share
    // one packed value.
    return s.kind == TokenKind::kPunct && s.punct == PackPunct(p) && s.text == p;
  }
  bool AcceptKw(std::string_view kw) {
    if (!Kw(kw)) return false;
    ++pos_;
    return true;
  }
  bool AcceptP(std::string_view p) {
    if (!P(p)) return false;
    ++pos_;
    return true;
  }
  void ExpectKw(std::string_view kw) {
    if (!AcceptKw(kw)) Fail();
  }
  void ExpectP(std::string_view p) {
    if (!AcceptP(p)) Fail();
  }
  // Moving to the end makes every later Kw, P and IsName answer no, which stops even those loops
  // that do not test failed_.
  void Fail() {
    failed_ = true;
    pos_ = sig_.size();
  }
  // A name: a quoted name, or a word that is not reserved.
  bool IsName(size_t ahead = 0) const {
    if (AtEnd(ahead)) return false;
    return Kind(ahead) == TokenKind::kQuoted || (Kind(ahead) == TokenKind::kWord && !sig_[pos_ + ahead].reserved);
  }

  // ---- Nodes ----

  Node* Open(Rule r) { return t_.Make(r, Tok()); }
  // Ends the node at the last token taken, so blanks after it stay outside. Leaf may push pos_
  // past the end after a failure, hence the upper bound. A node that took nothing would end before
  // it began and is made one token long.
  Node* Close(Node* n) {
    if (pos_ > 0 && pos_ <= sig_.size()) n->last = sig_[pos_ - 1].token;
    if (n->last < n->first) n->last = n->first;
    return n;
  }
  // One token as a node of its own.
  Node* Leaf(Rule r) {
    Node* n = Open(r);
    ++pos_;
    return Close(n);
  }
  // On failure it still returns a node, so callers can add the result without a null check.
  Node* Name(Rule r) {
    if (!IsName()) {
      Fail();
      return Open(r);
    }
    return Leaf(r);
  }
  // Puts a parent over a node that is already read, starting where that node starts. It is needed
  // for operators, which are seen only after their left side. The end is not set until Close.
  Node* Wrap(Rule r, Node* first) {
    Node* n = t_.Make(r, first->first);
    n->kids.push_back(first);
    return n;
  }

  // ---- Statements ----

  Node* SqlStmt() {
    Node* s = Open(Rule::kSqlStmt);
    if (AcceptKw("explain")) {
      s->explain = true;
      if (AcceptKw("query")) ExpectKw("plan");
    }
    // A WITH comes before the word that tells the kind of statement, so it is read first and
    // handed on to become the first kid of that statement.
    Node* with = Kw("with") ? With() : nullptr;
    if (Kw("select") || Kw("values")) {
      s->kids.push_back(Select(with));
    } else if (Kw("insert") || (Kw("replace") && Kw("into", 1))) {
      s->kids.push_back(Insert(with));
    } else if (Kw("update")) {
      s->kids.push_back(Update(with));
    } else if (Kw("delete")) {
      s->kids.push_back(Delete(with));
    } else if (with != nullptr) {
      // WITH must lead to a SELECT, VALUES, INSERT, REPLACE, UPDATE or DELETE.
      Fail();
    } else if (Kw("create") && (Kw("view", 1) || ((Kw("temp", 1) || Kw("temporary", 1)) && Kw("view", 2)))) {
      s->kids.push_back(CreateView());
    } else {
      s->kids.push_back(Other());
    }
    return Close(s);
  }

  // Checks the first word only and then steps over the rest, so the node gets no kids: its content
  // is known from its text alone.
  Node* Other() {
    bool known = false;
    for (std::string_view k : kOtherStatements) known = known || Kw(k);
    if (!known) {
      Fail();
      return Open(Rule::kOtherStmt);
    }
    Node* n = Open(Rule::kOtherStmt);
    bool trigger = Kw("create") && (Kw("trigger", 1) || ((Kw("temp", 1) || Kw("temporary", 1)) && Kw("trigger", 2)));
    int depth = 0;
    while (!AtEnd()) {
      if (P("(")) ++depth;
      if (P(")")) --depth;
      // A semicolon inside parentheses does not end the statement, and inside a trigger none does.
      if (depth == 0 && P(";") && !trigger) break;
      // A trigger's body holds statements of its own up to its END.
      if (trigger && Kw("end") && (AtEnd(1) || P(";", 1))) {
        ++pos_;
        break;
      }
      ++pos_;
    }
    // Catches parentheses left open or closed too often by the end of the statement.
    if (depth != 0) Fail();
    return Close(n);
  }

  // The kids come in written order: an optional schema, the table name, any column names, then the
  // SELECT.
  Node* CreateView() {
    Node* n = Open(Rule::kCreateViewStmt);
    ExpectKw("create");
    if (!AcceptKw("temp")) AcceptKw("temporary");
    ExpectKw("view");
    if (AcceptKw("if")) {
      ExpectKw("not");
      ExpectKw("exists");
    }
    TableNameInto(n);
    if (AcceptP("(")) {
      // Needs no test of failed_: after a failure AcceptP finds no comma, so the loop ends.
      do n->kids.push_back(Name(Rule::kColumnName));
      while (AcceptP(","));
      ExpectP(")");
    }
    ExpectKw("as");
    n->kids.push_back(Select(nullptr));
    return Close(n);
  }

  // [schema .] table, as kids of `into`.
  void TableNameInto(Node* into) {
    // Looks one token ahead for the dot, since a name alone could be either the schema or the
    // table.
    if (IsName() && P(".", 1)) {
      into->kids.push_back(Leaf(Rule::kSchemaName));
      ++pos_;
    }
    into->kids.push_back(Name(Rule::kTableName));
  }

  // Each kCte has two kids: a kCteTableName, which holds the name and any column names, and the
  // SELECT. RECURSIVE and MATERIALIZED are read but leave no mark on the nodes.
  Node* With() {
    Node* w = Open(Rule::kWithClause);
    ExpectKw("with");
    AcceptKw("recursive");
    do {
      Node* cte = Open(Rule::kCte);
      Node* name = Open(Rule::kCteTableName);
      name->kids.push_back(Name(Rule::kTableName));
      if (AcceptP("(")) {
        do name->kids.push_back(Name(Rule::kColumnName));
        while (AcceptP(","));
        ExpectP(")");
      }
      cte->kids.push_back(Close(name));
      ExpectKw("as");
      if (AcceptKw("not")) {
        ExpectKw("materialized");
      } else {
        AcceptKw("materialized");
      }
      ExpectP("(");
      cte->kids.push_back(Select(nullptr));
      ExpectP(")");
      w->kids.push_back(Close(cte));
    } while (!failed_ && AcceptP(","));
    return Close(w);
  }

  // Puts a compound select into one flat list: an optional WITH, the cores in order, then ORDER BY
  // and LIMIT, which belong to the whole. A WITH passed in was read by SqlStmt; a nested select
  // reads its own.
  Node* Select(Node* with) {
    Node* s = with != nullptr ? Wrap(Rule::kSelectStmt, with) : Open(Rule::kSelectStmt);
    if (with == nullptr && Kw("with")) s->kids.push_back(With());
    if (!Enter()) return s;
    s->kids.push_back(Core(false));
    while (!failed_) {
      // Only EXCEPT is recorded, on the core that follows it. In "a UNION b EXCEPT c" just c
      // carries the mark.
      bool except = false;
      if (AcceptKw("union")) {
        AcceptKw("all");
      } else if (AcceptKw("intersect")) {
      } else if (AcceptKw("except")) {
        except = true;
      } else {
        break;
      }
      s->kids.push_back(Core(except));
    }
    if (Kw("order")) s->kids.push_back(Order());
    if (Kw("limit")) s->kids.push_back(Limit());
    Leave();
    return Close(s);
  }

  // For VALUES the flag is set and the kids are rows. For SELECT the result columns come first,
  // then the join; the WHERE, GROUP BY and HAVING expressions follow side by side, with no node to
  // say which clause each came from.
  Node* Core(bool except) {
    Node* c = Open(Rule::kSelectCore);
    c->except = except;
    if (AcceptKw("values")) {
      c->flag = true;
      do {
        Node* row = Open(Rule::kValueRow);
        ExpectP("(");
        do row->kids.push_back(Expr());
        while (!failed_ && AcceptP(","));
        ExpectP(")");
        c->kids.push_back(Close(row));
      } while (!failed_ && AcceptP(","));
      return Close(c);
    }
    ExpectKw("select");
    if (!AcceptKw("distinct")) AcceptKw("all");
    do c->kids.push_back(ResultColumn());
    while (!failed_ && AcceptP(","));
    if (AcceptKw("from")) c->kids.push_back(Join());
    if (AcceptKw("where")) c->kids.push_back(Expr());
    if (AcceptKw("group")) {
      ExpectKw("by");
      do c->kids.push_back(Expr());
      while (!failed_ && AcceptP(","));
    }
    if (AcceptKw("having")) c->kids.push_back(Expr());
    if (AcceptKw("window")) {
      do {
        // The node made here is dropped on purpose: the call only checks and steps over the
        // window's name. Other names read as kLiteral without being added are handled alike.
        Name(Rule::kLiteral);
        ExpectKw("as");
        c->kids.push_back(WindowDefn());
      } while (!failed_ && AcceptP(","));
    }
    return Close(c);
  }

  Node* ResultColumn() {
    Node* r = Open(Rule::kResultColumn);
    if (AcceptP("*")) {
      r->flag = true;
      return Close(r);
    }
    // Has to be tried before Expr, which would read t as a column and leave ".*" behind as an
    // error. The flag marks the star, and the table name is the only kid.
    if (IsName() && P(".", 1) && P("*", 2)) {
      r->kids.push_back(Leaf(Rule::kTableName));
      pos_ += 2;
      r->flag = true;
      return Close(r);
    }
    r->kids.push_back(Expr());
    if (Node* a = Alias(Rule::kColumnAlias, true)) r->kids.push_back(a);
    return Close(r);
  }

  // [AS] name; with AS a string literal also names a column.
  Node* Alias(Rule r, bool strings) {
    // Returns null when there is no alias. After AS a name is required; without AS only a word
    // that is not reserved counts, so in "SELECT a FROM t" the FROM is not taken for an alias.
    if (AcceptKw("as")) {
      if (strings && Kind() == TokenKind::kString) return Leaf(r);
      return Name(r);
    }
    if (IsName()) return Leaf(r);
    return nullptr;
  }

  // Builds a flat list: a source, then for each join an operator, a source and, if given, a
  // constraint. "a JOIN b ON x, c" has the kids a, JOIN, b, the constraint, the comma and c.
  Node* Join() {
    Node* j = Open(Rule::kJoinClause);
    j->kids.push_back(TableOrSubquery());
    while (!failed_) {
      // Opened before it is known whether a join follows; if none does, the node is never added to
      // the tree.
      Node* op = Open(Rule::kJoinOperator);
      if (AcceptP(",")) {
        j->kids.push_back(Close(op));
      } else {
        size_t start = pos_;
        // Tells NATURAL apart. The kind of join, such as LEFT or CROSS, stays only in the
        // operator's text.
        op->flag = AcceptKw("natural");
        if (AcceptKw("left") || AcceptKw("right") || AcceptKw("full")) {
          AcceptKw("outer");
        } else if (!AcceptKw("inner")) {
          AcceptKw("cross");
        }
        if (!Kw("join")) {
          // NATURAL LEFT and the like promise a join that never comes.
          if (pos_ != start) Fail();
          break;
        }
        ++pos_;
        j->kids.push_back(Close(op));
      }
      j->kids.push_back(TableOrSubquery());
      if (Kw("on")) {
        Node* c = Open(Rule::kJoinConstraint);
        ++pos_;
        c->kids.push_back(Expr());
        j->kids.push_back(Close(c));
      } else if (Kw("using")) {
        Node* c = Open(Rule::kJoinConstraint);
        // Set for USING, whose kids are column names; an ON constraint has the flag clear and one
        // expression as its kid.
        c->flag = true;
        ++pos_;
        ExpectP("(");
        do c->kids.push_back(Name(Rule::kColumnName));
        while (!failed_ && AcceptP(","));
        ExpectP(")");
        j->kids.push_back(Close(c));
      }
    }
    return Close(j);
  }

  Node* TableOrSubquery() {
    Node* t = Open(Rule::kTableOrSubquery);
    if (!Enter()) return t;
    if (AcceptP("(")) {
      // A parenthesis opens either a subquery or a nested join. The first word decides, as no
      // table name can be spelled select, with or values without quotes.
      if (Kw("select") || Kw("with") || Kw("values")) {
        t->kids.push_back(Select(nullptr));
        ExpectP(")");
        if (Node* a = Alias(Rule::kTableAlias, false)) t->kids.push_back(a);
      } else {
        t->kids.push_back(Join());
        ExpectP(")");
      }
      Leave();
      return Close(t);
    }
    // Looks up to four tokens ahead, for f( or schema.f(, because a table function and a table
    // start alike.
    bool function = (IsName() && P("(", 1)) || (IsName() && P(".", 1) && IsName(2) && P("(", 3));
    if (function) {
      if (P(".", 1)) {
        t->kids.push_back(Leaf(Rule::kSchemaName));
        ++pos_;
      }
      t->kids.push_back(Leaf(Rule::kTableFunctionName));
      ExpectP("(");
      if (!P(")")) {
        do t->kids.push_back(Expr());
        while (!failed_ && AcceptP(","));
      }
      ExpectP(")");
      if (Node* a = Alias(Rule::kTableAlias, false)) t->kids.push_back(a);
    } else {
      TableNameInto(t);
      if (Node* a = Alias(Rule::kTableAlias, false)) t->kids.push_back(a);
      t->flag = Indexed();
    }
    Leave();
    return Close(t);
  }

  // Tells whether an index hint was there, and takes it if so. NOT is taken only when INDEXED
  // follows, so otherwise nothing moves.
  bool Indexed() {
    if (AcceptKw("indexed")) {
      ExpectKw("by");
      Name(Rule::kLiteral);
      return true;
    }
    if (Kw("not") && Kw("indexed", 1)) {
      pos_ += 2;
      return true;
    }
    return false;
  }

  Node* Order() {
    Node* o = Open(Rule::kOrderClause);
    ExpectKw("order");
    ExpectKw("by");
    do {
      o->kids.push_back(Expr());
      // Direction and NULLS order are stepped over, so the kids are just the sort expressions.
      if (!AcceptKw("asc")) AcceptKw("desc");
      if (AcceptKw("nulls")) {
        if (!AcceptKw("first")) ExpectKw("last");
      }
    } while (!failed_ && AcceptP(","));
    return Close(o);
  }

  Node* Limit() {
    Node* l = Open(Rule::kLimitClause);
    ExpectKw("limit");
    l->kids.push_back(Expr());
    // The kids keep the written order, though SQLite reads the two forms differently: "LIMIT 10
    // OFFSET 5" gives 10, 5 and "LIMIT 5, 10" gives 5, 10, yet both skip five rows and return ten.
    if (AcceptKw("offset") || AcceptP(",")) l->kids.push_back(Expr());
    return Close(l);
  }

  Node* WindowDefn() {
    Node* w = Open(Rule::kWindowDefn);
    ExpectP("(");
    // An optional base window comes first. PARTITION, RANGE, ROWS and GROUPS are not in kReserved,
    // so without these tests they would be taken for its name.
    if (IsName() && !Kw("partition") && !Kw("range") && !Kw("rows") && !Kw("groups")) Name(Rule::kLiteral);
    if (AcceptKw("partition")) {
      ExpectKw("by");
      do w->kids.push_back(Expr());
      while (!failed_ && AcceptP(","));
    }
    if (Kw("order")) w->kids.push_back(Order());
    if (AcceptKw("range") || AcceptKw("rows") || AcceptKw("groups")) {
      if (AcceptKw("between")) {
        Bound(w);
        ExpectKw("and");
      }
      Bound(w);
      if (AcceptKw("exclude")) {
        if (AcceptKw("no")) {
          ExpectKw("others");
        } else if (AcceptKw("current")) {
          ExpectKw("row");
        } else if (!AcceptKw("group")) {
          ExpectKw("ties");
        }
      }
    }
    ExpectP(")");
    return Close(w);
  }

  void Bound(Node* w) {
    if (AcceptKw("unbounded")) {
      if (!AcceptKw("preceding")) ExpectKw("following");
      return;
    }
    if (AcceptKw("current")) return ExpectKw("row");
    // Reads an Additive and not an Expr, because in "BETWEEN 1 PRECEDING AND 2 FOLLOWING" the AND
    // belongs to the frame.
    w->kids.push_back(Additive());
    if (!AcceptKw("preceding")) ExpectKw("following");
  }

  // The kids come in written order: WITH, schema, table, alias, column names, the rows to insert,
  // upsert clauses and RETURNING, each only if present. DEFAULT VALUES adds no kid.
  Node* Insert(Node* with) {
    Node* n = with != nullptr ? Wrap(Rule::kInsertStmt, with) : Open(Rule::kInsertStmt);
    // AcceptKw has already stepped over REPLACE, so there is nothing left to do in this branch.
    if (AcceptKw("replace")) {
    } else {
      ExpectKw("insert");
      if (AcceptKw("or")) ConflictAction();
    }
    ExpectKw("into");
    TableNameInto(n);
    if (AcceptKw("as")) n->kids.push_back(Name(Rule::kTableAlias));
    if (AcceptP("(")) {
      do n->kids.push_back(Name(Rule::kColumnName));
      while (!failed_ && AcceptP(","));
      ExpectP(")");
    }
    if (AcceptKw("default")) {
      ExpectKw("values");
    } else {
      // Covers VALUES lists too, which Core reads as a kind of select.
      n->kids.push_back(Select(nullptr));
    }
    // There may be several of these clauses. Join looks for an ON only after a join operator and
    // its source, so in "INSERT INTO t SELECT * FROM a ON CONFLICT" the ON is still here to be
    // read.
    while (!failed_ && Kw("on")) {
      Node* u = Open(Rule::kUpsertClause);
      pos_++;
      ExpectKw("conflict");
      if (AcceptP("(")) {
        do {
          u->kids.push_back(Expr());
          if (!AcceptKw("asc")) AcceptKw("desc");
        } while (!failed_ && AcceptP(","));
        ExpectP(")");
        if (AcceptKw("where")) u->kids.push_back(Expr());
      }
      ExpectKw("do");
      if (!AcceptKw("nothing")) {
        ExpectKw("update");
        ExpectKw("set");
        Assignments(u);
        if (AcceptKw("where")) u->kids.push_back(Expr());
      }
      n->kids.push_back(Close(u));
    }
    if (Kw("returning")) n->kids.push_back(Returning());
    return Close(n);
  }

  // The last choice is an Expect, so any word outside the five actions fails the text.
  void ConflictAction() {
    if (!AcceptKw("abort") && !AcceptKw("fail") && !AcceptKw("ignore") && !AcceptKw("replace")) {
      ExpectKw("rollback");
    }
  }

  void Assignments(Node* into) {
    do {
      Node* a = Open(Rule::kAssignment);
      if (AcceptP("(")) {
        // Targets are read as plain names, since Expr would take "a = 1" whole as a comparison.
        // The value is always the last kid: "(a, b) = (1, 2)" gives a, b and one expression.
        do a->kids.push_back(Name(Rule::kColumnName));
        while (!failed_ && AcceptP(","));
        ExpectP(")");
      } else {
        a->kids.push_back(Name(Rule::kColumnName));
      }
      ExpectP("=");
      a->kids.push_back(Expr());
      into->kids.push_back(Close(a));
    } while (!failed_ && AcceptP(","));
  }

  Node* QualifiedTable() {
    Node* q = Open(Rule::kQualifiedTableName);
    TableNameInto(q);
    // Here an alias needs its AS, unlike in a FROM.
    if (AcceptKw("as")) q->kids.push_back(Name(Rule::kTableAlias));
    q->flag = Indexed();
    return Close(q);
  }

  Node* Update(Node* with) {
    Node* n = with != nullptr ? Wrap(Rule::kUpdateStmt, with) : Open(Rule::kUpdateStmt);
    ExpectKw("update");
    if (AcceptKw("or")) ConflictAction();
    n->kids.push_back(QualifiedTable());
    ExpectKw("set");
    Assignments(n);
    if (AcceptKw("from")) n->kids.push_back(Join());
    if (AcceptKw("where")) n->kids.push_back(Expr());
    if (Kw("returning")) n->kids.push_back(Returning());
    // ORDER BY and LIMIT are accepted after RETURNING, and in that order only, as in Delete.
    if (Kw("order")) n->kids.push_back(Order());
    if (Kw("limit")) n->kids.push_back(Limit());
    return Close(n);
  }

  Node* Delete(Node* with) {
    Node* n = with != nullptr ? Wrap(Rule::kDeleteStmt, with) : Open(Rule::kDeleteStmt);
    ExpectKw("delete");
    ExpectKw("from");
    n->kids.push_back(QualifiedTable());
    if (AcceptKw("where")) n->kids.push_back(Expr());
    if (Kw("returning")) n->kids.push_back(Returning());
    if (Kw("order")) n->kids.push_back(Order());
    if (Kw("limit")) n->kids.push_back(Limit());
    return Close(n);
  }

  Node* Returning() {
    Node* r = Open(Rule::kReturningClause);
    ExpectKw("returning");
    do {
      if (P("*")) {
        r->kids.push_back(Leaf(Rule::kStar));
        // In a do-while, continue jumps to the condition, so the comma after a star is still taken
        // and the list goes on.
        continue;
      }
      r->kids.push_back(Expr());
      if (Node* a = Alias(Rule::kColumnAlias, true)) r->kids.push_back(a);
    } while (!failed_ && AcceptP(","));
    return Close(r);
  }

  // ---- Expressions, lowest precedence first ----

  bool Enter() {
    // Guards each method that can recurse without limit, and Leave undoes it on the way out.
    // "SELECT (1)" reaches depth five: Select, Expr, Primary, Expr, Primary. Each further pair of
    // parentheses costs two. A caller that gets false may skip Leave, because the read has failed
    // and the count no longer matters.
    if (++depth_ > kMaxDepth) Fail();
    return !failed_;
  }
  void Leave() { --depth_; }

  // Makes the older expression the left kid, so chains lean left: a - b - c becomes (a - b) - c.
  // The operator is no kid and is found only in the node's text.
  Node* Binary(Node* left, Node* right) {
    Node* e = Wrap(Rule::kExpr, left);
    e->kids.push_back(right);
    return Close(e);
  }

  // The result need not have the rule kExpr: without an operator the inner node comes back as it
  // is, so a lone column gives a kColumnRef.
  Node* Expr() {
    if (!Enter()) return Open(Rule::kExpr);
    Node* left = AndExpr();
    while (!failed_ && AcceptKw("or")) left = Binary(left, AndExpr());
    Leave();
    return left;
  }

  Node* AndExpr() {
    Node* left = NotExpr();
    while (!failed_ && AcceptKw("and")) left = Binary(left, NotExpr());
    return left;
  }

  Node* NotExpr() {
    // NOT EXISTS is left for PrimaryInner, which reads the two words together.
    if (Kw("not") && !Kw("exists", 1)) {
      Node* e = Open(Rule::kExpr);
      ++pos_;
      // A row of NOTs recurses here without passing through Expr, so it has to be counted
      // separately.
      if (!Enter()) return e;
      e->kids.push_back(NotExpr());
      Leave();
      return Close(e);
    }
    return Compare();
  }

  Node* Compare() {
    Node* left = Relational();
    while (!failed_) {
      if (P("=") || P("==") || P("!=") || P("<>")) {
        ++pos_;
        left = Binary(left, Relational());
      } else if (Kw("is")) {
        ++pos_;
        AcceptKw("not");
        if (AcceptKw("distinct")) ExpectKw("from");
        left = Binary(left, Relational());
      } else if (Kw("isnull") || Kw("notnull") || (Kw("not") && Kw("null", 1))) {
        // NOT NULL is two tokens, ISNULL and NOTNULL are one each.
        pos_ += Kw("not") ? 2 : 1;
        left = Close(Wrap(Rule::kExpr, left));
      } else {
        // Used as the distance to look ahead and then to step: for "a NOT IN (1)" it is 1, so IN
        // is sought one token on and pos_ moves by two. A NOT followed by something else is left
        // untaken.
        size_t negated = Kw("not") ? 1 : 0;
        if (Kw("in", negated)) {
          pos_ += negated + 1;
          left = In(left);
        } else if (Kw("like", negated) || Kw("glob", negated) || Kw("regexp", negated) || Kw("match", negated)) {
          pos_ += negated + 1;
          Node* e = Wrap(Rule::kExpr, left);
          e->kids.push_back(Relational());
          if (AcceptKw("escape")) e->kids.push_back(Relational());
          left = Close(e);
        } else if (Kw("between", negated)) {
          pos_ += negated + 1;
          Node* e = Wrap(Rule::kExpr, left);
          e->kids.push_back(Relational());
          // The lower bound was read as a Relational, which stops at AND. That leaves the word for
          // BETWEEN, where AndExpr would otherwise have claimed it.
          ExpectKw("and");
          e->kids.push_back(Relational());
          left = Close(e);
        } else {
          break;
        }
      }
    }
    return left;
  }

  // The left side is the first kid. In parentheses a subquery or a list follows, and an empty list
  // adds nothing. Without parentheses the right side is a table or a table function.
  Node* In(Node* left) {
    Node* e = Wrap(Rule::kIn, left);
    if (AcceptP("(")) {
      if (Kw("select") || Kw("with") || Kw("values")) {
        e->kids.push_back(Select(nullptr));
      } else if (!P(")")) {
        do e->kids.push_back(Expr());
        while (!failed_ && AcceptP(","));
      }
      ExpectP(")");
      return Close(e);
    }
    // Marks the form without parentheses, in which the names that follow are a table's and not a
    // column's.
    e->flag = true;
    bool function = (IsName() && P("(", 1)) || (IsName() && P(".", 1) && IsName(2) && P("(", 3));
    if (!function) {
      TableNameInto(e);
      return Close(e);
    }
    if (P(".", 1)) {
      e->kids.push_back(Leaf(Rule::kSchemaName));
      ++pos_;
    }
    e->kids.push_back(Leaf(Rule::kTableFunctionName));
    ExpectP("(");
    if (!P(")")) {
      do e->kids.push_back(Expr());
      while (!failed_ && AcceptP(","));
    }
    ExpectP(")");
    return Close(e);
  }

  // This and the levels below work alike: read one operand from the next tighter level, then fold
  // in operators of this level from left to right.
  Node* Relational() {
    Node* left = Bitwise();
    while (!failed_ && (P("<") || P("<=") || P(">") || P(">="))) {
      ++pos_;
      left = Binary(left, Bitwise());
    }
    return left;
  }

  Node* Bitwise() {
    Node* left = Additive();
    // P compares whole tokens, and the lexer makes || a single one, so a concatenation is never
    // read as two bitwise ors.
    while (!failed_ && (P("&") || P("|") || P("<<") || P(">>"))) {
      ++pos_;
      left = Binary(left, Additive());
    }
    return left;
  }

  Node* Additive() {
    Node* left = Multiplicative();
    while (!failed_ && (P("+") || P("-"))) {
      ++pos_;
      left = Binary(left, Multiplicative());
    }
    return left;
  }

  Node* Multiplicative() {
    Node* left = Concat();
    while (!failed_ && (P("*") || P("/") || P("%"))) {
      ++pos_;
      left = Binary(left, Concat());
    }
    return left;
  }

  // Binds tighter than multiplication, as in SQLite: 2 * 3 || 4 reads as 2 * (3 || 4).
  Node* Concat() {
    Node* left = Unary();
    while (!failed_ && (P("||") || P("->") || P("->>"))) {
      ++pos_;
      left = Binary(left, Unary());
    }
    return left;
  }

  Node* Unary() {
    if (P("-") || P("+") || P("~")) {
      Node* e = Open(Rule::kExpr);
      ++pos_;
      // Signs may be stacked without limit, as in "- - 1", and each one counts towards the depth.
      if (!Enter()) return e;
      e->kids.push_back(Unary());
      Leave();
      return Close(e);
    }
    Node* p = Primary();
    // COLLATE binds tighter than a sign: in "-a COLLATE NOCASE" the minus applies to the collated
    // a. The collation's name is not kept as a kid.
    while (!failed_ && AcceptKw("collate")) {
      Name(Rule::kLiteral);
      p = Close(Wrap(Rule::kExpr, p));
    }
    return p;
  }

  // Keeps Enter and Leave in one place, so the many returns of PrimaryInner need not balance them.
  Node* Primary() {
    if (!Enter()) return Open(Rule::kExpr);
    Node* out = PrimaryInner();
    Leave();
    return out;
  }

  Node* PrimaryInner() {
    TokenKind k = Kind();
    if (k == TokenKind::kNumber || k == TokenKind::kBlob || k == TokenKind::kParam) return Leaf(Rule::kLiteral);
    if (k == TokenKind::kString) {
      Node* l = Leaf(Rule::kLiteral);
      // Sets a string apart from the other literals.
      l->flag = true;
      return l;
    }
    // TRUE and FALSE are not in kReserved, so they have to be caught here before IsName would make
    // columns of them.
    if (Kw("null") || Kw("true") || Kw("false") || Kw("current_date") || Kw("current_time") ||
        Kw("current_timestamp")) {
      return Leaf(Rule::kLiteral);
    }
    if (P("(")) {
      // Parentheses always get a node of their own: (a) has one kid, the row value (1, 2) has two.
      Node* e = Open(Rule::kExpr);
      ++pos_;
      if (Kw("select") || Kw("with") || Kw("values")) {
        e->kids.push_back(Select(nullptr));
      } else {
        do e->kids.push_back(Expr());
        while (!failed_ && AcceptP(","));
      }
      ExpectP(")");
      return Close(e);
    }
    if (Kw("not") && Kw("exists", 1)) {
      Node* e = Open(Rule::kExpr);
      ++pos_;
      e->kids.push_back(Primary());
      return Close(e);
    }
    if (Kw("exists")) {
      Node* e = Open(Rule::kExpr);
      ++pos_;
      ExpectP("(");
      e->kids.push_back(Select(nullptr));
      ExpectP(")");
      return Close(e);
    }
    if (Kw("case")) {
      Node* e = Open(Rule::kExpr);
      ++pos_;
      // The kids are a flat list: "CASE x WHEN 1 THEN 2 ELSE 3 END" gives x, 1, 2, 3. Without a
      // base expression the first condition leads the list.
      if (!Kw("when")) e->kids.push_back(Expr());
      do {
        ExpectKw("when");
        e->kids.push_back(Expr());
        ExpectKw("then");
        e->kids.push_back(Expr());
      } while (!failed_ && Kw("when"));
      if (AcceptKw("else")) e->kids.push_back(Expr());
      ExpectKw("end");
      return Close(e);
    }
    // CAST is reserved, so the function branch below would turn it down, and its AS and type need
    // a reading of their own.
    if (Kw("cast") && P("(", 1)) {
      Node* e = Open(Rule::kExpr);
      pos_ += 2;
      e->kids.push_back(Expr());
      ExpectKw("as");
      TypeName();
      ExpectP(")");
      return Close(e);
    }
    // Only a bare word opens a call. This must come before the column branch, which would accept
    // the same word and leave the parenthesis behind.
    if (k == TokenKind::kWord && P("(", 1) && !sig_[pos_].reserved) return FunctionCall();
    if (IsName()) return ColumnRef();
    Fail();
    return Open(Rule::kExpr);
  }

  void TypeName() {
    if (!IsName()) return Fail();
    while (IsName()) ++pos_;
    if (AcceptP("(")) {
      AcceptP("-");
      AcceptP("+");
      if (Kind() != TokenKind::kNumber) return Fail();
      ++pos_;
      if (AcceptP(",")) {
        AcceptP("-");
        AcceptP("+");
        if (Kind() != TokenKind::kNumber) return Fail();
        ++pos_;
      }
      ExpectP(")");
    }
  }

  Node* ColumnRef() {
    Node* c = Open(Rule::kColumnRef);
    // Tests the longest form first. For main.users.email all five tokens match, main is taken as
    // the schema, and the next test then sees users.email. For users.email the second dot is
    // missing, so users becomes the table.
    if (IsName(2) && P(".", 1) && P(".", 3) && IsName(4)) {
      c->kids.push_back(Leaf(Rule::kSchemaName));
      ++pos_;
    }
    if (P(".", 1) && IsName(2)) {
      c->kids.push_back(Leaf(Rule::kTableName));
      ++pos_;
    }
    c->kids.push_back(Name(Rule::kColumnName));
    return Close(c);
  }

  Node* FunctionCall() {
    Node* f = Open(Rule::kFunctionCall);
    f->kids.push_back(Leaf(Rule::kFunctionName));
    ExpectP("(");
    // The star of count(*) adds no kid, so such a call has only its name, plus any FILTER or
    // window.
    if (AcceptP("*")) {
    } else if (!P(")")) {
      AcceptKw("distinct");
      do f->kids.push_back(Expr());
      while (!failed_ && AcceptP(","));
      if (Kw("order")) f->kids.push_back(Order());
    }
    ExpectP(")");
    // FILTER is not reserved, so it counts as a clause only before a parenthesis; otherwise the
    // word is left and may serve as an alias.
    if (Kw("filter") && P("(", 1)) {
      pos_ += 2;
      ExpectKw("where");
      f->kids.push_back(Expr());
      ExpectP(")");
    }
    if (AcceptKw("over")) {
      // OVER takes either a definition in parentheses, which becomes a kid, or the name of a
      // window, which is only stepped over.
      if (P("(")) {
        f->kids.push_back(WindowDefn());
      } else {
        Name(Rule::kLiteral);
      }
    }
    return Close(f);
  }

  // A token that is neither white space nor a comment, with what the reader
  // asks of it at hand.
  struct Sig {
    // Links back to the full token list, because nodes record their span in those numbers and not
    // in positions of sig_.
    size_t token = 0;  // its index among all the tokens
    std::string_view text;
    TokenKind kind = TokenKind::kSpace;
    bool reserved = false;  // a word that never stands for a name
    char first = 0;         // a word's first letter, lower case
    uint32_t punct = 0;     // punctuation, packed
  };

  Tree& t_;
  std::vector<Sig> sig_;
  // Index into sig_ of the next token to read. It may pass the end after a failure, so test it
  // with AtEnd.
  size_t pos_ = 0;
  int depth_ = 0;
  bool failed_ = false;
};

// Call it once for each Tree, as Lex adds to the token list without clearing it. After false the
// nodes may be incomplete.
bool Parse(Tree& tree) {
  if (!Lex(tree)) return false;
  return Parser(tree).Run();
}

std::vector<const Node*> Statements(const Tree& tree) {
  // The reader makes statements only at the top of the text: they are the
  // root's kids, and nothing below needs visiting.
  std::vector<const Node*> out;
  // Run sets the root, so a tree whose text could not be cut into tokens has none and yields no
  // statements.
  if (tree.Root() == nullptr) return out;
  for (const Node* n : tree.Root()->kids) {
    if (n->rule == Rule::kSqlStmt) out.push_back(n);
  }
  return out;
}

}  // namespace kuv::sqlguard::sqlite
