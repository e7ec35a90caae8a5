// Workflows: named, versioned overrides of how the agent behaves for some
// people and channels. A version is never edited; publishing one makes it
// the live one, and the assignment rules say to whom it applies.
#include <charconv>

#include "api/configapi/confighandlers.h"
#include "api/conventions.h"
#include "app/vendors.h"
#include "base/json.h"
#include "base/jsonenc.h"
#include "model/config_records.h"

namespace kuv::api::configapi {
namespace {

base::Json WorkflowBody(const model::Workflow& w) {
  return base::Json{{"id", w.ID},
                    {"name", w.Name},
                    {"status", w.Status},
                    {"created_by", w.CreatedBy},
                    {"created_at", base::TimeJson(w.CreatedAt)},
                    {"updated_at", base::TimeJson(w.UpdatedAt)}};
}

base::Json VersionBody(const model::WorkflowVersion& v) {
  // The stored definition is text, so it is parsed back to nest in the reply as JSON and not as a
  // quoted string. Text that does not parse is shown as null and does not fail the whole reply.
  base::Json definition = base::ParseJson(v.Definition).value_or(nullptr);
  return base::Json{{"id", v.ID},
                    {"version", v.Version},
                    {"definition", std::move(definition)},
                    {"is_published", v.IsPublished},
                    {"created_by", v.CreatedBy},
                    {"created_at", base::TimeJson(v.CreatedAt)}};
}

base::Json AssignmentBody(const model::WorkflowAssignment& a) {
  return base::Json{{"match_type", a.MatchType}, {"match_value", a.MatchValue}, {"priority", a.Priority}};
}

// The fields of a workflow body that a request may carry; only name and
// status are read.
struct WorkflowRequest {
  std::string Name, Status;
  base::Json ignored;
  // Assign refuses a key it has no entry for, so the keys that WorkflowBody writes are listed here
  // too, and a client can send back a workflow as it received it. The entries hold references into
  // this struct, which must outlive the returned JsonFields.
  JsonFields Fields() {
    return JsonFields()
        .Value("id", ignored)
        .Text("name", Name)
        .Text("status", Status)
        .Value("created_by", ignored)
        .Value("created_at", ignored)
        .Value("updated_at", ignored);
  }
};

// Checks the form and the int64 range only, not that the id exists. "42" and "+42" pass; "42a", a
// lone "+" and 9223372036854775808, which overflows, do not.
bool IsDecimalID(std::string_view text) {
  // from_chars does not accept a leading plus, so one is taken off first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n, 10);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

template <typename T, typename F>
base::Json WorkflowsListOf(const std::vector<T>& items, F body) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  base::Json out = base::Json::array();
  for (const auto& item : items) out.push_back(body(item));
  return out;
}

}  // namespace

void WorkflowHandlers::ListWorkflows(Request& req, Response& res) {
  auto list = d.Workflows.WorkflowList(req.Ctx, guard::WorkspaceOf(req));
  if (!list) return WriteStoreError(res, d.Log, list.error());
  WriteJSON(res, http::status::ok, WorkflowsListOf(*list, WorkflowBody));
}

void WorkflowHandlers::GetWorkflow(Request& req, Response& res) {
  auto id = PathID(req, res, "id");
  if (!id) return;
  auto w = d.Workflows.WorkflowByID(req.Ctx, guard::WorkspaceOf(req), *id);
  if (!w) return WriteStoreError(res, d.Log, w.error());
  WriteJSON(res, http::status::ok, WorkflowBody(*w));
}

// A status in the request is accepted but has no effect, since a new workflow starts as a draft.
void WorkflowHandlers::CreateWorkflow(Request& req, Response& res) {
  WorkflowRequest body;
  if (!DecodeJSON(req, res, body.Fields())) return;
  if (body.Name.empty()) return WriteFieldErrors(res, {{"name", "a name is required"}});
  // Without an actor the handler returns and writes nothing itself; ActingOr is given res for that
  // answer.
  auto actor = guard::ActingOr(d.Rights, req, res);
  if (!actor) return;
  model::Workflow w;
  w.WorkspaceID = guard::WorkspaceOf(req);
  w.Name = body.Name;
  w.Status = "draft";
  // The reply below is built from this same w, so it shows the id and times as AddWorkflow leaves
  // them there.
  if (auto r = d.Workflows.AddWorkflow(req.Ctx, w, *actor); !r) return WriteStoreError(res, d.Log, r.error());
  WriteJSON(res, http::status::created, WorkflowBody(w));
}

// Replaces name and status together, so both must be sent: a request without a status is refused
// as "unknown status".
void WorkflowHandlers::UpdateWorkflow(Request& req, Response& res) {
  auto id = PathID(req, res, "id");
  if (!id) return;
  WorkflowRequest body;
  if (!DecodeJSON(req, res, body.Fields())) return;
  // Problems are gathered before answering, so a request with a bad name and a bad status hears of
  // both at once.
  FieldErrors problems;
  if (body.Name.empty()) problems["name"] = "a name is required";
  // Refused with its own message because PublishVersion is the way to go live, and it needs to
  // know which version.
  if (body.Status == "published") {
    problems["status"] = "a workflow goes live by publishing a version";
  } else if (body.Status != "draft" && body.Status != "archived") {
    problems["status"] = "unknown status";
  }
  if (!problems.empty()) return WriteFieldErrors(res, problems);
  auto actor = guard::ActingOr(d.Rights, req, res);
  if (!actor) return;
  model::Workflow w;
  w.ID = *id;
  w.WorkspaceID = guard::WorkspaceOf(req);
  w.Name = body.Name;
  w.Status = body.Status;
  if (auto r = d.Workflows.ChangeWorkflow(req.Ctx, w, *actor); !r) return WriteStoreError(res, d.Log, r.error());
  // w holds only the fields set above, so the workflow is read again to answer with its creator
  // and times.
  auto saved = d.Workflows.WorkflowByID(req.Ctx, w.WorkspaceID, w.ID);
  if (!saved) return WriteStoreError(res, d.Log, saved.error());
  WriteJSON(res, http::status::ok, WorkflowBody(*saved));
}

void WorkflowHandlers::DeleteWorkflow(Request& req, Response& res) {
  auto id = PathID(req, res, "id");
  if (!id) return;
  if (auto r = d.Workflows.RemoveWorkflow(req.Ctx, guard::WorkspaceOf(req), *id); !r) {
    return WriteStoreError(res, d.Log, r.error());
  }
  res.Write(http::status::no_content, "");
}

void WorkflowHandlers::ListVersions(Request& req, Response& res) {
  auto id = PathID(req, res, "id");
  if (!id) return;
  auto list = d.Workflows.VersionList(req.Ctx, guard::WorkspaceOf(req), *id);
  if (!list) return WriteStoreError(res, d.Log, list.error());
  WriteJSON(res, http::status::ok, WorkflowsListOf(*list, VersionBody));
}

void WorkflowHandlers::CreateVersion(Request& req, Response& res) {
  auto id = PathID(req, res, "id");
  if (!id) return;
  // A definition that is missing or null leaves this null, because Assign skips null values.
  base::Json definition, ignored;
  if (!DecodeJSON(req, res,
                  JsonFields()
                      .Value("id", ignored)
                      .Value("version", ignored)
                      .Value("definition", definition)
                      .Value("is_published", ignored)
                      .Value("created_by", ignored)
                      .Value("created_at", ignored))) {
    return;
  }
  // A null definition must not reach the check as the four letters of the word null. Other values
  // are written compactly, so { "a": 1 } is checked and stored as {"a":1}.
  const std::string text = definition.is_null() ? "" : definition.dump();
  if (auto r = app::ValidateDefinition(text); !r) {
    return WriteFieldErrors(res, {{"definition", r.error().Message()}});
  }
  auto actor = guard::ActingOr(d.Rights, req, res);
  if (!actor) return;
  // The version number is not taken from the request; the reply shows whatever AddVersion leaves
  // in v.
  model::WorkflowVersion v;
  v.WorkflowID = *id;
  v.Definition = text;
  if (auto r = d.Workflows.AddVersion(req.Ctx, guard::WorkspaceOf(req), v, *actor); !r) {
    return WriteStoreError(res, d.Log, r.error());
  }
  WriteJSON(res, http::status::created, VersionBody(v));
}

void WorkflowHandlers::PublishVersion(Request& req, Response& res) {
  auto id = PathID(req, res, "id");
  if (!id) return;
  int64_t version_id = 0;
  if (!DecodeJSON(req, res, JsonFields().Int("version_id", version_id))) return;
  // Zero stands for "not given". A missing key, a null value and a body of plain null all leave
  // version_id at 0 and end here.
  if (version_id == 0) return WriteFieldErrors(res, {{"version_id", "a version to publish is required"}});
  auto actor = guard::ActingOr(d.Rights, req, res);
  if (!actor) return;
  if (auto r = d.Workflows.PublishVersion(req.Ctx, guard::WorkspaceOf(req), *id, version_id, *actor); !r) {
    return WriteStoreError(res, d.Log, r.error());
  }
  res.Write(http::status::no_content, "");
}

void WorkflowHandlers::ListAssignments(Request& req, Response& res) {
  auto id = PathID(req, res, "id");
  if (!id) return;
  auto list = d.Workflows.AssignmentList(req.Ctx, guard::WorkspaceOf(req), *id);
  if (!list) return WriteStoreError(res, d.Log, list.error());
  WriteJSON(res, http::status::ok, WorkflowsListOf(*list, AssignmentBody));
}

// Every rule is checked before the store is called, so one bad rule means none of the list is
// saved. An empty array passes the checks and is handed on as an empty list.
void WorkflowHandlers::SetAssignments(Request& req, Response& res) {
  auto id = PathID(req, res, "id");
  if (!id) return;
  base::Json list;
  // The body is a bare array, which DecodeJSON would refuse because its fields belong to an
  // object.
  if (!DecodeJSONValue(req, res, list)) return;
  if (!list.is_array()) return WriteError(res, http::status::bad_request, "invalid_request", "malformed JSON body");
  std::vector<model::WorkflowAssignment> rules;
  for (const auto& item : list) {
    model::WorkflowAssignment rule;
    // Assign takes null as an object with nothing set, so the is_object test is what refuses a
    // null item in the list.
    if (!JsonFields()
             .Text("match_type", rule.MatchType)
             .Text("match_value", rule.MatchValue)
             .Int("priority", rule.Priority)
             .Assign(item) ||
        !item.is_object()) {
      return WriteError(res, http::status::bad_request, "invalid_request", "malformed JSON body");
    }
    // The workflow comes from the path alone; an item that names one itself has an unknown key and
    // was refused above.
    rule.WorkflowID = *id;
    rules.push_back(std::move(rule));
  }
  // Runs after the whole list has been read, so a malformed item is reported ahead of an unknown
  // match type, even one that stands earlier in the list.
  for (const auto& rule : rules) {
    // These three match by id, so a user name or a role name as the value is refused.
    if (rule.MatchType == "user" || rule.MatchType == "role" || rule.MatchType == "group") {
      if (!IsDecimalID(rule.MatchValue)) {
        return WriteError(res, http::status::bad_request, "invalid_request", "an identity condition must name an id");
      }
    } else if (rule.MatchType == "channel") {
      if (rule.MatchValue != "mcp" && rule.MatchValue != "chat" && rule.MatchValue != "http") {
        return WriteError(res, http::status::bad_request, "invalid_request", "unknown channel");
      }
    } else {
      return WriteError(res, http::status::bad_request, "invalid_request", "unknown match type");
    }
  }
  if (auto r = d.Workflows.SetAssignments(req.Ctx, guard::WorkspaceOf(req), *id, rules); !r) {
    return WriteStoreError(res, d.Log, r.error());
  }
  res.Write(http::status::no_content, "");
}

}  // namespace kuv::api::configapi
