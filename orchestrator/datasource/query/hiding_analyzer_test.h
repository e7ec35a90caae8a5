// A small analyzer for the query tool's tests, standing in for a dialect
// whose analyzer the test program does not link (SQLite): it reads "SELECT
// items FROM table ..." and "SHOW TABLES", asks the guard what the real
// analyzers ask it, and rewrites a hidden column to '[hidden]' under its
// own name. Other statements pass.
// It counts statements by their semicolons, a BEGIN ... END body as one.
#pragma once

#include <algorithm>
#include <string>

#include "base/text.h"
#include "datasource/query/screen.h"
#include "sqlguard/analyzer.h"
#include "sqlguard/guard.h"
#include "sqlguard/mysql/analyzer.h"
#include "sqlguard/postgres/analyzer.h"

namespace kuv::datasource::query {

struct HidingAnalyzer : sqlguard::Analyzer {
  sqlguard::Permission BodyKeepsPolicy(const sqlguard::Guard&, std::string_view) const override { return {}; }

  base::Result<sqlguard::Verdict> Check(const sqlguard::Guard& guard, std::string_view statement) const override {
    std::string sql(statement);
    std::string word = LeadingWord(StripLeading(sql));
    if (word == "SHOW") return sqlguard::Verdict{.Decision = {.SQL = sql, .ListsTables = true}};
    if (word != "SELECT") return sqlguard::Verdict{.Decision = {.SQL = sql}};
    std::string upper = base::AsciiUpper(sql);
    size_t from = upper.find(" FROM ");
    if (from == std::string::npos) return sqlguard::Verdict{.Decision = {.SQL = sql}};
    size_t start = from + 6;
    size_t end = sql.find_first_of(" ;", start);
    std::string table = sql.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (guard.Catalog().Lookup(table) == nullptr) {
      return sqlguard::Verdict{.Decision = {.SQL = sql, .SawUnknownTable = true}};
    }
    if (auto p = guard.Reaches(table); !p.Allowed) return sqlguard::Verdict{.Refusal = p.Reason};
    std::vector<std::string> items;
    for (const auto& item : base::Split(sql.substr(6, from - 6), ",")) {
      std::string name(base::TrimSpace(item));
      if (name == "*") {
        for (const auto& c : *guard.Catalog().Columns(table)) items.push_back(Shown(guard, table, c));
      } else {
        items.push_back(Shown(guard, table, name));
      }
    }
    std::string rewritten = "SELECT ";
    for (size_t i = 0; i < items.size(); ++i) rewritten += (i ? ", " : "") + items[i];
    rewritten += sql.substr(from);
    return sqlguard::Verdict{.Decision = {.SQL = rewritten, .Rewritten = rewritten != sql}};
  }

  // A routine body between BEGIN and END counts as one statement.
  std::optional<size_t> CountStatements(std::string_view text) const override {
    std::string upper = base::AsciiUpper(text);
    if (upper.find(" BEGIN ") != std::string::npos) {
      size_t end = upper.rfind("END");
      return HasMultipleStatements(text.substr(end)) ? 2 : 1;
    }
    size_t n = 0;
    for (const auto& part : base::Split(text, ";")) n += base::TrimSpace(part).empty() ? 0 : 1;
    return n;
  }
  std::optional<sqlguard::Definition> ReadDefinition(std::string_view) const override { return std::nullopt; }
  std::optional<sqlguard::Definition> ReadView(std::string_view, const sqlguard::Tables&) const override {
    return std::nullopt;
  }

 private:
  static std::string Shown(const sqlguard::Guard& guard, const std::string& table, const std::string& column) {
    if (guard.MasksColumn(table, column)) return "'[hidden]' AS " + column;
    return column;
  }
};

// The real MySQL and PostgreSQL analyzers, and the stand-in under `key`
// unless an analyzer is already there.
inline void UseHidingAnalyzer(const std::string& key) {
  sqlguard::mysql::Register();
  sqlguard::postgres::Register();
  if (!sqlguard::Supports(key)) sqlguard::Register(key, std::make_shared<HidingAnalyzer>());
}

}  // namespace kuv::datasource::query
