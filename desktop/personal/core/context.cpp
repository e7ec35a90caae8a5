/*
 * Parses the built-in version text into the package information and unpacks the embedded start
 * page. The version parser cuts the text from the right, build first, then pre-release, and leaves
 * the three numbers for last. The package information is made once and shared, while the page is
 * decompressed anew on each request.
 */
#include "personal/core/context.h"

#include <brotli/decode.h>

#include <charconv>
#include <tuple>

#include "personal/core/assets.h"

namespace kuv::personal {

namespace {

// Checks dot-separated parts; an empty part, as in "a..b", fails. With numeric_rule an all-digit
// part may not start with a zero: "rc.01" fails, while "rc.0" and "rc.0a1" pass.
bool Identifiers(std::string_view s, bool numeric_rule) {
  if (s.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    bool digits = true;
    for (char c : part) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
      digits = digits && c >= '0' && c <= '9';
    }
    if (numeric_rule && digits && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Takes the whole text or nothing: a leading zero, trailing characters or a value beyond 64 bits
// gives nullopt.
std::optional<uint64_t> Number(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::expected<SemanticVersion, std::string> ParseSemanticVersion(std::string_view text) {
  auto bad = [&] { return std::unexpected(std::string("not a semantic version: ") + std::string(text)); };
  SemanticVersion v;
  std::string_view core = text;
  // The build goes first because it may itself contain "-". "1.2.3-rc.1+b-7" gives build "b-7",
  // then pre-release "rc.1", then core "1.2.3"; looking for the dash first would take "rc.1+b-7"
  // as the pre-release.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = core.substr(plus + 1);
    core = core.substr(0, plus);
    if (!Identifiers(v.build, false)) return bad();
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    if (!Identifiers(v.pre, true)) return bad();
  }
  auto d1 = core.find('.');
  if (d1 == std::string_view::npos) return bad();
  auto d2 = core.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return bad();
  auto a = Number(core.substr(0, d1));
  auto b = Number(core.substr(d1 + 1, d2 - d1 - 1));
  auto c = Number(core.substr(d2 + 1));
  if (!a || !b || !c) return bad();
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  return v;
}

const PackageInfo& Package() {
  // value() throws if kVersionText does not parse, so that constant must stay a valid semantic
  // version.
  static const PackageInfo info{std::string(kProductName), ParseSemanticVersion(kVersionText).value(), "",
                                std::string(kDescription), std::string(kPackageName)};
  return info;
}

std::expected<std::string, std::string> Unbrotli(std::span<const uint8_t> bytes) {
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (s == nullptr) return std::unexpected("the Brotli decoder could not be made");
  std::string out;
  size_t in_left = bytes.size();
  const uint8_t* in = bytes.data();
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // All input is handed over at once, so a request for more input means the data is cut short; it
  // ends the loop and is reported as damage.
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t buf[16384];
    size_t out_left = sizeof buf;
    uint8_t* next = buf;
    r = BrotliDecoderDecompressStream(s, &in_left, &in, &out_left, &next, nullptr);
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - out_left);
  }
  // Freed before the result is looked at, so both returns below release the decoder.
  BrotliDecoderDestroyInstance(s);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::unexpected("the embedded asset is damaged");
  return out;
}

std::optional<std::string> Asset(std::string_view) {
  // The table holds one page, "/index.html", and a path that names no asset
  // falls back to it: every path of the program's origin is the start page.
  auto text = Unbrotli(StartPageBrotli());
  if (!text) return std::nullopt;
  return *text;
}

}  // namespace kuv::personal
