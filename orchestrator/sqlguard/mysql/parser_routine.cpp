// The compound statements of stored procedure bodies, and data types.
#include "sqlguard/mysql/parser_impl.h"
#include "sqlguard/mysql/restore.h"

namespace kuv::sqlguard::mysql {
// The text of a statement made of a verb and plain tokens up to ";".
std::string_view Parser::RawUpToEnd() {
  // The verb is part of the text and the tokens are not checked. The ";" stays unread because
  // RoutineStatements expects to consume it.
  size_t from = Pos();
  while (!AtEnd()) Next();
  return TextFrom(from);
}

// A handler is known by its first word, but the other kinds differ only after the name. The name
// list is therefore read first, and CURSOR and CONDITION are considered only when it holds exactly
// one name.
Node* Parser::Declare() {
  ExpectWord("DECLARE");
  if (IsWord("CONTINUE") || IsWord("EXIT") || IsWord("UNDO")) {
    auto h = New<DeclareHandler>();
    h->action = IsWord("CONTINUE") ? "CONTINUE" : IsWord("EXIT") ? "EXIT" : "UNDO";
    Next();
    ExpectWord("HANDLER");
    ExpectWord("FOR");
    size_t from = Pos();
    do {
      if (AcceptWord("SQLSTATE")) {
        AcceptWord("VALUE");
        if (Next().type != Tok::kString) Parser::Fail();
      } else if (AcceptWord("NOT")) {
        ExpectWord("FOUND");
      } else {
        const Token& t = Next();
        if (t.type != Tok::kWord && t.type != Tok::kNumber && t.type != Tok::kQuoted) Parser::Fail();
      }
    } while (AcceptOp(","));
    // The text has to be taken before RoutineStatement moves the position on, or it would swallow
    // the handler's body.
    h->conditions = TextFrom(from);
    h->stmt = RoutineStatement();
    return h;
  }
  mysql::NameList names = NameList();
  if (names.size() == 1 && AcceptWord("CURSOR")) {
    ExpectWord("FOR");
    auto c = New<DeclareCursor>();
    c->name = names[0];
    c->query = QueryExpr();
    return c;
  }
  if (names.size() == 1 && IsWord("CONDITION")) {
    auto o = New<Other>();
    o->keyword = "DECLARE";
    while (!AtEnd()) Next();
    return o;
  }
  auto v = New<DeclareVar>();
  v->names = std::move(names);
  // The type runs up to DEFAULT or ";". "DECLARE a, b decimal(10,2) DEFAULT 0" gives two names,
  // the type "DECIMAL(10, 2)" and the value 0.
  v->type = TypeText({"DEFAULT", ";"});
  if (AcceptWord("DEFAULT")) v->value = Expr();
  return v;
}

// The closing label is optional, but one that is present must equal the opening label. Without an
// opening label nothing is read, and a stray name is left for the caller.
void Parser::EndLabel(std::string_view label) {
  if (!label.empty() && IsName()) {
    if (Name() != label) Parser::Fail();
  }
}

// Each entry is tried both as a word and as an operator, so one list can mix "DEFAULT" with ";".
bool Parser::StopsAt(std::initializer_list<std::string_view> stop) const {
  for (std::string_view s : stop) {
    if (IsWordText(s) || IsOp(s)) return true;
  }
  return false;
}

// Stop words are tested only where a statement begins, so the END of a nested block is consumed by
// that block and cannot end the outer one. The stop word itself is left for the caller, and every
// statement needs its ";", the last one included.
NodeList Parser::RoutineStatements(std::initializer_list<std::string_view> stop) {
  NodeList out;
  while (!StopsAt(stop)) {
    if (Peek().type == Tok::kEnd) Fail();
    Add(out, RoutineStatement());
    ExpectOp(";");
  }
  return out;
}

Node* Parser::RoutineStatement() {
  Nest nest(*this);
  std::string_view label;
  if (IsName() && IsOp(":", 1)) {
    label = Name();
    Next();
    if (!IsWord("BEGIN") && !IsWord("LOOP") && !IsWord("WHILE") && !IsWord("REPEAT")) Fail();
  }
  if (AcceptWord("BEGIN")) {
    auto b = New<Block>();
    b->label = label;
    // Declarations are read only at the head of a block. A later DECLARE falls through to
    // Statement, which does not know the word and fails.
    while (IsWord("DECLARE")) {
      Add(b->decls, Declare());
      ExpectOp(";");
    }
    b->stmts = RoutineStatements({"END"});
    ExpectWord("END");
    EndLabel(label);
    return b;
  }
  if (AcceptWord("IF")) {
    auto s = New<IfStmt>();
    do {
      IfBranch br;
      br.cond = Expr();
      ExpectWord("THEN");
      br.stmts = RoutineStatements({"ELSEIF", "ELSE", "END"});
      Add(s->branches, std::move(br));
    } while (AcceptWord("ELSEIF"));
    // ELSE is stored as a last branch whose condition stays unset; CASE below does the same.
    if (AcceptWord("ELSE")) {
      IfBranch br;
      br.stmts = RoutineStatements({"END"});
      Add(s->branches, std::move(br));
    }
    ExpectWord("END");
    ExpectWord("IF");
    return s;
  }
  if (AcceptWord("CASE")) {
    auto s = New<CaseStmt>();
    // "CASE x WHEN 1" keeps x in value; "CASE WHEN x = 1" leaves it null. At least one WHEN is
    // required in both.
    if (!IsWord("WHEN")) s->value = Expr();
    while (AcceptWord("WHEN")) {
      IfBranch br;
      br.cond = Expr();
      ExpectWord("THEN");
      br.stmts = RoutineStatements({"WHEN", "ELSE", "END"});
      Add(s->whens, std::move(br));
    }
    if (s->whens.empty()) Fail();
    if (AcceptWord("ELSE")) {
      IfBranch br;
      br.stmts = RoutineStatements({"END"});
      Add(s->whens, std::move(br));
    }
    ExpectWord("END");
    ExpectWord("CASE");
    return s;
  }
  if (AcceptWord("WHILE")) {
    auto s = New<While>();
    s->label = label;
    s->cond = Expr();
    ExpectWord("DO");
    s->body = RoutineStatements({"END"});
    ExpectWord("END");
    ExpectWord("WHILE");
    EndLabel(label);
    return s;
  }
  if (AcceptWord("REPEAT")) {
    auto s = New<Repeat>();
    s->label = label;
    s->body = RoutineStatements({"UNTIL"});
    ExpectWord("UNTIL");
    s->cond = Expr();
    ExpectWord("END");
    ExpectWord("REPEAT");
    EndLabel(label);
    return s;
  }
  if (AcceptWord("LOOP")) {
    auto s = New<Loop>();
    s->label = label;
    s->body = RoutineStatements({"END"});
    ExpectWord("END");
    ExpectWord("LOOP");
    EndLabel(label);
    return s;
  }
  if (IsWord("OPEN") || IsWord("CLOSE") || IsWord("FETCH")) {
    auto c = New<CursorStmt>();
    c->text = RawUpToEnd();
    return c;
  }
  if (IsWord("LEAVE") || IsWord("ITERATE")) {
    auto f = New<Flow>();
    f->verb = IsWord("LEAVE") ? "LEAVE" : "ITERATE";
    Next();
    f->label = Name();
    return f;
  }
  if (IsWord("RETURN")) {
    auto o = New<Other>();
    o->keyword = "RETURN";
    o->text = RawUpToEnd();
    return o;
  }
  // Anything else is an ordinary statement. BEGIN never gets this far, so inside a body it opens a
  // block and not a transaction.
  return Statement();
}

// Rebuilds the type in one uniform spelling: "decimal ( 10,2 )" becomes "DECIMAL(10, 2)". Stop
// entries count only outside parentheses, so the comma in that example does not end a parameter's
// type when "," is a stop.
std::string_view Parser::TypeText(std::initializer_list<std::string_view> stop) {
  std::string out;
  int depth = 0;
  bool first = true;
  while (Peek().type != Tok::kEnd && (depth > 0 || !StopsAt(stop))) {
    const Token& t = Next();
    // A type never holds a statement's end.
    if (t.op == ';') Fail();
    bool open = t.type == Tok::kOp && t.text == "(";
    bool close = t.type == Tok::kOp && t.text == ")";
    bool comma = t.type == Tok::kOp && t.text == ",";
    if (open) ++depth;
    // The depth is lowered only for a closing parenthesis, and one without a partner fails at
    // once.
    if (close && --depth < 0) Fail();
    // No space goes before a parenthesis or a comma, nor right after "(". Testing first keeps
    // back() from being called on an empty string.
    if (!first && !open && !close && !comma && out.back() != '(') out += ' ';
    first = false;
    switch (t.type) {
      case Tok::kWord: out += Upper(t); break;
      case Tok::kQuoted: out += QuoteName(t.text); break;
      case Tok::kString: out += QuoteString(t.text); break;
      case Tok::kNumber:
      case Tok::kOp: out += t.text; break;
      default: Fail();
    }
  }
  if (out.empty() || depth != 0) Fail();
  // The string is local, so the returned view has to point at a copy in the arena.
  return arena_.Copy(out);
}

}  // namespace kuv::sqlguard::mysql
