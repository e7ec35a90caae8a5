/*
 * Converts bytes to and from Base64 in the standard and the URL-safe alphabet. Both encoders share
 * Encode and differ in alphabet and padding. The decoders are separate because their rules differ:
 * the standard one skips line breaks and insists on padding, while the URL one takes neither and
 * requires the unused last bits to be zero. Both gather four characters into 24 bits, write three
 * bytes, then handle the tail, and report a fault by its position in the input.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace kuv::base {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int8_t, 256> DecodeTable() {
  std::array<int8_t, 256> t{};
  // -1 marks characters outside the alphabet. "=" is among them, so Base64Decode has to test for
  // it before the lookup.
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = int8_t(i);
  return t;
}
constexpr auto kDecode = DecodeTable();

constexpr std::array<int8_t, 256> URLDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < kURLAlphabet.size(); ++i) t[static_cast<unsigned char>(kURLAlphabet[i])] = int8_t(i);
  return t;
}
constexpr auto kURLDecode = URLDecodeTable();

Error Illegal(size_t at) { return Error(fmt::format("illegal base64 data at input byte {}", at)); }

// Sextets of every whole or partial group; `pad` fills a partial group to
// four characters with "=".
std::string Encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  // Without the cast a byte from 0x80 up could be negative, and its sign bits would spill into the
  // neighbouring sextets.
  auto b = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  size_t i = 0;
  // Written as a sum because size() - 3 would wrap around for inputs shorter than three bytes.
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t left = bytes.size() - i;
  if (left > 0) {
    // The missing bytes count as zero bits: "M" is 0x4D, v is 0x4D0000, and the sextets 19 and 16
    // give "TQ", or "TQ==" with padding.
    uint32_t v = b(i) << 16;
    if (left == 2) v |= b(i + 1) << 8;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (left == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(left == 2 ? 1 : 2, '=');
  }
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) { return Encode(bytes, kAlphabet, true); }

std::string Base64URLEncode(std::string_view bytes) { return Encode(bytes, kURLAlphabet, false); }

Result<std::string> Base64Decode(std::string_view text) {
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
    // i stays on the first "=", where the padding loop below picks it up.
    if (c == '=') break;
    int8_t v = kDecode[static_cast<unsigned char>(c)];
    if (v < 0) return Fail(Illegal(i));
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
    // The text ended inside a group without padding; the error points to the group's first
    // character, so "TWE" reports byte 0.
    if (have != 0) return Fail(Illegal(quad_start));
    return out;
  }
  // Padding: "xx==" or "xxx=", then nothing but line breaks.
  if (have < 2) return Fail(Illegal(i));
  size_t pads = 4 - size_t(have);
  size_t seen = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    // Refuses one "=" too many as well as data after the padding.
    if (c != '=' || seen == pads) return Fail(Illegal(i));
    ++seen;
  }
  if (seen != pads) return Fail(Illegal(text.size()));
  // Moves the sextets to where a full group would have them: "TQ" is 0x4D0, shifted by 12 it is
  // 0x4D0000, and the top byte is "M".
  quad <<= 6 * pads;
  out += char(quad >> 16);
  if (have == 3) out += char(quad >> 8);
  return out;
}

Result<std::string> Base64URLDecode(std::string_view text) {
  // A lone last character holds 6 bits, less than a byte. As nothing is skipped below, this also
  // rules out a tail of one.
  if (text.size() % 4 == 1) return Fail(Illegal(text.size() - 1));
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t quad = 0;
  int have = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int8_t v = kURLDecode[static_cast<unsigned char>(text[i])];
    if (v < 0) return Fail(Illegal(i));
    quad = (quad << 6) | uint32_t(v);
    if (++have == 4) {
      out += char(quad >> 16);
      out += char(quad >> 8);
      out += char(quad);
      quad = 0;
      have = 0;
    }
  }
  if (have == 2) {
    // Two characters carry 12 bits, of which 8 are data. Requiring zeros in the other four leaves
    // one spelling per value: "TQ" decodes to "M", while "TR" is refused.
    if ((quad & 0xF) != 0) return Fail(Illegal(text.size() - 1));
    out += char(quad >> 4);
  } else if (have == 3) {
    if ((quad & 0x3) != 0) return Fail(Illegal(text.size() - 1));
    // Three characters carry 18 bits: 16 of data above two zero bits. "TWE" is 0x13584, which
    // gives 0x4D and 0x61, "Ma".
    out += char(quad >> 10);
    out += char(quad >> 2);
  }
  return out;
}

}  // namespace kuv::base
