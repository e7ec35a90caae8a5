#include "crypto/sealedtext.h"

#include <array>
#include <cstdint>

namespace kuv::crypto {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> DecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = int8_t(i);
  return t;
}
constexpr auto kDecode = DecodeTable();

base::Error Illegal(size_t at) {
  return base::Error(fmt::format("illegal base64 data at input byte {}", at));
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  auto b = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t left = bytes.size() - i;
  if (left > 0) {
    uint32_t v = b(i) << 16;
    if (left == 2) v |= b(i + 1) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

base::Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  // Quads of sextets; positions are those of the input, for the error.
  uint32_t quad = 0;
  int have = 0;
  size_t quad_start = 0;
  size_t i = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') break;
    int8_t v = kDecode[static_cast<unsigned char>(c)];
    if (v < 0) return base::Fail(Illegal(i));
    if (have == 0) quad_start = i;
    quad = (quad << 6) | uint32_t(v);
    if (++have == 4) {
      out += char(quad >> 16);
      out += char(quad >> 8);
      out += char(quad);
      quad = 0;
      have = 0;
    }
  }
  if (i == text.size()) {
    if (have != 0) return base::Fail(Illegal(quad_start));
    return out;
  }
  // Padding: "xx==" or "xxx=", then nothing but line breaks.
  if (have < 2) return base::Fail(Illegal(i));
  size_t pads = 4 - size_t(have);
  size_t seen = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c != '=' || seen == pads) return base::Fail(Illegal(i));
    ++seen;
  }
  if (seen != pads) return base::Fail(Illegal(text.size()));
  quad <<= 6 * pads;
  out += char(quad >> 16);
  if (have == 3) out += char(quad >> 8);
  return out;
}

std::string SealedText(std::string_view sealed) {
  return std::string(kSealedTextPrefix) + Base64Encode(sealed);
}

bool IsSealedText(std::string_view text) { return text.starts_with(kSealedTextPrefix); }

base::Result<std::string> SealedBytes(std::string_view text) {
  if (!IsSealedText(text)) return base::Fail("crypto: not a sealed text");
  return Base64Decode(text.substr(kSealedTextPrefix.size()));
}

}  // namespace kuv::crypto
