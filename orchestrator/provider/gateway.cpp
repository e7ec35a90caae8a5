/*
 * Resolves a model id to a client in a chain of steps that stops at the first failure: look up the
 * records, check they are active, open the credential, build the client. VendorModels takes a
 * shorter path through the same lookup, opener and builder. The Resolved value then shapes each
 * request through Prepare, which trims messages to the model's budget and merges three layers of
 * settings. Gateway's methods here are const and take no lock, so the two Use setters must have
 * run before requests are served.
 */
#include "provider/gateway.h"

#include "provider/anthropic.h"
#include "provider/budget.h"
#include "provider/dialect.h"
#include "provider/openai_compat.h"
#include "provider/openai_responses.h"

namespace kuv::provider {

using base::Fail;

Gateway::Gateway(std::shared_ptr<ModelLookup> lookup, std::shared_ptr<CredentialOpener> credentials)
    : lookup_(std::move(lookup)), credentials_(std::move(credentials)) {}

std::shared_ptr<Gateway> NewGateway(std::shared_ptr<ModelLookup> lookup,
                                    std::shared_ptr<CredentialOpener> credentials) {
  return std::make_shared<Gateway>(std::move(lookup), std::move(credentials));
}

// A builder set with UseProviderBuilder replaces BuildProvider entirely, for Resolve and
// VendorModels alike.
base::Result<std::shared_ptr<Provider>> Gateway::Build(const model::AIVendor& vendor, const std::string& key) const {
  if (build_) return build_(vendor, key);
  return BuildProvider(vendor, key);
}

// Both status checks come before the credential is opened, so a disabled model or vendor never
// causes its key to be read.
base::Result<Resolved> Gateway::Resolve(const base::Context& ctx, int64_t workspace_id, int64_t model_id) const {
  auto found = lookup_->ModelWithVendor(ctx, workspace_id, model_id);
  if (!found) return Fail(found.error());
  if (found->Model.Status != "active") return Fail(ErrModelDisabled);
  // Without its vendor's row the vendor's own read says why.
  if (!found->Vendor) {
    auto v = lookup_->Vendor(ctx, workspace_id, found->Model.VendorID);
    if (!v) return Fail(v.error());
    found->Vendor = std::move(*v);
  }
  // Bound only after the vendor has been filled in above; dereferencing an empty optional would be
  // undefined.
  model::AIVendor& v = *found->Vendor;
  if (v.Status != "active") return Fail(ErrVendorDisabled);
  auto key = credentials_->CredentialsOf(ctx, workspace_id, v);
  if (!key) return Fail(key.error());
  auto p = Build(v, *key);
  if (!p) return Fail(p.error());
  return Resolved{std::move(*p), std::move(found->Model), std::move(v)};
}

base::Result<std::vector<ModelInfo>> Gateway::VendorModels(const base::Context& ctx, int64_t workspace_id,
                                                           int64_t vendor_id) const {
  auto v = lookup_->Vendor(ctx, workspace_id, vendor_id);
  if (!v) return Fail(v.error());
  auto key = credentials_->VendorCredentials(ctx, workspace_id, v->ID);
  if (!key) return Fail(key.error());
  auto p = Build(*v, *key);
  if (!p) return Fail(p.error());
  return (*p)->ListModels(ctx);
}

base::Result<std::shared_ptr<Provider>> Gateway::BuildProvider(const model::AIVendor& vendor,
                                                               const std::string& key) const {
  // Returns ahead of the dialect lookup, so the endpoint and machine checks below concern the
  // other vendors only.
  if (vendor.VendorKey == "anthropic") return NewAnthropic(key, vendor.BaseURL);
  auto dialect = DialectFor(vendor.VendorKey);
  if (!dialect) return Fail(base::Errorf("{}: {}", ErrUnknownVendor, vendor.VendorKey));
  if (model::RequiresBaseURL(vendor.VendorKey) && vendor.BaseURL.empty()) {
    return Fail(base::Errorf("{}: {}", ErrNoEndpoint, vendor.VendorKey));
  }
  // Stays null for a vendor with NodeID 0 and is handed to the client constructors that way.
  std::shared_ptr<provider::outbound::Client> http;
  if (vendor.NodeID != 0) {
    // Calling an empty std::function would throw, so a gateway without a machine client reports an
    // error instead.
    if (!machine_) return Fail(ErrMachineUnreachable);
    auto c = machine_(vendor.NodeID);
    if (!c) return Fail(c.error());
    http = std::move(*c);
  }
  if (dialect->Wire == WireFormat::kResponses) return NewOpenAIResponses(key, vendor.BaseURL, http, *dialect);
  auto chat = NewOpenAICompatible(key, vendor.BaseURL, http, *dialect);
  if (!chat) return Fail(chat.error());
  return std::shared_ptr<Provider>(std::move(*chat));
}

// emplace leaves an existing key alone, so the earlier layer wins, and empty values are skipped so
// that they do not hide a later one. With a = "" in the request, "low" in the model and "high" in
// the vendor, a becomes "low".
model::Settings MergeSettings(const model::Settings& request, const model::Settings& model,
                              const model::Settings& vendor) {
  model::Settings out;
  for (const auto* layer : {&request, &model, &vendor}) {
    for (const auto& [k, v] : *layer) {
      if (!v.empty()) out.emplace(k, v);
    }
  }
  return out;
}

GenerateRequest Resolved::Prepare(const GenerateRequest& req) const {
  return Prepare(req, MessageSizes(req.Messages), ToolsSize(req.Tools));
}

// Uses the same MessageBudget call as Prepare; the two must stay alike for this answer to hold.
bool Resolved::SendsWhole(int64_t messages_size, int64_t tools_size) const {
  return WithinBudget(messages_size, MessageBudget(Model, tools_size));
}

// `sizes` must line up with req.Messages one to one. Fields are carried over by hand, so a new
// field of GenerateRequest reaches the vendor only once it is copied here.
GenerateRequest Resolved::Prepare(GenerateRequest req, std::span<const int64_t> sizes, int64_t tools_size) const {
  GenerateRequest out;
  out.Model = Model.ModelKey;
  Trimmed kept = TrimToBudget(std::move(req.Messages), sizes, MessageBudget(Model, tools_size));
  out.Messages = std::move(kept.Messages);
  // Counts what is left after trimming: 900 of kept messages and 100 of tools give 1000.
  out.Chars = kept.Size + tools_size;
  out.Tools = std::move(req.Tools);
  out.MaxTokens = req.MaxTokens;
  out.Temperature = req.Temperature;
  out.Reasoning = req.Reasoning;
  out.Settings = MergeSettings(req.Settings, Model.Settings, Vendor.Settings);
  return out;
}

}  // namespace kuv::provider
