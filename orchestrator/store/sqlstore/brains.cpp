/*
 * Stores brains, their categories and their documents, with the links between documents, in SQL
 * tables. The workspace id stands on the brain's row alone, so work on a category or document
 * joins to its brain to check the workspace. The free functions write single rows on any querier,
 * which lets the same code serve a plain call and a transaction. Reads go through one scan
 * function for each type, which takes columns by position. WriteWholeBrain replaces a brain's
 * content in one transaction, and SaveDocument does the same for one document and its links.
 */
#include "store/sqlstore/brains.h"

#include <map>
#include <memory>
#include <utility>

#include "model/names.h"
#include "store/sqlstore/content_stores.h"
#include "store/sqlstore/errors.h"
#include "store/sqlstore/store_util.h"

namespace kuv::store::sqlstore {

using base::Errorf;
using base::Fail;
using base::Result;

std::unique_ptr<store::BrainStore> NewBrainStore(store::sqldb::DB& db, const base::Clock& clock) {
  return std::make_unique<BrainSQLStore>(db, clock);
}

namespace {

// The sixteen brain columns: the brain, its app's name, its authors and
// the counts of its categories and documents.
constexpr char kBrainSelect[] =
    "SELECT b.id, b.workspace_id, b.artifact_id, COALESCE(a.name, ''), b.name, b.slug, COALESCE(b.description, ''), "
    "b.is_locked, b.created_by, b.created_by_name, b.updated_by, b.updated_by_name, b.created_at, b.updated_at, "
    "(SELECT COUNT(*) FROM brain_categories c WHERE c.brain_id = b.id), "
    "(SELECT COUNT(*) FROM brain_documents d WHERE d.brain_id = b.id) "
    "FROM brains b LEFT JOIN artifacts a ON a.id = b.artifact_id ";

// Reads sixteen columns by position, so kBrainSelect and the list in AgentBrains must both keep
// this order. The author ids may be null and then come out as 0.
Result<model::Brain> ScanBrain(const store::sqldb::Row& row) {
  model::Brain b;
  std::optional<int64_t> created_by, updated_by;
  auto r = row.Scan(b.ID, b.WorkspaceID, b.ArtifactID, b.App, b.Name, b.Slug, b.Description, b.Locked, created_by,
                    b.CreatedByName, updated_by, b.UpdatedByName, b.CreatedAt, b.UpdatedAt, b.Categories, b.Documents);
  if (!r) return Fail(r.error());
  b.CreatedBy = created_by.value_or(0);
  b.UpdatedBy = updated_by.value_or(0);
  return b;
}

// The twelfth column is the count of documents, which the query in Categories works out with a
// subquery; it is not stored in the category's row.
Result<model::BrainCategory> ScanCategory(const store::sqldb::Row& row) {
  model::BrainCategory c;
  std::optional<int64_t> created_by, updated_by;
  auto r = row.Scan(c.ID, c.BrainID, c.Name, c.Description, c.Weight, created_by, c.CreatedByName, updated_by,
                    c.UpdatedByName, c.CreatedAt, c.UpdatedAt, c.Documents);
  if (!r) return Fail(r.error());
  c.CreatedBy = created_by.value_or(0);
  c.UpdatedBy = updated_by.value_or(0);
  return c;
}

// A document's columns; the content is the empty text where not read.
Result<model::BrainDocument> ScanDocument(const store::sqldb::Row& row) {
  // Links are not part of the row: Documents adds their counts and Document the related ids, each
  // after this scan.
  model::BrainDocument d;
  std::optional<int64_t> created_by, updated_by;
  auto r = row.Scan(d.ID, d.BrainID, d.CategoryID, d.Title, d.Content, d.Weight, created_by, d.CreatedByName,
                    updated_by, d.UpdatedByName, d.CreatedAt, d.UpdatedAt);
  if (!r) return Fail(r.error());
  d.CreatedBy = created_by.value_or(0);
  d.UpdatedBy = updated_by.value_or(0);
  return d;
}

// The fifth entry is a marker that SelectDocuments must replace before the text is valid SQL.
constexpr char kDocumentColumns[] =
    "d.id, d.brain_id, d.category_id, d.title, %CONTENT%, d.weight, d.created_by, d.created_by_name, d.updated_by, "
    "d.updated_by_name, d.created_at, d.updated_at";

// "SELECT <document columns> FROM brain_documents d JOIN brains b ... <rest>",
// with or without the content.
store::sqldb::Statement SelectDocuments(bool with_content, std::string_view rest) {
  std::string cols = kDocumentColumns;
  // The marker is 9 characters long. An empty literal takes its place when the content is not
  // wanted, so there are twelve columns either way and ScanDocument fits both forms. If the marker
  // were lost from the list, find would return npos and replace would throw.
  cols.replace(cols.find("%CONTENT%"), 9, with_content ? "COALESCE(d.content, '')" : "''");
  return store::sqldb::Statement("SELECT " + cols + " FROM brain_documents d JOIN brains b ON b.id = d.brain_id " +
                                 std::string(rest));
}

std::string SlugFor(const model::Brain& b) {
  // A slug already set wins over the name, so renaming a brain that carries its slug leaves the
  // slug as it was. To get a new one from the name, the caller must clear it first.
  if (!b.Slug.empty()) return b.Slug;
  std::string slug = model::Slugify(b.Name);
  // A name from which Slugify keeps nothing still needs a slug, so it gets "brain".
  return slug.empty() ? "brain" : slug;
}

// The brain of a category of the workspace.
Result<int64_t> BrainOfCategory(const base::Context& ctx, store::sqldb::Querier& q, int64_t workspace_id,
                                int64_t category_id) {
  // The join is what ties the category to the workspace. SaveDocument relies on this lookup both
  // to refuse a category from elsewhere and to learn which brain the document belongs to.
  auto row = OneRow(ctx, q, "resolve category",
                    "SELECT c.brain_id FROM brain_categories c JOIN brains b ON b.id = c.brain_id "
                    "WHERE c.id = ? AND b.workspace_id = ?",
                    category_id, workspace_id);
  if (!row) return Fail(row.error());
  auto id = row->Get<int64_t>(0);
  if (!id) return Fail(Labeled("resolve category", id.error()));
  return *id;
}

// The brain's row, made (b.ID set) or rewritten; on any querier, so that a
// whole brain is written in one transaction.
Result<> InsertBrain(const base::Context& ctx, store::sqldb::Querier& q, model::Brain& b, const model::Actor& actor,
                     base::Time now) {
  // The slug is held in a local until the row is in, so a failed insert leaves the caller's brain
  // untouched. The actor is written both as creator and as last editor, and one time serves both
  // dates.
  std::string slug = SlugFor(b);
  auto res = q.Exec(ctx,
                    "INSERT INTO brains (workspace_id, artifact_id, name, slug, description, is_locked, created_by, "
                    "created_by_name, updated_by, updated_by_name, created_at, updated_at) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    b.WorkspaceID, b.ArtifactID, b.Name, slug, TextOrNull(b.Description), b.Locked, ActorID(actor),
                    actor.Name, ActorID(actor), actor.Name, now, now);
  if (!res) return Fail(WrapWriteErr("insert brain", res.error()));
  b.ID = static_cast<int64_t>(res->last_insert_id);
  b.Slug = std::move(slug);
  b.CreatedAt = b.UpdatedAt = now;
  b.Made(actor);
  b.Changed(actor);
  return {};
}

Result<> RewriteBrain(const base::Context& ctx, store::sqldb::Querier& q, model::Brain& b, const model::Actor& actor,
                      base::Time now) {
  // The brain is looked up by id and workspace before anything is written, and a failed lookup
  // ends the call. The update's own count of rows is not consulted.
  if (auto r = RequireExists(ctx, q, "update brain", "SELECT 1 FROM brains WHERE id = ? AND workspace_id = ?", b.ID,
                             b.WorkspaceID);
      !r) {
    return r;
  }
  std::string slug = SlugFor(b);
  // The workspace, the app, the creator and the creation time are not in the SET list, so changes
  // to them in the model do not reach the row.
  auto res =
      q.Exec(ctx,
             "UPDATE brains SET name = ?, slug = ?, description = ?, is_locked = ?, updated_by = ?, "
             "updated_by_name = ?, updated_at = ? WHERE id = ? AND workspace_id = ?",
             b.Name, slug, TextOrNull(b.Description), b.Locked, ActorID(actor), actor.Name, now, b.ID, b.WorkspaceID);
  if (!res) return Fail(WrapWriteErr("update brain", res.error()));
  b.Slug = std::move(slug);
  b.UpdatedAt = now;
  b.Changed(actor);
  return {};
}

Result<int64_t> InsertCategory(const base::Context& ctx, store::sqldb::Querier& q, int64_t brain_id,
                               const std::string& name, const std::string& description, int64_t weight,
                               const model::Actor& actor, base::Time now) {
  // Takes plain values instead of a model because its two callers hold different types: a
  // BrainSection in WriteWholeBrain and a BrainCategory in CreateCategory. It does not check the
  // workspace, so the brain id must already be known to belong there.
  auto res = q.Exec(ctx,
                    "INSERT INTO brain_categories (brain_id, name, description, weight, created_by, created_by_name, "
                    "updated_by, updated_by_name, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    brain_id, name, TextOrNull(description), weight, ActorID(actor), actor.Name, ActorID(actor),
                    actor.Name, now, now);
  if (!res) return Fail(WrapWriteErr("insert category", res.error()));
  return static_cast<int64_t>(res->last_insert_id);
}

Result<int64_t> InsertDocument(const base::Context& ctx, store::sqldb::Querier& q, const model::BrainDocument& d,
                               const model::Actor& actor) {
  // The dates come from the document, not from a clock, so the caller must set them along with
  // BrainID and CategoryID. The document is const here: the new id is only returned, and the
  // caller decides when to store it.
  auto res = q.Exec(ctx,
                    "INSERT INTO brain_documents (brain_id, category_id, title, content, weight, created_by, "
                    "created_by_name, updated_by, updated_by_name, created_at, updated_at) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    d.BrainID, d.CategoryID, d.Title, TextOrNull(d.Content), d.Weight, ActorID(actor), actor.Name,
                    ActorID(actor), actor.Name, d.CreatedAt, d.UpdatedAt);
  if (!res) return Fail(WrapWriteErr("insert document", res.error()));
  return static_cast<int64_t>(res->last_insert_id);
}

}  // namespace

// ---- Brains -----------------------------------------------------------------

Result<std::vector<model::Brain>> BrainSQLStore::Brains(const base::Context& ctx, int64_t workspace_id) {
  static const store::sqldb::Statement sql(std::string(kBrainSelect) + "WHERE b.workspace_id = ? ORDER BY b.name");
  return ListOf<model::Brain>(ctx, db_, "list brains", "scan brain", sql, ScanBrain, workspace_id);
}

Result<model::Brain> BrainSQLStore::Brain(const base::Context& ctx, int64_t workspace_id, int64_t brain_id) {
  static const store::sqldb::Statement sql(std::string(kBrainSelect) + "WHERE b.id = ? AND b.workspace_id = ?");
  return OneOf<model::Brain>(ctx, db_, "scan brain", sql, ScanBrain, brain_id, workspace_id);
}

Result<model::Brain> BrainSQLStore::AppBrain(const base::Context& ctx, int64_t artifact_id) {
  // The artifact id is the only key; the workspace comes back in the row.
  static const store::sqldb::Statement sql(std::string(kBrainSelect) + "WHERE b.artifact_id = ?");
  return OneOf<model::Brain>(ctx, db_, "scan brain", sql, ScanBrain, artifact_id);
}

Result<std::vector<model::Brain>> BrainSQLStore::AgentBrains(const base::Context& ctx, int64_t workspace_id,
                                                             int64_t agent_id) {
  // A lighter list that still has the sixteen columns ScanBrain expects. The app name, the authors
  // and both counts are fixed fillers, so a Documents of 0 from here does not mean that the brain
  // is empty. A linked brain of another workspace is left out.
  return ListOf<model::Brain>(
      ctx, db_, "list agent brains", "scan brain",
      "SELECT b.id, b.workspace_id, b.artifact_id, '', b.name, b.slug, COALESCE(b.description, ''), b.is_locked, "
      "NULL, '', NULL, '', b.created_at, b.updated_at, 0, 0 "
      "FROM agent_brains ab JOIN brains b ON b.id = ab.brain_id WHERE ab.agent_id = ? AND b.workspace_id = ? "
      "ORDER BY b.name",
      ScanBrain, agent_id, workspace_id);
}

Result<> BrainSQLStore::CreateBrain(const base::Context& ctx, model::Brain& b, const model::Actor& actor) {
  // One insert needs no transaction, so the database itself serves as the querier.
  return InsertBrain(ctx, db_, b, actor, StoredNow(clock_));
}

Result<> BrainSQLStore::UpdateBrain(const base::Context& ctx, model::Brain& b, const model::Actor& actor) {
  return RewriteBrain(ctx, db_, b, actor, StoredNow(clock_));
}

Result<> BrainSQLStore::WriteWholeBrain(const base::Context& ctx, model::Brain& b,
                                        const std::vector<BrainSection>& sections, const model::Actor& actor) {
  // Taken once, before the transaction, so that the brain, its categories and its documents carry
  // the same time, also when the transaction is run again.
  const base::Time now = StoredNow(clock_);
  // The work is done on this copy, and the caller's brain is replaced only at the end. After a
  // failure a new brain therefore still has ID 0 and can be passed in again as new.
  model::Brain written;
  auto done = db_.Tx(ctx, [&](store::sqldb::Tx& tx) -> Result<> {
    written = b;  // a retried transaction starts again from the caller's brain
    // ID 0 means a new brain. For any other, the row is kept and the content replaced, so the old
    // category and document ids do not survive this call.
    if (written.ID == 0) {
      if (auto r = InsertBrain(ctx, tx, written, actor, now); !r) return r;
    } else {
      if (auto r = RewriteBrain(ctx, tx, written, actor, now); !r) return r;
      // Its documents and their links go with the categories.
      if (auto r = tx.Exec(ctx, "DELETE FROM brain_categories WHERE brain_id = ?", written.ID); !r) {
        return Fail(Labeled("delete categories", r.error()));
      }
    }
    // Maps a note's key to its new row id across all sections, so a note can relate to one in
    // another section. It lives inside the lambda so that a retry starts empty; ids from a rolled
    // back attempt would point at no rows.
    std::map<std::string, int64_t> ids;
    // The pointers lead into the caller's sections, which are const and outlive the transaction.
    std::vector<std::pair<int64_t, const BrainNote*>> linking;
    for (const BrainSection& c : sections) {
      auto category = InsertCategory(ctx, tx, written.ID, c.Name, c.Description, c.Weight, actor, now);
      if (!category) return Fail(category.error());
      for (const BrainNote& n : c.Documents) {
        model::BrainDocument d;
        d.BrainID = written.ID;
        d.CategoryID = *category;
        d.Title = n.Title;
        d.Content = n.Content;
        d.Weight = n.Weight;
        d.CreatedAt = d.UpdatedAt = now;
        auto id = InsertDocument(ctx, tx, d, actor);
        if (!id) return Fail(id.error());
        // If two notes share a key, both rows are written but the later one takes the key: with
        // ids 7 and 9, links to that key go to 9.
        ids[n.Key] = *id;
        if (!n.Related.empty()) linking.emplace_back(*id, &n);
      }
    }
    // Links need a second pass because a note may name one that is inserted after it. Say "a" gets
    // id 11 and relates to "b" and "x", and "b" then gets id 12: the pass for 11 finds 12 for "b",
    // finds nothing for "x", and links only 12. An unknown key is dropped without an error.
    for (const auto& [id, n] : linking) {
      std::vector<int64_t> related;
      for (const std::string& key : n->Related) {
        if (auto it = ids.find(key); it != ids.end()) related.push_back(it->second);
      }
      if (auto r = SyncLinks(ctx, tx, id, written.ID, related); !r) return r;
    }
    return {};
  });
  if (!done) return Fail(done.error());
  b = std::move(written);
  return {};
}

Result<> BrainSQLStore::DeleteBrain(const base::Context& ctx, int64_t workspace_id, int64_t brain_id) {
  // The brain's row holds the workspace itself, so one statement both checks and deletes, and the
  // number of affected rows tells whether there was such a brain.
  auto res = db_.Exec(ctx, "DELETE FROM brains WHERE id = ? AND workspace_id = ?", brain_id, workspace_id);
  if (!res) return Fail(Labeled("delete brain", res.error()));
  return RequireAffected(*res);
}

// ---- Categories -------------------------------------------------------------

Result<std::vector<model::BrainCategory>> BrainSQLStore::Categories(const base::Context& ctx, int64_t workspace_id,
                                                                    int64_t brain_id) {
  // Lower weights come first and the name breaks ties: "B" with 10, "A" with 10 and "C" with 5
  // come out as C, A, B. A brain of another workspace matches no rows, so it is not told apart
  // from one without categories.
  return ListOf<model::BrainCategory>(
      ctx, db_, "list categories", "scan category",
      "SELECT c.id, c.brain_id, c.name, COALESCE(c.description, ''), c.weight, c.created_by, c.created_by_name, "
      "c.updated_by, c.updated_by_name, c.created_at, c.updated_at, "
      "(SELECT COUNT(*) FROM brain_documents d WHERE d.category_id = c.id) "
      "FROM brain_categories c JOIN brains b ON b.id = c.brain_id WHERE c.brain_id = ? AND b.workspace_id = ? "
      "ORDER BY c.weight, c.name",
      ScanCategory, brain_id, workspace_id);
}

Result<> BrainSQLStore::CreateCategory(const base::Context& ctx, int64_t workspace_id, model::BrainCategory& c,
                                       const model::Actor& actor) {
  // InsertCategory takes the brain id as given, so this check is what keeps a category out of
  // another workspace's brain.
  if (auto r = RequireExists(ctx, db_, "resolve brain", "SELECT 1 FROM brains WHERE id = ? AND workspace_id = ?",
                             c.BrainID, workspace_id);
      !r) {
    return r;
  }
  base::Time now = StoredNow(clock_);
  auto id = InsertCategory(ctx, db_, c.BrainID, c.Name, c.Description, c.Weight, actor, now);
  if (!id) return Fail(id.error());
  // The model is filled in only after the insert has succeeded, with the same time as the row.
  c.ID = *id;
  c.CreatedAt = c.UpdatedAt = now;
  c.Made(actor);
  c.Changed(actor);
  return {};
}

Result<> BrainSQLStore::UpdateCategory(const base::Context& ctx, int64_t workspace_id, model::BrainCategory& c,
                                       const model::Actor& actor) {
  if (auto r = RequireExists(ctx, db_, "update category",
                             "SELECT 1 FROM brain_categories c JOIN brains b ON b.id = c.brain_id "
                             "WHERE c.id = ? AND b.workspace_id = ?",
                             c.ID, workspace_id);
      !r) {
    return r;
  }
  base::Time now = StoredNow(clock_);
  // The id alone is enough here because the lookup above has tied it to the workspace. The brain
  // is not in the SET list, so a category stays in its brain whatever BrainID the model holds.
  auto res = db_.Exec(ctx,
                      "UPDATE brain_categories SET name = ?, description = ?, weight = ?, updated_by = ?, "
                      "updated_by_name = ?, updated_at = ? WHERE id = ?",
                      c.Name, TextOrNull(c.Description), c.Weight, ActorID(actor), actor.Name, now, c.ID);
  if (!res) return Fail(WrapWriteErr("update category", res.error()));
  c.UpdatedAt = now;
  c.Changed(actor);
  return {};
}

Result<> BrainSQLStore::DeleteCategory(const base::Context& ctx, int64_t workspace_id, int64_t category_id) {
  // The category's table is reached by id alone in the delete below, so the workspace must be
  // checked first, through the brain.
  if (auto r = RequireExists(ctx, db_, "delete category",
                             "SELECT 1 FROM brain_categories c JOIN brains b ON b.id = c.brain_id "
                             "WHERE c.id = ? AND b.workspace_id = ?",
                             category_id, workspace_id);
      !r) {
    return r;
  }
  if (auto res = db_.Exec(ctx, "DELETE FROM brain_categories WHERE id = ?", category_id); !res) {
    return Fail(Labeled("delete category", res.error()));
  }
  return {};
}

// ---- Documents --------------------------------------------------------------

Result<std::vector<model::BrainDocument>> BrainSQLStore::Documents(const base::Context& ctx, int64_t workspace_id,
                                                                   int64_t category_id) {
  // The content is left out to keep the list light, so these documents have an empty Content. Do
  // not hand one straight to SaveDocument, which writes Content as it finds it and would wipe the
  // stored text; read it with Document first.
  static const store::sqldb::Statement sql =
      SelectDocuments(false, "WHERE d.category_id = ? AND b.workspace_id = ? ORDER BY d.weight, d.title");
  auto docs = ListOf<model::BrainDocument>(ctx, db_, "list documents", "scan document", sql, ScanDocument, category_id,
                                           workspace_id);
  if (!docs) return Fail(docs.error());
  // Works on the whole list in place, after the scan; if the counts cannot be read, the call fails
  // instead of returning documents without them.
  if (auto r = AttachLinkCounts(ctx, *docs); !r) return Fail(r.error());
  return docs;
}

Result<model::BrainDocument> BrainSQLStore::Document(const base::Context& ctx, int64_t workspace_id,
                                                     int64_t document_id) {
  static const store::sqldb::Statement sql = SelectDocuments(true, "WHERE d.id = ? AND b.workspace_id = ?");
  auto doc = OneOf<model::BrainDocument>(ctx, db_, "scan document", sql, ScanDocument, document_id, workspace_id);
  if (!doc) return Fail(doc.error());
  // The links are asked for by document id alone, which is enough since the read above found the
  // document in this workspace.
  auto related = Related(ctx, doc->ID);
  if (!related) return Fail(related.error());
  doc->Related = std::move(*related);
  return doc;
}

Result<model::BrainDocument> BrainSQLStore::DocumentByTitle(const base::Context& ctx, int64_t workspace_id,
                                                            int64_t category_id, const std::string& title) {
  // Brings neither the content nor the links; a caller who needs them passes the found id to
  // Document.
  static const store::sqldb::Statement sql =
      SelectDocuments(false, "WHERE d.category_id = ? AND d.title = ? AND b.workspace_id = ?");
  return OneOf<model::BrainDocument>(ctx, db_, "document by title", sql, ScanDocument, category_id, title,
                                     workspace_id);
}

Result<> BrainSQLStore::SaveDocument(const base::Context& ctx, int64_t workspace_id, model::BrainDocument& d,
                                     const std::vector<int64_t>& related_ids, const model::Actor& actor) {
  // The brain follows from the category. Whatever BrainID the caller set is replaced below, so it
  // cannot disagree with the category.
  auto brain_id = BrainOfCategory(ctx, db_, workspace_id, d.CategoryID);
  if (!brain_id) return Fail(brain_id.error());
  if (d.ID != 0) {
    auto row = OneRow(ctx, db_, "resolve document",
                      "SELECT d.brain_id FROM brain_documents d JOIN brains b ON b.id = d.brain_id "
                      "WHERE d.id = ? AND b.workspace_id = ?",
                      d.ID, workspace_id);
    if (!row) return Fail(row.error());
    auto current = row->Get<int64_t>(0);
    if (!current) return Fail(Labeled("resolve document", current.error()));
    // A document may change category only within its brain. If document 5 is in brain 2, a
    // category of brain 2 is accepted, while one of brain 3 ends here with ErrDocumentMove, before
    // anything is written or the model is touched.
    if (*current != *brain_id) {
      return Fail(Errorf("a document cannot move between brains: {}", store::ErrDocumentMove));
    }
  }
  base::Time now = StoredNow(clock_);
  // The brain and the dates are set on the caller's document before the transaction, because the
  // statements read them from there; they stay set if it fails.
  d.BrainID = *brain_id;
  // A creation time given by the caller is kept for a new document. The update statement does not
  // write this column.
  if (d.CreatedAt == base::Time{}) d.CreatedAt = now;
  d.UpdatedAt = now;

  // Carries the id out of the lambda. Setting d.ID inside would make a retry after a rolled back
  // insert take the update branch, for a row that no longer exists.
  int64_t new_id = 0;
  auto done = db_.Tx(ctx, [&](store::sqldb::Tx& tx) -> Result<> {
    int64_t id = d.ID;
    if (id != 0) {
      // Looked up again because the first check ran outside the transaction, and the document may
      // have been deleted since.
      if (auto r = RequireExists(ctx, tx, "update document",
                                 "SELECT 1 FROM brain_documents d JOIN brains b ON b.id = d.brain_id "
                                 "WHERE d.id = ? AND b.workspace_id = ?",
                                 id, workspace_id);
          !r) {
        return r;
      }
      auto res =
          tx.Exec(ctx,
                  "UPDATE brain_documents SET brain_id = ?, category_id = ?, title = ?, content = ?, weight = ?, "
                  "updated_by = ?, updated_by_name = ?, updated_at = ? WHERE id = ?",
                  d.BrainID, d.CategoryID, d.Title, TextOrNull(d.Content), d.Weight, ActorID(actor), actor.Name,
                  d.UpdatedAt, id);
      if (!res) return Fail(WrapWriteErr("update document", res.error()));
    } else {
      auto made = InsertDocument(ctx, tx, d, actor);
      if (!made) return Fail(made.error());
      id = *made;
    }
    new_id = id;
    // The links are written in the same transaction, so a failure here also undoes the change to
    // the document.
    return SyncLinks(ctx, tx, id, d.BrainID, related_ids);
  });
  if (!done) return Fail(done.error());
  // Still 0 for a new document, since the transaction left it alone. An existing one keeps its
  // creator and only gets a new last editor.
  if (d.ID == 0) {
    d.ID = new_id;
    d.Made(actor);
  }
  d.Changed(actor);
  return {};
}

Result<> BrainSQLStore::DeleteDocument(const base::Context& ctx, int64_t workspace_id, int64_t document_id) {
  // The workspace is checked through the brain first, since the delete below goes by id alone.
  if (auto r = RequireExists(ctx, db_, "delete document",
                             "SELECT 1 FROM brain_documents d JOIN brains b ON b.id = d.brain_id "
                             "WHERE d.id = ? AND b.workspace_id = ?",
                             document_id, workspace_id);
      !r) {
    return r;
  }
  if (auto res = db_.Exec(ctx, "DELETE FROM brain_documents WHERE id = ?", document_id); !res) {
    return Fail(Labeled("delete document", res.error()));
  }
  return {};
}

}  // namespace kuv::store::sqlstore
