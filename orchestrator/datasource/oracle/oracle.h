// The Oracle driver's form, rights and dialect. Debian ships no Oracle
// client library, so this build cannot reach an Oracle server: the driver
// is registered so that its tools read and show as Oracle tools, and every
// connection fails with ErrNoClient.
#pragma once

#include "base/error.h"

namespace kuv::datasource::oracle {

extern const base::Error ErrNoClient;

void Register();

}  // namespace kuv::datasource::oracle
