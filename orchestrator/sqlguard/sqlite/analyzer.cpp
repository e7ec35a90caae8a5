/*
 * Judges one SQLite statement against a guard and answers with a refusal or with the text to run.
 * `ReadStatement` parses the text and accepts exactly one statement; `Analysis::Run` takes that
 * statement through its passes, and `Check` reads the outcome from the fields they leave behind. A
 * changed text is parsed again before it is handed out, to prove that it reads back and keeps its
 * placeholders. `Register` puts a single shared analyzer under the dialect key.
 */
#include "sqlguard/sqlite/analyzer.h"

#include <mutex>
#include <string>
#include <vector>

#include "sqlguard/sqlite/analysis.h"
#include "sqlguard/sqlite/view.h"

namespace kuv::sqlguard::sqlite {
namespace {

// The placeholders of the text, in order, as written.
std::vector<std::string> Placeholders(const Tree& tree) {
  std::vector<std::string> out;
  for (size_t i = 0; i < tree.Tokens().size(); ++i) {
    if (tree.Tokens()[i].Kind == TokenKind::kParam) out.emplace_back(tree.TokenText(i));
  }
  return out;
}

class SQLiteAnalyzer final : public Analyzer {
 public:
  // SQLite databases hold no stored routines.
  Permission BodyKeepsPolicy(const Guard&, std::string_view) const override {
    return {false, "is not a stored routine, and this database has none"};
  }

  base::Result<Verdict> Check(const Guard& guard, std::string_view statement) const override {
    // `read` owns the tree that `a` refers to, so it has to outlive `a`.
    ReadResult read = ReadStatement(statement);
    if (!read.refusal.empty()) return Verdict{.Refusal = std::move(read.refusal)};
    Analysis a(guard, *read.tree);
    a.Run(*read.stmt);
    if (!a.reason.empty()) return Verdict{.Refusal = std::move(a.reason)};
    Decision d{.SawUnknownTable = a.saw_unknown, .TouchesHidden = a.touches_hidden};
    if (!a.changed) {
      d.SQL = std::string(statement);
      return Verdict{.Decision = std::move(d)};
    }
    std::string text = a.Print();
    ReadResult back = ReadStatement(text);
    // An error and not a refusal, since the caller's own text did parse.
    if (!back.refusal.empty()) return base::Fail(base::Error("the rewritten statement could not be read back"));
    // The values of params fill the placeholders by their place: a rewrite
    // that took one away would give the later ones another value.
    if (Placeholders(*back.tree) != Placeholders(*read.tree)) {
      return Verdict{.Refusal =
                         "A value sent in params cannot be read together with a hidden field. Leave it out of what "
                         "reads the hidden field."};
    }
    d.SQL = std::move(text);
    d.Rewritten = true;
    return Verdict{.Decision = std::move(d)};
  }

  std::optional<size_t> CountStatements(std::string_view text) const override {
    Tree tree{std::string(text)};
    // No value means the text could not be parsed; text that parses but holds no statement counts
    // as 0.
    if (!Parse(tree)) return std::nullopt;
    return Statements(tree).size();
  }

  std::optional<Definition> ReadDefinition(std::string_view body) const override {
    Tree tree{std::string(body)};
    if (!Parse(tree)) return std::nullopt;
    std::optional<std::vector<Reference>> reads = ReadsOf(tree, tree.Root());
    if (!reads) return std::nullopt;
    return Definition{.Reads = std::move(*reads)};
  }

  std::optional<Definition> ReadView(std::string_view definition, const Tables& tables) const override {
    return ReadViewText(definition, tables);
  }
};

}  // namespace

ReadResult ReadStatement(std::string_view text) {
  ReadResult out{.tree = std::make_unique<Tree>(std::string(text))};
  if (!Parse(*out.tree)) {
    out.refusal = "That could not be read as a statement. Check the SQL and write it again.";
    return out;
  }
  std::vector<const Node*> stmts = Statements(*out.tree);
  if (stmts.empty()) {
    out.refusal = "the statement was empty";
  } else if (stmts.size() > 1) {
    out.refusal = "Send one statement per call. Statements joined together are not permitted.";
  } else {
    // Points into `tree`, so it is valid only while the result's tree lives; moving the result
    // leaves the node where it is.
    out.stmt = stmts.front();
  }
  return out;
}

// The passes share the fields of this object and build on each other: the sweep needs the names
// the walk marked, and the rewrite needs what the decisions recorded. The first refusal stops the
// rest.
void Analysis::Run(const Node& stmt) {
  Statement(stmt);
  if (reason.empty()) Sweep(stmt);
  if (reason.empty()) Decide();
  if (reason.empty()) Rewrite();
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] { sqlguard::Register(std::string(kSQLite), std::make_shared<SQLiteAnalyzer>()); });
}

}  // namespace kuv::sqlguard::sqlite
