/*
 * Lower-cases and compares UTF-8 text with ICU. Lower converts to UTF-16, maps the whole string
 * there and converts back, so a result may have another length than its input. EqualFold stays
 * with code points and folds them in pairs, without building new strings. Lengths are passed to
 * ICU as int32_t, so inputs must fit that range.
 */
#include "model/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <vector>

namespace kuv::model::unicode {
namespace {

std::u16string ToUTF16(std::string_view s) {
  // UTF-16 never needs more units than UTF-8 has bytes (a four-byte character takes two units), so
  // this size is enough, with one unit for the terminator.
  std::u16string out(s.size() + 1, u'\0');
  int32_t len = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &len, s.data(),
                       static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return {};
  out.resize(len);
  return out;
}

std::string ToUTF8(const std::u16string& s) {
  int32_t len = 0;
  UErrorCode status = U_ZERO_ERROR;
  // The first call has no buffer and only measures. It reports an overflow for non-empty text,
  // which is why status is reset before the real conversion.
  u_strToUTF8WithSub(nullptr, 0, &len, reinterpret_cast<const UChar*>(s.data()), static_cast<int32_t>(s.size()), 0xFFFD,
                     nullptr, &status);
  std::string out(len, '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), len, &len, reinterpret_cast<const UChar*>(s.data()), static_cast<int32_t>(s.size()),
                     0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return {};
  return out;
}

// Code points of a UTF-8 text; an invalid byte reads as U+FFFD.
std::vector<UChar32> CodePoints(std::string_view s) {
  std::vector<UChar32> out;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t i = 0, n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    out.push_back(c < 0 ? 0xFFFD : c);
  }
  return out;
}

}  // namespace

std::string Lower(std::string_view s) {
  std::u16string src = ToUTF16(s);
  if (src.empty()) return {};
  // Lower-casing can lengthen text: U+0130 becomes two units. Nine of them need 18, but the buffer
  // holds 9 + 8 = 17, so the first attempt overflows, len reports 18, and the second attempt fits.
  std::u16string dst(src.size() + 8, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t len =
        u_strToLower(reinterpret_cast<UChar*>(dst.data()), static_cast<int32_t>(dst.size()),
                     reinterpret_cast<const UChar*>(src.data()), static_cast<int32_t>(src.size()), "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      dst.assign(len, u'\0');
      continue;
    }
    if (U_FAILURE(status)) break;
    dst.resize(len);
    return ToUTF8(dst);
  }
  // When ICU fails, the text comes back with its case unchanged, though invalid bytes have already
  // been replaced.
  return ToUTF8(src);
}

bool EqualFold(std::string_view a, std::string_view b) {
  std::vector<UChar32> ca = CodePoints(a), cb = CodePoints(b);
  // Simple folding maps one code point to one, so different counts can never match: "ß" and "ss"
  // are unequal here.
  if (ca.size() != cb.size()) return false;
  for (size_t i = 0; i < ca.size(); ++i) {
    if (ca[i] != cb[i] && u_foldCase(ca[i], U_FOLD_CASE_DEFAULT) != u_foldCase(cb[i], U_FOLD_CASE_DEFAULT)) {
      return false;
    }
  }
  return true;
}

}  // namespace kuv::model::unicode
