// Turning a tool's path or folder argument into a path on this computer,
// showing a path back to the model, and keeping the tools out of this
// program's own data folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "shared/tools/mod/result.h"

namespace kuv::desktop {

namespace fs = std::filesystem;

// The bytes as text, each ill-formed sequence (its longest valid prefix)
// replaced by U+FFFD.
std::string LossyText(std::string_view bytes);
// The same for one piece of a longer run: appends the piece's text to `out`
// and answers how many bytes it used; unless `final`, a sequence cut off at
// the end is left for the next piece.
size_t AppendLossy(std::string& out, std::string_view bytes, bool final);

// The text without trailing Unicode white space.
std::string_view TrimEnd(std::string_view text);

// A path argument: absolute paths stand as written, relative ones are
// joined to the workspace's folder. The error is the model's sentence.
base::Result<fs::path> ResolveToolPath(std::string_view path, int64_t workspace);
base::Result<fs::path> RequireWorkspaceFolder(int64_t workspace);
// A folder argument: blank means the workspace's folder; anything else must
// name an existing folder (links followed).
base::Result<fs::path> ResolveToolFolder(std::string_view folder, int64_t workspace);

// The path relative to `base` when it lies below it by whole components
// (empty when equal), else whole; as lossy text.
std::string ShownPath(const fs::path& path, const std::optional<fs::path>& base);

// The state folder in canonical form, when one is recorded and exists.
std::optional<fs::path> CanonicalStateDir();
// Whether `canonical` is the state folder or lies below it.
bool InFolder(const fs::path& canonical, const fs::path& folder);
// The "denied" answer when the path, made canonical (its missing tail
// taken as written), is the state folder or lies in it.
std::optional<ToolResult> RefuseOwnData(const fs::path& path);

// A file tool's "path" argument: resolved, with the refusal to give
// (bad_arguments for the path's fault, denied for the data folder).
std::expected<fs::path, ToolResult> ResolveFileArgument(std::string_view path, int64_t workspace);

}  // namespace kuv::desktop
