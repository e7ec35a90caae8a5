/*
 * Fills in the default user agent on a list of request headers and normalises the case of header
 * names, working on ASCII letters only.
 */
#include "useragent/useragent.h"

#include <algorithm>

#include "base/text.h"

namespace kuv::useragent {

void Set(Headers& headers) {
  auto is_ua = [](const auto& h) { return base::EqualFoldAscii(h.first, "User-Agent"); };
  auto first = std::find_if(headers.begin(), headers.end(), is_ua);
  if (first != headers.end() && !first->second.empty()) return;
  // Erasing comes before appending so that an empty entry does not stay beside the new one.
  std::erase_if(headers, is_ua);
  headers.emplace_back("User-Agent", std::string(kUserAgent));
}

std::string CanonicalName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

}  // namespace kuv::useragent
