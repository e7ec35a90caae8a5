// The checks of apps carried in bundles that need no apps runtime: the
// record's shape, its build against this installation, and the texts.
#include "app/transfer/transferapps.h"

#include <gtest/gtest.h>

#include "app/appconsole.h"
#include "app/apps.h"
#include "apprunner/runner.h"
#include "workshop/carried.h"
#include "workshop/testpng.h"
#include "ziparchive/zipwriter.h"

namespace kuv::app::transfer {
namespace {

namespace zip = ziparchive::testkit;

using workshop::testing::Png;

// Repeats the whole string rather than one byte, so the count is in code points when `s` is one
// letter: "ж" repeated 120 times is 120 code points but 240 bytes. The title cases below depend on
// that difference.
std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The record that every table below starts from. It passes AppShape as it stands, so a refusal in
// a case comes from what that case changed. The members not set here, such as the description, the
// icon and the data policy, are left empty, which shows that they are optional.
BundleApp Sound() {
  return {.Name = "app_one",
          .Title = "Orders",
          .Server = "go",
          .Database = "sqlite",
          .Look = "plain",
          .DataAccess = "records"};
}

TEST(AppsInBundles, TheNameInBundlesIsTheOriginElseTheUID) {
  model::Artifact a;
  a.UID = "app_uid";
  EXPECT_EQ(AppOrigin(a), "app_uid");
  a.Origin = "  ";
  // An origin of nothing but white space counts as none and falls back to the UID, yet a real
  // origin comes back with its spaces, as the next check shows. Trimming decides whether there is
  // an origin, not what is returned.
  EXPECT_EQ(AppOrigin(a), "app_uid");
  a.Origin = " came ";
  EXPECT_EQ(AppOrigin(a), " came ");
  EXPECT_EQ(AppOrigin(model::Artifact{}), "");
}

TEST(AppsInBundles, ASentenceStartsUpperCaseAndEndsWithAFullStop) {
  EXPECT_EQ(Sentence("its build is not whole"), "Its build is not whole.");
  // The first letter here takes two bytes in UTF-8, so upper-casing the first byte alone would
  // fail this check.
  EXPECT_EQ(Sentence("échec de lecture"), "Échec de lecture.");
  EXPECT_EQ(Sentence("ßtraße"), "ßtraße.");  // no single upper-case letter
  // Even an empty text gets its full stop, so the result is never empty.
  EXPECT_EQ(Sentence(""), ".");
}

TEST(AppsInBundles, TheRecordsShapeIsCheckedRuleByRule) {
  const std::string circle = R"([{"kind":"circle","num":{"cx":12,"cy":12,"r":4}}])";
  // One rule per case: `change` spoils or stretches a sound record, and `want` is the exact
  // sentence AppShape gives, empty when the record is accepted.
  struct Case {
    const char* name;
    std::function<void(BundleApp&)> change;
    std::string want;
  };
  // Limits are tested in pairs, the last value accepted beside the first one refused: 120 and 121
  // code points for the title, 65,535 and 65,536 bytes for the description, 32 and 33 bytes for
  // the origin. The title is measured without the white space around it, while the other two are
  // counted in bytes.
  const std::vector<Case> cases = {
      {"sound", [](BundleApp&) {}, ""},
      {"a title of 120 code points outside ASCII", [](BundleApp& a) { a.Title = Repeat("ж", 120); }, ""},
      {"a title of 121 code points", [](BundleApp& a) { a.Title = Repeat("ж", 121); },
       "Its name is longer than 120 characters."},
      {"120 code points inside white space", [](BundleApp& a) { a.Title = " " + Repeat("日", 120) + "\n"; }, ""},
      {"a blank title", [](BundleApp& a) { a.Title = " \t"; }, "It has no name."},
      {"a description of 65,535 bytes", [](BundleApp& a) { a.Description.assign(65535, 'x'); }, ""},
      {"a description of 65,536 bytes", [](BundleApp& a) { a.Description.assign(65536, 'x'); },
       "Its description is longer than can be kept."},
      {"an origin of 32 bytes", [](BundleApp& a) { a.Name.assign(32, 'a'); }, ""},
      {"an origin of 33 bytes", [](BundleApp& a) { a.Name.assign(33, 'a'); },
       "The name of the app it came from is longer than can be kept."},
      {"an unknown engine", [](BundleApp& a) { a.Database = "oracle"; },
       "It keeps its records in a kind of database KUV does not know."},
      {"an engine in capitals", [](BundleApp& a) { a.Database = "SQLite"; },
       "It keeps its records in a kind of database KUV does not know."},
      {"an unknown access", [](BundleApp& a) { a.DataAccess = "write"; },
       "How the agent may reach its records is not one KUV knows."},
      {"no access at all", [](BundleApp& a) { a.DataAccess = ""; },
       "How the agent may reach its records is not one KUV knows."},
      {"a sound policy",
       [](BundleApp& a) { a.DataPolicy = R"({"table_mode":"allowlist","tables":"orders","fields":"orders.secret"})"; },
       ""},
      {"an icon, a tone and a picture",
       [&](BundleApp& a) {
         // A glyph is a JSON list of shapes. Markup in the same member is refused by a later case.
         a.Icon = circle;
         a.IconTone = "green";
         a.IconImage = Png(256, 256);
       },
       ""},
      {"a tone KUV lacks", [](BundleApp& a) { a.IconTone = "mauve"; }, "Its icon's colour is not one KUV has."},
      {"a glyph of markup", [](BundleApp& a) { a.Icon = "<svg/>"; }, "Its icon is not drawn the way KUV draws one."},
      {"a picture of 255 by 256", [](BundleApp& a) { a.IconImage = Png(255, 256); },
       "Its icon's image cannot be used."},
      {"a picture that is no PNG", [](BundleApp& a) { a.IconImage = "GIF89a"; }, "Its icon's image cannot be used."},
      {"the first rule decides",
       [](BundleApp& a) {
         // Two rules are broken at once and only the sentence about the name is expected, so
         // AppShape must check the title before the database and stop at the first failure.
         a.Title = "";
         a.Database = "oracle";
       },
       "It has no name."},
  };
  for (const Case& c : cases) {
    // A fresh record for each case, so no change carries over into the next.
    BundleApp a = Sound();
    c.change(a);
    EXPECT_EQ(AppShape(a), c.want) << c.name;
  }
}

TEST(AppsInBundles, APolicyIsReadStrictlyAndCheckedAsTheConsoleChecksIt) {
  // Every fault in a policy gives this one sentence. The finer reasons, field by field, are
  // PolicyProblems' work and are tested separately below.
  constexpr std::string_view kRefused = "Which of its records the agent may see is not set as KUV sets it.";
  // The cases up to the null fail on form: the policy must be a JSON object with known, exactly
  // spelled members holding strings. The rest are well formed but fail on meaning, such as an
  // allowlist whose tables are only white space.
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"not JSON", "{table_mode"},
      {"not an object", R"(["allowlist"])"},
      {"an unknown member", R"({"table_mode":"denylist","tables":"a","extra":"x"})"},
      {"a member in capitals", R"({"Tables":"a"})"},
      {"a number", R"({"tables":1})"},
      {"a null", R"({"tables":null})"},
      {"a rule KUV lacks", R"({"table_mode":"Allowlist","tables":"a"})"},
      {"only listed tables and none listed", R"({"table_mode":"allowlist","tables":" \n "})"},
      {"a pattern reaching the structure record", R"({"table_mode":"allowlist","tables":"app_*"})"},
      {"only listed fields and none listed", R"({"field_mode":"allowlist"})"},
      {"a field line without its table", R"({"fields":"secret"})"},
  };
  for (const auto& [name, policy] : refused) {
    BundleApp a = Sound();
    a.DataPolicy = policy;
    EXPECT_EQ(AppShape(a), kRefused) << name;
  }
  // A denylist is not checked against the structure record, and an empty
  // object restricts nothing.
  for (const char* policy : {R"({"table_mode":"denylist","tables":"app_*"})", "{}"}) {
    BundleApp a = Sound();
    a.DataPolicy = policy;
    EXPECT_EQ(AppShape(a), "") << policy;
  }
}

TEST(AppsInBundles, PolicyProblemsNameTheFieldOfEachProblem) {
  using Problems = std::map<std::string, std::string>;
  // Problems come in a std::map, so the keys are in alphabetical order and the expected lists must
  // be too: field_mode stands before table_mode although the table rule is given first.
  auto keys = [](const Problems& p) {
    std::vector<std::string> out;
    for (const auto& [k, v] : p) out.push_back(k);
    return out;
  };
  EXPECT_TRUE(PolicyProblems({}).empty());
  // The four values are the table rule, the tables, the field rule and the fields. An unknown rule
  // is reported under the rule itself, whereas an allowlist with nothing listed, as in the next
  // check, is reported under the list.
  EXPECT_EQ(keys(PolicyProblems({"other", "", "other", ""})),
            (std::vector<std::string>{"data_policy.field_mode", "data_policy.table_mode"}));
  EXPECT_EQ(keys(PolicyProblems({"allowlist", "", "allowlist", ""})),
            (std::vector<std::string>{"data_policy.fields", "data_policy.tables"}));
  // A malformed field line is a fields problem under any field rule.
  EXPECT_EQ(keys(PolicyProblems({"denylist", "", "other", "nodot"})),
            (std::vector<std::string>{"data_policy.field_mode", "data_policy.fields"}));
  // Only the first 21 characters are compared, which leaves the rest of the wording free to
  // change. `at` throws when the key is absent, so a missing problem fails the test as well.
  EXPECT_EQ(PolicyProblems({"allowlist", "app_db_*", "", ""}).at("data_policy.tables").substr(0, 21),
            "reaches app_db_versio");
  // Tables are listed one per line, and a field is written as its table, a dot and its name.
  EXPECT_TRUE(PolicyProblems({"allowlist", "orders\nitems", "allowlist", "orders.id"}).empty());
}

// A build as the workshop packs one, with the contract and programs given.
std::string Build(int contract, std::vector<std::string> platforms) {
  // The contract is written into the server's recipe, where the doubled braces are fmt's way of
  // printing a single one. The version entry stays 3 whatever contract is asked for, so the
  // contract cases differ only in the recipe.
  std::vector<zip::File> files = {
      {"version", "3\n"},
      {"recipes/server.json", fmt::format(R"({{"Contract": {}, "start": ["bin/server"]}})", contract)},
      {"recipes/screens.json", "{}"}};
  for (const std::string& p : platforms) {
    // The program's name follows its platform: "darwin-arm64" gives programs/darwin-arm64/server,
    // while a name starting with "windows" gets server.exe.
    files.push_back({fmt::format("programs/{}/{}", p, p.starts_with("windows") ? "server.exe" : "server"), "bin"});
  }
  return zip::Zip(files);
}

TEST(AppsInBundles, ACarriedAppComesOnlyWhereItsServerBuildAndEngineFit) {
  // Builds name the platform the test itself runs on, so that the sound case finds a program for
  // this computer.
  const std::string here = workshop::ThisPlatform();
  // Only SQLite is installed here, while the settings below allow all three engines. That lets the
  // PostgreSQL case pass the workspace's rule and be stopped by the installation's.
  const AppsHere installed{.Runs = true, .ServerKey = "go", .Contract = 3, .Looks = {"plain"}, .Engines = {"sqlite"}};
  const model::ArtifactSettings all{.AllowMariaDB = true, .AllowPostgres = true, .AllowSQLite = true};
  model::Artifact build_only;
  build_only.BuildOnly = true;
  build_only.Database = "sqlite";
  // This artifact and the next are copies of the build-only one with a single member changed, so
  // each refusal can be traced to that member.
  model::Artifact developed = build_only;
  developed.BuildOnly = false;
  model::Artifact other_engine = build_only;
  other_engine.Database = "mariadb";

  struct Case {
    const char* name;
    std::function<void(AppsHere&, CarriedApp&, model::ArtifactSettings&, WorkspaceIndex&)> change;
    // The app already here that the carried one would replace, or null when it would come as a new
    // one.
    const model::Artifact* existing;
    std::string want;
  };
  using H = AppsHere;
  using C = CarriedApp;
  using S = model::ArtifactSettings;
  using I = WorkspaceIndex;
  const std::vector<Case> cases = {
      {"sound", [](H&, C&, S&, I&) {}, nullptr, ""},
      {"over a build-only app", [](H&, C&, S&, I&) {}, &build_only, ""},
      {"no apps here", [](H& h, C&, S&, I&) { h.Runs = false; }, nullptr, "Apps cannot run on this computer."},
      {"a bad shape", [](H&, C& c, S&, I&) { c.Record.Title = ""; }, nullptr, "It has no name."},
      {"two apps of its origin here", [](H&, C&, S&, I& ix) { ix.AppTwice.insert("app_one"); }, &build_only,
       "Two apps here came from the same app as this one."},
      {"over an app developed here", [](H&, C&, S&, I&) {}, &developed,
       "This app is developed in this workspace, so a file does not replace it."},
      {"another kind of server", [](H&, C& c, S&, I&) { c.Record.Server = "node"; }, nullptr,
       "It runs on a kind of server this version of KUV does not have."},
      {"over an app of another engine", [](H&, C&, S&, I&) {}, &other_engine,
       "The app here keeps its records in another kind of database."},
      {"an engine the workspace does not offer", [](H&, C&, S& s, I&) { s.AllowSQLite = false; }, nullptr,
       "It keeps its records in SQLite, which is not offered in this workspace."},
      {"an engine not installed", [](H&, C& c, S&, I&) { c.Record.Database = "postgres"; }, nullptr,
       "PostgreSQL is not part of this installation."},
      {"a build that is not one", [](H&, C& c, S&, I&) { c.Build = "not a zip"; }, nullptr,
       "Its build cannot be read."},
      {"no program for this computer", [](H&, C& c, S&, I&) { c.Build = Build(3, {"darwin-arm64"}); }, nullptr,
       "It has no program for this kind of computer."},
      {"contract 1 where this installation's is 1",
       [&](H& h, C& c, S&, I&) {
         // Equal contracts are not enough: with 1 on both sides the app is still refused. Against
         // an installation at 3, the other cases show 4 refused and 2 accepted, as long as no
         // source comes along.
         h.Contract = 1;
         c.Build = Build(1, {here});
       },
       nullptr, "It was made by a version of KUV whose apps this one cannot run."},
      {"a newer contract", [&](H&, C& c, S&, I&) { c.Build = Build(4, {here}); }, nullptr,
       "It was made by a version of KUV whose apps this one cannot run."},
      {"an older contract, build only", [&](H&, C& c, S&, I&) { c.Build = Build(2, {here}); }, nullptr, ""},
      {"an older contract with source",
       [&](H&, C& c, S&, I&) {
         // The same build of contract 2 is accepted without source in the case before. Source
         // raises the demand, because the app could then be developed here and not only run.
         c.Build = Build(2, {here});
         c.Record.Source = true;
       },
       nullptr, "Its source was written for another version of KUV, so it cannot be developed here."},
      {"a look KUV lacks, with source",
       [](H&, C& c, S&, I&) {
         // The look matters only when source comes along; the next case carries the same unknown
         // look without source and is accepted.
         c.Record.Source = true;
         c.Record.Look = "neon";
       },
       nullptr, "Its look is not one this version of KUV has, so it cannot be developed here."},
      {"a look KUV lacks, build only", [](H&, C& c, S&, I&) { c.Record.Look = "neon"; }, nullptr, ""},
  };
  for (const Case& c : cases) {
    // Every input is made anew for each case, since `change` may alter any of the four.
    AppsHere h = installed;
    CarriedApp app{.Record = Sound(), .Build = Build(3, {here})};
    model::ArtifactSettings s = all;
    WorkspaceIndex ix;
    c.change(h, app, s, ix);
    // The settings go in as a function rather than a value, so AppCannotCome decides whether and
    // when they are read. A refusal is an ordinary result holding a sentence; an error means that
    // no decision could be made.
    auto got = AppCannotCome(h, app, c.existing, ix, [&] { return base::Result<model::ArtifactSettings>(s); });
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // The settings are read only once the rules before them pass, and their
  // failure is the error.
  bool read = false;
  // Notes that it was called and then fails, so one function serves both checks below.
  auto never = [&]() -> base::Result<model::ArtifactSettings> {
    read = true;
    return base::Fail("the store is down");
  };
  CarriedApp app{.Record = Sound(), .Build = Build(3, {here})};
  // An unknown server is refused by a rule that comes before the settings, so `read` must still be
  // false afterwards.
  app.Record.Server = "node";
  EXPECT_EQ(AppCannotCome(installed, app, nullptr, WorkspaceIndex{}, never).value(),
            "It runs on a kind of server this version of KUV does not have.");
  EXPECT_FALSE(read);
  // With the server put right the rules reach the settings, and the failed read must come back as
  // an error, not as a sentence or as acceptance.
  app.Record.Server = "go";
  EXPECT_FALSE(AppCannotCome(installed, app, nullptr, WorkspaceIndex{}, never));
}

}  // namespace
}  // namespace kuv::app::transfer
