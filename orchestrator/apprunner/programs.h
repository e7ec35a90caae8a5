// The server program of a staged build made for every platform another
// installation may run it on, so that an exported app installs there
// without building.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "workshop/build.h"
#include "workshop/carried.h"

namespace kuv::apprunner {

// <build folder>/programs/<os>-<arch>/server ("server.exe" on Windows).
std::string ProgramOf(const std::string& build_folder, const workshop::Platform& platform);

// Copies the plain file `name` the build made in the folder `made_in` to
// `rel` below the build folder, as the server's own file: a link or
// anything else there is refused.
base::Result<> TakeProgram(const std::string& made_in, std::string_view name, const std::string& build_folder,
                           std::string_view rel);

// Builds ./cmd/server of the app's server folder for each platform, in the
// platforms' order, into the build folder, each a step appended to the
// build log; the first failure ends it.
base::Result<> Programs(const workshop::Builder& builder, const base::Context& ctx, const std::string& build_folder,
                        const workshop::Target& target);

}  // namespace kuv::apprunner
