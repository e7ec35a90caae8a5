#include "model/names.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/text.h"
#include "model/unicode.h"

namespace kuv::model {

namespace {
constexpr size_t kMaxSlugBytes = 120;

std::string_view TrimDashes(std::string_view s) {
  while (!s.empty() && s.front() == '-') s.remove_prefix(1);
  while (!s.empty() && s.back() == '-') s.remove_suffix(1);
  return s;
}
}  // namespace

std::string Slugify(std::string_view name) {
  std::string lower = unicode::Lower(base::TrimSpace(name));
  std::string out;
  out.reserve(lower.size());
  bool separate = false;  // a run of other characters since the last letter or digit
  const auto* p = reinterpret_cast<const uint8_t*>(lower.data());
  int32_t i = 0, n = static_cast<int32_t>(lower.size());
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c >= 0 && (u_isalpha(c) || u_isdigit(c))) {
      // Nothing is added for other characters before the first letter or
      // digit, and a run at the end is never followed by one.
      if (separate && !out.empty()) out.push_back('-');
      separate = false;
      out.append(lower, start, i - start);
    } else {
      separate = true;
    }
  }
  if (out.size() <= kMaxSlugBytes) return out;
  // Cut at a code point boundary so the handle stays valid UTF-8.
  size_t cut = kMaxSlugBytes;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  return std::string(TrimDashes(std::string_view(out).substr(0, cut)));
}

bool ValidEmail(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  size_t at = s.find('@');
  if (at == std::string_view::npos || at == 0 || at == s.size() - 1) return false;
  if (s.find_first_of(" \t\r\n") != std::string_view::npos) return false;
  return s.substr(at + 1).find('.') != std::string_view::npos;
}

std::string FileTypeOf(std::string_view file_name) {
  std::string_view base = file_name;
  if (size_t slash = base.find_last_of("/\\"); slash != std::string_view::npos) {
    base = base.substr(slash + 1);
  }
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext = unicode::Lower(base::TrimSpace(base.substr(dot + 1)));
  if (ext.empty() || ext.size() > 16) return {};
  for (char c : ext) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return {};
  }
  if (ext == "jpeg") return "jpg";
  return ext;
}

}  // namespace kuv::model
