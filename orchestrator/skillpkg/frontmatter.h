// The YAML frontmatter of SKILL.md as reading and composing both see it
// (package-private).
#pragma once

#include <yaml-cpp/yaml.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kuv::skillpkg {

// A SKILL.md text cut into lines at "\n", without a leading byte-order
// mark.
std::vector<std::string_view> MarkdownLines(std::string_view text);

// The index of the line that closes the frontmatter ("---" or "...") when
// the first line opens one ("---"); trailing carriage returns, blanks and
// tabs are ignored on both.
std::optional<size_t> Closing(const std::vector<std::string_view>& lines);
// Whether the lines open a frontmatter at all.
bool Opens(const std::vector<std::string_view>& lines);

// The lines between the opening and the closing line, joined with "\n".
std::string Between(const std::vector<std::string_view>& lines, size_t closing);

// The frontmatter's YAML document, read from the lines that open it and
// close at `closing`; a rejection when it is no valid YAML.
base::Result<YAML::Node> LoadFront(const std::vector<std::string_view>& lines, size_t closing);

// Whether a scalar holds a text: quoted, tagged as a string, or a plain
// scalar that reads as no null, boolean or number.
bool IsText(const YAML::Node& node);

// The node as block YAML indented by two, ending with a line break; texts
// that would read as something else are quoted.
std::string EmitYaml(const YAML::Node& node);

}  // namespace kuv::skillpkg
