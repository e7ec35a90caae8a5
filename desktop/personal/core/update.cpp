#include "personal/core/update.h"

#include <fmt/format.h>

#include "personal/core/context.h"
#include "personal/core/device.h"

#ifndef KUV_UPDATE_HOST
#define KUV_UPDATE_HOST ""
#endif
#ifndef KUV_UPDATE_KEY
#define KUV_UPDATE_KEY ""
#endif

namespace kuv::personal {

namespace {

constexpr std::string_view kTarget = "linux";

}  // namespace

UpdaterSettings BuiltUpdaterSettings() { return {KUV_UPDATE_HOST, KUV_UPDATE_KEY}; }

std::expected<std::string, std::string> FeedAddress(const UpdaterSettings& settings, std::string_view version) {
  if (settings.host.empty()) return std::unexpected("this build names no update host");
  if (!settings.host.starts_with("https://")) {
    return std::unexpected(fmt::format("the update host {} is not an HTTPS address", settings.host));
  }
  std::string_view host = settings.host;
  while (host.ends_with('/')) host.remove_suffix(1);
  return fmt::format("{}/updates/personal/{}/{}/{}", host, kTarget, BuildArch(), version);
}

std::expected<std::optional<std::string>, std::string> CheckForUpdate() {
  auto feed = FeedAddress(BuiltUpdaterSettings(), kVersionText);
  if (!feed) return std::unexpected(feed.error());
  if (BuiltUpdaterSettings().pubkey.empty()) return std::unexpected("this build has no key for its updates");
  return std::unexpected("this build cannot install updates");
}

}  // namespace kuv::personal
