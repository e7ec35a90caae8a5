// A workspace's vendors and models beyond plain store calls: sealing and
// opening credentials, the vendor's own model list, re-sealing under the
// current primary key, and the field checks of definitions.
#include "app/vendors.h"

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include <algorithm>

#include "app/fleet.h"
#include "base/text.h"

namespace kuv::app {

using base::Context;
using base::Errorf;
using base::Fail;
using base::Result;

base::Json ToJson(const VendorCatalog& c) {
  base::Json models = base::Json::array();
  for (const auto& m : c.Models) {
    base::Json entry = {{"id", m.ID}};
    if (!m.Name.empty()) entry["name"] = m.Name;
    models.push_back(std::move(entry));
  }
  return base::Json{{"listed", c.Listed}, {"models", std::move(models)}};
}

Result<std::string> SealCredentials(const crypto::Keyring& ring, std::string_view credentials) {
  auto sealed = ring.Seal(credentials);
  if (!sealed) return Fail(Errorf("seal credentials: {}", sealed.error()));
  return sealed;
}

Result<std::string> Vendors::SealCredentials(std::string_view credentials) const {
  return app::SealCredentials(keyring_, credentials);
}

Result<std::string> Vendors::VendorCredentials(const Context& ctx, int64_t workspace_id, int64_t vendor_id) {
  auto vendor = vendors_.GetByID(ctx, workspace_id, vendor_id);
  if (!vendor) return Fail(vendor.error());
  if (!vendor->HasCredentials()) return std::string();
  auto opened = keyring_.Open(vendor->Credentials);
  if (!opened) {
    log_.Error().Int("vendor_id", vendor_id).Err(opened.error()).Msg("open vendor credentials");
    return Fail(ErrCredentialsUnreadable);
  }
  return opened;
}

VendorCatalog Vendors::VendorModels(const Context& ctx, int64_t workspace_id, int64_t vendor_id) {
  auto listed = gateway_->VendorModels(ctx, workspace_id, vendor_id);
  if (listed) return VendorCatalog{true, std::move(*listed)};
  if (!base::Is(listed.error(), provider::ErrNoModelList)) {
    log_.Warn().Int("vendor_id", vendor_id).Err(listed.error()).Msg("vendor did not list its models");
  }
  return VendorCatalog{};
}

VendorTrial Vendors::TryVendor(const Context& ctx, const model::AIVendor& vendor, const std::string& key) const {
  auto built = gateway_->BuildProvider(vendor, key);
  if (!built) return {false, built.error().Message()};
  auto listed = (*built)->ListModels(ctx);
  if (listed) {
    return {true, listed->size() == 1 ? "Connected: the vendor offers 1 model."
                                      : fmt::format("Connected: the vendor offers {} models.", listed->size())};
  }
  if (base::Is(listed.error(), provider::ErrNoModelList)) {
    return {true, "This vendor keeps no list of models to ask for, so the key is tried at the first answer."};
  }
  return {false, fmt::format("Trying these settings failed: {}", listed.error().Message())};
}

ModelOffer Vendors::ModelOffered(const Context& ctx, int64_t workspace_id, int64_t vendor_id,
                                 std::string_view model_key) {
  VendorCatalog catalog = VendorModels(ctx, workspace_id, vendor_id);
  ModelOffer offer;
  if (!catalog.Listed) return offer;
  offer.Listed = true;
  for (const auto& m : catalog.Models) {
    if (m.ID == model_key) offer.Offered = true;
    offer.IDs.push_back(m.ID);
  }
  return offer;
}

Result<int64_t> Vendors::RewrapVendorCredentials(const Context& ctx, int64_t workspace_id) {
  auto vendors = vendors_.List(ctx, workspace_id);
  if (!vendors) return Fail(vendors.error());
  int64_t done = 0;
  for (auto& vendor : *vendors) {
    if (!vendor.HasCredentials() || !keyring_.NeedsRewrap(vendor.Credentials)) continue;
    auto opened = keyring_.Open(vendor.Credentials);
    if (!opened) return Fail(Errorf("open vendor {}: {}", vendor.ID, opened.error()));
    auto sealed = keyring_.Seal(*opened);
    if (!sealed) return Fail(Errorf("reseal vendor {}: {}", vendor.ID, sealed.error()));
    vendor.Credentials = std::move(*sealed);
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
  auto url = boost::urls::parse_absolute_uri(address);
  if (!url) return false;
  const std::string scheme = base::AsciiLower(url->scheme());
  return (scheme == "http" || scheme == "https") && url->has_authority() && !url->encoded_host().empty();
}

}  // namespace

FieldProblems VendorProblems(const model::AIVendor& vendor) {
  FieldProblems problems;
  if (base::TrimSpace(vendor.Name).empty()) problems["name"] = "a name is required";
  const auto& keys = model::VendorKeys();
  if (std::find(keys.begin(), keys.end(), vendor.VendorKey) == keys.end()) {
    problems["vendor_key"] = "unknown vendor";
  } else if (model::RequiresBaseURL(vendor.VendorKey) && vendor.BaseURL.empty()) {
    problems["base_url"] = "this vendor has no default endpoint, so one is required";
  }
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
  if (m.ContextWindow < 0) problems["context_window"] = "cannot be negative";
  if (m.InputPricePer1M < 0) problems["input_price_per_1m"] = "cannot be negative";
  if (m.OutputPricePer1M < 0) problems["output_price_per_1m"] = "cannot be negative";
  return problems;
}

}  // namespace kuv::app
