// The Windows single-byte code pages that rich text may select, built once
// from ICU's converters. A byte a code page leaves undefined reads as the C1
// control of the same number, as browsers decode it.
#include <unicode/ucnv.h>

#include <array>
#include <map>
#include <memory>

#include "filetext/keeper.h"

namespace kuv::filetext {

namespace {

CodePage Build(int number) {
  CodePage cp;
  for (int i = 0; i < 128; ++i) cp.High[i] = static_cast<char32_t>(0x80 + i);
  UErrorCode status = U_ZERO_ERROR;
  const std::string name = "windows-" + std::to_string(number);
  UConverter* conv = ucnv_open(name.c_str(), &status);
  if (U_FAILURE(status) || conv == nullptr) return cp;
  ucnv_setToUCallBack(conv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  for (int i = 0; i < 128; ++i) {
    const char byte = static_cast<char>(0x80 + i);
    UChar out[4];
    status = U_ZERO_ERROR;
    ucnv_reset(conv);
    const int32_t n = ucnv_toUChars(conv, out, 4, &byte, 1, &status);
    if (U_SUCCESS(status) && n == 1 && out[0] != 0xFFFD && out[0] != 0x1A) cp.High[i] = out[0];
  }
  ucnv_close(conv);
  return cp;
}

const std::map<int, CodePage>& Table() {
  static const std::map<int, CodePage> table = [] {
    std::map<int, CodePage> t;
    for (int n : {874, 1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258}) t.emplace(n, Build(n));
    return t;
  }();
  return table;
}

}  // namespace

const CodePage* CodePageOf(int number) {
  const auto& t = Table();
  auto it = t.find(number);
  return it == t.end() ? nullptr : &it->second;
}

}  // namespace kuv::filetext
