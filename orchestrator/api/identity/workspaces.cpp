// The administration of every workspace of the installation: list, create
// (its creator becomes a member holding every right there, and it gets the
// built-in tools at once), change and delete. Changing or deleting a
// workspace takes the right in that workspace, not only in the token's: an
// administrator of one workspace does not suspend or remove another.
#include <regex>

#include "api/conventions.h"
#include "api/guard/guard.h"
#include "api/identity/identity.h"
#include "base/json.h"
#include "base/text.h"
#include "model/names.h"

namespace kuv::api::identity {
namespace {

// Serves four HTTP routes over the workspace store. A request body is decoded into strings,
// trimmed into a workspace record, checked by WorkspaceProblems and saved, and the record goes
// back as JSON. MountWorkspaces puts a key check in front of each route; Update and Remove then
// load the target and ask HoldsThere about that workspace before they write. A handler returns as
// soon as a step fails, so the failing step has to leave the answer in the response.
constexpr size_t kMaxSlug = 64;
// Compared with std::string::size, so it counts bytes: a two-byte UTF-8 letter uses two of the
// 1024.
constexpr size_t kMaxDescription = 1024;

base::Json WorkspaceAdminJSON(const model::Workspace& ws) {
  return base::Json{{"id", ws.ID},
                    {"slug", ws.Slug},
                    {"name", ws.Name},
                    {"description", ws.Description},
                    {"status", ws.Status},
                    {"created_at", base::TimeJson(ws.CreatedAt)},
                    {"updated_at", base::TimeJson(ws.UpdatedAt)}};
}

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// The slug as written, else derived from the name and cut to 64 bytes.
std::string WorkspaceSlug(std::string_view slug, std::string_view name) {
  std::string_view written = base::TrimSpace(slug);
  // A written slug is returned uncut and unconverted, so 65 letters or "Caps" reach
  // WorkspaceProblems and are refused rather than silently changed.
  if (!written.empty()) return std::string(written);
  std::string derived = model::Slugify(name);
  if (derived.size() <= kMaxSlug) return derived;
  // The cut can fall on a dash, which the slug pattern refuses at either end. A derived slug of 63
  // letters, a dash and "b" is 65 bytes; the first 64 end in the dash, and dropping it leaves the
  // 63 letters.
  std::string_view cut = std::string_view(derived).substr(0, kMaxSlug);
  while (!cut.empty() && cut.front() == '-') cut.remove_prefix(1);
  while (!cut.empty() && cut.back() == '-') cut.remove_suffix(1);
  return std::string(cut);
}

// Adds to the map without clearing it, so an entry the caller made before, such as Update's
// "status", stays beside these. Expects trimmed fields: a name of spaces would not count as empty
// here.
void WorkspaceProblems(const model::Workspace& ws, FieldErrors& problems) {
  // Static, so the pattern is compiled once and not for each request.
  static const std::regex kSlug("^[a-z0-9]+(?:-[a-z0-9]+)*$");
  if (ws.Name.empty()) problems["name"] = "a name is required";
  if (ws.Slug.empty()) {
    // The slug checks run from empty to length to pattern and stop at the first that applies, so
    // one message is given and the regex sees at most 64 bytes.
    problems["slug"] = "a slug is required, and the name gave nothing to derive one from";
  } else if (ws.Slug.size() > kMaxSlug) {
    problems["slug"] = "at most 64 characters";
  } else if (!std::regex_match(ws.Slug, kSlug)) {
    problems["slug"] = "lowercase letters, digits and single dashes only";
  }
  if (ws.Description.size() > kMaxDescription) problems["description"] = "at most 1024 characters";
}

// Holds the body of both create and update. Fields ties the JSON names to these members, so the
// object must outlive the decoding. A field left out stays an empty string.
struct WorkspaceRequest {
  std::string Slug, Name, Description, Status;
  JsonFields Fields() {
    return JsonFields().Text("slug", Slug).Text("name", Name).Text("description", Description).Text("status", Status);
  }
};

class WorkspaceHandlers {
 public:
  WorkspaceHandlers(app::Workspaces& workspaces, app::Permissions& rights) : workspaces_(workspaces), rights_(rights) {}

  void List(Request& req, Response& res) {
    auto all = workspaces_.WorkspaceList(req.Ctx);
    if (!all) return WriteStoreError(res, workspaces_.Log(), all.error());
    // Starting from an array makes the answer [] and not null when there are no workspaces.
    base::Json out = base::Json::array();
    for (const auto& ws : *all) out.push_back(WorkspaceAdminJSON(ws));
    WriteJSON(res, http::status::ok, out);
  }

  void Create(Request& req, Response& res) {
    WorkspaceRequest body;
    if (!DecodeJSON(req, res, body.Fields())) return;
    model::Workspace ws;
    ws.Name = Trimmed(body.Name);
    ws.Description = Trimmed(body.Description);
    ws.Slug = WorkspaceSlug(body.Slug, ws.Name);
    // A status sent in the body is ignored here; a new workspace starts active.
    ws.Status = "active";
    FieldErrors problems;
    WorkspaceProblems(ws, problems);
    if (!problems.empty()) return WriteFieldErrors(res, problems);
    const int64_t caller = guard::ClaimsFrom(req)->UserID;
    auto actor = guard::ActingOr(rights_, req, res);
    if (!actor) return;
    // Has to come before Furnish: nothing here sets ws.ID, yet Furnish and the answer both use it,
    // so the store fills it in while adding.
    if (auto r = workspaces_.AddWorkspace(req.Ctx, ws, *actor); !r) {
      return WriteSaveError(res, workspaces_.Log(), r.error(), "slug", "another workspace already uses this slug");
    }
    if (auto r = workspaces_.Furnish(req.Ctx, ws.ID, caller, *actor); !r)
      return WriteStoreError(res, workspaces_.Log(), r.error());
    WriteJSON(res, http::status::created, WorkspaceAdminJSON(ws));
  }

  void Update(Request& req, Response& res) {
    auto id = PathID(req, res, "id");
    if (!id) return;
    // The stored record is the base for the change, so the ID and creation time survive while the
    // four editable fields are replaced. A description left out is therefore cleared.
    auto ws = workspaces_.WorkspaceByID(req.Ctx, *id);
    if (!ws) return WriteStoreError(res, workspaces_.Log(), ws.error());
    // Asked before the body is read, so a caller without the right gets the 403 and not a list of
    // field problems.
    if (!HoldsThere(req, res, ws->ID, "workspaces:edit")) return;
    WorkspaceRequest body;
    if (!DecodeJSON(req, res, body.Fields())) return;
    FieldErrors problems;
    // Compared exactly and untrimmed: "Active", or no status at all, is refused, so an update has
    // to send it each time.
    if (body.Status != "active" && body.Status != "suspended") problems["status"] = "must be active or suspended";
    ws->Name = Trimmed(body.Name);
    ws->Description = Trimmed(body.Description);
    // With no slug sent, the slug follows the new name: renaming "Fresh" to "Renamed" also moves
    // the slug from "fresh" to "renamed".
    ws->Slug = WorkspaceSlug(body.Slug, ws->Name);
    ws->Status = body.Status;
    WorkspaceProblems(*ws, problems);
    if (!problems.empty()) return WriteFieldErrors(res, problems);
    auto actor = guard::ActingOr(rights_, req, res);
    if (!actor) return;
    if (auto r = workspaces_.ChangeWorkspace(req.Ctx, *ws, *actor); !r) {
      return WriteSaveError(res, workspaces_.Log(), r.error(), "slug", "another workspace already uses this slug");
    }
    WriteJSON(res, http::status::ok, WorkspaceAdminJSON(*ws));
  }

  void Remove(Request& req, Response& res) {
    auto id = PathID(req, res, "id");
    if (!id) return;
    // Comes before the lookup and the rights check, so the token's own workspace gives 409
    // whatever the caller holds.
    if (*id == guard::ClaimsFrom(req)->WorkspaceID) {
      return WriteError(res, http::status::conflict, "conflict", "you cannot delete the workspace you are working in");
    }
    auto ws = workspaces_.WorkspaceByID(req.Ctx, *id);
    if (!ws) return WriteStoreError(res, workspaces_.Log(), ws.error());
    if (!HoldsThere(req, res, ws->ID, "workspaces:delete")) return;
    if (auto r = workspaces_.RemoveWorkspace(req.Ctx, *id); !r)
      return WriteStoreError(res, workspaces_.Log(), r.error());
    res.Write(http::status::no_content, "");
  }

 private:
  // Answers 403 and false unless the caller holds the key in the workspace.
  bool HoldsThere(Request& req, Response& res, int64_t workspace_id, std::string_view key) {
    auto held = guard::HoldsEverywhere(rights_, req, {workspace_id}, key);
    // The result has two layers: an error means the rights could not be read and is answered as a
    // store failure, while a false value means they were read and the key is missing.
    if (!held) {
      WriteStoreError(res, workspaces_.Log(), held.error());
      return false;
    }
    if (!*held) {
      WriteError(res, http::status::forbidden, "forbidden", "permission denied");
      return false;
    }
    return true;
  }

  // Held by reference, so both services must outlive the handlers and the routes that use them.
  app::Workspaces& workspaces_;
  app::Permissions& rights_;
};

}  // namespace

void MountWorkspaces(const Router& guarded, app::Workspaces& workspaces, app::Permissions& rights) {
  auto h = std::make_shared<WorkspaceHandlers>(workspaces, rights);
  // The key given here is checked against the token's workspace before the handler runs; Update
  // and Remove repeat the same key for the workspace in the path.
  auto route = [&](std::string_view method, std::string_view pattern, std::string key,
                   void (WorkspaceHandlers::*fn)(Request&, Response&)) {
    guard::Permitted(guarded, rights, h, method, pattern, std::move(key), fn);
  };
  route("GET", "/workspaces", "workspaces:view", &WorkspaceHandlers::List);
  route("POST", "/workspaces", "workspaces:create", &WorkspaceHandlers::Create);
  route("PUT", "/workspaces/{id}", "workspaces:edit", &WorkspaceHandlers::Update);
  route("DELETE", "/workspaces/{id}", "workspaces:delete", &WorkspaceHandlers::Remove);
}

}  // namespace kuv::api::identity
