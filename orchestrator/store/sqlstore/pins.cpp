/*
 * Keeps each person's pinned artifacts, one row per person and artifact, with an optional title
 * and colour. Pinning and unpinning can be repeated without error, while changing a label needs an
 * existing pin. The listing joins the pins to their artifacts, which is also where the workspace
 * filter applies.
 */
#include <string>

#include "store/sqlstore/artifacts.h"
#include "store/sqlstore/errors.h"
#include "store/sqlstore/store_util.h"

namespace kuv::store::sqlstore {

using base::Fail;
using base::Result;

// A second pin meets the existing row and sets pinned_at to itself, so the call succeeds and the
// app keeps its place in the list.
Result<> ArtifactSQLStore::Pin(const base::Context& ctx, int64_t id, int64_t user_id) {
  // An existing pin keeps its time, label and colour.
  auto res = db_.Exec(ctx,
                      "INSERT INTO artifact_pins (user_id, artifact_id, pinned_at) VALUES (?, ?, ?) "
                      "ON DUPLICATE KEY UPDATE pinned_at = pinned_at",
                      user_id, id, StoredNow(clock_));
  if (!res) return Fail(WrapWriteErr("pin an app", res.error()));
  return {};
}

// The number of deleted rows is not looked at, so removing a pin that does not exist succeeds.
Result<> ArtifactSQLStore::Unpin(const base::Context& ctx, int64_t id, int64_t user_id) {
  auto res = db_.Exec(ctx, "DELETE FROM artifact_pins WHERE user_id = ? AND artifact_id = ?", user_id, id);
  if (!res) return Fail(Labeled("unpin an app", res.error()));
  return {};
}

Result<> ArtifactSQLStore::UpdatePin(const base::Context& ctx, int64_t id, int64_t user_id,
                                     const store::PinUpdate& changes) {
  // Checked first because an UPDATE that matches no row is not an error by itself.
  if (auto found = RequireExists(ctx, db_, "find a pinned app",
                                 "SELECT 1 FROM artifact_pins WHERE user_id = ? AND artifact_id = ?", user_id, id);
      !found) {
    return found;
  }
  // An absent field leaves its column alone. A NULL title or colour is read back by Pins as empty
  // text.
  if (changes.Title) {
    auto res = db_.Exec(ctx, "UPDATE artifact_pins SET title = ? WHERE user_id = ? AND artifact_id = ?",
                        TextOrNull(*changes.Title), user_id, id);
    if (!res) return Fail(Labeled("label a pinned app", res.error()));
  }
  if (changes.TitleColor) {
    auto res = db_.Exec(ctx, "UPDATE artifact_pins SET title_color = ? WHERE user_id = ? AND artifact_id = ?",
                        TextOrNull(*changes.TitleColor), user_id, id);
    if (!res) return Fail(Labeled("colour a pinned app", res.error()));
  }
  return {};
}

Result<std::vector<model::ArtifactPin>> ArtifactSQLStore::Pins(const base::Context& ctx, int64_t workspace_id,
                                                               int64_t user_id) {
  // Built once, on the first call. The artifact columns must come first and the three pin columns
  // last, as the row reader below goes by position.
  static const store::sqldb::Statement sql(
      std::string("SELECT ") + kArtifactColumns +
      ", COALESCE(p.title, ''), COALESCE(p.title_color, ''), p.pinned_at "
      "FROM artifact_pins p JOIN artifacts a ON a.id = p.artifact_id "
      "WHERE p.user_id = ? AND a.workspace_id = ? ORDER BY p.pinned_at DESC, a.id DESC");
  return ListOf<model::ArtifactPin>(
      ctx, db_, "list pinned apps", "scan app", sql,
      [](const store::sqldb::Row& row) -> Result<model::ArtifactPin> {
        model::ArtifactPin pin;
        auto app = ScanArtifact(row);
        if (!app) return Fail(app.error());
        pin.App = std::move(*app);
        // Starts just past the artifact's columns, so kArtifactColumnCount must agree with
        // kArtifactColumns.
        Columns rest(row, kArtifactColumnCount);
        if (auto r = rest.Read(pin.Title, pin.TitleColor, pin.PinnedAt); !r) return Fail(r.error());
        return pin;
      },
      user_id, workspace_id);
}

}  // namespace kuv::store::sqlstore
