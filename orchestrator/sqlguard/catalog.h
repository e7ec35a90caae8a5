// What the guard knows of one database: its tables and views with their
// columns, its stored routines with their bodies, and, worked out once when
// the catalog is built, what every view and routine really reads and where
// every view column's values come from. Built on one thread, read by many
// without locks afterwards.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sqlguard/analyzer.h"
#include "sqlguard/names.h"

namespace kuv::sqlguard {

struct Table {
  std::string Name;
  // Schema or owner; empty when the dialect has none.
  std::string Namespace;
  bool View = false;
  std::vector<std::string> Columns;
  // For a view: the tables and views it reads (catalog spelling), then the
  // tables its routines read. Worked out by the catalog; a caller may preset
  // it for a view without definition.
  std::vector<std::string> Reads;
  // What the view reads cannot be established. A preset view is never read.
  bool Opaque = false;
  // For a view: the routines and unresolved names its definition calls.
  // Worked out by the catalog.
  std::vector<std::string> Calls;
  // For a view: its defining query; may be empty.
  std::string Definition;
  // For a traced view: lower-cased column name to its origins. Worked out by
  // the catalog.
  std::map<std::string, std::vector<Source>> Lineage;
};

struct QualifiedRoutine {
  std::string Namespace;
  std::string Name;
  std::string Body;
  // Callable only with the namespace in front (a member of a package).
  bool OnlyQualified = false;
};

class Catalog : public Tables {
 public:
  Catalog(std::string dialect, std::string database) : dialect_(std::move(dialect)), database_(std::move(database)) {}

  // Stores the routines (replacing earlier ones) and works out what the
  // views' routines read; views whose routine chains cannot be followed
  // become opaque.
  Catalog& WithQualifiedRoutines(const std::vector<QualifiedRoutine>& routines);

  // The table or view of this name (trimmed, any case); null when unknown
  // or borne by more than one object.
  const Table* Lookup(std::string_view name) const;
  const std::vector<std::string>* Columns(std::string_view table) const override;
  bool HasColumn(std::string_view table, std::string_view column) const;
  // Whether some table or view lives in this namespace.
  bool Knows(std::string_view ns) const;
  // Every table and view name, catalog spelling and order.
  std::vector<std::string> Names() const;
  // The namespace of the first table or view, in catalog order, that Lookup
  // finds and that has one; empty when none does.
  std::string FirstNamespace() const;
  const std::string& Database() const { return database_; }
  const std::string& Dialect() const { return dialect_; }
  // The routine's body; none when no routine of this name is known. A bare
  // name that several namespaces offer is known with an empty body.
  std::optional<std::string_view> Routine(std::string_view name) const;
  // The base tables behind a name (views followed down); none when they
  // cannot be established.
  std::optional<std::vector<std::string>> Sources(std::string_view name) const;
  // Every table the routine reads, directly or through its callees, as
  // worked out for the views that call it; null when none was recorded.
  const std::vector<std::string>* RoutineReadsKnown(std::string_view name) const;

 private:
  friend std::shared_ptr<Catalog> NewCatalog(std::string dialect, std::string database, std::vector<Table> tables);

  void Resolve(const Analyzer* analyzer);
  std::optional<std::vector<std::string>> ResolveReads(const std::vector<Reference>& refs) const;
  void CountBareNames();
  void ResolveRoutineCalls(const Analyzer* analyzer);
  std::optional<std::vector<std::string>> RoutineReads(const Analyzer* analyzer, std::string_view name,
                                                       std::set<std::string>& following) const;
  bool Visit(const Table& t, std::set<std::string>& visited, std::vector<std::string>& out) const;

  std::map<std::string, int, std::less<>> bare_routines_;
  std::string dialect_;
  std::string database_;
  // Lower-cased names.
  std::map<std::string, Table, FoldedLess> by_name_;
  std::set<std::string, FoldedLess> ambiguous_;
  std::vector<std::string> order_;
  std::map<std::string, std::string, std::less<>> routines_;
  std::set<std::string, std::less<>> qualified_only_;
  std::map<std::string, std::vector<std::string>, std::less<>> reads_by_routine_;
};

// A catalog of these tables and views, every view read with the dialect's
// analyzer (opaque when there is none).
std::shared_ptr<Catalog> NewCatalog(std::string dialect, std::string database, std::vector<Table> tables);

}  // namespace kuv::sqlguard
