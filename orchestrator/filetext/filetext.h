// The plain text of a file, for a language model to read: plain formats,
// rich text and the Office Open XML packages (Word, PowerPoint, Excel). A
// pure function of the bytes and the extension; it keeps no state.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace kuv::filetext {

// The kinds of file read here, by extension in lower case without the dot;
// the last four are the documents.
inline constexpr std::array<std::string_view, 9> kExtensions = {"txt",  "md",   "csv",  "json", "xml",
                                                                "docx", "xlsx", "pptx", "rtf"};

// Why a file of a known kind gives no text: a lower-case clause without a
// full stop that completes a caller's sentence ("%s could not be read: %s").
struct Unreadable {
  std::string Reason;
};

// The Unreadable an error carries, if it is one.
std::optional<Unreadable> UnreadableOf(const base::Error& err);

// The file's text trimmed of white space at both ends. Errors: an
// Unreadable for a file that gives no text, or "KUV does not read a %s file
// itself" for an extension outside kExtensions (matched exactly). At most 50
// MiB of text is kept; a longer text ends with a note saying so.
base::Result<std::string> Text(std::string_view extension, std::string_view bytes);

// The beginning of a long text for a first reading, and whether it is the
// whole text: up to 100,000 characters, cut after the last line feed past
// the first 80,000 when there is one.
std::pair<std::string, bool> FirstPart(std::string_view text);

bool Reads(std::string_view extension);
// docx, xlsx, pptx or rtf.
bool Document(std::string_view extension);

}  // namespace kuv::filetext
