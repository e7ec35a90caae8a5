// Static front ends and the inference download folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

#include "api/http.h"
#include "api/router.h"

namespace kuv::api::pages {

Handler SPAHandler(const std::string& folder, const std::string& prefix);
// A folder, or the http(s) address of a front end's development server.
Handler PageHandler(const std::string& source, const std::string& prefix);
std::optional<boost::urls::url> BuildToolAddress(std::string_view source);
// The only names the download folder hands out.
bool PublishedArtefact(std::string_view name);

void MountChatPage(Router& root, const std::string& source);
void MountConsole(Router& root, const std::string& source);
void MountInferenceDist(Router& root, const std::string& folder);

}  // namespace kuv::api::pages
