// A Guard binds one table and field policy to one database: its catalog and
// its dialect's analyzer. The analyzers ask it, while they decide a
// statement, whether a table may be read, whether a column's value is hidden
// and whether a stored routine may be called or created. It judges the real
// objects behind names, following views down to the base tables and columns
// they read, so that no view reaches what the policy hides.
//
// A guard is read-only once made and serves concurrent calls without locks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sqlguard/analyzer.h"
#include "sqlguard/catalog.h"
#include "sqlguard/names.h"
#include "sqlguard/policy.h"

namespace kuv::sqlguard {

struct RoutineWalk;

// Adjusts a guard while New builds it.
using Option = std::function<void(Guard&)>;

// The option that lets statements call stored routines (the tool's
// "call_routines" capability).
Option MayCallRoutines();

class Guard {
 public:
  // Fails with the policy's own problem sentence, or when the dialect has no
  // analyzer, or when the catalog is missing.
  static base::Result<std::shared_ptr<const Guard>> New(std::string_view dialect,
                                                        std::shared_ptr<const sqlguard::Catalog> catalog,
                                                        sqlguard::Policy policy,
                                                        const std::vector<Option>& options = {});

  // The analyzer's decision on the statement, unchanged.
  base::Result<Verdict> Check(std::string_view statement) const;

  const sqlguard::Policy& Policy() const { return policy_; }
  const sqlguard::Catalog& Catalog() const { return *catalog_; }
  const Analyzer& Dialect() const { return *analyzer_; }

  // May a statement read this table or view.
  Permission Reaches(std::string_view name) const;
  // May this name appear in a list of tables shown to the agent.
  bool Shows(std::string_view name) const;
  bool MasksColumn(std::string_view table, std::string_view column) const;
  bool MasksAnyColumn(std::string_view table, const std::vector<std::string>& columns) const;
  // Whether any of the table's or view's catalog columns is hidden.
  bool MasksAnyCatalogColumn(std::string_view table) const;
  // Could a column of this bare name be hidden in some table.
  bool CouldHide(std::string_view column) const { return !SurelyPlain(column) && CouldHideLowered(column); }
  // Whether CouldHide is false, told at once for most names without a call:
  // without a star pattern, a short ASCII name (whose lower-case form keeps
  // its length) of a length no hideable name has is not one. False when
  // that is not enough to tell.
  bool SurelyPlain(std::string_view column) const {
    return !patterned_ && column.size() <= 16 && (hideable_lengths_ & LengthBit(column)) == 0 && IsAscii(column);
  }
  // Is a name, as written in a call, a stored routine that the routine rules
  // must decide (a qualified name always is).
  bool IsRoutine(std::string_view name) const;
  // What the policy says of one catalog table or view, worked out when the
  // guard is made.
  struct TableFacts {
    const sqlguard::Table* table = nullptr;
    bool reached = false;
    bool masks_any = false;
    // Lower-cased catalog column to whether it is hidden.
    FoldedIndex<bool> masked;
  };
  // The facts of a catalog table by a name as written (the catalog's
  // Lookup finds the same table); null when the name is not one the facts
  // answer for: Reaches, MasksColumn and MasksAnyCatalogColumn then answer
  // the long way.
  const TableFacts* KnownTable(std::string_view name) const {
    // The catalog trims the names it looks up and the policy does not: such
    // a name takes the long way.
    if (facts_ == nullptr || name.empty() || !Trimmed(name)) return nullptr;
    return facts_->Find(name);
  }
  // MasksColumn of the table whose facts these are (its KnownTable).
  bool MasksColumnOf(const TableFacts& facts, std::string_view table, std::string_view column) const {
    if (const bool* masked = facts.masked.Find(column)) return *masked;
    return MasksColumnAt(table, column, 0);
  }
  // Catalog names that Reaches allows, respectively refuses, catalog order.
  std::vector<std::string> VisibleTables() const;
  std::vector<std::string> HiddenTables() const;
  // Policy lines that match nothing in the catalog.
  std::vector<std::string> Unmatched() const;

  // May a statement call this stored routine: the whole chain of what it
  // reads and calls is judged.
  Permission CallAllowed(std::string_view name) const;
  // May a routine of this name be created with a body that reads and calls
  // what `body` says; `verb` ("create") goes into the sentences.
  Permission BodyAllowed(std::string_view name, std::string_view verb, const Definition& body) const;

 private:
  friend Option MayCallRoutines();

  Guard() = default;

  Permission Judge(std::string_view name) const;
  // CouldHide by the name's lower-case form.
  bool CouldHideLowered(std::string_view column) const;
  static uint64_t LengthBit(std::string_view name) { return uint64_t{1} << (name.size() < 63 ? name.size() : 63); }

  bool MasksColumnAt(std::string_view table, std::string_view column, int depth) const;
  bool SourceMasks(const Source& source, int depth) const;
  Permission CallAllowedInWalk(std::string_view name) const;
  Permission DecideRoutine(std::string_view name) const;
  std::string ChainRefusal(std::string_view fragment) const;
  std::vector<std::string> HiddenColumnsOf(std::string_view table, const std::vector<std::string>& columns) const;

  sqlguard::Policy policy_;
  // The policy's boxes read once: every question of every statement asks it.
  std::shared_ptr<const ParsedPolicy> rules_;
  std::shared_ptr<const sqlguard::Catalog> catalog_;
  std::shared_ptr<const Analyzer> analyzer_;
  // Lower-cased names of the hidden catalog columns and the policy's column
  // patterns without a star; with `patterned_` unset, only these names could
  // be hidden.
  std::shared_ptr<const FoldedIndex<bool>> hideable_;
  bool patterned_ = false;
  // Bit n is set when a name of `hideable_` is n bytes long (the last bit
  // stands for every length from 63 on): an ASCII name of another length is
  // answered without lowering it.
  uint64_t hideable_lengths_ = 0;
  // Lower-cased catalog name to its facts.
  std::shared_ptr<const FoldedIndex<TableFacts>> facts_;
  bool may_call_routines_ = false;
  // The state of one routine decision; set only on the private copy that a
  // top-level CallAllowed makes.
  std::shared_ptr<RoutineWalk> walk_;
};

}  // namespace kuv::sqlguard
