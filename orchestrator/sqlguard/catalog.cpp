/*
 * Indexes tables, views and routines by lower-cased name and works out ahead of time what each
 * view reads. NewCatalog indexes the tables and then has the dialect's analyzer read the view
 * definitions; WithQualifiedRoutines adds routine bodies and appends what they read to the views
 * calling them. Sources walks the stored Reads down to base tables. A view with a part that cannot
 * be resolved becomes opaque, and Sources then answers none for it and for views built on it.
 */
#include "sqlguard/catalog.h"

#include "base/text.h"
#include "sqlguard/lineage.h"
#include "sqlguard/names.h"

namespace kuv::sqlguard {
namespace {

// Pairs the view's columns with the traced origins by position; columns of
// the same name merge.
std::optional<std::map<std::string, std::vector<Source>>> LineageOf(const std::vector<std::string>& columns,
                                                                    const std::vector<std::vector<Source>>& sources) {
  // Pairing is by position, so with unequal counts a column could get another column's origins;
  // the whole lineage is given up instead.
  if (columns.empty() || columns.size() != sources.size()) return std::nullopt;
  std::map<std::string, std::vector<Source>> out;
  for (size_t i = 0; i < columns.size(); ++i) {
    std::vector<Source>& have = out[Lower(columns[i])];
    have = MergeSources(std::move(have), sources[i]);
  }
  return out;
}

// The called names, then every routine named by a column source; each name
// once, first spelling kept.
std::vector<std::string> WithRoutines(const std::vector<std::string>& calls,
                                      const std::vector<std::vector<Source>>& columns) {
  std::vector<std::string> out;
  auto add = [&](const std::string& name) {
    if (name.empty()) return;
    for (const std::string& have : out) {
      if (EqualFold(have, name)) return;
    }
    out.push_back(name);
  };
  for (const std::string& c : calls) add(c);
  for (const std::vector<Source>& col : columns) {
    for (const Source& s : col) add(s.Routine);
  }
  return out;
}

}  // namespace

std::shared_ptr<Catalog> NewCatalog(std::string dialect, std::string database, std::vector<Table> tables) {
  auto c = std::make_shared<Catalog>(std::move(dialect), std::move(database));
  for (Table& t : tables) {
    std::string key = Lower(t.Name);
    // A second table with the same folded name is dropped, but its key is marked so that Lookup
    // refuses the name instead of picking the first. Given "Users" and "users", Names still lists
    // "Users" while Lookup returns null.
    if (c->by_name_.contains(key)) {
      c->ambiguous_.insert(key);
      continue;
    }
    c->order_.push_back(key);
    c->by_name_.emplace(std::move(key), std::move(t));
  }
  std::shared_ptr<const Analyzer> analyzer = AnalyzerFor(c->dialect_);
  // Runs only after all tables are indexed, since a view may read one that comes later in the
  // list.
  c->Resolve(analyzer.get());
  return c;
}

void Catalog::Resolve(const Analyzer* analyzer) {
  for (const std::string& key : order_) {
    Table& view = by_name_.at(key);
    if (!view.View || view.Opaque) continue;
    if (view.Definition.empty()) {
      // Without a definition, Reads preset by the caller stand as they are; with neither, the
      // view's sources are unknown.
      if (view.Reads.empty()) view.Opaque = true;
      continue;
    }
    if (analyzer == nullptr) {
      view.Opaque = true;
      continue;
    }
    std::optional<Definition> def = analyzer->ReadView(view.Definition, *this);
    std::optional<std::vector<std::string>> reads;
    std::optional<std::map<std::string, std::vector<Source>>> lineage;
    if (def) reads = ResolveReads(def->Reads);
    if (reads) lineage = LineageOf(view.Columns, def->Columns);
    if (!lineage) {
      view.Opaque = true;
      continue;
    }
    view.Reads = std::move(*reads);
    view.Lineage = std::move(*lineage);
    view.Calls = WithRoutines(def->Calls, def->Columns);
  }
}

std::optional<std::vector<std::string>> Catalog::ResolveReads(const std::vector<Reference>& refs) const {
  std::vector<std::string> out;
  for (const Reference& r : refs) {
    // A schema passes when it is the database's own name or a namespace of some indexed table.
    // With database "shop", "SHOP.users" passes, while an unknown "elsewhere.users" fails the
    // whole list.
    if (!r.Schema.empty() && !EqualFold(r.Schema, database_) && !Knows(r.Schema)) return std::nullopt;
    const Table* t = Lookup(r.Name);
    if (t == nullptr) return std::nullopt;
    out.push_back(t->Name);
  }
  return out;
}

Catalog& Catalog::WithQualifiedRoutines(const std::vector<QualifiedRoutine>& routines) {
  routines_.clear();
  qualified_only_.clear();
  for (const QualifiedRoutine& r : routines) {
    std::string name = Lower(r.Name);
    if (r.Namespace.empty()) {
      routines_[name] = r.Body;
      continue;
    }
    std::string key = Lower(r.Namespace) + "." + name;
    routines_[key] = r.Body;
    if (r.OnlyQualified) {
      qualified_only_.insert(key);
    } else {
      // When a.f and b.f both write here the later body wins, but Routine checks the count of bare
      // names first and does not hand it out.
      routines_[name] = r.Body;
    }
  }
  // The counts must be ready before calls are resolved, because RoutineReads goes through Routine,
  // which consults them.
  CountBareNames();
  std::shared_ptr<const Analyzer> analyzer = AnalyzerFor(dialect_);
  ResolveRoutineCalls(analyzer.get());
  return *this;
}

void Catalog::CountBareNames() {
  bare_routines_.clear();
  for (const auto& [key, body] : routines_) {
    size_t dot = key.find('.');
    // Bare aliases are skipped so that a.f, stored as both "a.f" and "f", counts once; a.f and b.f
    // together give "f" a count of 2.
    if (dot == std::string::npos || qualified_only_.contains(key)) continue;
    ++bare_routines_[key.substr(dot + 1)];
  }
}

// Collects depth first what the routine and its callees read. One link that cannot be followed,
// recursion included, fails the whole chain.
std::optional<std::vector<std::string>> Catalog::RoutineReads(const Analyzer* analyzer, std::string_view name,
                                                              std::set<std::string>& following) const {
  std::optional<std::string_view> body = Routine(name);
  // A name that is not in the catalog adds no tables and does not fail the chain.
  if (!body) return std::vector<std::string>{};
  std::string key = Lower(name);
  if (following.contains(key)) return std::nullopt;
  following.insert(key);
  // Unmarks the name on every return path, so only the current chain is marked: two callees may
  // share a helper without looking like a cycle.
  struct Unmark {
    std::set<std::string>& s;
    std::string k;
    ~Unmark() { s.erase(k); }
  } unmark{following, key};
  // An ambiguous bare name comes back from Routine with an empty body and so fails here.
  if (analyzer == nullptr || base::TrimSpace(*body).empty()) return std::nullopt;
  std::optional<Definition> def = analyzer->ReadDefinition(*body);
  if (!def) return std::nullopt;
  std::optional<std::vector<std::string>> reads = ResolveReads(def->Reads);
  if (!reads) return std::nullopt;
  for (const std::string& callee : def->Calls) {
    std::optional<std::vector<std::string>> more = RoutineReads(analyzer, callee, following);
    if (!more) return std::nullopt;
    reads->insert(reads->end(), more->begin(), more->end());
  }
  return reads;
}

void Catalog::ResolveRoutineCalls(const Analyzer* analyzer) {
  reads_by_routine_.clear();
  for (const std::string& key : order_) {
    Table& view = by_name_.at(key);
    if (!view.View || view.Opaque) continue;
    for (const std::string& name : view.Calls) {
      std::set<std::string> following;
      std::optional<std::vector<std::string>> reads = RoutineReads(analyzer, name, following);
      if (!reads) {
        view.Opaque = true;
        break;
      }
      reads_by_routine_[Lower(name)] = *reads;
      // Added to the view's own Reads so that Visit reaches these tables too.
      view.Reads.insert(view.Reads.end(), reads->begin(), reads->end());
    }
  }
}

const Table* Catalog::Lookup(std::string_view name) const {
  if (!Trimmed(name)) name = base::TrimSpace(name);
  if (name.empty() || (!ambiguous_.empty() && FindFolded(ambiguous_, name) != ambiguous_.end())) return nullptr;
  auto it = FindFolded(by_name_, name);
  return it == by_name_.end() ? nullptr : &it->second;
}

const std::vector<std::string>* Catalog::Columns(std::string_view table) const {
  const Table* t = Lookup(table);
  if (t == nullptr || t->Columns.empty()) return nullptr;
  return &t->Columns;
}

bool Catalog::HasColumn(std::string_view table, std::string_view column) const {
  const Table* t = Lookup(table);
  if (t == nullptr) return false;
  for (const std::string& c : t->Columns) {
    if (EqualFold(c, column)) return true;
  }
  return false;
}

bool Catalog::Knows(std::string_view ns) const {
  for (const auto& [key, t] : by_name_) {
    if (!t.Namespace.empty() && EqualFold(t.Namespace, ns)) return true;
  }
  return false;
}

std::string Catalog::FirstNamespace() const {
  for (const std::string& key : order_) {
    // Going through Lookup skips ambiguous names, whose entry is only the first of several tables.
    const Table* t = Lookup(by_name_.at(key).Name);
    if (t != nullptr && !t->Namespace.empty()) return t->Namespace;
  }
  return "";
}

std::vector<std::string> Catalog::Names() const {
  std::vector<std::string> out;
  out.reserve(order_.size());
  for (const std::string& key : order_) out.push_back(by_name_.at(key).Name);
  return out;
}

std::optional<std::string_view> Catalog::Routine(std::string_view name) const {
  std::string key = Lower(name);
  if (key.find('.') == std::string::npos) {
    auto count = bare_routines_.find(key);
    if (count != bare_routines_.end() && count->second > 1) return std::string_view();
  }
  auto it = routines_.find(key);
  if (it == routines_.end()) return std::nullopt;
  // The result points into routines_ and is valid until WithQualifiedRoutines next clears the map.
  return std::string_view(it->second);
}

const std::vector<std::string>* Catalog::RoutineReadsKnown(std::string_view name) const {
  auto it = reads_by_routine_.find(Lower(name));
  return it == reads_by_routine_.end() ? nullptr : &it->second;
}

bool Catalog::Visit(const Table& t, std::set<std::string>& visited, std::vector<std::string>& out) const {
  std::string key = Lower(t.Name);
  // Marking before descending ends cycles between views and keeps a table reached by two paths
  // from being listed twice.
  if (!visited.insert(key).second) return true;
  if (!t.View) {
    out.push_back(t.Name);
    return true;
  }
  if (t.Opaque) return false;
  for (const std::string& name : t.Reads) {
    const Table* next = Lookup(name);
    if (next == nullptr || !Visit(*next, visited, out)) return false;
  }
  return true;
}

std::optional<std::vector<std::string>> Catalog::Sources(std::string_view name) const {
  const Table* t = Lookup(name);
  if (t == nullptr) return std::nullopt;
  std::set<std::string> visited;
  std::vector<std::string> out;
  if (!Visit(*t, visited, out)) return std::nullopt;
  return out;
}

}  // namespace kuv::sqlguard
