// An analyzer for the core's tests that answers from tables written by the
// test: the core's rules are tested here, the dialects' grammars in their
// own packages.
#pragma once

#include <map>
#include <string>

#include "sqlguard/analyzer.h"
#include "sqlguard/guard.h"
#include "sqlguard/lineage.h"

namespace kuv::sqlguard {

struct ScriptedAnalyzer : Analyzer {
  // View definition text to its outline (traced against the catalog).
  std::map<std::string, std::pair<std::vector<Reference>, Query>> views;
  // Routine body text to its definition.
  std::map<std::string, Definition> bodies;
  // Routine body text to the fragment BodyKeepsPolicy answers.
  std::map<std::string, std::string> breaks_policy;

  Permission BodyKeepsPolicy(const Guard&, std::string_view body) const override {
    auto it = breaks_policy.find(std::string(body));
    if (it == breaks_policy.end()) return {};
    return {false, it->second};
  }
  base::Result<Verdict> Check(const Guard&, std::string_view statement) const override {
    return Verdict{.Decision = {.SQL = std::string(statement)}};
  }
  std::optional<size_t> CountStatements(std::string_view text) const override {
    if (text.empty()) return std::nullopt;
    return static_cast<size_t>(std::count(text.begin(), text.end(), ';') + 1);
  }
  std::optional<Definition> ReadDefinition(std::string_view body) const override {
    auto it = bodies.find(std::string(body));
    if (it == bodies.end()) return std::nullopt;
    return it->second;
  }
  std::optional<Definition> ReadView(std::string_view definition, const Tables& tables) const override {
    auto it = views.find(std::string(definition));
    if (it == views.end()) return std::nullopt;
    auto columns = Trace(it->second.second, tables);
    if (!columns) return std::nullopt;
    Definition d{.Reads = it->second.first, .Columns = *columns};
    for (const Select& s : it->second.second.Branches) {
      for (const Item& i : s.Items) d.Calls.insert(d.Calls.end(), i.Calls.begin(), i.Calls.end());
    }
    return d;
  }
};

// A one-table SELECT of plain columns: SELECT a AS x, b FROM table.
inline Query SimpleSelect(const std::string& table, const std::vector<std::pair<std::string, std::string>>& items) {
  Select s;
  s.From.push_back(From{.Name = table, .Table = table});
  for (const auto& [column, name] : items) s.Items.push_back(Item{.Name = name, .Refs = {Ref{.Column = column}}});
  return Query{.Branches = {s}};
}

}  // namespace kuv::sqlguard
