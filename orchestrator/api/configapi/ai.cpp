// Vendors and models of a workspace. A vendor's credentials are sealed the
// moment they arrive and no answer ever carries them. A workspace's vendor
// entry for an inference machine belongs to the machine screens: this
// group never shows it and answers any route naming it as missing.
#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include "api/configapi/configapi.h"
#include "api/conventions.h"
#include "app/vendors.h"
#include "base/text.h"
#include "provider/anthropic.h"
#include "provider/dialect.h"
#include "store/errors/errors.h"

namespace kuv::api::configapi {

// The setting specs are looked up by vendor kind, not read from the record, and the key is left
// out when the kind has none. ValidateModel filters a model's settings by the same list, so what
// is shown here is what a model can keep.
base::Json VendorBody(const model::AIVendor& v) {
  base::Json j = base::Json::object();
  j["id"] = v.ID;
  j["workspace_id"] = v.WorkspaceID;
  j["vendor_key"] = v.VendorKey;
  j["name"] = v.Name;
  base::PutOmitEmpty(j, "base_url", v.BaseURL);
  j["has_credentials"] = v.HasCredentials();
  j["status"] = v.Status;
  auto specs = provider::SettingsForVendor(v.VendorKey);
  if (!specs.empty()) {
    base::Json list = base::Json::array();
    for (const auto& s : specs) list.push_back(model::ToJson(s));
    j["settings"] = std::move(list);
  }
  j["created_at"] = base::TimeJson(v.CreatedAt);
  j["updated_at"] = base::TimeJson(v.UpdatedAt);
  return j;
}

// Only ListModels passes a machine; GetModel, CreateModel and UpdateModel leave it at its empty
// default, so their answers do not name one. Settings are likewise left out when empty.
base::Json ModelBody(const model::AIModel& m, std::string_view machine) {
  base::Json j = base::Json::object();
  j["id"] = m.ID;
  j["workspace_id"] = m.WorkspaceID;
  j["vendor_id"] = m.VendorID;
  base::PutOmitEmpty(j, "machine", std::string(machine));
  j["model_key"] = m.ModelKey;
  j["type"] = m.Type;
  j["context_window"] = m.ContextWindow;
  j["description"] = m.Description;
  j["input_price_per_1m"] = m.InputPricePer1M;
  j["output_price_per_1m"] = m.OutputPricePer1M;
  j["status"] = m.Status;
  if (!m.Settings.empty()) j["settings"] = m.Settings;
  j["created_at"] = base::TimeJson(m.CreatedAt);
  j["updated_at"] = base::TimeJson(m.UpdatedAt);
  return j;
}

namespace {

base::Json VendorKinds() {
  base::Json list = base::Json::array();
  // Taken by value, so filling in RequiresBaseURL changes this copy and not the catalogue's own
  // entry.
  for (model::VendorInfo info : model::VendorCatalogue()) {
    info.RequiresBaseURL = model::RequiresBaseURL(info.Key);
    list.push_back(model::ToJson(info));
  }
  return list;
}

// A problem found here replaces one already noted under the same key, so a handler's own sentence
// for "status" gives way if the app layer has one too.
void AddProblems(FieldErrors& into, const app::FieldProblems& found) {
  for (const auto& [k, v] : found) into[k] = v;
}

// An empty status fails as well, so both updates must send one. The create handlers do not read
// the status sent and start with "active".
bool ActiveOrDisabled(std::string_view status) { return status == "active" || status == "disabled"; }

// Fields() ties each JSON key to a member of this object, so the request must stay alive until
// DecodeJSON returns. Credentials holds the key as typed; it is sealed before it goes into a
// record.
struct VendorRequest {
  std::string VendorKey, Name, BaseURL, Credentials, Status;
  JsonFields Fields() {
    return JsonFields()
        .Text("vendor_key", VendorKey)
        .Text("name", Name)
        .Text("base_url", BaseURL)
        .Text("credentials", Credentials)
        .Text("status", Status);
  }
};

// Binds its members like VendorRequest. ModelFrom copies everything except Status, which each
// handler settles itself.
struct ModelRequest {
  int64_t VendorID = 0;
  std::string ModelKey, Type, Description, Status;
  int64_t ContextWindow = 0;
  double InputPrice = 0, OutputPrice = 0;
  std::map<std::string, std::string> Settings;
  JsonFields Fields() {
    return JsonFields()
        .Int("vendor_id", VendorID)
        .Text("model_key", ModelKey)
        .Text("type", Type)
        .Int("context_window", ContextWindow)
        .Text("description", Description)
        .Float("input_price_per_1m", InputPrice)
        .Float("output_price_per_1m", OutputPrice)
        .Text("status", Status)
        .TextMap("settings", Settings);
  }
};

// Where a vendor's requests go, as scheme, host and port: the stored key is
// meant for that place only. An empty endpoint is the kind's default.
std::string EndpointOrigin(std::string_view vendor_key, std::string_view base_url) {
  // Two endpoints count as the same place when scheme, host and port match. Path and letter case
  // of the host do not matter, and an https address without a port equals the same host with port
  // 443.
  std::string url(base_url);
  if (url.empty()) {
    auto dialect = provider::DialectFor(vendor_key);
    // The order decides the default: "anthropic" has its own constant, other kinds use their
    // dialect's address, and a kind with no dialect or no default there falls back to the OpenAI
    // one.
    if (vendor_key == "anthropic") {
      url = provider::kAnthropicBaseURL;
    } else if (dialect && !dialect->DefaultBaseURL.empty()) {
      url = dialect->DefaultBaseURL;
    } else {
      url = provider::kOpenAIBaseURL;
    }
  }
  auto parsed = boost::urls::parse_uri(url);
  // Text that does not parse is returned as it stands, so it matches only the very same text and
  // any edit to it counts as a move.
  if (!parsed) return url;
  std::string scheme = base::AsciiLower(parsed->scheme());
  std::string port(parsed->port());
  // Filling in the usual port makes the written and the implied form equal. Another scheme without
  // a port keeps an empty one.
  if (port.empty()) port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  return scheme + "://" + base::AsciiLower(parsed->encoded_host().decode()) + ":" + port;
}

// The sentence for a model key the vendor does not offer.
std::string UnknownModelMessage(std::string_view vendor, std::string_view key, const std::vector<std::string>& ids) {
  // Names at most three of the offered keys so the sentence stays short. With five ids a, b, c, d
  // and e it ends "It offers a, b, c and 2 others."; with exactly three there is no tail.
  std::string quoted = base::Quote(key);
  if (ids.empty()) return fmt::format("{} does not offer a model called {}", vendor, quoted);
  std::string joined;
  for (size_t i = 0; i < ids.size() && i < 3; ++i) joined += (i ? ", " : "") + ids[i];
  std::string tail = ids.size() > 3 ? fmt::format(" and {} others", ids.size() - 3) : "";
  return fmt::format("{} does not offer a model called {}. It offers {}{}.", vendor, quoted, joined, tail);
}

// One instance serves all requests, so it holds only the shared dependencies and anything about a
// request stays in locals. Handlers and helpers write their own answers: when LoadVendor gives
// nothing or ValidateModel gives false, the answer is already written and the caller must just
// return.
struct AIHandlers {
  AIDeps d;

  // The path's vendor when it is an ordinary vendor of the workspace.
  std::optional<model::AIVendor> LoadVendor(Request& req, Response& res) {
    auto id = PathID(req, res, "id");
    if (!id) return std::nullopt;
    auto v = d.AI.VendorByID(req.Ctx, guard::WorkspaceOf(req), *id);
    if (!v) {
      WriteStoreError(res, d.Log, v.error());
      return std::nullopt;
    }
    // The lookup itself succeeds for a machine's entry, so it has to be turned away here. This
    // covers the handlers that start with LoadVendor; ListVendors, ListModels and TestVendor check
    // NodeID themselves.
    if (v->NodeID != 0) {
      WriteError(res, http::status::not_found, "not_found", "no such vendor");
      return std::nullopt;
    }
    return std::move(*v);
  }

  void ListVendors(Request& req, Response& res) {
    auto vendors = d.AI.VendorList(req.Ctx, guard::WorkspaceOf(req));
    if (!vendors) return WriteStoreError(res, d.Log, vendors.error());
    base::Json list = base::Json::array();
    for (const auto& v : *vendors) {
      if (v.NodeID == 0) list.push_back(VendorBody(v));
    }
    // The kinds come along so that one request gives both the vendors and what a new one can be.
    WriteJSON(res, http::status::ok, base::Json{{"vendors", std::move(list)}, {"kinds", VendorKinds()}});
  }

  void GetVendor(Request& req, Response& res) {
    if (auto v = LoadVendor(req, res)) WriteJSON(res, http::status::ok, VendorBody(*v));
  }

  void CreateVendor(Request& req, Response& res) {
    VendorRequest body;
    if (!DecodeJSON(req, res, body.Fields())) return;
    model::AIVendor v;
    v.WorkspaceID = guard::WorkspaceOf(req);
    v.VendorKey = body.VendorKey;
    v.Name = body.Name;
    v.BaseURL = std::string(base::TrimSpace(body.BaseURL));
    // Set here whatever the body says; a status sent on creation has no effect.
    v.Status = "active";
    FieldErrors problems;
    AddProblems(problems, app::VendorProblems(v));
    if (!problems.empty()) return WriteFieldErrors(res, problems);
    // Sealing waits until the fields have passed, and only the sealed form enters the record. With
    // no key typed the vendor is created without credentials.
    if (!body.Credentials.empty()) {
      auto sealed = d.AI.SealCredentials(body.Credentials);
      if (!sealed) return WriteStoreError(res, d.Log, sealed.error());
      v.Credentials = std::move(*sealed);
    }
    // Finds who is acting, for the store call below. It is given the response, and an empty result
    // ends the handler with nothing more written.
    auto actor = guard::ActingOr(d.Rights, req, res);
    if (!actor) return;
    if (auto r = d.AI.AddVendor(req.Ctx, v, *actor); !r) return WriteStoreError(res, d.Log, r.error());
    // Answers from the same record AddVendor was given, without reading it again, so the id and
    // times are those the record holds after that call.
    WriteJSON(res, http::status::created, VendorBody(v));
  }

  // Name, endpoint and status are all replaced by what the body holds; this is not a partial
  // change. The kind may be left out or repeated but not altered, because the default endpoint and
  // the settings hang on it.
  void UpdateVendor(Request& req, Response& res) {
    auto v = LoadVendor(req, res);
    if (!v) return;
    VendorRequest body;
    if (!DecodeJSON(req, res, body.Fields())) return;
    FieldErrors problems;
    if (!ActiveOrDisabled(body.Status)) problems["status"] = "must be active or disabled";
    if (!body.VendorKey.empty() && body.VendorKey != v->VendorKey) {
      problems["vendor_key"] = "the vendor kind cannot be changed once created";
    }
    // Must be taken before BaseURL is overwritten below; afterwards both sides of the comparison
    // would be the new endpoint and a move would go unnoticed.
    const std::string origin = EndpointOrigin(v->VendorKey, v->BaseURL);
    v->Name = body.Name;
    v->BaseURL = std::string(base::TrimSpace(body.BaseURL));
    v->Status = body.Status;
    AddProblems(problems, app::VendorProblems(*v));
    if (!problems.empty()) return WriteFieldErrors(res, problems);
    // The store writes credentials only when the record carries new ones;
    // without new ones, an endpoint on another host forgets the old.
    v->Credentials.clear();
    // A change of path on the same host keeps the stored key. Going from https to http, or to
    // another host or port, gives a different origin and asks the store to forget it. Emptying the
    // endpoint compares the kind's default with the old address.
    const bool forget_kept_key = EndpointOrigin(v->VendorKey, v->BaseURL) != origin;
    if (!body.Credentials.empty()) {
      auto sealed = d.AI.SealCredentials(body.Credentials);
      if (!sealed) return WriteStoreError(res, d.Log, sealed.error());
      v->Credentials = std::move(*sealed);
    }
    auto actor = guard::ActingOr(d.Rights, req, res);
    if (!actor) return;
    if (auto r = d.AI.ChangeVendor(req.Ctx, *v, *actor, forget_kept_key); !r) {
      return WriteStoreError(res, d.Log, r.error());
    }
    // The credentials were cleared from v above, so it cannot tell whether a kept key is still
    // there. Reading the record again gives the true has_credentials and the stored times.
    auto stored = d.AI.VendorByID(req.Ctx, v->WorkspaceID, v->ID);
    if (!stored) return WriteStoreError(res, d.Log, stored.error());
    WriteJSON(res, http::status::ok, VendorBody(*stored));
  }

  void ClearVendorCredentials(Request& req, Response& res) {
    // Loading first keeps a machine's entry out of reach, since the store call below is given only
    // ids.
    auto v = LoadVendor(req, res);
    if (!v) return;
    auto actor = guard::ActingOr(d.Rights, req, res);
    if (!actor) return;
    if (auto r = d.AI.ForgetVendorCredentials(req.Ctx, v->WorkspaceID, v->ID, *actor); !r) {
      return WriteStoreError(res, d.Log, r.error());
    }
    res.Write(http::status::no_content, "");
  }

  void DeleteVendor(Request& req, Response& res) {
    auto v = LoadVendor(req, res);
    if (!v) return;
    if (auto r = d.AI.RemoveVendor(req.Ctx, v->WorkspaceID, v->ID); !r) {
      // A vendor with models is told apart from other failures so that the person learns what to
      // do first; the models are not removed along with it.
      if (base::Is(r.error(), store::ErrInUse)) {
        return WriteError(res, http::status::conflict, "conflict", "the vendor still has models; delete them first");
      }
      return WriteStoreError(res, d.Log, r.error());
    }
    res.Write(http::status::no_content, "");
  }

  // Tries an endpoint and key before they are saved. A vendor already kept
  // lends its stored key when none is typed, but only to the place it was
  // meant for: the key never goes to an endpoint on another host.
  void TestVendor(Request& req, Response& res) {
    VendorRequest body;
    int64_t vendor_id = 0;
    // The body is a vendor request plus an optional vendor_id; zero means a vendor not yet saved.
    if (!DecodeJSON(req, res, body.Fields().Int("vendor_id", vendor_id))) return;
    model::AIVendor v;
    v.WorkspaceID = guard::WorkspaceOf(req);
    v.VendorKey = body.VendorKey;
    // A trial can come before a name is typed, so an empty one is filled in before the fields are
    // checked.
    v.Name = body.Name.empty() ? "vendor" : body.Name;
    v.BaseURL = std::string(base::TrimSpace(body.BaseURL));
    std::string key = body.Credentials;
    if (vendor_id != 0) {
      auto stored = d.AI.VendorByID(req.Ctx, v.WorkspaceID, vendor_id);
      // The id comes from the body and not the path, so LoadVendor does not fit and its machine
      // check is repeated here.
      if (!stored || stored->NodeID != 0)
        return WriteError(res, http::status::not_found, "not_found", "no such vendor");
      // The stored kind wins over the one sent, so both origins below are worked out for the same
      // kind and an empty endpoint means the same default on both sides.
      v.VendorKey = stored->VendorKey;
      // A typed key is used as it is. Without one, the stored key is opened only when the origins
      // match, for example when just the path differs; otherwise the key stays empty and the trial
      // runs without it.
      if (key.empty() && EndpointOrigin(v.VendorKey, v.BaseURL) == EndpointOrigin(stored->VendorKey, stored->BaseURL)) {
        auto opened = d.AI.VendorCredentials(req.Ctx, v.WorkspaceID, vendor_id);
        if (!opened) return WriteStoreError(res, d.Log, opened.error());
        key = std::move(*opened);
      }
    }
    FieldErrors problems;
    AddProblems(problems, app::VendorProblems(v));
    if (!problems.empty()) return WriteFieldErrors(res, problems);
    app::VendorTrial trial = d.AI.TryVendor(req.Ctx, v, key);
    // A trial that fails is still answered with 200: the request itself worked, and "ok" and
    // "message" carry the outcome.
    WriteJSON(res, http::status::ok, base::Json{{"ok", trial.OK}, {"message", trial.Message}});
  }

  void VendorCatalog(Request& req, Response& res) {
    auto v = LoadVendor(req, res);
    if (!v) return;
    WriteJSON(res, http::status::ok, app::ToJson(d.AI.VendorModels(req.Ctx, v->WorkspaceID, v->ID)));
  }

  void ListModels(Request& req, Response& res) {
    const int64_t ws = guard::WorkspaceOf(req);
    auto models = d.AI.ModelList(req.Ctx, ws);
    if (!models) return WriteStoreError(res, d.Log, models.error());
    auto vendors = d.AI.VendorList(req.Ctx, ws);
    if (!vendors) return WriteStoreError(res, d.Log, vendors.error());
    // Vendor entries of machines are not listed; their names are kept by vendor id so that each
    // model reached through one can name its machine.
    std::map<int64_t, std::string> machine_of;
    base::Json vendor_list = base::Json::array();
    for (const auto& v : *vendors) {
      if (v.NodeID != 0) {
        machine_of[v.ID] = v.Name;
      } else {
        vendor_list.push_back(VendorBody(v));
      }
    }
    base::Json model_list = base::Json::array();
    for (const auto& m : *models) {
      auto machine = machine_of.find(m.VendorID);
      // The conditional builds a temporary string that lives until the end of this statement, and
      // ModelBody copies it before then. Storing it as a string_view first would leave the view
      // dangling.
      model_list.push_back(ModelBody(m, machine == machine_of.end() ? "" : machine->second));
    }
    WriteJSON(res, http::status::ok,
              base::Json{{"models", std::move(model_list)}, {"vendors", std::move(vendor_list)}});
  }

  void GetModel(Request& req, Response& res) {
    auto id = PathID(req, res, "id");
    if (!id) return;
    auto m = d.AI.ModelByID(req.Ctx, guard::WorkspaceOf(req), *id);
    if (!m) return WriteStoreError(res, d.Log, m.error());
    WriteJSON(res, http::status::ok, ModelBody(*m));
  }

  // The checks shared by create and change; false when it has answered.
  bool ValidateModel(Request& req, Response& res, model::AIModel& m, FieldErrors problems) {
    // Problems already found by the caller arrive by value and are added to, so the person sees
    // them all in one answer.
    AddProblems(problems, app::ModelProblems(m));
    auto vendor = d.AI.VendorByID(req.Ctx, m.WorkspaceID, m.VendorID);
    if (!vendor) {
      // Only a missing vendor is the sender's mistake and becomes a field problem; any other store
      // failure is answered as such and ends the check.
      if (!base::Is(vendor.error(), store::ErrNotFound)) {
        WriteStoreError(res, d.Log, vendor.error());
        return false;
      }
      problems["vendor_id"] = "unknown vendor";
    }
    // The vendor's offer is looked up only once everything else is in order, so a form with other
    // mistakes is answered without it.
    if (problems.empty() && vendor) {
      auto offer = d.AI.ModelOffered(req.Ctx, m.WorkspaceID, m.VendorID, m.ModelKey);
      // When the offer is not listed there is nothing to judge by, and the key is accepted
      // unchecked.
      if (offer.Listed && !offer.Offered) {
        problems["model_key"] = UnknownModelMessage(vendor->Name, m.ModelKey, offer.IDs);
      }
    }
    // Writes back through m, so callers save the filtered settings. Keys the vendor's kind does
    // not know and empty values are dropped silently, not refused.
    if (vendor) {
      model::Settings kept;
      for (const auto& spec : provider::SettingsForVendor(vendor->VendorKey)) {
        auto found = m.Settings.find(spec.Key);
        if (found != m.Settings.end() && !found->second.empty()) kept[spec.Key] = found->second;
      }
      m.Settings = std::move(kept);
    }
    if (!problems.empty()) {
      WriteFieldErrors(res, problems);
      return false;
    }
    return true;
  }

  // Leaves ID and Status unset: creation fixes the status, while a change takes the id from the
  // path and the status from the body.
  static model::AIModel ModelFrom(const ModelRequest& body, int64_t ws) {
    model::AIModel m;
    m.WorkspaceID = ws;
    m.VendorID = body.VendorID;
    m.ModelKey = std::string(base::TrimSpace(body.ModelKey));
    m.Type = body.Type;
    m.ContextWindow = body.ContextWindow;
    m.Description = std::string(base::TrimSpace(body.Description));
    m.InputPricePer1M = body.InputPrice;
    m.OutputPricePer1M = body.OutputPrice;
    m.Settings = body.Settings;
    return m;
  }

  void CreateModel(Request& req, Response& res) {
    ModelRequest body;
    if (!DecodeJSON(req, res, body.Fields())) return;
    model::AIModel m = ModelFrom(body, guard::WorkspaceOf(req));
    m.Status = "active";
    if (!ValidateModel(req, res, m, {})) return;
    auto actor = guard::ActingOr(d.Rights, req, res);
    if (!actor) return;
    if (auto r = d.AI.AddModel(req.Ctx, m, *actor); !r) {
      // Hands over the field and sentence for a model the vendor already has, so that clash can be
      // shown beside model_key.
      return WriteSaveError(res, d.Log, r.error(), "model_key", "this vendor already has this model");
    }
    WriteJSON(res, http::status::created, ModelBody(m));
  }

  void UpdateModel(Request& req, Response& res) {
    auto id = PathID(req, res, "id");
    if (!id) return;
    ModelRequest body;
    if (!DecodeJSON(req, res, body.Fields())) return;
    FieldErrors problems;
    // Noted first and passed into ValidateModel, so a bad status is reported together with the
    // other problems.
    if (!ActiveOrDisabled(body.Status)) problems["status"] = "must be active or disabled";
    model::AIModel m = ModelFrom(body, guard::WorkspaceOf(req));
    // The model is not loaded beforehand: the record is built whole from the body, so settings
    // left out of the request are not carried over from the stored one.
    m.ID = *id;
    m.Status = body.Status;
    if (!ValidateModel(req, res, m, std::move(problems))) return;
    auto actor = guard::ActingOr(d.Rights, req, res);
    if (!actor) return;
    if (auto r = d.AI.ChangeModel(req.Ctx, m, *actor); !r) {
      return WriteSaveError(res, d.Log, r.error(), "model_key", "this vendor already has this model");
    }
    // The record built from the body has no stored times, so the answer comes from a fresh read.
    auto stored = d.AI.ModelByID(req.Ctx, m.WorkspaceID, m.ID);
    if (!stored) return WriteStoreError(res, d.Log, stored.error());
    WriteJSON(res, http::status::ok, ModelBody(*stored));
  }

  void DeleteModel(Request& req, Response& res) {
    auto id = PathID(req, res, "id");
    if (!id) return;
    if (auto r = d.AI.RemoveModel(req.Ctx, guard::WorkspaceOf(req), *id); !r) {
      return WriteStoreError(res, d.Log, r.error());
    }
    res.Write(http::status::no_content, "");
  }
};

}  // namespace

void MountAI(const Router& guarded, const AIDeps& deps) {
  // Each bound route holds a share of this object, which keeps it alive after MountAI returns. The
  // references inside deps are not owned and must outlive the routes.
  auto h = std::make_shared<AIHandlers>(AIHandlers{deps});
  auto bind = [h](void (AIHandlers::*fn)(Request&, Response&)) { return BindTo(h, fn); };
  // The catalogue sits beside the vendors' own routes and is matched first.
  guard::Need(guarded, deps.Rights, "models:view").Get("/vendors/{id}/catalog", bind(&AIHandlers::VendorCatalog));
  // Needs no handler object, since the list depends on neither the workspace nor the request.
  guard::Need(guarded, deps.Rights, "vendors:view").Get("/vendor-kinds", [](Request&, Response& res) {
    WriteJSON(res, http::status::ok, VendorKinds());
  });
  guard::Need(guarded, deps.Rights, "models:view").Get("/model-types", [](Request&, Response& res) {
    WriteJSON(res, http::status::ok, model::ModelTypes());
  });

  Router vendors = guarded.Route("/vendors");
  guard::Need(vendors, deps.Rights, "vendors:view").Get("", bind(&AIHandlers::ListVendors));
  guard::Need(vendors, deps.Rights, "vendors:view").Get("/{id}", bind(&AIHandlers::GetVendor));
  guard::Need(vendors, deps.Rights, "vendors:create").Post("", bind(&AIHandlers::CreateVendor));
  // A trial saves nothing, but asks for the same permission as creating a vendor.
  guard::Need(vendors, deps.Rights, "vendors:create").Post("/test", bind(&AIHandlers::TestVendor));
  guard::Need(vendors, deps.Rights, "vendors:edit").Put("/{id}", bind(&AIHandlers::UpdateVendor));
  guard::Need(vendors, deps.Rights, "vendors:edit")
      .Delete("/{id}/credentials", bind(&AIHandlers::ClearVendorCredentials));
  guard::Need(vendors, deps.Rights, "vendors:delete").Delete("/{id}", bind(&AIHandlers::DeleteVendor));

  Router models = guarded.Route("/models");
  guard::Need(models, deps.Rights, "models:view").Get("", bind(&AIHandlers::ListModels));
  guard::Need(models, deps.Rights, "models:view").Get("/{id}", bind(&AIHandlers::GetModel));
  guard::Need(models, deps.Rights, "models:create").Post("", bind(&AIHandlers::CreateModel));
  guard::Need(models, deps.Rights, "models:edit").Put("/{id}", bind(&AIHandlers::UpdateModel));
  guard::Need(models, deps.Rights, "models:delete").Delete("/{id}", bind(&AIHandlers::DeleteModel));
}

}  // namespace kuv::api::configapi
