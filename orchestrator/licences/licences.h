// The open-source components the program is made of, with each one's
// licence and its full text. The list is generated when the program is
// built, from the libraries its link really names and the headers its
// sources include, mapped to the Debian packages that hold them; `All`
// reads it once and hands the same list to every caller.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kuv::licences {

struct Component {
  std::string Name;
  std::string Version;  // omitted when empty
  std::string Part;     // "Chat", "Console", "Desktop" or "Server"
  std::string Licence;  // an SPDX identifier or expression; omitted when empty
  std::string Text;     // the full licence text; omitted when empty
  std::string URL;      // omitted when empty
  std::string Note;     // omitted when empty
};

base::Json ToJson(const Component& c);

// The list read from a generated JSON array, sorted by part and then by
// name without regard to case; the error when the text does not parse.
base::Result<std::vector<Component>> Build(std::string_view generated);

// The list of this program: built on the first call (concurrent first
// callers wait for that one build), then the same list, or the same error,
// on every call.
const base::Result<std::vector<Component>>& All();

}  // namespace kuv::licences
