// The person's choice of how pages are drawn ("dark", "light" or
// "system"), kept under "fx_theme" in "settings.json", and the colours that
// follow from it.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kuv::personal {

struct Rgb {
  int red = 0;
  int green = 0;
  int blue = 0;
  bool operator==(const Rgb&) const = default;
};
inline constexpr Rgb kDarkGround{28, 30, 34};
inline constexpr Rgb kLightGround{250, 251, 252};

struct AppearancePlaces {
  // GLib's user config folder joined with the application identifier, when
  // known.
  std::optional<std::filesystem::path> app_data;
  // The state folder, when known.
  std::optional<std::filesystem::path> state;
};

std::optional<std::filesystem::path> SettingsPath(const AppearancePlaces& places);
bool IsAppearance(std::string_view value);
std::string ReadChosenAppearance(const AppearancePlaces& places);
// "system" asks `system_dark`, read anew on each call.
bool AppearanceIsDark(const AppearancePlaces& places, const std::function<bool()>& system_dark);
Rgb GroundColour(bool dark);
// Stores `value` when it is one of the three, keeping the file's other keys;
// anything else is left out. Fails when the settings file cannot be written.
std::expected<void, std::string> RememberAppearance(const AppearancePlaces& places, std::string_view value);

}  // namespace kuv::personal
