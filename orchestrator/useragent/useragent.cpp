#include "useragent/useragent.h"

#include <algorithm>

#include "base/text.h"

namespace kuv::useragent {

void Set(Headers& headers) {
  auto is_ua = [](const auto& h) { return base::EqualFoldAscii(h.first, "User-Agent"); };
  auto first = std::find_if(headers.begin(), headers.end(), is_ua);
  if (first != headers.end() && !first->second.empty()) return;
  std::erase_if(headers, is_ua);
  headers.emplace_back("User-Agent", std::string(kUserAgent));
}

}  // namespace kuv::useragent
