/*
 * Finds a project's SQL migrations that are not yet applied, derives a short id from a list of
 * them, and cuts SQL text into statements. PendingIn compares the folder with the record from
 * ReadApplied and returns the rest in order, an order that Change depends on for a stable id.
 * StructureWaiting packs a change into an error and AsStructureWaiting takes it out again.
 * SplitStatements relies on OnlyComments to drop pieces without a statement.
 */
#include "workshop/pending.h"

#include <algorithm>

#include "base/text.h"
#include "crypto/digest.h"
#include "workshop/files.h"
#include "workshop/project.h"

namespace kuv::workshop {

using base::Fail;
using base::Result;

base::Error StructureWaiting(StructureChange change) {
  return base::Error::WithPayload(kStructureWaiting, StructureWaitingPayload{std::move(change)});
}

std::optional<StructureChange> AsStructureWaiting(const base::Error& err) {
  // Any error with another payload gives nullopt, so callers can tell a waiting change from a real
  // failure.
  auto p = base::As<StructureWaitingPayload>(err);
  if (!p) return std::nullopt;
  return p->Change;
}

Result<std::vector<Migration>> Pending(const std::string& root) { return PendingIn(root, root + "/server/migrations"); }

// The applied record still comes from `root`, even when the migrations are read from another
// folder.
Result<std::vector<Migration>> PendingIn(const std::string& root, const std::string& migrations) {
  auto applied = ReadApplied(root);
  if (!applied) return Fail(applied.error());
  auto names = NonFolders(migrations);
  if (!names) return Fail(names.error());
  std::vector<Migration> out;
  for (const std::string& name : *names) {
    // Matching is by file name alone: editing a migration that was already applied does not make
    // it pending again.
    if (!name.ends_with(".sql") || applied->contains(name)) continue;
    auto sql = ReadWhole(fmt::format("{}/{}", migrations, name));
    if (!sql) return Fail(sql.error());
    out.push_back({name, std::move(*sql)});
  }
  // Equal numbers (the several that count 0 among them) go by name.
  std::sort(out.begin(), out.end(), [](const Migration& a, const Migration& b) {
    // Numbers compare as integers, so 2 comes before 10, where name order would put "10" first.
    const int na = MigrationNumber(a.Name);
    const int nb = MigrationNumber(b.Name);
    return na != nb ? na < nb : a.Name < b.Name;
  });
  return out;
}

std::string Change(const std::vector<Migration>& migrations) {
  if (migrations.empty()) return "";
  std::string fed;
  for (const Migration& m : migrations) {
    fed += m.Name;
    // The zero bytes mark where each part ends; without them name "a" with SQL "bc" would hash
    // like name "ab" with SQL "c".
    fed += '\0';
    fed += m.SQL;
    fed += '\0';
  }
  // Keeps 16 hex digits, the first 64 bits of the hash.
  return crypto::Sha256Hex(fed).substr(0, 16);
}

namespace {

bool TagChar(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  return first ? letter : letter || (c >= '0' && c <= '9');
}

// The length of the dollar-quote opening at `i` ("$$" or "$tag$"), or 0.
size_t DollarOpening(std::string_view sql, size_t i) {
  // A tag cannot start with a digit, so the parameter "$1" gives 0, while "$$" gives 2 and "$tag$"
  // gives 5.
  size_t j = i + 1;
  while (j < sql.size() && TagChar(sql[j], j == i + 1)) j++;
  if (j < sql.size() && sql[j] == '$') return j - i + 1;
  return 0;
}

}  // namespace

bool OnlyComments(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (text.substr(i, 2) == "--") {
      const size_t end = text.find('\n', i);
      // A comment left open runs to the end of the text, so nothing else can follow. Empty text
      // also counts as only comments.
      if (end == std::string_view::npos) return true;
      i = end + 1;
    } else if (text.substr(i, 2) == "/*") {
      const size_t end = text.find("*/", i + 2);
      if (end == std::string_view::npos) return true;
      i = end + 2;
    } else if (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r') {
      i++;
    } else {
      return false;
    }
  }
  return true;
}

std::vector<std::string> SplitStatements(std::string_view sql) {
  std::vector<std::string> out;
  size_t begin = 0;
  // Takes the text from `begin` up to but not including `end`, so the semicolon is dropped;
  // comments next to a real statement stay with it.
  auto keep = [&](size_t end) {
    const std::string_view s = base::TrimSpace(sql.substr(begin, end - begin));
    if (!s.empty() && !OnlyComments(s)) out.emplace_back(s);
  };
  size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      // A doubled quote stands for itself; a backslash escapes nothing.
      size_t j = i + 1;
      while (j < sql.size()) {
        if (sql[j] == c) {
          // In 'it''s; ok' the pair at 3 and 4 moves j to 5, still inside the literal, so its
          // semicolon does not cut.
          if (j + 1 < sql.size() && sql[j + 1] == c) {
            j += 2;
            continue;
          }
          break;
        }
        j++;
      }
      // An unclosed quote swallows the rest, which then stays in one piece.
      i = j < sql.size() ? j + 1 : sql.size();
    } else if (sql.substr(i, 2) == "--") {
      const size_t end = sql.find('\n', i);
      i = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (sql.substr(i, 2) == "/*") {
      const size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else if (c == '$' && DollarOpening(sql, i) > 0) {
      const size_t n = DollarOpening(sql, i);
      // Only the identical tag closes the body: inside $f$ ... $f$ a "$$" or a semicolon is plain
      // text.
      const size_t end = sql.find(sql.substr(i, n), i + n);
      i = end == std::string_view::npos ? sql.size() : end + n;
    } else if (c == ';') {
      keep(i);
      begin = i + 1;
      i++;
    } else {
      i++;
    }
  }
  // Keeps a last statement that has no semicolon after it.
  if (begin < sql.size()) keep(sql.size());
  return out;
}

}  // namespace kuv::workshop
