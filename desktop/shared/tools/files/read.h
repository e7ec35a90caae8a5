// Reading files for agents: numbered lines of a text file with a hash of
// its version, whole files in base64, pictures; and the record of which
// files each conversation has seen.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shared/tools/files/path.h"
#include "shared/tools/mod/result.h"

namespace kuv::desktop {

// The SHA-256 of the bytes in 64 lowercase hex digits.
std::string Sha256Hex(std::string_view bytes);
// 16 lowercase hex digits: the first 8 bytes of the text's SHA-256.
std::string TextHash(std::string_view text);

// "{description} (os error {number})".
std::string OsError(int err);

// The whole file as UTF-8 text (ill-formed sequences as U+FFFD), or the
// answer to give: missing, unreadable, or a zero byte in its first 8192.
// `valid`, when given, tells whether the bytes were UTF-8 as they stand.
std::expected<std::string, ToolResult> ReadTextFile(const fs::path& path, bool* valid = nullptr);

// The canonical path, else the path as given (made lexically normal).
fs::path RegistryKey(const fs::path& path);
void RememberRead(int64_t conversation, const fs::path& key);
bool WasRead(int64_t conversation, const fs::path& key);

// The whole-file answer {data, name, size_bytes} within `most` bytes;
// `check` answers without the data and without reading the contents.
ToolResult ReadWholeFile(const fs::path& path, uint64_t most, bool check);
std::string DescribeTooLarge(std::string_view path, uint64_t size, uint64_t most);

ToolResult RunReadFile(const nlohmann::json& args);
ToolResult RunReadImage(const nlohmann::json& args);

}  // namespace kuv::desktop
