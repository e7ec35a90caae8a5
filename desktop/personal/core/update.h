// The program's updates: a signed feed on the update host names a newer
// version and its archive, which replaces the installed folder.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kuv::personal {

struct UpdaterSettings {
  // The update host of this deployment ("https://..."); empty: none.
  std::string host;
  // The minisign public key, base64 of the whole key file.
  std::string pubkey;
};

// The settings this program was built with.
UpdaterSettings BuiltUpdaterSettings();

// The feed address for this program's system, processor and `version`;
// fails when the settings name no update host or one that is not HTTPS.
std::expected<std::string, std::string> FeedAddress(const UpdaterSettings& settings, std::string_view version);

// One check: the version that was installed, or none when the feed offers
// no newer one; the error of building the updater, of asking the feed, or
// of the download and install.
std::expected<std::optional<std::string>, std::string> CheckForUpdate();

}  // namespace kuv::personal
