// The configuration groups on the test database, through the real route
// tree: who may call what, field errors that name the field, records of
// another workspace that answer like missing ones, and vendor keys that
// never come back.
#include "api/api_test_util.h"
#include "app/seeding.h"
#include "app/vendors.h"
#include "testing/result.h"
#include "testing/sockets.h"
#include "vendor_fixture.h"

namespace kuv::api {
namespace {

using testutil::APITest;

class ConfigTest : public APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    if (SetUpEnded()) return;
    SetUpAdministrator(ws, other, admin, "main", "other");
  }

  int64_t MakeVendor(int64_t in, const std::string& kind, const std::string& name = "Main") {
    model::AIVendor v;
    v.WorkspaceID = in;
    v.VendorKey = kind;
    v.Name = name;
    v.BaseURL = "http://127.0.0.1:9/v1";
    v.Status = "active";
    EXPECT_TRUE(st->Vendors().Create(ctx, v, {}).has_value());
    return v.ID;
  }

  int64_t MakeModel(int64_t in, int64_t vendor, const std::string& key, const std::string& type = "chat") {
    model::AIModel m;
    m.WorkspaceID = in;
    m.VendorID = vendor;
    m.ModelKey = key;
    m.Type = type;
    m.Status = "active";
    EXPECT_TRUE(st->AIModels().Create(ctx, m, {}).has_value());
    return m.ID;
  }

  static base::Json FieldsOf(const Answer& r) { return r.Json().value("fields", base::Json::object()); }

  model::Workspace ws, other;
  model::User admin;
};

TEST_F(ConfigTest, EveryRouteNeedsItsOwnPermission) {
  auto viewer = MakeUser("viewer@example.com", "pw-viewer-1", {ws.ID, other.ID});
  ASSERT_NO_FATAL_FAILURE(Grant(
      ws.ID, viewer.ID, {"vendors:view", "models:view", "agents:view", "tools:view", "workflows:view", "brains:view"}));
  auto stranger = MakeUser("stranger@example.com", "pw-stranger-1", {ws.ID, other.ID});
  // Every key, but held only in the other workspace.
  ASSERT_NO_FATAL_FAILURE(Grant(other.ID, stranger.ID, {"*"}));
  const std::string viewer_token = SignIn("viewer@example.com", "pw-viewer-1").first;
  const std::string stranger_token = SignIn("stranger@example.com", "pw-stranger-1").first;

  struct Case {
    http::verb method;
    std::string path;
    bool viewer_may;
  } cases[] = {
      {http::verb::get, "/v1/vendors", true},
      {http::verb::post, "/v1/vendors", false},
      {http::verb::post, "/v1/vendors/test", false},
      {http::verb::put, "/v1/vendors/1", false},
      {http::verb::delete_, "/v1/vendors/1", false},
      {http::verb::get, "/v1/vendor-kinds", true},
      {http::verb::get, "/v1/vendors/1/catalog", true},
      {http::verb::get, "/v1/models", true},
      {http::verb::post, "/v1/models", false},
      {http::verb::get, "/v1/model-types", true},
      {http::verb::get, "/v1/agents", true},
      {http::verb::post, "/v1/agents", false},
      {http::verb::get, "/v1/gateway", true},
      {http::verb::put, "/v1/gateway/audio", false},
      {http::verb::get, "/v1/tools", true},
      {http::verb::put, "/v1/tools/1", false},
      {http::verb::get, "/v1/workflows", true},
      {http::verb::post, "/v1/workflows/1/publish", false},
      {http::verb::get, "/v1/brains", true},
      {http::verb::delete_, "/v1/brains/1", false},
  };
  for (const auto& c : cases) {
    auto none = Call(c.method, c.path);
    EXPECT_EQ(none.status, http::status::unauthorized) << c.path;
    EXPECT_EQ(none.Json().value("error_description", ""), "missing bearer token") << c.path;
    auto foreign = Send(c.method, c.path, nullptr, stranger_token);
    EXPECT_EQ(foreign.status, http::status::forbidden) << c.path;
    EXPECT_EQ(foreign.Json().value("error_description", ""), "permission denied") << c.path;
    auto viewed = Send(c.method, c.path, nullptr, viewer_token);
    if (c.viewer_may) {
      EXPECT_NE(viewed.status, http::status::forbidden) << c.path << " " << viewed.body;
    } else {
      EXPECT_EQ(viewed.status, http::status::forbidden) << c.path;
    }
  }
}

TEST_F(ConfigTest, VendorKeysAreSealedAndNeverAnswered) {
  const std::string key = "sk-ant-very-secret-key";
  auto created = Send(http::verb::post, "/v1/vendors",
                      {{"vendor_key", "azure-openai"},
                       {"name", " Main "},
                       {"base_url", " https://x.example.com "},
                       {"credentials", key},
                       {"status", "disabled"}});
  ASSERT_EQ(created.status, http::status::created) << created.body;
  EXPECT_EQ(created.body.find(key), std::string::npos);
  auto v = created.Json();
  EXPECT_EQ(v["name"], " Main ");
  EXPECT_EQ(v["base_url"], "https://x.example.com");
  EXPECT_EQ(v["status"], "active");
  EXPECT_EQ(v["has_credentials"], true);
  const std::string path = "/v1/vendors/" + std::to_string(v["id"].get<int64_t>());
  auto stored = st->Vendors().GetByID(ctx, ws.ID, v["id"].get<int64_t>());
  ASSERT_OK(stored);
  EXPECT_EQ(stored->Credentials.find(key), std::string::npos) << "stored in the clear";
  EXPECT_EQ(a->AI->VendorCredentials(ctx, ws.ID, stored->ID).value(), key);

  // A change without credentials keeps them; one naming another kind or a
  // status in capitals names both fields.
  auto kept =
      Send(http::verb::put, path, {{"name", "Renamed"}, {"base_url", "https://x.example.com"}, {"status", "disabled"}});
  ASSERT_EQ(kept.status, http::status::ok) << kept.body;
  EXPECT_EQ(kept.Json()["has_credentials"], true);
  EXPECT_EQ(kept.Json()["status"], "disabled");
  auto refused =
      Send(http::verb::put, path,
           {{"vendor_key", "openai"}, {"name", "x"}, {"base_url", "https://x.example.com"}, {"status", "Active"}});
  EXPECT_EQ(refused.status, http::status::bad_request);
  EXPECT_EQ(FieldsOf(refused), (base::Json{{"status", "must be active or disabled"},
                                           {"vendor_key", "the vendor kind cannot be changed once created"}}));

  auto catalog = Send(http::verb::get, path + "/catalog");
  EXPECT_EQ(catalog.Json(), (base::Json{{"listed", false},
                                        {"models", base::Json::array()},
                                        {"problem", "no_list"},
                                        {"reason",
                                         "This kind of vendor does not list its models: enter the model's name as "
                                         "the vendor gives it."}}));

  ASSERT_EQ(Send(http::verb::delete_, path + "/credentials").status, http::status::no_content);
  EXPECT_EQ(Send(http::verb::get, path).Json()["has_credentials"], false);
  auto listed = Send(http::verb::get, "/v1/vendors");
  EXPECT_EQ(listed.body.find(key), std::string::npos);
  EXPECT_EQ(listed.Json()["kinds"].size(), 7u);
  EXPECT_EQ(listed.Json()["kinds"][5],
            (base::Json{{"key", "azure-openai"}, {"name", "Azure OpenAI"}, {"requires_base_url", true}}));
  EXPECT_EQ(logs.Text().find(key), std::string::npos) << "the key reached the log";
}

TEST_F(ConfigTest, AVendorMovedToAnotherHostForgetsItsKey) {
  auto created =
      Send(http::verb::post, "/v1/vendors", {{"vendor_key", "openai"}, {"name", "Main"}, {"credentials", "k"}});
  ASSERT_EQ(created.status, http::status::created) << created.body;
  const int64_t id = created.Json()["id"];
  const std::string path = "/v1/vendors/" + std::to_string(id);
  // Each change in turn, from the kind's default endpoint on.
  struct Step {
    std::string base_url, credentials;
    bool kept;
  } steps[] = {
      {"https://api.openai.com/v1", "", true},
      {"HTTPS://API.OPENAI.COM:443/v2", "", true},
      {"https://api.openai.com.evil.example/v1", "", false},
      {"https://evil.example/v1", "new-key", true},
      {"http://evil.example/v1", "", false},
      {"http://evil.example:8080/v1", "k2", true},
      {"http://evil.example:8081/v1", "", false},
      {"http://evil.example:8081/other", "k3", true},
      {"", "", false},
  };
  for (const auto& step : steps) {
    base::Json body{{"name", "Main"}, {"base_url", step.base_url}, {"status", "active"}};
    if (!step.credentials.empty()) body["credentials"] = step.credentials;
    auto r = Send(http::verb::put, path, body);
    ASSERT_EQ(r.status, http::status::ok) << r.body;
    EXPECT_EQ(r.Json()["has_credentials"], step.kept) << step.base_url;
    auto stored = st->Vendors().GetByID(ctx, ws.ID, id);
    ASSERT_OK(stored);
    EXPECT_EQ(stored->HasCredentials(), step.kept) << step.base_url;
  }
  EXPECT_EQ(a->AI->VendorCredentials(ctx, ws.ID, id).value_or("?"), "") << "no key is left";
}

// Trying a vendor before saving it: the fixture's list is read with the
// typed key; a kept vendor lends its stored key to its own host only (the
// other host refuses a request without one); an endpoint that does not
// answer, or a kind without one, says so.
TEST_F(ConfigTest, AVendorIsTriedBeforeItIsSaved) {
  vendorfixture::Server fixture;  // lists gpt-a and gpt-b
  vendorfixture::Server elsewhere;
  const std::string url = fixture.BaseURL() + "/v1";
  auto made = Send(http::verb::post, "/v1/vendors",
                   {{"vendor_key", "openai"}, {"name", "Kept"}, {"base_url", url}, {"credentials", "sk-stored"}});
  ASSERT_EQ(made.status, http::status::created) << made.body;
  const int64_t kept = made.Json()["id"];
  struct Case {
    std::string name;
    base::Json body;
    bool ok;
    std::string message;  // the start of the answer's sentence, or of a field's
    std::string field;    // the field a 400 names
  } cases[] = {
      {"typed key",
       {{"vendor_key", "openai"}, {"base_url", url}, {"credentials", "sk-typed"}},
       true,
       "Connected: the vendor offers 2 models."},
      {"stored key, same host", {{"vendor_id", kept}, {"base_url", url}}, true, "Connected"},
      // The fixture refuses a request without a key.
      {"stored key, other host",
       {{"vendor_id", kept}, {"base_url", elsewhere.BaseURL() + "/v1"}},
       false,
       "Trying these settings failed: "},
      {"nothing answers",
       {{"vendor_key", "openai"}, {"base_url", "http://127.0.0.1:9/v1"}, {"credentials", "k"}},
       false,
       "Trying these settings failed: "},
      {"no endpoint",
       {{"vendor_key", "azure-openai"}, {"credentials", "k"}},
       false,
       "this vendor has no default endpoint, so one is required",
       "base_url"},
      {"unknown kind", {{"vendor_key", "nope"}}, false, "unknown vendor", "vendor_key"},
  };
  for (const auto& c : cases) {
    auto r = Send(http::verb::post, "/v1/vendors/test", c.body);
    if (!c.field.empty()) {
      EXPECT_EQ(r.status, http::status::bad_request) << c.name;
      EXPECT_EQ(FieldsOf(r).value(c.field, ""), c.message) << c.name;
      continue;
    }
    ASSERT_EQ(r.status, http::status::ok) << c.name << " " << r.body;
    EXPECT_EQ(r.Json()["ok"], c.ok) << c.name << " " << r.body;
    EXPECT_TRUE(r.Json().value("message", "").starts_with(c.message)) << c.name << " " << r.body;
  }
  std::vector<std::string> keys;
  for (const auto& x : fixture.Requests()) keys.push_back(x.HeaderValue("Authorization"));
  EXPECT_EQ(keys, (std::vector<std::string>{"Bearer sk-typed", "Bearer sk-stored"}));
  for (const auto& x : elsewhere.Requests()) {
    EXPECT_EQ(x.HeaderValue("Authorization").find("sk-stored"), std::string::npos) << "the stored key left its host";
  }
  EXPECT_EQ(elsewhere.Requests().size(), 1u);
  EXPECT_EQ(st->Vendors().List(ctx, ws.ID)->size(), 1u) << "trying saves nothing";
}

TEST_F(ConfigTest, VendorChecksAndHiddenEntries) {
  auto bad = Send(http::verb::post, "/v1/vendors", {{"vendor_key", "nope"}, {"name", "  "}});
  EXPECT_EQ(FieldsOf(bad), (base::Json{{"name", "a name is required"}, {"vendor_key", "unknown vendor"}}));
  auto no_url = Send(http::verb::post, "/v1/vendors", {{"vendor_key", "openai-compatible"}, {"name", "Local"}});
  EXPECT_EQ(FieldsOf(no_url), (base::Json{{"base_url", "this vendor has no default endpoint, so one is required"}}));
  auto unknown_key = Send(http::verb::post, "/v1/vendors", {{"vendor_key", "openai"}, {"nickname", "x"}});
  EXPECT_EQ(unknown_key.Json()["error_description"], "malformed JSON body");

  model::InferenceNode node;
  node.NodeID = "nd_test";
  node.Name = "box";
  node.BaseURL = "https://127.0.0.1:1/v1";
  ASSERT_OK(st->Nodes().Create(ctx, node, {}));
  model::AIVendor entry;
  entry.WorkspaceID = ws.ID;
  entry.VendorKey = "openai-compatible";
  entry.Name = "box";
  entry.NodeID = node.ID;
  entry.Status = "active";
  ASSERT_OK(st->Vendors().Create(ctx, entry, {}));
  const int64_t theirs = MakeVendor(other.ID, "openai");
  const int64_t ours = MakeVendor(ws.ID, "openai");
  MakeModel(ws.ID, entry.ID, "local-model");
  MakeModel(ws.ID, ours, "gpt-x");

  auto list = Send(http::verb::get, "/v1/vendors").Json()["vendors"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], ours);
  for (auto [verb, suffix] : {std::pair{http::verb::get, ""}, std::pair{http::verb::get, "/catalog"},
                              std::pair{http::verb::delete_, ""}, std::pair{http::verb::delete_, "/credentials"}}) {
    auto r = Send(verb, "/v1/vendors/" + std::to_string(entry.ID) + suffix);
    EXPECT_EQ(r.status, http::status::not_found) << suffix;
    EXPECT_EQ(r.Json()["error_description"], "no such vendor") << suffix;
    EXPECT_EQ(Send(verb, "/v1/vendors/" + std::to_string(theirs) + suffix).Json()["error_description"],
              "resource not found");
  }
  auto models = Send(http::verb::get, "/v1/models").Json();
  ASSERT_EQ(models["models"].size(), 2u);
  EXPECT_EQ(models["models"][0]["machine"], "box");
  EXPECT_FALSE(models["models"][1].contains("machine"));
  EXPECT_EQ(models["vendors"].size(), 1u);

  auto in_use = Send(http::verb::delete_, "/v1/vendors/" + std::to_string(ours));
  EXPECT_EQ(in_use.status, http::status::conflict);
  EXPECT_EQ(in_use.Json()["error_description"], "the vendor still has models; delete them first");
  for (const auto& id : {"0", "-1", "abc"}) {
    EXPECT_EQ(Send(http::verb::get, std::string("/v1/vendors/") + id).Json()["error_description"], "invalid id");
  }
}

TEST_F(ConfigTest, ModelChecks) {
  const int64_t openai = MakeVendor(ws.ID, "openai");
  const int64_t mistral = MakeVendor(ws.ID, "mistral");
  const int64_t theirs = MakeVendor(other.ID, "openai");
  struct Case {
    base::Json body;
    base::Json fields;
  } cases[] = {
      {{{"vendor_id", openai}, {"model_key", "  "}, {"type", "chat"}, {"input_price_per_1m", -1}},
       {{"input_price_per_1m", "cannot be negative"},
        {"model_key", "the vendor's own name for the model is required"}}},
      {{{"vendor_id", openai}, {"model_key", "m"}, {"type", "Chat"}}, {{"type", "unknown model type"}}},
      {{{"vendor_id", theirs}, {"model_key", "m"}, {"type", "chat"}}, {{"vendor_id", "unknown vendor"}}},
  };
  for (const auto& c : cases) {
    auto r = Send(http::verb::post, "/v1/models", c.body);
    EXPECT_EQ(r.status, http::status::bad_request) << c.body;
    EXPECT_EQ(FieldsOf(r), c.fields) << c.body;
  }

  // The vendor at port 9 cannot be asked, so any key passes; settings keep
  // only what the vendor's kind declares.
  auto made = Send(http::verb::post, "/v1/models",
                   {{"vendor_id", openai},
                    {"model_key", " gpt-x "},
                    {"type", "chat"},
                    {"status", "disabled"},
                    {"settings", {{"reasoning_effort", "high"}, {"colour", "red"}, {"verbosity", ""}}}});
  ASSERT_EQ(made.status, http::status::created) << made.body;
  EXPECT_EQ(made.Json()["model_key"], "gpt-x");
  EXPECT_EQ(made.Json()["status"], "active");
  EXPECT_EQ(made.Json()["settings"], (base::Json{{"reasoning_effort", "high"}}));
  auto plain = Send(
      http::verb::post, "/v1/models",
      {{"vendor_id", mistral}, {"model_key", "m"}, {"type", "chat"}, {"settings", {{"reasoning_effort", "high"}}}});
  EXPECT_FALSE(plain.Json().contains("settings"));
  auto twice = Send(http::verb::post, "/v1/models", {{"vendor_id", openai}, {"model_key", "gpt-x"}, {"type", "chat"}});
  EXPECT_EQ(twice.status, http::status::conflict);
  EXPECT_EQ(FieldsOf(twice), (base::Json{{"model_key", "this vendor already has this model"}}));

  const std::string path = "/v1/models/" + std::to_string(made.Json()["id"].get<int64_t>());
  auto changed = Send(http::verb::put, path,
                      {{"vendor_id", mistral}, {"model_key", "gpt-y"}, {"type", "chat"}, {"status", "disabled"}});
  ASSERT_EQ(changed.status, http::status::ok) << changed.body;
  EXPECT_EQ(changed.Json()["vendor_id"], mistral);
  EXPECT_EQ(changed.Json()["created_at"], made.Json()["created_at"]);
  EXPECT_EQ(FieldsOf(Send(http::verb::put, path, {{"vendor_id", mistral}, {"model_key", "k"}, {"type", "chat"}})),
            (base::Json{{"status", "must be active or disabled"}}));
  EXPECT_EQ(Send(http::verb::get, "/v1/model-types").Json(), (base::Json{"chat", "embedding", "rerank", "stt", "tts"}));
}

// A catalogue that could not be had says why, so that a vendor set up with
// a wrong address or key shows it where it is set up.
TEST_F(ConfigTest, ACatalogueThatCouldNotBeListedSaysWhy) {
  vendorfixture::Server fixture(vendorfixture::Server::Options{
      .Route = [](const vendorfixture::Exchange& x) -> std::optional<vendorfixture::Answer> {
        if (x.Target.starts_with("/site/")) return vendorfixture::Answer{404, "<html><body>Not Found</body></html>"};
        if (x.Target.starts_with("/locked/")) {
          return vendorfixture::Answer{
              401, R"({"error":{"type":"invalid_request_error","code":"invalid_api_key","message":"Incorrect key"}})"};
        }
        return std::nullopt;
      }});
  const testing::ClosedPort refusing;
  const int closed = refusing.Port();
  struct Case {
    std::string base_url;
    bool listed;
    std::string problem, reason;
  };
  const Case cases[] = {
      {fixture.BaseURL() + "/v1", true, "", ""},
      {fixture.BaseURL() + "/site", false, "address",
       "Something answers at \"" + fixture.BaseURL() +
           "/site\", but not as Fixture does: the address is wrong (an OpenAI-style address usually ends in /v1)."},
      {fixture.BaseURL() + "/locked", false, "key", "Fixture did not accept the API key: enter the key again."},
      {"http://127.0.0.1:" + std::to_string(closed) + "/v1", false, "unreachable",
       "Nothing answered at \"http://127.0.0.1:" + std::to_string(closed) +
           "/v1\": check the address, and that the service there is running."},
  };
  for (const Case& c : cases) {
    auto made = Send(http::verb::post, "/v1/vendors",
                     {{"vendor_key", "openai"}, {"name", "Fixture"}, {"base_url", c.base_url}, {"credentials", "k"}});
    ASSERT_EQ(made.status, http::status::created) << made.body;
    auto catalog =
        Send(http::verb::get, "/v1/vendors/" + std::to_string(made.Json()["id"].get<int64_t>()) + "/catalog");
    ASSERT_EQ(catalog.status, http::status::ok) << catalog.body;
    const base::Json j = catalog.Json();
    EXPECT_EQ(j["listed"], c.listed) << c.base_url << ": " << catalog.body;
    if (c.listed) {
      EXPECT_FALSE(j.contains("problem")) << catalog.body;
      EXPECT_FALSE(j["models"].empty()) << catalog.body;
    } else {
      EXPECT_EQ(j["problem"], c.problem) << c.base_url;
      EXPECT_EQ(j["reason"], c.reason) << c.base_url;
    }
  }
}

TEST_F(ConfigTest, AModelTheVendorDoesNotListIsNamedWithItsKeyQuoted) {
  vendorfixture::Server fixture;  // lists gpt-a and gpt-b
  auto made = Send(http::verb::post, "/v1/vendors",
                   {{"vendor_key", "openai"},
                    {"name", "Fixture"},
                    {"base_url", fixture.BaseURL() + "/v1"},
                    {"credentials", "sk-test"}});
  ASSERT_EQ(made.status, http::status::created) << made.body;
  const int64_t vendor = made.Json()["id"];
  struct Case {
    std::string key, quoted;
  } cases[] = {
      {"gpt-c", R"("gpt-c")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"tab\tand\x01", R"("tab\tand\x01")"},
      {"del\x7f", R"("del\x7f")"},
      {"c1\xc2\x85\xc2\x9b", R"("c1\u0085\u009b")"},
      {"line\xe2\x80\xa8sep", R"("line\u2028sep")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    auto r = Send(http::verb::post, "/v1/models", {{"vendor_id", vendor}, {"model_key", c.key}, {"type", "chat"}});
    EXPECT_EQ(r.status, http::status::bad_request) << c.key;
    EXPECT_EQ(FieldsOf(r)["model_key"],
              "Fixture does not offer a model called " + c.quoted + ". It offers gpt-a, gpt-b.")
        << c.key;
  }
}

TEST_F(ConfigTest, AgentChecksAndSaves) {
  const int64_t vendor = MakeVendor(ws.ID, "openai");
  const int64_t chat = MakeModel(ws.ID, vendor, "gpt-x");
  struct Case {
    base::Json body;
    base::Json fields;
  } cases[] = {
      {{{"name", "a"}, {"approval_ttl_seconds", 59}},
       {{"approval_ttl_seconds", "must be between 1 minute and 7 days"}}},
      {{{"name", "a"}, {"approval_ttl_seconds", 604801}},
       {{"approval_ttl_seconds", "must be between 1 minute and 7 days"}}},
      {{{"name", "a"}, {"max_iterations", 0}}, {{"max_iterations", "must be between 1 and 1000"}}},
      {{{"name", "a"}, {"max_fleet_agents", 1}}, {{"max_fleet_agents", "must be between 2 and 1000"}}},
      {{{"name", "a"}, {"background_timeout_seconds", 3601}},
       {{"background_timeout_seconds", "must be between 30 seconds and 1 hour"}}},
      {{{"name", ""}, {"confirm_tools", {"x"}}, {"max_iterations", 1001}},
       {{"confirm_tools", "must be tools this agent can use"},
        {"max_iterations", "must be between 1 and 1000"},
        {"name", "a name is required"}}},
      {{{"name", "a"},
        {"audio_model_id", chat},
        {"file_rules", {{{"types", {"exe"}}, {"model_id", chat}}, {{"model_id", chat}}}}},
       {{"audio_model_id", "must be a model that transcribes; gpt-x is a chat model"},
        {"file_rules.0", "a rule names only pictures and PDFs; exe is not one of those"}}},
  };
  for (const auto& c : cases) {
    auto r = Send(http::verb::post, "/v1/agents", c.body);
    EXPECT_EQ(r.status, http::status::bad_request) << c.body;
    EXPECT_EQ(FieldsOf(r), c.fields) << c.body;
  }

  auto made = Send(http::verb::post, "/v1/agents",
                   {{"name", "Research Helper"},
                    {"model_id", chat},
                    {"status", "Disabled"},
                    {"delegation_mode", "Fleet"},
                    {"approval_ttl_seconds", 60},
                    {"tools", {"current_time"}},
                    {"confirm_tools", {"current_time"}}});
  ASSERT_EQ(made.status, http::status::created) << made.body;
  auto body = made.Json();
  EXPECT_EQ(body["status"], "active");
  EXPECT_EQ(body["delegation_mode"], "auto");
  EXPECT_EQ(body["approval_ttl_seconds"], 60);
  EXPECT_EQ(body["brains"], base::Json::array());
  EXPECT_EQ(body["file_rules"], base::Json::array());
  EXPECT_FALSE(body["key"].get<std::string>().empty());
  auto clash = Send(http::verb::post, "/v1/agents", {{"name", "Other"}, {"key", body["key"]}});
  EXPECT_EQ(clash.status, http::status::conflict);
  EXPECT_EQ(FieldsOf(clash), (base::Json{{"key", "another agent already uses this key"}}));

  // An update that leaves out the tools keeps them, and keeps the key.
  const std::string path = "/v1/agents/" + std::to_string(body["id"].get<int64_t>());
  ASSERT_OK(st->Memory().SetWorkspaceMemory(ctx, ws.ID, "remembered"));
  auto changed = Send(http::verb::put, path, {{"name", "Renamed"}, {"audio_model_id", 12345}});
  ASSERT_EQ(changed.status, http::status::ok) << changed.body;
  EXPECT_EQ(changed.Json()["tools"], body["tools"]);
  EXPECT_EQ(changed.Json()["key"], body["key"]);
  EXPECT_EQ(changed.Json()["audio_model_id"], nullptr);
  EXPECT_EQ(changed.Json()["created_at"], body["created_at"]);
  EXPECT_EQ(st->Memory().WorkspaceMemory(ctx, ws.ID).value_or("?"), "");

  // Another workspace's agent is missing here.
  auto form = Send(http::verb::get, "/v1/agents/form").Json();
  EXPECT_EQ(form["agent"], nullptr);
  EXPECT_EQ(form["models"], (base::Json::array({{{"id", chat}, {"label", "Main / gpt-x"}}})));
  EXPECT_EQ(form["settings"][0]["key"], "reasoning_effort");
  EXPECT_EQ(Send(http::verb::get, "/v1/agents/0/form").Json()["error_description"], "invalid id");
  model::Agent theirs;
  theirs.WorkspaceID = other.ID;
  theirs.Name = "Theirs";
  theirs.Status = "active";
  ASSERT_OK(st->Agents().Create(ctx, theirs, {}));
  EXPECT_EQ(Send(http::verb::get, "/v1/agents/" + std::to_string(theirs.ID)).status, http::status::not_found);
  EXPECT_EQ(Send(http::verb::delete_, "/v1/agents/" + std::to_string(theirs.ID)).status, http::status::not_found);
}

TEST_F(ConfigTest, GatewaySettingsChangeOnlyThemselves) {
  const int64_t vendor = MakeVendor(ws.ID, "openai");
  const int64_t chat = MakeModel(ws.ID, vendor, "gpt-x");
  const int64_t stt = MakeModel(ws.ID, vendor, "whisper", "stt");
  auto screen = Send(http::verb::get, "/v1/gateway").Json();
  EXPECT_EQ(screen["gateway"], nullptr);
  EXPECT_EQ(screen["compacting"]["offer_percent"], 80);
  EXPECT_EQ(Send(http::verb::put, "/v1/gateway/audio", {{"model_id", stt}}).status, http::status::not_found);

  ASSERT_OK(a->Seeds->SyncTools(ctx, ws.ID));
  model::Agent gw;
  gw.WorkspaceID = ws.ID;
  gw.Key = "default";
  gw.Name = "Gateway";
  gw.Status = "active";
  gw.ModelID = chat;
  gw.Tools = std::vector<std::string>{"current_time"};
  ASSERT_OK(st->Agents().Create(ctx, gw, {}));

  struct Case {
    std::string path;
    base::Json body;
    base::Json fields;
  } cases[] = {
      {"/compacting",
       {{"offer_percent", 0}, {"auto_percent", 101}},
       {{"auto_percent", "must be a whole number from 1 to 100"},
        {"offer_percent", "must be a whole number from 1 to 100"}}},
      {"/compacting", {{"model_id", stt}}, {{"model_id", "must be a model that writes; whisper is a stt model"}}},
      {"/audio", {{"model_id", chat}}, {{"audio_model_id", "must be a model that transcribes; gpt-x is a chat model"}}},
      {"/files",
       {{"rules", {{{"model_id", chat}}, {{"types", {"png"}}, {"model_id", chat}}}}},
       {{"file_rules.0", "a rule for every file has to be the last one, or the rules below it can never match"}}},
  };
  for (const auto& c : cases) {
    auto r = Send(http::verb::put, "/v1/gateway" + c.path, c.body);
    EXPECT_EQ(r.status, http::status::bad_request) << c.body;
    EXPECT_EQ(FieldsOf(r), c.fields) << c.body;
  }
  ASSERT_EQ(Send(http::verb::put, "/v1/gateway/audio", {{"model_id", stt}}).status, http::status::no_content);
  ASSERT_EQ(Send(http::verb::put, "/v1/gateway/compacting", {{"offer_percent", 90}, {"auto_percent", 50}}).status,
            http::status::no_content);
  ASSERT_EQ(Send(http::verb::put, "/v1/gateway/files", {{"rules", {{{"types", {"pdf"}}, {"model_id", chat}}}}}).status,
            http::status::no_content);
  ASSERT_EQ(Send(http::verb::put, "/v1/gateway/files", base::Json::object()).status, http::status::no_content);

  screen = Send(http::verb::get, "/v1/gateway").Json();
  EXPECT_EQ(screen["audio"], (base::Json{{"model_id", stt}, {"model_name", "whisper"}}));
  EXPECT_EQ(screen["compacting"]["offer_percent"], 90);
  EXPECT_EQ(screen["compacting"]["offer_is_default"], false);
  EXPECT_EQ(screen["compacting"]["auto_percent"], 50);
  EXPECT_EQ(screen["files"]["rules"],
            (base::Json::array({{{"types", {"pdf"}}, {"model_id", chat}, {"model_name", "gpt-x"}}})));
  EXPECT_EQ(screen["gateway"]["model_name"], "gpt-x");
  EXPECT_EQ(screen["gateway"]["tools"], 1);
  EXPECT_EQ(screen["agents"], base::Json::array());
  auto form = Send(http::verb::get, "/v1/gateway/compacting/form").Json();
  EXPECT_EQ(form["default_offer_percent"], 80);
  EXPECT_EQ(form["offer_percent"], 90);

  ASSERT_EQ(Send(http::verb::put, "/v1/gateway/compacting", base::Json::object()).status, http::status::no_content);
  screen = Send(http::verb::get, "/v1/gateway").Json();
  EXPECT_EQ(screen["compacting"]["offer_is_default"], true);
  EXPECT_EQ(screen["audio"]["model_id"], stt);
}

// The workspace's shared notes speak of its agents: each agent made,
// changed or removed empties them, while a refused save and the Gateway's
// own settings leave them as they were.
TEST_F(ConfigTest, TheWorkspaceNotesGoWithEachChangeOfAnAgent) {
  const int64_t vendor = MakeVendor(ws.ID, "openai");
  const int64_t stt = MakeModel(ws.ID, vendor, "whisper", "stt");
  model::Agent gw;
  gw.WorkspaceID = ws.ID;
  gw.Key = "default";
  gw.Name = "Gateway";
  gw.Status = "active";
  ASSERT_OK(st->Agents().Create(ctx, gw, {}));
  auto made = Send(http::verb::post, "/v1/agents", {{"name", "Helper"}, {"key", "helper"}});
  ASSERT_EQ(made.status, http::status::created) << made.body;
  const std::string path = "/v1/agents/" + std::to_string(made.Json()["id"].get<int64_t>());

  struct Case {
    http::verb method;
    std::string path;
    base::Json body;
    http::status status;
    std::string notes;  // what the notes read afterwards
  } cases[] = {
      {http::verb::post, "/v1/agents", {{"name", "Second"}}, http::status::created, ""},
      {http::verb::post, "/v1/agents", {{"name", "Clash"}, {"key", "helper"}}, http::status::conflict, "kept"},
      {http::verb::post, "/v1/agents", {{"name", ""}}, http::status::bad_request, "kept"},
      {http::verb::put, path, {{"name", "Renamed"}}, http::status::ok, ""},
      {http::verb::put, "/v1/gateway/audio", {{"model_id", stt}}, http::status::no_content, "kept"},
      {http::verb::put, "/v1/gateway/compacting", {{"offer_percent", 90}}, http::status::no_content, "kept"},
      {http::verb::put, "/v1/gateway/files", {{"rules", base::Json::array()}}, http::status::no_content, "kept"},
      {http::verb::delete_, path, nullptr, http::status::no_content, ""},
      {http::verb::delete_, path, nullptr, http::status::not_found, "kept"},
  };
  for (const auto& c : cases) {
    ASSERT_OK(st->Memory().SetWorkspaceMemory(ctx, ws.ID, "kept"));
    auto r = Send(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body << ": " << r.body;
    EXPECT_EQ(st->Memory().WorkspaceMemory(ctx, ws.ID).value_or("?"), c.notes) << c.path << " " << c.body;
  }
}

TEST_F(ConfigTest, ToolGrantsAndStatus) {
  ASSERT_OK(a->Seeds->SyncTools(ctx, ws.ID));
  auto tools = Send(http::verb::get, "/v1/tools").Json();
  ASSERT_FALSE(tools.empty());
  auto first = tools[0];
  EXPECT_EQ(first["source"], "Built-in");
  EXPECT_EQ(first["grants"], base::Json::array());
  const std::string path = "/v1/tools/" + std::to_string(first["id"].get<int64_t>());
  for (const auto& status : {"Active", ""}) {
    EXPECT_EQ(FieldsOf(Send(http::verb::put, path, {{"status", status}})),
              (base::Json{{"status", "must be active or disabled"}}));
  }
  model::Group group;
  group.WorkspaceID = ws.ID;
  group.Name = "staff";
  ASSERT_OK(st->Groups().Create(ctx, group, {}));
  auto saved = Send(http::verb::put, path, {{"status", "disabled"}, {"grants", {group.ID}}});
  ASSERT_EQ(saved.status, http::status::ok) << saved.body;
  EXPECT_EQ(saved.Json()["status"], "disabled");
  EXPECT_EQ(saved.Json()["grants"], base::Json::array({group.ID}));
  auto detail = Send(http::verb::get, path).Json();
  EXPECT_EQ(detail["groups"].back(), (base::Json{{"id", group.ID}, {"name", "staff"}}));
  // A change that leaves the grants out keeps them.
  auto kept = Send(http::verb::put, path, {{"status", "active"}, {"settings", base::Json::object()}});
  ASSERT_EQ(kept.status, http::status::ok) << kept.body;
  EXPECT_EQ(kept.Json()["grants"], base::Json::array({group.ID}));
  EXPECT_EQ(Send(http::verb::get, path).Json()["grants"], base::Json::array({group.ID}));
  auto open = Send(http::verb::put, path, {{"status", "active"}, {"grants", nullptr}});
  EXPECT_EQ(open.Json()["grants"], base::Json::array());

  // Another workspace's tool is missing here.
  ASSERT_OK(a->Seeds->SyncTools(ctx, other.ID));
  auto theirs = st->Tools().List(ctx, other.ID);
  ASSERT_OK(theirs);
  EXPECT_EQ(Send(http::verb::get, "/v1/tools/" + std::to_string(theirs->front().ID)).status, http::status::not_found);
  auto missing = Send(http::verb::get, "/v1/tools/templates/no-such/fields");
  EXPECT_EQ(missing.Json()["error_description"], "no such tool template");
}

TEST_F(ConfigTest, WorkflowVersionsAndRules) {
  auto made = Send(http::verb::post, "/v1/workflows", {{"name", "Support"}, {"status", "published"}});
  ASSERT_EQ(made.status, http::status::created) << made.body;
  EXPECT_EQ(made.Json()["status"], "draft");
  const std::string path = "/v1/workflows/" + std::to_string(made.Json()["id"].get<int64_t>());
  EXPECT_EQ(FieldsOf(Send(http::verb::put, path, {{"name", ""}, {"status", "published"}})),
            (base::Json{{"name", "a name is required"}, {"status", "a workflow goes live by publishing a version"}}));
  EXPECT_EQ(FieldsOf(Send(http::verb::put, path, {{"name", "x"}, {"status", "Draft"}})),
            (base::Json{{"status", "unknown status"}}));

  struct Bad {
    base::Json body;
    std::string sentence;
  } bad[] = {
      {base::Json::object(), "definition is required"},
      {{{"definition", {{"kind", "rules"}, {"profile", base::Json::object()}}}},
       "definition: kind must be \"profile\""},
      {{{"definition", {{"kind", "profile"}}}}, "definition: a profile is required"},
      {{{"definition", {{"kind", "profile"}, {"profile", {{"approval_ttl_seconds", 10}}}}}},
       "definition: approval_ttl_seconds must be between 1m0s and 168h0m0s"},
  };
  for (const auto& b : bad) {
    EXPECT_EQ(FieldsOf(Send(http::verb::post, path + "/versions", b.body)), (base::Json{{"definition", b.sentence}}))
        << b.body;
  }
  EXPECT_TRUE(FieldsOf(Send(http::verb::post, path + "/versions",
                            {{"definition", {{"kind", "profile"}, {"profile", {{"colour", "red"}}}}}}))
                  .contains("definition"));
  std::vector<int64_t> ids;
  for (int i = 1; i <= 3; ++i) {
    auto v = Send(http::verb::post, path + "/versions",
                  {{"definition", {{"kind", "profile"}, {"profile", {{"system_prompt", "v" + std::to_string(i)}}}}}});
    ASSERT_EQ(v.status, http::status::created) << v.body;
    EXPECT_EQ(v.Json()["version"], i);
    ids.push_back(v.Json()["id"].get<int64_t>());
  }
  EXPECT_EQ(FieldsOf(Send(http::verb::post, path + "/publish", base::Json::object())),
            (base::Json{{"version_id", "a version to publish is required"}}));
  ASSERT_EQ(Send(http::verb::post, path + "/publish", {{"version_id", ids[1]}}).status, http::status::no_content);
  ASSERT_EQ(Send(http::verb::post, path + "/publish", {{"version_id", ids[2]}}).status, http::status::no_content);
  int published = 0;
  for (const auto& v : Send(http::verb::get, path + "/versions").Json()) published += v["is_published"].get<bool>();
  EXPECT_EQ(published, 1);
  EXPECT_EQ(Send(http::verb::get, path).Json()["status"], "published");

  ASSERT_EQ(Send(http::verb::put, path + "/assignments",
                 base::Json::array({{{"match_type", "user"}, {"match_value", "-4"}, {"priority", 1}}}))
                .status,
            http::status::no_content);
  struct Rule {
    base::Json rules;
    std::string answer;
  } rules[] = {
      {base::Json::array(
           {{{"match_type", "user"}, {"match_value", "1"}}, {{"match_type", "channel"}, {"match_value", "sms"}}}),
       "unknown channel"},
      {base::Json::array({{{"match_type", "group"}, {"match_value", "1 2"}}}), "an identity condition must name an id"},
      {base::Json::array({{{"match_type", "User"}, {"match_value", "1"}}}), "unknown match type"},
  };
  for (const auto& r : rules) {
    EXPECT_EQ(Send(http::verb::put, path + "/assignments", r.rules).Json()["error_description"], r.answer);
  }
  EXPECT_EQ(Send(http::verb::get, path + "/assignments").Json(),
            base::Json::array({{{"match_type", "user"}, {"match_value", "-4"}, {"priority", 1}}}));
}

TEST_F(ConfigTest, BrainsCategoriesAndDocuments) {
  auto view = Send(http::verb::get, "/v1/brains/view").Json();
  EXPECT_EQ(view, (base::Json{{"brains", base::Json::array()},
                              {"brain_id", 0},
                              {"categories", base::Json::array()},
                              {"category_id", 0},
                              {"documents", base::Json::array()},
                              {"document_id", 0},
                              {"document", nullptr}}));
  EXPECT_EQ(FieldsOf(Send(http::verb::post, "/v1/brains", {{"name", "  "}})),
            (base::Json{{"name", "a brain needs a name"}}));
  auto brain = Send(http::verb::post, "/v1/brains", {{"name", " Handbook "}, {"description", " d "}});
  ASSERT_EQ(brain.status, http::status::created) << brain.body;
  EXPECT_EQ(brain.Json()["name"], "Handbook");
  EXPECT_EQ(brain.Json()["description"], " d ");
  auto again = Send(http::verb::post, "/v1/brains", {{"name", "Handbook"}});
  EXPECT_EQ(FieldsOf(again), (base::Json{{"name", "another brain already has this name"}}));
  const std::string b = std::to_string(brain.Json()["id"].get<int64_t>());
  auto cat = Send(http::verb::post, "/v1/brains/" + b + "/categories", {{"name", "Policies"}});
  ASSERT_EQ(cat.status, http::status::created) << cat.body;
  const std::string c = std::to_string(cat.Json()["id"].get<int64_t>());
  auto doc = Send(http::verb::post, "/v1/brain-categories/" + c + "/documents",
                  {{"title", "Holidays"}, {"content", "Twenty-five holiday days a year."}});
  ASSERT_EQ(doc.status, http::status::created) << doc.body;
  EXPECT_EQ(doc.Json()["related"], base::Json::array());
  auto renamed = Send(http::verb::put, "/v1/brains/" + b, {{"name", "Staff Handbook"}});
  EXPECT_EQ(renamed.Json()["slug"], "staff-handbook");

  view = Send(http::verb::get, "/v1/brains/view?brain=abc").Json();
  EXPECT_EQ(view["brain_id"].dump(), b);
  EXPECT_EQ(view["document"]["title"], "Holidays");
  EXPECT_EQ(Send(http::verb::get, "/v1/brains/search?q=holiday").Json().size(), 1u);
  EXPECT_EQ(Send(http::verb::get, "/v1/brains/search?q=%20").Json(), base::Json::array());
  EXPECT_EQ(Send(http::verb::get, "/v1/brains/search?q=holiday&brain_id=x").Json()["error_description"],
            "invalid brain");

  auto their_brain = model::Brain{};
  their_brain.WorkspaceID = other.ID;
  their_brain.Name = "Theirs";
  ASSERT_OK(st->Brains().CreateBrain(ctx, their_brain, {}));
  const std::string t = std::to_string(their_brain.ID);
  EXPECT_EQ(Send(http::verb::get, "/v1/brains/" + t).status, http::status::not_found);
  EXPECT_EQ(Send(http::verb::post, "/v1/brains/" + t + "/categories", {{"name", "x"}}).status, http::status::not_found);
  EXPECT_EQ(Send(http::verb::get, "/v1/brains/" + t + "/categories").Json(), base::Json::array());
  EXPECT_EQ(Send(http::verb::delete_, "/v1/brains/999999").Json()["error_description"], "resource not found");
}

}  // namespace
}  // namespace kuv::api
