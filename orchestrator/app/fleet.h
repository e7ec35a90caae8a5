// The inference machines of the deployment: their authority and trust,
// joining, the machines added by certificate, their models as the
// workspaces use them, downloads and the model-library credential.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "inference/records.h"
#include "logging/logging.h"

namespace kuv::crypto {
class Keyring;
}  // namespace kuv::crypto
namespace kuv::inference {
class Node;
}  // namespace kuv::inference
namespace kuv::model {
struct Actor;
struct AIModel;
struct AIVendor;
struct InferenceNode;
struct Job;
struct Workspace;
}  // namespace kuv::model
namespace kuv::nodeca {
class Authority;
}  // namespace kuv::nodeca
namespace kuv::provider::outbound {
class Client;
}  // namespace kuv::provider::outbound
namespace kuv::store {
class AIModelStore;
class JobStore;
struct NodeAuthority;
class NodeAuthorityStore;
class NodeJoinStore;
class NodeStore;
class VendorStore;
class WorkspaceStore;
}  // namespace kuv::store
namespace kuv::store::modellibrary {
class CredentialStore;
}  // namespace kuv::store::modellibrary

namespace kuv::app {

class JobQueue;

// Any sealed value this server's key ring cannot open: vendor credentials,
// machine keys, join tokens, the machine authority's key, the model-library
// credential.
extern const base::Error ErrCredentialsUnreadable;  // "vendor credentials cannot be decrypted"
// The credential sealed under the ring's primary key; "seal credentials: %w".
base::Result<std::string> SealCredentials(const crypto::Keyring& ring, std::string_view credentials);

// Every refusal of a machine join wraps this, compared by identity.
extern const base::Error ErrJoinRefused;  // "that join token is not valid here"

// The answer to a machine's join.
struct JoinAnswer {
  std::string Name;
  std::string BaseURL;      // "https://" host:port "/v1"
  bool Joined = false;      // false for a rejoin of a known node id
  std::string Authority;    // the authority certificate, PEM
  std::string Certificate;  // the machine's new certificate, PEM
};
base::Json ToJson(const JoinAnswer& a);

// Whether the model-library credential is set, by whom and when; never the
// credential itself.
struct LibraryCredentialInfo {
  bool Configured = false;
  std::optional<int64_t> UpdatedBy;
  std::optional<base::Time> UpdatedAt;
};
base::Json ToJson(const LibraryCredentialInfo& c);

// A machine's record is readable but it cannot be addressed as a machine.
extern const base::Error ErrNoSuchMachine;  // "no such machine"

// One machine as listed: its record and whether it answered.
struct NodeSummary {
  int64_t ID = 0;
  std::string NodeID;
  std::string Name;
  std::string BaseURL;
  std::string Version;
  bool Reachable = false;
  std::string Problem;             // why not, for people; empty when fine
  std::optional<base::Json> Info;  // what the machine said about itself
  std::optional<base::Time> CertExpiresAt;
};
base::Json ToJson(const NodeSummary& s);

// A workspace that uses a machine's model, and its model's id there.
struct ModelWorkspace {
  int64_t WorkspaceID = 0;
  std::string Name;
  int64_t ModelID = 0;
};

struct NodeModel {
  inference::Model Model;
  std::vector<ModelWorkspace> Workspaces;
};

// One machine in full: its summary, models and downloads.
struct NodeDetail {
  NodeSummary Summary;
  std::vector<NodeModel> Models;
  std::vector<inference::Pull> Pulls;
};
base::Json ToJson(const NodeDetail& d);

// One sentence for people about a failure to reach a machine.
std::string NodeProblem(const base::Error& err);
// The machine refused because it no longer has the thing asked about (404).
bool IsGone(const base::Error& err);

class MachineTrust;
class Permissions;

class InferenceMachines {
 public:
  // `queue` is the App's, attached after start; `rights` names who acts.
  InferenceMachines(store::NodeStore& nodes, store::NodeAuthorityStore& authority, store::NodeJoinStore& joins,
                    store::modellibrary::CredentialStore& library, store::AIModelStore& models,
                    store::VendorStore& vendors, store::WorkspaceStore& workspaces, store::JobStore& jobs,
                    const crypto::Keyring& keyring, const JobQueue& queue, Permissions& rights, logging::Logger log,
                    logging::Logger fleet_events);
  InferenceMachines(const InferenceMachines&) = delete;
  InferenceMachines& operator=(const InferenceMachines&) = delete;
  ~InferenceMachines();

  // The deployment's machine authority, loaded from the store or created
  // (and stored, its key sealed) on first use, with the rest of the trust.
  base::Result<const nodeca::Authority*> MachineAuthority(const base::Context& ctx);
  // The client of a machine's control API: pinned to its certificate when
  // it has one, else checked for its node id.
  base::Result<std::shared_ptr<provider::outbound::Client>> MachineControlClient(const base::Context& ctx,
                                                                                 const std::string& node_id,
                                                                                 const std::string& pinned_pem);
  // The client of a machine's chat API by its row id: the pinned client of
  // a machine added by certificate, else (also when the machine cannot be
  // read) the general client.
  base::Result<std::shared_ptr<provider::outbound::Client>> MachineClient(int64_t machine_id);

  // A token with which an inference machine joins this server: the
  // authority's fingerprint, "_" and 24 random bytes in unpadded URL-safe
  // Base64, stored sealed for the person for one hour.
  base::Result<std::string> MintJoinToken(const base::Context& ctx, int64_t user_id);
  // A machine's signed join request: checks it, issues the machine its
  // certificate, spends the token and stores the machine. A new node id
  // joins with a live token; a stored one only with its current machine
  // key. Refusals wrap ErrJoinRefused. `source` is the connection's own
  // address.
  base::Result<JoinAnswer> JoinNode(const base::Context& ctx, std::string_view source, std::string_view body,
                                    std::string_view signature);

  base::Result<LibraryCredentialInfo> DescribeLibraryCredential(const base::Context& ctx);
  // The stored model-library credential, opened; empty when none is stored.
  base::Result<std::string> LibraryCredential(const base::Context& ctx);
  // Refuses a blank credential with "a credential cannot be blank".
  base::Result<> SetLibraryCredential(const base::Context& ctx, std::string_view credential, int64_t user_id);
  base::Result<> ClearLibraryCredential(const base::Context& ctx);

  // A ready client of the stored machine. `record` receives the machine's
  // record whenever it was read, also when making the client failed.
  base::Result<inference::Node> Node(const base::Context& ctx, int64_t machine_id,
                                     model::InferenceNode* record = nullptr);
  // Every machine, probed all at once, in the store's order.
  base::Result<std::vector<NodeSummary>> Nodes(const base::Context& ctx);
  // One machine with its models (and the workspaces that use each) and its
  // downloads; a machine that cannot be reached is no error.
  base::Result<app::NodeDetail> NodeDetail(const base::Context& ctx, int64_t machine_id);
  // Gives the workspace a machine's model (the one it has already, if so).
  base::Result<model::AIModel> AttachNodeModel(const base::Context& ctx, int64_t machine_id, int64_t workspace_id,
                                               std::string_view uid, const model::Actor& actor);
  // Takes the machine model with this key from the workspace; its machine
  // vendor stays.
  base::Result<> DetachNodeModel(const base::Context& ctx, int64_t machine_id, int64_t workspace_id,
                                 std::string_view model_key);
  // Takes it from every workspace.
  base::Result<> ForgetNodeModel(const base::Context& ctx, int64_t machine_id, std::string_view model_key);

  // The authority certificate (PEM) and a fresh machine key for a machine
  // to be added by hand; nothing is stored.
  base::Result<std::pair<std::string, std::string>> MachineCertificate(const base::Context& ctx);
  // Stores a machine reached only when it presents exactly the pasted
  // certificate; refusals are sentences for people.
  base::Result<model::InferenceNode> AddPinnedMachine(const base::Context& ctx, std::string_view name,
                                                      std::string_view address, std::string_view certificate,
                                                      std::string_view key, const model::Actor& actor);
  // Renames, readdresses or repins a machine; blank means unchanged.
  base::Result<model::InferenceNode> EditMachineByNodeID(const base::Context& ctx, std::string_view node_id,
                                                         std::string_view name, std::string_view address,
                                                         std::string_view certificate, const model::Actor& actor);

  // Has the machine start a download and queues the "model.pull" job that
  // follows it; a job that cannot be stored is logged, not failed.
  base::Result<inference::Pull> StartModelPull(const base::Context& ctx, int64_t workspace_id, int64_t machine_id,
                                               std::string_view repo, std::string_view revision, std::string_view file);
  // The "model.pull" job: asks the machine about the download every 2 s
  // until it is finished or gone, giving up after 300 s of silence by
  // WallClock.
  base::Result<> RunModelPullJob(const base::Context& ctx, const model::Job& job);

  // Forgets the machine's record.
  base::Result<> Forget(const base::Context& ctx, int64_t machine_id);
  // Every workspace: those a machine's models can be given to.
  base::Result<std::vector<model::Workspace>> Workspaces(const base::Context& ctx);
  // The workspace's models and vendors, to see which reach a machine.
  base::Result<std::vector<model::AIModel>> WorkspaceModels(const base::Context& ctx, int64_t workspace_id);
  base::Result<std::vector<model::AIVendor>> WorkspaceVendors(const base::Context& ctx, int64_t workspace_id);
  const logging::Logger& Log() const { return log_; }

  // The time as the download jobs read it to measure a machine's silence;
  // tests move it.
  const base::Clock* WallClock = &base::SystemClock();

 private:
  base::Result<MachineTrust*> Trust(const base::Context& ctx);
  // Logs how a finished download ended; fails when its model cannot be read.
  base::Result<> SettleModelPull(const base::Context& ctx, const inference::Node& node, const inference::Pull& pull);
  // The client of a machine record already read.
  base::Result<inference::Node> NodeOf(const base::Context& ctx, const model::InferenceNode& record);
  // The summary of one machine, asked for its info.
  NodeSummary Probe(const base::Context& ctx, const model::InferenceNode& record);
  // Model key -> the workspaces' models that point at the machine.
  base::Result<std::map<std::string, std::vector<ModelWorkspace>>> ModelReach(const base::Context& ctx,
                                                                              int64_t machine_id);
  // The workspace's vendor for the machine, made when missing.
  base::Result<model::AIVendor> PointerTo(const base::Context& ctx, int64_t workspace_id,
                                          const model::InferenceNode& machine, const model::Actor& actor);
  base::Result<nodeca::Authority> LoadOrCreateAuthority(const base::Context& ctx);
  base::Result<nodeca::Authority> OpenAuthority(const store::NodeAuthority& stored);

  store::NodeStore& nodes_;
  store::NodeAuthorityStore& authority_;
  store::NodeJoinStore& joins_;
  store::modellibrary::CredentialStore& library_;
  store::AIModelStore& models_;
  store::VendorStore& vendors_;
  store::WorkspaceStore& workspaces_;
  store::JobStore& jobs_;
  const crypto::Keyring& keyring_;
  const JobQueue& queue_;
  Permissions& rights_;
  logging::Logger log_;
  logging::Logger fleet_events_;
  // The machine trust, made on first use under its lock.
  std::mutex machine_trust_once_;
  std::unique_ptr<MachineTrust> trust_;
};

}  // namespace kuv::app
