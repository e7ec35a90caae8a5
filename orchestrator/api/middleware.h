// The layers every request passes: the request id, the request log,
// recovery from a handler's exception, and CORS.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "logging/logging.h"

namespace kuv::api {

Middleware RequestID();
Middleware RequestLogger(const logging::Logger& log);
Middleware Recoverer(const logging::Logger& log);
// Absent (null) when no origin is allowed.
Middleware CORS(const std::vector<std::string>& origins);
// The path as the request log writes it: an app door's pass left out.
std::string LoggedPath(std::string_view path);
// The token of "Authorization: Bearer <token>", or empty.
std::string BearerToken(const Request& req);

}  // namespace kuv::api
