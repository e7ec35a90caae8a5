/*
 * Pings the store and reports any error as plain false.
 */
#include "app/health.h"

#include "store/store.h"

namespace kuv::app {

bool Health::DatabaseUp(const base::Context& ctx) const { return store_.Ping(ctx).has_value(); }

}  // namespace kuv::app
