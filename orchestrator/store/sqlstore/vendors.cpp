// A workspace's AI vendors and models. A vendor that points at an inference
// machine has no address or key of its own: every read takes both from the
// machine's row. Credentials arrive sealed and leave sealed.
#include "model/settings.h"
#include "store/sqlstore/identity_stores.h"
#include "store/sqlstore/store_util.h"

namespace kuv::store::sqlstore {
namespace {

using base::Context;
using base::Fail;
using base::Result;
using model::Actor;
using model::AIModel;
using model::AIVendor;

// COALESCE takes the machine's address and key first and falls back to the vendor's own columns
// when there is no machine or its column is NULL. The order must match ScanVendor, and a query
// using it needs the aliases v and n. The text ends with a space, so FROM can follow directly.
#define VENDOR_COLUMNS                                                                         \
  "v.id, v.workspace_id, v.vendor_key, v.name, COALESCE(n.base_url, v.base_url), v.node_id, "  \
  "COALESCE(n.key_enc, v.credentials_enc), v.status, v.created_at, v.updated_at, v.settings, " \
  "IFNULL(v.created_by, 0), v.created_by_name, IFNULL(v.updated_by, 0), v.updated_by_name "
// The LEFT JOIN keeps vendors that have no machine; an inner join would drop them from each read
// built on this.
#define VENDOR_SELECT "SELECT " VENDOR_COLUMNS "FROM ai_vendors v LEFT JOIN inference_nodes n ON n.id = v.node_id "

// Reads the 15 columns of VENDOR_COLUMNS by position, either from a vendor query or from the
// second part of GetWithVendor's row. A NULL machine becomes NodeID 0, and NULL text becomes
// empty. BaseURL and Credentials may be the machine's, as the column list has already chosen
// between them.
Result<AIVendor> ScanVendor(const store::sqldb::Row& row) {
  AIVendor v;
  std::optional<std::string> base_url, credentials, settings;
  std::optional<int64_t> node;
  if (auto r = row.Scan(v.ID, v.WorkspaceID, v.VendorKey, v.Name, base_url, node, credentials, v.Status, v.CreatedAt,
                        v.UpdatedAt, settings, v.CreatedBy, v.CreatedByName, v.UpdatedBy, v.UpdatedByName);
      !r) {
    return Fail(r.error());
  }
  v.BaseURL = base_url.value_or("");
  v.NodeID = node.value_or(0);
  v.Credentials = credentials.value_or("");
  v.Settings = model::ParseSettings(settings.value_or(""));
  return v;
}

// Runs without transactions: each statement stands alone, and methods that need to know whether a
// vendor exists ask in a separate query. Credentials pass through as bytes and are never opened
// here.
class VendorSQLStore final : public store::VendorStore {
 public:
  VendorSQLStore(store::sqldb::DB& db, const base::Clock& clock) : db_(db), clock_(clock) {}

  Result<> Create(const Context& ctx, AIVendor& v, const Actor& actor) override {
    v.CreatedAt = v.UpdatedAt = StoredNow(clock_);
    // Defaults and times are written into the caller's object before the insert, so it matches the
    // stored row on return.
    if (v.Status.empty()) v.Status = "active";
    v.Made(actor);
    v.Changed(actor);
    auto r = db_.Exec(ctx,
                      "INSERT INTO ai_vendors (workspace_id, vendor_key, name, base_url, node_id, credentials_enc, "
                      "status, settings, created_by, created_by_name, updated_by, updated_by_name, created_at, "
                      "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                      v.WorkspaceID, v.VendorKey, v.Name, TextOrNull(v.BaseURL), IDOrNull(v.NodeID),
                      BytesOrNull(v.Credentials), v.Status, model::MarshalSettings(v.Settings), ActorID(actor),
                      actor.Name, ActorID(actor), actor.Name, v.CreatedAt, v.UpdatedAt);
    if (!r) return Fail(WrapWriteErr("insert vendor", r.error()));
    v.ID = static_cast<int64_t>(r->last_insert_id);
    return {};
  }

  Result<AIVendor> GetByID(const Context& ctx, int64_t workspace_id, int64_t id) override {
    return GetOne(ctx, VENDOR_SELECT "WHERE v.workspace_id = ? AND v.id = ?", workspace_id, id);
  }

  Result<AIVendor> ByNodeID(const Context& ctx, int64_t workspace_id, int64_t node_row_id) override {
    // A vendor without a machine stores NULL and is read back as 0, so 0 never names a machine.
    // The answer is given without a query.
    if (node_row_id == 0) return Fail(store::ErrNotFound);
    return GetOne(ctx, VENDOR_SELECT "WHERE v.workspace_id = ? AND v.node_id = ?", workspace_id, node_row_id);
  }

  Result<std::vector<AIVendor>> List(const Context& ctx, int64_t workspace_id) override {
    return ListOf<AIVendor>(ctx, db_, "list vendors", "scan vendor",
                            VENDOR_SELECT "WHERE v.workspace_id = ? ORDER BY v.id", ScanVendor, workspace_id);
  }

  Result<> Update(const Context& ctx, AIVendor& v, const Actor& actor, StoredCredentials stored) override {
    // The row count of the UPDATE below is not examined, so this check is what reports a vendor
    // that is missing or belongs to another workspace.
    if (auto r = RequireExists(ctx, db_, "update vendor", "SELECT 1 FROM ai_vendors WHERE id = ? AND workspace_id = ?",
                               v.ID, v.WorkspaceID);
        !r) {
      return r;
    }
    v.UpdatedAt = StoredNow(clock_);
    v.Changed(actor);
    const std::optional<std::string> settings = model::MarshalSettings(v.Settings);
    Result<store::sqldb::ExecResult> r;
    // The credentials column is written when new credentials are given or the caller asks to
    // forget the old ones. Otherwise it is left out of the statement, so a caller that changes
    // just the name does not wipe the stored key. Neither branch changes vendor_key or node_id.
    if (v.HasCredentials() || stored == StoredCredentials::kForget) {
      r = db_.Exec(ctx,
                   "UPDATE ai_vendors SET name = ?, base_url = ?, status = ?, settings = ?, updated_by = ?, "
                   "updated_by_name = ?, updated_at = ?, credentials_enc = ? WHERE id = ? AND workspace_id = ?",
                   v.Name, TextOrNull(v.BaseURL), v.Status, settings, ActorID(actor), actor.Name, v.UpdatedAt,
                   BytesOrNull(v.Credentials), v.ID, v.WorkspaceID);
    } else {
      r = db_.Exec(ctx,
                   "UPDATE ai_vendors SET name = ?, base_url = ?, status = ?, settings = ?, updated_by = ?, "
                   "updated_by_name = ?, updated_at = ? WHERE id = ? AND workspace_id = ?",
                   v.Name, TextOrNull(v.BaseURL), v.Status, settings, ActorID(actor), actor.Name, v.UpdatedAt, v.ID,
                   v.WorkspaceID);
    }
    if (!r) return Fail(WrapWriteErr("update vendor", r.error()));
    return {};
  }

  Result<> ClearCredentials(const Context& ctx, int64_t workspace_id, int64_t id, const Actor& actor) override {
    // The IS NOT NULL condition makes a repeated clear change nothing, so updated_by and
    // updated_at keep telling who really removed the key. Only the vendor's own column is emptied;
    // a machine's key stays and is still what reads return.
    auto r = db_.Exec(ctx,
                      "UPDATE ai_vendors SET credentials_enc = NULL, updated_by = ?, updated_by_name = ?, "
                      "updated_at = ? WHERE id = ? AND workspace_id = ? AND credentials_enc IS NOT NULL",
                      ActorID(actor), actor.Name, StoredNow(clock_), id, workspace_id);
    if (!r) return Fail(Labeled("clear vendor credentials", r.error()));
    if (r->rows_affected > 0) return {};
    // No row changed means either that the vendor had no key, which is success, or that there is
    // no such vendor, which is an error. This check separates the two.
    return RequireExists(ctx, db_, "clear vendor credentials",
                         "SELECT 1 FROM ai_vendors WHERE id = ? AND workspace_id = ?", id, workspace_id);
  }

  Result<> Delete(const Context& ctx, int64_t workspace_id, int64_t id) override {
    int64_t models = 0;
    if (auto r = db_.QueryRow(ctx, "SELECT COUNT(*) FROM ai_models WHERE workspace_id = ? AND vendor_id = ?",
                              workspace_id, id)
                     .Scan(models);
        !r) {
      return Fail(Labeled("count vendor models", r.error()));
    }
    // A vendor that still has models is refused with ErrInUse; its models are neither deleted nor
    // detached. With a count of zero the delete goes ahead.
    if (models > 0) return Fail(store::ErrInUse);
    auto r = db_.Exec(ctx, "DELETE FROM ai_vendors WHERE id = ? AND workspace_id = ?", id, workspace_id);
    if (!r) return Fail(Labeled("delete vendor", r.error()));
    return RequireAffected(*r);
  }

 private:
  // Arguments are bound as workspace, then id, so the statement must have its placeholders in that
  // order. Both are integers, and swapping them would go unnoticed by the compiler.
  Result<AIVendor> GetOne(const Context& ctx, const store::sqldb::Statement& sql, int64_t workspace_id, int64_t id) {
    return OneOf<AIVendor>(ctx, db_, "scan vendor", sql, ScanVendor, workspace_id, id);
  }

  store::sqldb::DB& db_;
  const base::Clock& clock_;
};

// Unlike VENDOR_COLUMNS, this text has no trailing space, so a query adds its own separator after
// it. The order must match ScanModel.
#define MODEL_COLUMNS                                                                                        \
  "m.id, m.workspace_id, m.vendor_id, m.model_key, m.type, m.context_window, m.description, "                \
  "m.input_price_per_1m, m.output_price_per_1m, m.status, m.settings, m.measured_chars, m.measured_tokens, " \
  "m.created_at, m.updated_at, IFNULL(m.created_by, 0), m.created_by_name, IFNULL(m.updated_by, 0), "        \
  "m.updated_by_name"
// The number of columns in MODEL_COLUMNS, and so the position where the vendor starts in
// GetWithVendor's row. Change the two together.
constexpr size_t kModelColumns = 19;

// Description and settings may be NULL and are read as empty. The vendor is known here by its id
// alone; GetWithVendor joins in the rest.
Result<AIModel> ScanModel(const store::sqldb::Row& row) {
  AIModel m;
  std::optional<std::string> description, settings;
  if (auto r = row.Scan(m.ID, m.WorkspaceID, m.VendorID, m.ModelKey, m.Type, m.ContextWindow, description,
                        m.InputPricePer1M, m.OutputPricePer1M, m.Status, settings, m.MeasuredChars, m.MeasuredTokens,
                        m.CreatedAt, m.UpdatedAt, m.CreatedBy, m.CreatedByName, m.UpdatedBy, m.UpdatedByName);
      !r) {
    return Fail(r.error());
  }
  m.Description = description.value_or("");
  m.Settings = model::ParseSettings(settings.value_or(""));
  return m;
}

// Both writes that set a model's vendor, Create and Update, go through RequireVendor first. Each
// statement runs on its own, without a transaction.
class AIModelSQLStore final : public store::AIModelStore {
 public:
  AIModelSQLStore(store::sqldb::DB& db, const base::Clock& clock) : db_(db), clock_(clock) {}

  Result<> Create(const Context& ctx, AIModel& m, const Actor& actor) override {
    m.CreatedAt = m.UpdatedAt = StoredNow(clock_);
    if (m.Status.empty()) m.Status = "active";
    if (m.Type.empty()) m.Type = "chat";
    m.Made(actor);
    m.Changed(actor);
    // Comes after the defaults are filled in but before the insert, so a refused vendor leaves no
    // row, though the caller's object already carries its new times and status.
    if (auto r = RequireVendor(ctx, m, "insert model"); !r) return r;
    auto r = db_.Exec(ctx,
                      "INSERT INTO ai_models (workspace_id, vendor_id, model_key, type, context_window, description, "
                      "input_price_per_1m, output_price_per_1m, status, settings, created_by, created_by_name, "
                      "updated_by, updated_by_name, created_at, updated_at) "
                      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                      m.WorkspaceID, m.VendorID, m.ModelKey, m.Type, m.ContextWindow, m.Description, m.InputPricePer1M,
                      m.OutputPricePer1M, m.Status, model::MarshalSettings(m.Settings), ActorID(actor), actor.Name,
                      ActorID(actor), actor.Name, m.CreatedAt, m.UpdatedAt);
    if (!r) return Fail(WrapWriteErr("insert model", r.error()));
    m.ID = static_cast<int64_t>(r->last_insert_id);
    return {};
  }

  Result<AIModel> GetByID(const Context& ctx, int64_t workspace_id, int64_t id) override {
    return OneOf<AIModel>(ctx, db_, "scan model",
                          "SELECT " MODEL_COLUMNS " FROM ai_models m WHERE m.workspace_id = ? AND m.id = ?", ScanModel,
                          workspace_id, id);
  }

  Result<model::ModelWithVendor> GetWithVendor(const Context& ctx, int64_t workspace_id, int64_t id) override {
    // Model, vendor and machine come from one statement. The join also compares workspaces, so a
    // vendor of another workspace reads as no vendor, and the LEFT JOIN still returns the model.
    auto row =
        OneRow(ctx, db_, "scan model",
               "SELECT " MODEL_COLUMNS ", " VENDOR_COLUMNS
               "FROM ai_models m LEFT JOIN ai_vendors v ON v.id = m.vendor_id AND v.workspace_id = m.workspace_id "
               "LEFT JOIN inference_nodes n ON n.id = v.node_id WHERE m.workspace_id = ? AND m.id = ?",
               workspace_id, id);
    if (!row) return Fail(row.error());
    auto m = ScanModel(row->Part(0, kModelColumns));
    if (!m) return Fail(Labeled("scan model", m.error()));
    model::ModelWithVendor found{.Model = std::move(*m)};
    // Position 19 is v.id, which is NULL when the join found no vendor. The test must come before
    // ScanVendor, which reads the id into a plain integer. The model is then returned with Vendor
    // unset.
    if (row->IsNull(kModelColumns)) return found;
    // The rest of the row is the vendor: 34 columns in all, less the model's 19, leaves the 15
    // that ScanVendor reads.
    auto v = ScanVendor(row->Part(kModelColumns, row->Size() - kModelColumns));
    if (!v) return Fail(Labeled("scan vendor", v.error()));
    found.Vendor = std::move(*v);
    return found;
  }

  Result<std::vector<AIModel>> List(const Context& ctx, int64_t workspace_id) override {
    return ListOf<AIModel>(ctx, db_, "list models", "scan model",
                           "SELECT " MODEL_COLUMNS " FROM ai_models m WHERE m.workspace_id = ? ORDER BY m.id",
                           ScanModel, workspace_id);
  }

  Result<> Update(const Context& ctx, AIModel& m, const Actor& actor) override {
    // Asked before the vendor is checked, so a missing model is reported as such even when its
    // vendor is wrong too. The row count of the UPDATE is not examined.
    if (auto r = RequireExists(ctx, db_, "update model", "SELECT 1 FROM ai_models WHERE id = ? AND workspace_id = ?",
                               m.ID, m.WorkspaceID);
        !r) {
      return r;
    }
    if (auto r = RequireVendor(ctx, m, "update model"); !r) return r;
    m.UpdatedAt = StoredNow(clock_);
    m.Changed(actor);
    // measured_chars and measured_tokens are left out, so an edit keeps the running totals that
    // MeasureTokens maintains.
    auto r = db_.Exec(
        ctx,
        "UPDATE ai_models SET vendor_id = ?, model_key = ?, type = ?, context_window = ?, description = ?, "
        "input_price_per_1m = ?, output_price_per_1m = ?, status = ?, settings = ?, updated_by = ?, "
        "updated_by_name = ?, updated_at = ? WHERE id = ? AND workspace_id = ?",
        m.VendorID, m.ModelKey, m.Type, m.ContextWindow, m.Description, m.InputPricePer1M, m.OutputPricePer1M, m.Status,
        model::MarshalSettings(m.Settings), ActorID(actor), actor.Name, m.UpdatedAt, m.ID, m.WorkspaceID);
    if (!r) return Fail(WrapWriteErr("update model", r.error()));
    return {};
  }

  Result<> Delete(const Context& ctx, int64_t workspace_id, int64_t id) override {
    auto r = db_.Exec(ctx, "DELETE FROM ai_models WHERE id = ? AND workspace_id = ?", id, workspace_id);
    if (!r) return Fail(Labeled("delete model", r.error()));
    return RequireAffected(*r);
  }

  // Keeps running totals in which older measurements fade: each call scales the stored sums by
  // factor and adds the new ones. With 1000 chars and 250 tokens stored, factor 0.5 and a new 400
  // and 100, the row becomes 900 and 225. A factor of 1 keeps the full history, and 0 keeps just
  // the newest.
  Result<> MeasureTokens(const Context& ctx, int64_t workspace_id, int64_t id, int64_t chars, int64_t tokens,
                         double factor) override {
    // The arithmetic is done in the statement, so two measurements arriving together are both
    // counted; reading and writing back could lose one. A model that no longer exists matches no
    // row, and that is not an error.
    auto r = db_.Exec(ctx,
                      "UPDATE ai_models SET measured_chars = measured_chars * ? + ?, "
                      "measured_tokens = measured_tokens * ? + ? WHERE id = ? AND workspace_id = ?",
                      factor, chars, factor, tokens, id, workspace_id);
    if (!r) return Fail(Labeled("measure tokens", r.error()));
    return {};
  }

 private:
  // A model reaches its vendor's credentials, so the vendor must be one of
  // the model's workspace; another workspace's vendor is refused as missing.
  Result<> RequireVendor(const Context& ctx, const AIModel& m, std::string_view label) {
    // The label comes from the caller, so the error says whether an insert or an update was
    // refused.
    auto found =
        Exists(ctx, db_, "SELECT 1 FROM ai_vendors WHERE id = ? AND workspace_id = ?", m.VendorID, m.WorkspaceID);
    if (!found) return Fail(Labeled(label, found.error()));
    if (!*found) return Fail(Labeled(label, store::ErrNotFound));
    return {};
  }

  store::sqldb::DB& db_;
  const base::Clock& clock_;
};

}  // namespace

// The returned store holds references to db and clock, which must outlive it.
std::unique_ptr<store::VendorStore> NewVendorStore(store::sqldb::DB& db, const base::Clock& clock) {
  return std::make_unique<VendorSQLStore>(db, clock);
}

// Separate from the vendor store but usable with the same db and clock, under the same lifetime
// rule.
std::unique_ptr<store::AIModelStore> NewAIModelStore(store::sqldb::DB& db, const base::Clock& clock) {
  return std::make_unique<AIModelSQLStore>(db, clock);
}

}  // namespace kuv::store::sqlstore
