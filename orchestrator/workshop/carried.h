// Reading what another installation sends of an app: its carried build
// (the published server program per platform, the recipes, migrations and
// built screens) and the folders of files it packs (its source, its data).
// Refusals are lower-case sentence fragments the caller makes its own.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kuv::workshop {

// What one archive may unpack to.
inline constexpr std::uint64_t kCarriedBudget = 256ULL << 20;

struct Platform {
  const char* OS;
  const char* Arch;
  const char* Label;
};

// The platforms a published app server is built for and carried.
const std::vector<Platform>& BuildPlatforms();
// "<os>-<arch>".
std::string PlatformName(const Platform& p);
// The platform this server program runs on.
std::string ThisPlatform();

// What a carried build says of itself.
struct Carried {
  int Version = 0;
  int Contract = 0;
  std::string Start;  // the server's start program, relative, holding "/"
  std::set<std::string> Programs;
};

// A name that stays where it is unpacked and is its own clean form.
bool SafeName(std::string_view name);

base::Result<Carried> ReadCarried(std::string_view archive);

// The app's published build (.kuv/published) with its present recipes, as
// a carried build archive.
base::Result<std::string> PackBuild(const std::string& app);
// Makes a carried build the app's published build for this computer under
// the version number given, in place of the one it had; the recipes it
// holds replace the app's. An equal program already published by another
// app beside it is shared through a hard link.
base::Result<> InstallBuild(std::string_view archive, const std::string& app, int version, std::uint64_t budget);

// Every file of the version of the app's source, with its own parts of
// .kuv, as an archive.
base::Result<std::string> PackSource(const std::string& app, std::string_view version);

// The app's data folder as an archive, its tmp left out, and whether it
// holds a file at all.
struct PackedFiles {
  std::string Archive;
  bool Any = false;
};
base::Result<PackedFiles> PackFiles(const std::string& app);

// Unpacks the archive into `dir`, which must not exist yet; nothing is
// written unless every entry is a regular file with a safe name, and a
// failure part way removes the folder.
base::Result<> UnpackInto(std::string_view archive, const std::string& dir, std::uint64_t budget);
// Into the app's new data folder.
base::Result<> UnpackFiles(std::string_view archive, const std::string& app);

}  // namespace kuv::workshop
