/*
 * Reads and stores the appearance choice as one key of a JSON settings file. Reading and writing
 * both take the path from SettingsPath, so a stored value lands where the next read looks first. A
 * file that is missing, holds no JSON object or has an unknown value counts as no choice, and
 * reading goes on to the state folder's own file and finally to "system".
 */
#include "personal/core/appearance.h"

#include <nlohmann/json.hpp>

#include "personal/core/places.h"

namespace kuv::personal {

namespace fs = std::filesystem;

std::optional<fs::path> SettingsPath(const AppearancePlaces& places) {
  if (places.app_data) return *places.app_data / "settings.json";
  if (places.state) return *places.state / "settings.json";
  return std::nullopt;
}

bool IsAppearance(std::string_view v) { return v == "dark" || v == "light" || v == "system"; }

namespace {

std::optional<nlohmann::json> ReadObject(const fs::path& path) {
  auto text = ReadText(path);
  if (!text) return std::nullopt;
  // The last argument turns exceptions off: broken text gives a discarded value, which is not an
  // object and so ends as nullopt below.
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  return doc;
}

std::optional<std::string> Choice(const std::optional<fs::path>& file, const char* key) {
  if (!file) return std::nullopt;
  auto doc = ReadObject(*file);
  if (!doc) return std::nullopt;
  auto it = doc->find(key);
  if (it == doc->end() || !it->is_string() || !IsAppearance(it->get_ref<const std::string&>())) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string ReadChosenAppearance(const AppearancePlaces& places) {
  if (auto c = Choice(SettingsPath(places), "fx_theme")) return *c;
  if (places.state) {
    if (auto c = Choice(*places.state / "appearance.json", "theme")) return *c;
  }
  return "system";
}

bool AppearanceIsDark(const AppearancePlaces& places, const std::function<bool()>& system_dark) {
  std::string c = ReadChosenAppearance(places);
  if (c == "dark") return true;
  if (c == "light") return false;
  // Reached for "system"; an empty function counts as light.
  return system_dark && system_dark();
}

Rgb GroundColour(bool dark) { return dark ? kDarkGround : kLightGround; }

std::expected<void, std::string> RememberAppearance(const AppearancePlaces& places, std::string_view value) {
  // An unknown value is reported as success and leaves the disk untouched.
  if (!IsAppearance(value)) return {};
  auto path = SettingsPath(places);
  if (!path) return std::unexpected("there is no folder to keep settings in");
  if (auto made = MakePrivateFolders(path->parent_path()); !made) return made;
  // A file that holds no object is replaced by one with this key alone.
  nlohmann::json doc = ReadObject(*path).value_or(nlohmann::json::object());
  doc["fx_theme"] = std::string(value);
  return WritePrivateFile(*path, doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace kuv::personal
