// The transfer services of a test's App, with the apps seam the test gives.
#pragma once

#include "app/app.h"
#include "app/customtools.h"
#include "app/knowledge.h"
#include "app/mcpservers.h"
#include "app/transfer/transfer.h"
#include "app/vendors.h"
#include "store/store.h"

namespace kuv::app::testutil {

inline transfer::Deps DepsOf(App& a, store::Store& st, transfer::AppSeam& apps) {
  return transfer::Deps{.Store = st,
                        .AI = *a.AI,
                        .Library = *a.Library,
                        .Custom = *a.Custom,
                        .MCP = *a.MCP,
                        .Templates = *a.Templates,
                        .Keyring = a.Keyring,
                        .Apps = apps,
                        .Log = a.Log};
}

}  // namespace kuv::app::testutil
