// What the desktop program knows about itself when it is built: its
// identity and version, its package information and its one embedded page,
// the start page, stored Brotli-compressed.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

namespace kuv::personal {

inline constexpr std::string_view kProductName = "KUV Personal";
inline constexpr std::string_view kVersionText = "0.1.62";
// A deployment setting: the maker's domain reversed, the product word, "personal".
inline constexpr std::string_view kIdentifier = "com.varnel.kuv.personal";
inline constexpr std::string_view kPackageName = "kuv-personal";
inline constexpr std::string_view kDescription = "KUV Personal: one person, one machine, everything included";

struct SemanticVersion {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string pre;
  std::string build;
  auto operator<=>(const SemanticVersion& o) const {
    if (auto c = std::tie(major, minor, patch) <=> std::tie(o.major, o.minor, o.patch); c != 0) return c;
    // A release sorts after its pre-releases.
    if (pre.empty() != o.pre.empty()) return pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    return pre <=> o.pre;
  }
  bool operator==(const SemanticVersion& o) const {
    return major == o.major && minor == o.minor && patch == o.patch && pre == o.pre;
  }
};

// major.minor.patch, each a number without leading zeros, then an optional
// "-" pre-release and "+" build, each of dot-separated [0-9A-Za-z-] parts.
std::expected<SemanticVersion, std::string> ParseSemanticVersion(std::string_view text);

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};
const PackageInfo& Package();

// The embedded asset for a path of the program's own origin: the path, then
// with ".html", then with "/index.html", then "index.html". Decompressed.
std::optional<std::string> Asset(std::string_view path);

// Brotli-decompresses `bytes`.
std::expected<std::string, std::string> Unbrotli(std::span<const uint8_t> bytes);

}  // namespace kuv::personal
