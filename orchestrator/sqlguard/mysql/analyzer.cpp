/*
 * Decides whether MySQL statements and routine bodies may run, and rewrites statements so that
 * hidden fields read as a placeholder. Check strips executable comments, parses the text and lets
 * Analysis judge and edit the tree in place; only a changed tree is written back to SQL, which
 * must then pass comparison with its source. BodyKeepsPolicy runs the same Analysis over each
 * statement of a body, but there a needed edit counts as a refusal. The other methods hand their
 * text to the parser and the definition readers.
 */
#include "sqlguard/mysql/analyzer.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sqlguard/guard.h"
#include "sqlguard/mysql/analysis.h"
#include "sqlguard/mysql/definition.h"
#include "sqlguard/mysql/fidelity.h"
#include "sqlguard/mysql/lexer.h"
#include "sqlguard/mysql/parser.h"
#include "sqlguard/mysql/restore.h"

namespace kuv::sqlguard::mysql {
namespace {

// Each thread keeps the memory of its last rewrite's notes for its next
// rewrite (unless a very large statement made it large).
thread_local std::vector<Written> spare_notes;

// What one rewrite wrote, noted in the thread's kept memory.
struct Notes {
  Writing writing;
  Notes() {
    writing.Values = std::move(spare_notes);
    // clear() drops the old entries but keeps the capacity, which is what makes the buffer worth
    // reusing.
    writing.Values.clear();
  }
  ~Notes() {
    constexpr size_t kKeptNotes = 1024;
    if (writing.Values.capacity() <= kKeptNotes) spare_notes = std::move(writing.Values);
  }
  Notes(const Notes&) = delete;
  Notes& operator=(const Notes&) = delete;
};

// How many "?" placeholders the text holds; none when it cannot be read.
std::optional<size_t> Placeholders(std::string_view text) {
  std::optional<Tokens> tokens = Lex(text);
  if (!tokens) return std::nullopt;
  return static_cast<size_t>(
      std::count_if(tokens->list.begin(), tokens->list.end(), [](const Token& t) { return t.type == Tok::kParam; }));
}

class MySQLAnalyzer final : public Analyzer {
 public:
  Permission BodyKeepsPolicy(const Guard& guard, std::string_view body) const override {
    std::optional<BodyStatements> body_statements = ReadBodyStatements(body);
    if (!body_statements) {
      return {false, "has a body that could not be read, and only routines with a readable SQL body are permitted"};
    }
    for (BodyStatement& stmt : body_statements->statements) {
      Analysis a(guard, body_statements->tree.arena);
      a.names_hidden = true;
      a.variables = std::move(stmt.variables);
      a.Run(*stmt.slot);
      if (!a.reason.empty()) return {false, BodyNotPermitted(a.reason)};
      // A change is as final as a refusal here: the routine exists already and runs as stored, so
      // editing this tree would not alter what it returns.
      if (a.changed) return {false, BodyReturnsHidden(a.hidden_fields)};
    }
    return {};
  }

  base::Result<Verdict> Check(const Guard& guard, std::string_view statement) const override {
    // The verdict is built where it is returned: every path below fills
    // this one and returns it.
    base::Result<Verdict> out(std::in_place);
    Verdict& v = *out;
    std::optional<std::string> stripped = StripExecutableComments(statement);
    // working may point into stripped, so stripped must stay intact while working is in use. The
    // only move out of it is on the unchanged path, which returns at once.
    std::string_view working = stripped ? std::string_view(*stripped) : statement;
    ReadResult read = ReadStatement(working);
    if (!read.refusal.empty()) {
      v.Refusal = std::move(read.refusal);
      return out;
    }
    Analysis a(guard, read.tree.arena);
    a.Run(read.tree.front());
    if (!a.reason.empty()) {
      v.Refusal = std::move(a.reason);
      return out;
    }
    Decision& d = v.Decision;
    d.SawUnknownTable = a.saw_unknown;
    d.ListsTables = a.lists_tables;
    d.TouchesHidden = a.touches_hidden;
    // An unchanged statement goes out as its own text and not through Restore, so its spelling and
    // spacing survive. It still counts as rewritten when comments were stripped from it.
    if (!a.changed) {
      d.Rewritten = stripped.has_value();
      if (stripped) {
        d.SQL = std::move(*stripped);
      } else {
        d.SQL = statement;
      }
      return out;
    }
    Notes notes;
    Writing& writing = notes.writing;
    base::Result<std::string> restored = Restore(*read.tree.front(), &writing);
    // Only a broken tree fails the call as an error; other failures to write the tree become
    // refusals below.
    if (!restored && base::Is(restored.error(), ErrBrokenTree))
      return base::Fail(base::Wrap("rewrite statement", restored.error()));
    if (!restored) {
      // Resetting the decision also drops the flags copied from the analysis above, so a refusal
      // carries none of them. The later refusals do the same.
      v.Decision = Decision();
      v.Refusal = "That statement could not be written back out with the hidden field replaced.";
      return out;
    }
    if (std::string refusal = Faithful(*restored, writing, working); !refusal.empty()) {
      v.Decision = Decision();
      v.Refusal = std::move(refusal);
      return out;
    }
    // The values of params fill the placeholders in order: a rewrite that
    // took one away would give every later one the value before it.
    if (Placeholders(*restored) != Placeholders(working)) {
      v.Decision = Decision();
      v.Refusal =
          "A value sent in params cannot be read together with a hidden field. Leave it out of what reads the hidden "
          "field.";
      return out;
    }
    d.SQL = std::move(*restored);
    d.Rewritten = true;
    return out;
  }

  std::optional<size_t> CountStatements(std::string_view text) const override {
    std::optional<Tree> stmts = Parse(text);
    if (!stmts) return std::nullopt;
    return stmts->size();
  }

  std::optional<Definition> ReadDefinition(std::string_view body) const override { return ReadRoutineDefinition(body); }

  std::optional<Definition> ReadView(std::string_view definition, const Tables& tables) const override {
    return ReadViewDefinition(definition, tables);
  }
};

}  // namespace

void Register() {
  static std::once_flag once;
  // call_once registers a single analyzer even when several threads get here together.
  std::call_once(once, [] { sqlguard::Register(std::string(kMySQL), std::make_shared<MySQLAnalyzer>()); });
}

}  // namespace kuv::sqlguard::mysql
