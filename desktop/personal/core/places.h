// Where the desktop program keeps its state and finds what it carries: the
// data folder it shares with the `kuv personal` it starts, the resources
// folder beside the program, and folders made for the owner alone.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kuv::personal {

inline constexpr std::string_view kDataFolderName = "KUV Personal";
inline constexpr std::string_view kEarlierDataFolderName = "Varnel KUV";

// "KUV Personal" in $XDG_CONFIG_HOME (when it is an absolute path), else in
// ~/.config. An earlier "Varnel KUV" there takes the new name when the new
// folder does not exist yet. Creates nothing else.
std::expected<std::filesystem::path, std::string> DataFolder();

// "resources" beside the running program, found from /proc/self/exe.
std::expected<std::filesystem::path, std::string> ResourcesFolder();

// Creates `dir` and its missing parents, each new one 0700. Folders that
// exist already are left as they are.
std::expected<void, std::string> MakePrivateFolders(const std::filesystem::path& dir);

// Writes `text` to `path`, creating it 0600 or replacing its content (and
// setting it to 0600). No ".partial" step: see WriteFileAtomically.
std::expected<void, std::string> WritePrivateFile(const std::filesystem::path& path, std::string_view text);

// Writes a ".partial" sibling 0600 and renames it over `path`.
std::expected<void, std::string> WriteFileAtomically(const std::filesystem::path& path, std::string_view text);

// The whole file as text, or nothing when it cannot be read.
std::expected<std::string, std::string> ReadText(const std::filesystem::path& path);

// `s` without white space at either end.
std::string_view TrimSpace(std::string_view s);

// The bytes of the UTF-8 sequence that begins with `lead` (1 for a byte
// that begins none).
size_t Utf8SequenceLength(unsigned char lead);

// The system's text for errno `err`.
std::string SystemError(int err);

}  // namespace kuv::personal
