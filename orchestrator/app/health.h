// What the health probe of a serving process reports: whether its database
// answers.
#pragma once

#include "base/context.h"

namespace kuv::store {
class Store;
}  // namespace kuv::store

namespace kuv::app {

class Health {
 public:
  explicit Health(store::Store& st) : store_(st) {}

  // Whether the database answers a ping within the context's time.
  bool DatabaseUp(const base::Context& ctx) const;

 private:
  store::Store& store_;
};

}  // namespace kuv::app
