// The person's login-shell search path, asked once per process, put before
// the program's own PATH wherever the person's programs are looked for.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kuv::personal {

using Folders = std::vector<std::filesystem::path>;

// Runs `shell` -lc 'printf %s "$PATH"' for at most `limit`; the folders it
// printed, or none when it failed, was too slow or printed no UTF-8.
Folders CaptureLoginPath(const std::string& shell, std::chrono::milliseconds limit = std::chrono::seconds(3));

// The non-empty pieces of a ':'-separated list, in order.
Folders SplitSearchPath(std::string_view text);

// `login`, then the folders of `own` that are not in it already (compared
// as paths, so /usr/bin/ and /usr//bin are /usr/bin).
Folders MergeSearchPath(const Folders& login, std::string_view own);

// The login path (captured by the first call, from $SHELL or /bin/sh), then
// the program's own PATH.
Folders SearchPathDirs();
void WarmLoginPath();

}  // namespace kuv::personal
