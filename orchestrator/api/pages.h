// Static front ends and the inference download folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

#include "api/http.h"

namespace kuv::api {

Handler SPAHandler(const std::string& folder, const std::string& prefix);
// A folder, or the http(s) address of a front end's development server.
Handler PageHandler(const std::string& source, const std::string& prefix);
std::optional<boost::urls::url> BuildToolAddress(std::string_view source);
// The only names the download folder hands out.
bool PublishedArtefact(std::string_view name);

}  // namespace kuv::api
