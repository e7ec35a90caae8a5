/*
 * Reads a service's address from the environment, with unset read as empty.
 */
#include "testing/service.h"

namespace kuv::testing {

std::string ServiceAddress(const char* env_var) {
  const char* v = std::getenv(env_var);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace kuv::testing
