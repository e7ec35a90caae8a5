// An app's build folders: the published build its users run
// (.kuv/published, with the version it was published as) and the staged
// build a publication is made from (.kuv/staged, with the hash of the source
// it was built from). A build folder is assembled beside its place under its
// name with ".new" and swapped in by renaming, the previous one kept under
// its name with ".old" until the swap is done, so the folder is always one
// build or the other, whole.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "apprunner/published.h"
#include "base/error.h"
#include "workshop/build.h"
#include "workshop/confined.h"

namespace kuv::apprunner {

// The app's outputs are not there: compared by identity.
extern const base::Error ErrNotBuilt;  // "the app has not been built"

inline constexpr std::string_view kPublished = ".kuv/published";
inline constexpr std::string_view kStaged = ".kuv/staged";

// Writes what marks the assembled folder (given relative to the root).
using Finish = std::function<base::Result<>(const workshop::ConfinedRoot& root, const std::string& work)>;

// Copies the server's outputs, its migrations and the built screens into
// the build folder `folder` (relative to the app folder), finishes it and
// swaps it in.
base::Result<> Assemble(const workshop::Target& target, const Finish& finish, std::string_view folder);
// Puts the folder `fresh` in place of `folder` (both paths); a failure
// leaves `folder` as it was.
base::Result<> SwapInto(const std::string& fresh, const std::string& folder);

// Assembles the build straight into the published folder.
base::Result<> PublishBuild(const workshop::Target& target, int64_t version);
// Assembles the build into the staged folder with the hash of its source.
base::Result<> StageBuild(const workshop::Target& target);
// Whether the staged build was made from the app's present source.
base::Result<bool> Staged(const workshop::Target& target);
// Whether the app folder's build is that of its present source, whole.
base::Result<bool> BuiltAsIs(const workshop::Target& target);
// Puts the staged build in place of the published one, as `version`.
base::Result<> PublishStaged(const std::string& app_folder, int64_t version);
// Nothing when no build is published.
base::Result<std::optional<Published>> ReadPublished(const std::string& app_folder);

}  // namespace kuv::apprunner
