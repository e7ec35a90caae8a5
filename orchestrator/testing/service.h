// Test access to the services that scripts/services starts (MariaDB,
// PostgreSQL, NATS). A missing service fails the test under CI and skips it
// on a developer's machine, saying why.
#pragma once

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace kuv::testing {

// The value of `env_var`, or empty after recording a failure (CI) or a skip.
std::string ServiceAddress(const char* env_var);

}  // namespace kuv::testing

// Use at the top of a test body: binds `var` to the service address or ends
// the test.
// The argument is a name the macro declares: it cannot stand in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define KUV_REQUIRE_SERVICE(var, env_var)                                               \
  std::string var = ::kuv::testing::ServiceAddress(env_var);                            \
  if (var.empty()) {                                                                    \
    if (std::getenv("CI") != nullptr) FAIL() << env_var << " is not set under CI";      \
    GTEST_SKIP() << env_var << " is not set: start the services with scripts/services"; \
  }
// NOLINTEND(bugprone-macro-parentheses)
