// A feature's own store, kept with the feature: its interface, its SQL
// implementation and its migrations in one folder under store/, instead of
// another accessor on Store. The folder declares one Module, whose maker
// builds the SQL implementation over the store's database handle; the
// store makes it on first use and keeps it for its own life.
//
//   inline const store::Module<Ledger> kLedger{&NewSQLLedger};
//   store.Of(kLedger).Append(ctx, ...);
#pragma once

#include <memory>

#include "base/clock.h"

namespace kuv::store::sqldb {
class DB;
}  // namespace kuv::store::sqldb

namespace kuv::store {

template <typename T>
struct Module {
  // Rows are stamped with the clock's time.
  std::shared_ptr<T> (*Make)(store::sqldb::DB& db, const base::Clock& clock);
};

// What the store keeps of a module it made: erased to one shape.
using ModuleMaker = std::shared_ptr<void> (*)(const void* module, store::sqldb::DB& db, const base::Clock& clock);

template <typename T>
std::shared_ptr<void> MakeModule(const void* module, store::sqldb::DB& db, const base::Clock& clock) {
  return static_cast<const Module<T>*>(module)->Make(db, clock);
}

}  // namespace kuv::store
