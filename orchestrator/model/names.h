// Small value rules that many parts apply the same way: handles made from
// names, e-mail addresses, and the file type of a file name.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace kuv::model {

// The handle made from a name (brain and workspace slugs, agent keys, the
// tool prefix of an MCP connection): trimmed, lower-cased (full Unicode),
// letters and decimal digits of any script kept, every run of other
// characters one "-", no "-" at either end, at most 120 bytes of valid UTF-8.
std::string Slugify(std::string_view name);

// Trimmed, the text has an at sign that is neither first nor last, a "."
// after it, and no blank, tab, carriage return or line feed.
bool ValidEmail(std::string_view text);

// The file's type: the lower-cased extension of the last path part ("/" or
// "\" separated), 1 to 16 ASCII letters or digits, "jpeg" read as "jpg";
// empty text when there is none that can be used.
std::string FileTypeOf(std::string_view file_name);

// The types a file rule that lists none covers, compared exactly.
inline constexpr std::array<std::string_view, 6> kDefaultFileTypes = {"png", "jpg", "gif", "webp", "heic", "pdf"};

}  // namespace kuv::model
