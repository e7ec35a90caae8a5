// A workspace's vendors and models beyond plain store calls: sealing and
// opening credentials, the vendor's own model list, re-sealing under the
// current primary key, and the field checks of the configuration forms.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "logging/logging.h"
#include "model/config_records.h"
#include "provider/provider.h"

namespace kuv::crypto {
class Keyring;
}  // namespace kuv::crypto
namespace kuv::provider {
class Gateway;
}  // namespace kuv::provider
namespace kuv::store {
class AIModelStore;
class VendorStore;
}  // namespace kuv::store

namespace kuv::app {

// A vendor's model list as the console shows it.
struct VendorCatalog {
  bool Listed = false;                      // "listed"
  std::vector<provider::ModelInfo> Models;  // "models"; empty, never null, when not listed
  // Not listed: why, as the failure's class (provider::Explain, or
  // "no_list" for a kind that lists none) and one sentence for the person.
  std::string Problem;  // "problem"
  std::string Reason;   // "reason"
};
base::Json ToJson(const VendorCatalog& c);

// Whether a model key is among a vendor's models.
struct ModelOffer {
  bool Listed = false;  // the vendor gave its list
  bool Offered = false;
  std::vector<std::string> IDs;  // in the vendor's order
};

// What a vendor's endpoint and key gave when tried: its model list was
// read (or it keeps none to read), or the sentence of the failure.
struct VendorTrial {
  bool OK = false;
  std::string Message;
};

// A field's JSON key -> one sentence for the person; empty: acceptable.
using FieldProblems = std::map<std::string, std::string>;
FieldProblems VendorProblems(const model::AIVendor& vendor);
FieldProblems ModelProblems(const model::AIModel& model);
// An outside MCP server's name (with the ToolPrefix derived from it),
// address and authentication type.
FieldProblems MCPServerProblems(const model::MCPServer& server);
// What the names of a server's tools start with: the name's slug, cut to
// 64 bytes.
std::string MCPToolPrefix(std::string_view name);

// A workflow version's definition; the error's text is shown to the person.
base::Result<> ValidateDefinition(std::string_view definition);

class Vendors {
 public:
  // `gateway` is the App's, made after this service.
  Vendors(store::VendorStore& vendors, store::AIModelStore& models, const crypto::Keyring& keyring,
          const std::shared_ptr<provider::Gateway>& gateway, logging::Logger log)
      : vendors_(vendors), models_(models), keyring_(keyring), gateway_(gateway), log_(std::move(log)) {}

  base::Result<std::string> SealCredentials(std::string_view credentials) const;
  // The vendor's opened credential; empty for a vendor without one.
  base::Result<std::string> VendorCredentials(const base::Context& ctx, int64_t workspace_id, int64_t vendor_id);
  // The same for a vendor row in hand.
  base::Result<std::string> OpenCredentials(const model::AIVendor& vendor) const;
  // Never fails: a vendor that cannot list is "not listed".
  VendorCatalog VendorModels(const base::Context& ctx, int64_t workspace_id, int64_t vendor_id);
  ModelOffer ModelOffered(const base::Context& ctx, int64_t workspace_id, int64_t vendor_id,
                          std::string_view model_key);
  // Asks the vendor for its models with `key`, before anything is saved.
  VendorTrial TryVendor(const base::Context& ctx, const model::AIVendor& vendor, const std::string& key) const;
  // Seals again, under the primary key, every vendor credential of the
  // workspace sealed under another; answers how many.
  base::Result<int64_t> RewrapVendorCredentials(const base::Context& ctx, int64_t workspace_id);

  // "file_rules.<position>" -> one sentence per failing rule.
  FieldProblems FileRulesProblems(const base::Context& ctx, int64_t workspace_id,
                                  const std::vector<model::FileRule>& rules);
  // Empty when acceptable or when no model is given.
  std::string AudioModelProblem(const base::Context& ctx, int64_t workspace_id, std::optional<int64_t> model_id);

  // ---- The records as the console edits them ------------------------------
  // The workspace's vendors and models read, made, changed and removed, with
  // the store's rules and errors.
  base::Result<std::vector<model::AIVendor>> VendorList(const base::Context& ctx, int64_t workspace_id);
  base::Result<model::AIVendor> VendorByID(const base::Context& ctx, int64_t workspace_id, int64_t vendor_id);
  base::Result<> AddVendor(const base::Context& ctx, model::AIVendor& vendor, const model::Actor& actor);
  // Credentials are written when the record carries some; without them,
  // `forget_kept_key` forgets the stored ones in the same write (an
  // endpoint that moved to another host must not be sent the old key).
  base::Result<> ChangeVendor(const base::Context& ctx, model::AIVendor& vendor, const model::Actor& actor,
                              bool forget_kept_key);
  base::Result<> ForgetVendorCredentials(const base::Context& ctx, int64_t workspace_id, int64_t vendor_id,
                                         const model::Actor& actor);
  // store::ErrInUse while the vendor still has models.
  base::Result<> RemoveVendor(const base::Context& ctx, int64_t workspace_id, int64_t vendor_id);
  base::Result<std::vector<model::AIModel>> ModelList(const base::Context& ctx, int64_t workspace_id);
  base::Result<model::AIModel> ModelByID(const base::Context& ctx, int64_t workspace_id, int64_t model_id);
  base::Result<> AddModel(const base::Context& ctx, model::AIModel& m, const model::Actor& actor);
  base::Result<> ChangeModel(const base::Context& ctx, model::AIModel& m, const model::Actor& actor);
  base::Result<> RemoveModel(const base::Context& ctx, int64_t workspace_id, int64_t model_id);

 private:
  store::VendorStore& vendors_;
  store::AIModelStore& models_;
  const crypto::Keyring& keyring_;
  std::shared_ptr<provider::Gateway> gateway_;
  logging::Logger log_;
};

}  // namespace kuv::app
