// The page a browser tab shows at the end of an outside sign-in flow
// (connecting a tool or an MCP server to an outside service). When `kind`
// is not empty the page tells the window that opened it how it went, with
// a message {source: "kuv", kind, ok}; callers pass fixed words as kind.
#pragma once

#include <string_view>

#include "api/http.h"

namespace kuv::api::identity {

void WriteConnectPage(Response& res, http::status status, bool ok, std::string_view title, std::string_view message,
                      std::string_view said, std::string_view where, std::string_view kind);

}  // namespace kuv::api::identity
