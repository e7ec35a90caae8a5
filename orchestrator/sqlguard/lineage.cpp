/*
 * Turns a query outline into one list of origins per output column, working from the innermost
 * queries outward. TraceQuery first records the WITH list in a scope, then runs each branch
 * through SelectOf and merges the results by column position. SelectOf binds the FROM sources
 * before it resolves any item, and goes back into TraceQuery for nested queries. Scopes sit on the
 * call stack and link to their parents, so a name can climb outward. An unresolvable part makes
 * the whole trace fail instead of giving a partial answer.
 */
#include "sqlguard/lineage.h"

#include <map>

#include "sqlguard/names.h"

namespace kuv::sqlguard {
namespace {

// Counts the TraceQuery calls open at once, CTE bodies included: the 64th is still traced, the
// 65th fails.
constexpr int kMaxDepth = 64;
// A pass that adds nothing ends the loop, so at most 64 passes may add origins and the last must
// confirm.
constexpr int kMaxRecursivePasses = 65;

// The two vectors run in parallel: values[i] holds the origins of names[i]. Names may repeat.
struct Relation {
  std::vector<std::string> names;
  std::vector<std::vector<Source>> values;
};

// The name, schema and table are stored lower-cased. The relation may be the same object a CTE map
// holds.
struct Bound {
  std::string name;
  std::string schema;
  std::string table;
  std::shared_ptr<Relation> rel;
  bool merged = false;
};

// A query's scope holds its CTEs and each SELECT's child scope holds its sources; lookups walk
// both kinds.
struct Scope {
  const Scope* parent = nullptr;
  std::map<std::string, std::shared_ptr<Relation>> ctes;
  std::vector<Bound> sources;
};

// Looseness counts, so a loose name and a routine spelled alike remain two origins.
bool SameSource(const Source& a, const Source& b) {
  return a.Loose == b.Loose && EqualFold(a.Table, b.Table) && EqualFold(a.Column, b.Column) &&
         EqualFold(a.Routine, b.Routine);
}

void MergeInto(std::vector<Source>& into, const std::vector<Source>& more) {
  for (const Source& s : more) {
    bool seen = false;
    for (const Source& have : into) {
      if (SameSource(have, s)) {
        seen = true;
        break;
      }
    }
    if (!seen) into.push_back(s);
  }
}

// Replaces the first names by the written column list.
bool ApplyColumns(std::vector<std::string>& names, const std::vector<std::string>& columns) {
  // A shorter list renames only the leading columns: {n} over {id, email} gives {n, email}. A
  // longer one fails before anything is changed.
  if (names.size() < columns.size()) return false;
  for (size_t i = 0; i < columns.size(); ++i) names[i] = columns[i];
  return true;
}

bool Matches(const Bound& b, const std::vector<std::string>& qualifier) {
  if (qualifier.size() == 1) return b.name == Lower(qualifier[0]);
  if (qualifier.size() == 2) {
    // Holds only when the source goes by its table name: users aliased as x is not reachable as
    // shop.users.
    return b.name == b.table && b.schema == Lower(qualifier[0]) && b.table == Lower(qualifier[1]);
  }
  return false;
}

// The innermost match wins. The pointer leads into a scope's source vector, so it must not be kept
// across a push_back there.
const Bound* Qualified(const Scope* scope, const std::vector<std::string>& qualifier, bool climb) {
  for (const Scope* s = scope; s != nullptr; s = climb ? s->parent : nullptr) {
    for (const Bound& b : s->sources) {
      if (Matches(b, qualifier)) return &b;
    }
  }
  return nullptr;
}

// No value means there is no such column; an empty list means the column exists but has no
// origins. Columns sharing the name are merged.
std::optional<std::vector<Source>> ColumnOf(const Bound& b, std::string_view column) {
  std::string want = Lower(column);
  std::vector<Source> out;
  bool found = false;
  for (size_t i = 0; i < b.rel->names.size(); ++i) {
    if (Lower(b.rel->names[i]) != want) continue;
    found = true;
    MergeInto(out, b.rel->values[i]);
  }
  if (!found) return std::nullopt;
  return out;
}

void WholeRowsInto(std::vector<Source>& out, const Bound& b) {
  for (const std::vector<Source>& v : b.rel->values) MergeInto(out, v);
}

std::shared_ptr<Relation> CteNamed(const Scope* scope, std::string_view name) {
  std::string key = Lower(name);
  for (const Scope* s = scope; s != nullptr; s = s->parent) {
    auto it = s->ctes.find(key);
    if (it != s->ctes.end()) return it->second;
  }
  return nullptr;
}

class Tracer {
 public:
  explicit Tracer(const Tables& tables) : tables_(tables) {}

  std::optional<Relation> TraceQuery(const Query* q, const Scope* enclosing) {
    if (q == nullptr || q->Branches.empty()) return std::nullopt;
    // Undoes the count on every return path, so sibling queries do not add up.
    struct Deeper {
      int& d;
      explicit Deeper(int& depth) : d(++depth) {}
      ~Deeper() { --d; }
    } deeper(depth_);
    if (depth_ > kMaxDepth) return std::nullopt;
    Scope qs{.parent = enclosing};
    // Each CTE is recorded after it is traced, so it sees the earlier ones of the list but not the
    // later ones.
    for (const Named& n : q->With) {
      if (!With(n, qs)) return std::nullopt;
    }
    std::optional<Relation> first;
    for (const Select& branch : q->Branches) {
      std::optional<Relation> r = SelectOf(branch, qs);
      if (!r) return std::nullopt;
      if (!first) {
        if (branch.Removes) return std::nullopt;
        first = std::move(r);
        continue;
      }
      // Checked before a removing branch is skipped, so EXCEPT must match in width too.
      if (r->values.size() != first->values.size()) return std::nullopt;
      if (branch.Removes) continue;
      for (size_t i = 0; i < r->values.size(); ++i) MergeInto(first->values[i], r->values[i]);
    }
    return first;
  }

 private:
  bool With(const Named& n, Scope& qs) {
    std::string name = Lower(n.Name);
    if (!n.Recursive) {
      std::optional<Relation> r = TraceQuery(n.Query.get(), &qs);
      if (!r || !ApplyColumns(r->names, n.Columns)) return false;
      qs.ctes[name] = std::make_shared<Relation>(std::move(*r));
      return true;
    }
    if (!n.Query || n.Query->Branches.empty()) return false;
    // The first branch alone, traced before the CTE's own name is known, settles the column count,
    // names and starting origins.
    Query anchor{.With = n.Query->With, .Branches = {n.Query->Branches.front()}};
    std::optional<Relation> r = TraceQuery(&anchor, &qs);
    if (!r || !ApplyColumns(r->names, n.Columns)) return false;
    auto rel = std::make_shared<Relation>(std::move(*r));
    // The map and the loop share this relation, so origins merged in one pass are visible to the
    // next.
    qs.ctes[name] = rel;
    for (int pass = 0; pass < kMaxRecursivePasses; ++pass) {
      std::optional<Relation> again = TraceQuery(n.Query.get(), &qs);
      if (!again || again->values.size() != rel->values.size()) return false;
      bool grew = false;
      for (size_t i = 0; i < again->values.size(); ++i) {
        size_t before = rel->values[i].size();
        MergeInto(rel->values[i], again->values[i]);
        if (rel->values[i].size() != before) grew = true;
      }
      // Origins are only ever added, so a pass without growth means further passes would change
      // nothing.
      if (!grew) return true;
    }
    return false;
  }

  std::optional<Relation> SelectOf(const Select& sel, const Scope& qs) {
    Scope ss{.parent = &qs};
    for (const From& f : sel.From) {
      std::shared_ptr<Relation> rel = FromOf(ss, qs, f);
      if (!rel) return std::nullopt;
      std::string name = Lower(f.Name.empty() ? f.Table : f.Name);
      // Sources are added from left to right, which is why a lateral query sees just those written
      // before it.
      ss.sources.push_back(Bound{.name = std::move(name),
                                 .schema = Lower(f.Schema),
                                 .table = Lower(f.Table),
                                 .rel = std::move(rel),
                                 .merged = f.Merged});
    }
    Relation out;
    for (const Item& item : sel.Items) {
      if (item.Star) {
        if (!Star(item.Qualifier, ss, out)) return std::nullopt;
        continue;
      }
      std::vector<Source> origins;
      for (const Ref& r : item.Refs) {
        std::optional<std::vector<Source>> got = RefOf(r, ss);
        if (!got) return std::nullopt;
        MergeInto(origins, *got);
      }
      for (const std::shared_ptr<Query>& sub : item.Queries) {
        // The SELECT's own scope is the parent here, so a correlated reference can reach its
        // sources.
        std::optional<Relation> r = TraceQuery(sub.get(), &ss);
        if (!r) return std::nullopt;
        for (const std::vector<Source>& v : r->values) MergeInto(origins, v);
      }
      for (const std::string& call : item.Calls) MergeInto(origins, {Source{.Routine = call}});
      out.names.push_back(item.Name);
      out.values.push_back(std::move(origins));
    }
    return out;
  }

  std::shared_ptr<Relation> FromOf(const Scope& ss, const Scope& qs, const From& f) {
    std::shared_ptr<Relation> rel;
    if (f.Query) {
      // A plain derived table skips its sibling sources by starting at the query's scope, yet
      // still reaches outer queries through the parents.
      std::optional<Relation> r = TraceQuery(f.Query.get(), f.Lateral ? &ss : &qs);
      if (!r) return nullptr;
      rel = std::make_shared<Relation>(std::move(*r));
    } else {
      if (f.Table.empty()) return nullptr;
      // A name written with a schema never means a CTE and goes straight to the catalog.
      if (f.Schema.empty()) rel = CteNamed(&ss, f.Table);
      if (!rel) {
        const std::vector<std::string>* cols = tables_.Columns(f.Table);
        if (cols == nullptr || cols->empty()) return nullptr;
        rel = std::make_shared<Relation>();
        for (const std::string& c : *cols) {
          rel->names.push_back(c);
          rel->values.push_back({Source{.Table = f.Table, .Column = c}});
        }
      }
    }
    if (!f.Columns.empty()) {
      // The relation may belong to a CTE; renaming it in place would change the names for its
      // other readers.
      auto copy = std::make_shared<Relation>(*rel);
      if (!ApplyColumns(copy->names, f.Columns)) return nullptr;
      rel = std::move(copy);
    }
    return rel;
  }

  static bool Star(const std::vector<std::string>& qualifier, const Scope& ss, Relation& out) {
    std::vector<const Bound*> candidates;
    if (!qualifier.empty()) {
      const Bound* b = Qualified(&ss, qualifier, false);
      if (b == nullptr) return false;
      candidates.push_back(b);
    } else {
      if (ss.sources.empty()) return false;
      for (const Bound& b : ss.sources) candidates.push_back(&b);
    }
    for (const Bound* b : candidates) {
      // Listing both sides in full would shift positions: users and orders joined USING (id) give
      // five columns, not six.
      if (b->merged && qualifier.empty()) return false;
      out.names.insert(out.names.end(), b->rel->names.begin(), b->rel->names.end());
      out.values.insert(out.values.end(), b->rel->values.begin(), b->rel->values.end());
    }
    return true;
  }

  static std::optional<std::vector<Source>> RefOf(const Ref& r, const Scope& ss) {
    std::vector<Source> out;
    if (r.Column == "*") {
      if (r.Qualifier.empty()) {
        if (ss.sources.empty()) return std::nullopt;
        for (const Bound& b : ss.sources) WholeRowsInto(out, b);
        return out;
      }
      const Bound* b = Qualified(&ss, r.Qualifier, true);
      if (b == nullptr) return std::nullopt;
      WholeRowsInto(out, *b);
      return out;
    }
    if (!r.Qualifier.empty()) {
      // Once the qualifier names a source, a missing column is a failure, even for a loose
      // reference.
      if (const Bound* b = Qualified(&ss, r.Qualifier, true)) return ColumnOf(*b, r.Column);
      if (!r.Loose) return std::nullopt;
      std::string dotted;
      for (const std::string& q : r.Qualifier) dotted += q + ".";
      return std::vector<Source>{Source{.Routine = dotted + r.Column}};
    }
    // The nearest scope with the column wins; within it, every source having the column
    // contributes, so a bare id over users and orders yields both.
    for (const Scope* s = &ss; s != nullptr; s = s->parent) {
      bool found = false;
      for (const Bound& b : s->sources) {
        if (std::optional<std::vector<Source>> got = ColumnOf(b, r.Column)) {
          found = true;
          MergeInto(out, *got);
        }
      }
      if (found) return out;
    }
    // Tried after the columns, so a column hides a source of the same name.
    if (const Bound* b = Qualified(&ss, {r.Column}, true)) {
      WholeRowsInto(out, *b);
      return out;
    }
    // Comes before the loose case: a reference marked as both gets no origin.
    if (r.Pseudo) return out;
    if (r.Loose) return std::vector<Source>{Source{.Routine = r.Column, .Loose = true}};
    return std::nullopt;
  }

  const Tables& tables_;
  int depth_ = 0;
};

}  // namespace

// Starts from an empty list so that repeats within the first argument are dropped as well.
std::vector<Source> MergeSources(std::vector<Source> a, const std::vector<Source>& b) {
  std::vector<Source> out;
  MergeInto(out, a);
  MergeInto(out, b);
  return out;
}

std::optional<std::vector<std::vector<Source>>> Trace(const Query& query, const Tables& tables) {
  Tracer t(tables);
  std::optional<Relation> r = t.TraceQuery(&query, nullptr);
  if (!r) return std::nullopt;
  return std::move(r->values);
}

}  // namespace kuv::sqlguard
