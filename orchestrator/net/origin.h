// Which pages may open a WebSocket on this server.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kuv::net {

// A request without an Origin, a page of the host it asked for (`host`,
// the Host header), or a page of a host that one of `patterns` (host or
// host:port, shell wildcards, any case) matches.
bool OriginAllowed(std::string_view origin, std::string_view host, const std::vector<std::string>& patterns);

}  // namespace kuv::net
