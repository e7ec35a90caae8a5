// Files and folders the server keeps for itself: owner-only, and written so
// that a crash or a full disk never leaves a half-written key or mark.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kuv::cmd {

// The file's content; nothing when it does not exist; otherwise the error.
base::Result<std::optional<std::string>> ReadIfExists(const std::string& path);

// Writes `data` to a new owner-only file beside `path`, flushes it to disk
// and renames it over `path`: readers see the old content or the new, never
// a part.
base::Result<> WriteReplacing(const std::string& path, std::string_view data);

// Creates the folder and its missing parents with mode 0700; folders that
// exist already are left as they are.
base::Result<> MakePrivateFolder(const std::string& path);

// True when the path's status can be read.
bool PathExists(const std::string& path);

// "op path: reason", the reason in lower case as the system words it.
base::Error PathError(std::string_view op, const std::string& path, int err);

// n bytes from the secure random source.
base::Result<std::string> RandomBytes(size_t n);

// 2 × n lower-case hexadecimal digits of n bytes from the secure random
// source.
base::Result<std::string> RandomHex(size_t n);

}  // namespace kuv::cmd
