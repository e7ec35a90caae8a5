// The provider gateway turns a workspace's model number into a ready
// Provider: it reads the model and its vendor, refuses what is switched
// off, opens the vendor's sealed credential and builds the client of that
// vendor's wire protocol. `Prepare` then fits each request to the model:
// the transcript trimmed to its budget, the settings merged.
//
// One Gateway per process, read-only after start-up and shared without
// locks. Nothing is cached between resolutions, so a change to a model, a
// vendor or a credential applies from the next one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "base/context.h"
#include "base/error.h"
#include "model/config_records.h"
#include "provider/outbound/client.h"
#include "provider/provider.h"

namespace kuv::provider {

// Reads model and vendor records (the store, in the application).
class ModelLookup {
 public:
  virtual ~ModelLookup() = default;
  // The model with its vendor, in one read where the records allow.
  virtual base::Result<model::ModelWithVendor> ModelWithVendor(const base::Context& ctx, int64_t workspace_id,
                                                               int64_t model_id) = 0;
  virtual base::Result<model::AIVendor> Vendor(const base::Context& ctx, int64_t workspace_id, int64_t vendor_id) = 0;
};

// Opens a vendor's sealed credential; empty text for a vendor without one.
class CredentialOpener {
 public:
  virtual ~CredentialOpener() = default;
  virtual base::Result<std::string> VendorCredentials(const base::Context& ctx, int64_t workspace_id,
                                                      int64_t vendor_id) = 0;
  // The same for a vendor whose row was just read, its sealed credential
  // with it; unless an opener knows better, the row is read again.
  virtual base::Result<std::string> CredentialsOf(const base::Context& ctx, int64_t workspace_id,
                                                  const model::AIVendor& vendor) {
    return VendorCredentials(ctx, workspace_id, vendor.ID);
  }
};

// A ready client for one configured model.
struct Resolved {
  std::shared_ptr<provider::Provider> Provider;
  model::AIModel Model;
  model::AIVendor Vendor;

  // The request to send: `Model` is the model record's key (the request's
  // own is not used), the messages trimmed to the model's message budget,
  // and the settings merged: the request's, then the model's, then the
  // vendor's, the first non-empty value of a key winning.
  GenerateRequest Prepare(const GenerateRequest& req) const;
  // The same for a request whose messages' sizes (one per message, as
  // MessageSize measures it) and tools' size (ToolsSize) are known: nothing
  // is measured again, and the messages are moved, not copied.
  GenerateRequest Prepare(GenerateRequest req, std::span<const int64_t> sizes, int64_t tools_size) const;
  // Prepare sends messages of `messages_size` bytes whole, untrimmed, beside
  // tools of `tools_size`.
  bool SendsWhole(int64_t messages_size, int64_t tools_size) const;
};

// Builds the client of a vendor from its record and opened credential.
using ProviderBuilder =
    std::function<base::Result<std::shared_ptr<Provider>>(const model::AIVendor& vendor, const std::string& key)>;
// The HTTP client that reaches an inference machine, by its row id.
using MachineClient = std::function<base::Result<std::shared_ptr<provider::outbound::Client>>(int64_t machine_id)>;

class Gateway {
 public:
  Gateway(std::shared_ptr<ModelLookup> lookup, std::shared_ptr<CredentialOpener> credentials);

  // Set once at start-up, before any request is served.
  void UseMachineClient(MachineClient machine) { machine_ = std::move(machine); }
  void UseProviderBuilder(ProviderBuilder build) { build_ = std::move(build); }

  // The model's client. Fails with the store's error, ErrModelDisabled,
  // ErrVendorDisabled, the opener's error or the builder's.
  base::Result<Resolved> Resolve(const base::Context& ctx, int64_t workspace_id, int64_t model_id) const;

  // The vendor's model list; a disabled vendor can still be asked.
  base::Result<std::vector<ModelInfo>> VendorModels(const base::Context& ctx, int64_t workspace_id,
                                                    int64_t vendor_id) const;

  // The gateway's own builder: Anthropic for "anthropic", else the client
  // the dialect's wire names.
  base::Result<std::shared_ptr<Provider>> BuildProvider(const model::AIVendor& vendor, const std::string& key) const;

 private:
  base::Result<std::shared_ptr<Provider>> Build(const model::AIVendor& vendor, const std::string& key) const;

  std::shared_ptr<ModelLookup> lookup_;
  std::shared_ptr<CredentialOpener> credentials_;
  ProviderBuilder build_;
  MachineClient machine_;
};

// The process's gateway, with its own client builder and no machine client.
std::shared_ptr<Gateway> NewGateway(std::shared_ptr<ModelLookup> lookup, std::shared_ptr<CredentialOpener> credentials);

// The settings of a call: walk the layers in order; a key takes its first
// non-empty value.
model::Settings MergeSettings(const model::Settings& request, const model::Settings& model,
                              const model::Settings& vendor);

}  // namespace kuv::provider
