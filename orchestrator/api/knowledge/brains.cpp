// Brains, their categories and documents as people manage them from the
// console, the brains screen in one read, and a full-text search.
#include <charconv>

#include "api/conventions.h"
#include "api/guard/guard.h"
#include "api/knowledge/knowledge.h"
#include "base/text.h"

namespace kuv::api::knowledge {
namespace {

// Starts from an explicit empty array, so a workspace with nothing in it answers [] and not null.
// Works for any item type that model::ToJson accepts.
template <typename T>
base::Json ListOf(const std::vector<T>& items) {
  base::Json out = base::Json::array();
  for (const auto& item : items) out.push_back(model::ToJson(item));
  return out;
}

// The handlers share one shape: read the ids from the path, check the body, resolve the acting
// user where the library call needs one, call the library, answer. The helpers that take res
// answer failures themselves, so the handler just returns when they come back empty or false;
// writing again would answer twice. The workspace comes from the guard and is passed to the
// library with each call. Both members are references, so the objects behind them must outlive the
// mounted routes.
struct BrainHandlers {
  app::Knowledge& library;
  app::Permissions& rights;

  // Reads the document again by id so that create and update answer with what is stored, not with
  // what was sent. The caller picks the status: 201 after a create, 200 after a read or an update.
  void RespondWithDocument(Request& req, Response& res, http::status status, int64_t id) {
    auto d = library.DocumentByID(req.Ctx, guard::WorkspaceOf(req), id);
    if (!d) return WriteStoreError(res, library.Log(), d.error());
    WriteJSON(res, status, model::ToJson(*d));
  }

  void ListBrains(Request& req, Response& res) {
    auto brains = library.BrainList(req.Ctx, guard::WorkspaceOf(req));
    if (!brains) return WriteStoreError(res, library.Log(), brains.error());
    WriteJSON(res, http::status::ok, ListOf(*brains));
  }

  void GetBrain(Request& req, Response& res) {
    auto id = PathID(req, res, "brainID");
    if (!id) return;
    auto b = library.BrainByID(req.Ctx, guard::WorkspaceOf(req), *id);
    if (!b) return WriteStoreError(res, library.Log(), b.error());
    WriteJSON(res, http::status::ok, model::ToJson(*b));
  }

  // Reads a brain body; false when it has answered.
  bool ReadBrain(Request& req, Response& res, model::Brain& b) {
    // The fields are decoded straight into b, and only these three can be set from the body. The
    // id and the workspace are filled in by code.
    if (!DecodeJSON(req, res,
                    JsonFields().Text("name", b.Name).Text("description", b.Description).Bool("locked", b.Locked))) {
      return false;
    }
    // Trimming comes before the empty check: "  Sales " is kept as "Sales", while a name of three
    // spaces becomes "" and is refused below.
    b.Name = std::string(base::TrimSpace(b.Name));
    b.WorkspaceID = guard::WorkspaceOf(req);
    if (b.Name.empty()) {
      WriteFieldErrors(res, {{"name", "a brain needs a name"}});
      return false;
    }
    return true;
  }

  // The answer is built from b after the save, without a second read, so the client sees whatever
  // b holds once MakeBrain has returned.
  void CreateBrain(Request& req, Response& res) {
    model::Brain b;
    if (!ReadBrain(req, res, b)) return;
    // The body is checked before the acting user is resolved, so a nameless brain gets its field
    // error first and nothing is saved in either case.
    auto actor = guard::ActingOr(rights, req, res);
    if (!actor) return;
    if (auto r = library.MakeBrain(req.Ctx, b, *actor); !r) {
      return WriteSaveError(res, library.Log(), r.error(), "name", "another brain already has this name");
    }
    WriteJSON(res, http::status::created, model::ToJson(b));
  }

  // Needs both the path id and a full body: the name is required here as on create, so a change to
  // the description alone must still send the name.
  void UpdateBrain(Request& req, Response& res) {
    auto id = PathID(req, res, "brainID");
    if (!id) return;
    model::Brain b;
    if (!ReadBrain(req, res, b)) return;
    // The brain to change is the one named in the path; the body has no say in it.
    b.ID = *id;
    auto actor = guard::ActingOr(rights, req, res);
    if (!actor) return;
    if (auto r = library.ChangeBrain(req.Ctx, b, *actor); !r) {
      return WriteSaveError(res, library.Log(), r.error(), "name", "another brain already has this name");
    }
    // b holds just the decoded fields, the id and the workspace, so the stored brain is read back
    // to answer with the full record.
    auto stored = library.BrainByID(req.Ctx, b.WorkspaceID, b.ID);
    if (!stored) return WriteStoreError(res, library.Log(), stored.error());
    WriteJSON(res, http::status::ok, model::ToJson(*stored));
  }

  // Takes no acting user, unlike create and update; the right to delete is checked where the route
  // is mounted. Success is a 204 with an empty body.
  void DeleteBrain(Request& req, Response& res) {
    auto id = PathID(req, res, "brainID");
    if (!id) return;
    if (auto r = library.RemoveBrain(req.Ctx, guard::WorkspaceOf(req), *id); !r) {
      return WriteStoreError(res, library.Log(), r.error());
    }
    res.Write(http::status::no_content, "");
  }

  void ListCategories(Request& req, Response& res) {
    auto id = PathID(req, res, "brainID");
    if (!id) return;
    auto list = library.CategoryList(req.Ctx, guard::WorkspaceOf(req), *id);
    if (!list) return WriteStoreError(res, library.Log(), list.error());
    WriteJSON(res, http::status::ok, ListOf(*list));
  }

  // Same contract as ReadBrain: false means the response is already written. It sets neither the
  // brain nor the id, so the caller adds what its route knows: the brain on create, the category's
  // own id on update.
  bool ReadCategory(Request& req, Response& res, model::BrainCategory& c) {
    if (!DecodeJSON(req, res,
                    JsonFields().Text("name", c.Name).Text("description", c.Description).Int("weight", c.Weight))) {
      return false;
    }
    c.Name = std::string(base::TrimSpace(c.Name));
    if (c.Name.empty()) {
      WriteFieldErrors(res, {{"name", "a category needs a name"}});
      return false;
    }
    return true;
  }

  void CreateCategory(Request& req, Response& res) {
    auto id = PathID(req, res, "brainID");
    if (!id) return;
    model::BrainCategory c;
    if (!ReadCategory(req, res, c)) return;
    // The parent brain comes from the path and is set after decoding. The workspace goes along
    // separately, so the library has both when it saves.
    c.BrainID = *id;
    auto actor = guard::ActingOr(rights, req, res);
    if (!actor) return;
    if (auto r = library.MakeCategory(req.Ctx, guard::WorkspaceOf(req), c, *actor); !r) {
      // Unlike brains and documents, a failed save has no field message of its own here and goes
      // through the general store error.
      return WriteStoreError(res, library.Log(), r.error());
    }
    WriteJSON(res, http::status::created, model::ToJson(c));
  }

  void UpdateCategory(Request& req, Response& res) {
    auto id = PathID(req, res, "categoryID");
    if (!id) return;
    model::BrainCategory c;
    if (!ReadCategory(req, res, c)) return;
    c.ID = *id;
    auto actor = guard::ActingOr(rights, req, res);
    if (!actor) return;
    if (auto r = library.ChangeCategory(req.Ctx, guard::WorkspaceOf(req), c, *actor); !r) {
      return WriteStoreError(res, library.Log(), r.error());
    }
    WriteJSON(res, http::status::ok, model::ToJson(c));
  }

  void DeleteCategory(Request& req, Response& res) {
    auto id = PathID(req, res, "categoryID");
    if (!id) return;
    if (auto r = library.RemoveCategory(req.Ctx, guard::WorkspaceOf(req), *id); !r) {
      return WriteStoreError(res, library.Log(), r.error());
    }
    res.Write(http::status::no_content, "");
  }

  void ListDocuments(Request& req, Response& res) {
    auto id = PathID(req, res, "categoryID");
    if (!id) return;
    auto list = library.DocumentList(req.Ctx, guard::WorkspaceOf(req), *id);
    if (!list) return WriteStoreError(res, library.Log(), list.error());
    WriteJSON(res, http::status::ok, ListOf(*list));
  }

  void GetDocument(Request& req, Response& res) {
    auto id = PathID(req, res, "documentID");
    if (!id) return;
    RespondWithDocument(req, res, http::status::ok, *id);
  }

  // What a document body decodes into. The related ids sit beside the document because
  // SaveDocument takes them as an argument of their own.
  struct DocumentBody {
    model::BrainDocument Doc;
    std::optional<std::vector<int64_t>> Related;
  };
  // Checks the title alone. A category_id in the body is accepted for both routes, but what it
  // means is up to the caller: create overwrites it, update treats it as a request to move.
  bool ReadDocument(Request& req, Response& res, DocumentBody& body) {
    auto& d = body.Doc;
    if (!DecodeJSON(req, res,
                    JsonFields()
                        .Text("title", d.Title)
                        .Text("content", d.Content)
                        .Int("weight", d.Weight)
                        .Int("category_id", d.CategoryID)
                        .IntList("related", body.Related))) {
      return false;
    }
    d.Title = std::string(base::TrimSpace(d.Title));
    if (d.Title.empty()) {
      WriteFieldErrors(res, {{"title", "a document needs a title"}});
      return false;
    }
    return true;
  }

  void CreateDocument(Request& req, Response& res) {
    auto id = PathID(req, res, "categoryID");
    if (!id) return;
    DocumentBody body;
    if (!ReadDocument(req, res, body)) return;
    // The path decides the category. Posting to category 4 with "category_id": 9 in the body
    // creates the document in 4.
    body.Doc.CategoryID = *id;
    auto actor = guard::ActingOr(rights, req, res);
    if (!actor) return;
    auto r = library.SaveDocument(req.Ctx, guard::WorkspaceOf(req), body.Doc,
                                  body.Related.value_or(std::vector<int64_t>{}), *actor);
    if (!r) {
      return WriteSaveError(res, library.Log(), r.error(), "title",
                            "this category already has a document with this title");
    }
    // Relies on SaveDocument having put the new id into body.Doc; the document is then read back
    // under that id.
    RespondWithDocument(req, res, http::status::created, body.Doc.ID);
  }

  // Loads the stored document before saving, both to stop early when it cannot be read and to fill
  // in what the body leaves out or may not set.
  void UpdateDocument(Request& req, Response& res) {
    auto id = PathID(req, res, "documentID");
    if (!id) return;
    DocumentBody body;
    if (!ReadDocument(req, res, body)) return;
    const int64_t ws = guard::WorkspaceOf(req);
    auto stored = library.DocumentByID(req.Ctx, ws, *id);
    if (!stored) return WriteStoreError(res, library.Log(), stored.error());
    auto& d = body.Doc;
    d.ID = *id;
    // Zero or a negative category means no move. With the document stored in category 4, a
    // category_id of 0 keeps 4, while 7 asks for a move to category 7.
    if (d.CategoryID <= 0) d.CategoryID = stored->CategoryID;
    // The creation time is not a body field, so it is carried over; otherwise the save would be
    // handed the default value of a fresh document.
    d.CreatedAt = stored->CreatedAt;
    auto actor = guard::ActingOr(rights, req, res);
    if (!actor) return;
    auto r = library.SaveDocument(req.Ctx, ws, d, body.Related.value_or(std::vector<int64_t>{}), *actor);
    if (!r) {
      // Must come before WriteSaveError, which is given the title field: a refused move belongs to
      // category_id, and the console can then mark the right input.
      if (base::Is(r.error(), store::ErrDocumentMove)) {
        return WriteFieldErrors(res, {{"category_id", "a document cannot move to another brain"}});
      }
      return WriteSaveError(res, library.Log(), r.error(), "title",
                            "this category already has a document with this title");
    }
    RespondWithDocument(req, res, http::status::ok, d.ID);
  }

  void DeleteDocument(Request& req, Response& res) {
    auto id = PathID(req, res, "documentID");
    if (!id) return;
    if (auto r = library.RemoveDocument(req.Ctx, guard::WorkspaceOf(req), *id); !r) {
      return WriteStoreError(res, library.Log(), r.error());
    }
    res.Write(http::status::no_content, "");
  }

  // The three ids are optional selections from the query. QueryID is not given the response, so a
  // bad id cannot end the request here; BrainView receives whatever it returned.
  void View(Request& req, Response& res) {
    auto o = library.BrainView(req.Ctx, guard::WorkspaceOf(req), QueryID(req, "brain"), QueryID(req, "category"),
                               QueryID(req, "document"));
    if (!o) return WriteStoreError(res, library.Log(), o.error());
    WriteJSON(res, http::status::ok, app::ToJson(*o));
  }

  // Searches one brain when brain_id is given, otherwise the whole workspace. The query is trimmed
  // only to test for blankness; the library gets it as typed.
  void Search(Request& req, Response& res) {
    const std::string q = req.QueryValue("q");
    // A blank query is an empty result, not an error, and the library is not asked at all.
    if (base::TrimSpace(q).empty()) return WriteJSON(res, http::status::ok, base::Json::array());
    const int64_t ws = guard::WorkspaceOf(req);
    std::vector<int64_t> ids;
    if (std::string text = req.QueryValue("brain_id"); !text.empty()) {
      int64_t id = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id, 10);
      // The whole text must be one number. "12" gives 12; "12a" stops at the "a", so end falls
      // short and the answer is 400; a number too large for int64_t sets ec.
      if (ec != std::errc() || end != text.data() + text.size()) {
        return WriteError(res, http::status::bad_request, "invalid_request", "invalid brain");
      }
      ids.push_back(id);
    } else {
      // No brain named: collect the ids of all brains in the workspace. With none, ids stays empty
      // and is still passed on.
      auto brains = library.BrainList(req.Ctx, ws);
      if (!brains) return WriteStoreError(res, library.Log(), brains.error());
      for (const auto& b : *brains) ids.push_back(b.ID);
    }
    auto hits = library.SearchBrains(req.Ctx, ws, ids, q, static_cast<int>(SearchLimit(req)));
    if (!hits) return WriteStoreError(res, library.Log(), hits.error());
    WriteJSON(res, http::status::ok, ListOf(*hits));
  }
};

}  // namespace

// Reading needs brains:view. brains:create and brains:delete cover whole brains only; adding,
// changing or deleting a category or document counts as editing, so those routes ask for
// brains:edit. The handlers do not check these rights themselves, so a new route must be wrapped
// in guard::Need too.
void MountBrains(const Router& guarded, app::Knowledge& library, app::Permissions& rights) {
  auto h = std::make_shared<BrainHandlers>(BrainHandlers{library, rights});
  // Captures the shared pointer by value, so each bound route is made from the same handlers
  // object.
  auto bind = [h](void (BrainHandlers::*fn)(Request&, Response&)) { return BindTo(h, fn); };
  Router brains = guarded.Route("/brains");
  guard::Need(brains, rights, "brains:view").Get("", bind(&BrainHandlers::ListBrains));
  guard::Need(brains, rights, "brains:create").Post("", bind(&BrainHandlers::CreateBrain));
  guard::Need(brains, rights, "brains:view").Get("/search", bind(&BrainHandlers::Search));
  guard::Need(brains, rights, "brains:view").Get("/view", bind(&BrainHandlers::View));
  guard::Need(brains, rights, "brains:view").Get("/{brainID}", bind(&BrainHandlers::GetBrain));
  guard::Need(brains, rights, "brains:edit").Put("/{brainID}", bind(&BrainHandlers::UpdateBrain));
  guard::Need(brains, rights, "brains:delete").Delete("/{brainID}", bind(&BrainHandlers::DeleteBrain));
  guard::Need(brains, rights, "brains:view").Get("/{brainID}/categories", bind(&BrainHandlers::ListCategories));
  guard::Need(brains, rights, "brains:edit").Post("/{brainID}/categories", bind(&BrainHandlers::CreateCategory));

  // Existing categories and documents are addressed by their own id, without the brain in the
  // path, and so have prefixes of their own.
  Router categories = guarded.Route("/brain-categories");
  guard::Need(categories, rights, "brains:edit").Put("/{categoryID}", bind(&BrainHandlers::UpdateCategory));
  guard::Need(categories, rights, "brains:edit").Delete("/{categoryID}", bind(&BrainHandlers::DeleteCategory));
  guard::Need(categories, rights, "brains:view").Get("/{categoryID}/documents", bind(&BrainHandlers::ListDocuments));
  guard::Need(categories, rights, "brains:edit").Post("/{categoryID}/documents", bind(&BrainHandlers::CreateDocument));

  Router documents = guarded.Route("/brain-documents");
  guard::Need(documents, rights, "brains:view").Get("/{documentID}", bind(&BrainHandlers::GetDocument));
  guard::Need(documents, rights, "brains:edit").Put("/{documentID}", bind(&BrainHandlers::UpdateDocument));
  guard::Need(documents, rights, "brains:edit").Delete("/{documentID}", bind(&BrainHandlers::DeleteDocument));
}

}  // namespace kuv::api::knowledge
