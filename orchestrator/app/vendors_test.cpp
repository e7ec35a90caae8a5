// Vendor credentials sealed, opened and re-sealed, and the field checks of
// vendor and model definitions.
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/app_test_util.h"
#include "app/fleet.h"
#include "app/vendors.h"
#include "provider/gateway.h"

namespace kuv::app {
namespace {

// Each case compares the whole map, so a missing sentence and an unexpected extra one both fail.
// The last case breaks two fields at once to show that one problem does not hide another.
TEST(VendorProblems, EachFieldItsOwnSentence) {
  const std::string kNotWeb = "must be an http or https address, like https://api.example.com/v1";
  struct Case {
    std::string name, key, base_url;
    FieldProblems problems;
  } cases[] = {
      {"Mine", "openai", "", {}},
      {"Mine", "anthropic", "", {}},
      {"   ", "openai", "", {{"name", "a name is required"}}},
      {"Mine", "Anthropic", "", {{"vendor_key", "unknown vendor"}}},
      {"Mine", "", "", {{"vendor_key", "unknown vendor"}}},
      {"Mine", "openai-compatible", "", {{"base_url", "this vendor has no default endpoint, so one is required"}}},
      {"Mine", "azure-openai", "", {{"base_url", "this vendor has no default endpoint, so one is required"}}},
      {"Mine", "azure-openai", "https://x.openai.azure.com", {}},
      {"Mine", "openai-compatible", "http://127.0.0.1:8000/v1", {}},
      {"Mine", "openai-compatible", "HTTPS://Example.com", {}},
      {"Mine", "openai-compatible", "htp:/127.0.0.1", {{"base_url", kNotWeb}}},
      {"Mine", "openai-compatible", "http:/127.0.0.1", {{"base_url", kNotWeb}}},
      {"Mine", "openai", "api.openai.com", {{"base_url", kNotWeb}}},
      {"Mine", "openai", "ftp://api.openai.com", {{"base_url", kNotWeb}}},
      {"Mine", "openai", "https://", {{"base_url", kNotWeb}}},
      {"", "nope", "", {{"name", "a name is required"}, {"vendor_key", "unknown vendor"}}},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after one fails; the name and key in
  // the message tell which it was.
  for (const auto& c : cases) {
    model::AIVendor v;
    v.Name = c.name;
    v.VendorKey = c.key;
    v.BaseURL = c.base_url;
    EXPECT_EQ(VendorProblems(v), c.problems) << c.name << "/" << c.key;
  }
}

// The case with a window of -1 and prices of -0.5 and -2 must give three sentences, one for each
// field. The zero cases show that zero itself is allowed.
TEST(ModelProblems, EachFieldItsOwnSentence) {
  // Builds a record from just the fields that ModelProblems reads.
  auto m = [](std::string key, std::string type, int64_t window, double in, double out) {
    model::AIModel x;
    x.ModelKey = std::move(key);
    x.Type = std::move(type);
    x.ContextWindow = window;
    x.InputPricePer1M = in;
    x.OutputPricePer1M = out;
    return x;
  };
  struct Case {
    model::AIModel model;
    FieldProblems problems;
  } cases[] = {
      {m("gpt", "chat", 0, 0, 0), {}},
      {m("e", "embedding", 8192, 0.1, 0), {}},
      {m("", "chat", 0, 0, 0), {{"model_key", "the vendor's own name for the model is required"}}},
      {m("gpt", "Chat", 0, 0, 0), {{"type", "unknown model type"}}},
      {m("gpt", "", 0, 0, 0), {{"type", "unknown model type"}}},
      {m("gpt", "chat", -1, -0.5, -2),
       {{"context_window", "cannot be negative"},
        {"input_price_per_1m", "cannot be negative"},
        {"output_price_per_1m", "cannot be negative"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ModelProblems(c.model), c.problems) << c.model.ModelKey << c.model.Type;
}

// Compares the exact text, which pins both the empty array and the left-out "name" of a model that
// has none.
TEST(VendorCatalog, NeverNullModels) {
  EXPECT_EQ(ToJson(VendorCatalog{}).dump(), R"({"listed":false,"models":[]})");
  EXPECT_EQ(ToJson(VendorCatalog{true, {{"a", ""}, {"b", "Bee"}}}).dump(),
            R"({"listed":true,"models":[{"id":"a"},{"id":"b","name":"Bee"}]})");
}

// Adds vendor rows with a known editor to the App fixture, so tests can check what a credential
// opens to and under whose name a row was saved.
class VendorTest : public testutil::AppTest {
 protected:
  // Stores `sealed` as it is given, so a test can pass text from any keyring, or an empty string
  // for a vendor without a credential. The returned record carries the ID that the store assigned.
  model::AIVendor MakeVendor(int64_t ws, const std::string& key, std::string sealed) {
    model::AIVendor v;
    v.WorkspaceID = ws;
    v.VendorKey = key;
    v.Name = key;
    // Of the kinds made through this helper, only this one has no default endpoint. The address is
    // a local port where no vendor is expected to answer, so listing its models fails without
    // leaving the machine.
    v.BaseURL = key == "openai-compatible" ? "http://127.0.0.1:9" : "";
    v.Credentials = std::move(sealed);
    // The editor is made once, at the first vendor, and reused by later calls in the same test.
    if (editor.UserID == 0) editor = {MakeUser("ed@example.com", "pw", {ws}).ID, "Ed"};
    auto made = st->Vendors().Create(ctx, v, editor);
    EXPECT_TRUE(made.has_value()) << made.error().Message();
    return v;
  }
  // A UserID of 0 means that no editor has been made yet.
  model::Actor editor;
};

TEST_F(VendorTest, CredentialsOpenUnderTheRingAndAnUnreadableOneSaysSoOnly) {
  if (SetUpEnded()) return;
  ASSERT_NO_FATAL_FAILURE(Build());
  auto ws = MakeWorkspace("acme");
  auto sealed = MakeVendor(ws.ID, "openai", a->AI->SealCredentials("sk-live").value());
  auto none = MakeVendor(ws.ID, "anthropic", "");
  // This ring is separate from the App's, so the row looks like any other with a credential, but
  // the App cannot open it.
  auto foreign_ring = crypto::ParseKeyring("9:" + std::string(64, 'b'), "9").value();
  auto foreign = MakeVendor(ws.ID, "deepseek", foreign_ring.Seal("sk-other").value());

  EXPECT_EQ(a->AI->VendorCredentials(ctx, ws.ID, sealed.ID).value(), "sk-live");
  EXPECT_EQ(a->AI->VendorCredentials(ctx, ws.ID, none.ID).value(), "");
  auto unreadable = a->AI->VendorCredentials(ctx, ws.ID, foreign.ID);
  ASSERT_FALSE(unreadable.has_value());
  // The identity is what callers match on; the message, checked next, shows that no detail from
  // the keyring gets through.
  EXPECT_TRUE(base::Is(unreadable.error(), ErrCredentialsUnreadable));
  EXPECT_EQ(unreadable.error().Message(), "vendor credentials cannot be decrypted");
  // The cause has to reach the log, since the caller is told only that the credential cannot be
  // read.
  EXPECT_TRUE(logs.Has("\"message\":\"open vendor credentials\"")) << logs.Text();
  // Both test keys start with "sk-", so this one check covers the credential that opened and the
  // one that did not.
  EXPECT_FALSE(logs.Has("sk-")) << "no secret in the log";

  // The gateway opens credentials through the App: a model of that vendor
  // fails to resolve with the same error.
  model::AIModel m;
  m.WorkspaceID = ws.ID;
  m.VendorID = foreign.ID;
  m.ModelKey = "deepseek-chat";
  ASSERT_TRUE(st->AIModels().Create(ctx, m, {}).has_value());
  // Resolving needs the vendor's key, so the failure shows up here, before any request is made
  // with the model.
  auto resolved = a->Gateway->Resolve(ctx, ws.ID, m.ID);
  ASSERT_FALSE(resolved.has_value());
  EXPECT_TRUE(base::Is(resolved.error(), ErrCredentialsUnreadable)) << resolved.error().Message();

  // An ID 1000 above a real one matches no row, and the store's error must come through without
  // being turned into the unreadable one.
  auto missing = a->AI->VendorCredentials(ctx, ws.ID, sealed.ID + 1000);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), store::ErrNotFound));
}

// Builds the App twice over the same stored rows: first with "old" as the primary key, then with
// "new". Both keys stay in the ring throughout, because the rewrap must open under the old key
// what it seals under the new one.
TEST_F(VendorTest, RewrapSealsAgainOnlyWhatAnOlderKeySealed) {
  if (SetUpEnded()) return;
  cfg.EncryptionKeys = "old:" + std::string(64, 'c') + ",new:" + std::string(64, 'd');
  cfg.EncryptionPrimaryKeyID = "old";
  ASSERT_NO_FATAL_FAILURE(Build());
  auto ws = MakeWorkspace("acme");
  // Sealed while "old" is still the primary key, so it has to be made before the second Build.
  auto older = MakeVendor(ws.ID, "openai", a->AI->SealCredentials("sk-old").value());
  auto none = MakeVendor(ws.ID, "anthropic", "");

  cfg.EncryptionPrimaryKeyID = "new";
  ASSERT_NO_FATAL_FAILURE(Build());
  auto current = MakeVendor(ws.ID, "mistral", a->AI->SealCredentials("sk-new").value());
  // The sealed text is kept from before the run, so that the comparison below can show the row was
  // left alone and not sealed a second time.
  const std::string current_sealed = st->Vendors().GetByID(ctx, ws.ID, current.ID).value().Credentials;

  // Of three vendors only one counts: "anthropic" has no credential, and "mistral" was already
  // sealed under the new key.
  EXPECT_EQ(a->AI->RewrapVendorCredentials(ctx, ws.ID).value(), 1);
  auto rewrapped = st->Vendors().GetByID(ctx, ws.ID, older.ID).value();
  EXPECT_FALSE(a->Keyring.NeedsRewrap(rewrapped.Credentials));
  EXPECT_EQ(a->AI->VendorCredentials(ctx, ws.ID, older.ID).value(), "sk-old");
  EXPECT_EQ(rewrapped.UpdatedByName, "Ed") << "saved under its last editor";
  EXPECT_EQ(st->Vendors().GetByID(ctx, ws.ID, current.ID).value().Credentials, current_sealed);
  EXPECT_FALSE(st->Vendors().GetByID(ctx, ws.ID, none.ID).value().HasCredentials());
  // A second run finds nothing under the old key, so repeating the call does no further work.
  EXPECT_EQ(a->AI->RewrapVendorCredentials(ctx, ws.ID).value(), 0) << "nothing left to do";
}

// Covers both ways to end up not listed: a vendor kind that keeps no list, and an address where
// nothing answers.
TEST_F(VendorTest, AVendorThatCannotListIsNotListedAndNeverBlocks) {
  if (SetUpEnded()) return;
  ASSERT_NO_FATAL_FAILURE(Build());
  auto ws = MakeWorkspace("acme");
  model::AIVendor azure;
  azure.WorkspaceID = ws.ID;
  azure.VendorKey = "azure-openai";
  azure.Name = "Azure";
  azure.BaseURL = "https://x.openai.azure.com";
  ASSERT_TRUE(st->Vendors().Create(ctx, azure, {}).has_value());
  auto down = MakeVendor(ws.ID, "openai-compatible", a->AI->SealCredentials("k").value());

  auto catalog = a->AI->VendorModels(ctx, ws.ID, azure.ID);
  EXPECT_FALSE(catalog.Listed);
  EXPECT_TRUE(catalog.Models.empty());
  // Has to come before the offer below, whose failed listing writes this very message to the same
  // log.
  EXPECT_FALSE(logs.Has("vendor did not list its models")) << "a vendor without a list is no warning";

  // ModelOffered gets its list through VendorModels, so a vendor that is down gives an empty offer
  // plus a logged warning, and no error for the caller to handle.
  auto offer = a->AI->ModelOffered(ctx, ws.ID, down.ID, "anything");
  EXPECT_FALSE(offer.Listed);
  EXPECT_FALSE(offer.Offered);
  EXPECT_TRUE(offer.IDs.empty());
  EXPECT_TRUE(logs.Has("vendor did not list its models")) << logs.Text();
}

}  // namespace
}  // namespace kuv::app
