/*
 * Parses stored routine bodies, running nothing, to find the tables they read and the functions
 * they call, or to list their SQL statements. Both entry points can take a body as a single
 * statement or as a RETURN value turned into a SELECT, and fall back on wrapping it in a
 * procedure. For a wrapped body the walker follows blocks, branches and loops, keeps track of
 * variables, and hands conditions and SQL statements to a shared reader, which leaves CTE names
 * out of the reads. When either one marks the body unreadable, the whole result is none, not a
 * partial list.
 */
#include "sqlguard/mysql/definition.h"

#include "base/text.h"
#include "sqlguard/mysql/analysis.h"
#include "sqlguard/mysql/parser.h"
#include "sqlguard/names.h"

namespace kuv::sqlguard::mysql {

void DefinitionReader::Push(Node* node, Node* with) {
  // A frame is pushed even without a WITH, so that each select or set operation has one for Leave
  // to pop.
  Frame f{.node = node};
  if (auto* w = As<With>(with)) {
    for (const Cte& c : w->ctes) f.ctes.insert(Lower(c.name));
  }
  frames_.push_back(std::move(f));
}

bool DefinitionReader::Enter(Node& n) {
  switch (n.kind) {
    // What these run is not followed from here, so the whole definition counts as unreadable.
    case Kind::kPrepare:
    case Kind::kExecute:
    case Kind::kCall: unreadable = true; break;
    case Kind::kTableName: Read(static_cast<TableName&>(n)); break;
    case Kind::kSelect: Push(&n, static_cast<Select&>(n).with.get()); break;
    case Kind::kSetOp: Push(&n, static_cast<SetOp&>(n).with.get()); break;
    case Kind::kFunc: calls.emplace_back(static_cast<Func&>(n).name); break;
    default: break;
  }
  return false;
}

void DefinitionReader::Leave(Node& n) {
  if (!frames_.empty() && frames_.back().node == &n) frames_.pop_back();
}

void DefinitionReader::Read(const TableName& t) {
  std::string name = Lower(t.name);
  if (t.schema.empty()) {
    for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
      if (it->ctes.contains(name)) return;
    }
  }
  std::string key = Lower(t.schema) + "." + name;
  // Shop.Orders and shop.orders share the key shop.orders and give one entry, in the first
  // spelling met; a bare orders has the key .orders and gives its own.
  if (!seen_.insert(key).second) return;
  reads.push_back(Reference{.Schema = std::string(t.schema), .Name = std::string(t.name)});
}

void RoutineWalker::All(NodeList& list) {
  for (NodePtr& s : list) Walk(s);
}

void RoutineWalker::Expr(NodePtr& slot) {
  if (slot) mysql::Walk(*slot, reader_);
}

void RoutineWalker::Procedure(CreateProcedure& c) {
  for (const Param& p : c.params) variables_.insert(Lower(p.name));
  Walk(c.body);
}

void RoutineWalker::Walk(NodePtr& slot) {
  if (!slot || unreadable) return;
  Node& n = *slot;
  switch (n.kind) {
    case Kind::kCreateProcedure: return Procedure(static_cast<CreateProcedure&>(n));
    case Kind::kBlock: {
      auto& b = static_cast<Block&>(n);
      // A block's own declarations end with it, so the set from before is put back afterwards.
      std::set<std::string> outer = variables_;
      All(b.decls);
      All(b.stmts);
      variables_ = std::move(outer);
      return;
    }
    case Kind::kDeclareVar: {
      auto& d = static_cast<DeclareVar&>(n);
      Expr(d.value);
      for (std::string_view name : d.names) variables_.insert(Lower(name));
      return;
    }
    case Kind::kDeclareCursor: return Walk(static_cast<DeclareCursor&>(n).query);
    case Kind::kDeclareHandler: return Walk(static_cast<DeclareHandler&>(n).stmt);
    case Kind::kIf:
      for (IfBranch& b : static_cast<IfStmt&>(n).branches) {
        Expr(b.cond);
        All(b.stmts);
      }
      return;
    case Kind::kCaseStmt: {
      auto& c = static_cast<CaseStmt&>(n);
      Expr(c.value);
      for (IfBranch& b : c.whens) {
        Expr(b.cond);
        All(b.stmts);
      }
      return;
    }
    case Kind::kWhile: {
      auto& w = static_cast<While&>(n);
      Expr(w.cond);
      return All(w.body);
    }
    case Kind::kRepeat: {
      auto& r = static_cast<Repeat&>(n);
      All(r.body);
      return Expr(r.cond);
    }
    case Kind::kLoop: return All(static_cast<Loop&>(n).body);
    case Kind::kCursorStmt:
    case Kind::kFlow:
    case Kind::kTransaction: return;
    case Kind::kSelect:
    case Kind::kSetOp:
    case Kind::kInsert:
    case Kind::kUpdate:
    case Kind::kDelete:
    case Kind::kExplain: break;
    case Kind::kOther: {
      std::string_view k = static_cast<Other&>(n).keyword;
      // The comparison is case-sensitive, and any other keyword makes the body unreadable.
      if (k == "SET" || k == "ANALYZE" || k == "TRUNCATE") break;
      unreadable = true;
      return;
    }
    // A kind not handled above makes the body unreadable instead of being passed over, so a new
    // kind of statement has to be added here before bodies using it can be read.
    default: unreadable = true; return;
  }
  mysql::Walk(n, reader_);
  // The slot points into the tree, which must outlive this entry. The variables are copied, as
  // later declarations and block ends change the set.
  statements.push_back(BodyStatement{.slot = &slot, .variables = variables_});
}

std::optional<std::string_view> CutWord(std::string_view text, std::string_view word) {
  // A text that is the word alone gives none. RETURN(a + 1) gives (a + 1), with the parenthesis
  // kept, and RETURNS x gives none.
  if (text.size() <= word.size() || !EqualFold(text.substr(0, word.size()), word)) return std::nullopt;
  char after = text[word.size()];
  if (after != ' ' && after != '\t' && after != '\n' && after != '(') return std::nullopt;
  return base::TrimSpace(text.substr(word.size()));
}

namespace {

constexpr std::string_view kWrapper = "CREATE PROCEDURE kuv_read_body() ";

// The body of a routine read inside a procedure of our own, when it is not
// a single statement.
std::optional<Tree> WrappedBody(std::string_view body) {
  std::optional<Tree> parsed = Parse(std::string(kWrapper) + std::string(body));
  // Text that runs on into a second statement is not one body, so it gives none.
  if (!parsed || parsed->size() != 1 || !As<CreateProcedure>(parsed->front())) return std::nullopt;
  return parsed;
}

std::optional<Definition> ReaderResult(const DefinitionReader& r) {
  if (r.unreadable) return std::nullopt;
  return Definition{.Reads = r.reads, .Calls = r.calls};
}

}  // namespace

std::optional<BodyStatements> ReadBodyStatements(std::string_view body) {
  body = base::TrimSpace(body);
  if (body.empty()) return std::nullopt;
  BodyStatements out;
  if (std::optional<std::string_view> rest = CutWord(body, "RETURN")) {
    // RETURN a + 1 is read as SELECT a + 1, so the tree holds that select and not the RETURN.
    ReadResult r = ReadStatement("SELECT " + std::string(*rest));
    if (!r.refusal.empty()) return std::nullopt;
    out.tree = std::move(r.tree);
    out.statements.push_back(BodyStatement{.slot = &out.tree.front()});
    return out;
  }
  if (ReadResult r = ReadStatement(body); r.refusal.empty()) {
    out.tree = std::move(r.tree);
    // The variables stay empty here, since the body alone does not show the routine's parameters.
    out.statements.push_back(BodyStatement{.slot = &out.tree.front()});
    return out;
  }
  std::optional<Tree> wrapped = WrappedBody(body);
  if (!wrapped) return std::nullopt;
  // The tree moves into the result before the walk, because the statements collected keep pointers
  // into it.
  out.tree = std::move(*wrapped);
  DefinitionReader reader;
  RoutineWalker walker(reader);
  walker.Walk(out.tree.front());
  if (walker.unreadable || reader.unreadable) return std::nullopt;
  out.statements = std::move(walker.statements);
  return out;
}

std::optional<Definition> ReadRoutineDefinition(std::string_view body) {
  if (ReadResult r = ReadStatement(body); r.refusal.empty()) {
    DefinitionReader reader;
    Walk(r.tree.front(), reader);
    return ReaderResult(reader);
  }
  body = base::TrimSpace(body);
  if (body.empty()) return std::nullopt;
  if (std::optional<std::string_view> rest = CutWord(body, "RETURN")) {
    ReadResult r = ReadStatement("SELECT " + std::string(*rest));
    if (!r.refusal.empty()) return std::nullopt;
    DefinitionReader reader;
    Walk(r.tree.front(), reader);
    return ReaderResult(reader);
  }
  std::optional<Tree> wrapped = WrappedBody(body);
  if (!wrapped) return std::nullopt;
  DefinitionReader reader;
  RoutineWalker walker(reader);
  walker.Walk(wrapped->front());
  // The reader's own flag is checked in ReaderResult.
  if (walker.unreadable) return std::nullopt;
  return ReaderResult(reader);
}

}  // namespace kuv::sqlguard::mysql
