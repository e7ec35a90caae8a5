// Custom tools on the test MariaDB: a probe template shows what the
// service does with settings (sealing, opening, carrying secrets and the
// grant over an edit, the edit view, the binding), and the real query
// template runs against the MariaDB and PostgreSQL of scripts/services and
// against SQLite files the tests write.
#include "app/customtools.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "app/app_test_util.h"
#include "app/inputs.h"
#include "app/toolsignin.h"
#include "base/base64.h"
#include "base/jsonenc.h"
#include "store/errors/errors.h"
#include "store/sqldb/dsn.h"
#include "testing/mysql.h"
#include "testing/result.h"
#include "testing/service.h"
#include "tool/forms.h"
#include "tool/registry.h"

namespace kuv::app {
namespace {

using base::Json;

// A template whose config is its settings nested, with the variant as
// "driver"; its calls answer the opened config and the scope.
class ProbeTemplate final : public tool::Template, public tool::GrantedTemplate {
 public:
  // Counts the calls of Test, which is const in the template interface, hence mutable. The count
  // goes up before any check in Test, so a refused connection counts as well, and tests can tell
  // "never tried" from "tried and refused".
  mutable std::atomic<int> tests{0};

  // Fails when "unbindable" stands anywhere in the config text, so a test can trigger it through
  // any setting, such as the host. The views are copied into strings because the handler is called
  // after this method has returned and must own what it answers with.
  base::Result<tool::Handler> Bind(std::string_view config, std::string_view scope) const override {
    if (config.find("unbindable") != std::string_view::npos) return base::Fail("cannot bind this");
    return Answering(std::string(config), std::string(scope), nullptr);
  }
  // Used in place of Bind when Connectable says yes. The grant is handed on without being asked
  // for a token here, so a tool nobody has signed in to still binds, and the lack shows only when
  // it is called.
  base::Result<tool::Handler> BindGranted(std::string_view config, std::string_view scope,
                                          std::shared_ptr<tool::Grant> grant) const override {
    return Answering(std::string(config), std::string(scope), std::move(grant));
  }
  // A plain text search, not a parse: it relies on Config writing the JSON without spaces after
  // the colon, as dump() without an indent does. An indented config would read "driver": "signed"
  // and no longer match, and the tool would be bound without a grant.
  bool Connectable(std::string_view config) const override {
    return config.find(R"("driver":"signed")") != std::string_view::npos;
  }
  // Its service names both sign-in addresses, unless the host is
  // "nowhere": then none are known and none can be discovered.
  base::Result<tool::SignIn> SignIn(std::string_view config) const override {
    // Knowing no address is a success with an empty SignIn, not an error. It is for the caller to
    // turn that into an answer, which the "lost" tool further down checks.
    if (config.find("nowhere") != std::string_view::npos) return tool::SignIn{};
    return tool::SignIn{.AuthorizeURL = "https://auth.example/authorize",
                        .TokenURL = "https://auth.example/token",
                        .ClientID = "probe-client"};
  }
  // Puts only plain values into out.Config; sealing is the service's step after this one. The name
  // is "probe_" and the alias, so "kept" becomes "probe_kept", and an update has to hand the
  // stored alias back in for the name to stay.
  base::Result<tool::Instance> Build(const tool::Input& in) const override {
    auto config = Config(in.Variant, in.Settings);
    if (!config) return base::Fail(config.error());
    tool::Instance out;
    out.Schema.Name = "probe_" + in.Alias;
    out.Schema.FriendlyName = in.DisplayName;
    out.Schema.Description = in.Description;
    out.Schema.InputSchema = tool::InputSchema(Params(), in.ParamDescriptions);
    out.Schema.Risk = std::string(tool::kReadOnly);
    out.Config = *config;
    out.Guide = in.Guide;
    return out;
  }
  // Turns dotted settings into nested objects: host "h" and auth.password "p" under the variant
  // "plain" give {"auth":{"password":"p"},"driver":"plain","host":"h"}. The driver is set after
  // the nesting, so a setting of that name cannot override the variant.
  base::Result<std::string> Config(std::string_view variant, const Json& settings) const override {
    Json nested = tool::Nest(settings);
    nested["driver"] = std::string(variant);
    return nested.dump();
  }
  std::string Connects(std::string_view) const override { return "the probe"; }
  std::string DefaultDescription() const override { return "Probes."; }
  std::string DefaultGuide() const override { return "Probe with care."; }
  std::string Description() const override { return "A probe for tests."; }
  // The topic ids and the edge's target are bare here. The binding has to put the tool's name in
  // front of all of them, because two tools of one template would otherwise carry the same topic
  // ids.
  tool::Documentation Documentation(std::string_view) const override {
    return {"Probe note.",
            {{"setup", "Setting up", "First this.", {{"usage", "companion", "after setting up"}}},
             {"usage", "Using", "Then this.", {}}}};
  }
  // Leaves out "token" although SecretPaths names it, so there is a secret that no form field
  // brings back on an edit. "mode" has a default, which lets the edit view be tested on a setting
  // that was never stored.
  base::Result<std::vector<tool::Section>> Fields(std::string_view) const override {
    return std::vector<tool::Section>{
        {"Connection",
         "",
         {{.Key = "host", .Label = "Host", .Type = "text"},
          {.Key = "auth.password", .Label = "Password", .Type = "password", .Secret = true},
          {.Key = "mode",
           .Label = "Mode",
           .Type = "select",
           .Options = {{"fast", "Fast"}, {"slow", "Slow"}},
           .Default = "fast"}}}};
  }
  std::string Name() const override { return "probe"; }
  std::vector<tool::Param> Params() const override { return {{"q", "string", true, "The question."}}; }
  // One path goes through an object and one lies at the top level, so both depths of sealing and
  // of carrying over are exercised with the same template.
  std::vector<std::string> SecretPaths(std::string_view) const override { return {"auth.password", "token"}; }
  // Looks for "refuse" in the whole config, so the password can trigger it as well as the host.
  // The refusal comes before the workspace check, and a success therefore proves two things:
  // nothing refused, and the caller had put the workspace into the context.
  base::Result<void> Test(const base::Context& ctx, std::string_view config) const override {
    ++tests;
    if (config.find("refuse") != std::string_view::npos) return base::Fail("refused");
    if (tool::WorkspaceOf(ctx) == 0) return base::Fail("no workspace in the context");
    return {};
  }
  std::string Title() const override { return "Probe"; }
  std::vector<tool::Variant> Variants() const override { return {{"plain", "Plain"}, {"signed", "Signed in"}}; }

 private:
  // Captures copies of the config and scope and a share of the grant, so the handler depends on
  // nothing of the binding call. A failing Token does not fail the call: its message goes into
  // "token", where a test can read it. Without a grant the key is absent.
  static tool::Handler Answering(std::string config, std::string scope, std::shared_ptr<tool::Grant> grant) {
    return [config, scope, grant](const base::Context& ctx, const tool::Call&) -> base::Result<tool::Result> {
      Json out{{"config", Json::parse(config)}, {"scope", scope}};
      if (grant) {
        auto token = grant->Token(ctx);
        out["token"] = token ? *token : token.error().Message();
      }
      return tool::Result{.Content = out.dump()};
    };
  }
};

// Runs a service of its own on the app's store and key ring, but with a registry that holds the
// probe alone. A template key other than "probe" is therefore unknown here, the query template
// included.
class CustomToolsTest : public testutil::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // A skip or a fatal failure inside the base SetUp returns from that function only, so this one
    // has to ask before it touches the store or the app.
    if (SetUpEnded()) return;
    ASSERT_NO_FATAL_FAILURE(Build());
    registry = std::make_shared<tool::TemplateRegistry>();
    probe = std::make_shared<ProbeTemplate>();
    registry->Add(probe);
    // The limit of 0 stands for the default size. The sign-ins get the same registry and key ring
    // as the service, so both find the same templates and can open each other's sealed values; the
    // address passed to them comes back, percent-encoded, in the redirect_uri of an offered
    // sign-in.
    custom = std::make_unique<CustomTools>(
        st->Tools(), registry, a->Keyring, a->Databases, 0,
        std::make_shared<ToolSignIns>(st->Tools(), st->Users(), registry, a->Keyring, logs.Log(), "http://127.0.0.1:9"),
        logs.Log());
    ws = MakeWorkspace("tools");
    other = MakeWorkspace("elsewhere");
  }

  // Leaves the alias empty, so the name is derived from the display name and every tool made this
  // way would be "probe_weather_probe". A test that keeps two tools at once has to set an alias,
  // or the store refuses the second.
  tool::Input ProbeInput(Json settings, std::string variant = "plain") {
    tool::Input in;
    in.Variant = std::move(variant);
    in.DisplayName = "Weather Probe";
    in.Description = "Asks the probe.";
    in.Settings = std::move(settings);
    return in;
  }

  // Reads the row as it lies in the store, with its secrets still sealed, so a check sees what was
  // really written and not what Create or Update returned. A workspace of 0 means the test's own.
  Json Stored(int64_t id, int64_t workspace = 0) {
    auto row = st->Tools().GetByID(ctx, workspace == 0 ? ws.ID : workspace, id);
    EXPECT_TRUE(row.has_value());
    return row ? Json::parse(row->Config) : Json();
  }

  // What a bound probe answers: its opened config and scope.
  Json Called(const tool::Tool& t) {
    auto r = t.Handle(ctx, tool::Call{.Name = t.Schema.Name, .Args = "{}"});
    EXPECT_TRUE(r.has_value());
    return r ? Json::parse(r->Content) : Json();
  }

  // A built-in tool of the workspace, as the server writes them at start.
  int64_t BuiltIn(int64_t workspace) {
    // Writes the tool through Sync and then looks its id up by name in the listing. When the
    // lookup finds nothing, the failure is recorded and 0 is returned, so the test goes on to fail
    // rather than crash.
    model::Tool t;
    t.Name = "current_time";
    t.Kind = "builtin";
    t.FriendlyName = "Current time";
    t.Risk = "read_only";
    EXPECT_TRUE(st->Tools().Sync(ctx, workspace, {t}).has_value());
    auto rows = st->Tools().List(ctx, workspace);
    EXPECT_TRUE(rows.has_value());
    for (const auto& r : rows ? *rows : std::vector<model::Tool>{}) {
      if (r.Name == t.Name) return r.ID;
    }
    ADD_FAILURE() << "no built-in tool";
    return 0;
  }

  // Builds a sealed text in the stored form, so a test can write a row as a finished sign-in would
  // leave it, or put a sealed value where the service itself would not seal one.
  std::string Seal(std::string_view secret) { return "enc:" + base::Base64Encode(a->Keyring.Seal(secret).value()); }

  std::shared_ptr<tool::TemplateRegistry> registry;
  // Shared with the registry, so the counter read here is that of the very object the service
  // calls.
  std::shared_ptr<ProbeTemplate> probe;
  std::unique_ptr<CustomTools> custom;
  model::Workspace ws, other;
  model::Actor ada{0, "Ada"};
};

TEST_F(CustomToolsTest, CreatingRefusesWhatCannotBeMadeAndStoresNothing) {
  struct Case {
    std::string name;
    std::string tmpl;
    std::string display;
    Json settings;
    std::string says;
  };
  // Each case is right in all but one thing, so the message names the step that refused it. "42 /
  // 7" leaves no letter to derive a name from, and the failing connection test shows the
  // template's own "refused" behind the service's sentence.
  const Case cases[] = {
      {"a name without letters", "probe", "42 / 7", Json{{"host", "h"}},
       "give this tool a name with letters in it, so the agent has something to call it by"},
      {"an unknown template", "nope", "Weather", Json::object(), R"(unknown tool template "nope")"},
      {"a failing connection test", "probe", "Weather", Json{{"host", "refuse"}},
       "this server could not be connected to, so the tool was not created: refused"},
      {"a plain setting that reads as sealed", "probe", "Weather", Json{{"host", "enc:abc"}},
       "host: a setting may not begin with enc:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = ProbeInput(c.settings);
    in.DisplayName = c.display;
    auto made = custom->Create(ctx, ws.ID, c.tmpl, {}, in, ada);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().Message(), c.says);
  }
  // The message joins the field and the sentence as "host: a setting ...", while the payload keeps
  // them apart. The console needs the bare key to mark the field, so both forms are checked.
  auto problem = custom->Create(ctx, ws.ID, "probe", {}, ProbeInput(Json{{"host", "enc:abc"}}), ada);
  ASSERT_FALSE(problem);
  auto field = base::As<SettingProblem>(problem.error());
  ASSERT_TRUE(field.has_value());
  EXPECT_EQ(field->Key, "host");
  EXPECT_EQ(field->Sentence, "a setting may not begin with enc:");
  auto rows = st->Tools().List(ctx, ws.ID);
  ASSERT_TRUE(rows);
  // Looks at custom tools only, so built-in rows in the workspace would not disturb the check. It
  // covers the failed connection test too: a tool is stored only after its test has passed.
  EXPECT_TRUE(std::none_of(rows->begin(), rows->end(), [](const model::Tool& t) { return t.Kind == "custom"; }));

  // Sealed values where the person types secrets, and the grant, are the
  // server's to seal: they pass.
  auto sealed_secret =
      custom->Create(ctx, ws.ID, "probe", {},
                     ProbeInput(Json{{"host", "h"}, {"auth.password", "enc:typed"}, {"grant.x", "enc:y"}}), ada);
  EXPECT_TRUE(sealed_secret.has_value()) << sealed_secret.error().Message();
}

TEST_F(CustomToolsTest, CreatingWithoutTheTestFlagNeverTestsAndDerivesTheName) {
  // The host would refuse a test, so this can succeed only if none is made. The empty alias makes
  // "Weather Probe" into "weather_probe", and the template puts its prefix in front.
  auto made = custom->Create(ctx, ws.ID, "probe", {}, ProbeInput(Json{{"host", "refuse"}}), ada, false);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(probe->tests.load(), 0);
  EXPECT_EQ(made->Name, "probe_weather_probe");
  EXPECT_EQ(made->Kind, "custom");
  EXPECT_EQ(made->Status, "active");
  // The same display name gives the same tool name again, which the store refuses. The count of
  // exactly 1 comes from this call alone and shows the order of steps: the connection is tried
  // first, the duplicate is found later.
  auto tested = custom->Create(ctx, ws.ID, "probe", {}, ProbeInput(Json{{"host", "h"}}), ada);
  ASSERT_FALSE(tested) << "the same name twice";
  EXPECT_EQ(probe->tests.load(), 1) << "the test ran with the workspace in the context, then the store refused";
}

TEST_F(CustomToolsTest, SecretsAreSealedAtTheirPathsOnly) {
  struct Case {
    std::string name;
    Json settings;
    std::function<void(const Json& stored)> check;
  };
  // The first case is the one that must be sealed; the other four are the ways in which a secret
  // path finds nothing to seal. Those must be stored exactly as given, without an object being
  // made up for a missing parent and without a number being turned into text.
  const Case cases[] = {
      {"a text at a secret path", Json{{"auth.password", "hunter22"}},
       [](const Json& c) {
         const std::string v = c["auth"]["password"];
         EXPECT_TRUE(v.starts_with("enc:")) << v;
         // Searches the whole config and not just the password, so a plain copy of the secret left
         // under any other key would fail the test too.
         EXPECT_EQ(c.dump().find("hunter22"), std::string::npos);
       }},
      {"a secret path through a text", Json{{"auth", "plain"}}, [](const Json& c) { EXPECT_EQ(c["auth"], "plain"); }},
      {"a number at a secret path", Json{{"token", 12345}}, [](const Json& c) { EXPECT_EQ(c["token"], 12345); }},
      {"an empty secret", Json{{"token", ""}}, [](const Json& c) { EXPECT_EQ(c["token"], ""); }},
      {"a secret path whose parent is missing", Json{{"host", "h"}},
       [](const Json& c) { EXPECT_FALSE(c.contains("auth")); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = ProbeInput(c.settings);
    // All cases share one display name, so each needs an alias of its own: p1, p2 and so on.
    in.Alias = "p" + std::to_string(++n);
    auto made = custom->Create(ctx, ws.ID, "probe", {}, in, ada);
    ASSERT_TRUE(made) << made.error().Message();
    c.check(Stored(made->ID));
  }
}

TEST_F(CustomToolsTest, AnEditKeepsNameVariantBlankSecretsAndTheGrant) {
  auto in = ProbeInput(Json{{"host", "one"}, {"auth.password", "first secret"}, {"token", "tok-1"}});
  in.Alias = "kept";
  auto made = custom->Create(ctx, ws.ID, "probe", {}, in, ada);
  ASSERT_TRUE(made) << made.error().Message();
  // A sign-in happened: the grant holds a sealed token.
  Json config = Stored(made->ID);
  // Only the token is sealed; the name beside it is plain text, as a grant mixes both. It is
  // written straight into the row because this test needs a grant without going through a sign-in.
  config["grant"] = Json{{"access_token", Seal("granted")}, {"connected_by_name", "Ada"}};
  ASSERT_OK(st->Tools().SetConfig(ctx, ws.ID, made->ID, config.dump()));

  // Another alias and variant are asked for; the secrets are left blank or
  // out; the edited settings bring a grant of their own.
  tool::Input edit = ProbeInput(Json{{"host", "one"}, {"auth.password", "  "}, {"grant.access_token", "forged"}});
  // Neither request may take effect. The name is what agents' grants refer to, and the variant
  // decides which secret paths apply, so the result must still be "probe_kept" with the driver
  // "plain". The host stays "one", since another host would make the edit forget the secrets.
  edit.Alias = "renamed";
  edit.Variant = "signed";
  auto saved = custom->Update(ctx, ws.ID, made->ID, {}, edit, ada);
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(saved->Name, "probe_kept");
  Json after = Stored(made->ID);
  EXPECT_EQ(after["driver"], "plain");
  EXPECT_EQ(after["host"], "one");
  // Compares with the grant as it was stored, sealed text included, so the forged token of the
  // edit must be gone and the real one must have come through the edit unchanged.
  EXPECT_EQ(after["grant"], config["grant"]);
  // Opening removes one layer only. A secret that the edit had sealed a second time would still
  // begin with "enc:" after this and fail the comparisons below.
  auto opened = OpenConfigSecrets(a->Keyring, after.dump());
  ASSERT_TRUE(opened);
  const Json plain = Json::parse(*opened);
  EXPECT_EQ(plain["auth"]["password"], "first secret");
  EXPECT_EQ(plain["token"], "tok-1");
  EXPECT_EQ(plain["grant"]["access_token"], "granted");

  // A new secret replaces the stored one.
  auto replaced = custom->Update(ctx, ws.ID, made->ID, {},
                                 ProbeInput(Json{{"host", "one"}, {"auth.password", "second secret"}}), ada);
  ASSERT_TRUE(replaced) << replaced.error().Message();
  EXPECT_EQ(Json::parse(*OpenConfigSecrets(a->Keyring, Stored(made->ID).dump()))["auth"]["password"], "second secret");

  // A built-in tool is not edited here, and a plain "enc:" is refused.
  auto refused = custom->Update(ctx, ws.ID, BuiltIn(ws.ID), {}, ProbeInput(Json::object()), ada);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "only a custom tool can be edited this way");
  auto sealed_look = custom->Update(ctx, ws.ID, made->ID, {}, ProbeInput(Json{{"host", "enc:abc"}}), ada);
  ASSERT_FALSE(sealed_look);
  EXPECT_EQ(sealed_look.error().Message(), "host: a setting may not begin with enc:");
  // A tool of another workspace is answered as not found, the same as an id that does not exist,
  // so the answer does not tell that the tool is there.
  auto missing = custom->Update(ctx, other.ID, made->ID, {}, ProbeInput(Json::object()), ada);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), store::ErrNotFound));
}

// Settings that point elsewhere keep only the secrets entered with them:
// the others, and the sign-in, were given for the old ones.
TEST_F(CustomToolsTest, AnEditToOtherSettingsForgetsTheSecretsNotEnteredAgain) {
  struct Case {
    std::string name;
    Json edit;
    std::string password, token;  // what is stored after the edit
    bool forgot;
  };
  // The stored tool is the same each time: host "one", a password, a token and a grant. With the
  // host "two" and a blank password all three are dropped; with a new password that one is stored,
  // yet the token, which was not entered again, and the grant still go.
  for (const Case& c : std::vector<Case>{
           {"the same settings", Json{{"host", "one"}, {"auth.password", ""}}, "first secret", "tok-1", false},
           {"another host", Json{{"host", "two"}, {"auth.password", ""}}, "", "", true},
           {"another host and a password", Json{{"host", "two"}, {"auth.password", "new secret"}}, "new secret", "",
            true},
       }) {
    SCOPED_TRACE(c.name);
    auto in = ProbeInput(Json{{"host", "one"}, {"auth.password", "first secret"}, {"token", "tok-1"}});
    in.Alias = "moving";
    auto made = custom->Create(ctx, ws.ID, "probe", {}, in, ada);
    ASSERT_TRUE(made) << made.error().Message();
    Json config = Stored(made->ID);
    config["grant"] = Json{{"access_token", Seal("granted")}};
    ASSERT_OK(st->Tools().SetConfig(ctx, ws.ID, made->ID, config.dump()));

    // Starts as the opposite of what is expected, so an Update that leaves the flag untouched
    // fails the check instead of passing by luck.
    bool forgot = !c.forgot;
    auto saved = custom->Update(ctx, ws.ID, made->ID, {}, ProbeInput(c.edit), ada, &forgot);
    ASSERT_TRUE(saved) << saved.error().Message();
    EXPECT_EQ(forgot, c.forgot);
    const Json plain = Json::parse(*OpenConfigSecrets(a->Keyring, Stored(made->ID).dump()));
    // Reading "auth" from a const value needs the key to be there. It is, because every edit in
    // the table sends auth.password, even when blank. The token may be missing altogether, so it
    // is read with a default.
    EXPECT_EQ(plain["auth"].value("password", ""), c.password) << plain.dump();
    EXPECT_EQ(plain.value("token", ""), c.token) << plain.dump();
    EXPECT_EQ(plain.contains("grant"), !c.forgot) << plain.dump();
    // Frees the name "probe_moving" for the next case, whose Create would otherwise be refused as
    // a duplicate.
    ASSERT_OK(custom->Delete(ctx, ws.ID, made->ID));
  }
}

TEST_F(CustomToolsTest, TheEditViewShowsSettingsWithEverySecretBlank) {
  auto in = ProbeInput(Json{{"host", "db.example"}, {"auth.password", "hunter22"}, {"extra", "not a field"}});
  // A description of spaces alone counts as none, so the view has to fall back on the template's
  // own text for the parameter.
  in.ParamDescriptions = {{"q", "  "}};
  auto made = custom->Create(ctx, ws.ID, "probe", {}, in, ada);
  ASSERT_TRUE(made) << made.error().Message();
  auto view = custom->ForEdit(*made);
  ASSERT_TRUE(view) << view.error().Message();
  EXPECT_EQ(view->Variant, "plain");
  EXPECT_EQ(view->VariantLabel, "Plain");
  EXPECT_EQ(view->About, "A probe for tests.");
  // An exact comparison, so it also proves what is absent: "extra" is no field and stays out, as
  // does the driver. "mode" was never stored and shows its default, and the password is present
  // but blank.
  EXPECT_EQ(view->Settings, (Json{{"host", "db.example"}, {"auth.password", ""}, {"mode", "fast"}}));
  EXPECT_EQ(view->ParamDescriptions.at("q"), "The question.");
  EXPECT_EQ(view->Settings.dump().find("hunter22"), std::string::npos);

  // A value that does not open is shown as it is stored, with a warning.
  model::Tool broken = *made;
  // "!!!" is not Base64, so the value cannot be opened. The view must still come back, because the
  // form is where an administrator can enter the setting again; failing here would leave the tool
  // uneditable.
  broken.Config = Json{{"driver", "plain"}, {"host", "enc:!!!"}}.dump();
  auto shown = custom->ForEdit(broken);
  ASSERT_TRUE(shown) << shown.error().Message();
  EXPECT_EQ(shown->Settings["host"], "enc:!!!");
  EXPECT_TRUE(logs.Has("a stored value could not be opened for the form"));
}

TEST_F(CustomToolsTest, BindingOpensSealedTextsAnywhereAndAssemblesTheTool) {
  auto made = custom->Create(ctx, ws.ID, "probe", {}, ProbeInput(Json{{"host", "h"}, {"auth.password", "pw-1"}}), ada);
  ASSERT_TRUE(made) << made.error().Message();
  // Sealed texts outside the secret paths, and inside a list.
  Json config = Stored(made->ID);
  // Sealing goes by the template's secret paths, but opening goes by the "enc:" prefix wherever it
  // stands. These two places are in no secret path, so they show that opening does not depend on
  // the list. The row is changed in memory only, since Bind works on the row it is given.
  config["note"] = Seal("opened note");
  config["list"] = Json::array({Seal("in a list"), "plain"});
  made->Config = config.dump();
  made->Guide = "Use the probe.";
  // The second skill has the same name and title, which must give the bare line "- same" and not
  // "- same (same)".
  const std::vector<SkillOnHand> skills = {{1, "probe-runbook", "Probe runbook"}, {2, "same", "same"}};
  auto bound = custom->Bind(*made, "session:7", skills);
  ASSERT_TRUE(bound.has_value());
  const Json answer = Called(*bound);
  EXPECT_EQ(answer["scope"], "session:7");
  EXPECT_EQ(answer["config"]["auth"]["password"], "pw-1");
  EXPECT_EQ(answer["config"]["note"], "opened note");
  EXPECT_EQ(answer["config"]["list"], Json::array({"in a list", "plain"}));

  const tool::Schema& s = bound->Schema;
  EXPECT_EQ(s.Name, made->Name);
  EXPECT_EQ(s.Kind, "custom");
  // The text the agent reads is the stored description with the note of the template's
  // documentation after a blank line; neither the row nor the template holds it in this form.
  EXPECT_EQ(s.Description, "Asks the probe.\n\nProbe note.");
  // The schema carries the guide as a JSON value, here a quoted string, so it has to be parsed
  // before its text can be compared.
  const std::string guide = Json::parse(s.Guide).get<std::string>();
  EXPECT_TRUE(guide.starts_with("Use the probe.\n\nWRITTEN PROCEDURES FOR THIS ABILITY.")) << guide;
  EXPECT_NE(guide.find(R"(load_skill(skill: "probe-runbook").)"), std::string::npos) << guide;
  EXPECT_TRUE(guide.ends_with("\n\n- probe-runbook (Probe runbook)\n- same")) << guide;
  ASSERT_EQ(s.Topics.size(), 2u);
  // Both the topic's id and the target of its edge take the tool's name. If only one of them did,
  // the link from "setup" to "usage" would lead nowhere.
  EXPECT_EQ(s.Topics[0].ID, made->Name + "/setup");
  ASSERT_EQ(s.Topics[0].Edges.size(), 1u);
  EXPECT_EQ(s.Topics[0].Edges[0].To, made->Name + "/usage");
  EXPECT_EQ(s.Topics[1].ID, made->Name + "/usage");
  EXPECT_NE(s.InputSchema.find("The question."), std::string::npos);

  // Without skills or a guide of its own: the template's guide alone.
  made->Guide = "";
  auto plain = custom->Bind(*made, "session:7", {});
  ASSERT_TRUE(plain);
  // An empty guide on the row means the template's default, and without skills the section on
  // written procedures is left out entirely, heading included.
  EXPECT_EQ(Json::parse(plain->Schema.Guide), "Probe with care.");
}

TEST_F(CustomToolsTest, AToolThatCannotBeBoundStaysOutWithOneWarning) {
  auto made = custom->Create(ctx, ws.ID, "probe", {}, ProbeInput(Json{{"host", "h"}}), ada);
  ASSERT_TRUE(made) << made.error().Message();
  // Sealed under a key id the ring does not hold.
  auto other_ring = crypto::ParseKeyring("9:" + std::string(64, 'b'), "9");
  ASSERT_TRUE(other_ring);
  // Three copies of one good row, each spoilt in a single way: a secret this key ring cannot open,
  // a template that is not registered, and a config the probe refuses to bind. Each therefore
  // stops at a different step of Bind.
  model::Tool foreign = *made;
  Json config = Json::parse(made->Config);
  config["token"] = "enc:" + base::Base64Encode(other_ring->Seal("x").value());
  foreign.Config = config.dump();
  model::Tool unknown = *made;
  unknown.Template = "gone";
  model::Tool unbindable = *made;
  unbindable.Config = Json{{"driver", "plain"}, {"host", "unbindable"}}.dump();
  struct Case {
    const model::Tool* row;
    std::string warning;
  };
  for (const Case& c : {Case{&foreign, "custom tool secrets could not be opened"},
                        Case{&unknown, "custom tool references an unknown template"},
                        Case{&unbindable, "custom tool could not be bound"}}) {
    SCOPED_TRACE(c.warning);
    // The number of log lines is taken before the call, so the check means exactly one new line. A
    // second warning from a deeper layer would fail it as surely as none at all.
    const size_t before = logs.All().size();
    EXPECT_FALSE(custom->Bind(*c.row, "session:1", {}).has_value());
    const auto lines = logs.All();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_NE(lines.back().find(c.warning), std::string::npos) << lines.back();
    EXPECT_NE(lines.back().find(R"("level":"warn")"), std::string::npos) << lines.back();
  }
}

TEST_F(CustomToolsTest, AConnectableToolWithoutASignInSaysSo) {
  auto made = custom->Create(ctx, ws.ID, "probe", {}, ProbeInput(Json{{"host", "h"}}, "signed"), ada);
  ASSERT_TRUE(made) << made.error().Message();
  // The variant "signed" makes the probe connectable, so it is bound with a grant object although
  // the row has no grant. The tool is thus offered in the turn, and the agent gets a sentence it
  // can pass on when it calls the tool.
  auto bound = custom->Bind(*made, "session:1", {});
  ASSERT_TRUE(bound);
  EXPECT_EQ(Called(*bound)["token"],
            "this tool has not been connected to the service yet, so there is no sign-in to use");
}

TEST_F(CustomToolsTest, SettingsActionsAnswerForUnsavedAndSavedSettings) {
  // RunAction takes the workspace from the context, and the probe's Test fails without it. The
  // call of TestEdit further down gets the bare context on purpose, because that method puts the
  // workspace in by itself.
  const base::Context in_ws = tool::ForWorkspace(ctx, ws.ID);
  struct Case {
    std::string name;
    std::string variant;
    Json settings;
    std::string action;
    bool ok;
    // Two kinds of failure are kept apart. A connection that is refused is an ordinary answer with
    // OK false, for the form to show; an action that does not exist or a setting that cannot be
    // used is an error and has no answer at all.
    std::string says;  // the message, or the error's text when `failed`
    bool failed = false;
  };
  const Case cases[] = {
      {"an empty action tests", "plain", Json{{"host", "h"}}, "", true, "Connected successfully."},
      {"a failing test is an answer", "plain", Json{{"host", "refuse"}}, "test", false, "refused"},
      {"another action is unknown", "plain", Json{{"host", "h"}}, "rotate", false,
       R"(this tool has no "rotate" action)", true},
      {"a sign-in is still missing", "signed", Json{{"host", "h"}}, "", true,
       "These settings are complete. Nothing can be tested until somebody signs in: create the tool, then sign in to "
       "the service to connect it."},
      {"a plain setting reads as sealed", "plain", Json{{"host", "enc:abc"}}, "", false,
       "host: a setting may not begin with enc:", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = custom->RunAction(in_ws, "probe", c.variant, c.settings, ToolAction{.Name = c.action});
    if (c.failed) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.says);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->OK, c.ok);
    EXPECT_EQ(r->Message, c.says);
  }

  // A saved tool is tested with its stored secret and variant; nothing is
  // written.
  auto made =
      custom->Create(ctx, ws.ID, "probe", {}, ProbeInput(Json{{"host", "h"}, {"auth.password", "refuse"}}), ada, false);
  // The tool was made without its connection test, because its password is "refuse" and a tested
  // Create would have turned it away.
  ASSERT_TRUE(made) << made.error().Message();
  auto edited = custom->RunActionForEdit(in_ws, ws.ID, 1, made->ID, Json{{"host", "h2"}, {"auth.password", ""}}, {});
  ASSERT_TRUE(edited) << edited.error().Message();
  EXPECT_FALSE(edited->OK) << "the stored secret was used";
  EXPECT_EQ(edited->Message, "refused");
  EXPECT_EQ(Stored(made->ID)["host"], "h");
  auto plain = custom->TestEdit(ctx, ws.ID, made->ID, Json{{"host", "h2"}, {"auth.password", "fine"}});
  EXPECT_TRUE(plain.has_value()) << plain.error().Message();

  // A signed-in tool says who connected it and when.
  auto signed_input = ProbeInput(Json{{"host", "h"}}, "signed");
  signed_input.Alias = "signed";
  auto signed_in = custom->Create(ctx, ws.ID, "probe", {}, signed_input, ada);
  ASSERT_TRUE(signed_in) << signed_in.error().Message();
  Json config = Stored(signed_in->ID);
  // The message needs both plain values beside the token: the name is shown as stored, and the
  // time is reduced to the day, the month's name and the year.
  config["grant"] = Json{
      {"access_token", Seal("tok")}, {"connected_at", "2026-03-05T10:00:00Z"}, {"connected_by_name", "Ada Lovelace"}};
  ASSERT_OK(st->Tools().SetConfig(ctx, ws.ID, signed_in->ID, config.dump()));
  auto connected = custom->RunActionForEdit(in_ws, ws.ID, 1, signed_in->ID, Json{{"host", "h"}}, {});
  ASSERT_TRUE(connected) << connected.error().Message();
  EXPECT_EQ(connected->Message, "Connected by Ada Lovelace on 5 March 2026. These settings are correct.");

  // Without a grant, a successful test offers the sign-in, and the nonce
  // of the browser that is to finish it; or says why none can be begun.
  auto unsigned_input = ProbeInput(Json{{"host", "h"}}, "signed");
  unsigned_input.Alias = "unsigned";
  auto waiting = custom->Create(ctx, ws.ID, "probe", {}, unsigned_input, ada);
  ASSERT_TRUE(waiting) << waiting.error().Message();
  std::string nonce;
  // The last argument is what the caller hands to the browser, so that only the browser which
  // began the sign-in can finish it. It must come back filled whenever a Visit address is offered.
  auto offered = custom->RunActionForEdit(in_ws, ws.ID, 1, waiting->ID, Json{{"host", "h"}}, {}, &nonce);
  ASSERT_TRUE(offered) << offered.error().Message();
  EXPECT_EQ(offered->Message, "These settings are correct. Now sign in to the service to finish connecting.");
  EXPECT_EQ(offered->Visiting, "Connect");
  EXPECT_TRUE(offered->Visit.starts_with("https://auth.example/authorize?")) << offered->Visit;
  EXPECT_NE(offered->Visit.find("client_id=probe-client"), std::string::npos) << offered->Visit;
  EXPECT_NE(offered->Visit.find("redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fconnect%2Ftool%2Fcallback"),
            std::string::npos)
      << offered->Visit;
  EXPECT_FALSE(nonce.empty());
  auto lost_input = ProbeInput(Json{{"host", "nowhere"}}, "signed");
  lost_input.Alias = "lost";
  auto lost = custom->Create(ctx, ws.ID, "probe", {}, lost_input, ada);
  ASSERT_TRUE(lost) << lost.error().Message();
  auto stuck = custom->RunActionForEdit(in_ws, ws.ID, 1, lost->ID, Json{{"host", "nowhere"}}, {});
  ASSERT_TRUE(stuck) << stuck.error().Message();
  // A sign-in that cannot begin does not turn the action into an error: the settings did pass
  // their test. The empty Visit tells the console that there is no page to open, and the message
  // says what to fill in.
  EXPECT_TRUE(stuck->Visit.empty());
  EXPECT_EQ(stuck->Message,
            "These settings are correct, but the sign-in could not be started: this service does not publish where its "
            "sign-in lives, so the sign-in address and the token address have to be filled in on this tool. The "
            "service's own API documentation names them");

  auto refused = custom->RunActionForEdit(in_ws, ws.ID, 1, BuiltIn(ws.ID), Json::object(), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "only a custom tool can be tested this way");
}

// ---- The query template on real databases ------------------------------------

// A SQLite file with one table of fruit, written by SQLite itself.
std::string FruitDatabase(const std::string& dir, const std::string& name, const std::vector<std::string>& extra = {}) {
  const std::string path = dir + "/" + name;
  sqlite3* db = nullptr;
  // The helper returns a value, so it can use only the checks that let the test go on, not the
  // ASSERT forms, which need a void function.
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  std::vector<std::string> sql = {"CREATE TABLE fruit (name TEXT)", "INSERT INTO fruit VALUES ('apple'), ('pear')"};
  sql.insert(sql.end(), extra.begin(), extra.end());
  for (const auto& s : sql) EXPECT_EQ(sqlite3_exec(db, s.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << s;
  // Closing comes before the path is returned, because callers read the file's bytes directly and
  // must find everything SQLite had to write.
  sqlite3_close(db);
  return path;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Uses the service the app has built, with its real templates, and not one of its own. The files
// are therefore the ones that a turn's tools would open.
class KeptDatabasesTest : public testutil::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    if (SetUpEnded()) return;
    ASSERT_NO_FATAL_FAILURE(Build());
    ws = MakeWorkspace("files");
    other = MakeWorkspace("others");
  }

  // Returns an empty record when the file is refused, so the failure is recorded but the test runs
  // on. Callers that depend on the result stop on HasFailure.
  KeptDatabase Keep(const std::string& bytes, int64_t workspace = 0) {
    std::istringstream in(bytes);
    auto kept = a->Custom->KeepDatabase(ctx, workspace == 0 ? ws.ID : workspace, "fruit.db", in);
    EXPECT_TRUE(kept.has_value()) << kept.error().Message();
    return kept ? *kept : KeptDatabase{};
  }

  // Path only works out where the file would lie, so this can ask about files already removed and
  // about companions such as an id with "-wal" after it.
  bool Exists(const std::string& id, int64_t workspace = 0) {
    return std::filesystem::exists(*a->Databases.Path(workspace == 0 ? ws.ID : workspace, id));
  }

  model::Tool SQLiteTool(const std::string& alias, const std::string& file) {
    tool::Input in;
    in.Alias = alias;
    in.Variant = "sqlite";
    in.DisplayName = alias;
    // Create runs its connection test by default, so the named file must already be kept in this
    // workspace before the tool is made.
    in.Settings = Json{{"database", file}, {"access", "read"}};
    auto made = a->Custom->Create(ctx, ws.ID, "query", {}, in, {});
    EXPECT_TRUE(made.has_value()) << made.error().Message();
    return made ? *made : model::Tool{};
  }

  // Binds the row anew for each question, so it always goes through the file as it is now. The
  // arguments are built as JSON rather than joined as text, so quotes in the SQL cannot break
  // them.
  Json Run(const model::Tool& row, const std::string& sql) {
    auto bound = a->Custom->Bind(row, "session:1", {});
    EXPECT_TRUE(bound.has_value());
    if (!bound) return Json();
    auto r = bound->Handle(ctx, tool::Call{.WorkspaceID = ws.ID, .Name = row.Name, .Args = Json{{"sql", sql}}.dump()});
    EXPECT_TRUE(r.has_value());
    return r ? Json::parse(r->Content) : Json();
  }

  model::Workspace ws, other;
};

TEST_F(KeptDatabasesTest, OnlyFilesSQLiteReadsWholeAreKept) {
  const std::string good = FruitDatabase(dir, "good.db");
  // Damaged past its first page: it opens, and its own check fails.
  std::string damaged = ReadWhole(FruitDatabase(dir, "big.db",
                                                {"CREATE TABLE pad (x TEXT)",
                                                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                                                 "FROM n WHERE i < 300) INSERT INTO pad SELECT "
                                                 "printf('%.100c', 'x') FROM n"}));
  // Makes sure there is a third page to damage: SQLite's usual page is 4096 bytes, and 300 rows of
  // 100 characters take about eight of them.
  ASSERT_GT(damaged.size(), 3u * 4096);
  // Overwrites 32 bytes of the third page, the file's bytes 8200 to 8231. The first page, which
  // holds the file header and the list of tables, stays whole, so opening the file succeeds and
  // only a check that walks all pages finds the damage.
  for (size_t i = 8; i < 40; ++i) damaged[2 * 4096 + i] = '\xff';
  struct Case {
    std::string name;
    std::string bytes;
  };
  for (const auto& c : {Case{"a text file", "name,colour\napple,green\n"}, Case{"a damaged database", damaged}}) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.bytes);
    auto kept = a->Custom->KeepDatabase(ctx, ws.ID, "x.db", in);
    ASSERT_FALSE(kept.has_value());
    EXPECT_TRUE(base::Is(kept.error(), ErrNotADatabase)) << kept.error().Message();
    // The upload is written to its place before SQLite is asked about it, so a refusal has to take
    // the file away again. The listing is what shows that nothing was left behind.
    auto files = a->Databases.List(ws.ID);
    ASSERT_TRUE(files);
    EXPECT_TRUE(files->empty()) << files->front().Name;
  }

  const KeptDatabase kept = Keep(ReadWhole(good));
  EXPECT_TRUE(kept.ID.starts_with("at_")) << kept.ID;
  EXPECT_EQ(kept.Name, "fruit.db");
  EXPECT_TRUE(std::regex_match(kept.Added, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << kept.Added;
  auto fresh = a->Custom->NewDatabase(ctx, ws.ID);
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_EQ(fresh->Name, "database.db");
  EXPECT_TRUE(Exists(fresh->ID));
}

TEST_F(KeptDatabasesTest, AFileOverTheLimitIsNotKept) {
  // A second service on the same files with a limit of 1 MiB. SignIns() gives a reference while
  // the constructor wants shared ownership, hence shared_from_this.
  CustomTools small(st->Tools(), a->Templates, a->Keyring, a->Databases, 1, a->Custom->SignIns().shared_from_this(),
                    logs.Log());
  EXPECT_EQ(a->Custom->DatabaseMaxMB(), 100);
  // 1,048,577 bytes, a single byte over the limit. The bytes are no database either, so the
  // message also shows that the size is what ends the attempt, before SQLite is asked.
  std::istringstream in(std::string((1 << 20) + 1, '\0'));
  auto kept = small.KeepDatabase(ctx, ws.ID, "big.db", in);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().Message(), "the database could not be kept; it may be larger than 1 MB");
  auto files = a->Databases.List(ws.ID);
  ASSERT_TRUE(files);
  EXPECT_TRUE(files->empty());
}

TEST_F(KeptDatabasesTest, ASQLiteToolAnswersInATurnAndItsFileGoesWithTheLastToolNamingIt) {
  const KeptDatabase kept = Keep(ReadWhole(FruitDatabase(dir, "fruit.db")));
  const model::Tool first = SQLiteTool("fruit", kept.ID);
  const model::Tool second = SQLiteTool("orchard", kept.ID);
  // The helpers above only record failures. Going on with an empty id or row would bury the real
  // cause under later errors.
  ASSERT_FALSE(HasFailure());

  // The turn's loadout binds the agent's custom tool.
  const model::User ada = MakeUser("ada@example.com", "pw", {ws.ID});
  // Tools names what the agent may use and Confirm which of these need approval. The second shows
  // up as RequiresApproval on the schema, while the handler is the bound tool itself.
  auto loadout = a->Inputs->Loadout(ctx, ws.ID, ada.ID, "", tool::OwnerOfSession(9),
                                    TurnInputs::Grants{.Tools = {first.Name}, .Confirm = {first.Name}});
  ASSERT_TRUE(loadout) << loadout.error().Message();
  auto schema = loadout->Schema(first.Name);
  ASSERT_TRUE(schema.has_value());
  EXPECT_TRUE(schema->RequiresApproval);
  ASSERT_TRUE(loadout->Handlers.contains(first.Name));
  auto answer = loadout->Handlers[first.Name](
      ctx, tool::Call{
               .WorkspaceID = ws.ID, .Name = first.Name, .Args = R"({"sql":"SELECT name FROM fruit ORDER BY name"})"});
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(Json::parse(answer->Content)["rows"], Json::parse(R"([["apple"],["pear"]])")) << answer->Content;

  // The copy is a whole database in a folder of its own.
  auto copy = a->Custom->CopyDatabase(ctx, ws.ID, kept.ID);
  ASSERT_TRUE(copy) << copy.error().Message();
  const std::string folder = std::filesystem::path(copy->Path).parent_path();
  EXPECT_TRUE(std::filesystem::path(folder).filename().string().starts_with("kuv-database-"));
  // Compares all nine permission bits, so the folder must be open to its owner and closed to group
  // and others, since the copy holds the data of a workspace.
  EXPECT_EQ((std::filesystem::status(folder).permissions() & std::filesystem::perms::all),
            std::filesystem::perms::owner_all);
  sqlite3* db = nullptr;
  // Opened for reading only, so the copy has to be complete by itself: SQLite may not finish or
  // repair anything in it here.
  ASSERT_EQ(sqlite3_open_v2(copy->Path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* count = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM fruit", -1, &count, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(count, 0), 2);
  sqlite3_finalize(count);
  sqlite3_close(db);
  // The database is closed first and then the caller gives the copy up. Nothing else removes the
  // folder, so whoever asks for a copy must call this.
  copy->Remove();
  EXPECT_FALSE(std::filesystem::exists(folder));
  // An unknown id, a path that leads out of the folder, and a real id asked for from another
  // workspace. All three get the same error, so the caller learns nothing about files that are not
  // its own.
  for (const std::string& id : {std::string("at_none"), std::string("../x"), kept.ID}) {
    auto missing = a->Custom->CopyDatabase(ctx, id == kept.ID ? other.ID : ws.ID, id);
    ASSERT_FALSE(missing) << id;
    EXPECT_TRUE(base::Is(missing.error(), filestore::ErrNoSuchFile)) << id;
  }

  // Two tools name the file: deleting one leaves it; deleting the other
  // takes it with its companions.
  std::ofstream(*a->Databases.Path(ws.ID, kept.ID + "-wal")) << "";
  ASSERT_OK(a->Custom->Delete(ctx, ws.ID, first.ID));
  EXPECT_TRUE(Exists(kept.ID));
  // Asks the second tool a question instead of only looking for the file, which shows that
  // deleting the first tool left the data usable as well as present.
  EXPECT_EQ(Run(second, "SELECT count(*) AS n FROM fruit")["rows"], Json::parse("[[2]]"));
  ASSERT_OK(a->Custom->Delete(ctx, ws.ID, second.ID));
  EXPECT_FALSE(Exists(kept.ID));
  EXPECT_FALSE(Exists(kept.ID + "-wal"));

  // A built-in tool is never deleted here.
  model::Tool builtin;
  builtin.Name = "current_time";
  builtin.Kind = "builtin";
  builtin.Risk = "read_only";
  ASSERT_OK(st->Tools().Sync(ctx, ws.ID, {builtin}));
  auto rows = st->Tools().List(ctx, ws.ID);
  ASSERT_TRUE(rows);
  // Both custom tools are gone by now, so the only row left is the built-in one and front() is
  // sure to be it.
  ASSERT_EQ(rows->size(), 1u);
  auto refused = a->Custom->Delete(ctx, ws.ID, rows->front().ID);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), store::ErrNotFound));
  EXPECT_EQ(st->Tools().List(ctx, ws.ID)->size(), 1u);
}

TEST_F(KeptDatabasesTest, AnEditToAnotherFileRemovesTheOldOneAndTheSweepTakesOldUnusedFiles) {
  const KeptDatabase old_file = Keep(ReadWhole(FruitDatabase(dir, "a.db")));
  const KeptDatabase new_file = Keep(ReadWhole(FruitDatabase(dir, "b.db")));
  const model::Tool t = SQLiteTool("fruit", old_file.ID);
  ASSERT_FALSE(HasFailure());
  tool::Input same;
  same.Settings = Json{{"database", old_file.ID}, {"access", "read"}};
  // An edit that names the same file again must not count it as given up. The tool being edited
  // still names it after the save, and that is what the removal looks at.
  ASSERT_TRUE(a->Custom->Update(ctx, ws.ID, t.ID, {}, same, {}));
  EXPECT_TRUE(Exists(old_file.ID));
  tool::Input moved;
  moved.Settings = Json{{"database", new_file.ID}, {"access", "read"}};
  ASSERT_TRUE(a->Custom->Update(ctx, ws.ID, t.ID, {}, moved, {}));
  // The old file is only moments old, far too young for the sweep, so its absence shows that the
  // edit removed it directly.
  EXPECT_FALSE(Exists(old_file.ID));
  EXPECT_TRUE(Exists(new_file.ID));

  // Unused files a day old go at the next keeping in their workspace only.
  const KeptDatabase unused = Keep(ReadWhole(FruitDatabase(dir, "c.db")));
  const KeptDatabase theirs = Keep(ReadWhole(FruitDatabase(dir, "d.db")), other.ID);
  const KeptDatabase recent = Keep(ReadWhole(FruitDatabase(dir, "e.db")));
  // 90,000 seconds, an hour more than a day, so the files are past the limit by a clear margin and
  // not on its edge.
  const time_t day_ago = ::time(nullptr) - 25 * 3600;
  const utimbuf when{.actime = day_ago, .modtime = day_ago};
  // Ages three files of which only the first may go: the second lies in another workspace and the
  // third is named by a tool. The recent file is unused too but keeps its own time, so each reason
  // for staying is tried on its own.
  for (const auto& [id, w] : {std::pair{unused.ID, ws.ID}, {theirs.ID, other.ID}, {new_file.ID, ws.ID}}) {
    ASSERT_EQ(::utime(a->Databases.Path(w, id)->c_str(), &when), 0);
  }
  // Kept for its side effect alone: the sweep runs at the end of a successful keeping and covers
  // the workspace the new file went into.
  Keep(ReadWhole(FruitDatabase(dir, "f.db")));
  EXPECT_FALSE(Exists(unused.ID));
  EXPECT_TRUE(Exists(recent.ID));
  EXPECT_TRUE(Exists(new_file.ID)) << "named by a tool";
  EXPECT_TRUE(Exists(theirs.ID, other.ID));
}

// A database server of scripts/services as a tool's server, the password
// a secret setting.
struct Server {
  std::string variant, host, database, user, password;
  int port = 0;
};

class ServerToolsTest : public testutil::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    if (SetUpEnded()) return;
    ASSERT_NO_FATAL_FAILURE(Build());
    ws = MakeWorkspace("servers");
  }

  // The port comes apart from the server, so that Check can send otherwise identical settings to a
  // wrong one. Both attempts use the same alias; the second can succeed only because the first
  // stored nothing.
  base::Result<model::Tool> Make(const Server& s, int port) {
    tool::Input in;
    in.Alias = s.variant + "_db";
    in.Variant = s.variant;
    in.DisplayName = s.variant;
    in.Settings = Json{{"host", s.host},     {"port", std::to_string(port)}, {"database", s.database},
                       {"username", s.user}, {"password", s.password},       {"access", "read"}};
    return a->Custom->Create(ctx, ws.ID, "query", {}, in, {});
  }

  void Check(const Server& s) {
    // Picks a port that is not the server's: 1, or 2 should the server itself be on 1.
    auto refused = Make(s, s.port == 1 ? 2 : 1);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(
        refused.error().Message().starts_with("this server could not be connected to, so the tool was not created: "))
        << refused.error().Message();
    auto none = st->Tools().List(ctx, ws.ID);
    ASSERT_TRUE(none);
    EXPECT_TRUE(std::none_of(none->begin(), none->end(), [](const model::Tool& t) { return t.Kind == "custom"; }));

    auto made = Make(s, s.port);
    ASSERT_TRUE(made) << made.error().Message();
    const Json stored = Json::parse(made->Config);
    // An empty password is stored as it is, and searching for an empty text would always find it
    // at position 0, so both checks make sense only for a password that is set.
    if (!s.password.empty()) {
      EXPECT_TRUE(stored["password"].get<std::string>().starts_with("enc:")) << stored.dump();
      EXPECT_EQ(made->Config.find(s.password), std::string::npos);
    }
    auto bound = a->Custom->Bind(*made, "session:3", {});
    ASSERT_TRUE(bound);
    auto r = bound->Handle(
        ctx, tool::Call{.WorkspaceID = ws.ID, .Name = made->Name, .Args = R"({"sql":"SELECT 41 + 1 AS answer"})"});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(Json::parse(r->Content)["rows"], Json::parse("[[42]]")) << r->Content;

    // An edit that leaves the password blank keeps it: the tool still works.
    tool::Input edit;
    // Everything but the password must match what was stored. A different host or port would count
    // as pointing elsewhere, and the stored password would be dropped rather than kept. Alias and
    // variant are left out because Update takes them from the row.
    edit.Settings = Json{{"host", s.host},         {"port", std::to_string(s.port)},
                         {"database", s.database}, {"username", s.user},
                         {"password", ""},         {"access", "read"}};
    auto saved = a->Custom->Update(ctx, ws.ID, made->ID, {}, edit, {});
    ASSERT_TRUE(saved) << saved.error().Message();
    // The config is passed as stored, still sealed, and Test opens it itself. A success therefore
    // means that the carried password was sealed properly and that the server accepts it.
    EXPECT_TRUE(a->Custom->Test(tool::ForWorkspace(ctx, ws.ID), "query", saved->Config).has_value());
    auto view = a->Custom->ForEdit(*saved);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->Settings["password"], "");
    EXPECT_EQ(view->Settings["host"], s.host);
  }

  model::Workspace ws;
};

TEST_F(ServerToolsTest, AMariaDBToolIsMadeTestedAndAnswers) {
  KUV_TEST_DATABASE(shop);
  auto dsn = store::sqldb::ParseDsn(shop.Dsn());
  ASSERT_TRUE(dsn);
  // The fields are given in the order of the struct, with the database before the user.
  Check(Server{"mysql", dsn->host, dsn->database, dsn->user, dsn->password, static_cast<int>(dsn->port)});
}

TEST_F(ServerToolsTest, APostgreSQLToolIsMadeTestedAndAnswers) {
  KUV_REQUIRE_SERVICE(pg, "KUV_TEST_PG_DSN");
  // The groups are user, password, host, port and database. The password may be missing, which
  // gives an empty text, and whatever follows a "?" is left out.
  static const std::regex form(R"(postgres://([^@:]+)(?::([^@]*))?@([^:/]+):(\d+)/([^?]*))");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(pg, m, form)) << pg;
  // The groups are put into the order of Server, which differs from their order in the address.
  Check(Server{"postgres", m[3], m[5], m[1], m[2], std::stoi(m[4])});
}

}  // namespace
}  // namespace kuv::app
