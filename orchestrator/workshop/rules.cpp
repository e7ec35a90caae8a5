/*
 * Checks one file of an app, by its path and text, and returns each breach with the rule and what
 * to do instead. CheckPart picks the recipe by the first folder of the path, Check picks the rules
 * that recipe names, and ServerRules sorts the rest of the path into migration, Go source or
 * misplaced file. Migrations are searched with patterns after comments and strings are blanked; Go
 * source is first turned into facts by ScanGo, which are then judged one at a time. The Go checks
 * leave Path empty for ServerRules to fill, and CheckPart puts the part's folder in front.
 */
#include "workshop/rules.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

#include "workshop/gosource.h"

namespace kuv::workshop {

namespace {

struct MigrationRule {
  const RE2* Pattern;
  const char* Rule;
  const char* Instead;
};

// Everything in here is static: the patterns are compiled once, on the first call, and the table
// keeps their addresses. They have to be declared ahead of the table.
const std::vector<MigrationRule>& MigrationTable() {
  // The (?i) holds for both alternatives. The closing \b lets a longer name through: "DROP TABLE
  // users" matches, "DROP TABLE users_old" does not, as the underscore continues the word. A
  // column that REFERENCES users is not matched either, which the advice in the table depends on.
  static const RE2 users(R"((?i)\b(?:ALTER|DROP|TRUNCATE|RENAME)\s+TABLE\s+(?:IF\s+EXISTS\s+)?[`"]?users\b|)"
                         R"(\b(?:INSERT\s+INTO|UPDATE|DELETE\s+FROM)\s+[`"]?users\b)");
  static const RE2 version(R"((?i)\bapp_db_version\b)");
  static const RE2 outside(
      R"((?i)\b(?:CREATE|DROP|ALTER)\s+(?:DATABASE|SCHEMA|USER|ROLE)\b|\bGRANT\b|\bREVOKE\b|\bUSE\s+[A-Za-z_])");
  static const std::vector<MigrationRule> table = {
      {&users, "the users table is KUV's to keep",
       "Give a table of the app's own a column that refers to it: user_id BIGINT NOT NULL REFERENCES users (id)"},
      {&version, "app_db_version is the record of which migrations ran", "Leave it to the migrator"},
      {&outside, "a migration changes the app's own tables and nothing else",
       "Create, change or remove tables and their indexes"},
  };
  return table;
}

// The SQL with its comments and the insides of its single-quoted strings
// turned to spaces, line ends kept, so that lines still count as written.
std::string BlankSql(std::string_view sql) {
  // `out` keeps the length of `sql`, so an offset in one is the same place in the other. The tests
  // for what begins or ends read the untouched `sql`. Names in double quotes or backticks stay,
  // because the users pattern has to see them.
  std::string out(sql);
  auto blank = [&](size_t i) {
    if (out[i] != '\n') out[i] = ' ';
  };
  size_t i = 0;
  while (i < out.size()) {
    if (sql.substr(i, 2) == "--") {
      while (i < out.size() && out[i] != '\n') blank(i++);
    } else if (sql.substr(i, 2) == "/*") {
      const size_t end = sql.find("*/", i + 2);
      const size_t stop = end == std::string_view::npos ? out.size() : end + 2;
      while (i < stop) blank(i++);
    } else if (sql[i] == '\'') {
      i++;
      while (i < out.size() && sql[i] != '\'') {
        // A backslash takes the next character with it, so 'it\'s' is one string and not a string
        // with a stray end. The size test keeps a backslash at the very end from pushing the
        // second blank past the text. A doubled quote needs no case of its own: it ends one string
        // and starts the next at once.
        if (sql[i] == '\\' && i + 1 < out.size()) blank(i++);
        blank(i++);
      }
      i++;
    } else {
      i++;
    }
  }
  return out;
}

// Counts from 1: in "a\nb" offset 2 has one line end before it and gives 2.
int LineAt(std::string_view text, size_t offset) {
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
}

void SortByLine(std::vector<Problem>& problems) {
  std::stable_sort(problems.begin(), problems.end(),
                   [](const Problem& a, const Problem& b) { return a.Line < b.Line; });
}

constexpr std::string_view kChi = "github.com/go-chi/chi/v5";

// Open to all three layers. The size must follow the list: one name too many does not compile, and
// one too few leaves an empty entry that would match an empty path.
constexpr std::array<std::string_view, 28> kCommonImports = {
    "bytes",        "cmp",          "context",       "crypto/rand", "crypto/sha256", "encoding/base64",
    "encoding/csv", "encoding/hex", "encoding/json", "errors",      "fmt",           "html",
    "io",           "log/slog",     "maps",          "math",        "math/big",      "math/rand/v2",
    "net/mail",     "net/url",      "regexp",        "slices",      "sort",          "strconv",
    "strings",      "time",         "unicode",       "unicode/utf8"};

// What a layer may import beyond the common packages. Of the three layers each sees only the one
// directly below: api sees app, app sees store, and store sees none but has the database.
bool LayerImports(std::string_view layer, std::string_view path) {
  if (layer == "api") return path == "net/http" || path == kChi || path == "app/internal/app";
  if (layer == "app")
    return path == "app/internal/store" || path == "app/internal/kuv" || path == "app/internal/identity";
  if (layer == "store") return path == "database/sql" || path == "app/internal/db";
  return false;
}

std::string GoQuote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The row of the import table for a path the layer may not import.
Problem ImportProblem(std::string_view layer, std::string_view path, int line) {
  auto p = [&](std::string rule, std::string instead) {
    return Problem{"", line, std::move(rule), std::move(instead)};
  };
  if (path == "net/http" || path == kChi) {
    return p("only internal/api speaks HTTP",
             "Keep requests and answers in internal/api and the decisions in internal/app");
  }
  if (path == "app/internal/db" || path == "database/sql") {
    return p("only internal/store reaches the database",
             "Add a function to internal/store and call it from internal/app");
  }
  if (path == "app/internal/store" && layer == "api") {
    return p("a request goes api, app, store and never skips a layer", "Ask internal/app, which asks the store");
  }
  if (path == "app/internal/api" || (path == "app/internal/app" && layer == "store")) {
    return p("a layer never reaches one above it",
             "internal/api calls internal/app, which calls internal/store, and never the other way");
  }
  if (path.starts_with("app/internal/")) {
    return p(fmt::format("internal/{} does not use {}", layer, path),
             "Use the layer below this one: internal/api uses internal/app, internal/app uses internal/store");
  }
  return p(fmt::format("{} is not one of the packages an app uses", GoQuote(path)),
           "Use the standard library's plain parts, chi in internal/api and the app's own packages. What is not there "
           "is KUV's to do (asking the agent is a.KUV.Ask), not the app's");
}

// The prefixes admit the whole families, such as StatusOK and MethodGet. Whatever is not admitted
// here is refused, so a name new to the http package starts out refused.
bool HttpNameAllowed(std::string_view name) {
  return name == "ResponseWriter" || name == "Request" || name == "Handler" || name == "HandlerFunc" ||
         name.starts_with("Status") || name.starts_with("Method");
}

constexpr std::string_view kBackground = "an app starts no work of its own in the background";
constexpr std::string_view kBackgroundInstead =
    "Do the work while answering the request, or as an action KUV's agent runs";
constexpr std::string_view kSkipsLayer = "a request goes api, app, store and never skips a layer";

// Judges one use of a name behind a dot and gives at most one problem, the first that fits.
// Packages are told by the plain name before the dot, which works together with GoRules reporting
// imports under another name.
std::optional<Problem> SelectorProblem(std::string_view layer, const GoSelector& s,
                                       const std::set<std::string>& requests) {
  auto p = [&](std::string rule, std::string instead) {
    return Problem{"", s.Line, std::move(rule), std::move(instead)};
  };
  // Stands before the test for an empty X on purpose, so that in api a .Store counts whatever it
  // is taken from.
  if (layer == "api" && s.Name == "Store") return p(std::string(kSkipsLayer), "Ask internal/app, which asks the store");
  if (s.X.empty()) return std::nullopt;
  // An untyped Go constant becomes a statement without the type being named, so naming it is the
  // sign of a value being converted.
  if (s.X == "db" && s.Name == "Statement") {
    return p("SQL is never put together from values",
             "Write the statement as a constant with ? where each value goes, and pass the values after it: a "
             "constant needs no type named");
  }
  // Both run their function in a goroutine of its own without a go statement, so the check for
  // those would not see them.
  if ((s.X == "time" || s.X == "context") && s.Name == "AfterFunc") {
    return p(std::string(kBackground), std::string(kBackgroundInstead));
  }
  // The rule is the same for each refused name and only the advice changes: http.Error leads to
  // the answer helpers, the names for outgoing requests lead to a.KUV.Ask, and the rest lead to
  // the routes.
  if (s.X == "http" && !HttpNameAllowed(s.Name)) {
    std::string instead =
        "Answer with the helpers in respond.go, and add routes in a mount function listed in routes.go";
    if (s.Name == "Error") {
      instead = "Answer with writeError, writeInvalidFields or writeStoreError (respond.go)";
    } else if (s.Name == "Get" || s.Name == "Post" || s.Name == "NewRequest" || s.Name == "NewRequestWithContext" ||
               s.Name == "Client" || s.Name == "DefaultClient") {
      instead = "An app reaches nothing outside itself. To have something answered, ask KUV with a.KUV.Ask";
    }
    return p(fmt::format("http.{} is not used in an app", s.Name), std::move(instead));
  }
  if (s.X == "chi" && s.Name != "Router" && s.Name != "URLParam") {
    return p(fmt::format("chi.{} is not used in an app", s.Name),
             "Add routes in a mount function (func mountClients(r chi.Router, a *app.App)) listed in routes.go, and "
             "read a part of the address with chi.URLParam");
  }
  // Only opening is refused here; other names of the package, such as sql.ErrNoRows, pass.
  if (s.X == "sql" && (s.Name == "Open" || s.Name == "OpenDB")) {
    return p("an app opens no database of its own", "The store has the app's database: s.db");
  }
  // `requests` holds the names that ScanGo found for requests, so the check follows the name the
  // code uses, and a Body field on something else passes.
  if (requests.contains(s.X) && s.Name == "Body") {
    return p("a request's body is read only with decodeJSON",
             "Use decodeJSON(w, r, &input) (respond.go), which refuses a field it does not know");
  }
  return std::nullopt;
}

// Finds answers written past the helpers in two ways: a method called on a writer, and a function
// that is given a writer as its first argument.
std::optional<Problem> CallProblem(const GoCall& c, const std::set<std::string>& writers) {
  if (c.Name == "panic" || c.Name == "recover") {
    return Problem{"", c.Line, "an app does not " + c.Name, "Return an error: respond.go turns it into an answer"};
  }
  bool writes = false;
  // Splits at the first dot: "w.Write" gives "w" and "Write", while "a.b.Write" gives "a" and
  // "b.Write", which matches neither method.
  if (const size_t dot = c.Name.find('.'); dot != std::string::npos) {
    const std::string x = c.Name.substr(0, dot);
    const std::string f = c.Name.substr(dot + 1);
    if ((f == "Write" || f == "WriteHeader") && writers.contains(x)) writes = true;
  }
  static const std::set<std::string> kWriting = {"io.Copy",      "fmt.Fprint",     "fmt.Fprintf",
                                                 "fmt.Fprintln", "io.WriteString", "json.NewEncoder"};
  // The first argument decides: fmt.Fprintf into a writer is reported, into a buffer it is not.
  // json.NewEncoder is in the list because the encoder it returns writes to that argument later.
  if (kWriting.contains(c.Name) && writers.contains(c.FirstArg)) writes = true;
  if (!writes) return std::nullopt;
  return Problem{"", c.Line, "an answer is written only through the helpers",
                 "Use writeJSON, writeError, writeInvalidFields or writeStoreError (respond.go)"};
}

std::vector<Problem> GoRules(std::string_view layer, std::string_view src, const GoView& go) {
  std::vector<Problem> out;
  // Text that does not parse yields an empty list, so no problems from here does not mean that the
  // rules were checked. Without a Parses function the scan goes ahead on any text.
  if (go.Parses && !go.Parses(src)) return out;
  const GoFacts f = ScanGo(src);
  if (f.Package != layer) {
    out.push_back({"", f.PackageLine, fmt::format("a file of internal/{} is in package {}", layer, layer),
                   fmt::format("Start it with: package {}", layer)});
  }
  for (const GoImport& imp : f.Imports) {
    // SelectorProblem and CallProblem know packages by their usual names, and another name would
    // take a package out of their sight. The import is still judged by its path below, so one line
    // can give two problems.
    if (!imp.Alias.empty()) {
      out.push_back({"", imp.AliasLine, "an import keeps its package's own name",
                     fmt::format("Import {} by its path alone, and use it by its own name", imp.Path)});
    }
    // HasPackage is optional; when given, it can only narrow the list. A common package it denies
    // falls through to ImportProblem and is reported as not one of those an app uses.
    const bool common = std::find(kCommonImports.begin(), kCommonImports.end(), imp.Unquoted) != kCommonImports.end() &&
                        (!go.HasPackage || go.HasPackage(imp.Unquoted));
    if (common || LayerImports(layer, imp.Unquoted)) continue;
    out.push_back(ImportProblem(layer, imp.Unquoted, imp.Alias.empty() ? imp.Line : imp.AliasLine));
  }
  for (const GoDecl& d : f.Decls) {
    if (!d.Generic) continue;
    if (d.Kind == "func") {
      out.push_back({"", d.KeywordLine, "an app declares no generic functions or types",
                     "Write the function for the type it works on; what needs to be generic is KUV's already "
                     "(GridPage, Found)"});
    } else {
      out.push_back({"", d.Line, "an app declares no generic functions or types",
                     "Write the type for what it holds; what needs to be generic is KUV's already (GridPage, Found)"});
    }
  }
  const std::set<std::string> requests(f.RequestNames.begin(), f.RequestNames.end());
  const std::set<std::string> writers(f.WriterNames.begin(), f.WriterNames.end());
  // Walk puts selectors, go statements and calls into one sequence; Kind says which list Index
  // counts in, so the two must be read together. Its order settles which problem comes first on a
  // shared line.
  for (const GoFacts::Visit& v : f.Walk) {
    std::optional<Problem> p;
    switch (v.Kind) {
      case GoFacts::Node::kSelector: p = SelectorProblem(layer, f.Selectors[v.Index], requests); break;
      case GoFacts::Node::kGo:
        p = Problem{"", f.GoStatements[v.Index], std::string(kBackground), std::string(kBackgroundInstead)};
        break;
      case GoFacts::Node::kCall: p = CallProblem(f.Calls[v.Index], writers); break;
    }
    if (p) out.push_back(std::move(*p));
  }
  // Imports and declarations were collected ahead of the walk, so only this puts the list into the
  // order of the file.
  SortByLine(out);
  return out;
}

}  // namespace

std::string Problem::String() const {
  if (Line > 0) return fmt::format("{}:{}: {}. {}", Path, Line, Rule, Instead);
  return fmt::format("{}: {}. {}", Path, Rule, Instead);
}

std::string DescribeProblems(const std::vector<Problem>& problems) {
  std::string out;
  for (const Problem& p : problems) {
    if (!out.empty()) out += '\n';
    out += "- " + p.String();
  }
  return out;
}

std::vector<Problem> MigrationRules(std::string_view path, std::string_view sql) {
  const std::string blank = BlankSql(sql);
  std::vector<Problem> out;
  for (const MigrationRule& rule : MigrationTable()) {
    const re2::StringPiece text(blank);
    re2::StringPiece match;
    size_t pos = 0;
    while (pos <= blank.size() && rule.Pattern->Match(text, pos, blank.size(), RE2::UNANCHORED, &match, 1)) {
      // The match points into `blank`, so the distance between the two is its offset in the whole
      // text, wherever the search began.
      const auto offset = static_cast<size_t>(match.data() - blank.data());
      out.push_back({std::string(path), LineAt(blank, offset), rule.Rule, rule.Instead});
      // Moves on by at least one character, so that even an empty match could not hold the loop in
      // place.
      pos = offset + std::max<size_t>(match.size(), 1);
    }
  }
  SortByLine(out);
  return out;
}

std::vector<Problem> ServerRules(std::string_view path, std::string_view content, const GoView& go) {
  auto whole = [&](const char* rule, const char* instead) {
    return std::vector<Problem>{{std::string(path), 0, rule, instead}};
  };
  // Has to come before the source pattern, which would accept "internal/api/clients_test.go" as an
  // ordinary file.
  if (path.ends_with("_test.go")) {
    return whole("an app has no tests of its own", "Run it with app_run, which checks every route a screen reads");
  }
  if (path.starts_with("cmd/")) {
    return whole("an app has one program, cmd/server, and KUV starts it",
                 "Put the code in internal/api, internal/app or internal/store, and build to see it work");
  }
  // Takes exactly four digits and lower case: "migrations/0001_init.sql" fits,
  // "migrations/1_init.sql" does not and ends at the last answer below.
  static const RE2 migration(R"(^migrations/[0-9]{4}_[a-z0-9_]+\.sql$)");
  static const RE2 source(R"(^internal/(api|app|store)/[a-z][a-z0-9_]*\.go$)");
  if (RE2::FullMatch(path, migration)) return MigrationRules(path, content);
  std::string layer;
  // The match also stores the middle folder in `layer`: "internal/api/clients.go" gives "api",
  // which is then the package name the file must carry. A deeper folder or a capital letter in the
  // name does not match.
  if (RE2::FullMatch(path, source, &layer)) {
    std::vector<Problem> out = GoRules(layer, content, go);
    for (Problem& p : out) p.Path = std::string(path);
    return out;
  }
  return whole("this is not where a server file goes",
               "The server's code is in internal/api (HTTP), internal/app (decisions) and internal/store (SQL), one "
               "file per kind of thing named like clients.go, and its database in migrations/NNNN_name.sql");
}

// Keep in step with Check, which returns no problems for a name it does not know. A misspelt name
// in a recipe would therefore switch its rules off without a word, and this is how to tell.
bool KnownRules(std::string_view name) { return name == "server"; }

std::vector<Problem> Check(const Recipe& recipe, std::string_view path, std::string_view content, const GoView& go) {
  if (recipe.Rules == "server") return ServerRules(path, content, go);
  return {};
}

std::vector<Problem> CheckPart(const Recipe& server, const Recipe& screens, std::string_view path,
                               std::string_view content, const GoView& go) {
  const size_t slash = path.find('/');
  // A file at the top of the app, such as README.md, belongs to neither part and has no rules; the
  // same goes for folders other than the two below.
  if (slash == std::string_view::npos) return {};
  const std::string_view part = path.substr(0, slash);
  const Recipe* recipe = part == "server" ? &server : part == "web" ? &screens : nullptr;
  if (recipe == nullptr) return {};
  // The rules see the path without its part: "server/internal/api/clients.go" is checked as
  // "internal/api/clients.go". The loop after this puts the folder back, so that the problems name
  // the path as the caller gave it.
  std::vector<Problem> out = Check(*recipe, path.substr(slash + 1), content, go);
  for (Problem& p : out) p.Path = fmt::format("{}/{}", part, p.Path);
  return out;
}

}  // namespace kuv::workshop
