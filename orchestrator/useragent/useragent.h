// The product identity on requests the server sends to outside services.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kuv::useragent {

inline constexpr std::string_view kUserAgent = "KUV-http-client";

// Request headers as name/value pairs, in order.
using Headers = std::vector<std::pair<std::string, std::string>>;

// Sets "User-Agent" to "KUV-http-client" unless the headers already carry a
// non-empty one (names compared without regard to case).
void Set(Headers& headers);

// A header name in its usual form: "content-type" as "Content-Type", each
// letter after a dash (or first) upper case and the others lower.
std::string CanonicalName(std::string_view name);

}  // namespace kuv::useragent
