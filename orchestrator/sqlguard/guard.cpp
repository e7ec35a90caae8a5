/*
 * Binds a policy to a catalog and works out most answers once, so that checking a statement is
 * mainly index lookups. New fills the state in order: the parsed rules, catalog and analyzer
 * first, then the hideable names and each table's facts, which are computed from them. Later
 * questions try those facts and fall back on Judge for tables or MasksColumnAt for columns, which
 * follow a view to what it reads. Where a view's or routine's reads are unknown, the answer is
 * refused or hidden.
 */
#include "sqlguard/guard.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "sqlguard/names.h"

namespace kuv::sqlguard {
namespace {

// Lineage is followed through this many levels of views; anything deeper
// counts as hidden, which also ends cycles of views.
constexpr int kMaxLineageDepth = 16;

}  // namespace

Option MayCallRoutines() {
  return [](Guard& g) { g.may_call_routines_ = true; };
}

base::Result<std::shared_ptr<const Guard>> Guard::New(std::string_view dialect,
                                                      std::shared_ptr<const sqlguard::Catalog> catalog,
                                                      sqlguard::Policy policy, const std::vector<Option>& options) {
  // The policy is validated before the dialect and catalog are looked at, so its problem is the
  // one reported when several things are wrong.
  if (auto valid = policy.Validate(); !valid) return base::Fail(valid.error());
  std::shared_ptr<const Analyzer> analyzer = AnalyzerFor(dialect);
  if (!analyzer) {
    return base::Fail(
        fmt::format("a table and column policy cannot be enforced on a {} database in this build", dialect));
  }
  if (!catalog) return base::Fail("the database's tables could not be read, so its policy cannot be enforced");
  std::shared_ptr<Guard> g(new Guard());
  // Parse must run before the next line moves the policy away.
  g->rules_ = std::make_shared<const ParsedPolicy>(policy.Parse());
  g->policy_ = std::move(policy);
  g->catalog_ = std::move(catalog);
  g->analyzer_ = std::move(analyzer);
  for (const Option& o : options) o(*g);
  // Gathers hidden names from two sides: catalog columns, including view columns that rename a
  // hidden one, and the policy's own entries, whose columns the catalog may not have.
  std::set<std::string, std::less<>> hideable;
  for (const std::string& name : g->catalog_->Names()) {
    const std::vector<std::string>* columns = g->catalog_->Columns(name);
    if (columns == nullptr) continue;
    for (const std::string& c : *columns) {
      if (g->MasksColumnAt(name, c, 0)) hideable.insert(Lower(c));
    }
  }
  // An allowlist hides what it does not list, so no finite set of names can answer CouldHide and
  // the rules must be asked as well.
  g->patterned_ = g->rules_->FieldMode == kAllowlist;
  for (const MaskEntry& e : g->rules_->Fields) {
    if (!e.Err.empty()) continue;
    if (e.Column.find('*') != std::string::npos) {
      g->patterned_ = true;
    } else {
      hideable.insert(e.Column);
    }
  }
  auto hideable_index = std::make_shared<FoldedIndex<bool>>();
  for (const std::string& name : hideable) {
    // A hidden "email" sets bit 5; with only that bit set, the two-byte "id" is dismissed by
    // SurelyPlain without a lookup.
    g->hideable_lengths_ |= LengthBit(name);
    hideable_index->Add(name, true);
  }
  g->hideable_ = std::move(hideable_index);
  auto facts = std::make_shared<FoldedIndex<TableFacts>>();
  for (const std::string& name : g->catalog_->Names()) {
    const Table* t = g->catalog_->Lookup(name);
    if (t == nullptr) continue;
    TableFacts f{.table = t, .reached = g->Judge(name).Allowed};
    for (const std::string& c : t->Columns) {
      bool masked = g->MasksColumnAt(name, c, 0);
      f.masked.Add(Lower(c), masked);
      f.masks_any = f.masks_any || masked;
    }
    facts->Add(Lower(name), std::move(f));
  }
  g->facts_ = std::move(facts);
  return g;
}

base::Result<Verdict> Guard::Check(std::string_view statement) const { return analyzer_->Check(*this, statement); }

Permission Guard::Reaches(std::string_view name) const {
  // Only a yes is taken from the facts. A refusal goes through Judge, whose sentence quotes the
  // name as the caller wrote it.
  if (const TableFacts* f = KnownTable(name); f != nullptr && f->reached) return {};
  return Judge(name);
}

// A name with known sources is allowed only if the policy allows each of them; a view's own name
// is not tested. A catalog name without known sources is refused, and a name outside the catalog
// is matched against the table rules directly.
Permission Guard::Judge(std::string_view name) const {
  if (std::optional<std::vector<std::string>> bases = catalog_->Sources(name)) {
    for (const std::string& t : *bases) {
      if (!rules_->AllowsTable(t)) return {false, fmt::format("You do not have access to {}.", base::Quote(name))};
    }
    return {};
  }
  if (catalog_->Lookup(name) != nullptr) {
    return {false, fmt::format("What {} reads cannot be established, so you cannot read it.", base::Quote(name))};
  }
  if (!rules_->AllowsTable(name)) return {false, fmt::format("You do not have access to {}.", base::Quote(name))};
  return {};
}

bool Guard::Shows(std::string_view name) const {
  if (catalog_->Lookup(name) != nullptr) return Reaches(name).Allowed;
  return rules_->AllowsTable(name);
}

bool Guard::MasksColumn(std::string_view table, std::string_view column) const {
  if (const TableFacts* f = KnownTable(table)) return MasksColumnOf(*f, table, column);
  return MasksColumnAt(table, column, 0);
}

// Answers for one column, going one level deeper per view. Depth 16 is still judged and depth 17
// counts as hidden, which is also what stops views that read each other.
bool Guard::MasksColumnAt(std::string_view table, std::string_view column, int depth) const {
  if (depth > kMaxLineageDepth) return true;
  const Table* t = catalog_->Lookup(table);
  if (t == nullptr || !t->View) return rules_->MasksColumn(table, column);
  // A rule that matches the view's own column hides it, even when its sources are plain.
  if (rules_->MasksColumn(table, column)) return true;
  if (!t->Lineage.empty()) {
    auto it = t->Lineage.find(Lower(column));
    if (it == t->Lineage.end()) return false;
    // One hidden source is enough, as when an expression mixes a hidden column with a plain one.
    for (const Source& s : it->second) {
      if (SourceMasks(s, depth + 1)) return true;
    }
    return false;
  }
  // Without column lineage it is unknown which source feeds which column, so one hidden column in
  // any table read hides every column of the view. A table the catalog lacks has the same effect.
  for (const std::string& read : t->Reads) {
    const Table* base_table = catalog_->Lookup(read);
    if (base_table == nullptr) return true;
    for (const std::string& c : base_table->Columns) {
      if (MasksColumnAt(read, c, depth + 1)) return true;
    }
  }
  return false;
}

// The caller has already counted the level, so depth is passed on unchanged. A known routine hides
// its result if any catalog table it reads has a hidden column, or if its reads are unknown. For a
// loose source that is no catalog routine, the name is tried as a bare column name.
bool Guard::SourceMasks(const Source& s, int depth) const {
  if (s.Routine.empty()) return MasksColumnAt(s.Table, s.Column, depth);
  if (catalog_->Routine(s.Routine)) {
    const std::vector<std::string>* reads = catalog_->RoutineReadsKnown(s.Routine);
    if (reads == nullptr) return true;
    for (const std::string& table : *reads) {
      const Table* t = catalog_->Lookup(table);
      if (t == nullptr) continue;
      for (const std::string& c : t->Columns) {
        if (MasksColumnAt(table, c, depth)) return true;
      }
    }
    return false;
  }
  if (s.Loose) return rules_->CouldHideColumn(s.Routine);
  return false;
}

bool Guard::MasksAnyColumn(std::string_view table, const std::vector<std::string>& columns) const {
  // A catalog table's columns are answered from what was worked out when
  // the guard was made.
  const TableFacts* f = KnownTable(table);
  for (const std::string& c : columns) {
    if (f != nullptr ? MasksColumnOf(*f, table, c) : MasksColumnAt(table, c, 0)) return true;
  }
  return false;
}

bool Guard::MasksAnyCatalogColumn(std::string_view table) const {
  if (const TableFacts* f = KnownTable(table)) return f->masks_any;
  const std::vector<std::string>* columns = catalog_->Columns(table);
  // Without catalog columns the answer is false, even if a star rule would hide some column of
  // that table.
  return columns != nullptr && MasksAnyColumn(table, *columns);
}

bool Guard::CouldHideLowered(std::string_view column) const {
  if (hideable_->Find(column) != nullptr) return true;
  return patterned_ && rules_->CouldHideColumn(Lower(column));
}

bool Guard::IsRoutine(std::string_view name) const {
  // A dot settles it without asking the catalog, so a qualified name counts even when the catalog
  // does not know it.
  if (name.find('.') != std::string_view::npos) return true;
  return catalog_->Routine(name).has_value();
}

std::vector<std::string> Guard::VisibleTables() const {
  std::vector<std::string> out;
  for (std::string& n : catalog_->Names()) {
    if (Reaches(n).Allowed) out.push_back(std::move(n));
  }
  return out;
}

std::vector<std::string> Guard::HiddenTables() const {
  std::vector<std::string> out;
  for (std::string& n : catalog_->Names()) {
    if (!Reaches(n).Allowed) out.push_back(std::move(n));
  }
  return out;
}

// Table lines come first, then fields. An entry with a star in its table is skipped; one with a
// star only in its column is reported just when the table is missing, so "users.e*" passes if
// users exists.
std::vector<std::string> Guard::Unmatched() const {
  std::vector<std::string> out;
  for (const std::string& line : rules_->Tables) {
    if (line.find('*') == std::string::npos && catalog_->Lookup(line) == nullptr) out.push_back(line);
  }
  for (const MaskEntry& e : rules_->Fields) {
    if (!e.Err.empty() || e.Table.find('*') != std::string::npos) continue;
    std::string joined = e.Table + "." + e.Column;
    if (catalog_->Lookup(e.Table) == nullptr) {
      out.push_back(joined);
    } else if (e.Column.find('*') == std::string::npos && !catalog_->HasColumn(e.Table, e.Column)) {
      out.push_back(joined);
    }
  }
  return out;
}

}  // namespace kuv::sqlguard
