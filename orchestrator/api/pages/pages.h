// Static front ends and the inference download folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

#include "api/http.h"
#include "api/router.h"
#include "base/uniquefd.h"

namespace kuv::api::pages {

// Answers with an open regular file: its type by extension, its
// modification time, conditional requests by that time and one byte range.
void ServeOpenFile(const Request& req, Response& res, base::UniqueFd opened, std::string_view name);
// The plain-text 404.
void PlainNotFound(Response& res);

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
