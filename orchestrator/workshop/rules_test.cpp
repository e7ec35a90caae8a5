/*
 * Pins the exact text the agent reads for broken source rules, line numbers and advice included. A
 * case is a path and a file's content held in strings; Described sends them through CheckPart
 * under the "server" rule set, and the whole list is compared with the wanted one, so an extra or
 * missing problem fails as well. The table runs with an empty GoView, which takes every file as Go
 * and every package an app may import as present. The tests after it fill in those two hooks one
 * at a time, and try a recipe whose rule set is not known.
 */
#include "workshop/rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kuv::workshop {
namespace {

// Sets nothing but the rule set's name, which is what picks the checks; the other fields keep
// their defaults.
Recipe ServerRecipe() {
  Recipe r;
  r.Rules = "server";
  return r;
}

// The first part of the path decides between the two recipes: server/... is held to the rules,
// while web/... meets a default Recipe and x.go meets none. CheckPart puts the part back in front
// of each problem, which is why the wanted texts start with server/ again. No problems give an
// empty string.
std::string Described(std::string_view path, std::string_view content) {
  return DescribeProblems(CheckPart(ServerRecipe(), Recipe{}, path, content, GoView{}));
}

// The fields are bare pointers that own nothing, so what they point to has to live until the tests
// have run: string literals do, and so do the strings at namespace scope below.
struct RuleCase {
  // Ends up in the test's name, so it has to be unique in the table and made of letters, digits
  // and underscores, as GoogleTest demands.
  const char* Name;
  const char* Path;
  const char* Content;
  const char* Want;  // the problem list as the agent reads it
};

// Starts with the colon because a path is put directly in front. The rule is about the whole file,
// so no line number stands between the two.
constexpr const char* kWhere =
    ": this is not where a server file goes. The server's code is in internal/api (HTTP), internal/app (decisions) "
    "and internal/store (SQL), one file per kind of thing named like clients.go, and its database in "
    "migrations/NNNN_name.sql";

class Rules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(Rules, WordsEachProblemWithItsLine) {
  const RuleCase& c = GetParam();
  EXPECT_EQ(Described(c.Path, c.Content), c.Want);
}

// These four join a path to kWhere at run time. They are named objects because RuleCase keeps only
// c_str(): a temporary string built inside the table would be gone before the test reads it.
const std::string kWhereMain = std::string("- server/main.go") + kWhere;
// The folder and the package clause fit; the capital N alone makes the name unfit.
const std::string kWhereUpper = std::string("- server/internal/api/Notes.go") + kWhere;
const std::string kWhereWeb = std::string("- server/internal/web/x.go") + kWhere;
// One digit where the name wants four. The GRANT in this row's content goes unreported, though
// MigrationQuotedUsers shows it is a problem in a well-named migration: here the place is the one
// thing told.
const std::string kWhereShort = std::string("- server/migrations/3_notes.sql") + kWhere;

INSTANTIATE_TEST_SUITE_P(
    Edges, Rules,
    ::testing::Values(
        RuleCase{"Tests", "server/internal/app/notes_test.go", "package app\n",
                 "- server/internal/app/notes_test.go: an app has no tests of its own. Run it with app_run, which "
                 "checks every route a screen reads"},
        RuleCase{"SecondProgram", "server/cmd/tool/main.go", "package main\n",
                 "- server/cmd/tool/main.go: an app has one program, cmd/server, and KUV starts it. Put the code in "
                 "internal/api, internal/app or internal/store, and build to see it work"},
        RuleCase{"TopLevel", "server/main.go", "package main\n", kWhereMain.c_str()},
        RuleCase{"UpperCase", "server/internal/api/Notes.go", "package api\n", kWhereUpper.c_str()},
        RuleCase{"OtherLayer", "server/internal/web/x.go", "package web\n", kWhereWeb.c_str()},
        RuleCase{"ShortMigrationName", "server/migrations/3_notes.sql", "GRANT ALL ON x TO y;", kWhereShort.c_str()},
        RuleCase{"WrongPackage", "server/internal/api/x.go", "package app\n",
                 "- server/internal/api/x.go:1: a file of internal/api is in package api. Start it with: package api"},
        RuleCase{"AliasInApi", "server/internal/api/x.go", "package api\n\nimport h \"net/http\"\n",
                 "- server/internal/api/x.go:3: an import keeps its package's own name. Import \"net/http\" by its "
                 "path alone, and use it by its own name"},
        RuleCase{"AliasAndHttpInApp", "server/internal/app/x.go", "package app\nimport (\n\th \"net/http\"\n)\n",
                 "- server/internal/app/x.go:3: an import keeps its package's own name. Import \"net/http\" by its "
                 "path alone, and use it by its own name\n"
                 "- server/internal/app/x.go:3: only internal/api speaks HTTP. Keep requests and answers in "
                 "internal/api and the decisions in internal/app"},
        RuleCase{"AppImportsItself", "server/internal/app/x.go", "package app\nimport \"app/internal/app\"\n",
                 "- server/internal/app/x.go:2: internal/app does not use app/internal/app. Use the layer below this "
                 "one: internal/api uses internal/app, internal/app uses internal/store"},
        RuleCase{"StoreReachesUp", "server/internal/store/x.go", "package store\nimport \"app/internal/app\"\n",
                 "- server/internal/store/x.go:2: a layer never reaches one above it. internal/api calls "
                 "internal/app, which calls internal/store, and never the other way"},
        RuleCase{"ApiSkipsApp", "server/internal/api/x.go", "package api\nimport \"app/internal/store\"\n",
                 "- server/internal/api/x.go:2: a request goes api, app, store and never skips a layer. Ask "
                 "internal/app, which asks the store"},
        RuleCase{"StoreOutsideStore", "server/internal/app/x.go", "package app\nimport \"database/sql\"\n",
                 "- server/internal/app/x.go:2: only internal/store reaches the database. Add a function to "
                 "internal/store and call it from internal/app"},
        RuleCase{"ForeignPackage", "server/internal/app/x.go", "package app\nimport \"os/exec\"\n",
                 "- server/internal/app/x.go:2: \"os/exec\" is not one of the packages an app uses. Use the standard "
                 "library's plain parts, chi in internal/api and the app's own packages. What is not there is KUV's "
                 "to do (asking the agent is a.KUV.Ask), not the app's"},
        RuleCase{"AllowedHttp", "server/internal/api/x.go",
                 "package api\nimport \"net/http\"\nfunc h(w http.ResponseWriter, r *http.Request) {\n"
                 "\t_ = http.StatusNotFound\n\t_ = http.MethodPost\n}\n",
                 ""},
        RuleCase{"HttpError", "server/internal/api/x.go",
                 "package api\nimport \"net/http\"\nfunc h(w http.ResponseWriter) {\n\thttp.Error(w, \"x\", 500)\n}\n",
                 "- server/internal/api/x.go:4: http.Error is not used in an app. Answer with writeError, "
                 "writeInvalidFields or writeStoreError (respond.go)"},
        RuleCase{"HttpGet", "server/internal/api/x.go",
                 "package api\nimport \"net/http\"\nfunc h() {\n\thttp.Get(\"x\")\n}\n",
                 "- server/internal/api/x.go:4: http.Get is not used in an app. An app reaches nothing outside "
                 "itself. To have something answered, ask KUV with a.KUV.Ask"},
        RuleCase{"HttpOther", "server/internal/api/x.go",
                 "package api\nimport \"net/http\"\nvar m = http.NewServeMux\n",
                 "- server/internal/api/x.go:3: http.NewServeMux is not used in an app. Answer with the helpers in "
                 "respond.go, and add routes in a mount function listed in routes.go"},
        RuleCase{"WriterCalls", "server/internal/api/x.go",
                 "package api\nimport (\n\t\"fmt\"\n\t\"net/http\"\n\t\"bytes\"\n)\n"
                 "func h(w http.ResponseWriter, r *http.Request) {\n\tw.Write(nil)\n\tfmt.Fprintf(w, \"x\")\n"
                 "\tvar b bytes.Buffer\n\tfmt.Fprintf(&b, \"x\")\n\tbuf := &b\n\tfmt.Fprintf(buf, \"y\")\n}\n",
                 "- server/internal/api/x.go:8: an answer is written only through the helpers. Use writeJSON, "
                 "writeError, writeInvalidFields or writeStoreError (respond.go)\n"
                 "- server/internal/api/x.go:9: an answer is written only through the helpers. Use writeJSON, "
                 "writeError, writeInvalidFields or writeStoreError (respond.go)"},
        RuleCase{"WriterInLiteral", "server/internal/api/x.go",
                 "package api\nimport \"net/http\"\nvar h = http.HandlerFunc(func(out http.ResponseWriter, req "
                 "*http.Request) {\n\tout.WriteHeader(204)\n\t_ = req.Body\n})\n",
                 "- server/internal/api/x.go:4: an answer is written only through the helpers. Use writeJSON, "
                 "writeError, writeInvalidFields or writeStoreError (respond.go)\n"
                 "- server/internal/api/x.go:5: a request's body is read only with decodeJSON. Use decodeJSON(w, r, "
                 "&input) (respond.go), which refuses a field it does not know"},
        RuleCase{"Background", "server/internal/app/x.go",
                 "package app\nimport \"time\"\nfunc f() {\n\tgo f()\n\ttime.AfterFunc(0, f)\n}\n",
                 "- server/internal/app/x.go:4: an app starts no work of its own in the background. Do the work "
                 "while answering the request, or as an action KUV's agent runs\n"
                 "- server/internal/app/x.go:5: an app starts no work of its own in the background. Do the work "
                 "while answering the request, or as an action KUV's agent runs"},
        RuleCase{"PanicAndRecover", "server/internal/app/x.go",
                 "package app\nfunc f() {\n\tdefer func() { recover() }()\n\tpanic(\"x\")\n}\n",
                 "- server/internal/app/x.go:3: an app does not recover. Return an error: respond.go turns it into "
                 "an answer\n"
                 "- server/internal/app/x.go:4: an app does not panic. Return an error: respond.go turns it into an "
                 "answer"},
        RuleCase{"Generics", "server/internal/app/x.go",
                 "package app\nfunc Map[T any](x T) T { return x }\ntype Box[T any] struct{ v T }\n"
                 "type Arr [4]int\nfunc (b Box[T]) Get() T { return b.v }\n",
                 "- server/internal/app/x.go:2: an app declares no generic functions or types. Write the function "
                 "for the type it works on; what needs to be generic is KUV's already (GridPage, Found)\n"
                 "- server/internal/app/x.go:3: an app declares no generic functions or types. Write the type for "
                 "what it holds; what needs to be generic is KUV's already (GridPage, Found)"},
        RuleCase{"StoreFromApi", "server/internal/api/x.go",
                 "package api\nfunc f(a *App) {\n\t_ = a.x.\n\t\tStore\n}\n",
                 "- server/internal/api/x.go:3: a request goes api, app, store and never skips a layer. Ask "
                 "internal/app, which asks the store"},
        RuleCase{"StatementAndOpen", "server/internal/store/x.go",
                 "package store\nimport (\n\t\"app/internal/db\"\n\t\"database/sql\"\n)\n"
                 "var _ = db.Statement\nvar _, _ = sql.Open(\"x\", \"y\")\n",
                 "- server/internal/store/x.go:6: SQL is never put together from values. Write the statement as a "
                 "constant with ? where each value goes, and pass the values after it: a constant needs no type "
                 "named\n"
                 "- server/internal/store/x.go:7: an app opens no database of its own. The store has the app's "
                 "database: s.db"},
        RuleCase{"ChiOther", "server/internal/api/x.go",
                 "package api\nimport \"github.com/go-chi/chi/v5\"\nvar _ = chi.NewRouter\nvar _ chi.Router\n",
                 "- server/internal/api/x.go:3: chi.NewRouter is not used in an app. Add routes in a mount function "
                 "(func mountClients(r chi.Router, a *app.App)) listed in routes.go, and read a part of the address "
                 "with chi.URLParam"},
        RuleCase{"RawStringsHoldNoCode", "server/internal/app/x.go",
                 "package app\nconst q = `\nimport \"os\"\ngo f()\npanic(1)\n`\n", ""},
        RuleCase{"MigrationHidesInCommentsAndStrings", "server/migrations/0003_notes.sql",
                 "-- DROP TABLE users;\nINSERT INTO notes VALUES ('UPDATE users SET x = 1');\n/* GRANT */\n", ""},
        RuleCase{"MigrationQuotedUsers", "server/migrations/0003_notes.sql",
                 "CREATE TABLE notes (id INT);\n\nUPDATE \"users\" SET name = 'x';\nGRANT SELECT ON notes TO bob;\n",
                 "- server/migrations/0003_notes.sql:3: the users table is KUV's to keep. Give a table of the app's "
                 "own a column that refers to it: user_id BIGINT NOT NULL REFERENCES users (id)\n"
                 "- server/migrations/0003_notes.sql:4: a migration changes the app's own tables and nothing else. "
                 "Create, change or remove tables and their indexes"},
        RuleCase{"MigrationEscapedQuote", "server/migrations/0004_x.sql",
                 "INSERT INTO notes VALUES ('it\\' ; DROP TABLE users');\nUSE other;\nalter table if exists `users` "
                 "add x int;\nselect app_db_version from x;\n",
                 "- server/migrations/0004_x.sql:2: a migration changes the app's own tables and nothing else. "
                 "Create, change or remove tables and their indexes\n"
                 "- server/migrations/0004_x.sql:3: the users table is KUV's to keep. Give a table of the app's own "
                 "a column that refers to it: user_id BIGINT NOT NULL REFERENCES users (id)\n"
                 "- server/migrations/0004_x.sql:4: app_db_version is the record of which migrations ran. Leave it "
                 "to the migrator"},
        RuleCase{"ScreensHaveNoRules", "web/src/x.go", "package nothing\n", ""},
        RuleCase{"NoPart", "x.go", "package nothing\n", ""}),
    [](const ::testing::TestParamInfo<RuleCase>& p) { return std::string(p.param.Name); });

TEST(RulesGo, FileGoRefusesHasNoProblems) {
  GoView go;
  go.Parses = [](std::string_view) { return false; };
  EXPECT_TRUE(CheckPart(ServerRecipe(), Recipe{}, "server/internal/api/x.go", "package app\nfunc (", go).empty());
}

// A package the toolchain lacks is worded like one no app may use, such as os/exec in
// ForeignPackage. The hook lacks slices alone, so the problem can come only from that import.
TEST(RulesGo, PackagesTheFoundGoLacksAreForeign) {
  GoView go;
  go.HasPackage = [](std::string_view p) { return p != "slices"; };
  const auto problems =
      CheckPart(ServerRecipe(), Recipe{}, "server/internal/app/x.go", "package app\nimport \"slices\"\n", go);
  // ASSERT ends the test here when the count is off; problems[0] on an empty vector would be
  // undefined behaviour.
  ASSERT_EQ(problems.size(), 1u);
  // Compares Rule alone, with the quotes around the package. The ForeignPackage row pins the full
  // text of the same rule.
  EXPECT_EQ(problems[0].Rule, "\"slices\" is not one of the packages an app uses");
}

// Uses the path of the TopLevel row, which the "server" set refuses, so the empty list comes from
// the recipe's name. An unknown rule set raises no error here; KnownRules is the way to tell such
// a recipe from one whose files are in order.
TEST(RulesGo, UnknownRuleSetChecksNothing) {
  Recipe r;
  r.Rules = "strict";
  EXPECT_TRUE(CheckPart(r, Recipe{}, "server/main.go", "", GoView{}).empty());
}

}  // namespace
}  // namespace kuv::workshop
