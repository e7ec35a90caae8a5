// The pinned browser build: where it lives in the state folder, and the
// fetch that puts it there when it is missing (download, size and digest
// checked against the pin compiled into the program, then unpacked).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace kuv::desktop::browser {

struct BrowserArchive {
  std::string Name;
  std::string Sha256;
  uint64_t Bytes = 0;
};

struct BrowserDescription {
  std::string Chrome;
  std::map<std::string, BrowserArchive> Archives;
};

// The description compiled into the program, read once.
const BrowserDescription& PinnedBrowser();
base::Result<BrowserDescription> ParseBrowserDescription(std::string_view text);

// This build's platform key.
std::string_view PlatformKey();
// The browser program the system's package installs, used when no build
// was fetched.
inline constexpr const char* kSystemBrowserProgram = "/usr/lib/chromium/chromium-headless-shell";

std::filesystem::path BrowserDir(const std::filesystem::path& state,
                                 const BrowserDescription& description = PinnedBrowser());
// The fetched program when it is a regular file, else the system's.
std::optional<std::filesystem::path> BrowserProgramPath(
    const std::filesystem::path& state, const BrowserDescription& description = PinnedBrowser(),
    const std::filesystem::path& system_program = kSystemBrowserProgram);

// Unpacks a ZIP archive with one top folder into `out`, without that
// folder; answers the failure text.
std::optional<std::string> UnpackBrowserArchive(const std::filesystem::path& download,
                                                const std::filesystem::path& out);

struct FetchWaits {
  base::Duration Connect = std::chrono::seconds(30);
  base::Duration Head = std::chrono::seconds(30);
  base::Duration Piece = std::chrono::seconds(60);
};

struct FetchOptions {
  BrowserDescription Description = PinnedBrowser();
  std::string Platform = std::string(PlatformKey());
  std::filesystem::path SystemProgram = kSystemBrowserProgram;
  FetchWaits Waits;
};

// KUV_BROWSER_REPOSITORY when set and UTF-8, else the deployment's.
std::string RepositoryBase();

base::Result<std::filesystem::path> FetchBrowser(const std::filesystem::path& state, const std::string& base,
                                                 const FetchOptions& options = {});
// The warm-up: fetches when the program is missing and says so on
// standard error.
void EnsureBrowser(const std::filesystem::path& state, const FetchOptions& options = {});

}  // namespace kuv::desktop::browser
