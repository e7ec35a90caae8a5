// Routine creation and routine bodies: one reader admits a body only when
// everything it does can be read, analyses each of its SQL statements like
// a statement of its own, and judges the calls its PL/SQL code makes.
#include <unordered_set>

#include "base/text.h"
#include "sqlguard/oracle/analysis.h"
#include "sqlguard/sentences.h"

namespace kuv::sqlguard::oracle {
namespace {

// A sentence part without a subject or full stop, so whoever shows it has to put the routine in
// front. BodyKeepsPolicyOf gives it both for text that does not parse and for text holding
// anything but one unit.
constexpr std::string_view kUnreadableBody =
    "has a body that could not be read, and only routines with a readable SQL body are permitted";

// These rules mark where SqlStatements stops descending. A statement kind left out of the list
// would not be analysed as SQL: ReadBody would judge its names as PL/SQL calls instead.
bool IsSqlStatement(Rule r) {
  return r == Rule::kSelectStatement || r == Rule::kInsertStatement || r == Rule::kUpdateStatement ||
         r == Rule::kDeleteStatement || r == Rule::kMergeStatement || r == Rule::kLockTableStatement;
}

// The outermost SQL statements in the node, in document order.
void SqlStatements(const Node* n, std::vector<const Node*>& out) {
  if (n == nullptr) return;
  if (IsSqlStatement(n->rule)) {
    // The kids are not visited, so INSERT INTO t SELECT a FROM s gives one entry, the INSERT, and
    // its inner SELECT is left to the analysis of that entry.
    out.push_back(n);
    return;
  }
  for (const Node* k : n->kids) SqlStatements(k, out);
}

// The stored form of the node's significant token at `index`.
std::string TokenName(const Tree& tree, const Node* n, size_t index) {
  size_t seen = 0;
  for (size_t i = n->first; i <= n->last && i < tree.Tokens().size(); ++i) {
    TokenKind k = tree.Tokens()[i].Kind;
    if (k == TokenKind::kSpace || k == TokenKind::kComment) continue;
    // Index 0 is the first token that is neither space nor comment. In CURSOR c IS, index 0 is the
    // keyword and index 1 the name. When the token at the index is not a word or a quoted name the
    // answer is empty; the search does not move on to a later one.
    if (seen++ == index) return k == TokenKind::kWord || k == TokenKind::kQuoted ? Stored(tree.TokenText(i)) : "";
  }
  return "";
}

bool BodySequence(std::string_view part) { return part == "NEXTVAL" || part == "CURRVAL"; }

}  // namespace

// Gives nullopt for a statement that creates no routine. A name that is missing or cannot be read
// becomes the fallback phrase, and where that is empty too, CreateRoutine says "the routine".
std::optional<Made> RoutineBeingMade(const Tree& tree, const Node& unit) {
  const Node* k = StatementOf(unit);
  auto made = [&](Rule name_rule, std::string fallback) {
    const Node* n = k->Kid(name_rule);
    std::string name = n != nullptr ? NameOf(tree, n) : "";
    return Made{.name = name.empty() ? std::move(fallback) : std::move(name), .node = k};
  };
  switch (k->rule) {
    case Rule::kCreateFunctionBody: return made(Rule::kFunctionName, "");
    case Rule::kCreateProcedureBody: return made(Rule::kProcedureName, "");
    case Rule::kCreatePackage:
    case Rule::kCreatePackageBody: return made(Rule::kPackageName, "the package");
    case Rule::kCreateTrigger: return made(Rule::kTriggerName, "");
    case Rule::kCreateType: return Made{.name = "the type", .node = k};
    case Rule::kCreateJava: return Made{.name = "the Java source", .node = k, .java = true};
    default: return std::nullopt;
  }
}

// Collects one flat set over the whole node, with the names of nested blocks and routines beside
// those of the outermost one. Names whose declaration has a name node are read from it, the others
// by their position among the tokens.
std::set<std::string> DeclaredNames(const Tree& tree, const Node* n) {
  std::set<std::string> out;
  auto add = [&](std::string name) {
    if (!name.empty()) out.insert(std::move(name));
  };
  Walk(n, [&](const Node* k) {
    switch (k->rule) {
      case Rule::kParameterName:
      case Rule::kRecordName:
      case Rule::kIndexName: add(NameOf(tree, k)); break;
      // The name comes first here, as in v NUMBER, so it is token 0.
      case Rule::kVariableDeclaration:
      case Rule::kExceptionDeclaration: add(TokenName(tree, k, 0)); break;
      // A keyword comes before the name here, as in TYPE t IS, so it is token 1.
      case Rule::kCursorDeclaration:
      case Rule::kTypeDeclaration:
      case Rule::kSubtypeDeclaration: add(TokenName(tree, k, 1)); break;
      case Rule::kFunctionBody:
      case Rule::kProcedureBody:
      case Rule::kFunctionSpec:
      case Rule::kProcedureSpec: {
        const Node* name =
            k->Kid(k->rule == Rule::kFunctionBody || k->rule == Rule::kFunctionSpec ? Rule::kFunctionName
                                                                                    : Rule::kProcedureName);
        if (name != nullptr) {
          Element el = ColumnNameOf(tree, *name);
          // Only the last part is the routine's own name: a name written hr.f adds F.
          if (!el.parts.empty()) add(el.parts.back());
        }
        break;
      }
      default: break;
    }
  });
  return out;
}

// Gives the reason for the first construct the walk meets that hides what it runs, or an empty
// string when there is none. The walk is not cut short; once a reason is set, the later nodes are
// passed over.
std::string Unreadable([[maybe_unused]] const Tree& tree, const Node* n) {
  std::string out;
  Walk(n, [&](const Node* k) {
    if (!out.empty()) return;
    switch (k->rule) {
      case Rule::kExecuteImmediate:
        out = "It builds a statement out of a string with EXECUTE IMMEDIATE, and what that runs cannot be read.";
        break;
      case Rule::kOpenForStatement:
        // OPEN c FOR SELECT ... has its query in the tree and is analysed later as a statement.
        // Without a SELECT beneath it, the cursor's text exists only at run time.
        if (k->Kid(Rule::kSelectStatement) == nullptr) {
          out = "It opens a cursor for a statement built out of a string, and what that runs cannot be read.";
        }
        break;
      case Rule::kSqlMacroBody:
        out =
            "It is a SQL macro: it returns a statement as text, which runs as part of the query that calls it and "
            "cannot be read here.";
        break;
      case Rule::kCallSpec: out = "It is written in another language, and what it runs cannot be read."; break;
      default:
        // An external function runs code outside the database just as an
        // external procedure does.
        if (k->external) out = "It is an external routine, and what it runs cannot be read.";
        break;
    }
  });
  return out;
}

namespace {

std::string Autonomous(const Tree& tree, const Node* n) {
  std::string out;
  Walk(n, [&](const Node* k) {
    if (!out.empty() || k->rule != Rule::kPragmaDeclaration) return;
    if (TokenName(tree, k, 1) == "AUTONOMOUS_TRANSACTION") {
      out =
          "It runs in a transaction of its own (PRAGMA AUTONOMOUS_TRANSACTION), so it can change the database from "
          "inside a read, which nothing here can hold it to.";
    }
  });
  return out;
}

}  // namespace

void Analysis::CreateRoutine(const Made& made) {
  write = true;
  std::string name = made.name.empty() ? "the routine" : made.name;
  // Java is refused before ReadBody, which can only judge SQL and PL/SQL.
  if (made.java) return Refuse("You are not permitted to create Java source here: what it runs cannot be read.");
  ReadBody(*made.node, true);
  // ReadBody leaves a full sentence as its reason, so the routine's name is put in front as a
  // sentence of its own.
  if (!reason.empty()) reason = "The body of " + base::Quote(name) + " is not permitted. " + reason;
}

// Works in a fixed order: constructs that cannot be read, then each SQL statement, then the
// remaining PL/SQL code, stopping at the first refusal. With creating set, calls are judged here;
// without it, the body belongs to an existing routine and most of its calls are left to the
// routine rules.
void Analysis::ReadBody(const Node& node, bool creating) {
  // Names and flag go into the shared state before any statement is analysed, because each
  // statement gets an Analysis of its own that sees them only through sh_.
  sh_.local_names = DeclaredNames(tree(), &node);
  sh_.skip_calls = !creating;
  if (std::string s = Unreadable(tree(), &node); !s.empty()) return Refuse(std::move(s));
  if (std::string s = Autonomous(tree(), &node); !s.empty()) return Refuse(std::move(s));
  std::vector<const Node*> statements;
  SqlStatements(&node, statements);
  std::unordered_set<const Node*> skip;
  for (const Node* st : statements) {
    // Every node of the statement is marked, so the walk over the PL/SQL code below does not judge
    // its names a second time as calls.
    Walk(st, [&](const Node* k) { skip.insert(k); });
    StatementInBody(st);
    if (!reason.empty()) return;
  }
  // The calls the PL/SQL code makes outside its SQL statements.
  Walk(&node, [&](const Node* k) {
    if (!reason.empty() || skip.contains(k)) return;
    switch (k->rule) {
      // A type such as emp.ename%TYPE names a column, not a call, so everything beneath it is left
      // out.
      case Rule::kTypeSpec: Walk(k, [&](const Node* t) { skip.insert(t); }); return;
      case Rule::kRoutineName: {
        Element el = RoutineNameOf(tree(), *k);
        if (el.link) return Refuse(std::string(kLink));
        if (!el.parts.empty() && !IsLocal(el.parts.front())) BodyCall(el.parts, creating);
        return;
      }
      case Rule::kGeneralElement: {
        Element el = GeneralElementOf(tree(), *k);
        if (el.link) return Refuse(std::string(kLink));
        if (el.parts.empty() || IsLocal(el.parts.front())) return;
        // Parts after the one that takes the arguments belong to the result: pkg.f(1).x is judged
        // as PKG.F.
        if (el.call >= 0) return BodyCall({el.parts.begin(), el.parts.begin() + el.call + 1}, creating);
        if (el.parts.size() == 1) {
          // A bare name without arguments may be a variable or a function, so it counts as a call
          // only when the guard knows a routine of that name.
          if (guard().IsRoutine(el.parts[0])) BodyCall(el.parts, creating);
          return;
        }
        if (el.parts.size() == 2 && BodySequence(el.parts[1]) && IsSequence(el.parts[0])) return;
        return BodyCall(el.parts, creating);
      }
      default: return;
    }
  });
}

// Tables, names and the reason belong to one statement, so each gets a fresh Analysis. Only the
// shared state carries over, and a refusal is copied up to the body.
void Analysis::StatementInBody(const Node* stmt) {
  Analysis a(sh_);
  a.RunStatement(*stmt);
  if (!a.reason.empty()) Refuse(std::move(a.reason));
}

void Analysis::BodyCall(const std::vector<std::string>& parts, bool creating) {
  if (Builtin(catalog(), parts)) return;
  if (!creating) {
    // The routine rules follow the calls of an existing routine; only what
    // looks built in or like a sequence is decided here.
    std::vector<std::string> listed = parts;
    // Builtin has already said no, so a listed name here is one the catalog redefines. The copy is
    // needed because BuiltinListed may drop a leading SYS.
    bool overridden = BuiltinListed(listed);
    if (!overridden && !(parts.size() == 2 && BodySequence(parts[1]))) return;
  }
  bool skip = sh_.skip_calls;
  // DecideCall leaves out the routine check while this flag is set, so it is cleared for this one
  // call and then put back for the code that follows.
  sh_.skip_calls = false;
  DecideCall(parts);
  sh_.skip_calls = skip;
}

// Judges the body of an existing routine as it stands. It passes only if it parses as exactly one
// unit, meets no refusal and holds no statement that the analysis had to change.
Permission BodyKeepsPolicyOf(const Guard& guard, std::string_view body) {
  Tree tree{std::string(body)};
  bool sqlplus = false;
  if (!Parse(tree)) return {false, std::string(kUnreadableBody)};
  std::vector<const Node*> units = Units(tree, sqlplus);
  if (units.size() != 1) return {false, std::string(kUnreadableBody)};
  Shared sh(guard, tree);
  // The owner must be set before ReadBody, since table and call names qualified with a schema are
  // compared with it.
  sh.owner = OwnerOf(guard.Catalog());
  Analysis a(sh);
  a.ReadBody(*units.front(), false);
  if (!a.reason.empty()) return {false, BodyNotPermitted(a.reason)};
  // A change means the body hands back hidden fields. Only a yes or no leaves this function, so no
  // altered body could take the place of the stored one.
  if (sh.changed) return {false, BodyReturnsHidden(sh.hidden_fields)};
  return {true, ""};
}

}  // namespace kuv::sqlguard::oracle
