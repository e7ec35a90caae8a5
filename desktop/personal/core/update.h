// The program's updates: a signed feed on the update host names a newer
// version and its archive, which replaces the installed folder.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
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

// What one check and its install work with.
struct Updater {
  std::string feed;     // the filled feed address
  std::string pubkey;   // base64 of the minisign public-key file
  std::string running;  // the running version
  // The folder the program runs from, replaced by the archive's
  // "kuv-personal/".
  std::filesystem::path installed;
  // Certificates trusted instead of the system's (tests).
  std::optional<std::filesystem::path> trust;
};

// The updater of this build and run.
std::expected<Updater, std::string> BuildUpdater();

// The update a feed offers.
struct FoundUpdate {
  std::string version;
  std::string url;
  std::string signature;
};

// Asks the feed: an update when it names a version above the running one.
std::expected<std::optional<FoundUpdate>, std::string> AskFeed(const Updater& updater);
// Downloads the archive, checks its signature, unpacks it beside the
// installed folder and swaps it in. Nothing changes unless all of it holds.
std::expected<void, std::string> InstallFoundUpdate(const Updater& updater, const FoundUpdate& found);

// What one check came to: the version the feed offered (none: no update),
// whether it was installed, and the failure of asking or installing.
struct CheckOutcome {
  std::optional<std::string> version;
  bool installed = false;
  std::string error;
};
// One check and its install. Checks that overlap share the one running, so
// that two never replace the folder at once and a version is installed once.
CheckOutcome RunCheck(const Updater& updater);
// The same as the command answers it: the version installed, or none.
std::expected<std::optional<std::string>, std::string> CheckAndInstall(const Updater& updater);

// Semantic-version order: negative, zero or positive.
int CompareVersions(std::string_view a, std::string_view b);

// The payload of "kuv://update-ready": {"version"}.
std::string UpdateReadyJson(const std::string& version);

struct WatcherTimes {
  std::chrono::milliseconds first{std::chrono::seconds(90)};
  std::chrono::milliseconds again{std::chrono::hours(6)};
};

// The watcher: after the first wait, a check every `again` until one
// installs. Writes its lines through `log`; `announce` tells the pages of
// the new version and answers the failure, if any. Returns once a version
// is installed.
void WatchForUpdates(const std::function<std::expected<Updater, std::string>()>& build,
                     const std::function<void(const std::string&)>& log,
                     const std::function<std::optional<std::string>(const std::string&)>& announce,
                     WatcherTimes times = {});

}  // namespace kuv::personal
