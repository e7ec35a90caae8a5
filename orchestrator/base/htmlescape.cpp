/*
 * Copies text in a single pass, so the ampersand of a reference it has just written is not escaped
 * a second time.
 */
#include "base/htmlescape.h"

namespace kuv::base {

std::string EscapeHTML(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace kuv::base
