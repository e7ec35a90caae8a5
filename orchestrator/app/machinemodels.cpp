// The deployment's inference machines and their models as workspaces use
// them: a machine's client from its record, the probed list and the full
// view of one machine, and giving machine models to workspaces (through a
// per-workspace vendor bound to the machine) or taking them away.
#include <algorithm>

#include "app/fleet.h"
#include "base/executor.h"
#include "crypto/keyring.h"
#include "inference/node.h"
#include "model/config_records.h"
#include "store/config.h"
#include "store/errors/errors.h"
#include "store/identity.h"
#include "store/machines.h"

namespace kuv::app {

using base::Context;
using base::Errorf;
using base::Fail;
using base::Result;

// NodeOf puts this in front of a failure to build a machine's client, so base::Is finds it and
// NodeProblem can tell such a record from a machine that stayed silent.
const base::Error ErrNoSuchMachine = base::Error::Sentinel("no such machine");

namespace {

// Starts out unreachable and without info, so that Probe and NodeDetail can return early at any
// step; they set Reachable only once the machine has answered Info.
NodeSummary SummaryOf(const model::InferenceNode& n) {
  return NodeSummary{.ID = n.ID,
                     .NodeID = n.NodeID,
                     .Name = n.Name,
                     .BaseURL = n.BaseURL,
                     .Version = n.Version,
                     .Reachable = false,
                     .Problem = {},
                     .Info = std::nullopt,
                     .CertExpiresAt = n.CertExpiresAt};
}

// "repo · architecture · licence", leaving out what is unknown.
std::string DescribeNodeModel(const inference::Model& m) {
  std::string out = m.Repo;
  // An unknown part takes its separator with it: "org/qwen" with "qwen2" and no licence gives
  // "org/qwen · qwen2".
  for (const std::string* part : {&m.Facts.Architecture, &m.Facts.License}) {
    if (!part->empty()) out += " \u00b7 " + *part;
  }
  return out;
}

}  // namespace

// Turns an error into the sentence shown for the machine. base::Is also matches wrapped errors,
// which lets NodeDetail add context first. A refusal is passed on in the machine's own words, and
// whatever remains counts as no answer.
std::string NodeProblem(const base::Error& err) {
  if (base::Is(err, ErrCredentialsUnreadable)) return "this machine's key cannot be read";
  if (base::Is(err, ErrNoSuchMachine)) return "this is not a machine of ours";
  if (base::Is(err, store::ErrNotFound)) return "this machine is no longer configured";
  if (auto refusal = inference::RefusalOf(err)) return refusal->Message;
  return "this machine did not answer";
}

base::Json ToJson(const NodeSummary& s) {
  base::Json j{{"id", s.ID},           {"node_id", s.NodeID},     {"name", s.Name}, {"base_url", s.BaseURL},
               {"version", s.Version}, {"reachable", s.Reachable}};
  base::PutOmitEmpty(j, "problem", s.Problem);
  // The key is absent, not null, when the machine gave no info.
  if (s.Info) j["info"] = *s.Info;
  base::PutOmitEmpty(j, "cert_expires_at", s.CertExpiresAt);
  return j;
}

// Builds on the summary's JSON, so the list and the detail share the same top-level fields; the
// detail only adds "models" and "pulls".
base::Json ToJson(const NodeDetail& d) {
  base::Json j = ToJson(d.Summary);
  base::Json models = base::Json::array();
  for (const auto& m : d.Models) {
    base::Json one = m.Model;
    // Made an array at once, so a model that no workspace has shows [] and not null.
    base::Json users = base::Json::array();
    for (const auto& w : m.Workspaces) {
      users.push_back({{"workspace_id", w.WorkspaceID}, {"name", w.Name}, {"model_id", w.ModelID}});
    }
    one["workspaces"] = std::move(users);
    models.push_back(std::move(one));
  }
  j["models"] = std::move(models);
  j["pulls"] = d.Pulls;
  return j;
}

// Builds the client in a fixed order: open the sealed key, get a TLS client for the record's node
// id and pinned certificate, then join both with the base URL. Each step has its own error, which
// NodeProblem tells apart.
Result<inference::Node> InferenceMachines::NodeOf(const Context& ctx, const model::InferenceNode& record) {
  auto key = keyring_.Open(record.Key);
  if (!key) {
    // The cause is logged here because the caller gets only the sentinel, which does not carry it.
    log_.Error().Err(key.error()).Int("machine", record.ID).Msg("a machine's key cannot be opened");
    return Fail(ErrCredentialsUnreadable);
  }
  auto client = MachineControlClient(ctx, record.NodeID, record.PinnedCert.value_or(""));
  if (!client) return Fail(client.error());
  auto node = inference::Node::New(record.BaseURL, std::string(*key), *client);
  if (!node) return Fail(Errorf("{}: {}", ErrNoSuchMachine, node.error()));
  return node;
}

// The record is an optional out parameter. It is filled before the client is built, so it is set
// even when NodeOf fails, and left untouched when the lookup fails.
Result<inference::Node> InferenceMachines::Node(const Context& ctx, int64_t machine_id, model::InferenceNode* record) {
  auto found = nodes_.Get(ctx, machine_id);
  if (!found) return Fail(found.error());
  if (record != nullptr) *record = *found;
  return NodeOf(ctx, *found);
}

// Has no error to return: each failure becomes the Problem text, so one bad machine cannot spoil
// the whole list.
NodeSummary InferenceMachines::Probe(const Context& ctx, const model::InferenceNode& record) {
  NodeSummary s = SummaryOf(record);
  auto node = NodeOf(ctx, record);
  if (!node) {
    s.Problem = NodeProblem(node.error());
    return s;
  }
  auto info = node->Info(ctx);
  if (!info) {
    s.Problem = NodeProblem(info.error());
    return s;
  }
  s.Reachable = true;
  s.Info = std::move(*info);
  return s;
}

Result<std::vector<NodeSummary>> InferenceMachines::Nodes(const Context& ctx) {
  auto machines = nodes_.List(ctx);
  if (!machines) return Fail(machines.error());
  // Sized before any task starts, so the slots do not move while tasks write to them, and the
  // result keeps the order of the stored list.
  std::vector<NodeSummary> out(machines->size());
  {
    // One probe per machine, all at once; each writes only its own slot,
    // and each ends with the caller's context, so the wait is short.
    std::vector<base::Task> probes;
    probes.reserve(machines->size());
    for (size_t i = 0; i < machines->size(); ++i) {
      // The tasks hold references to out and machines, which are declared outside this block and
      // therefore outlive the vector of tasks.
      probes.emplace_back([this, &ctx, &out, &machines, i] { out[i] = Probe(ctx, (*machines)[i]); });
    }
  }
  // Under a cancelled context probes can fail through no fault of the machines, so the list is
  // dropped instead of blaming them.
  if (auto err = ctx.Err()) return Fail(*err);
  return out;
}

// Returns an error only when our own store cannot be read. Trouble with the machine gives a
// successful result with Problem set and no models.
Result<app::NodeDetail> InferenceMachines::NodeDetail(const Context& ctx, int64_t machine_id) {
  auto record = nodes_.Get(ctx, machine_id);
  if (!record) return Fail(record.error());
  app::NodeDetail d{.Summary = SummaryOf(*record), .Models = {}, .Pulls = {}};
  auto node = NodeOf(ctx, *record);
  if (!node) {
    d.Summary.Problem = NodeProblem(node.error());
    return d;
  }
  auto info = node->Info(ctx);
  if (!info) {
    d.Summary.Problem = NodeProblem(info.error());
    return d;
  }
  d.Summary.Reachable = true;
  d.Summary.Info = std::move(*info);
  auto models = node->Models(ctx);
  if (!models) {
    // Reachable stays true here, since Info was answered; only the models are missing.
    d.Summary.Problem = NodeProblem(Errorf("read the machine's models: {}", models.error()));
    return d;
  }
  auto pulls = node->Pulls(ctx);
  if (!pulls) {
    d.Summary.Problem = NodeProblem(Errorf("read the machine's downloads: {}", pulls.error()));
    return d;
  }
  // Who uses which model comes from our store, read once for the whole machine. d.Models is filled
  // only after this and all the machine's answers are in.
  auto reach = ModelReach(ctx, machine_id);
  if (!reach) return Fail(reach.error());
  for (auto& m : *models) {
    // Looked up before the move below, which may empty m.Handle.
    auto users = reach->find(m.Handle);
    d.Models.push_back(NodeModel{.Model = std::move(m),
                                 .Workspaces = users == reach->end() ? std::vector<ModelWorkspace>{} : users->second});
  }
  d.Pulls = std::move(*pulls);
  return d;
}

// Maps a model's handle to the workspaces that have it from this machine: the workspace's vendor
// is found by machine id, then its models by vendor id.
Result<std::map<std::string, std::vector<ModelWorkspace>>> InferenceMachines::ModelReach(const Context& ctx,
                                                                                         int64_t machine_id) {
  auto workspaces = workspaces_.List(ctx);
  if (!workspaces) return Fail(workspaces.error());
  std::map<std::string, std::vector<ModelWorkspace>> reach;
  for (const auto& ws : *workspaces) {
    auto vendor = vendors_.ByNodeID(ctx, ws.ID, machine_id);
    if (!vendor) {
      // Without a vendor for this machine the workspace can have none of its models. Other errors
      // end the call, because a partial map would show a model as less used than it is.
      if (base::Is(vendor.error(), store::ErrNotFound)) continue;
      return Fail(vendor.error());
    }
    auto models = models_.List(ctx, ws.ID);
    if (!models) return Fail(models.error());
    std::sort(models->begin(), models->end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
    for (const auto& m : *models) {
      if (m.VendorID == vendor->ID) {
        reach[m.ModelKey].push_back(ModelWorkspace{.WorkspaceID = ws.ID, .Name = ws.Name, .ModelID = m.ID});
      }
    }
  }
  return reach;
}

// Finds or creates the workspace's vendor for a machine. Only ErrNotFound leads to creation; any
// other lookup error goes back as it is, so a failing store does not lead to a second vendor.
Result<model::AIVendor> InferenceMachines::PointerTo(const Context& ctx, int64_t workspace_id,
                                                     const model::InferenceNode& machine, const model::Actor& actor) {
  auto found = vendors_.ByNodeID(ctx, workspace_id, machine.ID);
  if (found || !base::Is(found.error(), store::ErrNotFound)) return found;
  model::AIVendor vendor;
  vendor.WorkspaceID = workspace_id;
  vendor.VendorKey = "openai-compatible";
  vendor.Name = machine.Name;
  vendor.NodeID = machine.ID;
  vendor.Status = "active";
  if (auto r = vendors_.Create(ctx, vendor, actor); !r) {
    return Fail(Errorf("point this workspace at the machine: {}", r.error()));
  }
  return vendor;
}

// Asks the machine for the model before writing anything, so an unknown uid or a silent machine
// leaves no vendor behind. Giving the same model twice returns the existing record unchanged.
Result<model::AIModel> InferenceMachines::AttachNodeModel(const Context& ctx, int64_t machine_id, int64_t workspace_id,
                                                          std::string_view uid, const model::Actor& actor) {
  model::InferenceNode machine;
  auto node = Node(ctx, machine_id, &machine);
  if (!node) return Fail(node.error());
  auto wanted = node->Model(ctx, uid);
  if (!wanted) return Fail(wanted.error());
  auto vendor = PointerTo(ctx, workspace_id, machine, actor);
  if (!vendor) return Fail(vendor.error());
  auto models = models_.List(ctx, workspace_id);
  if (!models) return Fail(models.error());
  for (const auto& m : *models) {
    if (m.VendorID == vendor->ID && m.ModelKey == wanted->Handle) return m;
  }

  const auto& types = model::ModelTypes();
  std::string type = wanted->Kind;
  // A kind the registry lacks, such as "vision", is stored as "chat" with a warning, so the model
  // can still be given.
  if (std::find(types.begin(), types.end(), type) == types.end()) {
    log_.Warn()
        .Str("model", wanted->Handle)
        .Str("kind", wanted->Kind)
        .Msg("the machine reported a kind the registry does not have");
    type = "chat";
  }
  model::AIModel m;
  m.WorkspaceID = workspace_id;
  m.VendorID = vendor->ID;
  m.ModelKey = wanted->Handle;
  m.Type = type;
  m.ContextWindow = wanted->Facts.ContextLength;
  m.Description = DescribeNodeModel(*wanted);
  m.Status = "active";
  if (auto r = models_.Create(ctx, m, actor); !r) {
    return Fail(Errorf("give the workspace this model: {}", r.error()));
  }
  log_.Info()
      .Int("workspace", workspace_id)
      .Str("model", m.ModelKey)
      .Str("machine", machine.Name)
      .Msg("model given to a workspace");
  return m;
}

// A missing vendor or model counts as success, so the call can be repeated. The vendor itself is
// kept, and a later AttachNodeModel finds it again.
Result<> InferenceMachines::DetachNodeModel(const Context& ctx, int64_t machine_id, int64_t workspace_id,
                                            std::string_view model_key) {
  auto vendor = vendors_.ByNodeID(ctx, workspace_id, machine_id);
  if (!vendor) {
    if (base::Is(vendor.error(), store::ErrNotFound)) return {};
    return Fail(vendor.error());
  }
  auto models = models_.List(ctx, workspace_id);
  if (!models) return Fail(models.error());
  std::sort(models->begin(), models->end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  for (const auto& m : *models) {
    if (m.VendorID == vendor->ID && m.ModelKey == model_key) return models_.Delete(ctx, workspace_id, m.ID);
  }
  return {};
}

// Stops at the first failure and leaves the workspaces already done as they are; calling again
// passes over them, since detaching twice succeeds.
Result<> InferenceMachines::ForgetNodeModel(const Context& ctx, int64_t machine_id, std::string_view model_key) {
  auto workspaces = workspaces_.List(ctx);
  if (!workspaces) return Fail(workspaces.error());
  for (const auto& ws : *workspaces) {
    if (auto r = DetachNodeModel(ctx, machine_id, ws.ID, model_key); !r) return r;
  }
  return {};
}

Result<> InferenceMachines::Forget(const Context& ctx, int64_t machine_id) { return nodes_.Delete(ctx, machine_id); }

Result<std::vector<model::Workspace>> InferenceMachines::Workspaces(const Context& ctx) {
  return workspaces_.List(ctx);
}

Result<std::vector<model::AIModel>> InferenceMachines::WorkspaceModels(const Context& ctx, int64_t workspace_id) {
  return models_.List(ctx, workspace_id);
}

Result<std::vector<model::AIVendor>> InferenceMachines::WorkspaceVendors(const Context& ctx, int64_t workspace_id) {
  return vendors_.List(ctx, workspace_id);
}

}  // namespace kuv::app
