/*
 * Makes a one-line excerpt: trims, collapses whitespace runs and cuts long text.
 */
#include "base/excerpt.h"

#include "base/text.h"

namespace kuv::base {

std::string Excerpt(std::string_view s, size_t bytes) {
  std::string out;
  bool blank = false;
  for (char c : TrimSpace(s)) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      blank = true;
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  if (out.size() > bytes) {
    // The limit applies before the ellipsis, so a shortened result exceeds `bytes`.
    out.resize(bytes);
    out += "\u2026";
  }
  return out;
}

}  // namespace kuv::base
