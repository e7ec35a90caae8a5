/*
 * Checks how the gateway turns a stored model id into a provider that can be called, using
 * in-memory records, a real key ring and a local HTTP server. The fixture gives each test two
 * active vendors and two models that point at that server. Tests then edit the rows in place, and
 * the next Resolve sees the edit because gateway, credential opener and test share one
 * MemoryLookup. Refusals are compared by their exact message, so both the wording and the order of
 * the gateway's checks are fixed here.
 */
#include "provider/gateway.h"

#include <map>

#include <gtest/gtest.h>

#include "crypto/keyring.h"
#include "provider/budget.h"
#include "provider/testkit_test.h"
#include "vendor_fixture.h"

namespace kuv::provider {
namespace {

using testkit::Ask;
using testkit::Drain;
using testkit::Say;

// Both lookups fail with this one value, so the message alone does not tell a missing model from a
// missing vendor.
const base::Error kNotFound = base::Error::Sentinel("store: not found");

// The model and vendor records of one workspace, in memory.
class MemoryLookup final : public ModelLookup {
 public:
  std::map<int64_t, model::AIModel> models;
  std::map<int64_t, model::AIVendor> vendors;

  // A model whose vendor row is absent still succeeds, with a default Vendor in the result. The
  // gateway can therefore judge the model's own status before the missing vendor matters. The
  // workspace id is ignored.
  base::Result<model::ModelWithVendor> ModelWithVendor(const base::Context&, int64_t, int64_t id) override {
    auto it = models.find(id);
    if (it == models.end()) return base::Fail(kNotFound);
    model::ModelWithVendor found{.Model = it->second};
    if (auto v = vendors.find(it->second.VendorID); v != vendors.end()) found.Vendor = v->second;
    return found;
  }
  base::Result<model::AIVendor> Vendor(const base::Context&, int64_t, int64_t id) override {
    auto it = vendors.find(id);
    if (it == vendors.end()) return base::Fail(kNotFound);
    return it->second;
  }
};

// Opens the vendors' sealed credentials with the key ring, as the
// application does.
class KeyringOpener final : public CredentialOpener {
 public:
  // The ring is held by value. The fixture keeps its own copy with the same key, so credentials
  // sealed there after construction still open here.
  KeyringOpener(std::shared_ptr<MemoryLookup> lookup, crypto::Keyring ring)
      : lookup_(std::move(lookup)), ring_(std::move(ring)) {}
  base::Result<std::string> VendorCredentials(const base::Context& ctx, int64_t ws, int64_t id) override {
    auto v = lookup_->Vendor(ctx, ws, id);
    if (!v) return base::Fail(v.error());
    // A vendor without credentials is no failure: it yields an empty key.
    if (!v->HasCredentials()) return std::string();
    auto open = ring_.Open(v->Credentials);
    // The ring's own error is replaced by a fixed text, which Refusals compares word for word.
    if (!open) return base::Fail("vendor credentials cannot be decrypted");
    return *open;
  }

 private:
  std::shared_ptr<MemoryLookup> lookup_;
  crypto::Keyring ring_;
};

class ProviderGateway : public ::testing::Test {
 protected:
  void SetUp() override {
    lookup_ = std::make_shared<MemoryLookup>();
    gateway_ = NewGateway(lookup_, std::make_shared<KeyringOpener>(lookup_, ring_));
    AddVendor(1, "anthropic", server_.BaseURL(), "sk-anthropic");
    AddVendor(2, "openai-compatible", server_.BaseURL() + "/v1", "sk-local");
    AddModel(10, 1, "claude-text");
    AddModel(20, 2, "gpt-text");
  }

  // Adds the row or overwrites the one with the same id. The returned reference points at the
  // stored row, so a change through it is seen by the gateway, and std::map keeps it valid when
  // other rows are added. An empty credential is not sealed; the field stays unset.
  model::AIVendor& AddVendor(int64_t id, std::string key, std::string base, std::string credential) {
    model::AIVendor v;
    v.ID = id;
    v.VendorKey = std::move(key);
    v.Name = "vendor";
    v.BaseURL = std::move(base);
    v.Status = "active";
    if (!credential.empty()) v.Credentials = *ring_.Seal(credential);
    return lookup_->vendors[id] = v;
  }

  // The vendor id is not checked, which the orphan case in Refusals relies on.
  model::AIModel& AddModel(int64_t id, int64_t vendor, std::string key) {
    model::AIModel m;
    m.ID = id;
    m.VendorID = vendor;
    m.ModelKey = std::move(key);
    m.Status = "active";
    return lookup_->models[id] = m;
  }

  // Returns an empty string on success, so a comparison with "" asserts that the model resolves.
  std::string ResolveError(int64_t model_id) {
    auto r = gateway_->Resolve(ctx_, 1, model_id);
    return r ? "" : r.error().Message();
  }

  vendorfixture::Server server_;
  crypto::Keyring ring_ = *crypto::NewKeyring("k1", {{"k1", std::string(32, 'k')}});
  std::shared_ptr<MemoryLookup> lookup_;
  std::shared_ptr<Gateway> gateway_;
  base::Context ctx_ = base::Context::Background();
};

// Follows the credential from the sealed row to the header the server received, which shows that
// the opened key is the one in use.
TEST_F(ProviderGateway, ResolvesAndSendsWithTheOpenedKey) {
  auto r = gateway_->Resolve(ctx_, 1, 10);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Provider->Name(), "anthropic");
  EXPECT_EQ(r->Model.ModelKey, "claude-text");
  GenerateRequest req = r->Prepare(Ask("some-other-model", "hi"));
  EXPECT_EQ(req.Model, "claude-text") << "the model record's key, not the request's";
  // The stream is drained before the server's record is read, so the request has been made by
  // then.
  auto d = Drain(std::move(*r->Provider->Stream(ctx_, req)));
  ASSERT_FALSE(d.err) << d.err->Message();
  EXPECT_EQ(server_.Requests().at(0).HeaderValue("x-api-key"), "sk-anthropic");

  auto compatible = gateway_->Resolve(ctx_, 1, 20);
  ASSERT_TRUE(compatible) << compatible.error().Message();
  EXPECT_EQ(compatible->Provider->Name(), "openai-compatible");
  EXPECT_FALSE(Drain(std::move(*compatible->Provider->Stream(ctx_, compatible->Prepare(Ask("", "hi"))))).err);
}

// Rows are broken one at a time and mostly restored before the next step, so that each message has
// a single cause.
TEST_F(ProviderGateway, Refusals) {
  EXPECT_EQ(ResolveError(99), "store: not found");
  // A model whose vendor's row is gone: the vendor's read says so, and a
  // switched-off model says that first.
  AddModel(40, 4, "orphan");
  EXPECT_EQ(ResolveError(40), "store: not found");
  lookup_->models[40].Status = "disabled";
  EXPECT_EQ(ResolveError(40), "provider: model is disabled");
  // The status is compared with regard to case: "Active" does not count as "active".
  lookup_->models[10].Status = "Active";
  EXPECT_EQ(ResolveError(10), "provider: model is disabled");
  lookup_->models[10].Status = "active";
  lookup_->vendors[1].Status = "disabled";
  EXPECT_EQ(ResolveError(10), "provider: vendor is disabled");
  lookup_->vendors[1].Status = "active";
  // The field is not empty, so the opener gets past HasCredentials and fails when the ring tries
  // to open it.
  lookup_->vendors[1].Credentials = "\x01\x02k9garbage";
  EXPECT_EQ(ResolveError(10), "vendor credentials cannot be decrypted");

  // Model 30 stays while its vendor row 3 is overwritten again and again, so only the vendor key
  // and credential vary below.
  AddModel(30, 3, "m");
  AddVendor(3, "nobody", "", "");
  EXPECT_EQ(ResolveError(30), "provider: unknown vendor: nobody");
  // The sentinel must survive beside the message, since callers can test for it with base::Is.
  auto r = gateway_->Resolve(ctx_, 1, 30);
  EXPECT_TRUE(base::Is(r.error(), ErrUnknownVendor));
  // NewOpenAICompatible would accept an empty address for this vendor and fall back to a default,
  // so the refusal has to come before it.
  AddVendor(3, "openai-compatible", "", "");
  EXPECT_EQ(ResolveError(30), "provider: vendor has no endpoint: openai-compatible");
  AddVendor(3, "azure-openai", "", "");
  EXPECT_EQ(ResolveError(30), "provider: vendor has no endpoint: azure-openai");
  AddVendor(3, "openai", "", "sk");
  EXPECT_EQ(ResolveError(30), "") << "openai has a default address";
  AddVendor(3, "mistral", "", "sk");
  EXPECT_EQ(ResolveError(30), "");
}

TEST_F(ProviderGateway, MachineBoundVendors) {
  auto& v = AddVendor(2, "openai-compatible", server_.BaseURL() + "/v1", "sk-local");
  // A non-zero node id ties the vendor to a machine. Until a machine client is installed the
  // gateway refuses, even though the address itself can be reached.
  v.NodeID = 7;
  EXPECT_EQ(ResolveError(20), "provider: there is no way to reach that machine");

  std::vector<int64_t> asked;
  gateway_->UseMachineClient([&](int64_t id) -> base::Result<std::shared_ptr<provider::outbound::Client>> {
    asked.push_back(id);
    if (id == 8) return base::Fail("reach the machine: gone");
    return provider::outbound::NewClient();
  });
  auto r = gateway_->Resolve(ctx_, 1, 20);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(Drain(std::move(*r->Provider->Stream(ctx_, r->Prepare(Ask("", "hi"))))).err);
  // The function receives the vendor's node id, not its row id 2, and is asked once for the
  // resolve and the stream together.
  EXPECT_EQ(asked, std::vector<int64_t>{7});
  lookup_->vendors[2].NodeID = 8;
  EXPECT_EQ(ResolveError(20), "reach the machine: gone");
}

TEST_F(ProviderGateway, VendorModelsAndBuilder) {
  lookup_->vendors[2].Status = "disabled";
  auto models = gateway_->VendorModels(ctx_, 1, 2);
  ASSERT_TRUE(models) << models.error().Message();
  EXPECT_EQ(models->size(), 2u) << "a disabled vendor can still list its models";

  std::string seen_key;
  // The installed builder calls BuildProvider itself, so BuildProvider must not go back through
  // the builder, or the two would call each other without end.
  gateway_->UseProviderBuilder(
      [&](const model::AIVendor& v, const std::string& key) -> base::Result<std::shared_ptr<Provider>> {
        seen_key = key;
        return gateway_->BuildProvider(v, key);
      });
  ASSERT_TRUE(gateway_->Resolve(ctx_, 1, 10));
  EXPECT_EQ(seen_key, "sk-anthropic");
}

TEST_F(ProviderGateway, PrepareMergesSettingsAndTrims) {
  auto& m = lookup_->models[10];
  m.Settings = {{"reasoning_effort", "high"}, {"only_model", "m"}};
  m.ContextWindow = 8100;  // a budget of 190 characters
  // The keys overlap on purpose: only_model is set by both records and the model's "m" must win
  // over "vendor".
  lookup_->vendors[1].Settings = {{"reasoning_effort", "low"}, {"only_vendor", "v"}, {"only_model", "vendor"}};
  auto r = gateway_->Resolve(ctx_, 1, 10);
  ASSERT_TRUE(r);

  GenerateRequest req;
  req.Messages = {Say(kRoleSystem, "sys"), Say(kRoleUser, std::string(300, 'a')), Say(kRoleAssistant, "ok"),
                  Say(kRoleUser, "latest")};
  // An empty value in the request counts as not set, so the model's "high" shows through.
  req.Settings = {{"reasoning_effort", ""}};
  req.MaxTokens = 77;
  req.Temperature = 0.5;
  req.Reasoning = true;
  GenerateRequest p = r->Prepare(req);
  EXPECT_EQ(p.Settings, (model::Settings{{"only_model", "m"}, {"only_vendor", "v"}, {"reasoning_effort", "high"}}));
  // The 300-character message alone exceeds the budget of 190 and is dropped; "sys", "ok" and
  // "latest" need 11 together and stay in order.
  ASSERT_EQ(p.Messages.size(), 3u);
  EXPECT_EQ(p.Messages[0].Content, "sys");
  EXPECT_EQ(p.Messages[1].Content, "ok");
  EXPECT_EQ(p.MaxTokens, 77);
  EXPECT_EQ(p.Temperature, 0.5);
  EXPECT_TRUE(p.Reasoning);

  req.Settings = {{"reasoning_effort", "low"}};
  EXPECT_EQ(r->Prepare(req).Settings.at("reasoning_effort"), "low");
  // An empty value is removed from the result even when no lower layer has the key.
  EXPECT_TRUE(MergeSettings({}, {}, {{"k", ""}}).empty());
}

}  // namespace
}  // namespace kuv::provider
