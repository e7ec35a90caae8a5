/*
 * Compares the lower-cased host and port of an Origin with the request's Host, then with each
 * pattern; an Origin that does not parse is refused.
 */
#include "net/origin.h"

#include <fnmatch.h>

#include <boost/url/parse.hpp>

#include "base/text.h"

namespace kuv::net {

bool OriginAllowed(std::string_view origin, std::string_view host, const std::vector<std::string>& patterns) {
  if (origin.empty()) return true;
  auto url = boost::urls::parse_uri(origin);
  if (!url) return false;
  const std::string origin_host = base::AsciiLower(url->encoded_host_and_port());
  if (origin_host == base::AsciiLower(host)) return true;
  for (const auto& p : patterns) {
    // Without flags, * also crosses dots: *.test matches a.b.test but not test.
    if (::fnmatch(base::AsciiLower(p).c_str(), origin_host.c_str(), 0) == 0) return true;
  }
  return false;
}

}  // namespace kuv::net
