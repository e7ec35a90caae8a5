// The app-building tools over a Workshop of the test's own, on a real app
// folder: the tools offered, their arguments and refusals, what a run
// answers, and the approval of a change to the app's records.
#include "tools/apptools/apptools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apprunner/smoke.h"
#include "testing/tempdir.h"
#include "workshop/build.h"
#include "workshop/refused.h"
#include "workshop/testapp.h"

namespace kuv::tools::apptools {
namespace {

using workshop::testapp::Put;

// Checks the app tools by calling them as the agent would and comparing the text they answer.
// FakeWorkshop stands in for the running app: a test sets its fields to choose what the app
// answers, and reads its lists to see what the tools passed on. The AppTools fixture joins it to a
// real app folder in a temporary directory, so the file tools work on the disk. The tests of Use,
// ActionResult, ActionTools and Data need no Workshop and call those functions directly.
class FakeWorkshop : public Workshop {
 public:
  explicit FakeWorkshop(const std::string& root) : project_(Open(root)) {}

  // Answers with the same `run` field as Run, so a test sets one value for both ways of starting
  // the app.
  apprunner::UpResult ApplyStructure(const base::Context&, const std::string& change) override {
    applied.push_back(change);
    return run;
  }
  bool Blank() const override { return blank; }
  base::Result<workshop::Blueprint> Blueprint() const override {
    // An unset blueprint is a failure, not an empty one; resetting it is how a test takes the kind
    // tools out of Building.
    if (!blueprint) return base::Fail("no blueprint");
    return *blueprint;
  }
  base::Result<CallAnswer> Call(const base::Context&, const std::string& method, const std::string& path,
                                const std::string& body) override {
    // Recorded before answering, so a request the fake then refuses still counts in `sent`.
    sent.push_back({method, path, body});
    return answer;
  }
  base::Result<> DrawIcon(const base::Context&, const std::string& glyph, const std::string& tone) override {
    drawn = {glyph, tone};
    return {};
  }
  base::Result<std::vector<workshop::Topic>> Guide() const override {
    if (!guide) return base::Fail(workshop::ErrNoGuide);
    return *guide;
  }
  base::Result<std::vector<std::string>> KindGrid(const std::string& kind) override {
    return std::vector<std::string>{"server/internal/app/" + kind + "_grid.go"};
  }
  // The line count is echoed in the text, so an answer that quotes the log also shows how many
  // lines the tool asked for.
  std::pair<std::string, std::string> Logs(int lines) const override {
    logged.push_back(lines);
    return {"server said " + std::to_string(lines), "build said"};
  }
  base::Result<std::string> Look(const base::Context&, const std::string& screen, const tool::Call&) override {
    looked.push_back(screen);
    // The JSON is put together without escaping, so a screen given to the fake must hold no quote
    // or backslash.
    return std::string(R"({"screen":")") + screen + "\"}";
  }
  bool Looks() const override { return looks; }
  base::Result<std::vector<std::string>> NewKind(const workshop::KindSpec& kind) override {
    // The kind is kept before the check on its fields, so a refused specification also takes a
    // place in `kinds`.
    kinds.push_back(kind);
    if (kind.Fields.empty()) return base::Fail(workshop::Refuse("a kind needs a field"));
    return std::vector<std::string>{"server/internal/app/" + kind.Name + ".go"};
  }
  const workshop::Project& Project() const override { return project_; }
  apprunner::UpResult Run(const base::Context&) override { return run; }
  base::Result<std::optional<workshop::StructureChange>> Structure(const base::Context&) override {
    // Counts the trials, so a test can tell that a refusal came before the records were tried at
    // all.
    ++trials;
    return structure;
  }
  base::Result<std::vector<ToolNote>> Tools(const base::Context&) override { return tools; }
  base::Result<workshop::StructureChange> Tried(const base::Context&, const std::string& change) override {
    // Notes the name asked for but does not compare it: the answer is whatever `structure` holds,
    // under any name.
    tried_names.push_back(change);
    // Two layers are opened in turn: the result may have failed, and a good result may hold no
    // pending change. The double dereference below is valid only after both checks.
    if (!structure) return base::Fail(structure.error());
    if (!*structure) return base::Fail("nothing is pending");
    return **structure;
  }
  base::Result<std::vector<VersionNote>> Versions(const base::Context&) override { return versions; }

  bool blank = false;
  bool looks = true;
  // Blueprint and guide start present but empty, and `looks` starts true, so a fresh fake is
  // offered the full set of tools.
  std::optional<workshop::Blueprint> blueprint = workshop::Blueprint{};
  std::optional<std::vector<workshop::Topic>> guide = std::vector<workshop::Topic>{};
  apprunner::UpResult run;
  base::Result<std::optional<workshop::StructureChange>> structure = std::optional<workshop::StructureChange>{};
  base::Result<std::vector<ToolNote>> tools = std::vector<ToolNote>{};
  base::Result<std::vector<VersionNote>> versions = std::vector<VersionNote>{};
  base::Result<CallAnswer> answer = CallAnswer{200, ""};

  std::vector<std::string> applied, looked, tried_names;
  std::vector<std::array<std::string, 3>> sent;
  std::pair<std::string, std::string> drawn;
  std::vector<workshop::KindSpec> kinds;
  // Mutable because Logs is const in the interface, yet the fake has to note each call.
  mutable std::vector<int> logged;
  int trials = 0;

 private:
  // Static, because it runs in the constructor's initializer list before project_ exists. The app
  // has to be written to the folder before the project is opened on it, and a failure is thrown
  // since a constructor has no result to return.
  static workshop::Project Open(const std::string& root) {
    workshop::testapp::MakeApp(root);
    auto p = workshop::Project::Open(root);
    if (!p) throw std::runtime_error(p.error().Message());
    return *p;
  }
  workshop::Project project_;
};

class AppTools : public ::testing::Test {
 protected:
  AppTools() : ws(std::make_shared<FakeWorkshop>(dir.Path())) {}

  // Builds the tools afresh, so the ones returned fit the fake's fields as they are now. The
  // reference points into `tools`, which the next call of Named, Use or Said replaces, so a test
  // that keeps it must not call those while it still needs it.
  const tool::Tool& Named(std::string_view name) {
    tools = Building(ws);
    for (const auto& t : tools) {
      if (t.Schema.Name == name) return t;
    }
    throw std::runtime_error("no tool " + std::string(name));
  }
  // Hides the free function Use inside the fixture, which is why that function is tested with a
  // plain TEST. A refusal comes back as a result to inspect, while a failure of the server itself
  // is thrown and ends the test.
  tool::Result Use(std::string_view name, std::string_view args) {
    auto r = Named(name).Handle(base::Context::Background(),
                                tool::Call{.UserID = 3, .Name = std::string(name), .Args = std::string(args)});
    if (!r) throw std::runtime_error(r.error().Message());
    return *r;
  }
  // Parses the content without looking at Err, so it serves for successes and refusals alike.
  // Content that is not JSON throws.
  Json Said(std::string_view name, std::string_view args) { return Json::parse(Use(name, args).Content); }

  // Declared before `ws`, because members are built in this order and the constructor needs the
  // folder's path to make the fake. It is also destroyed after `ws`.
  testing::TempDir dir{"kuv-apptools-"};
  std::shared_ptr<FakeWorkshop> ws;
  std::vector<tool::Tool> tools;
};

std::vector<std::string> Names(const std::vector<tool::Tool>& tools) {
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t.Schema.Name);
  return names;
}

TEST_F(AppTools, BuildingOffersItsToolsInOrderAndLeavesOutWhatTheAppLacks) {
  EXPECT_EQ(Names(Building(ws)), (std::vector<std::string>{
                                     "app_files", "app_read_file", "app_write_file", "app_edit_file", "app_delete_file",
                                     "app_run", "app_change_structure", "app_logs", "app_overview", "app_new_kind",
                                     "app_kind_grid", "app_guide", "app_call", "app_icon", "app_look"}));
  for (const auto& t : Building(ws)) {
    const bool structure = t.Schema.Name == "app_change_structure";
    // An empty std::function converts to false, so this asks whether the hook is set. Only the
    // change to the records has a validation step, a card and an approval; a new tool with any of
    // these fails here.
    EXPECT_EQ(bool(t.Validate), structure) << t.Schema.Name;
    EXPECT_EQ(bool(t.Card), structure) << t.Schema.Name;
    EXPECT_EQ(t.Schema.RequiresApproval, structure) << t.Schema.Name;
    EXPECT_TRUE(
        t.Schema.Description.ends_with(" Rules and examples: tool_guide with tool_name " + t.Schema.Name + "."));
    EXPECT_EQ(t.Schema.Kind, "internal");
    EXPECT_TRUE(Json::parse(t.Schema.InputSchema).is_object()) << t.Schema.Name;
  }
  ws->blueprint.reset();
  // The full list has 15 tools, and without a blueprint app_new_kind and app_kind_grid go: 15 - 2
  // = 13.
  EXPECT_EQ(Building(ws).size(), 13u);
  ws->blueprint = workshop::Blueprint{};
  ws->guide.reset();
  // With the blueprint back and the guide gone, only app_guide is missing: 15 - 1 = 14.
  EXPECT_EQ(Building(ws).size(), 14u);
  // The guide is still unset from the step above, so now the two kind tools, app_guide and
  // app_look are all gone and 15 - 4 = 11 remain, in the same order.
  ws->blueprint.reset();
  ws->looks = false;
  EXPECT_EQ(Names(Building(ws)),
            (std::vector<std::string>{"app_files", "app_read_file", "app_write_file", "app_edit_file",
                                      "app_delete_file", "app_run", "app_change_structure", "app_logs", "app_overview",
                                      "app_call", "app_icon"}));
}

TEST_F(AppTools, FilesAreChangedThroughTheAppsDoorAndRefusalsNameTheirTopic) {
  // Gives the folder a file with a known path, which the first case expects to find in the
  // listing.
  Put(dir / "server/internal/app/notes.go", "package app\n");
  struct Case {
    std::string tool, args;
    // Empty when the call should succeed.
    std::string kind;  // of the answer's error
    // Looked for in the raw content, so quoted members are written here as the encoded JSON has
    // them.
    std::string says;  // a part of the answer
  };
  // The cases run in order on one folder and build on each other. new.ts is created, and the
  // second write to it without a hash is refused. twice.ts is created with "a a"; an edit of "a"
  // is refused because it matches twice, then "all":true makes 2 replacements. "all":"yes" has the
  // wrong type, so the arguments do not decode. At the end the file is deleted, so moving a case
  // can change what the later ones find.
  const Case cases[] = {
      {"app_files", "", "", R"("server/internal/app/notes.go")"},
      {"app_files", "{}", "", R"("count":)"},
      {"app_files", R"({"folder":5})", "bad_arguments",
       "folder is a path inside the app, or leave it out for all of it How to do it: tool_guide with topic_id "
       "app_files/overview."},
      {"app_read_file", R"({"path":"  "})", "bad_arguments", "topic_id app_read_file/overview."},
      {"app_read_file", R"({"path":"../outside"})", "bad_arguments", "topic_id app_read_file/overview."},
      // Two letters of two bytes each.
      {"app_write_file", R"({"path":"web/src/new.ts","content":"éé"})", "", R"("created":true)"},
      {"app_write_file", R"({"path":"web/src/new.ts","content":"x"})", "bad_arguments",
       "topic_id app_write_file/new-or-replace."},
      {"app_write_file", R"({"path":"server/internal/api/x.go","content":"package app\n"})", "bad_arguments",
       "topic_id app_write_file/rules."},
      {"app_write_file", "[1]", "bad_arguments", "give path and content How to do it"},
      {"app_write_file", R"({"path":"web/src/twice.ts","content":"a a"})", "", R"("created":true)"},
      {"app_edit_file", R"({"path":"web/src/twice.ts","find":"a","replace":"b"})", "bad_arguments",
       "topic_id app_edit_file/no-match."},
      {"app_edit_file", R"({"path":"web/src/twice.ts","find":"a","replace":"b","all":true})", "",
       R"("replacements":2)"},
      {"app_edit_file", R"({"path":"web/src/twice.ts","find":"b","replace":"c","all":"yes"})", "bad_arguments",
       "give path, find and replace"},
      {"app_delete_file", R"({"path":"web/src/twice.ts"})", "", R"("deleted":true)"},
      {"app_delete_file", R"({"path":"CONTRACT.md"})", "bad_arguments", "topic_id app_delete_file/overview."},
  };
  for (const auto& c : cases) {
    auto r = Use(c.tool, c.args);
    EXPECT_EQ(r.Err, c.kind) << c.tool << " " << c.args << ": " << r.Content;
    EXPECT_NE(r.Content.find(c.says), std::string::npos) << c.tool << " " << c.args << ": " << r.Content;
  }
  // Still the first text, which shows that the refused write of "x" left the file alone.
  EXPECT_EQ(Said("app_read_file", R"({"path":"web/src/new.ts"})")["content"], "éé");
  // The size is counted in bytes of UTF-8, not in letters, so this two-letter text gives 4.
  EXPECT_EQ(Said("app_write_file", R"({"path":"web/src/other.ts","content":"éé"})")["bytes"], 4);
  // Looks at the disk itself, since the tool's "deleted":true alone would not prove that the file
  // is gone.
  EXPECT_FALSE(std::filesystem::exists(dir / "web/src/twice.ts"));
}

TEST_F(AppTools, LogsReadBetweenOneAndFourHundredLinesAndEightyOtherwise) {
  // Both ends of the range count as inside it. A number outside is not pulled to the nearest end
  // but replaced by the default: 401 gives 80, not 400, and so do 0 and -5.
  const std::pair<std::string, int> cases[] = {{R"({"lines":400})", 400}, {R"({"lines":1})", 1},
                                               {R"({"lines":401})", 80},  {R"({"lines":0})", 80},
                                               {R"({"lines":-5})", 80},   {"", 80}};
  for (const auto& [args, lines] : cases) {
    ws->logged.clear();
    EXPECT_EQ(Said("app_logs", args),
              (Json{{"server", "server said " + std::to_string(lines)}, {"build", "build said"}}));
    // Comparing the whole list also checks that the log was read exactly once in this call.
    EXPECT_EQ(ws->logged, std::vector<int>{lines}) << args;
  }
  // A value of the wrong type is refused, unlike a number out of range, because the arguments fail
  // to decode before any default applies.
  auto word = Use("app_logs", R"({"lines":"ten"})");
  EXPECT_EQ(word.Err, "bad_arguments");
  EXPECT_NE(word.Content.find("lines is a number How to do it: tool_guide with topic_id app_logs/overview."),
            std::string::npos);
}

TEST_F(AppTools, ARunSaysWhatStoppedItAndWhatToDo) {
  // The quote inside the name checks that the sentence shows the change as an encoded JSON string,
  // \" included, so the agent can copy it into the next call.
  workshop::StructureChange change{.Change = "ab\"c", .Effects = {"removes the field phone", "adds the kind notes"}};
  // With Failed set the answer gives that text and advice on mending the migrations, and no
  // request to ask for approval.
  workshop::StructureChange broken{.Change = "x", .Failed = "no such column: phone"};
  struct Case {
    std::optional<base::Error> err;
    std::string want;  // the whole error text
  };
  // What the error carries decides the sentence. The smoke error is wrapped once more, so it must
  // be found beneath the wrapper. Its finding with status 500 reads "answered 500: boom", while
  // status 0 means no number is shown: "actions: no group". "server said 40" is the fake's echo,
  // so that answer reads 40 lines of the log. The last case carries nothing known and falls back
  // to the state's status and the plain message.
  const Case cases[] = {
      {workshop::StructureWaiting(change),
       "This changes how the app keeps its records, which waits for the person's approval, so the app runs as it "
       "did. Tried first, keeping nothing, it would:\n- removes the field phone\n- adds the kind notes\n\nSay what it "
       "does and why, then call app_change_structure with change \"ab\\\"c\" to ask them. How to do it: tool_guide "
       "with topic_id app_change_structure/overview."},
      {workshop::StructureWaiting(broken),
       "The app's migrations that have not run do not work on its records as they are:\n\nno such column: "
       "phone\n\nFix them: a migration that has not run can be changed or removed. The app runs as it did. How to do "
       "it: tool_guide with topic_id app_change_structure/overview."},
      {base::Wrap("run", apprunner::SmokeError({{"GET /api/clients", 500, "boom"}, {"actions", 0, "no group"}})),
       "It runs, and the person sees it in the preview, but reading it the way its screens and KUV's agent do found "
       "this:\n\n- GET /api/clients answered 500: boom\n- actions: no group\n\nA screen that reads one of these shows "
       "nothing. The end of what the server printed:\n\nserver said 40\n\nFix these and run it again. How to do it: "
       "tool_guide with topic_id app_run/failures."},
      {base::Error::WithPayload("x", workshop::BuildError{"Building the server", "main.go:3: undefined: y"}),
       "Building the server did not work. Fix what this says and run it again:\n\nmain.go:3: undefined: y\n How to do "
       "it: tool_guide with topic_id app_run/failures."},
      {apprunner::MakeStartError("panic: no port"),
       "It stopped as it started. The end of what it printed:\n\npanic: no port\n How to do it: tool_guide with "
       "topic_id app_run/failures."},
      {base::Error("no free port"), "the app could not be started (failed): no free port"},
  };
  for (const auto& c : cases) {
    ws->run = {c.err, apprunner::State{.Status = "failed"}};
    auto r = Use("app_run", "{}");
    EXPECT_EQ(r.Err, "failed");
    // Compares the whole object, so an extra member in a failed answer would be noticed too.
    EXPECT_EQ(Json::parse(r.Content), (Json{{"error", c.want}, {"success", false}}));
  }
  // No error means the run worked; empty arguments are accepted here just as "{}" is above.
  ws->run = {std::nullopt, apprunner::State{.Status = "running"}};
  EXPECT_EQ(Said("app_run", "")["running"], true);
}

TEST_F(AppTools, AChangeToTheRecordsIsAskedOnlyWhenItIsTheOneTried) {
  // The reference stays good because the rest of this test calls the tool's hooks directly, never
  // Named or Use. The tool reads the fake when called, so changes to `structure` below take effect
  // without building it again.
  const tool::Tool& t = Named("app_change_structure");
  auto check = [&](std::string_view args) {
    return t.Validate(base::Context::Background(), tool::Call{.Args = std::string(args)});
  };
  auto error = [](const tool::Validation& v) { return Json::parse(v.Result.Content)["error"].get<std::string>(); };

  auto blank = check(R"({"change":"  "})");
  EXPECT_FALSE(blank.OK);
  EXPECT_EQ(blank.Result.Err, "bad_arguments");
  // A blank name is refused before any trial, so a useless call costs no work on the records.
  EXPECT_EQ(ws->trials, 0);

  // A trial that could not be carried out is transient and says to retry, as nothing is known to
  // be wrong with the migrations.
  ws->structure = base::Fail(base::Error("the database server is down"));
  auto down = check(R"({"change":"c1"})");
  EXPECT_EQ(down.Result.Err, "transient");
  EXPECT_EQ(Json::parse(down.Result.Content)["retry"], true);

  // The trial worked but found nothing pending, which is a different case from the failure above
  // and sends the agent to app_run.
  ws->structure = std::optional<workshop::StructureChange>{};
  auto none = check(R"({"change":"c1"})");
  EXPECT_EQ(error(none), "Nothing in the app changes how it keeps its records now: run it with app_run.");

  ws->structure = std::optional{workshop::StructureChange{.Change = "c1", .Failed = "syntax error"}};
  auto failed = check(R"({"change":"c1"})");
  EXPECT_NE(error(failed).find("as they are:\n\nsyntax error\n\nFix them"), std::string::npos);
  // A change whose trial failed gives a card without a title instead of an error, so there is
  // nothing to show the person.
  auto no_card = t.Card(base::Context::Background(), tool::Call{.Args = R"({"change":"c1"})"});
  ASSERT_TRUE(no_card);
  EXPECT_TRUE(no_card->Title.empty());

  // Migrations edited since the run named its change.
  ws->structure = std::optional{workshop::StructureChange{
      .Change = "c2", .Effects = {"removes phone"}, .Risky = true, .Title = "Remove phone", .Prompt = "It removes."}};
  // The pending change is now c2 while the call names c1. Passing it would ask the person about a
  // change other than the one the agent was told of, so the names must match.
  auto edited = check(R"({"change":"c1"})");
  EXPECT_FALSE(edited.OK);
  EXPECT_EQ(error(edited),
            "The app's migrations are not the ones that change named any more: run app_run again, and ask with the "
            "change it names.");

  // The name is trimmed before it is compared, so " c2 " matches c2. The title and prompt come
  // from the trial, not from the agent's arguments.
  auto ok = check(R"({"change":" c2 "})");
  EXPECT_TRUE(ok.OK);
  EXPECT_TRUE(ok.NeedsApproval);
  EXPECT_EQ(ok.ApprovalTitle, "Remove phone");
  EXPECT_EQ(ok.ApprovalPrompt, "It removes.");
  // The card has to say the same as the approval above, though it gets the change by another way:
  // through Tried, where validation uses Structure.
  auto card = t.Card(base::Context::Background(), tool::Call{.Args = R"({"change":" c2 "})"});
  ASSERT_TRUE(card);
  EXPECT_EQ(card->Title, "Remove phone");
  EXPECT_EQ(card->Description, "It removes.");
  // Just the two card calls appear here. Validation takes its own trial through Structure, so its
  // calls leave no name in this list.
  EXPECT_EQ(ws->tried_names, (std::vector<std::string>{"c1", "c2"}));

  // ApplyStructure answers with this field, so the approved change counts as started and the tool
  // gives its success note.
  ws->run = {std::nullopt, apprunner::State{.Status = "running"}};
  auto r = t.Handle(base::Context::Background(), tool::Call{.Args = R"({"change":" c2 "})"});
  ASSERT_TRUE(r);
  EXPECT_EQ(Json::parse(r->Content)["note"],
            "The change is made, and the app runs with it: every route a screen reads answers.");
  // Applied once and under the trimmed name; none of the validations or cards above applied
  // anything.
  EXPECT_EQ(ws->applied, std::vector<std::string>{"c2"});
}

TEST_F(AppTools, CallSendsOnlyToTheAppsOwnRoutes) {
  // A query may follow the path, but not one with a space in it. A trailing slash, a doubled slash
  // and dot segments are refused rather than tidied: "/api/../x" starts with /api yet would
  // resolve to "/x", outside the app's routes.
  const std::pair<std::string, bool> paths[] = {
      {"/api/clients/12?q=ana", true}, {"/api/clients", true},   {"/api/../x", false},
      {"/api/clients/", false},        {"/api//clients", false}, {"/api/./clients", false},
      {"/api/kuv/actions", false},     {"/other", false},        {"/api/clients?q=a b", false},
  };
  for (const auto& [path, own] : paths) EXPECT_EQ(OwnRoute(path), own) << path;

  // The method is trimmed and put in capitals and the path is trimmed, as the first entry of
  // `sent` shows below. A body that is JSON comes back as a value, not as text inside a string.
  ws->answer = CallAnswer{201, R"({"id":7})"};
  EXPECT_EQ(Said("app_call", R"({"method":" get ","path":" /api/clients "})"),
            (Json{{"status", 201}, {"body", {{"id", 7}}}}));
  // "created" is not JSON, so it is handed over as a plain string. The null body counts as not
  // given and goes out empty.
  ws->answer = CallAnswer{200, "created"};
  EXPECT_EQ(Said("app_call", R"({"method":"POST","path":"/api/clients","body":null})"),
            (Json{{"status", 200}, {"body", "created"}}));
  // An empty answer leaves "body" out altogether, so the agent is not shown an empty string as if
  // the app had sent one.
  ws->answer = CallAnswer{204, ""};
  EXPECT_EQ(Said("app_call", R"({"method":"PUT","path":"/api/clients/1","body":{"name":"Ana"}})"),
            (Json{{"status", 204}}));
  EXPECT_EQ(ws->sent, (std::vector<std::array<std::string, 3>>{{"GET", "/api/clients", ""},
                                                               {"POST", "/api/clients", ""},
                                                               {"PUT", "/api/clients/1", R"({"name":"Ana"})"}}));
  // HEAD is not among the methods the tool takes, and the next path is one of the server's own;
  // both are turned down before the workshop is asked.
  EXPECT_EQ(Use("app_call", R"({"method":"HEAD","path":"/api/clients"})").Err, "bad_arguments");
  EXPECT_EQ(Use("app_call", R"({"method":"GET","path":"/api/kuv/actions"})").Err, "bad_arguments");
  // An error that carries a refusal becomes an answer for the agent with a topic to read, so Said
  // gets content here where another failure might not give any.
  ws->answer = base::Fail(workshop::Refuse("the app is not running: run it with app_run first"));
  EXPECT_EQ(Said("app_call", R"({"method":"GET","path":"/api/clients"})")["error"],
            "the app is not running: run it with app_run first How to do it: tool_guide with topic_id "
            "app_call/overview.");
  // The three requests above plus this refused one, which the fake records before answering. The
  // HEAD call and the /api/kuv/ path would have made it six.
  EXPECT_EQ(ws->sent.size(), 4u);
}

TEST_F(AppTools, LookOpensOnlyAScreensAddress) {
  // With no screen given the tool opens "/".
  EXPECT_EQ(Said("app_look", "")["screen"], "/");
  EXPECT_EQ(Said("app_look", R"({"screen":"  /clients/12  "})")["screen"], "/clients/12");
  // A screen has to start with a slash, and the next case shows that it may not carry a query,
  // even though app_call allows one.
  EXPECT_EQ(Use("app_look", R"({"screen":"clients"})").Err, "bad_arguments");
  EXPECT_EQ(Use("app_look", R"({"screen":"/clients?q=a"})").Err, "bad_arguments");
  // The two refused addresses are missing, so they never reached the browser.
  EXPECT_EQ(ws->looked, (std::vector<std::string>{"/", "/clients/12"}));
}

TEST_F(AppTools, GuideListsItsTopicsAndNamesThemWhenOneIsMissing) {
  ws->guide = std::vector<workshop::Topic>{
      {"server/start", "Start", "Where to begin.", "# Start\nbody", {{"screens/forms", "consumer", "forms next"}}},
      {"screens/forms", "Forms", "How forms work.", "# Forms\ntext", {}}};
  // The list gives the id, title and one line about each topic but not the text, which the agent
  // gets by asking for one topic.
  EXPECT_EQ(Said("app_guide", "")["topics"],
            (Json{{{"id", "server/start"}, {"title", "Start"}, {"about", "Where to begin."}},
                  {{"id", "screens/forms"}, {"title", "Forms"}, {"about", "How forms work."}}}));
  // The whole object is compared, so a topic with nothing related must leave out "related" and
  // "next_action" rather than send them empty.
  EXPECT_EQ(Said("app_guide", R"({"topic":"screens/forms"})"),
            (Json{{"id", "screens/forms"}, {"title", "Forms"}, {"text", "# Forms\ntext"}}));
  auto start = Said("app_guide", R"({"topic":"server/start"})");
  EXPECT_EQ(start["related"], (Json{{{"topic", "screens/forms"}, {"type", "consumer"}, {"when", "forms next"}}}));
  EXPECT_TRUE(start.contains("next_action"));
  // Topics are matched by exact case. The spaces around the name are trimmed first, as the
  // sentence quotes it without them, and the known ids follow so the agent can pick one.
  EXPECT_EQ(Said("app_guide", R"({"topic":" SCREENS/FORMS "})")["error"],
            "there is no topic SCREENS/FORMS: the topics are server/start, screens/forms How to do it: tool_guide "
            "with topic_id app_guide/overview.");
}

TEST_F(AppTools, NewKindIsDescribedFromTheBlueprintAndRefusedWithoutASpecification) {
  // The types are added as text, money, yes_no, yet the expectations below have money, text,
  // yes_no: they are listed by name, not in the order they were added.
  workshop::Blueprint bp;
  bp.Types["text"].Says = "a line of words";
  bp.Types["money"].Says = "an amount";
  // Two needs are joined with "and" in the description and the topic: "needs currency and places".
  bp.Types["money"].Needs = {"currency", "places"};
  bp.Types["yes_no"].Says = "yes or no";
  // Marks a type that always has a value, which the first topic names and the second explains
  // beside the type.
  bp.Types["yes_no"].NoRequired = true;
  bp.Icons = {"users", "box"};
  ws->blueprint = bp;
  const tool::Tool& t = Named("app_new_kind");
  EXPECT_NE(
      t.Schema.Description.find(
          "Field types: money (an amount; needs currency and places); text (a line of words); yes_no (yes or no)."),
      std::string::npos);
  Json input = Json::parse(t.Schema.InputSchema);
  // The icons keep the blueprint's order, users before box, unlike the types. As an enum, the
  // schema itself tells the agent which names exist.
  EXPECT_EQ(input["properties"]["icon"]["enum"], (Json{"users", "box"}));
  EXPECT_EQ(input["properties"]["fields"]["items"]["properties"]["type"]["enum"], (Json{"money", "text", "yes_no"}));
  ASSERT_EQ(t.Schema.Topics.size(), 2u);
  EXPECT_TRUE(t.Schema.Topics[1].Body.ends_with(
      "The types:\n- money: an amount. Needs currency and places.\n- text: a line of words.\n- yes_no: yes or no. "
      "Always has a value, so it is never required: leave required out."));
  EXPECT_NE(t.Schema.Topics[0].Body.find("Never required, because they always have a value: yes_no."),
            std::string::npos);

  // Empty arguments decode to nothing given, which is answered with the list of what is needed.
  EXPECT_NE(Use("app_new_kind", "").Content.find("give name, one, label, label_one, icon and fields"),
            std::string::npos);
  // "required" must be a boolean, so the word "yes" fails the decoding of the whole specification.
  EXPECT_EQ(Use("app_new_kind", R"({"name":"notes","fields":[{"name":"title","required":"yes"}]})").Err,
            "bad_arguments");
  // Both refusals above come from the tool itself, before the workshop sees a kind.
  EXPECT_TRUE(ws->kinds.empty());
  // This one decodes but has no fields, so it reaches the workshop, which refuses it. The tool
  // then points to the topic on fields.
  EXPECT_NE(Use("app_new_kind", R"({"name":"notes","label":"Notes"})").Content.find("topic_id app_new_kind/fields."),
            std::string::npos);
  auto made = Said("app_new_kind",
                   R"({"name":"notes","one":"note","label":"Notes","label_one":"Note","icon":"box",
                       "fields":[{"name":"title","label":"Title","type":"text","required":true}],"list":[]})");
  EXPECT_EQ(made["made"], (Json{"server/internal/app/notes.go"}));
  // The first entry is the kind refused for its missing fields and the second is the one made,
  // hence index 1 below.
  ASSERT_EQ(ws->kinds.size(), 2u);
  EXPECT_EQ(ws->kinds[1].Fields.at(0),
            (workshop::FieldSpec{.Name = "title", .Label = "Title", .Type = "text", .Required = true}));
  // The kind's name is trimmed and its first letter made a capital for the loader: " clients "
  // gives gridClients.
  EXPECT_NE(Said("app_kind_grid", R"({"name":" clients "})")["next"].get<std::string>().find("load={gridClients}"),
            std::string::npos);
}

TEST_F(AppTools, OverviewReadsTheAppAsItIsWithEmptyListsNeverNull) {
  // Compared as a whole, so a list that came out as null instead of [] would fail. The frame text
  // is the one for an app whose look brings its own frame, since `blank` is still false.
  EXPECT_EQ(Said("app_overview", ""),
            (Json{{"kinds", Json::array()},
                  {"screens", Json::array()},
                  {"frame",
                   "the look's, as the app's own kit draws it: AppFrame in web/src/kit/layout.tsx, from "
                   "web/src/Root.tsx. Like the rest of the kit it is the app's to change when the person asks"},
                  {"versions", Json::array()},
                  {"tools", Json::array()}}));

  std::vector<VersionNote> nine;
  // Runs from v9 down to v1, newest first as the workshop hands versions over. Only v9 has a note
  // and only v7 is published, so the expected list shows each mark by itself, and it stops at v2
  // because eight are given at most.
  for (int n = 9; n >= 1; --n) nine.push_back({n, n == 9 ? "notes" : "", n == 7});
  ws->versions = nine;
  ws->blank = true;
  // Four files, each for one rule. Clients has a path and a label, so it is shown with its menu
  // entry. Later has its path below an export default that follows another line, and the path is
  // not read, so just the file's name is listed. Whole opens with its export default, and there
  // the path is found. notes.ts is not a .tsx file and is left out.
  Put(dir / "web/src/pages/Clients.tsx", "const meta = { path: '/clients', label: \"Clients\" };\nexport default X;");
  Put(dir / "web/src/pages/Later.tsx", "import X from './x';\nexport default X;\nconst meta = { path: '/later' };");
  Put(dir / "web/src/pages/Whole.tsx", "export default X;\nconst meta = { path: '/whole' };");
  Put(dir / "web/src/pages/notes.ts", "path: '/not-a-page'");
  auto seen = Said("app_overview", "");
  EXPECT_EQ(seen["versions"], (Json{"v9: notes", "v8", "v7 (published)", "v6", "v5", "v4", "v3", "v2"}));
  EXPECT_EQ(seen["screens"], (Json{"/clients (Clients), in the menu as Clients", "Later", "/whole (Whole)"}));
  EXPECT_TRUE(seen["frame"].get<std::string>().find("not made yet") != std::string::npos);

  // Versions that cannot be read fail the overview as a whole; it does not answer with an empty
  // list, which would look like an app without versions.
  ws->versions = base::Fail(base::Error("no history"));
  EXPECT_EQ(Said("app_overview", "")["error"], "the app's versions could not be read: no history");
}

// Sets a name, description, group and one fixed input schema, whose "name" property the describe
// case looks for. The rest of the schema keeps its defaults.
HeldAction Action(std::string name, std::string group, std::string description) {
  HeldAction a;
  a.Schema.Name = std::move(name);
  a.Schema.Description = std::move(description);
  a.Schema.InputSchema = R"({"type":"object","properties":{"name":{"type":"string"}}})";
  a.Group = std::move(group);
  return a;
}

TEST(Use, FindsTheAppsActionsAStepAtATime) {
  // The data holds the awkward cases. The third app is named "notes", which is also the handle of
  // the first and its name in small letters. " Clients " and "Clients" are one group once trimmed,
  // and the group of spaces has no name at all.
  const tool::Tool t =
      Use({{"notes", "Notes", "Notes the team keeps.", {}},
           {"crm",
            "CRM",
            "Clients.",
            {Action("app_crm__add_client", " Clients ", "Adds a client. Checks the e-mail first."),
             Action("app_crm__bill", "Invoices", "Bills a client\nfor the month"),
             Action("app_crm__ping", "  ", "Pings."), Action("app_crm__find_clients", "Clients", "Finds clients")}},
           {"crm2", "notes", "", {}}});
  EXPECT_TRUE(t.Schema.Dispatches);
  auto said = [&](std::string_view args) {
    auto r = t.Handle(base::Context::Background(), tool::Call{.Args = std::string(args)});
    EXPECT_TRUE(r);
    return r ? Json::parse(r->Content) : Json();
  };
  const Json listed = said("");
  EXPECT_EQ(listed["apps"][1], (Json{{"app", "CRM"}, {"handle", "crm"}, {"for", "Clients."}, {"actions", 4}}));
  EXPECT_EQ(listed["apps"][0]["actions"], 0);
  // An operation in other case or with spaces still works, and arguments that cannot be read or
  // hold a number fall back to the list of apps instead of a refusal.
  for (const char* args : {R"({"operation":"APPS"})", R"({"operation":"  apps "})", "not json", R"({"operation":7})"}) {
    EXPECT_EQ(said(args), listed) << args;
  }
  // Groups come in the order they first appear: two actions under Clients, one under Invoices, and
  // the one without a group under "Other".
  EXPECT_EQ(said(R"({"operation":"groups","app":" crm "})")["groups"], (Json{{{"group", "Clients"}, {"actions", 2}},
                                                                             {{"group", "Invoices"}, {"actions", 1}},
                                                                             {{"group", "Other"}, {"actions", 1}}}));
  // The name of the first app is tried before the handle of a later one.
  EXPECT_EQ(said(R"({"operation":"groups","app":"NOTES"})")["app"], "Notes");
  // Group names match in any case. "does" stops after the first sentence, so the e-mail check is
  // missing here, while a description without a full stop is given whole.
  EXPECT_EQ(said(R"({"operation":"actions","app":"CRM","group":"clients"})")["actions"],
            (Json{{{"tool", "app_crm__add_client"}, {"does", "Adds a client."}},
                  {{"tool", "app_crm__find_clients"}, {"does", "Finds clients"}}}));
  // "Other" can be asked for like a real group and finds the action whose group was blank.
  EXPECT_EQ(said(R"({"operation":"actions","app":"crm","group":"other"})")["actions"][0]["tool"], "app_crm__ping");
  EXPECT_EQ(said(R"({"operation":"actions","app":"crm","group":"Invoices"})")["actions"][0]["does"],
            "Bills a client\n");
  EXPECT_EQ(said(R"({"operation":"actions","app":"crm","group":"Billing"})")["error"],
            "CRM has no part called \"Billing\"; its parts are: Clients, Invoices, Other How to do it: tool_guide with "
            "topic_id apps/overview.");
  EXPECT_EQ(said(R"({"operation":"groups","app":"shop"})")["error"],
            "there is no app called \"shop\"; the apps are: Notes, CRM, notes How to do it: tool_guide with topic_id "
            "apps/overview.");
  // Describing one action gives its full description and its arguments as a JSON value, which the
  // shorter lists leave out.
  const Json described = said(R"({"operation":"describe","tool":" app_crm__add_client "})");
  EXPECT_EQ(described["group"], "Clients");
  EXPECT_EQ(described["does"], "Adds a client. Checks the e-mail first.");
  EXPECT_EQ(described["arguments"]["properties"]["name"]["type"], "string");
  // A tool name must match exactly apart from spaces around it, unlike the names of apps and
  // groups.
  EXPECT_EQ(said(R"({"operation":"describe","tool":"APP_CRM__ADD_CLIENT"})")["error"],
            "no action is called \"APP_CRM__ADD_CLIENT\": list an app's actions with operation \"actions\" How to "
            "do it: tool_guide with topic_id apps/overview.");
  // The action exists, but the handler has no way to run it; running it is left to the turn that
  // dispatches the call.
  EXPECT_EQ(said(R"({"operation":"call","tool":"app_crm__bill"})")["error"],
            "this ability cannot run an action by itself");
  EXPECT_EQ(said(R"({"operation":"delete"})")["success"], false);
  // After trimming, the first full stop is the first character. Cutting there would leave just
  // ".", so the whole text is kept.
  EXPECT_EQ(FirstLine("  .hidden start "), ".hidden start");
}

TEST(ActionResult, OnlyA200IsASuccessAndRefusalsNameTheirFields) {
  struct Case {
    int status;
    std::string body;
    std::string kind, content;
  };
  // A 200 without "result" gives null, but a 200 that is not an object is a failure. The fields
  // are sent as name, email and come back as email, name; with an empty description the leading ";
  // " is gone, and with "Not now." it stays as the joint. The 201 fails even though it carries a
  // result.
  const Case cases[] = {
      {200, R"({"result":{"id":7}})", "", R"({"id":7})"},
      {200, R"({"ok":true})", "", "null"},
      {200, "[1]", "failed", R"({"error":"the app answered in a way that could not be read","success":false})"},
      {400, R"({"error":"invalid_request","error_description":"","fields":{"name":"is required","email":"is taken"}})",
       "bad_arguments", R"({"error":"email is taken; name is required","success":false})"},
      {400, R"({"error_description":"Not now.","fields":{"b":"x"}})", "bad_arguments",
       R"({"error":"Not now.; b x","success":false})"},
      {403, "", "denied", R"({"error":"you do not have permission to do this","success":false})"},
      {404, "", "failed", R"({"error":"the app no longer has that action","success":false})"},
      {201, R"({"result":1})", "failed", R"({"error":"the app could not do it","success":false})"},
  };
  for (const auto& c : cases) {
    auto r = ActionResult(c.status, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Err, c.kind) << c.status << " " << c.body;
    EXPECT_EQ(r->Content, c.content) << c.status << " " << c.body;
  }
}

TEST(ActionTools, NameEachActionAfterItsAppAndLeaveOutNamesTooLong) {
  // Handle and action have 32 characters each, so the tool name comes to 4 + 32 + 2 + 32 = 70,
  // which is over the limit.
  const std::string handle32(32, 'h');
  const std::string action32 = "a" + std::string(31, 'b');
  const std::vector<workshop::ActionInfo> actions = {
      {"add_client", "Add a client", "Adds one.", R"({"type":"object","properties":{"name":{"type":"string"}}})", true,
       " Clients"},
      {"find", "Find", "Finds.", "not json", false, ""},
      {"list", "List", "Lists.", "", false, "Clients"}};
  auto held = ActionTools("crm", "CRM", actions);
  ASSERT_EQ(held.size(), 3u);
  EXPECT_EQ(held[0].Schema.Name, "app_crm__add_client");
  EXPECT_EQ(held[0].Schema.FriendlyName, "CRM: Add a client");
  EXPECT_EQ(held[0].Schema.Risk, "internal_write");
  // An action that changes things is marked as a write but does not ask for approval by itself.
  EXPECT_FALSE(held[0].Schema.RequiresApproval);
  // The group keeps its leading space here; the apps tool is the one that trims it.
  EXPECT_EQ(held[0].Group, " Clients");
  // "not json" and, below, the empty input both end as the same schema without properties.
  EXPECT_EQ(held[1].Schema.InputSchema, R"({"type":"object","properties":{}})");
  EXPECT_EQ(held[1].Schema.Risk, "read_only");
  EXPECT_EQ(held[2].Schema.InputSchema, R"({"type":"object","properties":{}})");
  EXPECT_TRUE(ActionTools(handle32, "Long", {{action32, "T", "D.", "", false, "G"}}).empty());
  EXPECT_EQ(ActionName("clients", "app_clients__add"), "add");
  // The prefix belongs to another app, so nothing is cut off, not even the common "app_".
  EXPECT_EQ(ActionName("clients", "app_other__add"), "app_other__add");
}

TEST(Data, NamesTheAppsItReachesAndSendsEachCallToItsAppUnchanged) {
  // Every Query handler writes here by reference, so it has to outlive the tools made below.
  std::vector<std::pair<std::string, std::string>> got;  // the app, the arguments it was handed
  auto reach = [&](std::string handle, std::string name, std::string engine, bool read_only, bool calls) {
    return Reachable{.Handle = handle,
                     .Name = std::move(name),
                     .Engine = std::move(engine),
                     .ReadOnly = read_only,
                     .Calls = calls,
                     .Query = [&got, handle](const base::Context&, const tool::Call& call) -> Answered {
                       // The handle is captured by copy, so each handler still knows its app after
                       // `reach` has returned.
                       got.emplace_back(handle, call.Args);
                       return Answer(Json{{"rows_affected", 1}});
                     }};
  };
  auto apps = [&] {
    // Given as shop before crm, while the schema and the refusal name crm first: the tool sorts
    // the apps by handle.
    return std::vector<Reachable>{reach("shop", "Shop", "SQLite", true, true),
                                  reach("crm", "CRM", "MariaDB", false, false)};
  };

  const tool::Tool plain = Data(apps(), "");
  EXPECT_EQ(plain.Schema.Name, "app_data");
  EXPECT_EQ(plain.Schema.Risk, "internal_write");
  EXPECT_FALSE(plain.Schema.RequiresApproval);
  const Json input = Json::parse(plain.Schema.InputSchema);
  // With no app being built there is nothing to fall back on, so "app" is required; with crm as
  // the building app below it is not.
  EXPECT_EQ(input["required"], (Json{"app", "sql"}));
  EXPECT_EQ(input["properties"]["app"]["enum"], (Json{"crm", "shop"}));
  EXPECT_EQ(input["properties"]["app"]["description"],
            "Which app's data: crm: CRM (MariaDB); shop: Shop (SQLite, read only, its stored procedures and "
            "functions may be called).");
  const Json building = Json::parse(Data(apps(), "crm").Schema.InputSchema);
  EXPECT_EQ(building["required"], Json{"sql"});
  EXPECT_THAT(building["properties"]["app"]["description"].get<std::string>(),
              ::testing::EndsWith("). Leave it out for the app this conversation builds."));

  // One sentence serves a missing, an unknown and an unreadable app, and it lists the handles to
  // choose from.
  const std::string refusal =
      "name the app in app: one of crm, shop How to do it: tool_guide with topic_id app_data/overview.";
  struct Case {
    std::string building, args, reached;  // reached empty: refused
  };
  // An app is matched by its handle in exact case after trimming, so "CRM" and "Shop" are refused
  // although apps have those names. When an app is being built, a call with no app, or with a
  // number in its place, goes to that app. A wrong name such as "notes" does not: it is refused,
  // so a query never lands on an app other than the one named.
  const Case cases[] = {
      {"", R"({"sql":"SELECT 1"})", ""},
      {"", R"({"app":"CRM","sql":"SELECT 1"})", ""},
      {"", R"({"app":"Shop","sql":"SELECT 1"})", ""},
      {"", R"({"app":" shop ","sql":"SELECT 1"})", "shop"},
      {"", "not json", ""},
      {"crm", R"({"sql":"SELECT 1"})", "crm"},
      {"crm", R"({"app":7,"sql":"SELECT 1"})", "crm"},
      {"crm", R"({"app":"shop","sql":"SELECT 1"})", "shop"},
      {"crm", R"({"app":"notes","sql":"SELECT 1"})", ""},
  };
  for (const auto& c : cases) {
    got.clear();
    const tool::Tool t = Data(apps(), c.building);
    auto r = t.Handle(base::Context::Background(), tool::Call{.Args = c.args});
    ASSERT_TRUE(r);
    if (c.reached.empty()) {
      EXPECT_EQ(r->Err, "bad_arguments") << c.building << " " << c.args;
      EXPECT_EQ(Json::parse(r->Content)["error"], refusal) << c.args;
      EXPECT_TRUE(got.empty()) << c.args;
    } else {
      // The arguments arrive exactly as the agent sent them, with "app" and its spaces still
      // inside, and a single entry shows that one app was reached once.
      EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{c.reached, c.args}})) << c.args;
    }
  }
}

}  // namespace
}  // namespace kuv::tools::apptools
