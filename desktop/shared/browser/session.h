// The saved sign-in of one site: state/browser-auth/{site key}/session.json
// with the site's cookies and its origin's local storage.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shared/browser/cdp.h"

namespace kuv::desktop::browser {

struct Jar {
  std::string Site;
  std::string SavedAt;
  std::vector<Json> Cookies;
  std::vector<std::pair<std::string, std::string>> LocalStorage;
  std::string Origin;
};

// The site's Jar, or nothing when the file is missing or not a Jar.
std::optional<Jar> LoadBrowserSession(const std::filesystem::path& state, const std::string& site_key);
std::optional<Jar> ParseJar(std::string_view text);
// The Jar's pretty-printed text, members in their order.
std::string JarText(const Jar& jar);
// Writes the Jar by the writing protocol (session.json.writing, then a
// rename), its folders private to their owner.
base::Result<> WriteBrowserSession(const std::filesystem::path& state, const Jar& jar);

}  // namespace kuv::desktop::browser
