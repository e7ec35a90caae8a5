/*
 * Turns the statements of a tried migration, and the shapes read before and after them, into a
 * list of effects. RunStatements executes the statements and sums the affected records by verb;
 * TrialOf then compares the shapes and fills in the counts. The order inside TrialOf matters: an
 * added field exists only while the changes are in place, a removed one only on the unchanged
 * records.
 */
#include "dbserver/trial.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace kuv::dbserver {

using base::Context;
using base::Result;

const char* const kOwnTransaction =
    "a migration that is tried may not control its own transaction: the migrator runs it in one";

// Without the doubling an inner quote would end the identifier early: a"b becomes "a""b".
std::string DoubleQuoted(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

namespace {

// DataVerb recognizes only these words, and RecordsChanged reports them in this order.
const char* kVerbs[] = {"INSERT", "UPDATE", "DELETE", "REPLACE"};

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// A lower rank sorts first; a kind that is not in the list gets 5 and goes last. The loop bound
// must match the length of the array.
int KindRank(const std::string& kind) {
  static const std::string order[] = {kAddsTable, kAddsField, kChangesField, kRemovesField, kRemovesTable};
  for (int i = 0; i < 5; ++i)
    if (order[i] == kind) return i;
  return 5;
}

}  // namespace

RunOutcome RunStatements(const Context& ctx, Execer& on, const std::vector<std::string>& statements) {
  RunOutcome out;
  for (const std::string& s : statements) {
    auto r = on.Exec(ctx, s);
    if (!r) {
      out.Failed = Brief(s) + ": " + r.error().Message();
      return out;
    }
    std::string verb = DataVerb(s);
    // A statement may report no count at all, and one without a data verb is run but not summed.
    // Two INSERTs that affect 1 and 2 records leave 3 under INSERT.
    if (!verb.empty() && r->has_value()) out.Counts[verb] += **r;
  }
  return out;
}

std::string DataVerb(const std::string& statement) {
  std::string s = Trim(statement);
  // Each pass strips one leading comment and the blanks after it, so both styles can be mixed; a
  // comment that never ends leaves no verb.
  for (;;) {
    if (s.starts_with("--")) {
      size_t nl = s.find('\n');
      if (nl == std::string::npos) return {};
      s = Trim(std::string_view(s).substr(nl + 1));
    } else if (s.starts_with("/*")) {
      size_t end = s.find("*/");
      if (end == std::string::npos) return {};
      s = Trim(std::string_view(s).substr(end + 2));
    } else {
      break;
    }
  }
  // The parenthesis ends the word too, so INSERT(a) gives INSERT. Only the first word counts: a
  // statement that starts with WITH has no verb here.
  size_t end = s.find_first_of("\t\n\r (");
  std::string word = s.substr(0, end);
  for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const char* v : kVerbs)
    if (word == v) return word;
  return {};
}

std::string Brief(const std::string& statement) {
  std::istringstream in(statement);
  std::string word, out;
  while (in >> word) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  if (out.size() <= 160) return out;
  return out.substr(0, 157) + "...";
}

// Tables and fields are matched by name alone, so a rename shows as one removed and one added.
std::vector<Effect> Diff(const Shape& before, const Shape& after) {
  std::vector<Effect> out;
  for (const auto& [table, fields] : after) {
    auto was = before.find(table);
    if (was == before.end()) {
      out.push_back({.Kind = kAddsTable, .Table = table});
      // The fields of a new table are not listed one by one.
      continue;
    }
    for (const auto& [field, type] : fields) {
      auto old = was->second.find(field);
      if (old == was->second.end())
        out.push_back({.Kind = kAddsField, .Table = table, .Field = field, .To = type});
      else if (old->second != type)
        out.push_back({.Kind = kChangesField, .Table = table, .Field = field, .From = old->second, .To = type});
    }
    for (const auto& [field, type] : was->second)
      if (!fields.contains(field)) out.push_back({.Kind = kRemovesField, .Table = table, .Field = field, .From = type});
  }
  for (const auto& [table, fields] : before)
    if (!after.contains(table)) out.push_back({.Kind = kRemovesTable, .Table = table});
  std::stable_sort(out.begin(), out.end(), [](const Effect& a, const Effect& b) {
    int ka = KindRank(a.Kind), kb = KindRank(b.Kind);
    if (ka != kb) return ka < kb;
    if (a.Table != b.Table) return a.Table < b.Table;
    return a.Field < b.Field;
  });
  return out;
}

namespace {

// The field's records with a value, then all the table's records.
Result<> CountField(Effect& e, const CountFunc& count) {
  auto n = count(e.Table, e.Field);
  if (!n) return base::Fail(n.error());
  e.Count = *n;
  auto total = count(e.Table, "");
  if (!total) return base::Fail(total.error());
  e.Total = *total;
  return {};
}

}  // namespace

Result<> CountAfter(std::vector<Effect>& effects, const CountFunc& count) {
  for (Effect& e : effects)
    if (e.Kind == kAddsField)
      if (auto r = CountField(e, count); !r) return r;
  return {};
}

// A removed table gets its number of records in Count, and its Total is left alone.
Result<> CountBefore(std::vector<Effect>& effects, const CountFunc& count) {
  for (Effect& e : effects) {
    if (e.Kind == kChangesField || e.Kind == kRemovesField) {
      if (auto r = CountField(e, count); !r) return r;
    } else if (e.Kind == kRemovesTable) {
      auto n = count(e.Table, "");
      if (!n) return base::Fail(n.error());
      e.Count = *n;
    }
  }
  return {};
}

std::vector<Effect> RecordsChanged(const VerbCounts& counts) {
  std::vector<Effect> out;
  for (const char* v : kVerbs) {
    auto it = counts.find(v);
    if (it != counts.end() && it->second > 0) out.push_back({.Kind = kChangesRecords, .Count = it->second, .Verb = v});
  }
  return out;
}

Result<Trial> TrialOf(const Shape& before, const Shape& after, const CountFunc& count_after,
                      const std::function<Result<>()>& undo, const CountFunc& count_before, const VerbCounts& changed) {
  std::vector<Effect> effects = Diff(before, after);
  if (auto r = CountAfter(effects, count_after); !r) return base::Fail(r.error());
  // Runs between the two counts, since removed fields and tables can be counted only once the
  // changes are undone. Without undo, count_before has to reach the unchanged records by itself.
  if (undo)
    if (auto r = undo(); !r) return base::Fail(r.error());
  if (auto r = CountBefore(effects, count_before); !r) return base::Fail(r.error());
  // Added after the sort in Diff, so the record changes come last.
  for (Effect& e : RecordsChanged(changed)) effects.push_back(std::move(e));
  return Trial{"", std::move(effects)};
}

}  // namespace kuv::dbserver
