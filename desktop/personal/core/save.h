// Saving a file a page hands over: the name the save dialog suggests, its
// one file-type filter, and the write.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kuv::personal {

// The name suggested for the header "x-file-name" (percent-encoded), or
// "file": only its last path component, trimmed; a header of anything but
// visible ASCII and tabs counts as none.
std::string SuggestFileName(std::optional<std::string_view> header);

struct SaveFilter {
  std::string name;       // "PDF file"
  std::string extension;  // "pdf"
};
// The filter for the name's extension (after its last dot, when that dot is
// not the first character); none without one.
std::optional<SaveFilter> FilterFor(std::string_view name);

// Creates or empties the file (0666 less the umask) and writes every byte;
// the failure is the system's text.
std::expected<void, std::string> WriteWholeFile(const std::filesystem::path& path, std::string_view bytes);

}  // namespace kuv::personal
