// The credential's one row in model_library_credential.
#include "store/modellibrary/modellibrary.h"
#include "store/sqlstore/errors.h"
#include "store/sqlstore/store_util.h"

namespace kuv::store::modellibrary {
namespace {

using base::Context;
using base::Fail;
using base::Result;
using store::sqlstore::IDOrNull;
using store::sqlstore::Labeled;
using store::sqlstore::OneRow;
using store::sqlstore::StoredNow;
using store::sqlstore::WrapWriteErr;

// Keeps the sealed token in the single row with id 1, which each statement here names. Set inserts
// or overwrites that row, Token and Describe read different columns of it, and Clear deletes it.
// No copy is held in memory, so what one process saves is what another reads next.
class SQLStore final : public CredentialStore {
 public:
  SQLStore(store::sqldb::DB& db, const base::Clock& clock) : db_(db), clock_(clock) {}

  Result<model::Bytes> Token(const Context& ctx) override {
    auto row = OneRow(ctx, db_, "read the model library credential",
                      "SELECT token_enc FROM model_library_credential WHERE id = 1");
    // OneRow was handed the label already, so its error passes on as it is; only the column read
    // below adds the label itself.
    if (!row) return Fail(row.error());
    auto token = row->Get<std::string>(0);
    if (!token) return Fail(Labeled("read the model library credential", token.error()));
    return token;
  }

  Result<CredentialInfo> Describe(const Context& ctx) override {
    auto row = OneRow(ctx, db_, "read the model library credential",
                      "SELECT updated_by, updated_at FROM model_library_credential WHERE id = 1");
    if (!row) return Fail(row.error());
    CredentialInfo info;
    // Scan fills its arguments in the order of the SELECT list, so the two change together.
    if (auto r = row->Scan(info.UpdatedBy, info.UpdatedAt); !r) {
      return Fail(Labeled("read the model library credential", r.error()));
    }
    return info;
  }

  Result<> Set(const Context& ctx, const model::Bytes& sealed_token, int64_t user_id) override {
    const base::Time now = StoredNow(clock_);
    // A second save meets the existing id 1 and becomes an update that leaves created_at out:
    // saved at 10:00 and again at 12:00, the row says created 10:00, updated 12:00.
    auto r = db_.Exec(ctx,
                      "INSERT INTO model_library_credential (id, token_enc, updated_by, created_at, updated_at) "
                      "VALUES (1, ?, ?, ?, ?) ON DUPLICATE KEY UPDATE token_enc = VALUES(token_enc), "
                      "updated_by = VALUES(updated_by), updated_at = VALUES(updated_at)",
                      store::sqldb::Bytes{sealed_token}, IDOrNull(user_id), now, now);
    if (!r) return Fail(WrapWriteErr("save the model library credential", r.error()));
    return {};
  }

  Result<> Clear(const Context& ctx) override {
    auto r = db_.Exec(ctx, "DELETE FROM model_library_credential WHERE id = 1");
    if (!r) return Fail(Labeled("clear the model library credential", r.error()));
    return {};
  }

 private:
  // Held by reference: the handle and the clock must outlive the store.
  store::sqldb::DB& db_;
  const base::Clock& clock_;
};

}  // namespace

std::shared_ptr<CredentialStore> NewSQL(store::sqldb::DB& db, const base::Clock& clock) {
  return std::make_shared<SQLStore>(db, clock);
}

}  // namespace kuv::store::modellibrary
