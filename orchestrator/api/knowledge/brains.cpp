// Brains, their categories and documents as people manage them from the
// console, the brains screen in one read, and a full-text search.
#include <charconv>

#include "api/conventions.h"
#include "api/guard/guard.h"
#include "api/knowledge/knowledge.h"
#include "base/text.h"

namespace kuv::api::knowledge {
namespace {

template <typename T>
base::Json listOf(const std::vector<T>& items) {
  base::Json out = base::Json::array();
  for (const auto& item : items) out.push_back(model::ToJson(item));
  return out;
}

struct brainHandlers {
  app::Knowledge& library;
  app::Permissions& rights;

  void respondWithDocument(Request& req, Response& res, http::status status, int64_t id) {
    auto d = library.Brains().Document(req.Ctx, guard::workspaceOf(req), id);
    if (!d) return writeStoreError(res, library.Log(), d.error());
    writeJSON(res, status, model::ToJson(*d));
  }

  void listBrains(Request& req, Response& res) {
    auto brains = library.Brains().Brains(req.Ctx, guard::workspaceOf(req));
    if (!brains) return writeStoreError(res, library.Log(), brains.error());
    writeJSON(res, http::status::ok, listOf(*brains));
  }

  void getBrain(Request& req, Response& res) {
    auto id = pathID(req, res, "brainID");
    if (!id) return;
    auto b = library.Brains().Brain(req.Ctx, guard::workspaceOf(req), *id);
    if (!b) return writeStoreError(res, library.Log(), b.error());
    writeJSON(res, http::status::ok, model::ToJson(*b));
  }

  // Reads a brain body; false when it has answered.
  bool readBrain(Request& req, Response& res, model::Brain& b) {
    if (!decodeJSON(req, res,
                    JsonFields().Text("name", b.Name).Text("description", b.Description).Bool("locked", b.Locked))) {
      return false;
    }
    b.Name = std::string(base::TrimSpace(b.Name));
    b.WorkspaceID = guard::workspaceOf(req);
    if (b.Name.empty()) {
      writeFieldErrors(res, {{"name", "a brain needs a name"}});
      return false;
    }
    return true;
  }

  void createBrain(Request& req, Response& res) {
    model::Brain b;
    if (!readBrain(req, res, b)) return;
    auto actor = guard::actingOr(rights, req, res);
    if (!actor) return;
    if (auto r = library.Brains().CreateBrain(req.Ctx, b, *actor); !r) {
      return writeSaveError(res, library.Log(), r.error(), "name", "another brain already has this name");
    }
    writeJSON(res, http::status::created, model::ToJson(b));
  }

  void updateBrain(Request& req, Response& res) {
    auto id = pathID(req, res, "brainID");
    if (!id) return;
    model::Brain b;
    if (!readBrain(req, res, b)) return;
    b.ID = *id;
    auto actor = guard::actingOr(rights, req, res);
    if (!actor) return;
    if (auto r = library.Brains().UpdateBrain(req.Ctx, b, *actor); !r) {
      return writeSaveError(res, library.Log(), r.error(), "name", "another brain already has this name");
    }
    auto stored = library.Brains().Brain(req.Ctx, b.WorkspaceID, b.ID);
    if (!stored) return writeStoreError(res, library.Log(), stored.error());
    writeJSON(res, http::status::ok, model::ToJson(*stored));
  }

  void deleteBrain(Request& req, Response& res) {
    auto id = pathID(req, res, "brainID");
    if (!id) return;
    if (auto r = library.Brains().DeleteBrain(req.Ctx, guard::workspaceOf(req), *id); !r) {
      return writeStoreError(res, library.Log(), r.error());
    }
    res.Write(http::status::no_content, "");
  }

  void listCategories(Request& req, Response& res) {
    auto id = pathID(req, res, "brainID");
    if (!id) return;
    auto list = library.Brains().Categories(req.Ctx, guard::workspaceOf(req), *id);
    if (!list) return writeStoreError(res, library.Log(), list.error());
    writeJSON(res, http::status::ok, listOf(*list));
  }

  bool readCategory(Request& req, Response& res, model::BrainCategory& c) {
    if (!decodeJSON(req, res,
                    JsonFields().Text("name", c.Name).Text("description", c.Description).Int("weight", c.Weight))) {
      return false;
    }
    c.Name = std::string(base::TrimSpace(c.Name));
    if (c.Name.empty()) {
      writeFieldErrors(res, {{"name", "a category needs a name"}});
      return false;
    }
    return true;
  }

  void createCategory(Request& req, Response& res) {
    auto id = pathID(req, res, "brainID");
    if (!id) return;
    model::BrainCategory c;
    if (!readCategory(req, res, c)) return;
    c.BrainID = *id;
    auto actor = guard::actingOr(rights, req, res);
    if (!actor) return;
    if (auto r = library.Brains().CreateCategory(req.Ctx, guard::workspaceOf(req), c, *actor); !r) {
      return writeStoreError(res, library.Log(), r.error());
    }
    writeJSON(res, http::status::created, model::ToJson(c));
  }

  void updateCategory(Request& req, Response& res) {
    auto id = pathID(req, res, "categoryID");
    if (!id) return;
    model::BrainCategory c;
    if (!readCategory(req, res, c)) return;
    c.ID = *id;
    auto actor = guard::actingOr(rights, req, res);
    if (!actor) return;
    if (auto r = library.Brains().UpdateCategory(req.Ctx, guard::workspaceOf(req), c, *actor); !r) {
      return writeStoreError(res, library.Log(), r.error());
    }
    writeJSON(res, http::status::ok, model::ToJson(c));
  }

  void deleteCategory(Request& req, Response& res) {
    auto id = pathID(req, res, "categoryID");
    if (!id) return;
    if (auto r = library.Brains().DeleteCategory(req.Ctx, guard::workspaceOf(req), *id); !r) {
      return writeStoreError(res, library.Log(), r.error());
    }
    res.Write(http::status::no_content, "");
  }

  void listDocuments(Request& req, Response& res) {
    auto id = pathID(req, res, "categoryID");
    if (!id) return;
    auto list = library.Brains().Documents(req.Ctx, guard::workspaceOf(req), *id);
    if (!list) return writeStoreError(res, library.Log(), list.error());
    writeJSON(res, http::status::ok, listOf(*list));
  }

  void getDocument(Request& req, Response& res) {
    auto id = pathID(req, res, "documentID");
    if (!id) return;
    respondWithDocument(req, res, http::status::ok, *id);
  }

  struct documentBody {
    model::BrainDocument Doc;
    std::optional<std::vector<int64_t>> Related;
  };
  bool readDocument(Request& req, Response& res, documentBody& body) {
    auto& d = body.Doc;
    if (!decodeJSON(req, res,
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
      writeFieldErrors(res, {{"title", "a document needs a title"}});
      return false;
    }
    return true;
  }

  void createDocument(Request& req, Response& res) {
    auto id = pathID(req, res, "categoryID");
    if (!id) return;
    documentBody body;
    if (!readDocument(req, res, body)) return;
    body.Doc.CategoryID = *id;
    auto actor = guard::actingOr(rights, req, res);
    if (!actor) return;
    auto r = library.Brains().SaveDocument(req.Ctx, guard::workspaceOf(req), body.Doc,
                                           body.Related.value_or(std::vector<int64_t>{}), *actor);
    if (!r) {
      return writeSaveError(res, library.Log(), r.error(), "title",
                            "this category already has a document with this title");
    }
    respondWithDocument(req, res, http::status::created, body.Doc.ID);
  }

  void updateDocument(Request& req, Response& res) {
    auto id = pathID(req, res, "documentID");
    if (!id) return;
    documentBody body;
    if (!readDocument(req, res, body)) return;
    const int64_t ws = guard::workspaceOf(req);
    auto stored = library.Brains().Document(req.Ctx, ws, *id);
    if (!stored) return writeStoreError(res, library.Log(), stored.error());
    auto& d = body.Doc;
    d.ID = *id;
    if (d.CategoryID <= 0) d.CategoryID = stored->CategoryID;
    d.CreatedAt = stored->CreatedAt;
    auto actor = guard::actingOr(rights, req, res);
    if (!actor) return;
    auto r = library.Brains().SaveDocument(req.Ctx, ws, d, body.Related.value_or(std::vector<int64_t>{}), *actor);
    if (!r) {
      if (base::Is(r.error(), store::ErrDocumentMove)) {
        return writeFieldErrors(res, {{"category_id", "a document cannot move to another brain"}});
      }
      return writeSaveError(res, library.Log(), r.error(), "title",
                            "this category already has a document with this title");
    }
    respondWithDocument(req, res, http::status::ok, d.ID);
  }

  void deleteDocument(Request& req, Response& res) {
    auto id = pathID(req, res, "documentID");
    if (!id) return;
    if (auto r = library.Brains().DeleteDocument(req.Ctx, guard::workspaceOf(req), *id); !r) {
      return writeStoreError(res, library.Log(), r.error());
    }
    res.Write(http::status::no_content, "");
  }

  void view(Request& req, Response& res) {
    auto o = library.BrainView(req.Ctx, guard::workspaceOf(req), queryID(req, "brain"), queryID(req, "category"),
                               queryID(req, "document"));
    if (!o) return writeStoreError(res, library.Log(), o.error());
    writeJSON(res, http::status::ok, app::ToJson(*o));
  }

  void search(Request& req, Response& res) {
    const std::string q = req.QueryValue("q");
    if (base::TrimSpace(q).empty()) return writeJSON(res, http::status::ok, base::Json::array());
    const int64_t ws = guard::workspaceOf(req);
    std::vector<int64_t> ids;
    if (std::string text = req.QueryValue("brain_id"); !text.empty()) {
      int64_t id = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id, 10);
      if (ec != std::errc() || end != text.data() + text.size()) {
        return writeError(res, http::status::bad_request, "invalid_request", "invalid brain");
      }
      ids.push_back(id);
    } else {
      auto brains = library.Brains().Brains(req.Ctx, ws);
      if (!brains) return writeStoreError(res, library.Log(), brains.error());
      for (const auto& b : *brains) ids.push_back(b.ID);
    }
    auto hits = library.Brains().Search(req.Ctx, ws, ids, q, static_cast<int>(searchLimit(req)));
    if (!hits) return writeStoreError(res, library.Log(), hits.error());
    writeJSON(res, http::status::ok, listOf(*hits));
  }
};

}  // namespace

void mountBrains(const Router& guarded, app::Knowledge& library, app::Permissions& rights) {
  auto h = std::make_shared<brainHandlers>(brainHandlers{library, rights});
  auto bind = [h](void (brainHandlers::*fn)(Request&, Response&)) { return bindTo(h, fn); };
  Router brains = guarded.Route("/brains");
  guard::Need(brains, rights, "brains:view").Get("", bind(&brainHandlers::listBrains));
  guard::Need(brains, rights, "brains:create").Post("", bind(&brainHandlers::createBrain));
  guard::Need(brains, rights, "brains:view").Get("/search", bind(&brainHandlers::search));
  guard::Need(brains, rights, "brains:view").Get("/view", bind(&brainHandlers::view));
  guard::Need(brains, rights, "brains:view").Get("/{brainID}", bind(&brainHandlers::getBrain));
  guard::Need(brains, rights, "brains:edit").Put("/{brainID}", bind(&brainHandlers::updateBrain));
  guard::Need(brains, rights, "brains:delete").Delete("/{brainID}", bind(&brainHandlers::deleteBrain));
  guard::Need(brains, rights, "brains:view").Get("/{brainID}/categories", bind(&brainHandlers::listCategories));
  guard::Need(brains, rights, "brains:edit").Post("/{brainID}/categories", bind(&brainHandlers::createCategory));

  Router categories = guarded.Route("/brain-categories");
  guard::Need(categories, rights, "brains:edit").Put("/{categoryID}", bind(&brainHandlers::updateCategory));
  guard::Need(categories, rights, "brains:edit").Delete("/{categoryID}", bind(&brainHandlers::deleteCategory));
  guard::Need(categories, rights, "brains:view").Get("/{categoryID}/documents", bind(&brainHandlers::listDocuments));
  guard::Need(categories, rights, "brains:edit").Post("/{categoryID}/documents", bind(&brainHandlers::createDocument));

  Router documents = guarded.Route("/brain-documents");
  guard::Need(documents, rights, "brains:view").Get("/{documentID}", bind(&brainHandlers::getDocument));
  guard::Need(documents, rights, "brains:edit").Put("/{documentID}", bind(&brainHandlers::updateDocument));
  guard::Need(documents, rights, "brains:edit").Delete("/{documentID}", bind(&brainHandlers::deleteDocument));
}

}  // namespace kuv::api::knowledge
