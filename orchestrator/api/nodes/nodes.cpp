// The inference machines of the server: listing and reading them, changing,
// adding by certificate and forgetting them, join tokens and the server's
// machine certificate, the model-library credential, and everything done
// on a machine's models and downloads. Machines belong to the server, so
// these routes are the same from every workspace; their permissions decide.
//
// The model-library credential serves every workspace, and it is someone's
// own secret: once set, it is replaced or removed only by the person who
// set it, or by someone who may edit machines in every workspace.
#include "api/nodes/nodes.h"
#include "api/configapi/configapi.h"
#include "inference/node.h"
#include "store/errors/errors.h"

namespace kuv::api::nodes {

namespace {

// Turns HTTP requests about machines into calls on the fleet or on one machine, and their results
// into JSON. A handler typically parses the id, looks the machine up, decodes the body, makes the
// call and writes one answer. The helpers that return an empty optional or false have already
// written the refusal, so their caller must return without writing again. Nothing is kept between
// requests: the struct holds two references, and both targets must outlive the routes bound to it.
struct NodeHandlers {
  app::InferenceMachines& fleet;
  app::Permissions& rights;

  // The machine's failure as one answer.
  void Fail(Response& res, const base::Error& err) const {
    // Tested first, because a refusal means the machine did answer and brings its own status and
    // code.
    if (auto refusal = inference::RefusalOf(err)) {
      // These statuses concern this server's key, not the caller's sign-in. Passed on as they are,
      // they would tell the caller that their own session was refused, so a 401 from the machine
      // becomes a 502 here, while a 404 stays a 404.
      if (refusal->Status == 401 || refusal->Status == 403) {
        return WriteError(res, http::status::bad_gateway, "node_key", "this server's key for that machine was refused");
      }
      return WriteError(res, static_cast<http::status>(refusal->Status), refusal->Code, refusal->Message);
    }
    if (base::Is(err, app::ErrNoSuchMachine) || base::Is(err, store::ErrNotFound)) {
      return WriteError(res, http::status::not_found, "not_found", "no such machine");
    }
    if (base::Is(err, app::ErrCredentialsUnreadable)) {
      return WriteError(res, http::status::bad_gateway, "node_key", "this machine's key cannot be read");
    }
    // Whatever was not recognised above ends here; the answer names no cause, so the log is where
    // it can be found.
    fleet.Log().Error().Err(err).Msg("machine request failed");
    WriteError(res, http::status::bad_gateway, "node_unreachable", "that machine did not answer");
  }

  // Takes only a positive decimal: "abc" and "0" both get a 400. An empty result means that the
  // answer is written.
  static std::optional<int64_t> NodeID(const Request& req, Response& res) {
    auto id = ParseDecimal(req.Param("nodeID"));
    if (!id || *id <= 0) {
      WriteError(res, http::status::bad_request, "invalid", "that is not a machine");
      return std::nullopt;
    }
    return id;
  }

  // NodeID and the fleet's lookup in one step, for handlers that talk to the machine itself.
  // Handlers that also need the bare id call the two separately.
  std::optional<inference::Node> Node(const Request& req, Response& res) const {
    auto id = NodeID(req, res);
    if (!id) return std::nullopt;
    auto n = fleet.Node(req.Ctx, *id);
    if (!n) {
      Fail(res, n.error());
      return std::nullopt;
    }
    return std::move(*n);
  }

  // Answers a machine call: `status` with its value, or its failure.
  template <typename T>
  void Relay(Response& res, http::status status, const base::Result<T>& r) const {
    if (!r) return Fail(res, r.error());
    WriteJSON(res, status, base::Json(*r));
  }

  // Four fields picked by hand for the answers of Edit and AddByCertificate; the certificate and
  // key that came with the request are not repeated.
  static base::Json MachineBody(const model::InferenceNode& n) {
    return {{"id", n.ID}, {"node_id", n.NodeID}, {"name", n.Name}, {"base_url", n.BaseURL}};
  }

  void List(Request& req, Response& res) {
    auto nodes = fleet.Nodes(req.Ctx);
    if (!nodes) return WriteStoreError(res, fleet.Log(), nodes.error());
    base::Json list = base::Json::array();
    for (const auto& n : *nodes) list.push_back(app::ToJson(n));
    WriteJSON(res, http::status::ok, {{"nodes", std::move(list)}});
  }

  void Get(Request& req, Response& res) {
    auto id = NodeID(req, res);
    if (!id) return;
    auto detail = fleet.NodeDetail(req.Ctx, *id);
    if (!detail) return Fail(res, detail.error());
    // Sent along with the machine because Share expects ids from this same list.
    auto workspaces = fleet.Workspaces(req.Ctx);
    if (!workspaces) return WriteStoreError(res, fleet.Log(), workspaces.error());
    base::Json choices = base::Json::array();
    for (const auto& ws : *workspaces) choices.push_back({{"id", ws.ID}, {"name", ws.Name}});
    WriteJSON(res, http::status::ok, {{"machine", app::ToJson(*detail)}, {"workspaces", std::move(choices)}});
  }

  // Works from the id alone, without looking the machine up through Node first.
  void Forget(Request& req, Response& res) {
    auto id = NodeID(req, res);
    if (!id) return;
    if (auto r = fleet.Forget(req.Ctx, *id); !r) return WriteStoreError(res, fleet.Log(), r.error());
    WriteJSON(res, http::status::ok, {{"removed", true}});
  }

  void Edit(Request& req, Response& res) {
    std::string name, address, certificate;
    if (!DecodeJSON(req, res,
                    JsonFields().Text("name", name).Text("address", address).Text("certificate", certificate)))
      return;
    auto actor = guard::ActingOr(rights, req, res);
    if (!actor) return;
    // The path segment goes on as text, without NodeID's check; whatever the fleet refuses comes
    // back as a 400 with its message.
    auto changed = fleet.EditMachineByNodeID(req.Ctx, req.Param("nodeID"), name, address, certificate, *actor);
    if (!changed) return WriteError(res, http::status::bad_request, "not_changed", changed.error().Message());
    WriteJSON(res, http::status::ok, MachineBody(*changed));
  }

  void OurCertificate(Request& req, Response& res) {
    auto given = fleet.MachineCertificate(req.Ctx);
    if (!given) {
      // The reason goes to the log only; the caller gets a fixed text.
      fleet.Log().Error().Err(given.error()).Msg("no machine certificate to give out");
      return WriteError(res, http::status::internal_server_error, "no_authority",
                        "this gateway has no certificate to give out yet");
    }
    WriteJSON(res, http::status::ok, {{"certificate", given->first}, {"key", given->second}});
  }

  void AddByCertificate(Request& req, Response& res) {
    std::string name, address, certificate, key;
    if (!DecodeJSON(
            req, res,
            JsonFields().Text("name", name).Text("address", address).Text("certificate", certificate).Text("key", key)))
      return;
    auto actor = guard::ActingOr(rights, req, res);
    if (!actor) return;
    // Unlike Edit, this also passes on a key. A failure is answered as a 400 with the fleet's own
    // message.
    auto added = fleet.AddPinnedMachine(req.Ctx, name, address, certificate, key, *actor);
    if (!added) return WriteError(res, http::status::bad_request, "not_added", added.error().Message());
    WriteJSON(res, http::status::ok, MachineBody(*added));
  }

  void MintJoinToken(Request& req, Response& res) {
    const auto& claims = guard::ClaimsFrom(req);
    // The user id is read from the claims below, so they have to be there first.
    if (!claims) return WriteError(res, http::status::unauthorized, "unauthorized", "missing bearer token");
    auto token = fleet.MintJoinToken(req.Ctx, claims->UserID);
    if (!token) return WriteStoreError(res, fleet.Log(), token.error());
    WriteJSON(res, http::status::ok, {{"token", *token}});
  }

  // Also the closing step of SetLibraryCredential, so reading and setting give the same answer.
  void LibraryCredential(Request& req, Response& res) {
    auto info = fleet.DescribeLibraryCredential(req.Ctx);
    if (!info) return WriteStoreError(res, fleet.Log(), info.error());
    WriteJSON(res, http::status::ok, app::ToJson(*info));
  }

  void SetLibraryCredential(Request& req, Response& res) {
    const auto& claims = guard::ClaimsFrom(req);
    if (!claims) return WriteError(res, http::status::unauthorized, "unauthorized", "missing bearer token");
    std::string token;
    if (!DecodeJSON(req, res, JsonFields().Text("token", token))) return;
    // Trimming serves this test only: a token with blanks around it is passed on as it was sent.
    if (base::TrimSpace(token).empty()) {
      return WriteError(res, http::status::bad_request, "invalid_request", "a credential cannot be blank");
    }
    // Has to come before the write, since it compares the caller with the person who set the
    // credential now in place.
    if (!MayReplaceLibraryCredential(req, res)) return;
    if (auto r = fleet.SetLibraryCredential(req.Ctx, token, claims->UserID); !r) {
      return WriteStoreError(res, fleet.Log(), r.error());
    }
    // Describes the credential afresh from the fleet instead of echoing the request, so the token
    // is not copied from the body into the answer.
    LibraryCredential(req, res);
  }

  void ClearLibraryCredential(Request& req, Response& res) {
    if (!MayReplaceLibraryCredential(req, res)) return;
    if (auto r = fleet.ClearLibraryCredential(req.Ctx); !r) return WriteStoreError(res, fleet.Log(), r.error());
    WriteJSON(res, http::status::ok, {{"configured", false}});
  }

  // Answers 403 and false when a credential someone else set is there and
  // the caller may not edit machines in every workspace.
  bool MayReplaceLibraryCredential(Request& req, Response& res) const {
    auto info = fleet.DescribeLibraryCredential(req.Ctx);
    if (!info) {
      WriteStoreError(res, fleet.Log(), info.error());
      return false;
    }
    // Nothing set, or set by the caller: no permission beyond the route's own is needed, and the
    // workspaces are not listed. With UpdatedBy 7, user 7 passes here and user 8 goes on to the
    // check below.
    if (!info->Configured || info->UpdatedBy == guard::ClaimsFrom(req)->UserID) return true;
    auto all = fleet.Workspaces(req.Ctx);
    if (!all) {
      WriteStoreError(res, fleet.Log(), all.error());
      return false;
    }
    // All workspaces are asked about, not just the request's own, because the credential serves
    // all of them. With workspaces 1, 2 and 3, the right to edit machines in 1 and 2 is not
    // enough.
    std::vector<int64_t> ids;
    for (const auto& ws : *all) ids.push_back(ws.ID);
    // Two different outcomes: a failed result means the rights could not be read and is a store
    // error, while a false value is a real refusal and gives the 403.
    auto held = guard::HoldsEverywhere(rights, req, ids, "machines:edit");
    if (!held) {
      WriteStoreError(res, fleet.Log(), held.error());
      return false;
    }
    if (!*held) {
      WriteError(res, http::status::forbidden, "forbidden",
                 "someone else set the model library credential, which every workspace uses: only they, or someone "
                 "who may edit machines in every workspace, can change it");
      return false;
    }
    return true;
  }

  // ---- a machine's library, downloads and models ----

  void Search(Request& req, Response& res) {
    auto n = Node(req, res);
    if (!n) return;
    // A limit that is absent or not a number becomes 0, and the machine is handed that 0.
    const auto limit = ParseDecimal(req.QueryValue("limit")).value_or(0);
    auto hits = n->Search(req.Ctx, req.QueryValue("q"), limit);
    // Relay would send the hits bare; here they go under "models", so the failure is handled by
    // hand.
    if (!hits) return Fail(res, hits.error());
    WriteJSON(res, http::status::ok, {{"models", std::move(*hits)}});
  }

  void Describe(Request& req, Response& res) {
    auto n = Node(req, res);
    if (!n) return;
    Relay(res, http::status::ok,
          n->Describe(req.Ctx, req.QueryValue("repo"), req.QueryValue("revision"), req.QueryValue("file")));
  }

  void Pull(Request& req, Response& res) {
    auto id = NodeID(req, res);
    if (!id) return;
    std::string repo, revision, file;
    if (!DecodeJSON(req, res, JsonFields().Text("repo", repo).Text("revision", revision).Text("file", file))) return;
    // Goes through the fleet, not the machine directly, because the pull is started for the
    // request's workspace. The 202 says that it was taken on, not that it is finished.
    Relay(res, http::status::accepted,
          fleet.StartModelPull(req.Ctx, guard::WorkspaceOf(req), *id, repo, revision, file));
  }

  void CancelPull(Request& req, Response& res) {
    auto n = Node(req, res);
    if (!n) return;
    Relay(res, http::status::ok, n->CancelPull(req.Ctx, req.Param("pullID")));
  }

  void ResumePull(Request& req, Response& res) {
    auto n = Node(req, res);
    if (!n) return;
    Relay(res, http::status::ok, n->ResumePull(req.Ctx, req.Param("pullID")));
  }

  void DeletePull(Request& req, Response& res) {
    auto n = Node(req, res);
    if (!n) return;
    // The result is used only for its failure, so success gets a fixed body instead of going
    // through Relay.
    if (auto r = n->DeletePull(req.Ctx, req.Param("pullID")); !r) return Fail(res, r.error());
    WriteJSON(res, http::status::ok, {{"removed", true}});
  }

  void Form(Request& req, Response& res) {
    auto n = Node(req, res);
    if (!n) return;
    Relay(res, http::status::ok, n->Form(req.Ctx, req.Param("uid")));
  }

  void SaveSettings(Request& req, Response& res) {
    // The machine is looked up before the body is decoded, so an unknown machine is reported even
    // when the body is malformed too.
    auto n = Node(req, res);
    if (!n) return;
    std::map<std::string, std::string> values;
    if (!DecodeJSON(req, res, JsonFields().TextMap("values", values))) return;
    Relay(res, http::status::ok, n->SaveSettings(req.Ctx, req.Param("uid"), values));
  }

  void Load(Request& req, Response& res) {
    auto n = Node(req, res);
    if (!n) return;
    // Answers 202 where Unload answers 200: loading is accepted, not reported as done.
    Relay(res, http::status::accepted, n->Load(req.Ctx, req.Param("uid")));
  }

  void Unload(Request& req, Response& res) {
    auto n = Node(req, res);
    if (!n) return;
    Relay(res, http::status::ok, n->Unload(req.Ctx, req.Param("uid")));
  }

  // Takes the full list of workspaces that shall have the model, not a change to it. With
  // workspaces 1, 2 and 3 and a body listing 2, the model is attached to 2 and detached from 1 and
  // 3; an empty list detaches it everywhere.
  void Share(Request& req, Response& res) {
    auto id = NodeID(req, res);
    if (!id) return;
    std::optional<std::vector<int64_t>> ids;
    if (!DecodeJSON(req, res, JsonFields().IntList("workspaces", ids))) return;
    auto n = fleet.Node(req.Ctx, *id);
    if (!n) return Fail(res, n.error());
    // Read from the machine before anything changes: an unknown model ends the request here, and
    // the loop needs both its UID and its Handle.
    auto m = n->Model(req.Ctx, req.Param("uid"));
    if (!m) return Fail(res, m.error());
    const auto listed = ids.value_or(std::vector<int64_t>{});
    // As a set, a repeated id counts once: 2, 2, 5 gives two workspaces.
    const std::set<int64_t> wanted(listed.begin(), listed.end());
    auto workspaces = fleet.Workspaces(req.Ctx);
    if (!workspaces) return WriteStoreError(res, fleet.Log(), workspaces.error());
    // Settled before the loop, so that a caller without an actor changes nothing.
    auto actor = guard::ActingOr(rights, req, res);
    if (!actor) return;
    // The first failure ends the loop, and the changes already made for earlier workspaces stay.
    for (const auto& ws : *workspaces) {
      // Attaching goes by the model's UID, detaching by its Handle, which is what a workspace's
      // model carries as its ModelKey.
      if (wanted.contains(ws.ID)) {
        if (auto r = fleet.AttachNodeModel(req.Ctx, *id, ws.ID, m->UID, *actor); !r) return Fail(res, r.error());
      } else if (auto r = fleet.DetachNodeModel(req.Ctx, *id, ws.ID, m->Handle); !r) {
        return Fail(res, r.error());
      }
    }
    WriteJSON(res, http::status::ok, {{"workspaces", wanted.size()}});
  }

  void Remove(Request& req, Response& res) {
    auto id = NodeID(req, res);
    if (!id) return;
    auto n = fleet.Node(req.Ctx, *id);
    if (!n) return Fail(res, n.error());
    // Fetched before the deletion, because its Handle is still needed afterwards to forget the
    // routes.
    auto m = n->Model(req.Ctx, req.Param("uid"));
    if (!m) return Fail(res, m.error());
    // The machine comes first: if it refuses, the routes are untouched and still lead to a model
    // that exists.
    auto removed = n->Delete(req.Ctx, m->UID);
    if (!removed) return Fail(res, removed.error());
    // The model is already gone by now, so a failure here is logged and the request still answers
    // with success.
    if (auto r = fleet.ForgetNodeModel(req.Ctx, *id, m->Handle); !r) {
      fleet.Log()
          .Error()
          .Err(r.error())
          .Str("model", m->Handle)
          .Msg("model deleted from the machine but a route to it remains");
    }
    WriteJSON(res, http::status::ok, base::Json(*removed));
  }

  // ---- the workspace's view under /v1/models ----

  void ListMachineModels(Request& req, Response& res) {
    // Lists what each machine holds and marks what this workspace already has. The mark comes from
    // two steps, vendor to machine and then model to vendor, since a workspace's model names only
    // its vendor.
    auto nodes = fleet.Nodes(req.Ctx);
    if (!nodes) return WriteStoreError(res, fleet.Log(), nodes.error());
    const int64_t ws = guard::WorkspaceOf(req);
    auto models = fleet.WorkspaceModels(req.Ctx, ws);
    if (!models) return WriteStoreError(res, fleet.Log(), models.error());
    auto vendors = fleet.WorkspaceVendors(req.Ctx, ws);
    if (!vendors) return WriteStoreError(res, fleet.Log(), vendors.error());
    // A vendor with NodeID 0 stands for no machine and is left out, so its models cannot count as
    // held on one.
    std::map<int64_t, int64_t> machine_of_vendor;
    for (const auto& v : *vendors) {
      if (v.NodeID != 0) machine_of_vendor[v.ID] = v.NodeID;
    }
    std::set<std::pair<int64_t, std::string>> held;  // (machine, model key)
    // With vendor 5 on machine 2, a model of vendor 5 with key "m" gives the pair (2, "m").
    // Machine 2 then shows "m" as here, while machine 3, holding the same handle, does not.
    for (const auto& m : *models) {
      if (auto it = machine_of_vendor.find(m.VendorID); it != machine_of_vendor.end()) {
        held.emplace(it->second, m.ModelKey);
      }
    }
    base::Json rows = base::Json::array();
    for (const auto& n : *nodes) {
      base::Json row{{"id", n.ID}, {"name", n.Name}, {"reachable", n.Reachable}};
      base::PutOmitEmpty(row, "problem", n.Problem);
      base::Json list = base::Json::array();
      // A machine marked unreachable is not asked for its models; it keeps its row, with an empty
      // list.
      if (n.Reachable) {
        // A failed detail leaves this one list empty rather than failing the whole answer, so one
        // machine cannot hide the others.
        if (auto detail = fleet.NodeDetail(req.Ctx, n.ID)) {
          for (const auto& m : detail->Models) {
            base::Json one{{"uid", m.Model.UID}, {"handle", m.Model.Handle}, {"kind", m.Model.Kind}};
            base::PutOmitEmpty(one, "context_length", m.Model.Facts.ContextLength);
            one["size_bytes"] = m.Model.Facts.SizeBytes;
            one["here"] = held.contains({n.ID, m.Model.Handle});
            list.push_back(std::move(one));
          }
        }
      }
      row["models"] = std::move(list);
      rows.push_back(std::move(row));
    }
    WriteJSON(res, http::status::ok, {{"machines", std::move(rows)}});
  }

  void CreateLocalModel(Request& req, Response& res) {
    int64_t machine_id = 0;
    std::string uid;
    if (!DecodeJSON(req, res, JsonFields().Int("machine_id", machine_id).Text("uid", uid))) return;
    // One message covers both fields and is filed under machine_id, even when only the uid is
    // absent. The starting 0 above makes an id that was never filled in fail here.
    if (machine_id <= 0 || uid.empty()) return WriteFieldErrors(res, {{"machine_id", "Pick a machine and a model."}});
    auto actor = guard::ActingOr(rights, req, res);
    if (!actor) return;
    // The same call as in Share, but for the request's own workspace only, and with the uid as
    // sent, not first read from the machine.
    auto m = fleet.AttachNodeModel(req.Ctx, machine_id, guard::WorkspaceOf(req), uid, *actor);
    if (!m) {
      // A machine's refusal keeps its own status, code and message; any other failure is answered
      // as one of the store.
      if (auto refusal = inference::RefusalOf(m.error())) {
        return WriteError(res, static_cast<http::status>(refusal->Status), refusal->Code, refusal->Message);
      }
      return WriteStoreError(res, fleet.Log(), m.error());
    }
    WriteJSON(res, http::status::created, configapi::ModelBody(*m));
  }
};

}  // namespace

// Binds each handler to its path behind the permission it needs. Most handlers do not check that
// permission themselves, so a route added without guard::Need would lack the check.
void MountNodes(const Router& guarded, app::InferenceMachines& fleet, app::Permissions& rights) {
  // Shared, because the bound handlers run long after this function has returned; the fleet and
  // the rights inside it are plain references and must live as long as the routes.
  auto h = std::make_shared<NodeHandlers>(NodeHandlers{fleet, rights});
  auto bind = [h](void (NodeHandlers::*fn)(Request&, Response&)) { return BindTo(h, fn); };
  using H = NodeHandlers;

  // These two belong to the workspace's models, so they sit outside /nodes; the second adds a
  // model to the workspace and therefore asks for a models permission.
  guard::Need(guarded, rights, "machines:view").Get("/models/machines", bind(&H::ListMachineModels));
  guard::Need(guarded, rights, "models:create").Post("/models/local", bind(&H::CreateLocalModel));

  Router nodes = guarded.Route("/nodes");
  guard::Need(nodes, rights, "machines:view").Get("", bind(&H::List));
  guard::Need(nodes, rights, "machines:create").Post("/join-token", bind(&H::MintJoinToken));
  // A read, yet it asks for the create permission: the answer carries a key as well as the
  // certificate.
  guard::Need(nodes, rights, "machines:create").Get("/certificate", bind(&H::OurCertificate));
  guard::Need(nodes, rights, "machines:create").Post("/by-certificate", bind(&H::AddByCertificate));
  guard::Need(nodes, rights, "machines:view").Get("/library-credential", bind(&H::LibraryCredential));
  // This permission only opens the route; replacing or removing a credential set by someone else
  // is decided in MayReplaceLibraryCredential.
  guard::Need(nodes, rights, "machines:edit").Put("/library-credential", bind(&H::SetLibraryCredential));
  guard::Need(nodes, rights, "machines:edit").Delete("/library-credential", bind(&H::ClearLibraryCredential));
  guard::Need(nodes, rights, "machines:view").Get("/{nodeID}", bind(&H::Get));
  guard::Need(nodes, rights, "machines:delete").Delete("/{nodeID}", bind(&H::Forget));
  guard::Need(nodes, rights, "machines:edit").Put("/{nodeID}", bind(&H::Edit));

  guard::Need(nodes, rights, "machines:view").Get("/{nodeID}/library/search", bind(&H::Search));
  guard::Need(nodes, rights, "machines:view").Get("/{nodeID}/library/describe", bind(&H::Describe));
  guard::Need(nodes, rights, "machines:create").Post("/{nodeID}/pulls", bind(&H::Pull));
  // Cancelling and resuming ask for the same permission as starting a pull; deleting one asks for
  // the delete permission.
  guard::Need(nodes, rights, "machines:create").Post("/{nodeID}/pulls/{pullID}/cancel", bind(&H::CancelPull));
  guard::Need(nodes, rights, "machines:create").Post("/{nodeID}/pulls/{pullID}/resume", bind(&H::ResumePull));
  guard::Need(nodes, rights, "machines:delete").Delete("/{nodeID}/pulls/{pullID}", bind(&H::DeletePull));
  guard::Need(nodes, rights, "machines:view").Get("/{nodeID}/models/{uid}/form", bind(&H::Form));
  guard::Need(nodes, rights, "machines:edit").Put("/{nodeID}/models/{uid}/settings", bind(&H::SaveSettings));
  guard::Need(nodes, rights, "machines:edit").Post("/{nodeID}/models/{uid}/load", bind(&H::Load));
  guard::Need(nodes, rights, "machines:edit").Post("/{nodeID}/models/{uid}/unload", bind(&H::Unload));
  // Sharing counts as editing the machine, and the handler goes through all workspaces, not just
  // the one of the request.
  guard::Need(nodes, rights, "machines:edit").Put("/{nodeID}/models/{uid}/workspaces", bind(&H::Share));
  guard::Need(nodes, rights, "machines:delete").Delete("/{nodeID}/models/{uid}", bind(&H::Remove));
}

}  // namespace kuv::api::nodes
