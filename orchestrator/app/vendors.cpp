// A workspace's vendors and models beyond plain store calls: sealing and
// opening credentials, the vendor's own model list, re-sealing under the
// current primary key, and the field checks of definitions.
#include "app/vendors.h"

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include <algorithm>

#include <fmt/format.h>

#include "app/fleet.h"
#include "base/text.h"
#include "crypto/keyring.h"
#include "provider/explain.h"
#include "provider/gateway.h"
#include "store/config.h"

namespace kuv::app {

using base::Context;
using base::Errorf;
using base::Fail;
using base::Result;

// "models" starts as an explicit array, so an empty catalogue is written as [] and not as null. A
// default catalogue becomes {"listed":false,"models":[]}.
base::Json ToJson(const VendorCatalog& c) {
  base::Json models = base::Json::array();
  for (const auto& m : c.Models) {
    base::Json entry = {{"id", m.ID}};
    // A model without a display name gets no "name" key at all, so a reader has to fall back on
    // "id".
    if (!m.Name.empty()) entry["name"] = m.Name;
    models.push_back(std::move(entry));
  }
  base::Json out{{"listed", c.Listed}, {"models", std::move(models)}};
  // Both keys go out together or not at all: a listed catalogue drops its Problem, and a Reason
  // without a Problem is dropped too.
  if (!c.Listed && !c.Problem.empty()) {
    out["problem"] = c.Problem;
    out["reason"] = c.Reason;
  }
  return out;
}

namespace {

// Why a vendor's models could not be listed, for the person who set it up.
std::string CatalogReason(std::string_view problem, const model::AIVendor* vendor, const base::Error& err) {
  // The vendor may be null when its row could not be read, so both the name and the address have
  // general words to fall back on. They are worded to fit into the sentences below, which is why
  // one starts with a capital and the other does not.
  const std::string name = vendor == nullptr || vendor->Name.empty() ? std::string("The vendor") : vendor->Name;
  const std::string where =
      vendor == nullptr || vendor->BaseURL.empty() ? std::string("its default address") : base::Quote(vendor->BaseURL);
  if (problem == "key") return fmt::format("{} did not accept the API key: enter the key again.", name);
  if (problem == "address") {
    return fmt::format(
        "Something answers at {}, but not as {} does: the address is wrong (an OpenAI-style address usually ends in "
        "/v1).",
        where, name);
  }
  if (problem == "unreachable") {
    return fmt::format("Nothing answered at {}: check the address, and that the service there is running.", where);
  }
  if (problem == "certificate") {
    return fmt::format("The certificate of {} could not be verified, so the connection was stopped.", where);
  }
  // Every problem class without a sentence of its own ends here and shows the error's own text, of
  // which at most the first 300 bytes are kept.
  constexpr size_t kShown = 300;
  std::string text = err.Message();
  if (text.size() > kShown) text = text.substr(0, kShown) + "...";
  return fmt::format("{} could not list its models at {}: {}", name, where, text);
}

}  // namespace

// Takes the ring as an argument, so code that holds a keyring but no Vendors can seal in the same
// way.
Result<std::string> SealCredentials(const crypto::Keyring& ring, std::string_view credentials) {
  auto sealed = ring.Seal(credentials);
  if (!sealed) return Fail(Errorf("seal credentials: {}", sealed.error()));
  return sealed;
}

// The app:: is needed: inside the class the plain name finds this one-argument member, which hides
// the free function.
Result<std::string> Vendors::SealCredentials(std::string_view credentials) const {
  return app::SealCredentials(keyring_, credentials);
}

// The row is looked up within the workspace first, and the store's error is passed on unwrapped,
// so a caller can still tell a missing vendor from a credential that does not open.
Result<std::string> Vendors::VendorCredentials(const Context& ctx, int64_t workspace_id, int64_t vendor_id) {
  auto vendor = vendors_.GetByID(ctx, workspace_id, vendor_id);
  if (!vendor) return Fail(vendor.error());
  return OpenCredentials(*vendor);
}

Result<std::string> Vendors::OpenCredentials(const model::AIVendor& vendor) const {
  // A vendor without a credential is a success with an empty string, not an error, so callers must
  // not take success to mean there is a key.
  if (!vendor.HasCredentials()) return std::string();
  auto opened = keyring_.Open(vendor.Credentials);
  if (!opened) {
    // The keyring's own error goes to the log only. The caller gets the fixed
    // ErrCredentialsUnreadable, which it can match by identity.
    log_.Error().Int("vendor_id", vendor.ID).Err(opened.error()).Msg("open vendor credentials");
    return Fail(ErrCredentialsUnreadable);
  }
  return opened;
}

// Turns every outcome of the gateway call into a catalogue: a list, a kind of vendor that keeps
// none, or a failure put into words for the person.
VendorCatalog Vendors::VendorModels(const Context& ctx, int64_t workspace_id, int64_t vendor_id) {
  auto listed = gateway_->VendorModels(ctx, workspace_id, vendor_id);
  if (listed) return VendorCatalog{.Listed = true, .Models = std::move(*listed)};
  // Tested before the warning is logged, because a vendor kind without a list is an expected
  // answer and not a fault to look into.
  if (base::Is(listed.error(), provider::ErrNoModelList)) {
    return VendorCatalog{.Problem = "no_list",
                         .Reason =
                             "This kind of vendor does not list its models: enter the model's name as the "
                             "vendor gives it."};
  }
  log_.Warn().Int("vendor_id", vendor_id).Err(listed.error()).Msg("vendor did not list its models");
  // The row is read only to put the vendor's name and address into the sentence. If this read
  // fails as well, its error is dropped and CatalogReason gets null.
  auto vendor = vendors_.GetByID(ctx, workspace_id, vendor_id);
  VendorCatalog out{.Problem = provider::Explain(listed.error())};
  // Problem has to be set by now, since CatalogReason picks its sentence by that class.
  out.Reason = CatalogReason(out.Problem, vendor ? &*vendor : nullptr, listed.error());
  return out;
}

// Works on the record and key it is given: it reads no stored vendor and writes none, so unsaved
// settings can be tried.
VendorTrial Vendors::TryVendor(const Context& ctx, const model::AIVendor& vendor, const std::string& key) const {
  auto built = gateway_->BuildProvider(vendor, key);
  // Settings from which no provider can be built end the trial here, before the vendor is asked
  // for anything.
  if (!built) return {false, built.error().Message()};
  auto listed = (*built)->ListModels(ctx);
  if (listed) {
    return {true, listed->size() == 1 ? "Connected: the vendor offers 1 model."
                                      : fmt::format("Connected: the vendor offers {} models.", listed->size())};
  }
  // Counts as OK although the key has not been proven, since there is no list to try it on; the
  // message says so.
  if (base::Is(listed.error(), provider::ErrNoModelList)) {
    return {true, "This vendor keeps no list of models to ask for, so the key is tried at the first answer."};
  }
  return {false, fmt::format("Trying these settings failed: {}", listed.error().Message())};
}

// Listed tells two negatives apart: false means the vendor's models are unknown, while true with
// Offered false means the key really is not in the list. The match is exact, including case.
ModelOffer Vendors::ModelOffered(const Context& ctx, int64_t workspace_id, int64_t vendor_id,
                                 std::string_view model_key) {
  VendorCatalog catalog = VendorModels(ctx, workspace_id, vendor_id);
  ModelOffer offer;
  if (!catalog.Listed) return offer;
  offer.Listed = true;
  for (const auto& m : catalog.Models) {
    // The loop goes on after a match, because IDs must hold the whole list.
    if (m.ID == model_key) offer.Offered = true;
    offer.IDs.push_back(m.ID);
  }
  return offer;
}

Result<std::vector<model::AIVendor>> Vendors::VendorList(const Context& ctx, int64_t workspace_id) {
  return vendors_.List(ctx, workspace_id);
}

Result<model::AIVendor> Vendors::VendorByID(const Context& ctx, int64_t workspace_id, int64_t vendor_id) {
  return vendors_.GetByID(ctx, workspace_id, vendor_id);
}

// The record is passed by reference because the store writes the new row's ID into it.
Result<> Vendors::AddVendor(const Context& ctx, model::AIVendor& vendor, const model::Actor& actor) {
  return vendors_.Create(ctx, vendor, actor);
}

Result<> Vendors::ChangeVendor(const Context& ctx, model::AIVendor& vendor, const model::Actor& actor,
                               bool forget_kept_key) {
  return vendors_.Update(
      ctx, vendor, actor,
      forget_kept_key ? store::VendorStore::StoredCredentials::kForget : store::VendorStore::StoredCredentials::kKeep);
}

Result<> Vendors::ForgetVendorCredentials(const Context& ctx, int64_t workspace_id, int64_t vendor_id,
                                          const model::Actor& actor) {
  return vendors_.ClearCredentials(ctx, workspace_id, vendor_id, actor);
}

Result<> Vendors::RemoveVendor(const Context& ctx, int64_t workspace_id, int64_t vendor_id) {
  return vendors_.Delete(ctx, workspace_id, vendor_id);
}

Result<std::vector<model::AIModel>> Vendors::ModelList(const Context& ctx, int64_t workspace_id) {
  return models_.List(ctx, workspace_id);
}

Result<model::AIModel> Vendors::ModelByID(const Context& ctx, int64_t workspace_id, int64_t model_id) {
  return models_.GetByID(ctx, workspace_id, model_id);
}

Result<> Vendors::AddModel(const Context& ctx, model::AIModel& m, const model::Actor& actor) {
  return models_.Create(ctx, m, actor);
}

Result<> Vendors::ChangeModel(const Context& ctx, model::AIModel& m, const model::Actor& actor) {
  return models_.Update(ctx, m, actor);
}

Result<> Vendors::RemoveModel(const Context& ctx, int64_t workspace_id, int64_t model_id) {
  return models_.Delete(ctx, workspace_id, model_id);
}

// Each vendor is written on its own and the first failure ends the run, with the vendor's ID in
// the error instead of a count. No transaction is opened here. A credential already under the
// primary key is skipped, so the call can be repeated.
Result<int64_t> Vendors::RewrapVendorCredentials(const Context& ctx, int64_t workspace_id) {
  auto vendors = vendors_.List(ctx, workspace_id);
  if (!vendors) return Fail(vendors.error());
  int64_t done = 0;
  for (auto& vendor : *vendors) {
    // The check for a credential comes first, so the keyring is never asked about an empty one.
    if (!vendor.HasCredentials() || !keyring_.NeedsRewrap(vendor.Credentials)) continue;
    auto opened = keyring_.Open(vendor.Credentials);
    if (!opened) return Fail(Errorf("open vendor {}: {}", vendor.ID, opened.error()));
    auto sealed = keyring_.Seal(*opened);
    if (!sealed) return Fail(Errorf("reseal vendor {}: {}", vendor.ID, sealed.error()));
    vendor.Credentials = std::move(*sealed);
    // Unchanged() stands in for the actor so that the row keeps the name of its last editor: a
    // change of key is nobody's edit. The newly sealed credential travels in the record itself.
    if (auto r = vendors_.Update(ctx, vendor, vendor.Unchanged(), store::VendorStore::StoredCredentials::kKeep); !r) {
      return Fail(Errorf("store vendor {}: {}", vendor.ID, r.error()));
    }
    ++done;
  }
  return done;
}

namespace {

// An absolute http(s) address with a host: anything else ("htp:/x", a bare
// host name) would only fail later, at the first turn, in words about the
// vendor instead of the address.
bool IsWebAddress(std::string_view address) {
  // The absolute form needs a scheme, so "api.openai.com" fails here. It also allows no fragment,
  // so an address with "#" in it is refused.
  auto url = boost::urls::parse_absolute_uri(address);
  if (!url) return false;
  const std::string scheme = base::AsciiLower(url->scheme());
  return (scheme == "http" || scheme == "https") && url->has_authority() && !url->encoded_host().empty();
}

}  // namespace

// Checks all fields instead of stopping at the first problem, so a form can mark each of them at
// once.
FieldProblems VendorProblems(const model::AIVendor& vendor) {
  FieldProblems problems;
  if (base::TrimSpace(vendor.Name).empty()) problems["name"] = "a name is required";
  const auto& keys = model::VendorKeys();
  // Keys are compared exactly: "Anthropic" is unknown where "anthropic" is accepted. The need for
  // an address is only asked of a known key.
  if (std::find(keys.begin(), keys.end(), vendor.VendorKey) == keys.end()) {
    problems["vendor_key"] = "unknown vendor";
  } else if (model::RequiresBaseURL(vendor.VendorKey) && vendor.BaseURL.empty()) {
    problems["base_url"] = "this vendor has no default endpoint, so one is required";
  }
  // Applies to any vendor that gives an address, even one with a default endpoint. It cannot
  // overwrite the "required" sentence above, which needs an empty address.
  if (!vendor.BaseURL.empty() && !IsWebAddress(vendor.BaseURL)) {
    problems["base_url"] = "must be an http or https address, like https://api.example.com/v1";
  }
  return problems;
}

FieldProblems ModelProblems(const model::AIModel& m) {
  FieldProblems problems;
  if (m.ModelKey.empty()) problems["model_key"] = "the vendor's own name for the model is required";
  const auto& types = model::ModelTypes();
  if (std::find(types.begin(), types.end(), m.Type) == types.end()) problems["type"] = "unknown model type";
  // Zero is accepted for the window and for both prices; only values below it are refused.
  if (m.ContextWindow < 0) problems["context_window"] = "cannot be negative";
  if (m.InputPricePer1M < 0) problems["input_price_per_1m"] = "cannot be negative";
  if (m.OutputPricePer1M < 0) problems["output_price_per_1m"] = "cannot be negative";
  return problems;
}

}  // namespace kuv::app
