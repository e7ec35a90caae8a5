/*
 * Keeps the records of attached files in the attachments table: name, type, size and the text
 * taken from the file, with no column for the file's own bytes. Create writes a row and hands its
 * new id back in the model. Both reads look inside one workspace by public id, and one of them
 * asks for the user as well. SaveExtraction adds the text later, by row id. The store holds bare
 * references to the database and the clock, so both must outlive it.
 */
#include <memory>

#include "store/sqlstore/content_stores.h"
#include "store/sqlstore/errors.h"
#include "store/sqlstore/store_util.h"

namespace kuv::store::sqlstore {

using base::Fail;
using base::Result;

namespace {

// ScanAttachment reads these by position, so a column added or moved here must be added or moved
// there too.
constexpr char kAttachmentColumns[] =
    "id, public_id, workspace_id, user_id, file_name, file_type, size_bytes, extraction, extracted_at, created_at";

Result<model::Attachment> ScanAttachment(const store::sqldb::Row& row) {
  model::Attachment a;
  std::optional<std::string> extraction;
  auto r = row.Scan(a.ID, a.PublicID, a.WorkspaceID, a.UserID, a.FileName, a.FileType, a.SizeBytes, extraction,
                    a.ExtractedAt, a.CreatedAt);
  if (!r) return Fail(r.error());
  // A null and an empty text both come out as "", so a reader who must tell them apart has to look
  // at ExtractedAt.
  a.Extraction = extraction.value_or("");
  return a;
}

class AttachmentSQLStore final : public store::AttachmentStore {
 public:
  AttachmentSQLStore(store::sqldb::DB& db, const base::Clock& clock) : db_(db), clock_(clock) {}

  Result<> Create(const base::Context& ctx, model::Attachment& a) override {
    a.CreatedAt = StoredNow(clock_);
    // Whether the file was read is told by the time, not by the text.
    std::optional<std::string_view> extraction;
    // Without a time the column is written as null, even if the caller left some text in the
    // model.
    if (a.ExtractedAt) extraction = a.Extraction;
    auto res = db_.Exec(ctx,
                        "INSERT INTO attachments (public_id, workspace_id, user_id, file_name, file_type, size_bytes, "
                        "extraction, extracted_at, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                        a.PublicID, a.WorkspaceID, a.UserID, a.FileName, a.FileType, a.SizeBytes, extraction,
                        a.ExtractedAt, a.CreatedAt);
    if (!res) return Fail(WrapWriteErr("insert attachment", res.error()));
    a.ID = static_cast<int64_t>(res->last_insert_id);
    return {};
  }

  Result<model::Attachment> ByPublicID(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                       const std::string& public_id) override {
    // Built once, on the first call, and shared by later ones; the arguments are bound in the
    // order of the question marks.
    static const store::sqldb::Statement sql(
        std::string("SELECT ") + kAttachmentColumns +
        " FROM attachments WHERE workspace_id = ? AND user_id = ? AND public_id = ?");
    return OneOf<model::Attachment>(ctx, db_, "read attachment", sql, ScanAttachment, workspace_id, user_id, public_id);
  }

  Result<model::Attachment> ByID(const base::Context& ctx, int64_t workspace_id,
                                 const std::string& public_id) override {
    static const store::sqldb::Statement sql(std::string("SELECT ") + kAttachmentColumns +
                                             " FROM attachments WHERE workspace_id = ? AND public_id = ?");
    return OneOf<model::Attachment>(ctx, db_, "read attachment", sql, ScanAttachment, workspace_id, public_id);
  }

  Result<> SaveExtraction(const base::Context& ctx, int64_t id, const std::string& text) override {
    // Text and time go in one statement, so no reader sees one without the other. An empty text
    // still sets the time and so counts as read.
    auto res = db_.Exec(ctx, "UPDATE attachments SET extraction = ?, extracted_at = ? WHERE id = ?", text,
                        StoredNow(clock_), id);
    if (!res) return Fail(Labeled("save extraction", res.error()));
    return {};
  }

 private:
  store::sqldb::DB& db_;
  const base::Clock& clock_;
};

}  // namespace

std::unique_ptr<store::AttachmentStore> NewAttachmentStore(store::sqldb::DB& db, const base::Clock& clock) {
  return std::make_unique<AttachmentSQLStore>(db, clock);
}

}  // namespace kuv::store::sqlstore
