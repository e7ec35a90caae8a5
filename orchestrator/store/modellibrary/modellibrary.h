// The model library credential: the one sealed token with which the
// inference machines download models from the library, who set it and
// when. A store module: the interface, its SQL implementation and the
// table's migrations live in this folder.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "model/record.h"
#include "store/store.h"

namespace kuv::store::modellibrary {

// Who set the credential, and when.
struct CredentialInfo {
  std::optional<int64_t> UpdatedBy;  // absent once that person was deleted
  base::Time UpdatedAt;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // ErrNotFound while none is set.
  virtual base::Result<model::Bytes> Token(const base::Context& ctx) = 0;
  virtual base::Result<CredentialInfo> Describe(const base::Context& ctx) = 0;
  // User id 0 is written as nobody.
  virtual base::Result<> Set(const base::Context& ctx, const model::Bytes& sealed_token, int64_t user_id) = 0;
  // Clearing what is not there is no error.
  virtual base::Result<> Clear(const base::Context& ctx) = 0;
};

// The SQL implementation over the database.
std::shared_ptr<CredentialStore> NewSQL(store::sqldb::DB& db, const base::Clock& clock);

inline const Module<CredentialStore> kModule{&NewSQL};

// The store's credential module.
inline CredentialStore& Of(Store& store) { return store.Of(kModule); }

}  // namespace kuv::store::modellibrary
