/*
 * Turns errno values into message text that reads well inside a longer sentence.
 */
#include "base/syserror.h"

#include <cctype>
#include <system_error>

namespace kuv::base {

std::string LowerInitial(std::string text) {
  // A second capital marks an acronym. The casts matter because isupper is undefined for negative
  // char values.
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      !std::isupper(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

std::string ErrnoText(int err) { return LowerInitial(std::system_category().message(err)); }

}  // namespace kuv::base
